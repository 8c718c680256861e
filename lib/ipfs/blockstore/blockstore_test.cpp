/*
 * Checks that a block stored under one content id is found by other ids of the same hash, first
 * over a memory map and then over flat files. It also checks that bytes which do not hash to their
 * id are refused when a block is made with `Block::verified`. Most ids come from `Block::raw`, so
 * the expected id follows from the bytes themselves.
 */
#include <gtest/gtest.h>

#include "lib/ipfs/blockstore/blockstore.h"
#include "lib/ipfs/datastore/stores.h"

namespace ipfs {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Blockstore, KeysAreUpperBase32MultihashesSharedByV0AndV1) {
  auto hello = Block::raw(bytes("hello"));
  // sha2-256("hello") = 2cf24dba...; multihash 1220 2cf2...
  EXPECT_EQ(blockKey(hello.cid().hash()).str(), "/blocks/CIQCZ4SNXJP3BIYOE3UDWKWFXHRJ4GYWDZOB7J2CLZZQIM3CSOFZQJA");
  auto store = ds::newMapDatastore();
  Blockstore bs(store);
  ASSERT_TRUE(bs.put(hello));
  auto v0 = mf::Cid::v0(hello.cid().hash()).value();
  auto viaV0 = bs.get(v0);
  ASSERT_TRUE(viaV0);
  EXPECT_EQ(viaV0->data(), bytes("hello"));
  EXPECT_EQ(viaV0->cid(), v0);
  // The key is built from the hash alone, so an id with another codec finds the block too.
  EXPECT_TRUE(bs.has(mf::Cid::v1(mf::codec::kDagCbor, hello.cid().hash())).value());
  EXPECT_EQ(bs.getSize(v0).value(), 5);
  auto keys = bs.allKeys().value();
  ASSERT_EQ(keys.size(), 1u);
  // `allKeys` builds version-1 raw ids, the form `Block::raw` gives, so the ids are equal even
  // though the block was last read by its version-0 id.
  EXPECT_EQ(keys[0], hello.cid());
  ASSERT_TRUE(bs.remove(v0));
  EXPECT_TRUE(bs.get(hello.cid()).error().is(ds::ErrNotFound));
}

TEST(Block, VerifiedRefusesBytesThatDoNotMatch) {
  auto good = Block::raw(bytes("data"));
  EXPECT_TRUE(Block::verified(good.cid(), bytes("data")));
  EXPECT_TRUE(Block::verified(good.cid(), bytes("date")).error().is(ErrHashMismatch));
  auto foreign = mf::Cid::v1(mf::codec::kRaw, mf::Multihash::fromDigest(0x13, std::vector<uint8_t>(64, 1)).value());
  EXPECT_TRUE(Block::verified(foreign, bytes("data")).error().is(ErrUnsupportedHash));
  auto inlined = mf::Cid::v1(mf::codec::kRaw, mf::Multihash::identity(bytes("tiny")));
  EXPECT_TRUE(Block::verified(inlined, bytes("tiny")));
}

TEST(Blockstore, PutManyOverFlatfs) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ipfs-bs-XXXXXX").string();
  std::filesystem::path dir = ::mkdtemp(tmpl.data());
  {
    auto ff = ds::openFlatfs(dir, std::string(ds::kNextToLast2), true).value();
    // Flat files take keys of one upper-case part. Under the default prefix a key would be
    // "/blocks/CIQ...", whose lower-case letters and second slash make every put fail.
    Blockstore bs(ff, "/");
    std::vector<Block> blocks;
    for (int i = 0; i < 10; ++i) blocks.push_back(Block::raw(bytes("block " + std::to_string(i))));
    ASSERT_TRUE(bs.putMany(blocks));
    for (auto& b : blocks) EXPECT_EQ(bs.get(b.cid()).value().data(), b.data());
    EXPECT_EQ(bs.allKeys().value().size(), 10u);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ipfs
