// An in-process content node for the transfer tests: its block operations over a map keyed by
// multihash, so a CIDv0 and a CIDv1 of the same bytes find the same block.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "lib/multiformats/cid.h"
#include "src/contentnode/ipfs/ipfs.h"

namespace tolm::transfer::testing {

// `onGet` runs before each read (outside the lock) and may fail it; `failAdds` makes every
// AddBlock fail. Both are set before use.
class ContentNodeBlocks : public contentnode::IpfsServiceInterface {
 public:
  base::Result<std::string> AddBlock(const base::Context&, const std::vector<uint8_t>& data) override {
    if (failAdds) return base::fail("cache area full");
    ipfs::Block block = ipfs::Block::raw(data);
    std::lock_guard lock(mu);
    blocks[block.cid().hash()] = data;
    return block.cid().toString();
  }
  base::Result<ipfs::Block> GetBlock(const base::Context& ctx, const std::string& cid) override {
    if (onGet) {
      if (auto hooked = onGet(ctx, cid); !hooked) return std::unexpected(hooked.error());
    }
    auto parsed = mf::Cid::parse(cid);
    if (!parsed) return std::unexpected(parsed.error());
    std::lock_guard lock(mu);
    ++gets;
    auto it = blocks.find(parsed->hash());
    if (it == blocks.end()) return base::fail("block not found in the swarm");
    return ipfs::Block(*parsed, it->second);
  }
  // Blocks listed in `held` are the node's own: read without onGet, as from its block store.
  base::Result<ipfs::Block> GetHeldBlock(const base::Context&, const std::string& cid) override {
    auto parsed = mf::Cid::parse(cid);
    if (!parsed) return std::unexpected(parsed.error());
    std::lock_guard lock(mu);
    auto it = blocks.find(parsed->hash());
    if (it == blocks.end() || !held.contains(parsed->hash())) return base::fail("not held");
    ++heldReads;
    return ipfs::Block(*parsed, it->second);
  }
  void hold(const std::string& cid) {
    std::lock_guard lock(mu);
    held.insert(mf::Cid::parse(cid)->hash());
  }
  void remove(const std::string& cid) {
    std::lock_guard lock(mu);
    blocks.erase(mf::Cid::parse(cid)->hash());
  }
  void put(const std::string& bytes) { (void)AddBlock(base::Context::background(), {bytes.begin(), bytes.end()}); }
  base::Result<void> AddBlockTo(const base::Context&, contentnode::BlockstoreLocation, const std::string&,
                                std::vector<uint8_t>) override {
    return base::ok();
  }
  void DecrementBlockStoreIoOperationCount() override {}
  base::Result<void> DeleteBlock(const base::Context&, const std::string&) override { return base::ok(); }
  base::Result<void> DeleteBlockFrom(const base::Context&, contentnode::BlockstoreLocation,
                                     const std::string&) override {
    return base::ok();
  }
  base::Result<std::vector<config::AddrInfo>> FindProvider(const std::string&) override {
    return std::vector<config::AddrInfo>{};
  }
  int64_t GetCurrentBlockStoreIoOperationCount() override { return 0; }
  base::Result<std::vector<std::string>> GetNodePublicMaddrs() override { return std::vector<std::string>{}; }
  void IncrementBlockStoreIoOperationCount() override {}
  void InitIpfs(const std::vector<std::string>&, const std::string&) override {}
  void ShutDown() override {}

  std::function<base::Result<void>(const base::Context&, const std::string&)> onGet;  // set before use
  std::mutex mu;
  std::map<mf::Multihash, std::vector<uint8_t>> blocks;  // guarded by mu
  std::set<mf::Multihash> held;                          // guarded by mu
  bool failAdds = false;
  int gets = 0;                                          // guarded by mu
  int heldReads = 0;                                     // guarded by mu
};

}  // namespace tolm::transfer::testing
