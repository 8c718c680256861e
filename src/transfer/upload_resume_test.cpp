// The upload engine resuming a run from its checkpoint (the checkpoint's form; a run cancelled,
// given up, killed during the bulk write, cancelled or paused by the user), and the file that
// changes: touched between runs, changed during a run or a task, of another size at restore; and
// a full disk.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "lib/base/testing/wait.h"
#include "src/crypto/aes.h"
#include "src/crypto/encoding.h"
#include "src/localdb/tasks.h"
#include "src/transfer/cancel_registry.h"
#include "src/transfer/storage.h"
#include "src/transfer/stored.h"
#include "src/transfer/upload_engine_fixture_test.h"
#include "src/transfer/upload_manager.h"
#include "src/transfer/upload_poller.h"
#include "src/tasks/services.h"

namespace tolm::transfer {
namespace {

using ::testing::HasSubstr;
using testing::UploadEngine;

// The first run is driven by hand (NewUploadPoller, prepareFileDagDesc, Launch, Save, Close) so
// that it can be cut at an exact chunk. The second goes through UploadPollerHandler, which has to
// find the checkpoint by itself and finish the same file record.
TEST_F(UploadEngine, ACancelledRunResumesFromItsCheckpointWithTheSameFile) {
  auto registry = std::make_shared<TaskCancelRegistry>();
  tasks::installTaskCancelRegistry(registry);
  const std::string path = writeFile(40'000);  // 4 chunks of 10,000 bytes
  task::TaskDesc t = prepared(path);

  // First run: cancelled once two chunks are done.
  {
    auto [runCtx, cancel] = registry->RetrieveCancelFuncFromContext(ctx, t.TaskId);
    std::atomic<int> chunks{0};
    PollerBuild built = NewUploadPoller(runCtx, t);
    ASSERT_FALSE(built.error) << built.error->text();
    ASSERT_TRUE(built.job->prepareFileDagDesc());
    built.job->NumWorkers = 1;  // chunks one after another
    auto r = built.job->Launch([&](UploadPoller& b, const runnableJob& j) -> base::Result<resultChunkJob> {
      // fetch_add returns the count before the increment: the first two calls see 0 and 1 and do
      // the real work, the third sees 2, closes the task in the registry and returns ErrCanceled.
      if (chunks.fetch_add(1) >= 2) {
        registry->CloseTaskByTaskID(b.context(), b.TaskId);
        return std::unexpected(base::ErrCanceled);
      }
      return chunkJobWorkDefault(b, j);
    }, fileAggregationDefault);
    ASSERT_FALSE(r);
    (void)built.job->Save();
    built.job->Close();
  }
  ASSERT_TRUE(checkpointExists());
  const std::string text = base::testing::readFile(checkpointPath(t.TaskId));
  auto j = nlohmann::json::parse(text);
  // Only 4 chunks exist, yet Buf has 16 entries: the ring is written with its empty slots, so its
  // length says nothing about how many chunks are still queued.
  EXPECT_EQ(j["Runnable"]["Buf"].size(), 16u) << "the deque's whole ring";
  EXPECT_EQ(j["Runnable"]["MinCap"], 16);
  EXPECT_TRUE(j["Successfull"]["ChunkResults"].is_object());
  EXPECT_THAT(j["ModTime"].get<std::string>(), ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(\\.[0-9]+)?Z"));
  EXPECT_EQ(j["UploadTime"].size(), 14u);
  // The raw text is searched instead of one parsed field, so the base64 form of the key would be
  // found under whatever name it was stored.
  EXPECT_EQ(text.find(crypto::base64Encode(readKey)), std::string::npos) << "the read key never stands in clear";
  struct stat st {};
  ASSERT_EQ(::stat(checkpointPath(t.TaskId).c_str(), &st), 0);
  // st_mode also carries the file type bits, so the mask keeps the permission bits alone: 0600 for
  // the checkpoint, and 0700 below for its directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((data.path() / "uploadpoller").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const size_t doneBefore = j["Successfull"]["ChunkResults"].size();
  EXPECT_GE(doneBefore, 2u);
  // Kept to compare after the second run: an equal FileMid shows that the run went on with the
  // same file record and didn't create another.
  const std::string fileMid = j["FileMetadata"]["FileMid"];

  // Second run: restored, same file record, the rest of the chunks, then success.
  auto [runCtx, cancel] = registry->RetrieveCancelFuncFromContext(ctx, t.TaskId);
  auto r = UploadPollerHandler().ExecuteTask(runCtx, stored());
  // On failure the last 20,000 characters of the log are printed with the error; for a shorter log
  // the offset falls to 0 and all of it is shown.
  ASSERT_TRUE(r) << r.error().text() << logs.text().substr(logs.text().size() > 20000 ? logs.text().size() - 20000 : 0);
  task::TaskDesc done = stored();
  EXPECT_EQ(done.Status, "SUCCESSFUL");
  EXPECT_EQ(done.uploadMetadata()->FileMid, fileMid);
  auto records = chunkRecordsOnPlatform(done);
  // The two checks work together. A total of 4 rules out a chunk written by both runs, and 4
  // distinct values rule out a duplicate that hides a missing chunk.
  EXPECT_EQ(records.size(), 4u) << "no chunk record twice";
  EXPECT_EQ(std::set<std::string>(records.begin(), records.end()).size(), 4u);
  EXPECT_THAT(logs.text(), HasSubstr("UploadPoller Core Restore checkpoint save found"));
  EXPECT_FALSE(checkpointExists());
}

// A run whose chunks failed until it gave up leaves a checkpoint that lists every chunk not done
// exactly once: its retry restores it without calling it incoherent.
TEST_F(UploadEngine, ARunThatGaveUpLeavesACoherentCheckpoint) {
  const std::string path = writeFile(40'000);  // 4 chunks of 10,000 bytes
  task::TaskDesc t = prepared(path);
  {
    PollerBuild built = NewUploadPoller(ctx, t);
    ASSERT_FALSE(built.error) << built.error->text();
    ASSERT_TRUE(built.job->prepareFileDagDesc());
    built.job->NumWorkers = 4;
    auto r = built.job->Launch([&](UploadPoller& b, const runnableJob& j) -> base::Result<resultChunkJob> {
      // Chunk 0 alone succeeds. The others return an ordinary error, neither a cancel nor a
      // changed file, so the run ends by giving up; with 4 workers several chunks can be failing
      // at the same time.
      if (j.ChunkIdx == 0) return chunkJobWorkDefault(b, j);
      return base::fail("peer went silent");
    }, fileAggregationDefault);
    ASSERT_FALSE(r);
    (void)built.job->Save();
    built.job->Close();
  }
  ASSERT_TRUE(checkpointExists());
  PollerBuild restored = RestoreUploadPoller(ctx, t.TaskId);
  ASSERT_TRUE(restored.job);
  EXPECT_THAT(logs.text(), ::testing::Not(HasSubstr("incoherency detected")));
  std::set<int64_t> queued;
  for (int i = 0; i < restored.job->Runnable.Len(); ++i) {
    // insert().second is false when the index is already in the set, which is how a chunk queued
    // twice shows.
    EXPECT_TRUE(queued.insert(restored.job->Runnable.At(i).ChunkIdx).second) << "chunk listed twice";
  }
  // Queued and successful chunks must add up to the whole file: with chunk 0 done and three chunks
  // queued, 3 + 1 = 4. A lost chunk would make the sum too small.
  EXPECT_EQ(int64_t(queued.size() + restored.job->successfulLen()), restored.job->NumChunks);
  restored.job->Close();
}

// The kill is played by an aggregation step that saves, writes the records and then fails. The
// next run therefore starts from a checkpoint older than the records on the platform and must not
// write them a second time.
TEST_F(UploadEngine, AKillDuringTheBulkWriteWritesNoRecordTwice) {
  const std::string path = writeFile(40'000);
  task::TaskDesc t = prepared(path);
  {
    PollerBuild built = NewUploadPoller(ctx, t);
    ASSERT_FALSE(built.error);
    ASSERT_TRUE(built.job->prepareFileDagDesc());
    // The records reach the platform, then the process dies before its next checkpoint.
    auto r = built.job->Launch(chunkJobWorkDefault, [](UploadPoller& b) -> base::Result<void> {
      (void)b.Save();
      // The checkpoint saved just above predates this write, so nothing in it tells the next run
      // that the records were already sent.
      std::map<std::string, std::vector<mutablelayer::MutableRecord>> byMethod;
      b.withTask([&](task::TaskDesc&, task::FileUploadOrUpdateMetadata& m) {
        for (const auto& [method, list] : m.MutableRecords) {
          for (const auto& v : list) byMethod[method].push_back(*mutableRecordFrom(v));
        }
      });
      EXPECT_TRUE(mutablelayer::CreateOrUpdateBulkMutableRecords(b.context(), byMethod, {}));
      // Stands for the death of the process: after this error the test calls neither Save nor
      // Close on the job.
      return base::fail("killed");
    });
    ASSERT_FALSE(r);
  }
  ASSERT_TRUE(checkpointExists());
  auto r = UploadPollerHandler().ExecuteTask(ctx, stored());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(stored().Status, "SUCCESSFUL");
  auto records = chunkRecordsOnPlatform(stored());
  EXPECT_EQ(records.size(), 4u) << "each chunk record written once";
}

// Both ways a user can stop a run go through the same steps. A cancel must end as CANCELED with
// its reason and code, while a pause puts the task back to PENDING with both fields empty; the
// checkpoint has to survive either one.
TEST_F(UploadEngine, UserCancelAndPauseKeepTheCheckpoint) {
  struct Case {
    bool pause;
    std::string status, reason, code;
  };
  // Chunk posts hang until the run is stopped.
  helperNode.script("POST", "/p2p/storage/chunk", {.status = 500, .delay = std::chrono::milliseconds(3000)}, true);
  for (const Case& c : {Case{false, "CANCELED", "USER_CANCEL", "user_context_cancellation"}, Case{true, "PENDING", "", ""}}) {
    SCOPED_TRACE(c.status);
    auto registry = std::make_shared<TaskCancelRegistry>();
    tasks::installTaskCancelRegistry(registry);
    // The task id comes from the expected status (stop-CANCELED, stop-PENDING), so the second case
    // can't pick up the checkpoint that the first one leaves behind.
    task::TaskDesc t = prepared(writeFile(40'000), "stop-" + c.status);
    auto [runCtx, cancel] = registry->RetrieveCancelFuncFromContext(ctx, t.TaskId);
    // The id is captured by value, so this thread doesn't read t while ExecuteTask is working with
    // it.
    std::thread stopper([&, id = t.TaskId] {
      // Waiting for the stored step makes the stop fall within the chunk phase; one that came
      // earlier would test the preparation instead. A failed ASSERT here leaves only this lambda,
      // not the test.
      ASSERT_TRUE(base::testing::eventually([&] { return stored(id).Step == "CHUNK_UPLOAD"; })) << "the chunk phase never started";
      if (c.pause) {
        // The flag is raised before the run is stopped, so a run that ends right after PauseTask
        // already finds it set.
        tasks::setTasksPaused(true);
        registry->PauseTask(ctx, stored(id));
      } else {
        registry->CloseTaskByTaskID(ctx, id);
      }
    });
    auto r = UploadPollerHandler().ExecuteTask(runCtx.withValue("traceID", t.TaskId), t);
    stopper.join();
    // Cleared only after the join, when the stopper can no longer set it; left on, it would carry
    // over into whatever runs next in this process.
    tasks::setTasksPaused(false);
    ASSERT_FALSE(r);
    task::TaskDesc got = stored(t.TaskId);
    EXPECT_EQ(got.Status, c.status);
    EXPECT_EQ(got.FailReason, c.reason);
    EXPECT_EQ(got.ErrorMessage, c.code);
    EXPECT_TRUE(checkpointExists(t.TaskId)) << "the checkpoint is kept for the next run";
    cancel();
  }
}

TEST_F(UploadEngine, TouchedFileDropsTheCheckpoint) {
  const std::string path = writeFile(4000);
  task::TaskDesc t = prepared(path);
  // A fatal assertion inside a helper returns from the helper alone; this wrapper also ends the
  // test when the checkpoint couldn't be made.
  ASSERT_NO_FATAL_FAILURE(leaveACheckpoint(t));
  ASSERT_TRUE(checkpointExists());
  // The content and size stay as they were: a modification time moved by 5 seconds is enough by
  // itself to refuse the checkpoint.
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
  PollerBuild restored = RestoreUploadPoller(ctx, t.TaskId);
  ASSERT_TRUE(restored.error);
  EXPECT_THAT(restored.error->text(), HasSubstr("modified datetimes are different"));
  EXPECT_FALSE(checkpointExists());
  EXPECT_THAT(logs.text(), HasSubstr("dropping the checkpoint of task task-1: the modification time of"));
}

// Every case changes the file after its first chunk was handled and before the second is read. The
// run must then stop with ErrFileChanged, without trying again and without reaching aggregation,
// since its chunks would come from two different contents.
TEST_F(UploadEngine, AFileChangedDuringItsUploadFailsRetriablyAndTheNextRunStartsOver) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;
  };
  const auto later = [](const std::string& p) {
    std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) + std::chrono::seconds(5));
  };
  const std::vector<Case> cases = {
      {"rewritten in place", [&](const std::string& p) {
         // Opening with both in and out keeps the existing content, so the size stays 40,000 bytes
         // and only the first 15 differ.
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.write("new first bytes", 15);
         // Closed before the time is set: a later flush of the buffered bytes would move the
         // modification time again.
         f.close();
         later(p);
       }},
      {"rewritten in place, its modification time put back", [](const std::string& p) {
         // With the time put back and the size unchanged, a comparison of those two alone would
         // miss this rewrite.
         const auto time = std::filesystem::last_write_time(p);
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.write("new first bytes", 15);
         f.close();
         std::filesystem::last_write_time(p, time);
       }},
      {"grown", [](const std::string& p) { std::ofstream(p, std::ios::app | std::ios::binary) << "more"; }},
      {"replaced by another file of the same size and time", [](const std::string& p) {
         const auto time = std::filesystem::last_write_time(p);
         const auto size = std::filesystem::file_size(p);
         const std::string other = p + ".new";
         std::ofstream(other, std::ios::binary) << std::string(size, 'x');
         std::filesystem::last_write_time(other, time);
         // The rename puts another file under the same path, with equal size and modification
         // time; only the identity and the content of the file differ.
         std::filesystem::rename(other, p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // c refers to an element of the vector, so the pointer difference is its index: ids run from
    // changed-0 to changed-3, giving each case its own file and task.
    const std::string id = "changed-" + std::to_string(&c - cases.data());
    const std::string path = writeFile(40'000, id);  // 4 chunks of 10,000 bytes
    task::TaskDesc t = prepared(path, id);
    PollerBuild built = NewUploadPoller(ctx, t);
    ASSERT_FALSE(built.error) << built.error->text();
    ASSERT_TRUE(built.job->prepareFileDagDesc());
    built.job->NumWorkers = 1;  // chunks one after another
    std::atomic<int> chunks{0};
    bool aggregated = false;
    auto r = built.job->Launch([&](UploadPoller& b, const runnableJob& j) -> base::Result<resultChunkJob> {
      // True on the second call alone. With one worker the first chunk has finished by then, so it
      // was read from the old content and the second meets the new one.
      if (chunks.fetch_add(1) == 1) c.change(path);
      return chunkJobWorkDefault(b, j);
    }, [&](UploadPoller&) -> base::Result<void> {
      // Replaces the real aggregation with a flag, which shows whether the run got as far as
      // writing records.
      aggregated = true;
      return base::ok();
    });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrFileChanged)) << r.error().text();
    EXPECT_FALSE(aggregated) << "no record of a mixed file is written";
    EXPECT_EQ(chunks.load(), 2) << "the chunk read after the change stops the run, without retries";
    EXPECT_THAT(logs.text(), HasSubstr("changed during its upload"));
    built.job->Close();
  }
}

// A chunk that finds the local disk full stops the run at once: another attempt would only fill
// the disk again.
TEST_F(UploadEngine, AFullDiskStopsTheRunWithoutRetries) {
  const std::string path = writeFile(40'000);
  task::TaskDesc t = prepared(path);
  PollerBuild built = NewUploadPoller(ctx, t);
  ASSERT_FALSE(built.error) << built.error->text();
  ASSERT_TRUE(built.job->prepareFileDagDesc());
  built.job->NumWorkers = 1;
  std::atomic<int> chunks{0};
  auto r = built.job->Launch([&](UploadPoller&, const runnableJob&) -> base::Result<resultChunkJob> {
    chunks++;
    // The disk error lies two causes deep, so this also checks that the run looks through the
    // whole chain and not just at the outermost error.
    return std::unexpected(base::Error::withCause(
        "GenerateAndAddAllShardsToLocalBlockStore failed",
        base::Error::withCause("write /data/tmpStorage/bafk: No space left on device", ErrLocalDiskFull)));
  }, [](UploadPoller&) -> base::Result<void> { return base::ok(); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrLocalDiskFull)) << r.error().text();
  // One call for a file of 4 chunks: the failing chunk isn't tried again, and the remaining ones
  // aren't started.
  EXPECT_EQ(chunks.load(), 1);
  // The full disk doesn't count as a chunk failure either; the run ends through the kind of error,
  // not through a failure limit.
  EXPECT_EQ(built.job->FailureCount.load(), 0);
  built.job->Close();
}

TEST_F(UploadEngine, AFileChangedDuringATaskRunFailsItRetriablyWithoutACheckpoint) {
  auto registry = std::make_shared<TaskCancelRegistry>();
  tasks::installTaskCancelRegistry(registry);
  // Chunk posts fail slowly, so the run is still reading chunks when the file changes.
  helperNode.script("POST", "/p2p/storage/chunk", {.status = 500, .delay = std::chrono::milliseconds(1000)}, true);
  const std::string path = writeFile(40'000);
  task::TaskDesc t = prepared(path);
  auto [runCtx, cancel] = registry->RetrieveCancelFuncFromContext(ctx, t.TaskId);
  std::thread writer([&] {
    ASSERT_TRUE(base::testing::eventually([&] { return stored().Step == "CHUNK_UPLOAD"; })) << "the chunk phase never started";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes it,
    // so the append is in the file before the thread ends.
    std::ofstream(path, std::ios::app | std::ios::binary) << "appended while uploading";
  });
  auto r = UploadPollerHandler().ExecuteTask(runCtx, t);
  writer.join();
  ASSERT_FALSE(r);
  task::TaskDesc got = stored();
  // Unlike a user's pause or cancel, a changed file ends the task as FAILED and RETRIABLE, and its
  // checkpoint goes, because the chunks already done belong to the old content.
  EXPECT_EQ(got.Status, "FAILED");
  EXPECT_EQ(got.FailReason, "RETRIABLE");
  EXPECT_EQ(got.ErrorMessage, "file_changed_during_upload");
  EXPECT_FALSE(checkpointExists()) << "the next run starts over on the new content";
  cancel();
}

TEST_F(UploadEngine, ARestoreOfAFileWhoseSizeChangedStartsOver) {
  const std::string path = writeFile(4000);
  task::TaskDesc t = prepared(path);
  ASSERT_NO_FATAL_FAILURE(leaveACheckpoint(t));
  ASSERT_TRUE(checkpointExists());
  const auto time = std::filesystem::last_write_time(path);
  // Growing the file from 4000 to 5000 bytes also moves its modification time. The next line puts
  // that back, so the size alone must make the restore refuse.
  std::filesystem::resize_file(path, 5000);
  std::filesystem::last_write_time(path, time);
  PollerBuild restored = RestoreUploadPoller(ctx, t.TaskId);
  ASSERT_TRUE(restored.error);
  EXPECT_TRUE(restored.error->is(ErrFileChanged));
  EXPECT_FALSE(checkpointExists());
  EXPECT_THAT(logs.text(), HasSubstr("dropping the checkpoint of task task-1"));
}


// A worker whose chunk is coded (its shards in their files, its slot given back) codes the next
// chunk while the first one's shards wait for their acknowledgements; it never codes two at once.
// One worker: the first chunk's wait ends only once a second chunk has been coded.
TEST_F(UploadEngine, AWorkerCodesItsNextChunkWhileTheShardsOfTheOneBeforeTravel) {
  const std::string path = writeFile(40'000);  // 4 chunks of 10,000 bytes
  task::TaskDesc t = prepared(path);
  PollerBuild built = NewUploadPoller(ctx, t);
  ASSERT_FALSE(built.error) << built.error->text();
  ASSERT_TRUE(built.job->prepareFileDagDesc());
  built.job->NumWorkers = 1;
  std::atomic<int> coding{0}, mostCoding{0}, coded{0};
  std::atomic<bool> firstWaitedAlone{false};
  auto r = built.job->Launch([&](UploadPoller&, const runnableJob& j) -> base::Result<resultChunkJob> {
    const int now = ++coding;
    // Keeps the highest value seen: a failed exchange reloads most, and the loop ends once now is
    // no longer above it or has been stored.
    for (int most = mostCoding.load(); now > most && !mostCoding.compare_exchange_weak(most, now);) {
    }
    --coding;
    ++coded;
    // Must come after coding is lowered and coded raised: the next chunk may start at once, and
    // would otherwise count two chunks being coded together.
    UploadPoller::giveChunkSlotBack();  // coded: its shards travel
    // Only the first chunk can wait here. If the second was coded before this check, coded is
    // already 2 and there is no wait; if none comes in time, eventually returns false and the flag
    // is set.
    if (coded.load() == 1 && !base::testing::eventually([&] { return coded.load() >= 2; })) firstWaitedAlone = true;
    // Made-up ids are enough, since aggregation is replaced too: the test is about the order of
    // the work, not about storage.
    return resultChunkJob{j.ChunkIdx, "cid-" + std::to_string(j.ChunkIdx), "mid-" + std::to_string(j.ChunkIdx), 100};
  }, [](UploadPoller&) -> base::Result<void> { return base::ok(); });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(firstWaitedAlone) << "no other chunk was coded while the first one's shards travelled";
  EXPECT_EQ(mostCoding.load(), 1) << "the worker coded two chunks at once";
  EXPECT_EQ(coded.load(), 4);
  built.job->Close();
}

}  // namespace
}  // namespace tolm::transfer
