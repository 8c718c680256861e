/*
 * Runs the trash operations against the fixture's fake platform and checks both the returned
 * results and the exact record writes that were sent. A typical case builds volumes, folders and
 * files, clears the received requests so that its own set-up does not count, calls one operation
 * and then compares writeBatches(), the stored records and the listings. Conflicts are injected
 * for a chosen MID and a number of times, which drives the retry paths. The clock and the MID lock
 * table outlive a case, so the fixture resets both afterwards.
 */
#include "src/namespace/trash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "lib/base/clock.h"
#include "src/namespace/midlock.h"
#include "src/namespace/trash_fixture_test.h"

namespace tolm::fsnamespace {
namespace {

using mutablelayer::MutableRecord;
using testing::Items;
using testing::kConflictLine;
using tolmtypes::MidDesc;
using tolmtypes::TrashMidDesc;
using transfer::testing::countOf;
using ::testing::HasSubstr;

// Adds to the storage fixture a sample tree, the current second and the clean-up of the clock and
// the lock table.
class Trash : public testing::TrashTest {
 protected:
  void TearDown() override {
    // Cases install a clock that lives on their own stack, so the pointer has to go before the
    // rest of the tear-down can ask for the time.
    base::setClockForTesting(nullptr);
    // A case that stops at a failed ASSERT may still hold a MID; left in the table, it could block
    // a later case.
    resetMIDLocksForTesting();
    TrashTest::TearDown();
  }
  // Cuts to whole seconds from the same clock as unixNow(), so under a clock that stands still the
  // two can be compared for equality.
  int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(base::clock().now().time_since_epoch()).count();
  }
  // A tree under one volume: A holds f1 (listed twice), B; B holds f2, C; C holds f3.
  struct Tree {
    std::string volume, a, b, c, f1, f2, f3;
  };
  // Built from the bottom up, because a folder's block lists the MIDs of its children and these
  // must exist first. The volume is made empty before them, since the folders name it, and gets
  // its entry for A at the end. The file records add up to 60 bytes, with f1 counted once.
  Tree makeTree(int64_t volumeSize = 1000) {
    Tree t;
    t.volume = makeVolume("Volume 1", {}, volumeSize);
    t.f1 = makeFile("f1", 10);
    t.f2 = makeFile("f2", 20);
    t.f3 = makeFile("f3", 30);
    t.c = makeFolder(t.volume, "C", {fileEntry(t.f3, "f3", 30)});
    t.b = makeFolder(t.volume, "B", {fileEntry(t.f2, "f2", 20), dirEntry(t.c, "C")});
    t.a = makeFolder(t.volume, "A", {fileEntry(t.f1, "f1", 10), dirEntry(t.b, "B"), fileEntry(t.f1, "f1", 10)});
    rewriteVolume(t.volume, {dirEntry(t.a, "A")}, volumeSize);
    return t;
  }
};

// A clock whose sleeps return at once, each one counted and its length kept; a hook may act on
// the n-th sleep (as another holder giving a lock back would).
class CountingClock final : public base::Clock {
 public:
  // A fixed time that the sleeps do not move.
  base::WallTime now() override { return base::WallTime(std::chrono::hours(24 * 365 * 54)); }
  // The hook runs with `mu_` held, so it must not call sleeps() or reset(): the mutex is not
  // recursive and the thread would block itself. The current sleep is already counted, so the
  // first call passes 1.
  bool sleepFor(const base::Context&, std::chrono::nanoseconds d) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    if (onSleep_) onSleep_(static_cast<int>(sleeps_.size()));
    return true;
  }
  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  // Called without an argument it also removes the hook of the step before.
  void reset(std::function<void(int)> onSleep = {}) {
    std::lock_guard lock(mu_);
    sleeps_.clear();
    onSleep_ = std::move(onSleep);
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> sleeps_;  // guarded by mu_
  std::function<void(int)> onSleep_;               // guarded by mu_
};

TEST_F(Trash, ANewTrashIsEmpty) {
  const std::string trash = makeTrash();
  auto viewed = ViewTrash(ctx, trash, readKey);
  ASSERT_TRUE(viewed) << viewed.error().text();
  EXPECT_EQ(viewed->Version, 1);
  EXPECT_EQ(viewed->Type, "Trash");
  EXPECT_TRUE(viewed->Content.empty());
  EXPECT_EQ(recordOf(trash).Type, "TRASH");
  EXPECT_THAT(logs.text(), HasSubstr("Created new trash with MID :" + trash + " and CID: " + recordOf(trash).Cid));
  // A file's MID names a readable block of another kind, and viewing it as a trash has to fail.
  EXPECT_FALSE(ViewTrash(ctx, makeFile("not a trash"), readKey));
  EXPECT_THAT(logs.text(), HasSubstr("Unable to get Trash DAG: "));
}

TEST_F(Trash, TrashingAFileWritesItsRecordThenItsParentAndTheTrash) {
  // A manual clock stands still, so the time in the trash entry can be compared exactly with
  // now().
  base::ManualClock clock;
  base::setClockForTesting(&clock);
  const std::string volume = makeVolume("Volume 1", {}, 700);
  const std::string file = makeFile("a.txt", 700);
  const std::string other = makeFile("b.txt", 1);
  // The file is listed twice with another entry between, which shows both which entry leaves and
  // that the order of the rest is kept.
  rewriteVolume(volume, {fileEntry(file, "a.txt", 700), fileEntry(other, "b.txt"), fileEntry(file, "a.txt", 700)},
                700);
  const std::string trash = makeTrash();
  platform.clearReceived();

  // The caller's volume is not what the entry keeps: the parent's real volume is.
  ASSERT_TRUE(MoveToTrash(ctx, trash, file, volume, "/a.txt", "some other volume", readKey));
  // One request, with the item first and the trash last.
  EXPECT_EQ(writeBatches(), (std::vector<Items>{{file, volume, trash}}));
  EXPECT_EQ(recordOf(file).Expiry, -1);
  // Moving to the trash frees nothing: the file and the volume both keep their 700 bytes, and only
  // a permanent deletion lowers them.
  EXPECT_EQ(recordOf(file).Size, 700);
  EXPECT_EQ(recordOf(volume).Size, 700);
  EXPECT_EQ(recordOf(volume).Expiry, 0);
  EXPECT_EQ(recordOf(trash).Expiry, 0);
  // Only the first of the two entries leaves.
  EXPECT_EQ(volumeEntries(volume), (std::vector<MidDesc>{fileEntry(other, "b.txt"), fileEntry(file, "a.txt", 700)}));
  EXPECT_EQ(trashEntries(trash),
            (std::vector<TrashMidDesc>{{1, file, 700, "File", "a.txt", "/a.txt", volume, volume, now()}}));

  // From a folder: the folder's volume is kept as the origin.
  const std::string folder = makeFolder(volume, "Docs", {fileEntry(other, "b.txt")});
  // The empty volume argument has no effect, as the folder's own block supplies the volume checked
  // below.
  ASSERT_TRUE(MoveToTrash(ctx, trash, other, folder, "/Docs/b.txt", "", readKey));
  EXPECT_TRUE(folderEntries(folder).empty());
  EXPECT_EQ(recordOf(folder).Type, "DIRECTORY");
  const auto entries = trashEntries(trash);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].OriginalParentMid, folder);
  EXPECT_EQ(entries[1].OriginalVolumeMid, volume);
}

TEST_F(Trash, RefusalsWriteNothing) {
  const std::string volume = makeVolume();
  const std::string file = makeFile("a.txt");
  rewriteVolume(volume, {fileEntry(file, "a.txt")}, 0);
  const std::string trash = makeTrash();
  // `expire` is the MID whose record gets `expiry` for the length of the row; when it is empty, no
  // record is touched.
  struct Case {
    std::string name, item, parent, error;
    std::string expire;
    int64_t expiry;
  };
  // An expiry of -1 gives "Invalid Operation" and a positive one "Invalid Request". In the last
  // row the parent is live, so the error can only come from the check of the trash.
  const Case cases[] = {
      {"not listed", "stranger", volume, "impossible to find the mid in the source array", "", 0},
      {"parent in the trash", file, volume, "Invalid Operation", volume, -1},
      {"parent deleted", file, volume, "Invalid Request", volume, 1000},
      {"trash deleted", file, volume, "Invalid Request", trash, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.expire.empty()) setExpiry(c.expire, c.expiry);
    platform.clearReceived();
    auto refused = MoveToTrash(ctx, trash, c.item, c.parent, "/x", volume, readKey);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), c.error);
    EXPECT_TRUE(writeBatches().empty());
    // Made live again, because the rows share one volume and one trash and the next row would
    // otherwise fail for this row's reason.
    if (!c.expire.empty()) setExpiry(c.expire, 0);
  }
  EXPECT_TRUE(trashEntries(trash).empty());
}

TEST_F(Trash, ANestedDirectoryGoesToTheTrashAndComesBackWhole) {
  const Tree t = makeTree();
  const std::string trash = makeTrash();
  platform.clearReceived();
  ASSERT_TRUE(MoveToTrash(ctx, trash, t.a, t.volume, "/A", t.volume, readKey));
  // The walk's order: a folder, its files, then its subfolders depth first; f1 once.
  const Items tree{t.a, t.f1, t.b, t.f2, t.c, t.f3};
  // The expected request is the six item records in walk order, then the parent, then the trash:
  // eight records in a single batch.
  Items written = tree;
  written.push_back(t.volume);
  written.push_back(trash);
  EXPECT_EQ(writeBatches(), (std::vector<Items>{written}));
  for (const auto& mid : tree) {
    const MutableRecord r = recordOf(mid);
    EXPECT_EQ(r.Expiry, -1) << mid;
    EXPECT_EQ(r.Type, (mid == t.a || mid == t.b || mid == t.c) ? "DIRECTORY" : "FILE") << mid;
  }
  EXPECT_TRUE(volumeEntries(t.volume).empty());
  EXPECT_EQ(recordOf(t.volume).Size, 1000);
  // The subtree's own DAGs are left as they were.
  EXPECT_EQ(folderEntries(t.b), (std::vector<MidDesc>{fileEntry(t.f2, "f2", 20), dirEntry(t.c, "C")}));

  const std::string file = makeFile("g.txt");
  // Puts a second entry into the trash, so that restoring A can be seen to take out its own entry
  // only.
  rewriteVolume(t.volume, {fileEntry(file, "g.txt")}, 1000);
  ASSERT_TRUE(MoveToTrash(ctx, trash, file, t.volume, "/g.txt", t.volume, readKey));

  platform.clearReceived();
  auto restored = RestoreFromTrash(ctx, trash, t.a, readKey);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_TRUE(restored->intoOriginalParent);
  EXPECT_EQ(restored->targetMid, t.volume);
  // A restore sends the same order as the move, with the target in the parent's place.
  written = tree;
  written.push_back(t.volume);
  written.push_back(trash);
  EXPECT_EQ(writeBatches(), (std::vector<Items>{written}));
  for (const auto& mid : tree) EXPECT_EQ(recordOf(mid).Expiry, 0) << mid;
  EXPECT_EQ(volumeEntries(t.volume), (std::vector<MidDesc>{dirEntry(t.a, "A")}));
  const auto left = trashEntries(trash);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Mid, file);
  EXPECT_EQ(recordOf(t.volume).Size, 1000);

  // Gone from the trash: nothing to restore.
  platform.clearReceived();
  auto again = RestoreFromTrash(ctx, trash, t.a, readKey);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "impossible to find the mid in the source array");
  EXPECT_TRUE(writeBatches().empty());
}

TEST_F(Trash, RestoreIntoATrashedParentGoesToTheVolumeRoot) {
  const std::string volume = makeVolume();
  const std::string file = makeFile("a.txt");
  const std::string twin = makeFile("twin.txt");
  const std::string folder = makeFolder(volume, "Docs", {fileEntry(file, "a.txt")});
  rewriteVolume(volume, {dirEntry(folder, "Docs"), fileEntry(twin, "a.txt")}, 0);
  const std::string trash = makeTrash();
  // The file has to go first. Once the folder is in the trash its expiry is -1, and taking
  // something out of it would be refused with "Invalid Operation".
  ASSERT_TRUE(MoveToTrash(ctx, trash, file, folder, "/Docs/a.txt", volume, readKey));
  ASSERT_TRUE(MoveToTrash(ctx, trash, folder, volume, "/Docs", volume, readKey));

  platform.clearReceived();
  auto restored = RestoreFromTrash(ctx, trash, file, readKey);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_FALSE(restored->intoOriginalParent);
  EXPECT_EQ(restored->targetMid, volume);
  EXPECT_THAT(logs.text(), HasSubstr("Parent folder is deleted, restoring to volume"));
  // The trashed folder is not among the writes; the volume takes its place as target.
  EXPECT_EQ(writeBatches(), (std::vector<Items>{{file, volume, trash}}));
  // Appended, next to an entry of the same name.
  EXPECT_EQ(volumeEntries(volume), (std::vector<MidDesc>{fileEntry(twin, "a.txt"), fileEntry(file, "a.txt")}));
  EXPECT_EQ(recordOf(file).Expiry, 0);
  // The folder was the original parent and so the MID that was locked, although the item ended up
  // elsewhere.
  EXPECT_FALSE(isMIDLocked(folder));

  // A target that lists the item already is not rewritten.
  const std::string back = makeFile("back.txt");
  rewriteVolume(volume, {fileEntry(back, "back.txt")}, 0);
  ASSERT_TRUE(MoveToTrash(ctx, trash, back, volume, "/back.txt", volume, readKey));
  // Lists the file again by hand, so it is in the volume and in the trash at once. The restore
  // below then has only the file's expiry and the trash to write.
  rewriteVolume(volume, {fileEntry(back, "back.txt")}, 0);
  const std::string volumeCid = recordOf(volume).Cid;
  platform.clearReceived();
  restored = RestoreFromTrash(ctx, trash, back, readKey);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_TRUE(restored->intoOriginalParent);
  EXPECT_EQ(writeBatches(), (std::vector<Items>{{back, trash}}));
  EXPECT_EQ(recordOf(volume).Cid, volumeCid);
  EXPECT_EQ(trashEntries(trash).size(), 1u);  // the folder
}

TEST_F(Trash, AnOriginalParentOrTrashHeldThroughFiftyTriesIsRefused) {
  const std::string volume = makeVolume();
  const std::string file = makeFile("a.txt");
  rewriteVolume(volume, {fileEntry(file, "a.txt")}, 0);
  const std::string trash = makeTrash();
  // Done before the counting clock is installed, so the sleeps counted later belong to the lock
  // waits.
  ASSERT_TRUE(MoveToTrash(ctx, trash, file, volume, "/a.txt", volume, readKey));
  CountingClock clock;
  base::setClockForTesting(&clock);
  // Each refused try is followed by a wait, the last one too, so 50 tries give 50 sleeps and not
  // 49. The bounds are those of 150 plus a draw from 0 to 149.
  auto expectFiftyWaits = [&] {
    const auto sleeps = clock.sleeps();
    EXPECT_EQ(sleeps.size(), static_cast<size_t>(LockTries));
    for (const auto& d : sleeps) {
      EXPECT_GE(d.count(), 150);
      EXPECT_LE(d.count(), 299);
    }
  };

  ASSERT_TRUE(AddMIDLock(volume));
  platform.clearReceived();
  auto restored = RestoreFromTrash(ctx, trash, file, readKey);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().text(), "the required mids " + volume + " is locked, please retry later");
  expectFiftyWaits();
  // Only writes are checked here, since a restore has to read the trash entry before it knows
  // which parent to lock. The deletion below locks the trash itself, so there not even a read may
  // have been sent.
  EXPECT_TRUE(writeBatches().empty());
  EXPECT_TRUE(isMIDLocked(volume));  // still the other holder's
  RemoveMIDLock(volume);

  ASSERT_TRUE(AddMIDLock(trash));
  platform.clearReceived();
  // Without this the 50 sleeps of the restore would be added to those of the deletion.
  clock.reset();
  auto deleted = PermanentlyDeleteFromTrash(ctx, trash, file, readKey);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().text(), "the required mids " + trash + " is locked, please retry later");
  expectFiftyWaits();
  EXPECT_TRUE(platform.received().empty());  // nothing read either
  RemoveMIDLock(trash);

  // Given back during the third wait: the restore goes on and gives its own lock back.
  ASSERT_TRUE(AddMIDLock(volume));
  // The lock is free from the third sleep on, so the fourth try gets it and exactly three sleeps
  // are counted.
  clock.reset([&](int n) {
    if (n == 3) RemoveMIDLock(volume);
  });
  auto late = RestoreFromTrash(ctx, trash, file, readKey);
  ASSERT_TRUE(late) << late.error().text();
  EXPECT_EQ(clock.sleeps().size(), 3u);
  EXPECT_FALSE(isMIDLocked(volume));
}

TEST_F(Trash, PermanentDeletionFreesTheSizeOfEveryRecordOnce) {
  base::ManualClock clock;
  base::setClockForTesting(&clock);
  const Tree t = makeTree(1000);
  const std::string file = makeFile("g.txt", 300);
  rewriteVolume(t.volume, {dirEntry(t.a, "A"), fileEntry(file, "g.txt", 300)}, 1000);
  // Folder records count too.
  for (const auto& [mid, size] : std::vector<std::pair<std::string, int64_t>>{{t.a, 1}, {t.b, 2}, {t.c, 3}}) {
    // Changes the stored record directly, giving the folders sizes of 1, 2 and 3, so that a sum
    // which left them out would differ from the expected one.
    auto r = platform.record(mid);
    (*r)["size"] = size;
    platform.putRecord(*r);
  }
  const std::string trash = makeTrash();
  ASSERT_TRUE(MoveToTrash(ctx, trash, file, t.volume, "/g.txt", t.volume, readKey));
  ASSERT_TRUE(MoveToTrash(ctx, trash, t.a, t.volume, "/A", t.volume, readKey));

  platform.clearReceived();
  ASSERT_TRUE(PermanentlyDeleteFromTrash(ctx, trash, file, readKey));
  // A deletion puts the trash before the volume, unlike a move, where the parent comes before the
  // trash.
  EXPECT_EQ(writeBatches(), (std::vector<Items>{{file, trash, t.volume}}));
  EXPECT_EQ(recordOf(file).Expiry, now());
  // 1000 - 300 = 700. The volume was still at 1000 after both moves, so the whole drop comes from
  // this deletion.
  EXPECT_EQ(recordOf(t.volume).Size, 700);
  EXPECT_EQ(recordOf(t.volume).Expiry, 0);
  EXPECT_EQ(accountingChanges(), (std::vector<int64_t>{-300}));
  ASSERT_EQ(trashEntries(trash).size(), 1u);

  // Moves the time on, so that the second deletion's expiry differs from that of the first.
  clock.advance(std::chrono::seconds(5));
  platform.clearReceived();
  ASSERT_TRUE(PermanentlyDeleteFromTrash(ctx, trash, t.a, readKey));
  EXPECT_EQ(writeBatches(), (std::vector<Items>{{t.a, t.f1, t.b, t.f2, t.c, t.f3, trash, t.volume}}));
  for (const auto& mid : {t.a, t.f1, t.b, t.f2, t.c, t.f3}) EXPECT_EQ(recordOf(mid).Expiry, now()) << mid;
  // The files give 10 + 20 + 30 and the folders 1 + 2 + 3, together 66. With f1 counted for both
  // of its listings it would be 76.
  EXPECT_EQ(recordOf(t.volume).Size, 700 - 66);
  EXPECT_EQ(accountingChanges(), (std::vector<int64_t>{-66}));
  EXPECT_TRUE(trashEntries(trash).empty());
  EXPECT_FALSE(isMIDLocked(trash));

  auto gone = PermanentlyDeleteFromTrash(ctx, trash, t.a, readKey);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "impossible to find the mid in the source array");
}

TEST_F(Trash, AVolumeSmallerThanTheFreedSizeFloorsAtZero) {
  const std::string volume = makeVolume("Volume 1", {}, 0);
  const std::string file = makeFile("a.txt", 500);
  // The volume's record says 120 bytes while its file has 500, so deleting the file gives 120 -
  // 500 = -380, the number in the log, and the stored size becomes 0.
  rewriteVolume(volume, {fileEntry(file, "a.txt", 500)}, 120);
  const std::string trash = makeTrash();
  ASSERT_TRUE(MoveToTrash(ctx, trash, file, volume, "/a.txt", volume, readKey));
  platform.clearReceived();
  ASSERT_TRUE(PermanentlyDeleteFromTrash(ctx, trash, file, readKey));
  EXPECT_EQ(recordOf(volume).Size, 0);
  EXPECT_THAT(logs.text(), HasSubstr("Volume size would be set to negative -> setting to 0"));
  EXPECT_THAT(logs.text(), HasSubstr("FreedSize 500 - Volume Size -380"));
  // The accounting is lowered by the full 500, not by the 120 that the volume could give.
  EXPECT_EQ(accountingChanges(), (std::vector<int64_t>{-500}));
}

TEST_F(Trash, AFailedAccountingIsOnlyLogged) {
  const std::string volume = makeVolume("Volume 1", {}, 0);
  const std::string file = makeFile("a.txt", 50);
  rewriteVolume(volume, {fileEntry(file, "a.txt", 50)}, 50);
  const std::string trash = makeTrash();
  ASSERT_TRUE(MoveToTrash(ctx, trash, file, volume, "/a.txt", volume, readKey));
  // The accounting request goes out after the records are updated, so its refusal comes too late
  // to undo the deletion, and the call still succeeds.
  platform.script("PATCH", "/v1/dataAccounting/account-1", {403, "application/json",
                                                             R"({"code":403,"message":"not yours"})"});
  ASSERT_TRUE(PermanentlyDeleteFromTrash(ctx, trash, file, readKey));
  EXPECT_EQ(recordOf(volume).Size, 0);
  EXPECT_THAT(logs.text(), HasSubstr("not yours"));
}

TEST_F(Trash, EmptyingTheTrash) {
  base::ManualClock clock;
  base::setClockForTesting(&clock);
  const std::string trash = makeTrash();
  platform.clearReceived();
  ASSERT_TRUE(EmptyTrash(ctx, trash, readKey));
  EXPECT_TRUE(writeBatches().empty());
  EXPECT_TRUE(accountingChanges().empty());

  // Two volumes; a file reached through two entries is counted and written once, for the first.
  const std::string one = makeVolume("One", {}, 100);
  const std::string two = makeVolume("Two", {}, 100);
  const std::string shared = makeFile("shared", 7);
  const std::string x = makeFile("x", 11);
  const std::string folder = makeFolder(two, "F", {fileEntry(shared, "shared", 7)});
  // `shared` is listed in this volume and also in folder F of the other one, so its record is
  // reached through two trash entries.
  rewriteVolume(one, {fileEntry(shared, "shared", 7)}, 100);
  ASSERT_TRUE(MoveToTrash(ctx, trash, shared, one, "/shared", one, readKey));
  auto dag = transfer::AddVolumeDag(ctx, dedupKey, "Two", 0, "Volume", {dirEntry(folder, "F"), fileEntry(x, "x", 11)});
  ASSERT_TRUE(dag);
  place(dag->cid);
  auto twoRecord = recordOf(two);
  // The update names the hash just read, as a stale one would be refused, and sets the size back
  // to 100, from which the sums below start.
  ASSERT_TRUE(mutablelayer::UpdateVolume(ctx, twoRecord.HashCid, readKey, two, dag->cid, crypto::hexEncode(dedupKey),
                                         crypto::hexEncode(dag->key), 100));
  ASSERT_TRUE(MoveToTrash(ctx, trash, x, two, "/x", two, readKey));
  ASSERT_TRUE(MoveToTrash(ctx, trash, folder, two, "/F", two, readKey));

  // Another device changed a record: nothing is written, no second attempt.
  platform.injectConflict(x, 1);
  platform.clearReceived();
  auto conflicted = EmptyTrash(ctx, trash, readKey);
  ASSERT_FALSE(conflicted);
  EXPECT_EQ(conflicted.error().text(), "hashcid conflict");
  EXPECT_EQ(writeBatches().size(), 1u);
  EXPECT_THAT(logs.text(), HasSubstr("Unable to update the records in the mutable layer: hashcid conflict"));
  EXPECT_EQ(trashEntries(trash).size(), 3u);
  EXPECT_EQ(recordOf(x).Expiry, -1);

  platform.clearReceived();
  ASSERT_TRUE(EmptyTrash(ctx, trash, readKey));
  // The item records follow the order of the entries. The walk of F finds `shared` again, but its
  // MID is already taken, so it does not appear after the folder.
  EXPECT_EQ(writeBatches(), (std::vector<Items>{{shared, x, folder, trash, one, two}}));
  // 100 - 7 = 93 here and 100 - 11 = 89 for the other volume. The accounting gets one change for
  // both, 7 + 11 = 18.
  EXPECT_EQ(recordOf(one).Size, 93);
  EXPECT_EQ(recordOf(two).Size, 89);  // x and the folder record (size 0); shared went with "One"
  EXPECT_EQ(accountingChanges(), (std::vector<int64_t>{-18}));
  for (const auto& mid : {shared, x, folder}) EXPECT_EQ(recordOf(mid).Expiry, now()) << mid;
  EXPECT_TRUE(trashEntries(trash).empty());
}

TEST_F(Trash, ElevenConflictsEndEachRetriedOperation) {
  const std::string volume = makeVolume();
  const std::string file = makeFile("a.txt");
  const std::string second = makeFile("b.txt");
  rewriteVolume(volume, {fileEntry(file, "a.txt"), fileEntry(second, "b.txt")}, 10);
  const std::string trash = makeTrash();

  // One conflict, then success.
  platform.injectConflict(trash, 1);
  platform.clearReceived();
  ASSERT_TRUE(MoveToTrash(ctx, trash, second, volume, "/b.txt", volume, readKey));
  EXPECT_EQ(writeBatches().size(), 2u);
  EXPECT_EQ(countOf(logs.text(), kConflictLine), 1);

  // Kept to show that eleven refused requests leave the item, its parent and the trash exactly as
  // they were.
  const auto before = std::vector{platform.record(volume), platform.record(trash), platform.record(file)};
  platform.injectConflict(trash, 11);
  platform.clearReceived();
  auto moved = MoveToTrash(ctx, trash, file, volume, "/a.txt", volume, readKey);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "hashcid conflict");
  EXPECT_EQ(writeBatches().size(), 11u);
  // The log is not cleared in between: one line from the first move and eleven from this one. The
  // last attempt logs it too, although no other follows.
  EXPECT_EQ(countOf(logs.text(), kConflictLine), 12);
  EXPECT_EQ((std::vector{platform.record(volume), platform.record(trash), platform.record(file)}), before);

  // The conflict now sits on the item's own record; the deletion below has it on the volume. A
  // refusal of either ends the operation the same way.
  platform.injectConflict(second, 11);
  auto restored = RestoreFromTrash(ctx, trash, second, readKey);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().text(), "hashcid conflict");
  // The spaces count: this text has two after the dash, the one expected from the deletion has
  // one.
  EXPECT_THAT(logs.text(), HasSubstr("Could not complete the trash operation, retried 11 times -  hashcid conflict"));
  EXPECT_FALSE(isMIDLocked(volume));

  platform.injectConflict(volume, 11);
  auto deleted = PermanentlyDeleteFromTrash(ctx, trash, second, readKey);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().text(), "hashcid conflict");
  EXPECT_THAT(logs.text(), HasSubstr("Could not complete the trash operation, retried 11 times - hashcid conflict"));
  EXPECT_FALSE(isMIDLocked(trash));
  // The item stays restorable: it still has the expiry of the trash, and its entry is still
  // listed.
  EXPECT_EQ(recordOf(second).Expiry, -1);
  EXPECT_EQ(trashEntries(trash).size(), 1u);
}

TEST_F(Trash, TheWalkVisitsACycleOnceAndCanGoOnPastAnUnreadableFolder) {
  const std::string volume = makeVolume();
  const std::string f = makeFile("f");
  // B lists A, which lists B: a cycle left by another device.
  const std::string aMid = mutablelayer::GenerateNewMid(ctx);
  const std::string b = makeFolder(volume, "B", {dirEntry(aMid, "A"), fileEntry(f, "f")});
  auto stored = transfer::AddFolderDag(ctx, dedupKey, "A", 1, "Directory", {dirEntry(b, "B")}, volume);
  ASSERT_TRUE(stored);
  place(stored->cid);
  MutableRecord a;
  a.Mid = aMid;
  a.Cid = stored->cid;
  a.BlockKey = crypto::hexEncode(stored->key);
  a.Type = "DIRECTORY";
  ASSERT_TRUE(mutablelayer::CreateMutableRecord(ctx, a, readKey));

  Descendants walked = GetDescendantsMutableRecords(ctx, aMid, readKey, false);
  ASSERT_FALSE(walked.error) << walked.error->text();
  Items mids;
  for (const auto& r : walked.records) mids.push_back(r.Mid);
  // A comes first, then B with its file; B's entry for A leads back to a visited folder and adds
  // nothing.
  EXPECT_EQ(mids, (Items{aMid, b, f}));

  // A subfolder whose DAG cannot be read.
  const std::string broken = mutablelayer::GenerateNewMid(ctx);  // no record
  const std::string top = makeFolder(volume, "Top", {dirEntry(broken, "Broken"), dirEntry(b, "B")});
  Descendants onward = GetDescendantsMutableRecords(ctx, top, readKey, true);
  EXPECT_FALSE(onward.error);
  mids.clear();
  for (const auto& r : onward.records) mids.push_back(r.Mid);
  // The broken folder comes first in the listing, so B's part shows that the walk went on past it.
  // A is reached through B this time and therefore comes last.
  EXPECT_EQ(mids, (Items{top, b, f, aMid}));
  EXPECT_THAT(logs.text(), HasSubstr("Unable to retrieve items- "));

  Descendants stopped = GetDescendantsMutableRecords(ctx, top, readKey, false);
  ASSERT_TRUE(stopped.error);
  // The top folder's record was added before the broken one came off the stack, and it has no
  // files of its own.
  EXPECT_EQ(stopped.records.size(), 1u);  // the top folder only

  // As the starting folder, the broken one ends the walk with an error even though
  // `continueOnError` is set.
  Descendants none = GetDescendantsMutableRecords(ctx, broken, readKey, true);
  ASSERT_TRUE(none.error);
  EXPECT_TRUE(none.records.empty());
  EXPECT_THAT(logs.text(), HasSubstr("Unable to find the children of: " + broken + " - "));
}

TEST_F(Trash, IsMidDeletedCountsAnyExpiryButZero) {
  const std::string file = makeFile("a");
  for (const int64_t expiry : {int64_t{-1}, int64_t{1}, int64_t{4102444800}}) {
    setExpiry(file, expiry);
    // Comparing the Result with a bool holds only if it has a value and that value matches, so a
    // failed read fails the check as well.
    EXPECT_EQ(IsMidDeleted(ctx, file, readKey), true) << expiry;
  }
  setExpiry(file, 0);
  EXPECT_EQ(IsMidDeleted(ctx, file, readKey), false);
  EXPECT_FALSE(IsMidDeleted(ctx, "unknown", readKey));
}

TEST_F(Trash, ABulkUpdateAppliedInPartIsCompletedByTheRetry) {
  const std::string volume = makeVolume("Volume 1", {}, 0);
  std::vector<MidDesc> files;
  for (int i = 0; i < 247; ++i) files.push_back(fileEntry(makeFile("f" + std::to_string(i), 1), "f", 1));
  const std::string big = makeFolder(volume, "Big", files);
  rewriteVolume(volume, {dirEntry(big, "Big")}, 0);
  const std::string trash = makeTrash();

  // 250 records: the folder, its 247 files, the volume and the trash; the third batch is refused.
  platform.injectConflict(files[210].Mid, 1);
  platform.clearReceived();
  ASSERT_TRUE(MoveToTrash(ctx, trash, big, volume, "/Big", volume, readKey));
  const auto batches = writeBatches();
  // Two attempts of three batches. The second reads the 200 records already changed again, with
  // their new hashes, and sends them once more.
  ASSERT_EQ(batches.size(), 6u);
  EXPECT_EQ(batches[2].size(), 50u);
  // The volume is record 248 and the trash 249, both in the refused batch, so after the first
  // attempt the volume still listed the folder and the retry could find it.
  EXPECT_EQ(batches[2][48], volume);
  EXPECT_EQ(batches[2][49], trash);
  for (const auto& e : files) ASSERT_EQ(recordOf(e.Mid).Expiry, -1);
  EXPECT_TRUE(volumeEntries(volume).empty());
  EXPECT_EQ(trashEntries(trash).size(), 1u);

  // Restored the same way, with a partly applied first attempt.
  platform.injectConflict(files[240].Mid, 1);
  auto restored = RestoreFromTrash(ctx, trash, big, readKey);
  ASSERT_TRUE(restored) << restored.error().text();
  for (const auto& e : files) ASSERT_EQ(recordOf(e.Mid).Expiry, 0);
  EXPECT_EQ(volumeEntries(volume), (std::vector<MidDesc>{dirEntry(big, "Big")}));
  EXPECT_TRUE(trashEntries(trash).empty());
}

TEST_F(Trash, TheParentAndTheTrashRecordsNeverFallIntoTwoRequests) {
  const std::string volume = makeVolume("Volume 1", {}, 0);
  std::vector<MidDesc> files;
  // 98 files and their folder make 99 item records, one short of a full batch, the count at which
  // a plain split would part the volume from the trash.
  for (int i = 0; i < 98; ++i) files.push_back(fileEntry(makeFile("f" + std::to_string(i), 1), "f", 1));
  const std::string big = makeFolder(volume, "Big", files);
  rewriteVolume(volume, {dirEntry(big, "Big")}, 0);
  const std::string trash = makeTrash();
  // 99 item records: in batches of 100 the volume would close the first and the trash open a
  // second. A refused trash then leaves the volume as it was.
  platform.injectConflict(trash, 1);
  platform.clearReceived();
  ASSERT_TRUE(MoveToTrash(ctx, trash, big, volume, "/Big", volume, readKey));
  const auto batches = writeBatches();
  // Two attempts of two requests: the 99 item records go alone, leaving one place unused, and the
  // pair follows. The injected conflict refuses the first pair as a whole, so the second attempt
  // still finds the folder in the volume.
  ASSERT_EQ(batches.size(), 4u);
  EXPECT_EQ(batches[0].size(), 99u);
  EXPECT_EQ(batches[1], (Items{volume, trash}));
  EXPECT_EQ(batches[3], (Items{volume, trash}));
  EXPECT_TRUE(volumeEntries(volume).empty());
  EXPECT_EQ(trashEntries(trash).size(), 1u);
}

}  // namespace
}  // namespace tolm::fsnamespace
