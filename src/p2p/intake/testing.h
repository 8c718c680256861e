// Test support for block intake: a content node kept in memory (its three areas, the block checks
// of the real one, a switch to refuse writes) and blocks with their ids. Header only.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/ipfs/blockstore/blockstore.h"
#include "lib/multiformats/cid.h"
#include "src/contentnode/ipfs/ipfs.h"

namespace tolm::p2p::intake::testsupport {

// The raw (CIDv1, sha2-256) block of `text` and its id's text.
inline std::pair<std::string, std::vector<uint8_t>> rawBlock(std::string_view text) {
  auto b = ::ipfs::Block::raw(std::vector<uint8_t>(text.begin(), text.end()));
  return {b.cid().toString(), b.data()};
}

// One mutex covers the areas, the switch and the counter, so the methods may be called from
// several threads; a test that touches the fields directly must take mu itself. Blocks are keyed
// by the id text they were stored under, so another encoding of the same id finds nothing.
class FakeIpfs final : public contentnode::IpfsServiceInterface {
 public:
  // Area to id text to bytes.
  std::map<int, std::map<std::string, std::vector<uint8_t>>> areas;  // guarded by mu
  bool refuseWrites = false;                                          // guarded by mu
  int64_t ioOperations = 0;                                           // guarded by mu
  mutable std::mutex mu;

  // operator[] creates an empty area for a number not seen before, so even asking changes the map,
  // which is why this method is not const.
  size_t count(int area) {
    std::lock_guard l(mu);
    return areas[area].size();
  }
  bool has(int area, const std::string& cid) {
    std::lock_guard l(mu);
    return areas[area].contains(cid);
  }

  // The id is worked out from the bytes, so no mismatch can arise. This path writes to the cache
  // area and does not consult refuseWrites, unlike AddBlockTo.
  base::Result<std::string> AddBlock(const base::Context&, const std::vector<uint8_t>& data) override {
    auto b = ::ipfs::Block::raw(data);
    std::lock_guard l(mu);
    areas[contentnode::kCacheLocation][b.cid().toString()] = data;
    return b.cid().toString();
  }
  // Checks run in the order id, hash, switch: a malformed id or wrong bytes are reported as such
  // even while writes are refused, and a failure leaves the areas as they were.
  base::Result<void> AddBlockTo(const base::Context&, contentnode::BlockstoreLocation location, const std::string& cid,
                                std::vector<uint8_t> data) override {
    auto id = mf::Cid::parse(cid);
    if (!id) return std::unexpected(id.error());
    if (!id->hash().matches(data)) return std::unexpected(::ipfs::ErrHashMismatch);
    std::lock_guard l(mu);
    if (refuseWrites) return base::fail("the content node refuses writes");
    areas[location][cid] = data;
    return base::ok();
  }
  void DecrementBlockStoreIoOperationCount() override {
    std::lock_guard l(mu);
    ioOperations--;
  }
  void IncrementBlockStoreIoOperationCount() override {
    std::lock_guard l(mu);
    ioOperations++;
  }
  int64_t GetCurrentBlockStoreIoOperationCount() override {
    std::lock_guard l(mu);
    return ioOperations;
  }
  // Succeeds also when no area holds the id, whereas DeleteBlockFrom reports an absent block as an
  // error.
  base::Result<void> DeleteBlock(const base::Context&, const std::string& cid) override {
    std::lock_guard l(mu);
    for (auto& [_, a] : areas) a.erase(cid);
    return base::ok();
  }
  base::Result<void> DeleteBlockFrom(const base::Context&, contentnode::BlockstoreLocation location,
                                     const std::string& cid) override {
    std::lock_guard l(mu);
    if (!areas[location].erase(cid)) return base::fail("not found");
    return base::ok();
  }
  base::Result<std::vector<config::AddrInfo>> FindProvider(const std::string&) override { return std::vector<config::AddrInfo>{}; }
  base::Result<::ipfs::Block> GetBlock(const base::Context&, const std::string& cid) override {
    auto id = mf::Cid::parse(cid);
    if (!id) return std::unexpected(id.error());
    std::lock_guard l(mu);
    // The first copy found wins. A block stored under another area number is not found here,
    // though has() would see it.
    for (int area : {0, 1, 2}) {
      auto it = areas[area].find(cid);
      if (it != areas[area].end()) return ::ipfs::Block(*id, it->second);
    }
    return base::fail("block not found");
  }
  base::Result<std::vector<std::string>> GetNodePublicMaddrs() override { return std::vector<std::string>{}; }
  void InitIpfs(const std::vector<std::string>&, const std::string&) override {}
  void ShutDown() override {}
};

}  // namespace tolm::p2p::intake::testsupport
