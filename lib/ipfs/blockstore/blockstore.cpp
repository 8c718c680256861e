/*
 * Makes blocks and keeps them in a key-value store, under a key built from the prefix and the
 * multihash alone. The version and codec of a content id are not in the key, so ids that share a
 * hash reach the same entry. Of the functions here only `verified` checks bytes against an id;
 * `get` and the puts do not hash again.
 */
#include "lib/ipfs/blockstore/blockstore.h"

namespace ipfs {

base::Result<Block> Block::verified(mf::Cid cid, std::vector<uint8_t> data) {
  const auto& h = cid.hash();
  if (h.code() != mf::hashcode::kSha2_256 && h.code() != mf::hashcode::kIdentity) return std::unexpected(ErrUnsupportedHash);
  if (!h.matches(data)) return std::unexpected(ErrHashMismatch);
  // `h` refers into `cid`, so `cid` may be moved only after the last check.
  return Block(std::move(cid), std::move(data));
}

Block Block::raw(std::vector<uint8_t> data) {
  auto cid = mf::Cid::v1(mf::codec::kRaw, mf::Multihash::sha2_256(data));
  return Block(std::move(cid), std::move(data));
}

ds::Key blockKey(const mf::Multihash& hash, std::string_view prefix) {
  return ds::Key(std::string(prefix) + "/" + mf::base32Encode(hash.bytes(), true));
}

base::Result<mf::Multihash> hashFromKey(const ds::Key& key) {
  auto bytes = mf::base32Decode(key.name());
  if (!bytes) return std::unexpected(bytes.error());
  return mf::Multihash::fromBytes(*bytes);
}

base::Result<Block> Blockstore::get(const mf::Cid& cid) const {
  auto data = store_->get(blockKey(cid.hash(), prefix_));
  if (!data) return std::unexpected(data.error());
  // The block carries the id asked for: bytes put under a version-0 id come back as version 1 if
  // that is how they were requested.
  return Block(cid, std::move(*data));
}

base::Result<void> Blockstore::getInto(const mf::Cid& cid, std::vector<uint8_t>& out) const {
  return store_->getInto(blockKey(cid.hash(), prefix_), out);
}

base::Result<bool> Blockstore::has(const mf::Cid& cid) const { return store_->has(blockKey(cid.hash(), prefix_)); }

base::Result<int64_t> Blockstore::getSize(const mf::Cid& cid) const { return store_->getSize(blockKey(cid.hash(), prefix_)); }

base::Result<void> Blockstore::put(const Block& block) { return store_->put(blockKey(block.cid().hash(), prefix_), block.data()); }

base::Result<void> Blockstore::putMany(const std::vector<Block>& blocks) {
  auto batch = store_->batch();
  if (!batch) return std::unexpected(batch.error());
  for (auto& b : blocks) {
    // The first failure returns before commit().
    if (auto r = (*batch)->put(blockKey(b.cid().hash(), prefix_), b.data()); !r) return r;
  }
  return (*batch)->commit();
}

base::Result<void> Blockstore::remove(const mf::Cid& cid) { return store_->remove(blockKey(cid.hash(), prefix_)); }

base::Result<std::vector<mf::Cid>> Blockstore::allKeys() const {
  auto entries = store_->query({.prefix = prefix_, .keysOnly = true});
  if (!entries) return std::unexpected(entries.error());
  std::vector<mf::Cid> out;
  for (auto& e : *entries) {
    auto hash = hashFromKey(e.key);
    if (!hash) continue;  // not a block key
    // The key holds no version or codec, so a block put under a version-0 id is listed as version
    // 1 raw; get() with that id still finds it.
    out.push_back(mf::Cid::v1(mf::codec::kRaw, std::move(*hash)));
  }
  return out;
}

}  // namespace ipfs
