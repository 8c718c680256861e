/*
 * Exercises the temporary block store against real files under a scratch data location: how stored
 * blocks are named and protected, what failed reads and removals log, which names are refused, and
 * what happens when the data location changes while running. Each test goes through
 * LocalBlockStore() and then checks the directory, the log text or the returned error.
 */
#include "src/transfer/local_block_store.h"

#include <sys/stat.h>

#include "src/transfer/fixture_test.h"

namespace tolm::transfer {
namespace {

using testing::bytesOf;
using ::testing::HasSubstr;

class LocalStore : public testing::StorageTest {};

TEST_F(LocalStore, SameBytesTwiceGiveOneFileNamedByTheirCidV0) {
  auto first = LocalBlockStore().AddBlock(ctx, bytesOf("metadata block"));
  auto second = LocalBlockStore().AddBlock(ctx, bytesOf("metadata block"));
  ASSERT_TRUE(first && second);
  const std::string cid = first->cid().toString();
  EXPECT_EQ(cid, second->cid().toString());
  // A CIDv0 is the base58 form of 34 bytes, a two-byte prefix and a SHA-256 digest, which gives 46
  // characters starting with "Qm".
  EXPECT_EQ(cid.size(), 46u);
  EXPECT_TRUE(cid.starts_with("Qm"));
  EXPECT_EQ(cid, fakes::FakeHelper::contentId("metadata block"));
  EXPECT_EQ(tmpStorageFiles(), std::vector<std::string>{cid});
  struct stat st{};
  ASSERT_EQ(::stat((tmpStorage() / cid).c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto read = LocalBlockStore().GetBlock(ctx, cid);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, bytesOf("metadata block"));
  ASSERT_TRUE(LocalBlockStore().RemoveBlock(ctx, cid));
  EXPECT_TRUE(tmpStorageFiles().empty());
}

TEST_F(LocalStore, ReadAndRemoveFailuresAreLoggedRemovalStillSucceeds) {
  EXPECT_FALSE(LocalBlockStore().GetBlock(ctx, "QmMissing"));
  EXPECT_TRUE(LocalBlockStore().RemoveBlock(ctx, "QmMissing"));
  const std::string text = logs.text();
  EXPECT_THAT(text, HasSubstr("Unable to read file from temporary storage"));
  EXPECT_THAT(text, HasSubstr("Unable to remove file from temporary storage"));
}

TEST_F(LocalStore, RefusesNamesThatAreNotOnePathComponent) {
  // Resolved from the tmpStorage directory, "../outside" would land at data.path() / "outside",
  // the path checked after the loop.
  for (const char* name : {"", ".", "..", "../outside", "a/b", "/abs"}) {
    SCOPED_TRACE(name);
    auto saved = LocalBlockStore().SaveBlock(ctx, TmpStorageBucket, name, bytesOf("x"));
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().is(ErrInvalidBlockName));
    auto read = LocalBlockStore().GetBlockInBucket(ctx, TmpStorageBucket, name);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is(ErrInvalidBlockName));
    // A refused name is an error for save and read, but removal still reports success, as it does
    // for a missing file.
    EXPECT_TRUE(LocalBlockStore().RemoveBlockInBucket(ctx, TmpStorageBucket, name));
  }
  EXPECT_FALSE(std::filesystem::exists(data.path() / "outside"));
  EXPECT_TRUE(tmpStorageFiles().empty());
}

TEST_F(LocalStore, FollowsTheDataLocationAtEveryCallAndLogsAFailedWrite) {
  ASSERT_TRUE(LocalBlockStore().SaveBlock(ctx, TmpTaskFilesBucket, "task-1", bytesOf("thumb")));
  EXPECT_EQ(base::testing::readFile(data.path() / "tmpTaskFiles" / "task-1"), "thumb");

  base::testing::TempDir moved("tolm-storage-moved");
  // Only the configuration changes here; the store is not told, so the next save has to look the
  // location up again.
  config::updateAgentConfig([&](config::AgentConfigStruct& c) { c.DataLocation = moved.path().string(); });
  auto saved = LocalBlockStore().SaveBlock(ctx, TmpTaskFilesBucket, "task-2", bytesOf("thumb"));
  ASSERT_FALSE(saved);  // the new location has no working directories yet
  EXPECT_THAT(logs.text(), HasSubstr("Error while storing file " + moved.path().string() +
                                     "/tmpTaskFiles/task-2 (size=5 Bytes)"));
  std::filesystem::create_directories(moved.path() / "tmpTaskFiles");
  ASSERT_TRUE(LocalBlockStore().SaveBlock(ctx, TmpTaskFilesBucket, "task-2", bytesOf("thumb")));
  EXPECT_EQ(base::testing::readFile(moved.path() / "tmpTaskFiles" / "task-2"), "thumb");
}

}  // namespace
}  // namespace tolm::transfer
