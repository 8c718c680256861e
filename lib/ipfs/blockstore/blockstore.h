// Blocks and the block store. A block is bytes with their content id; the store keeps them in a
// datastore under "/blocks/" followed by the multihash of the id in upper-case base32 without
// padding, so a version-0 and a version-1 id of the same hash name the same block. The store does
// not hash what it is given: callers that take bytes from outside make a `Block` with `verified`
// first. Safe for concurrent use (as safe as the datastore below).
#pragma once

#include <memory>
#include <vector>

#include "lib/base/error.h"
#include "lib/ipfs/datastore/datastore.h"
#include "lib/multiformats/cid.h"

namespace ipfs {

inline const base::Error ErrHashMismatch = base::Error::sentinel("block data does not match its content id");
inline const base::Error ErrUnsupportedHash = base::Error::sentinel("content id hash function not supported");

class Block {
 public:
  Block() = default;
  // A block whose bytes are trusted to match `cid` (local data, already checked).
  Block(mf::Cid cid, std::vector<uint8_t> data) : cid_(std::move(cid)), data_(std::move(data)) {}
  // A block from outside: fails with ErrHashMismatch when the bytes do not hash to the id and
  // with ErrUnsupportedHash when the id's hash cannot be computed here.
  static base::Result<Block> verified(mf::Cid cid, std::vector<uint8_t> data);
  // The CIDv1 raw (sha2-256) block of `data`.
  static Block raw(std::vector<uint8_t> data);

  const mf::Cid& cid() const { return cid_; }
  const std::vector<uint8_t>& data() const { return data_; }
  // Takes the bytes out of a block about to be dropped, without a copy.
  std::vector<uint8_t> release() && { return std::move(data_); }

 private:
  mf::Cid cid_;
  std::vector<uint8_t> data_;
};

// Datastore key of a multihash under `prefix` ("/blocks" for the node's own store).
ds::Key blockKey(const mf::Multihash& hash, std::string_view prefix = "/blocks");
// The multihash named by the last part of a block key.
base::Result<mf::Multihash> hashFromKey(const ds::Key& key);

class Blockstore {
 public:
  explicit Blockstore(std::shared_ptr<ds::Datastore> store, std::string prefix = "/blocks")
      : store_(std::move(store)), prefix_(std::move(prefix)) {}

  // The block of `cid`, carrying `cid` itself; ds::ErrNotFound when absent.
  base::Result<Block> get(const mf::Cid& cid) const;
  // The bytes of `cid` written over `out`, whose memory serves again where it has room.
  base::Result<void> getInto(const mf::Cid& cid, std::vector<uint8_t>& out) const;
  base::Result<bool> has(const mf::Cid& cid) const;
  base::Result<int64_t> getSize(const mf::Cid& cid) const;
  base::Result<void> put(const Block& block);
  base::Result<void> putMany(const std::vector<Block>& blocks);
  base::Result<void> remove(const mf::Cid& cid);
  // Ids (version 1, codec raw) of every stored block.
  base::Result<std::vector<mf::Cid>> allKeys() const;

  const std::shared_ptr<ds::Datastore>& datastore() const { return store_; }

 private:
  std::shared_ptr<ds::Datastore> store_;
  std::string prefix_;
};

}  // namespace ipfs
