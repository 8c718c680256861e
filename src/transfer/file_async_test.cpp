/*
 * Exercises upload preparation, the queue of encrypted records and the parent commit against a
 * test platform and helper node, judging each by what is stored afterwards. The fixture puts a
 * recording wrapper in front of the real namespace services, so locking, status checks and DAG
 * building stay real while lock requests can be counted. A commit test makes a volume and perhaps
 * a folder, fills in an upload state by hand instead of running preparation, commits, then
 * compares DAG entries, record sizes, accounting and batch order. The lock table, the installed
 * namespace and the clock are shared by the whole process, so the fixture resets them around each
 * test.
 */
#include "src/transfer/file_async.h"

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "lib/base/clock.h"
#include "lib/base/testing/wait.h"
#include "src/crypto/aes.h"
#include "src/namespace/midlock.h"
#include "src/namespace/services.h"
#include "src/transfer/files.h"
#include "src/transfer/fixture_test.h"
#include "src/transfer/namespace_services.h"
#include "src/transfer/storage.h"
#include "src/transfer/stored.h"

namespace tolm::transfer {
namespace {

using mutablelayer::MutableRecord;
using testing::bytesOf;
using ::testing::HasSubstr;
using tolmtypes::MidDesc;

// The namespace, with every lock request recorded.
class RecordingNamespace : public NamespaceInterface {
 public:
  // The overrides forward to `real_`, except AddMIDLocksWaiting, which runs the wait loop here so
  // that its tries come back through this object.
  explicit RecordingNamespace(std::shared_ptr<NamespaceInterface> real) : real_(std::move(real)) {}
  base::Result<void> AddMIDLocks(const std::vector<std::string>& mids) override {
    {
      // The request is recorded before it is tried, so refused requests count too. The mutex is
      // released before the real call, which lets a test thread poll requests() while a lock
      // attempt is running.
      std::lock_guard lock(mu_);
      lockRequests_.push_back(mids);
    }
    return real_->AddMIDLocks(mids);
  }
  void RemoveMIDLocks(const std::vector<std::string>& mids) override { real_->RemoveMIDLocks(mids); }
  // The table's own waiting, each try recorded.
  base::Result<void> AddMIDLocksWaiting(const base::Context& ctx, const std::vector<std::string>& mids, int tries,
                                        std::chrono::nanoseconds pause) override {
    // The loop is handed this object's AddMIDLocks as its try. Forwarding to `real_` would hide
    // the tries, since the wrapped object knows nothing of this recorder.
    return fsnamespace::AddMIDLocksWaiting(ctx, mids, tries, [pause] { return pause; },
                                           [this](const std::vector<std::string>& m) { return AddMIDLocks(m); });
  }
  base::Result<void> CheckMidStatus(const base::Context& ctx, const MutableRecord& record) override {
    return real_->CheckMidStatus(ctx, record);
  }
  base::Result<ParentDag> BuildDirectoryCIDDesc(const base::Context& ctx, const std::string& folderMid,
                                                std::span<const uint8_t> dedupKey,
                                                const tolmtypes::TolmFolderDag& folder,
                                                const MidDesc& entry) override {
    return real_->BuildDirectoryCIDDesc(ctx, folderMid, dedupKey, folder, entry);
  }
  base::Result<VolumeDag> BuildVolumeMIDsAndCIDDesc(const base::Context& ctx, const std::string& volumeMid,
                                                    const mutablelayer::ReadKey& readKey,
                                                    const tolmtypes::TolmVolumeDag& volume,
                                                    const MidDesc& entry) override {
    return real_->BuildVolumeMIDsAndCIDDesc(ctx, volumeMid, readKey, volume, entry);
  }
  // Returns a copy taken under the mutex, so a test can compare it while the commit's thread goes
  // on adding requests.
  std::vector<std::vector<std::string>> requests() {
    std::lock_guard lock(mu_);
    return lockRequests_;
  }

 private:
  std::shared_ptr<NamespaceInterface> real_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> lockRequests_;  // guarded by mu_
};

class Upload : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // Locks outlive a test that does not give them back, as the ten-tries test does with its
    // volume. Namespace() is read after install() so that the recorder wraps the services just
    // installed, and installing `ns` last sends the commit through the recorder.
    fsnamespace::resetMIDLocksForTesting();
    fsnamespace::install();
    ns = std::make_shared<RecordingNamespace>(Namespace());
    installNamespace(ns);
  }
  void TearDown() override {
    installNamespace(nullptr);
    fsnamespace::resetMIDLocksForTesting();
    // The manual clocks are locals of the test bodies and are gone by now, so the global clock
    // pointer must be cleared before the base teardown or a later test uses it.
    base::setClockForTesting(nullptr);
    StorageTest::TearDown();
  }

  // The commit decrypts Readkey with the local key, so a state built by hand needs the key in the
  // same sealed form that preparation leaves.
  std::vector<uint8_t> sealedReadKey() { return *crypto::EncryptData(*localKey(), readKey); }

  // The state of a new file of `size` bytes going into `parentMid`.
  task::FileUploadOrUpdateMetadata newFile(const std::string& volumeMid, const std::string& parentMid,
                                           int64_t size = 1000, const std::string& name = "a.txt") {
    // `size` goes to two places that must agree: FileMidDesc is the entry that ends up in the
    // parent's DAG, while FileSize drives the volume's size and the accounting. ParentMutables
    // stays empty, which is right for a new file but not for an update.
    task::FileUploadOrUpdateMetadata s;
    s.VolumeMid = volumeMid;
    s.ParentMid = parentMid;
    s.FileMid = mutablelayer::GenerateNewMid(ctx);
    s.FileMidDesc = toStored(MidDesc{s.FileMid, 1, size, "File", name});
    s.FileSize = size;
    s.DedupKey = dedupKey;
    s.Readkey = sealedReadKey();
    return s;
  }

  std::vector<MidDesc> entriesOf(const std::string& mid) {
    // A failed read records a test failure and then yields an empty list, so a test that expects
    // no entries cannot pass because the read failed.
    auto folder = GetFolderDagFromMid(ctx, mid, readKey);  // reads a volume's DAG too
    EXPECT_TRUE(folder) << folder.error().text();
    return folder ? folder->Content : std::vector<MidDesc>{};
  }
  // The result is dereferenced unchecked, so the record must exist and be readable with the
  // fixture's read key.
  int64_t recordSize(const std::string& mid) { return mutablelayer::GetMutableRecord(ctx, mid, readKey)->Size; }
  // Taken straight from the platform's store, so an unchanged hash shows that the record was not
  // rewritten.
  std::string recordHash(const std::string& mid) { return platform.record(mid)->value("hashCid", ""); }
  // An account with no accounting entry yet reads as 0, the same as one whose changes sum to 0.
  int64_t accounting() {
    auto a = platform.dataAccounting("account-1");
    return a ? a->value("storageSize", int64_t{0}) : 0;
  }
  // The items of every batch write the platform accepted.
  std::vector<std::vector<std::string>> acceptedBatches() {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : platform.received()) {
      if (r.method != "POST" || r.rawPath != "/v1/mutablerecords/batch") continue;
      auto items = nlohmann::json::parse(r.body);
      std::vector<std::string> mids;
      bool write = false;
      for (const auto& item : items) {
        // Reads travel through the same batch endpoint as GET items. Without the `write` flag, a
        // batch of nothing but reads would add an empty list. The MIDs keep their order within the
        // batch, so comparisons also check which record goes first.
        if (item.value("method", "") == "GET") continue;
        write = true;
        mids.push_back(item["body"].value("mutableId", ""));
      }
      if (write) out.push_back(mids);
    }
    return out;
  }
  void lockFree(const std::vector<std::string>& mids) {
    for (const auto& m : mids) EXPECT_FALSE(fsnamespace::isMIDLocked(m)) << m;
  }

  std::shared_ptr<RecordingNamespace> ns;
  const tolmtypes::FinalPeersStruct peers;
};

// --- preparation ---

TEST_F(Upload, PreparationSettlesTheVolumeAndSealsTheReadKey) {
  const std::string volumeMid = makeVolume();
  const std::string folderMid = makeFolder(volumeMid);
  task::FileUploadOrUpdateMetadata intoVolume;
  intoVolume.ParentMid = volumeMid;
  // The parent is itself the volume, so VolumeMid is simply the parent's MID. The empty thumbnail
  // span means that nothing is stashed.
  ASSERT_TRUE(AsyncPrepareCreateFile(ctx, "task-1", intoVolume, {}, readKey));
  EXPECT_EQ(intoVolume.VolumeMid, volumeMid);
  EXPECT_FALSE(intoVolume.HasThumbnail);
  // 60 bytes are the 12-byte nonce, the 32-byte key and the 16-byte tag.
  ASSERT_EQ(intoVolume.Readkey.size(), 60u);
  EXPECT_EQ(*crypto::DecryptCipherData(*localKey(), intoVolume.Readkey), readKey);
  EXPECT_FALSE(std::filesystem::exists(data.path() / "tmpTaskFiles" / "task-1"));

  task::FileUploadOrUpdateMetadata intoFolder;
  intoFolder.ParentMid = folderMid;
  ASSERT_TRUE(AsyncPrepareCreateFile(ctx, "task-2", intoFolder, bytesOf("thumbnail \x01\x02"), readKey));
  EXPECT_EQ(intoFolder.VolumeMid, volumeMid);
  EXPECT_TRUE(intoFolder.HasThumbnail);
  const auto stash = data.path() / "tmpTaskFiles" / "task-2";
  EXPECT_EQ(base::testing::readFile(stash), "thumbnail \x01\x02");
  // The stash holds the thumbnail unencrypted, as the comparison above shows, so its mode must let
  // nobody but the owner read it.
  struct stat st{};
  ASSERT_EQ(::stat(stash.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(logs.text(), ::testing::Not(HasSubstr(crypto::hexEncode(readKey))));
}

TEST_F(Upload, PreparationFailuresAndAThumbnailThatCannotBeStashed) {
  const std::string volumeMid = makeVolume();
  // With its directory gone the stash file cannot be created. Preparation must still succeed,
  // because an upload can do without its thumbnail.
  std::filesystem::remove_all(data.path() / "tmpTaskFiles");
  task::FileUploadOrUpdateMetadata s;
  s.ParentMid = volumeMid;
  ASSERT_TRUE(AsyncPrepareCreateFile(ctx, "task-1", s, bytesOf("thumb"), readKey));
  EXPECT_FALSE(s.HasThumbnail);
  EXPECT_THAT(logs.text(), HasSubstr("Error storing thumbnail in block storage:"));

  // The directory is put back so that the next failure can come only from the emptied private key,
  // from which the local key can no longer be made. No stash may remain for a task whose
  // preparation failed.
  std::filesystem::create_directories(data.path() / "tmpTaskFiles");
  config::updateAgentConfig([](config::AgentConfigStruct& c) { c.DataPlanePrivateKey = ""; });
  task::FileUploadOrUpdateMetadata noKey;
  noKey.ParentMid = volumeMid;
  auto failed = AsyncPrepareCreateFile(ctx, "task-2", noKey, bytesOf("thumb"), readKey);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "empty data");
  EXPECT_THAT(logs.text(), HasSubstr("Unable to generate the key - empty data"));
  EXPECT_FALSE(std::filesystem::exists(data.path() / "tmpTaskFiles" / "task-2"));

  task::FileUploadOrUpdateMetadata unknown;
  unknown.ParentMid = "00ff";
  EXPECT_FALSE(AsyncPrepareCreateFile(ctx, "task-3", unknown, {}, readKey));
}

// --- records queued by the chunk workers ---

TEST_F(Upload, RecordsAreQueuedEncryptedFromManyWorkers) {
  task::FileUploadOrUpdateMetadata s;
  {
    // The inner scope joins the workers when the vector is destroyed, so the queue is read below
    // without its lock once all appends are done. ASSERT_TRUE inside a worker leaves just that
    // lambda, and the count of 8 catches the missing record.
    std::vector<std::jthread> workers;
    for (int i = 0; i < 8; ++i) {
      workers.emplace_back([&, i] {
        MutableRecord r;
        r.Mid = "chunk-" + std::to_string(i);
        r.Cid = "QmChunk" + std::to_string(i);
        ASSERT_TRUE(AddRecordToMetaData(r, s, "POST", readKey));
      });
    }
  }
  ASSERT_EQ(s.MutableRecords["POST"].size(), 8u);
  // Which worker came first is not fixed, so the expected Cid is built from the record's own Mid,
  // which stays in the clear: "chunk-5" gives "5" from position 6 on, hence "QmChunk5".
  auto first = mutableRecordFrom(s.MutableRecords["POST"][0]);
  ASSERT_TRUE(first);
  EXPECT_NE(first->Cid.substr(0, 7), "QmChunk");  // encrypted, lower-case hex
  EXPECT_EQ(*mutablelayer::decryptField(readKey, first->Cid), "QmChunk" + first->Mid.substr(6));

  auto found = getMutableRecordfromMutables(ctx, s.MutableRecords["POST"], "chunk-3");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->record.Mid, "chunk-3");
  auto missing = getMutableRecordfromMutables(ctx, s.MutableRecords["POST"], "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Mutable record none not found in Mutables");
  EXPECT_THAT(logs.text(), HasSubstr("Mutable record none not found in Mutables"));
}

// --- the commit ---

TEST_F(Upload, CommitIntoAVolumeTakesOneLockAndWritesOneRecord) {
  const std::string volumeMid = makeVolume();
  auto s = newFile(volumeMid, volumeMid, 1000);
  platform.clearReceived();
  ASSERT_TRUE(AsyncFileUploadUpdateMutable(ctx, peers, "READY_LIMITED", s));
  // Parent and volume are the same MID here, so both the lock request and the batch must name it
  // once, not twice.
  EXPECT_EQ(ns->requests(), (std::vector<std::vector<std::string>>{{volumeMid}}));
  lockFree({volumeMid});
  EXPECT_EQ(acceptedBatches(), (std::vector<std::vector<std::string>>{{volumeMid}}));
  EXPECT_EQ(entriesOf(volumeMid), (std::vector<MidDesc>{{s.FileMid, 1, 1000, "File", "a.txt"}}));
  EXPECT_EQ(recordSize(volumeMid), 1000);
  EXPECT_EQ(accounting(), 1000);
  // The descriptor handed back, the volume's record and the block on the helper node must all name
  // the same Cid. Otherwise the record would point at a block that nobody can fetch.
  auto parent = cidDescFrom(s.ParentCidDesc);
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->MPTR, volumeMid);
  EXPECT_EQ(parent->Type, "EncDataDag");
  EXPECT_EQ(mutablelayer::GetMutableRecord(ctx, volumeMid, readKey)->Cid, parent->Cid);
  EXPECT_TRUE(helperNode.stored(parent->Cid));  // placed, and gone from the temporary store
  EXPECT_FALSE(std::filesystem::exists(tmpStorage() / parent->Cid));
  auto volume = mutablelayer::GetVolume(ctx, volumeMid, readKey);
  EXPECT_EQ(volume->DedupKey, crypto::hexEncode(dedupKey));
}

TEST_F(Upload, CommitIntoAFolderTakesTwoLocksAndWritesFolderThenVolume) {
  const std::string volumeMid = makeVolume("Volume 1", {}, 500);
  const std::string folderMid = makeFolder(volumeMid, "Photos", {{"other", 1, 5, "File", "b.txt"}});
  auto s = newFile(volumeMid, folderMid, 300);
  platform.clearReceived();
  ASSERT_TRUE(AsyncFileUploadUpdateMutable(ctx, peers, "READY_LIMITED", s));
  EXPECT_EQ(ns->requests(), (std::vector<std::vector<std::string>>{{folderMid, volumeMid}}));
  lockFree({folderMid, volumeMid});
  EXPECT_EQ(acceptedBatches(), (std::vector<std::vector<std::string>>{{folderMid, volumeMid}}));
  EXPECT_EQ(entriesOf(folderMid),
            (std::vector<MidDesc>{{"other", 1, 5, "File", "b.txt"}, {s.FileMid, 1, 300, "File", "a.txt"}}));
  // Sizes are summed on the volume, 500 + 300 = 800, while the folder's own record stays at 0
  // whatever it contains.
  EXPECT_EQ(recordSize(volumeMid), 800);
  EXPECT_EQ(recordSize(folderMid), 0);
  EXPECT_EQ(mutablelayer::GetMutableRecord(ctx, folderMid, readKey)->Type, "DIRECTORY");
  EXPECT_EQ(accounting(), 300);
  auto folder = GetFolderDagFromMid(ctx, folderMid, readKey);
  EXPECT_EQ(folder->VolumeMid, volumeMid);
  // The volume's record is written for its new size alone. Its DAG gains no entry, because the
  // file is listed in the folder.
  EXPECT_TRUE(entriesOf(volumeMid).empty());
}

TEST_F(Upload, AConflictIsRetriedFromFreshReadsAndTheFileIsListedOnce) {
  const std::string volumeMid = makeVolume();
  const std::string folderMid = makeFolder(volumeMid);
  auto s = newFile(volumeMid, folderMid, 10);
  // The first attempt's batch is refused because of the folder, and the second goes through, which
  // is why the log reports retries=1.
  platform.injectConflict(folderMid, 1);
  platform.clearReceived();
  ASSERT_TRUE(AsyncFileUploadUpdateMutable(ctx, peers, "READY_LIMITED", s));
  EXPECT_EQ(testing::countOf(logs.text(), "Previous HashCid for a record does not match with the one stored on the "
                                          "platform, the record has been updated. Retrying..."),
            1);
  EXPECT_THAT(logs.text(), HasSubstr("AsyncFileUploadUpdateMutable retries=1"));
  // Starting the second attempt from the first one's result could list the file twice or count its
  // size twice, giving 20 instead of 10.
  EXPECT_EQ(entriesOf(folderMid).size(), 1u);
  EXPECT_EQ(recordSize(volumeMid), 10);
  EXPECT_EQ(accounting(), 10);
  // The state handed back is the successful attempt's: two records, no leftovers of attempt 0.
  EXPECT_EQ(s.ParentMutables.size(), 2u);
}

TEST_F(Upload, ElevenConflictsWriteNothing) {
  const std::string volumeMid = makeVolume();
  auto s = newFile(volumeMid, volumeMid, 10);
  const std::string before = recordHash(volumeMid);
  // One conflict for each of the CommitAttempts attempts: the first and its ten retries use up all
  // 11. A twelfth attempt would meet no conflict and succeed, so the failure also proves the upper
  // limit.
  platform.injectConflict(volumeMid, 11);
  auto committed = AsyncFileUploadUpdateMutable(ctx, peers, "READY_LIMITED", s);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().text(), "hashcid conflict");
  EXPECT_EQ(platform.pendingConflicts(volumeMid), 0);
  EXPECT_EQ(recordHash(volumeMid), before);
  EXPECT_TRUE(entriesOf(volumeMid).empty());
  EXPECT_EQ(accounting(), 0);
  // The message is logged after the last attempt as well, hence 11 and not 10.
  EXPECT_EQ(testing::countOf(logs.text(), "the record has been updated. Retrying..."), 11);
  lockFree({volumeMid});
  // The retried task commits from the start.
  ASSERT_TRUE(AsyncFileUploadUpdateMutable(ctx, peers, "READY_LIMITED", s));
  EXPECT_EQ(entriesOf(volumeMid).size(), 1u);
}

TEST_F(Upload, AHeldLockFailsAfterTenTriesAHundredMillisecondsApart) {
  const std::string volumeMid = makeVolume();
  auto s = newFile(volumeMid, volumeMid);
  // Taken directly from the lock table rather than through `ns`, so it does not count among the
  // recorded requests.
  ASSERT_TRUE(fsnamespace::AddMIDLock(volumeMid));
  base::ManualClock clock;
  base::setClockForTesting(&clock);
  std::atomic<bool> done{false};
  // Moves the manual clock while the commit blocks the test thread. Being declared after `clock`
  // and `done`, the thread is joined before either is destroyed. The 50 ms limit on the wait lets
  // it notice `done` when no sleeper comes any more.
  std::jthread ticker([&] {
    while (!done) {
      if (!clock.waitForSleepers(1, std::chrono::milliseconds(50))) continue;
      // Read while the commit sleeps, so the number is stable. Waiting for it to change before the
      // next advance keeps one pause from being moved on twice, which would spoil the total
      // checked below.
      const size_t tries = ns->requests().size();
      clock.advance(std::chrono::milliseconds(100));
      // Once per pause: until the commit tries again, or gives up.
      while (!done && ns->requests().size() == tries) std::this_thread::yield();
    }
  });
  const auto start = clock.now();
  auto committed = AsyncFileUploadUpdateMutable(ctx, peers, "READY_LIMITED", s);
  // Must be set before the first ASSERT: an early return with `done` still false would leave the
  // ticker looping and its join waiting forever.
  done = true;
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().text(), "failed to acquire the lock, please retry later");
  EXPECT_EQ(ns->requests().size(), 10u);
  // A pause follows each of the ten refused tries, the last included: 10 x 100 ms = 1000 ms.
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(1000));
  EXPECT_TRUE(fsnamespace::isMIDLocked(volumeMid));  // still held by its owner
  EXPECT_TRUE(acceptedBatches().empty());
}

// A commit that finds its parent's lock held takes it as soon as its holder gives it back: on a
// clock that never moves, no pause of its ten ever ends.
TEST_F(Upload, AHeldLockIsTakenWhenItsHolderGivesItBack) {
  const std::string volumeMid = makeVolume();
  const std::string folderMid = makeFolder(volumeMid);
  auto s = newFile(volumeMid, folderMid);
  // Only the volume is held. The commit asks for folder and volume together, so this one lock is
  // enough to refuse the whole request.
  ASSERT_TRUE(fsnamespace::AddMIDLock(volumeMid));
  base::ManualClock clock;
  base::setClockForTesting(&clock);
  const auto start = clock.now();
  auto commit = std::async(std::launch::async, [&] { return AsyncFileUploadUpdateMutable(ctx, peers, "READY_LIMITED", s); });
  // Both conditions are needed: one request and one sleeper mean that the first try was refused
  // and the commit is in its pause. Releasing the lock any earlier could let the first try
  // succeed, and no wake-up would be tested.
  ASSERT_TRUE(base::testing::eventually([&] { return clock.sleepers() == 1 && ns->requests().size() == 1; }))
      << "the commit did not wait for the lock";
  fsnamespace::RemoveMIDLock(volumeMid);
  // Requests are recorded before they are tried, so a count of 2 alone does not show success. The
  // folder's lock does, since nobody but the commit ever takes it.
  ASSERT_TRUE(base::testing::eventually([&] { return ns->requests().size() == 2 && fsnamespace::isMIDLocked(folderMid); }))
      << "the release did not wake the commit";
  EXPECT_EQ(clock.now(), start);
  // The rest of the commit on the real clock (a sleep begun on the manual one is moved on).
  base::setClockForTesting(nullptr);
  // Measured on the real steady clock, so a commit that hangs fails the assertion below after a
  // minute instead of looping without end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (commit.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    if (clock.sleepers() > 0) clock.advance(std::chrono::seconds(1));
  }
  ASSERT_EQ(commit.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto committed = commit.get();
  ASSERT_TRUE(committed) << committed.error().text();
  // The second try names the full set again, because a refused request keeps none of its locks.
  EXPECT_EQ(ns->requests(), (std::vector<std::vector<std::string>>{{folderMid, volumeMid}, {folderMid, volumeMid}}));
  lockFree({folderMid, volumeMid});
  EXPECT_EQ(entriesOf(folderMid).size(), 1u);
}

// A parent trashed meanwhile refuses the commit for good, and the file's record, written before
// the commit and listed nowhere, is deleted as a deletion leaves a record.
TEST_F(Upload, AParentTrashedMeanwhileFailsTheCommitForGood) {
  const std::string volumeMid = makeVolume();
  const std::string folderMid = makeFolder(volumeMid);
  // The platform's copy is changed directly, the way a trashing from elsewhere would reach it: the
  // upload state knows nothing of the expiry of -1 until the commit reads the parent.
  auto rec = platform.record(folderMid);
  (*rec)["expire"] = -1;
  platform.putRecord(*rec);
  auto s = newFile(volumeMid, folderMid);
  const std::string fileDag = makeFolder(volumeMid, "a.txt");  // any block will do for the file's record
  // Borrows the block reference and key of a folder's record, so no real file has to be uploaded.
  // Mid, Type and Size are then set to those of the file being committed.
  mutablelayer::MutableRecord file = *mutablelayer::GetMutableRecord(ctx, fileDag, readKey);
  file.Mid = s.FileMid;
  file.Type = "FILE";
  file.Size = s.FileSize;
  ASSERT_TRUE(mutablelayer::CreateMutableRecord(ctx, file, readKey));
  platform.clearReceived();
  // The time is taken before and after the commit, so the expiry can be checked as a range even if
  // the second changes in between.
  const int64_t before = base::systemUnixSeconds();
  auto committed = AsyncFileUploadUpdateMutable(ctx, peers, "READY_LIMITED", s);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().text(), "Invalid Operation");
  EXPECT_TRUE(committed.error().is(ErrCommitTargetNotLive));
  EXPECT_THAT(logs.text(), HasSubstr("Unable to update parent dag Invalid Operation"));
  // No parent or volume record may be written. The deletion of the file's own record does not
  // appear in this list, as it is not sent as a batch write.
  EXPECT_TRUE(acceptedBatches().empty());
  EXPECT_EQ(platform.record(folderMid)->value("expire", 0), -1);
  const int64_t expiry = platform.record(s.FileMid)->value("expire", int64_t{0});
  EXPECT_GE(expiry, before);
  EXPECT_LE(expiry, base::systemUnixSeconds());
  EXPECT_EQ(platform.record(s.FileMid)->value("size", int64_t{0}), s.FileSize);
  lockFree({folderMid, volumeMid});
}

TEST_F(Upload, AFileListedByAnEarlierCommitIsNotAddedAgain) {
  const std::string volumeMid = makeVolume();
  auto s = newFile(volumeMid, volumeMid, 70);
  // Copied before the first commit, this is the state a task would still hold if that commit's
  // answer never reached it.
  const auto retried = s;
  ASSERT_TRUE(AsyncFileUploadUpdateMutable(ctx, peers, "READY_LIMITED", s));
  platform.clearReceived();
  auto again = retried;
  ASSERT_TRUE(AsyncFileUploadUpdateMutable(ctx, peers, "READY_LIMITED", again));
  EXPECT_EQ(entriesOf(volumeMid).size(), 1u);
  // The size stays at 70 rather than growing to 140, and no batch is sent at all, because the
  // parent's DAG already lists the file's MID.
  EXPECT_EQ(recordSize(volumeMid), 70);
  EXPECT_TRUE(acceptedBatches().empty());
}

TEST_F(Upload, AnUpdateRewritesTheFileAndItsParentsAndItsSizeNeverGoesBelowZero) {
  const std::string fileMid = mutablelayer::GenerateNewMid(ctx);
  // The volume says 30 bytes although the file alone held 100 (another device's view).
  const std::string volumeMid = makeVolume("Volume 1", {{fileMid, 1, 100, "File", "a.txt"}}, 30);
  auto oldDag = BuildRootDagCidDesc(ctx, {}, "a.txt", fileMid, dedupKey, true);
  MutableRecord file;
  file.Mid = fileMid;
  file.Cid = oldDag->desc.Cid;
  file.BlockKey = crypto::hexEncode(oldDag->key);
  file.Size = 100;
  file.Type = "FILE";
  file.Metadata = mutablelayer::MutableRecordMetadata{{"createDate", "123"}};
  ASSERT_TRUE(mutablelayer::CreateMutableRecord(ctx, file, readKey));
  // Read back from the platform to obtain the record with its current hash, which the update later
  // presents as the previous one.
  auto current = mutablelayer::GetMutableRecord(ctx, fileMid, readKey);

  auto newDag = BuildRootDagCidDesc(ctx, {{"c1", 1, 40, "FileChunk", ""}}, "a.txt", fileMid, dedupKey, true);
  task::FileUploadOrUpdateMetadata s;
  s.IsUpdate = true;
  s.VolumeMid = volumeMid;
  s.ParentMid = volumeMid;
  s.FileMid = fileMid;
  s.FileSize = 40;
  s.DedupKey = dedupKey;
  s.Readkey = sealedReadKey();
  s.FileDagCidDesc = toStored(newDag->desc);
  // The state keeps the block key sealed under the local key, whereas the file's record carries it
  // as hex, as the check of BlockKey below shows.
  s.FileBlockKey = *crypto::EncryptData(*localKey(), newDag->key);
  // An update must bring the file's existing record along: its size gives the delta and its hash
  // guards the write. Without it the commit fails with "not found in Mutables".
  s.ParentMutables = {toStored(*current)};
  // The commit places the parent's new block, so the file's own block is put in place here, as an
  // upload would have done before. Reading the file back below depends on it.
  place(newDag->desc.Cid);
  platform.clearReceived();
  ASSERT_TRUE(AsyncFileUploadUpdateMutable(ctx, peers, "READY_LIMITED", s));

  EXPECT_EQ(acceptedBatches(), (std::vector<std::vector<std::string>>{{fileMid, volumeMid}}));
  auto updated = mutablelayer::GetMutableRecord(ctx, fileMid, readKey);
  EXPECT_EQ(updated->Cid, newDag->desc.Cid);
  EXPECT_EQ(updated->BlockKey, crypto::hexEncode(newDag->key));
  EXPECT_EQ(updated->Size, 40);
  EXPECT_EQ(updated->Type, "FILE");
  EXPECT_EQ(updated->Metadata->at("createDate"), "123");
  EXPECT_EQ(recordSize(volumeMid), 0);  // 30 + (40 - 100), floored
  // The accounting takes the full delta of 40 - 100 = -60, although the floor let the volume's own
  // size drop by just 30.
  EXPECT_EQ(accounting(), -60);
  EXPECT_EQ(entriesOf(volumeMid), (std::vector<MidDesc>{{fileMid, 1, 40, "File", "a.txt"}}));
  auto readBack = GetFileDagFromMid(ctx, fileMid, readKey);
  ASSERT_FALSE(readBack.error) << readBack.error->text();
  EXPECT_EQ(readBack.dag.Chunks.size(), 1u);

  // Guarded by the hash read before the upload: the same update cannot be applied twice.
  task::FileUploadOrUpdateMetadata twice = s;
  // After the commit `s` holds newer records, so the old file record is put back with its outdated
  // hash. Each retry starts from this same state, so fresh reads of the parents cannot clear the
  // conflict.
  twice.ParentMutables = {toStored(*current)};
  auto replay = AsyncFileUploadUpdateMutable(ctx, peers, "READY_LIMITED", twice);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().text(), "hashcid conflict");
}

TEST_F(Upload, AnUpdateInAFolderRewritesTheFolderToo) {
  const std::string fileMid = mutablelayer::GenerateNewMid(ctx);
  const std::string volumeMid = makeVolume("Volume 1", {}, 100);
  const std::string folderMid = makeFolder(volumeMid, "Docs", {{fileMid, 1, 100, "File", "a.txt"}});
  MutableRecord file;
  file.Mid = fileMid;
  // No such block exists, and the commit still succeeds: an update takes the size and hash from
  // the old record without fetching the old file.
  file.Cid = "QmOld";
  file.BlockKey = "00";
  file.Size = 100;
  file.Type = "FILE";
  ASSERT_TRUE(mutablelayer::CreateMutableRecord(ctx, file, readKey));
  auto newDag = BuildRootDagCidDesc(ctx, {}, "a.txt", fileMid, dedupKey, true);
  task::FileUploadOrUpdateMetadata s;
  s.IsUpdate = true;
  s.VolumeMid = volumeMid;
  s.ParentMid = folderMid;
  s.FileMid = fileMid;
  s.FileSize = 250;
  s.DedupKey = dedupKey;
  s.Readkey = sealedReadKey();
  s.FileDagCidDesc = toStored(newDag->desc);
  s.FileBlockKey = *crypto::EncryptData(*localKey(), newDag->key);
  s.ParentMutables = {toStored(*mutablelayer::GetMutableRecord(ctx, fileMid, readKey))};
  platform.clearReceived();
  ASSERT_TRUE(AsyncFileUploadUpdateMutable(ctx, peers, "READY_LIMITED", s));
  // The file's record comes first, then the folder that lists it, then the volume.
  EXPECT_EQ(acceptedBatches(), (std::vector<std::vector<std::string>>{{fileMid, folderMid, volumeMid}}));
  EXPECT_EQ(entriesOf(folderMid), (std::vector<MidDesc>{{fileMid, 1, 250, "File", "a.txt"}}));
  // The delta is 250 - 100 = 150, which takes the volume from 100 to 250 and the accounting from 0
  // to 150.
  EXPECT_EQ(recordSize(volumeMid), 250);
  EXPECT_EQ(accounting(), 150);
  EXPECT_EQ(cidDescFrom(s.ParentCidDesc)->MPTR, folderMid);
}

TEST_F(Upload, CommitFailuresBeforeAnyWrite) {
  const std::string volumeMid = makeVolume();
  auto s = newFile(volumeMid, volumeMid);
  // The length gets past any check for a missing nonce or tag, so it is the decryption itself that
  // fails.
  s.Readkey = bytesOf("not sealed under the local key, long enough to hold a nonce and tag");
  auto badKey = AsyncFileUploadUpdateMutable(ctx, peers, "READY_LIMITED", s);
  ASSERT_FALSE(badKey);
  EXPECT_THAT(logs.text(), HasSubstr("Unable to decrypt the readkey - "));
  // A failed commit has to give its locks back, or the next cases on this same volume would fail
  // for want of the lock instead of for their own reason.
  lockFree({volumeMid});

  // Marked as an update but with empty ParentMutables, so the file's current record cannot be
  // found.
  auto update = newFile(volumeMid, volumeMid);
  update.IsUpdate = true;
  auto noRecord = AsyncFileUploadUpdateMutable(ctx, peers, "READY_LIMITED", update);
  ASSERT_FALSE(noRecord);
  EXPECT_EQ(noRecord.error().text(), "Mutable record " + update.FileMid + " not found in Mutables");

  auto refused = newFile(volumeMid, volumeMid);
  // The helper node refuses to take the parent's new block. Blocks are placed before records are
  // written, so a refusal leaves the old record in force and never one that names an unplaced
  // block.
  helperNode.script("POST", "/p2p/storage/block", {403, "application/json", R"({"code":403,"message":"no"})"}, true);
  auto unplaced = AsyncFileUploadUpdateMutable(ctx, peers, "READY_LIMITED", refused);
  helperNode.clearScript();
  ASSERT_FALSE(unplaced);
  EXPECT_THAT(logs.text(), HasSubstr("Unable to disseminate DAGs - encountered errors while pinning blocks: "
                                     "unexpected status code: 403"));
  EXPECT_TRUE(entriesOf(volumeMid).empty());
  EXPECT_TRUE(acceptedBatches().empty());
  lockFree({volumeMid});
}

TEST_F(Upload, AnAccountingFailureIsLoggedAndTheCommitSucceeds) {
  const std::string volumeMid = makeVolume();
  // Without a control plane node id the accounting call fails. By then the parent's record is
  // written, so reporting a failure would invite a retry of a commit that has already taken
  // effect.
  config::updateAgentConfig([](config::AgentConfigStruct& c) { c.ControlPlaneNodeId.reset(); });
  auto s = newFile(volumeMid, volumeMid, 5);
  ASSERT_TRUE(AsyncFileUploadUpdateMutable(ctx, peers, "READY_LIMITED", s));
  EXPECT_EQ(entriesOf(volumeMid).size(), 1u);
  EXPECT_THAT(logs.text(), HasSubstr("Unable to increase the data accounting: invalid configuration"));
  EXPECT_EQ(accounting(), 0);
}

}  // namespace
}  // namespace tolm::transfer
