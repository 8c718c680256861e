/*
 * Exercises the store against real RocksDB directories, checking persistence, file modes, error
 * texts, expiry, the fallback store and binary values. The fixture gives each test its own
 * directory and a manual clock, so expiry is tested by moving the clock and not by waiting. Inner
 * scopes matter: leaving one destroys its store and frees the directory's lock for the next
 * opening.
 */
#include "src/localdb/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/base/clock.h"

namespace tolm::localdb {
namespace {

namespace fs = std::filesystem;

class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart; what an earlier run left under
    // the same name is removed first.
    root_ = fs::temp_directory_path() / ("tolm-localdb-" + std::to_string(::getpid()) + "-" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    dir_ = (root_ / "db").string();
    base::setClockForTesting(&clock_);
  }
  void TearDown() override {
    // The global clock pointer is reset before clock_ is destroyed with the fixture.
    base::setClockForTesting(nullptr);
    fs::remove_all(root_);
  }
  fs::path root_;
  std::string dir_;
  base::ManualClock clock_;
};

TEST_F(StoreTest, ValuesSurviveAReopen) {
  {
    KeyValueStore s;
    s.open(dir_);
    ASSERT_EQ(s.currentDir(), dir_);
    ASSERT_TRUE(s.addOrUpdate(CidToRepairBucket, "bafy1", "Shard"));
    ASSERT_TRUE(s.addOrUpdate(CidToRepairBucket, "bafy2", "FileDag"));
    ASSERT_TRUE(s.addOrUpdate(CidToRepairBucket, "bafy1", "Chunk"));
  }
  struct stat st{};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // The umask may take bits away from 0750, so the check is for extra bits and not for equality:
  // 0700 passes, while 0755 leaves 0005 and fails.
  EXPECT_EQ(st.st_mode & 0777 & ~0750u, 0u);
  // A file that others could read (as an older store left them) is narrowed on the next open.
  const std::string older = dir_ + "/LOG.old.1";
  std::ofstream(older) << "x";
  ::chmod(older.c_str(), 0644);
  KeyValueStore s;
  s.open(dir_);
  ASSERT_TRUE(s.addOrUpdate(CidToRepairBucket, "bafy1", "Chunk"));
  // Every file of the store is its user's alone, whatever the umask.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    struct stat f{};
    ASSERT_EQ(::lstat(entry.path().c_str(), &f), 0);
    if (S_ISREG(f.st_mode)) {
      EXPECT_EQ(f.st_mode & 077, 0u) << entry.path();
    }
  }
  EXPECT_EQ(*s.get(CidToRepairBucket, "bafy1"), "Chunk");
  // The order is that of the keys, bafy1 before bafy2, and the overwritten "Shard" does not show
  // up.
  EXPECT_THAT(*s.getAll(CidToRepairBucket), testing::ElementsAre("Chunk", "FileDag"));
}

TEST_F(StoreTest, ErrorsOfTheOperations) {
  KeyValueStore s;
  s.open(dir_);
  auto noBucket = s.get("nothing", "k");
  ASSERT_FALSE(noBucket);
  EXPECT_TRUE(noBucket.error().is(ErrBucketNotFound));
  EXPECT_EQ(noBucket.error().text(), "bucket nothing, key k: bucket not found");

  ASSERT_TRUE(s.addOrUpdate("b", "k", "v"));
  auto missing = s.get("b", "other");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "key not found");

  // Listing a bucket that does not exist reports it as empty, where get() reports a missing
  // bucket.
  auto empty = s.getAll("never");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "bucket is empty");

  EXPECT_TRUE(s.remove("b", "absent"));
  EXPECT_TRUE(s.remove("nobucket", "absent"));
  auto emptyKey = s.remove("b", "");
  ASSERT_FALSE(emptyKey);
  EXPECT_EQ(emptyKey.error().text(), "key cannot be empty");

  ASSERT_TRUE(s.remove("b", "k"));
  EXPECT_EQ(s.get("b", "k").error().text(), "key not found");
  EXPECT_EQ(s.getAll("b").error().text(), "bucket is empty");

  ASSERT_TRUE(s.addOrUpdate("b", "k", "v"));
  EXPECT_TRUE(s.emptyBucket("b"));
  // The second call finds no bucket and still succeeds. The get() below shows that the bucket
  // itself is gone, not just its records.
  EXPECT_TRUE(s.emptyBucket("b"));
  EXPECT_TRUE(s.get("b", "k").error().is(ErrBucketNotFound));

  s.close();
  EXPECT_TRUE(s.get("b", "k").error().is(ErrStoreNotOpen));
  EXPECT_FALSE(s.addOrUpdate("b", "k", "v"));
}

TEST_F(StoreTest, SendIdsExpireAfter300Seconds) {
  KeyValueStore s;
  s.open(dir_);
  ASSERT_TRUE(s.addOrUpdate(TolmSendBucket, "send-1", "true", TolmSendTTLSeconds));
  ASSERT_TRUE(s.addOrUpdate(TolmSendBucket, "keep", "false"));
  // One second before the deadline the record is still live. The next step lands exactly on 300,
  // which already counts as expired.
  clock_.advance(std::chrono::seconds(299));
  EXPECT_EQ(*s.get(TolmSendBucket, "send-1"), "true");
  clock_.advance(std::chrono::seconds(1));
  auto gone = s.get(TolmSendBucket, "send-1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "key not found in the bucket");
  EXPECT_THAT(*s.getAll(TolmSendBucket), testing::ElementsAre("false"));

  // The compaction drops the expired record for good; the live one stays.
  ASSERT_TRUE(s.runGC());
  // The text changes from "key not found in the bucket" to "key not found", which shows that the
  // record has left the disk and is no longer merely hidden by the read.
  EXPECT_EQ(s.get(TolmSendBucket, "send-1").error().text(), "key not found");
  EXPECT_EQ(*s.get(TolmSendBucket, "keep"), "false");
}

TEST_F(StoreTest, FailedOpeningUsesTheTemporaryStoreAndKeepsTheRealOne) {
  {
    KeyValueStore s;
    s.open(dir_);
    ASSERT_TRUE(s.addOrUpdate("b", "k", "real"));
  }
  // A file that is not RocksDB's own, placed in the store's directory to check that neither the
  // failed opening nor the later ones alter it.
  std::ofstream(root_ / "db" / "tolm.db") << "reference store";
  // Another holder of the store's lock makes the opening fail.
  KeyValueStore holder;
  holder.open(dir_);
  ASSERT_FALSE(holder.usingTemporaryStore());
  {
    KeyValueStore s;
    s.open(dir_);
    EXPECT_TRUE(s.usingTemporaryStore());
    EXPECT_EQ(s.currentDir(), dir_ + "-tmp");
    // The missing bucket shows that the temporary store does not see the real store's records.
    EXPECT_TRUE(s.get("b", "k").error().is(ErrBucketNotFound));
    ASSERT_TRUE(s.addOrUpdate("b", "k", "temporary"));
  }
  holder.close();
  KeyValueStore s;
  s.open(dir_);
  EXPECT_FALSE(s.usingTemporaryStore());
  // Still "real", so the write of "temporary" went to the other directory.
  EXPECT_EQ(*s.get("b", "k"), "real");
  std::ifstream in(root_ / "db" / "tolm.db");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "reference store");
}

TEST_F(StoreTest, SpeedTestValueIsBinarySafe) {
  KeyValueStore s;
  s.open(dir_);
  // The explicit length is needed because the literal starts with a zero byte and would otherwise
  // give an empty string.
  std::string bytes("\x00\x01\xff\x00", 4);
  ASSERT_TRUE(s.addOrUpdate(AgentSpeedTestBucket, AgentSpeedTestLatestKey, bytes));
  ASSERT_TRUE(s.runGC());
  EXPECT_EQ(*s.get(AgentSpeedTestBucket, AgentSpeedTestLatestKey), bytes);
}

}  // namespace
}  // namespace tolm::localdb
