/*
 * Checks that block reads, writes and metadata placement follow the storage status. A
 * ContentNodeBlocks object stands in for the content node, the fixture's helper node answers the
 * limited-connectivity calls, and RecordingPlacement takes the control plane's part. Tests set the
 * status where they need another than the fixture's, run a routing call, and then look at which of
 * these stores and nodes was touched and at the exact error text.
 */
#include "src/transfer/routing.h"

#include "lib/multiformats/cid.h"
#include "src/contentnode/ipfs/ipfs.h"
#include "src/transfer/content_node_test.h"
#include "src/transfer/fixture_test.h"

namespace tolm::transfer {
namespace {

using testing::bytesOf;
using ::testing::HasSubstr;

// Installs the in-memory content node around each test. The base fixture is set up first and torn
// down last, and the service is uninstalled before the base goes, so the global does not keep this
// test's node.
class Routing : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    contentnode::installIpfsService(node);
  }
  void TearDown() override {
    contentnode::installIpfsService(nullptr);
    StorageTest::TearDown();
  }
  std::shared_ptr<testing::ContentNodeBlocks> node = std::make_shared<testing::ContentNodeBlocks>();
};

TEST_F(Routing, ReadyKeepsBlocksInTheContentNodeAndTheTemporaryStore) {
  monitoring::SetStorageStatus(monitoring::READY);
  auto added = AddBlock(ctx, bytesOf("folder block"));
  ASSERT_TRUE(added) << added.error().text();
  const std::string cid = added->cid().toString();
  EXPECT_TRUE(cid.starts_with("Qm"));
  EXPECT_EQ(tmpStorageFiles(), std::vector<std::string>{cid});
  // One write leaves one block in each of the two stores, and the helper node hears nothing of it.
  EXPECT_EQ(node->blocks.size(), 1u);
  EXPECT_TRUE(helperNode.received().empty());

  auto got = GetBlock(ctx, cid);  // the CIDv0 finds what the node holds under its CIDv1
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->data(), bytesOf("folder block"));
  const std::string other = fakes::FakeHelper::contentId("elsewhere");
  auto missing = GetBlock(ctx, other);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "unable to get block for CID :" + other + " in full connectivity");

  // A DAG written while READY reads back without any placement.
  auto folder = AddFolderDag(ctx, dedupKey, "Photos", 1, "Directory", {}, "vol");
  // The folder DAG goes through the same AddBlock road, so it adds a second file to the temporary
  // store, which the count at the end of this test relies on.
  ASSERT_TRUE(folder);
  auto read = GetFolderDag(ctx, folder->cid, folder->key);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Name, "Photos");

  // The content node is asked before the temporary store, so its refusal comes back with its own
  // text and no file is written.
  node->failAdds = true;
  auto refused = AddBlock(ctx, bytesOf("another block"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "cache area full");
  // The two files are "folder block" and the Photos folder DAG.
  EXPECT_EQ(tmpStorageFiles().size(), 2u);  // nothing more
}

// A placement of the control plane that records what it was asked to place.
class RecordingPlacement : public MetadataPlacementInterface {
 public:
  // Keeps the object size and the number of namespace DAGs, enough to tell which call arrived and
  // with what; the blocks themselves are not looked at.
  base::Result<void> SelectPeersAndPinRemoteMetadataBlocks(const base::Context&,
                                                           const std::vector<tolmtypes::CidDesc>&,
                                                           const std::vector<tolmtypes::CidDesc>&, int64_t size,
                                                           const std::vector<tolmtypes::CidDesc>& namespaceDags,
                                                           const std::vector<tolmtypes::CidDesc>&) override {
    selected.push_back({size, namespaceDags.size()});
    return base::ok();
  }
  base::Result<void> PinRemoteMetaDataBlocks(const base::Context&, const std::vector<tolmtypes::CidDesc>&,
                                             const std::vector<tolmtypes::CidDesc>&, int64_t size,
                                             const std::vector<tolmtypes::CidDesc>& namespaceDags,
                                             const std::vector<tolmtypes::CidDesc>&,
                                             const tolmtypes::FinalPeersStruct& peers) override {
    onPeers.push_back({size, namespaceDags.size()});
    // Overwritten by each call, so it holds the peer count of the latest one.
    metadataPeers = peers.Metadata.size();
    return base::ok();
  }
  std::vector<std::pair<int64_t, size_t>> selected, onPeers;
  size_t metadataPeers = 0;
};

TEST_F(Routing, StatusesOtherThanTheTwoReadyOnesStoreAndReadNothing) {
  // For each status, the write, the read and both placement calls must fail on the status alone,
  // so made-up arguments such as "QmCid" and empty lists are enough.
  for (auto status : {monitoring::INIT, monitoring::IDLE, monitoring::STARTING}) {
    SCOPED_TRACE(status);
    monitoring::SetStorageStatus(status);
    auto added = AddBlock(ctx, bytesOf("dag"));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().text(), "unknown storage status: " + std::string(status));
    auto got = GetBlock(ctx, "QmCid");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "block is nil for CID :QmCid in connectivity " + std::string(status));
    auto placed = AdaptiveMetaDataBlockPinning(ctx, {}, {}, 0, {}, {});
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().text(), "unknown storage status: " + std::string(status));
    EXPECT_FALSE(AdaptiveMetaDataBlockPinningWithExistingPeers(ctx, {}, {}, 0, {}, {}, {}));
  }
  EXPECT_TRUE(tmpStorageFiles().empty());
  EXPECT_TRUE(helperNode.received().empty());
}

// Sets no status of its own, so it depends on the fixture starting in READY_LIMITED.
TEST_F(Routing, LimitedConnectivityUsesTheTemporaryStoreAndTheHelperNode) {
  auto added = AddBlock(ctx, bytesOf("dag bytes"));
  ASSERT_TRUE(added);
  const std::string cid = added->cid().toString();
  EXPECT_EQ(tmpStorageFiles(), std::vector<std::string>{cid});
  EXPECT_TRUE(helperNode.received().empty());

  // The block lies in the temporary store, but a limited read asks the helper node and not that
  // store, hence the 404.
  auto missing = GetBlock(ctx, cid);  // not placed yet
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "unable to get block for CID :" + cid +
                                        " in limited connectivity with statusCode 404");

  tolmtypes::CidDesc desc;
  desc.Cid = cid;
  tolmtypes::FinalPeersStruct peers;
  // READY_LIMITED ignores the chosen peers, so this entry has no effect on where the block goes.
  peers.Metadata["peer-1"] = {};
  ASSERT_TRUE(AdaptiveMetaDataBlockPinningWithExistingPeers(ctx, {}, {}, 9, {desc}, {}, peers));
  // Placement posts the block to the helper node and the temporary file is gone afterwards; the
  // read below is served from there.
  EXPECT_TRUE(tmpStorageFiles().empty());
  auto got = GetBlock(ctx, cid);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data(), bytesOf("dag bytes"));

  // The helper node now serves other bytes under the same CID. The read fails with status 500
  // instead of returning them, and the hash mismatch stays reachable as the cause behind the
  // routing text.
  helperNode.alterServed(cid);
  auto altered = GetBlock(ctx, cid);
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.error().text(), "unable to get block for CID :" + cid +
                                        " in limited connectivity with statusCode 500");
  EXPECT_TRUE(altered.error().is(ipfs::ErrHashMismatch));
}

TEST_F(Routing, ReadyPlacementGoesToTheControlPlanesPlacement) {
  monitoring::SetStorageStatus(monitoring::READY);
  tolmtypes::CidDesc desc;
  desc.Cid = "QmSomething";
  // No placement is installed at this point, so the call fails with the sentinel, which callers
  // can match with is().
  auto unavailable = AdaptiveMetaDataBlockPinning(ctx, {}, {}, 10, {desc}, {});
  ASSERT_FALSE(unavailable);
  EXPECT_TRUE(unavailable.error().is(ErrPlacementUnavailable));

  auto placement = std::make_shared<RecordingPlacement>();
  installMetadataPlacement(placement);
  tolmtypes::FinalPeersStruct peers;
  peers.Metadata["a"] = {};
  peers.Metadata["b"] = {};
  ASSERT_TRUE(AdaptiveMetaDataBlockPinning(ctx, {}, {}, 10, {desc}, {}));
  ASSERT_TRUE(AdaptiveMetaDataBlockPinningWithExistingPeers(ctx, {}, {}, 20, {desc, desc}, {}, peers));
  // The pairs are object size and namespace DAG count: size 10 with one DAG went to peer
  // selection, size 20 with two DAGs to the given peers. Neither call reached the other method.
  EXPECT_EQ(placement->selected, (std::vector<std::pair<int64_t, size_t>>{{10, 1}}));
  EXPECT_EQ(placement->onPeers, (std::vector<std::pair<int64_t, size_t>>{{20, 2}}));
  EXPECT_EQ(placement->metadataPeers, 2u);
  // While READY, placement does not fall back on the helper node, not even for the call that
  // failed.
  EXPECT_TRUE(helperNode.received().empty());
}

}  // namespace
}  // namespace tolm::transfer
