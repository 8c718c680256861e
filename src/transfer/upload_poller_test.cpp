// The upload engine against the platform and helper-node fakes (limited connectivity, so chunks go
// to the helper fake): chunking, progress writes at 100 and 1000 chunks, chunk retries, a whole
// upload task to "SUCCESSFUL", the thumbnail, the outcome table, and the peer-to-peer road (shards
// to the peers, the chosen peers in the task and through the checkpoint). Resuming a run that was
// stopped part-way, and a file that changes, are in upload_resume_test.cpp.
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "lib/base/memory.h"
#include "lib/base/random.h"
#include "lib/base/testing/wait.h"
#include "lib/base/workers.h"
#include "src/crypto/aes.h"
#include "src/events/stream.h"
#include "src/localdb/store.h"
#include "src/localdb/tasks.h"
#include "src/namespace/midlock.h"
#include "src/namespace/services.h"
#include "src/transfer/cancel_registry.h"
#include "src/transfer/content_node_test.h"
#include "src/transfer/fixture_test.h"
#include "src/transfer/namespace_services.h"
#include "src/transfer/storage.h"
#include "src/transfer/stored.h"
#include "src/contentnode/ipfs/ipfs.h"
#include "src/transfer/upload_fakes_test.h"
#include "src/transfer/upload_manager.h"
#include "src/transfer/upload_poller.h"
#include "src/tasks/services.h"
#include "src/tolmtypes/dag_codec.h"
#include "src/tolmtypes/metrics.h"
#include "src/tolmtypes/task/stored.h"
#include "src/transfer/upload_engine_fixture_test.h"

namespace tolm::transfer {
namespace {

using ::testing::HasSubstr;
using testing::countOf;
using testing::UploadEngine;

TEST(UploadChunking, Examples) {
  struct Case {
    int64_t size, chunkSize, chunks;
  };
  // The first two rows sit one byte apart on either side of the switch to DefaultChunkSize. Below
  // it the rows follow a quarter of the size, rounded down and at least 1: 10 bytes give chunks of
  // 2, hence 5 of them, and 7 bytes give chunks of 1, hence 7.
  const Case cases[] = {
      {75'497'471, 18'874'367, 5}, {75'497'472, DefaultChunkSize, 4}, {100LL << 20, DefaultChunkSize, 6},
      {40'000'000, 10'000'000, 4}, {10, 2, 5},                        {7, 1, 7},
      {0, 1, 0},                   {1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const Chunking got = chunkingFor(c.size);
    EXPECT_EQ(got.chunkSize, c.chunkSize);
    EXPECT_EQ(got.numChunks, c.chunks);
  }
  EXPECT_EQ(75'497'471 - 4 * 18'874'367, 3) << "the last chunk takes the remainder";
  // The chunks move the progress from 3 to 98 at most. The rest belongs to Launch, which writes 98
  // again for the record step and 100 once the aggregation has succeeded.
  EXPECT_EQ(computeChunkUploadProgress(1, 100), 3);
  EXPECT_EQ(computeChunkUploadProgress(2, 100), 4);
  EXPECT_EQ(computeChunkUploadProgress(100, 100), 98);
  // No chunks at all counts as all chunks done, so an empty file neither divides by zero nor stays
  // at the start of the scale.
  EXPECT_EQ(computeChunkUploadProgress(0, 0), 98);
}

TEST_F(UploadEngine, ProgressIsWrittenPerChunkUpTo100ChunksAndThinnedAbove) {
  // 1000 chunks: every 10th writes (the rule alone; a run of 1000 chunks is the benchmark's).
  int due = 0;
  // Adding the bool counts the chunks that are due: 10, 20 and so on up to 1000, which makes 100.
  for (int64_t done = 1; done <= 1000; ++done) due += chunkProgressDue(done, 1000);
  EXPECT_EQ(due, 100);
  EXPECT_TRUE(chunkProgressDue(10, 1000));
  EXPECT_FALSE(chunkProgressDue(11, 1000));
  for (int64_t n : {int64_t{100}}) {
    SCOPED_TRACE(n);
    localdb::resetTasksForTesting();
    UploadPoller b(ctx);
    b.TaskId = "progress-" + std::to_string(n);
    b.FilePath = writeFile(16, "p" + std::to_string(n));
    // The step has to lie before the chunk upload, or Launch takes the chunks as done and skips
    // the chunk phase. The TaskId goes into the task as well, since the task is stored under that
    // one.
    b.withTask([&](task::TaskDesc& t, task::FileUploadOrUpdateMetadata&) {
      t.TaskId = b.TaskId;
      t.Step = std::string(task::StepPrepareFileDag);
    });
    ASSERT_TRUE(b.constructInitialUploadPoller(n, 1, 4));
    // The log gathers the text of the whole test, so the writes of this run are the difference
    // between the counts after and before it.
    const int before = countOf(logs.text(), "Step:CHUNK_UPLOAD Progress: ");
    // The chunk job stands in for reading, coding and sending: it succeeds at once, which leaves
    // the dispatcher, the lanes and the progress writes as what is tested.
    auto r = b.Launch([](UploadPoller&, const runnableJob& j) -> base::Result<resultChunkJob> {
      return resultChunkJob{j.ChunkIdx, "cid", "mid", 1};
    }, [](UploadPoller&) -> base::Result<void> { return base::ok(); });
    ASSERT_TRUE(r) << r.error().text();
    const std::string text = logs.text();
    const int writes = countOf(text, "Step:CHUNK_UPLOAD Progress: ") - before;
    // One write as the phase starts, then one per reported chunk.
    if (n == 100) {
      EXPECT_EQ(writes, 1 + 100);
      EXPECT_THAT(text, HasSubstr("Step:CHUNK_UPLOAD Progress: 3%"));
      EXPECT_THAT(text, HasSubstr("Step:CHUNK_UPLOAD Progress: 4%"));
    } else {
      EXPECT_EQ(writes, 1 + 100) << "every 10th chunk of 1000";
    }
    // The last chunk brings the progress to 98; the stored task reaches 100 when Launch writes its
    // final step after the aggregation.
    EXPECT_THAT(text, HasSubstr("Step:CHUNK_UPLOAD Progress: 98%"));
    EXPECT_EQ(stored(b.TaskId).Status, "SUCCESSFUL");
    EXPECT_EQ(stored(b.TaskId).Progress, 100);
    b.Close();
  }
}

// Chunk 1 fails 5 or 6 times in a run of three chunks. processJob retries while the failures
// before the current attempt number less than MaxChunkAttempts - 1: the fifth failure comes with a
// count of 4 and is retried, the sixth with a count of 5 and cancels the run.
TEST_F(UploadEngine, AChunkIsTriedSixTimesAtMost) {
  for (int failures : {5, 6}) {
    SCOPED_TRACE(failures);
    UploadPoller b(ctx);
    b.TaskId = "retry-" + std::to_string(failures);
    b.FilePath = writeFile(16, b.TaskId);
    b.withTask([&](task::TaskDesc& t, task::FileUploadOrUpdateMetadata&) {
      t.TaskId = b.TaskId;
      t.Step = std::string(task::StepPrepareFileDag);
    });
    ASSERT_TRUE(b.constructInitialUploadPoller(3, 1, 2));
    // Atomic because the attempts may run on different lanes, each a thread of its own.
    std::atomic<int> failed{0};
    auto r = b.Launch([&](UploadPoller&, const runnableJob& j) -> base::Result<resultChunkJob> {
      if (j.ChunkIdx == 1 && failed.load() < failures) {
        failed++;
        return base::fail("flaky");
      }
      return resultChunkJob{j.ChunkIdx, "cid", "mid", 1};
    }, [](UploadPoller&) -> base::Result<void> { return base::ok(); });
    if (failures == 5) {
      ASSERT_TRUE(r) << r.error().text();
      // FailureCount adds up the failed attempts of the whole run and is not reset when the chunk
      // succeeds at last.
      EXPECT_EQ(b.FailureCount.load(), 5);
    } else {
      ASSERT_FALSE(r);
      // The job's own context is ended by the lane that gives up, which is how the dispatcher and
      // the other lanes learn to stop.
      EXPECT_TRUE(b.context().done());
      EXPECT_EQ(b.task().ErrorMessage, "flaky") << "the task names the chunk's error, not the cancellation";
    }
    b.Close();
  }
}

// Chunks that keep finding too few peers, each well within its attempts: the task names the wait
// from the first failure on, and the run stops once the shortage has lasted its bound, naming it.
TEST_F(UploadEngine, ARunWhosePeersStayTooFewSaysSoAndStopsAtTheBound) {
  UploadPoller b(ctx);
  b.TaskId = "short";
  b.FilePath = writeFile(20, b.TaskId);
  b.withTask([&](task::TaskDesc& t, task::FileUploadOrUpdateMetadata&) {
    t.TaskId = b.TaskId;
    t.Step = std::string(task::StepPrepareFileDag);
  });
  // One worker means one coding turn, and this chunk job never gives it back early, so attempts
  // run one at a time at 200 ms each. With a PeerSelectionTimeout of 1 the bound is 6 * 1 * 1200 =
  // 7200 ms, time for some 36 attempts spread over 20 chunks.
  ASSERT_TRUE(b.constructInitialUploadPoller(20, 1, 1));
  // Guards the map and the text below, which the lanes' threads write.
  std::mutex mu;
  std::map<int64_t, int> attempts;
  std::string shownWhileWaiting;
  const auto started = std::chrono::steady_clock::now();
  auto r = b.Launch([&](UploadPoller& job, const runnableJob& j) -> base::Result<resultChunkJob> {
    {
      std::lock_guard lock(mu);
      // Read at a chunk's second attempt, when its first failure is sure to have set the text: the
      // chunk is back in RUNNABLE before waitAfterFailure runs, but the failing lane keeps the
      // single turn until that call is over.
      if (++attempts[j.ChunkIdx] == 2 && shownWhileWaiting.empty()) shownWhileWaiting = job.task().ErrorMessage;
    }
    (void)job.context().waitFor(std::chrono::milliseconds(200));  // a selection that finds too few
    // This error is the one that starts the shortage clock in waitAfterFailure; other failures
    // show a retry text and leave the clock alone.
    return std::unexpected(task::ErrNotEnoughPeers);
  }, [](UploadPoller&) -> base::Result<void> { return base::ok(); });
  ASSERT_FALSE(r);
  // The clock starts at the first failure, which comes after `started`, so the time measured here
  // can't be shorter than the bound.
  EXPECT_GE(std::chrono::steady_clock::now() - started, peerShortageBound());
  EXPECT_EQ(shownWhileWaiting, "waiting for peers: not_enough_peers");
  // Once the run has stopped the task holds the bare failure code; the "waiting for peers: "
  // prefix belongs to a run that still goes on.
  EXPECT_EQ(b.task().ErrorMessage, "not_enough_peers");
  // Shows that the time bound ended the run: a chunk that had used up its attempts would have
  // stopped it with the same error.
  for (const auto& [chunk, n] : attempts) EXPECT_LT(n, MaxChunkAttempts) << "chunk " << chunk << " ran out of attempts first";
  ASSERT_TRUE(b.stoppedBy());
  EXPECT_TRUE(b.stoppedBy()->is(task::ErrNotEnoughPeers));
  b.Close();
}

TEST_F(UploadEngine, AChunkWhoseShardsTravelHoldsNoChunkSlot) {
  // More chunks than the process has chunk slots, every one waiting in its network phase until
  // all are there at once: only chunks that give their slot back for that phase get there.
  const int64_t n = base::availableCores() + 2;
  UploadPoller b(ctx);
  b.TaskId = "slots";
  b.FilePath = writeFile(n, b.TaskId);
  b.withTask([&](task::TaskDesc& t, task::FileUploadOrUpdateMetadata&) {
    t.TaskId = b.TaskId;
    t.Step = std::string(task::StepPrepareFileDag);
  });
  // With n workers and n chunks lanesFor gives n lanes, and there are n coding turns, so the chunk
  // slots are the one limit left. On 4 cores that is 6 chunks against 4 slots.
  ASSERT_TRUE(b.constructInitialUploadPoller(n, 1, n));
  std::mutex mu;
  std::condition_variable cv;
  int64_t travelling = 0;
  bool allAtOnce = false, leftAlone = false;
  auto r = b.Launch([&](UploadPoller&, const runnableJob& j) -> base::Result<resultChunkJob> {
    // Acts on the calling thread's slot and turn, so it has to be called on the lane itself.
    // processJob then finds no slot held and doesn't give it back a second time.
    UploadPoller::giveChunkSlotBack();  // the shards are in their files
    std::unique_lock lock(mu);
    // The count never goes down, so chunks that came one after another, each after a timeout,
    // would reach n as well. leftAlone keeps such a run from passing as all at once.
    if (++travelling == n && !leftAlone) allAtOnce = true;
    cv.notify_all();
    // The time limit makes a run that keeps its slots fail with a clear result instead of hanging.
    // The last chunk to arrive finds the condition true already and doesn't wait.
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return allAtOnce; })) leftAlone = true;
    return resultChunkJob{j.ChunkIdx, "cid", "mid", 1};
  }, [](UploadPoller&) -> base::Result<void> { return base::ok(); });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(allAtOnce);
  b.Close();
}

TEST_F(UploadEngine, TheBuffersChunksLeaveForReuseAreFreedOnceNoChunkRuns) {
  UploadPoller b(ctx);
  b.TaskId = "kept";
  b.FilePath = writeFile(3, b.TaskId);
  b.withTask([&](task::TaskDesc& t, task::FileUploadOrUpdateMetadata&) {
    t.TaskId = b.TaskId;
    t.Step = std::string(task::StepPrepareFileDag);
  });
  ASSERT_TRUE(b.constructInitialUploadPoller(3, 1, 1));
  // The slots and their release count belong to the process, so uploads of earlier tests may have
  // raised it; the test looks for an increase, not for a fixed number.
  const uint64_t releasesBefore = keptChunkBuffers().second;
  auto r = b.Launch([&](UploadPoller&, const runnableJob& j) -> base::Result<resultChunkJob> {
    // Leaves a 4 MiB buffer with the lane's thread. As the chunk ends, give() takes it from the
    // thread and keeps it with the slots, which also starts the releasing thread if there is none
    // yet.
    base::reuseLater(base::largeBuffer(size_t(4) << 20));  // as a coded chunk leaves its buffer
    return resultChunkJob{j.ChunkIdx, "cid", "mid", 1};
  }, [](UploadPoller&) -> base::Result<void> { return base::ok(); });
  ASSERT_TRUE(r) << r.error().text();
  b.Close();
  EXPECT_TRUE(base::testing::eventually(
      [&] {
        // An empty store alone would also be seen if no buffer had ever been kept; the higher
        // release count shows that buffers were kept and then freed.
        auto [kept, releases] = keptChunkBuffers();
        return kept == 0 && releases > releasesBefore;
      },
      KeptChunkBuffersIdle * 6))
      << "the chunk slots still keep " << keptChunkBuffers().first << " sets of buffers";
}

TEST_F(UploadEngine, UploadTaskEndsSuccessfulWithItsRecordsAndLeavesNothingBehind) {
  // 40,000 bytes make four chunks of 10,000, hence the four chunk records and the four DAG entries
  // expected below.
  const std::string path = writeFile(40'000);
  task::TaskDesc t = prepared(path);
  const auto before = tmpStorageFiles();  // the volume's block the fixture made
  auto r = UploadPollerHandler().ExecuteTask(ctx, t);
  ASSERT_TRUE(r) << r.error().text();
  task::TaskDesc done = stored();
  EXPECT_EQ(done.Status, "SUCCESSFUL");
  EXPECT_EQ(done.Progress, 100);
  EXPECT_EQ(done.Step, "SUCCESSFUL");
  const std::string fileMid = done.uploadMetadata()->FileMid;
  auto record = mutablelayer::GetMutableRecord(ctx, fileMid, readKey);
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->Type, "FILE");
  EXPECT_EQ(record->Expiry, 0) << "the placeholder became the final record";
  EXPECT_EQ(record->Size, 40'000);
  ASSERT_TRUE(record->Metadata);
  EXPECT_EQ(record->Metadata->at("createDate"), "1700000000");
  EXPECT_EQ(chunkRecordsOnPlatform(done).size(), 4u) << "one record per chunk";
  EXPECT_FALSE(checkpointExists());
  // A subset and not equality: the blocks that were there before may go, but no new one may stay.
  EXPECT_THAT(tmpStorageFiles(), ::testing::IsSubsetOf(before)) << "the upload left blocks behind";
  auto entries = GetFolderDagFromMid(ctx, volumeMid, readKey);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->Content.size(), 1u);
  EXPECT_EQ(entries->Content[0].Mid, fileMid);
  // The file's DAG lists the chunks and reads back.
  auto file = GetFileDagFromMid(ctx, fileMid, readKey);
  ASSERT_FALSE(file.error) << file.error->text();
  EXPECT_EQ(file.dag.Chunks.size(), 4u);
  // The file DAG went to the helper node in the third group, as "VOLUME".
  const std::string fileDagCid = done.uploadMetadata()->FileDagCidDesc.empty()
                                     ? std::string()
                                     : cidDescFrom(done.uploadMetadata()->FileDagCidDesc)->Cid;
  // The block is recognised by the content id of its body. Comparing the whole list shows that it
  // was posted once, and with no query besides its type.
  std::vector<std::string> types;
  for (const auto& r : helperNode.received()) {
    if (r.method == "POST" && r.rawPath == "/p2p/storage/block" && fakes::FakeHelper::contentId(r.body) == fileDagCid) {
      types.push_back(r.rawQuery);
    }
  }
  EXPECT_EQ(types, std::vector<std::string>{"blockType=VOLUME"});
}

// runChunkPhase merely logs a thumbnail that fails to upload and lets the run succeed, so the
// task's status proves nothing here; the thumbnailCid in the file record does.
TEST_F(UploadEngine, TheThumbnailGoesUpAfterTheChunksAndIntoTheFileRecord) {
  task::TaskDesc t = prepared(writeFile(10'000), "thumb", testing::bytesOf("a small image"));
  ASSERT_TRUE(t.uploadMetadata()->HasThumbnail);
  auto r = UploadPollerHandler().ExecuteTask(ctx, t);
  ASSERT_TRUE(r) << r.error().text();
  task::TaskDesc done = stored("thumb");
  EXPECT_EQ(done.Status, "SUCCESSFUL");
  auto record = mutablelayer::GetMutableRecord(ctx, done.uploadMetadata()->FileMid, readKey);
  ASSERT_TRUE(record && record->Metadata);
  EXPECT_FALSE(record->Metadata->at("thumbnailCid").empty());
  EXPECT_FALSE(std::filesystem::exists(data.path() / "tmpTaskFiles" / "thumb")) << "the stashed thumbnail is removed";
}

TEST_F(UploadEngine, AnUpdatesThumbnailGoesIntoTheRecordOfTheFileItReplaces) {
  const std::string path = writeFile(10'000);
  // The first upload brings no image, and the check below makes sure its record has no thumbnail,
  // so one found after the update must come from the update.
  ASSERT_TRUE(UploadPollerHandler().ExecuteTask(ctx, prepared(path, "first")));
  const std::string fileMid = stored("first").uploadMetadata()->FileMid;
  auto before = mutablelayer::GetMutableRecord(ctx, fileMid, readKey);
  ASSERT_TRUE(before);
  ASSERT_FALSE(before->Metadata && before->Metadata->count("thumbnailCid"));

  writeFile(12'000);  // the same file, changed
  // The task is filled in by hand because an update has to name the record it replaces: IsUpdate
  // and FileMid make openFile read that record and ask room for the 2,000 bytes of growth.
  task::TaskDesc t;
  t.TaskId = "update";
  t.Type = std::string(task::TaskTypeFileUpdate);
  t.Status = std::string(task::TaskStatusPending);
  task::FileUploadOrUpdateMetadata m;
  m.ParentMid = volumeMid;
  m.FileMid = fileMid;
  m.IsUpdate = true;
  m.FilePath = path;
  m.FileName = std::filesystem::path(path).filename();
  t.Metadata = m;
  // PrepareTask takes the image and stores the task with HasThumbnail set. ExecuteTask is
  // therefore given the stored copy, not the local `t`, which was filled in before.
  ASSERT_TRUE(UploadPollerHandler().PrepareTask(ctx, t, testing::bytesOf("the new image"), readKey));
  ASSERT_TRUE(stored("update").uploadMetadata()->HasThumbnail);
  auto r = UploadPollerHandler().ExecuteTask(ctx, stored("update"));
  ASSERT_TRUE(r) << r.error().text();
  task::TaskDesc done = stored("update");
  EXPECT_EQ(done.Status, "SUCCESSFUL");
  EXPECT_EQ(done.uploadMetadata()->FileMid, fileMid) << "an update keeps the file's record";
  auto after = mutablelayer::GetMutableRecord(ctx, fileMid, readKey);
  ASSERT_TRUE(after && after->Metadata);
  // The record keeps its mid while its Cid moves on to the new content, so whatever refers to the
  // file by mid finds the update.
  EXPECT_NE(after->Cid, before->Cid);
  EXPECT_EQ(after->Size, 12'000);
  ASSERT_TRUE(after->Metadata->count("thumbnailCid")) << "the updated record carries the new thumbnail";
  EXPECT_FALSE(after->Metadata->at("thumbnailCid").empty());
  EXPECT_FALSE(std::filesystem::exists(data.path() / "tmpTaskFiles" / "update")) << "the stashed thumbnail is removed";
}

TEST_F(UploadEngine, OutcomeOfFailedBuilds) {
  // One row is a local file that openFile turns down and the state the task must end in: its
  // status, fail reason and error code, and whether the checkpoint file outlives the failure.
  struct Case {
    std::string name;
    // A function, so that each file is made when its own row runs.
    std::function<std::string()> file;  // the local file's path
    std::string status, reason, code;
    bool keepsCheckpoint;
  };
  const Case cases[] = {
      {"missing file", [&] { return (data.path() / "gone").string(); }, "FAILED", "NOT_RETRIABLE", "uploadpoller_instantiation", false},
      {"fifo",
       [&] {
         // stat succeeds on a FIFO, so it is the regular-file check that refuses it. An open for
         // reading would otherwise wait until some writer appeared.
         const auto p = (data.path() / "fifo").string();
         ::mkfifo(p.c_str(), 0600);
         return p;
       },
       "FAILED", "NOT_RETRIABLE", "uploadpoller_instantiation", false},
      {"too large",
       [&] {
         const auto p = (data.path() / "big").string();
         std::ofstream(p).close();
         // One byte more than openFile accepts. The file is lengthened rather than written, so the
         // test needs no time to produce that much data.
         std::filesystem::resize_file(p, uintmax_t(MaxFileSize) + 1);
         return p;
       },
       "FAILED", "TOO_MANY_RETRIES", "file_size_too_large", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    localdb::resetTasksForTesting();
    // The first three letters keep the ids apart: task-mis, task-fif and task-too.
    task::TaskDesc t = prepared(c.file(), "task-" + c.name.substr(0, 3));
    // A checkpoint of another task under this id is not used, and stays unless the task fails for good.
    std::filesystem::create_directories(data.path() / "uploadpoller");
    std::ofstream(checkpointPath(t.TaskId)) << R"({"TaskId":"someone-else"})";
    auto r = UploadPollerHandler().ExecuteTask(ctx, t);
    ASSERT_FALSE(r);
    task::TaskDesc got = stored(t.TaskId);
    EXPECT_EQ(got.Status, c.status);
    EXPECT_EQ(got.FailReason, c.reason);
    EXPECT_EQ(got.ErrorMessage, c.code);
    EXPECT_EQ(checkpointExists(t.TaskId), c.keepsCheckpoint);
  }
}


// Placement that accepts every block (the peers' side of metadata placement is the control
// plane's) and, as the control plane's does, removes the placed blocks' files.
class AcceptingPlacement final : public MetadataPlacementInterface {
 public:
  base::Result<void> SelectPeersAndPinRemoteMetadataBlocks(const base::Context&, const std::vector<tolmtypes::CidDesc>& a,
                                                           const std::vector<tolmtypes::CidDesc>& b, int64_t,
                                                           const std::vector<tolmtypes::CidDesc>& c,
                                                           const std::vector<tolmtypes::CidDesc>& d) override {
    // The upload leaves its blocks as files in the outgoing-block directory. Unless they are
    // removed here, the tests that look for leftover blocks would find them.
    for (const auto* list : {&a, &b, &c, &d}) removeFiles(*list);
    return base::ok();
  }
  base::Result<void> PinRemoteMetaDataBlocks(const base::Context&, const std::vector<tolmtypes::CidDesc>& a,
                                             const std::vector<tolmtypes::CidDesc>& fileDags, int64_t,
                                             const std::vector<tolmtypes::CidDesc>& namespaceDags,
                                             const std::vector<tolmtypes::CidDesc>& d,
                                             const tolmtypes::FinalPeersStruct& peers) override {
    for (const auto* list : {&a, &fileDags, &namespaceDags, &d}) removeFiles(*list);
    // Taken after the files are removed, so the lock covers the two counters alone.
    std::lock_guard lock(mu);
    placed += fileDags.size() + namespaceDags.size();
    lastPeers = peers.Metadata.size();
    return base::ok();
  }
  static void removeFiles(const std::vector<tolmtypes::CidDesc>& list) {
    for (const auto& d : list) {
      std::error_code ec;
      // The name is appended to the directory as plain text, so that string has to end in a
      // separator. With the error code, a block that has no file is passed over without an
      // exception.
      std::filesystem::remove(tmpBlockStorageDir() + d.Cid, ec);
    }
  }
  std::mutex mu;
  size_t placed = 0;     // guarded by mu
  size_t lastPeers = 0;  // guarded by mu
};

// Adds what the peer-to-peer road needs to the engine fixture: a content node that can serve the
// volume's blocks, a placement for metadata blocks, and a network of fake peers that each test
// fills before it runs a task.
class PeerToPeerUpload : public UploadEngine {
 protected:
  void SetUp() override {
    UploadEngine::SetUp();
    // The volume's blocks, made in limited mode, are readable from the content node too.
    for (const auto& name : tmpStorageFiles()) {
      auto bytes = base::testing::readFile(tmpStorage() / name);
      // The files are named by their CID, while the fake node looks blocks up by the hash inside
      // it, so the name is parsed to get the key.
      node->blocks[mf::Cid::parse(name)->hash()] = std::vector<uint8_t>(bytes.begin(), bytes.end());
    }
    contentnode::installIpfsService(node);
    installMetadataPlacement(placement);
    net = std::make_shared<uploadtesting::FakeNetwork>();
    installUploadNetwork(net);
  }
  void TearDown() override {
    // The network is uninstalled before it is stopped, so that no upload can pick up a stopped
    // one. The base fixture, set up first, is torn down last.
    installUploadNetwork(nullptr);
    net->stop();
    contentnode::installIpfsService(nullptr);
    UploadEngine::TearDown();
  }
  std::shared_ptr<testing::ContentNodeBlocks> node = std::make_shared<testing::ContentNodeBlocks>();
  std::shared_ptr<AcceptingPlacement> placement = std::make_shared<AcceptingPlacement>();
  std::shared_ptr<uploadtesting::FakeNetwork> net;
};

TEST_F(PeerToPeerUpload, ShardsReachThePeersAndAFailingPeerIsPurged) {
  using uploadtesting::Mode;
  std::vector<std::shared_ptr<uploadtesting::FakePeer>> peers;
  peers.push_back(net->add(uploadtesting::idOf(0), Mode::Refuse));
  // The others hold their acknowledgements until the refusing peer has had a block: before any
  // acknowledgement no worker takes work over, so the refusal is sure to happen.
  for (int i = 1; i < 6; ++i) peers.push_back(net->add(uploadtesting::idOf(i), Mode::Hold));
  // ExecuteTask keeps the test's thread busy, so another thread has to release the peers. It does
  // so even if the refusing peer never gets a block: the upload then still ends, and the count
  // check below reports it.
  std::thread releaser([&] {
    (void)base::testing::eventually([&] { return peers[0]->count() > 0; });
    for (size_t i = 1; i < peers.size(); ++i) peers[i]->release(std::numeric_limits<size_t>::max() / 2);
  });
  // Six peers for the data shards, six for the parity shards and five for the metadata.
  net->setSelection(uploadtesting::peersOf(6, 5));
  task::TaskDesc t = prepared(writeFile(40'000));
  const auto before = tmpStorageFiles();  // the volume's block the fixture made
  monitoring::SetStorageStatus(monitoring::READY);
  auto r = UploadPollerHandler().ExecuteTask(ctx, t);
  // Joined before the first ASSERT: that macro returns on failure, and destroying a thread that is
  // still joinable ends the whole program.
  releaser.join();
  ASSERT_TRUE(r) << r.error().text();
  task::TaskDesc done = stored();
  EXPECT_EQ(done.Status, "SUCCESSFUL");
  EXPECT_EQ(done.uploadMetadata()->NbDataShardPeers, 6);
  // Every chunk the records name can be read from the accepting peers: its chunk DAG and every
  // shard it lists reached one of them. The refusing peer took part and left; chunks coded after
  // it left have a shard pair fewer, so the counts come from each chunk DAG.
  std::set<std::string> delivered;
  std::map<std::string, std::vector<uint8_t>> chunkDags;
  // Starts at 1 to leave out the refusing peer: a block it was sent doesn't count as delivered.
  for (size_t i = 1; i < peers.size(); ++i) {
    for (const auto& f : peers[i]->copy()) {
      if (f.desc.Type == tolmtypes::BlockType::Shard) delivered.insert(f.desc.Cid);
      if (f.desc.Type == tolmtypes::BlockType::ChunkDag) chunkDags[f.desc.Cid] = f.block;
    }
  }
  EXPECT_GT(peers[0]->count(), 0u) << "the refusing peer received blocks";
  const auto chunks = chunkRecordsOnPlatform(done);
  ASSERT_EQ(chunks.size(), 4u);
  for (const auto& mid : chunks) {
    auto chunk = mutablelayer::GetMutableRecord(ctx, mid, readKey);
    ASSERT_TRUE(chunk) << chunk.error().text();
    const std::string cid = chunk->Cid;
    SCOPED_TRACE("chunk DAG " + cid);
    auto bytes = chunkDags.find(cid);
    ASSERT_NE(bytes, chunkDags.end()) << "no accepting peer received the chunk DAG";
    auto dag = tolmtypes::decodeChunkDag(bytes->second);
    ASSERT_TRUE(dag) << dag.error().text();
    // A chunk coded while all six peers take part has 6 data and 6 parity shards; after the
    // refusing one has left it has 5 and 5, so the DAG lists 12 shards or 10.
    EXPECT_GE(dag->EccParam.Data, 5);
    EXPECT_EQ(dag->EccParam.Data, dag->EccParam.Parity);
    EXPECT_EQ(int64_t(dag->Shards.size()), dag->EccParam.Data + dag->EccParam.Parity);
    for (const auto& shard : dag->Shards) EXPECT_TRUE(delivered.count(shard.Cid)) << "shard " << shard.Cid << " never delivered";
  }
  auto record = mutablelayer::GetMutableRecord(ctx, done.uploadMetadata()->FileMid, readKey);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Expiry, 0);
  EXPECT_FALSE(checkpointExists());
  EXPECT_THAT(tmpStorageFiles(), ::testing::IsSubsetOf(before)) << "the upload left blocks behind";
}

// Two peer sets are the same when every answer is, metrics snapshots compared by their bytes.
void expectSamePeers(const tolmtypes::FinalPeersStruct& got, const tolmtypes::FinalPeersStruct& want) {
  using Map = std::map<std::string, tolmtypes::StorageRequestResponse>;
  // Works on copies, so the callers' answers keep their metrics. The pointer is cleared because
  // comparing it would compare addresses, which differ between a decoded snapshot and its source;
  // "(none)" tells a missing snapshot from one without fields.
  auto flat = [](const Map& m) {
    std::map<std::string, std::pair<tolmtypes::StorageRequestResponse, std::string>> out;
    for (auto [id, a] : m) {
      const std::string metrics = a.TolmAgentMetrics ? a.TolmAgentMetrics->SerializeAsString() : "(none)";
      a.TolmAgentMetrics = nullptr;
      out[id] = {a, metrics};
    }
    return out;
  };
  EXPECT_EQ(flat(got.Metadata), flat(want.Metadata));
  EXPECT_EQ(flat(got.DataShards), flat(want.DataShards));
  EXPECT_EQ(flat(got.ParityShards), flat(want.ParityShards));
}

TEST_F(PeerToPeerUpload, TheChosenPeersGoIntoTheTaskAndRoundTripThroughTheCheckpoint) {
  using uploadtesting::Mode;
  for (int i = 0; i < 6; ++i) net->add(uploadtesting::idOf(i), Mode::Accept);
  tolmtypes::FinalPeersStruct chosen = uploadtesting::peersOf(6, 4);
  // The last digits are there to catch a loss of precision: the checkpoint has to keep all nine
  // decimals, as in the Timestamp text compared below.
  const auto at = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'789LL));
  auto metrics = std::make_shared<agentmetrics::TolmAgentMetrics>();
  metrics->set_timestamp(1'700'000'000);
  metrics->mutable_application_metrics()->set_class_("super");
  metrics->mutable_application_metrics()->set_version("1.20.0");
  // Goes through pointers so that the answers inside `chosen` are filled in, not copies of them.
  for (auto* m : {&chosen.Metadata, &chosen.DataShards, &chosen.ParityShards}) {
    for (auto& [id, a] : *m) {
      a.MessageType = "StorageRequestResponse";
      a.MessageVersion = "1.0.0";
      a.Timestamp = at;
      a.ValidUntil = at + std::chrono::seconds(5);
      a.ID = "request-" + id.substr(0, 6);
      a.Size = 40'000;
      a.NodeClass = m == &chosen.Metadata ? "super" : "storage";
      a.ControlPlaneNodeId = a.UploadPlaneNodeId = id;
      a.DataPlaneNodeId = a.IpfsNodeId = "data-" + id;
      // Only the metadata answers get a snapshot, so the round trip covers both an answer with
      // metrics and one whose metrics are null.
      if (m == &chosen.Metadata) a.TolmAgentMetrics = metrics;
    }
  }
  net->setSelection(chosen);
  task::TaskDesc t = prepared(writeFile(40'000));
  monitoring::SetStorageStatus(monitoring::READY);
  // An ASSERT that fails inside the helper merely returns from the helper; this wrapper ends the
  // test too, before it reads a checkpoint that may not exist.
  ASSERT_NO_FATAL_FAILURE(leaveACheckpoint(t));
  auto j = nlohmann::json::parse(base::testing::readFile(checkpointPath(t.TaskId)));
  const auto& peers = j["FileMetadata"]["FinalPeers"];
  ASSERT_TRUE(peers.is_object()) << peers.dump();
  EXPECT_EQ(peers["Metadata"].size(), 4u);
  EXPECT_EQ(peers["DataShards"].size(), 6u);
  EXPECT_EQ(peers["ParityShards"].size(), 6u);
  const auto& answer = peers["Metadata"][uploadtesting::idOf(0)];
  EXPECT_EQ(answer["NodeClass"], "super");
  EXPECT_EQ(answer["Timestamp"], "2023-11-14T22:13:20.123456789Z");
  EXPECT_EQ(answer["TolmAgentMetrics"]["application_metrics"]["class"], "super");
  EXPECT_TRUE(peers["DataShards"][uploadtesting::idOf(5)]["TolmAgentMetrics"].is_null());

  // The stored task keeps them too.
  const task::TaskDesc kept = stored();
  ASSERT_TRUE(kept.uploadMetadata()->FinalPeers);
  auto inTask = finalPeersFrom(*kept.uploadMetadata()->FinalPeers);
  ASSERT_TRUE(inTask) << inTask.error().text();
  expectSamePeers(*inTask, chosen);

  // Restored without a new selection, the job holds the same peers.
  monitoring::SetStorageStatus(monitoring::READY_LIMITED);
  PollerBuild restored = RestoreUploadPoller(ctx, t.TaskId);
  ASSERT_FALSE(restored.error) << restored.error->text();
  std::optional<task::StoredValue> back;
  // The value is copied out in the callback, so that it can still be compared after the job is
  // closed.
  restored.job->withTask([&](task::TaskDesc&, task::FileUploadOrUpdateMetadata& m) { back = m.FinalPeers; });
  ASSERT_TRUE(back);
  auto fromCheckpoint = finalPeersFrom(*back);
  ASSERT_TRUE(fromCheckpoint) << fromCheckpoint.error().text();
  expectSamePeers(*fromCheckpoint, chosen);
  restored.job->Close();

  // A checkpoint whose peers are not an object means a new job, never a crash.
  j["FileMetadata"]["FinalPeers"] = "garbage";
  // Overwrites the checkpoint with one that differs from the good file in FinalPeers alone, so the
  // error below can be put down to that field.
  std::ofstream(checkpointPath(t.TaskId)) << j.dump();
  PollerBuild bad = RestoreUploadPoller(ctx, t.TaskId);
  EXPECT_TRUE(bad.error);
  // A build may hand back a job together with its error, and that job still has to be closed.
  if (bad.job) bad.job->Close();
}

// A task whose chunks fail every attempt (a peer refuses, too few are left) names the shortage
// and keeps none of the shard files its attempts wrote, though its checkpoint stays for the retry.
TEST_F(PeerToPeerUpload, AFailedTaskLeavesNoShardFilesBehind) {
  using uploadtesting::Mode;
  // With one of the four peers refusing, three are left for the shards. The attempts fail after
  // the selection has succeeded, when shard files may already have been written.
  net->add(uploadtesting::idOf(0), Mode::Refuse);
  for (int i = 1; i < 4; ++i) net->add(uploadtesting::idOf(i), Mode::Accept);
  net->setSelection(uploadtesting::peersOf(4, 4));
  task::TaskDesc t = prepared(writeFile(40'000));
  monitoring::SetStorageStatus(monitoring::READY);
  auto r = UploadPollerHandler().ExecuteTask(ctx, t);
  ASSERT_FALSE(r);
  task::TaskDesc got = stored();
  EXPECT_EQ(got.Status, "FAILED");
  // A retriable failure goes with the checkpoint kept below: the next run can resume from it.
  EXPECT_EQ(got.FailReason, "RETRIABLE");
  EXPECT_EQ(got.ErrorMessage, "not_enough_peers") << "the task names the shortage, not the cancellation after it";
  EXPECT_TRUE(checkpointExists());
  for (const auto& name : tmpStorageFiles()) {
    // Checks the names with the shards' prefix alone, since other blocks, such as the volume's
    // that the fixture made, may rightly still be there.
    EXPECT_FALSE(name.starts_with("bafk")) << "shard file " << name << " left in the outgoing-block directory";
  }
}

TEST_F(PeerToPeerUpload, NoPeersIsARetriableFailure) {
  // Here the selection itself fails, so no peer is ever chosen, unlike the test above where the
  // shortage comes from a peer that refuses. Both have to end with the same reason and code.
  net->setSelection(std::unexpected(task::ErrNotEnoughPeers));
  task::TaskDesc t = prepared(writeFile(1000));
  monitoring::SetStorageStatus(monitoring::READY);
  auto r = UploadPollerHandler().ExecuteTask(ctx, t);
  ASSERT_FALSE(r);
  task::TaskDesc got = stored();
  EXPECT_EQ(got.Status, "FAILED");
  EXPECT_EQ(got.FailReason, "RETRIABLE");
  EXPECT_EQ(got.ErrorMessage, "not_enough_peers");
}

}  // namespace
}  // namespace tolm::transfer
