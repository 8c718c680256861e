/*
 * Tests three things: the table of locked mids shared by threads, the status a record gets from
 * its expiry, and the building of a folder or volume DAG with one entry appended. The lock tests
 * clear the shared table around each test. The other two run on the StorageTest fixture, from
 * which they take the context, the keys, the captured logs and the stored volumes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "lib/base/clock.h"
#include "src/namespace/directories.h"
#include "src/namespace/midlock.h"
#include "src/namespace/validate_operation.h"
#include "src/namespace/volume.h"
#include "src/transfer/fixture_test.h"

namespace tolm::fsnamespace {
namespace {

using ::testing::HasSubstr;
using tolmtypes::MidDesc;

// The locks outlive a test object, so they are cleared before and after each test; a mid left
// locked would make a later take of it fail.
class MidLocks : public ::testing::Test {
 protected:
  void SetUp() override { resetMIDLocksForTesting(); }
  void TearDown() override { resetMIDLocksForTesting(); }
};

TEST_F(MidLocks, AllOrNothing) {
  EXPECT_TRUE(AddMIDLocks({}));
  ASSERT_TRUE(AddMIDLock("B"));
  auto taken = AddMIDLocks({"A", "B"});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), "MID B is already locked");
  // A was free, but the refusal on B must leave it unlocked, or it would stay held with no owner
  // to release it.
  EXPECT_FALSE(isMIDLocked("A"));
  ASSERT_TRUE(AddMIDLock("A"));
  // With both mids held, the error names the first one in the order asked, A.
  EXPECT_EQ(AddMIDLocks({"A", "B"}).error().text(), "MID A is already locked");
  EXPECT_EQ(AddMIDLock("A").error().text(), "MID A is already locked");
  RemoveMIDLocks({"A", "B"});
  RemoveMIDLock("never-held");
  // A mid repeated within one call does not conflict with itself.
  ASSERT_TRUE(AddMIDLocks({"C", "C"}));
  RemoveMIDLocks({"C", "C"});
  EXPECT_FALSE(isMIDLocked("C"));
}

TEST_F(MidLocks, ConcurrentTakersNeverShareAMid) {
  std::atomic<int> holders{0}, overlaps{0}, wins{0};
  {
    // The jthreads join when this block closes, so the counters are read after the last of the 8 x
    // 500 tries.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
          if (!AddMIDLocks({"P", "V"})) continue;
          if (holders.fetch_add(1) != 0) ++overlaps;
          ++wins;
          // The count drops before the locks are released; the other way round, the next holder
          // could still see 1 and report a false overlap.
          holders.fetch_sub(1);
          RemoveMIDLocks({"P", "V"});
        }
      });
    }
  }
  EXPECT_EQ(overlaps, 0);
  EXPECT_GT(wins, 0);
  EXPECT_FALSE(isMIDLocked("P"));
}

class Status : public transfer::testing::StorageTest {};

TEST_F(Status, ExpiryGivesTheRecordsStatus) {
  base::ManualClock clock(base::WallTime(std::chrono::seconds(1'700'000'000)));
  base::setClockForTesting(&clock);
  struct Case {
    int64_t expiry;
    const char* error;  // nullptr: live
  };
  // The clock stands at 1'700'000'000: one second earlier has expired, while the same second is
  // still live. Of the negative values, -1 marks a trashed record and -2 passes as live.
  const Case cases[] = {{0, nullptr},
                        {-1, "Invalid Operation"},
                        {1'699'999'999, "Invalid Request"},
                        {1'700'000'000, nullptr},
                        {1'700'003'600, nullptr},
                        {-2, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expiry);
    mutablelayer::MutableRecord r;
    r.Mid = "mid-" + std::to_string(c.expiry);
    r.Expiry = c.expiry;
    auto checked = CheckMidStatus(ctx, r);
    if (!c.error) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), c.error);
    }
  }
  base::setClockForTesting(nullptr);
  const std::string text = logs.text();
  EXPECT_THAT(text, HasSubstr("Mid mid--1 is Trashed"));
  EXPECT_THAT(text, HasSubstr("Mid mid-1699999999 is Permanently deleted"));
}

class Append : public transfer::testing::StorageTest {};

TEST_F(Append, FolderAndVolumeDagsGetTheEntryAppendedAndStored) {
  const MidDesc entry{"new", 1, 0, "Directory", "Photos"};
  tolmtypes::TolmFolderDag folder{"Docs", 1, "Directory", {{"a", 1, 3, "File", "a.txt"}}, "vol"};
  auto built = BuildDirectoryCIDDesc(ctx, "folder-mid", dedupKey, folder, entry);
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_EQ(built->desc.MPTR, "folder-mid");
  EXPECT_EQ(built->desc.Type, "EncDataDag");
  EXPECT_EQ(built->desc.Version, 1);
  place(built->desc.Cid);
  auto read = transfer::GetFolderDag(ctx, built->desc.Cid, built->key);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Content, (std::vector<MidDesc>{{"a", 1, 3, "File", "a.txt"}, entry}));
  EXPECT_EQ(read->VolumeMid, "vol");

  const std::string volumeMid = makeVolume("Volume 1", {entry}, 12);
  auto volumeDag = transfer::GetVolumeDagFromMid(ctx, volumeMid, readKey);
  ASSERT_TRUE(volumeDag);
  auto twice = BuildVolumeMIDsAndCIDDesc(ctx, volumeMid, readKey, *volumeDag, entry);
  ASSERT_TRUE(twice) << twice.error().text();
  EXPECT_EQ(twice->volume.Mid, volumeMid);
  // The 12 given to makeVolume must carry over into the rewritten record.
  EXPECT_EQ(twice->volume.Size, 12);
  EXPECT_EQ(twice->volume.Cid, twice->desc.Cid);
  EXPECT_EQ(twice->desc.MPTR, volumeMid);
  place(twice->desc.Cid);
  auto key = crypto::hexDecode(twice->volume.BlockKey);
  auto listed = transfer::GetVolumeDag(ctx, twice->desc.Cid, *key);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->Content, (std::vector<MidDesc>{entry, entry}));  // no duplicate check
  // Neither the record nor the placement happened.
  EXPECT_NE(mutablelayer::GetVolume(ctx, volumeMid, readKey)->Cid, twice->desc.Cid);

  EXPECT_FALSE(BuildVolumeMIDsAndCIDDesc(ctx, "00ff", readKey, *volumeDag, entry));
}

}  // namespace
}  // namespace tolm::fsnamespace
