// The block operations over the three areas and the swarm.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "lib/multiformats/multibase.h"
#include "src/contentnode/ipfs/internal.h"
#include "src/contentnode/ipfs/timing.h"

namespace tolm::contentnode {

using detail::log;
using detail::state;

namespace {

constexpr std::string_view kAreaPrefixes[] = {"/pin", "/cache", "/proxy"};
constexpr size_t kMaxProviders = 20;

// The node and its top datastore (the composite store over the areas).
struct Store {
  std::shared_ptr<::ipfs::node::Node> node;
  std::shared_ptr<::ipfs::ds::Datastore> top;
};

base::Result<Store> store() {
  auto node = detail::node();
  if (!node) return std::unexpected(ErrNoNode);
  auto top = node->repo().datastore();
  if (!top) return std::unexpected(ErrNoNode);
  return Store{node, top};
}

base::Result<mf::Cid> decode(const std::string& cid) {
  auto parsed = mf::Cid::parse(cid);
  if (!parsed) return std::unexpected(parsed.error());
  return *parsed;
}

base::Result<void> putBlock(::ipfs::ds::Datastore& top, const base::Context&, const std::string& key,
                            const std::vector<uint8_t>& data) {
  TimedOperation timed("ipfs.putBlock");
  return top.put(::ipfs::ds::Key(key), data);
}

// The block from the areas, checked against its id. A copy whose bytes do not match (a damaged
// file) is dropped from its area, logged and its area added to `dropped`, and the next area is
// tried: the caller then fetches the block from the network as if it had been missing
// (::ipfs::ds::ErrNotFound).
base::Result<::ipfs::Block> localBlock(::ipfs::ds::Datastore& top, const mf::Cid& cid, std::vector<std::string>& dropped) {
  for (std::string_view prefix : kAreaPrefixes) {
    const ::ipfs::ds::Key key(cidToKey(prefix, cid));
    auto bytes = top.get(key);
    if (!bytes) {
      if (bytes.error().is(::ipfs::ds::ErrNotFound)) continue;
      return std::unexpected(bytes.error());
    }
    auto block = ::ipfs::Block::verified(cid, std::move(*bytes));
    if (block) return block;
    log().errorf("Block %s in %s does not match its id (%s): dropping it and fetching it again", cid.toString(), prefix,
                 block.error());
    if (auto r = top.remove(key); !r) log().errorf("Unable to drop the damaged block %s from %s: %s", cid.toString(), prefix, r.error());
    dropped.emplace_back(prefix);
  }
  return std::unexpected(::ipfs::ds::ErrNotFound);
}

base::Result<void> notifyNewBlocks(::ipfs::node::Node& node, const base::Context& ctx, const ::ipfs::Block& block) {
  TimedOperation timed("ipfs.notifyNewBlocks");
  return node.bitswap()->NotifyNewBlocks(ctx, std::span(&block, 1));
}

// Puts an intact block back into the areas a damaged copy of it was dropped from (a block that
// was pinned is pinned again) and announces it.
void restore(const Store& s, const base::Context& ctx, const ::ipfs::Block& block, const std::vector<std::string>& areas) {
  bool written = false;
  for (const auto& area : areas) {
    const std::string key = cidToKey(area, block.cid());
    if (auto present = s.top->has(::ipfs::ds::Key(key)); present && *present) continue;
    if (auto put = putBlock(*s.top, ctx, key, block.data()); !put) {
      log().errorf("Unable to put the repaired block %s back into %s: %s", block.cid().toString(), area, put.error());
      continue;
    }
    log().infof("Block %s repaired in %s", block.cid().toString(), area);
    written = true;
  }
  if (written) {
    if (auto told = notifyNewBlocks(*s.node, ctx, block); !told) {
      log().info("We have been unable to advertise a block stored in the cache", told.error());
    }
  }
}

// Damaged copies found where no caller waits for the block (a read by the block exchange's
// server) are fetched again in the background: at most kMaxPendingRepairs blocks wait, on at most
// kRepairWorkers activities, each fetch bounded by kRepairTimeout.
constexpr size_t kMaxPendingRepairs = 256;
constexpr size_t kRepairWorkers = 2;
constexpr std::chrono::seconds kRepairTimeout{60};

// The repairs belong to the node whose activities run them (`pool`): a node that stops leaves
// none behind for the next one, whose first repair would otherwise wait behind fetches of blocks
// of the stopped node's store.
struct Repairs {
  std::mutex mu;
  std::map<std::string, std::pair<mf::Cid, std::vector<std::string>>> pending;  // by id text; guarded by mu
  size_t workers = 0;                    // repair loops of `pool` running; guarded by mu
  std::weak_ptr<base::Workers> pool;     // guarded by mu
};

// Whether two handles name one pool (by its control block, which a handle keeps from being reused).
bool samePool(const std::weak_ptr<base::Workers>& a, const std::weak_ptr<base::Workers>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}
Repairs& repairs() {
  static auto* r = new Repairs();  // lives for the whole process
  return *r;
}

base::Result<::ipfs::Block> obtain(const Store& s, const base::Context& ctx, const mf::Cid& cid,
                                   std::vector<std::string> restoreTo, bool repairLater);

void repairLoop(const base::Context& ctx, const std::weak_ptr<base::Workers>& mine) {
  auto& r = repairs();
  for (;;) {
    std::pair<mf::Cid, std::vector<std::string>> next;
    {
      std::lock_guard lock(r.mu);
      if (!samePool(r.pool, mine)) return;  // a later node's repairs, counted apart
      if (r.pending.empty() || ctx.done()) {
        r.workers--;
        if (ctx.done()) r.pending.clear();  // the node stopped: its repairs end with it
        return;
      }
      next = std::move(r.pending.begin()->second);
      r.pending.erase(r.pending.begin());
    }
    auto st = store();
    if (!st) continue;
    base::CancelScope bounded(ctx, kRepairTimeout);
    if (auto got = obtain(*st, bounded.ctx, next.first, next.second, false); !got) {
      log().errorf("Unable to repair the block %s of %v: %s", next.first.toString(), next.second, got.error());
    }
  }
}

void scheduleRepair(const mf::Cid& cid, const std::vector<std::string>& areas) {
  auto& r = repairs();
  const auto pool = detail::workers();
  if (!pool) return;
  const std::weak_ptr<base::Workers> mine = pool;
  bool start = false;
  {
    std::lock_guard lock(r.mu);
    if (!samePool(r.pool, mine)) {
      r.pool = mine;
      r.pending.clear();
      r.workers = 0;
    }
    auto it = r.pending.find(cid.toString());
    if (it == r.pending.end()) {
      if (r.pending.size() >= kMaxPendingRepairs) {
        log().errorf("Unable to repair the block %s of %v: %d blocks wait for repair already", cid.toString(), areas,
                     kMaxPendingRepairs);
        return;
      }
      it = r.pending.emplace(cid.toString(), std::make_pair(cid, std::vector<std::string>{})).first;
    }
    for (const auto& a : areas) {
      auto& list = it->second.second;
      if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
    }
    if (r.workers < kRepairWorkers) {
      r.workers++;
      start = true;
    }
  }
  if (!start) return;
  if (!pool->spawn([mine](const base::Context& ctx) { repairLoop(ctx, mine); })) {
    std::lock_guard lock(r.mu);
    if (samePool(r.pool, mine)) r.workers--;
  }
}

// The block from the areas or, failing that, from the swarm. Areas that held a damaged copy (and
// `restoreTo`) get the intact block back; a plain miss is kept in "/cache". With `repairLater`, a
// failed fetch of a block that had a damaged copy is tried again in the background.
base::Result<::ipfs::Block> obtain(const Store& s, const base::Context& ctx, const mf::Cid& cid,
                                   std::vector<std::string> restoreTo, bool repairLater) {
  auto local = localBlock(*s.top, cid, restoreTo);
  if (local) {
    if (!restoreTo.empty()) restore(s, ctx, *local, restoreTo);
    return std::move(*local);
  }
  if (!local.error().is(::ipfs::ds::ErrNotFound)) return std::unexpected(local.error());

  // From the swarm. The exchange takes only bytes that match the id; checked again here, since
  // whatever reaches an area is served to other peers under that id.
  auto received = s.node->bitswap()->GetBlock(ctx, cid);
  auto fetched = received ? ::ipfs::Block::verified(cid, std::move(*received).release())
                          : base::Result<::ipfs::Block>(std::unexpected(received.error()));
  if (!fetched) {
    if (repairLater && !restoreTo.empty()) scheduleRepair(cid, restoreTo);
    return std::unexpected(fetched.error());
  }
  if (!restoreTo.empty()) {
    restore(s, ctx, *fetched, restoreTo);
  } else if (auto put = putBlock(*s.top, ctx, cidToKey("/cache", cid), fetched->data()); put) {
    if (auto told = notifyNewBlocks(*s.node, ctx, *fetched); !told) {
      log().info("We have been unable to advertise a block stored in the cache", told.error());
    }
  }
  return std::move(*fetched);
}

}  // namespace

namespace detail {
void repairDamagedBlock(const std::string& area, const mf::Multihash& hash) {
  scheduleRepair(mf::Cid::v1(mf::codec::kRaw, hash), {area});
}
}  // namespace detail

base::Result<std::string> locationPrefix(BlockstoreLocation location) {
  if (location < 0 || location >= static_cast<int>(std::size(kAreaPrefixes))) return std::unexpected(ErrNoOtherLocation);
  return std::string(kAreaPrefixes[location]);
}

std::string cidToKey(std::string_view prefix, const mf::Cid& cid) {
  return ::ipfs::blockKey(cid.hash(), prefix).str();
}

base::Result<::ipfs::Block> IPFSServiceStruct::GetBlock(const base::Context& ctx, const std::string& cidText) {
  auto cid = decode(cidText);
  if (!cid) return std::unexpected(cid.error());
  auto s = store();
  if (!s) return std::unexpected(s.error());
  return obtain(*s, ctx, *cid, {}, true);
}

base::Result<::ipfs::Block> IpfsServiceInterface::GetHeldBlock(const base::Context&, const std::string&) {
  return std::unexpected(::ipfs::ds::ErrNotFound);
}

base::Result<::ipfs::Block> IPFSServiceStruct::GetHeldBlock(const base::Context&, const std::string& cidText) {
  auto cid = decode(cidText);
  if (!cid) return std::unexpected(cid.error());
  auto s = store();
  if (!s) return std::unexpected(s.error());
  // A damaged copy found here is dropped and repaired in the background, as on the other reads;
  // the caller then fetches the block as if it had been missing.
  std::vector<std::string> dropped;
  auto block = localBlock(*s->top, *cid, dropped);
  if (!block && !dropped.empty()) scheduleRepair(*cid, dropped);
  return block;
}

base::Result<void> IPFSServiceStruct::AddBlockTo(const base::Context& ctx, BlockstoreLocation location,
                                                 const std::string& cidText, std::vector<uint8_t> data) {
  TimedOperation timed("ipfs.AddBlockTo");
  auto cid = decode(cidText);
  if (!cid) return std::unexpected(cid.error());
  auto prefix = locationPrefix(location);
  if (!prefix) return std::unexpected(prefix.error());
  // Bytes that do not hash to the id would be served to peers under a false name.
  auto block = ::ipfs::Block::verified(*cid, std::move(data));
  if (!block) return std::unexpected(block.error());
  auto s = store();
  if (!s) return std::unexpected(s.error());
  const std::string key = cidToKey(*prefix, *cid);
  auto present = s->top->has(::ipfs::ds::Key(key));
  if (!present) return std::unexpected(present.error());
  if (*present) {
    // Already there, unless the copy there is damaged: the intact bytes given then replace it.
    auto held = s->top->get(::ipfs::ds::Key(key));
    if (held && cid->hash().matches(*held)) return base::ok();
    if (!held && !held.error().is(::ipfs::ds::ErrNotFound)) return std::unexpected(held.error());
    if (held) {
      log().errorf("Block %s in %s does not match its id: replacing it", cid->toString(), *prefix);
      if (auto r = s->top->remove(::ipfs::ds::Key(key)); !r && !r.error().is(::ipfs::ds::ErrNotFound)) return r;
    }
  }
  if (auto put = putBlock(*s->top, ctx, key, block->data()); !put) return put;
  return notifyNewBlocks(*s->node, ctx, *block);
}

base::Result<std::string> IPFSServiceStruct::AddBlock(const base::Context& ctx, const std::vector<uint8_t>& data) {
  TimedOperation timed("ipfs.AddBlock");
  const mf::Cid cid = mf::Cid::v1(mf::codec::kRaw, mf::Multihash::sha2_256(data));
  const std::string text = cid.toString();
  if (auto added = AddBlockTo(ctx, kCacheLocation, text, data); !added) return std::unexpected(added.error());
  return text;
}

base::Result<void> IPFSServiceStruct::DeleteBlockFrom(const base::Context&, BlockstoreLocation location,
                                                      const std::string& cidText) {
  TimedOperation timed("ipfs.DeleteBlock");
  auto cid = decode(cidText);
  if (!cid) return std::unexpected(cid.error());
  auto prefix = locationPrefix(location);
  if (!prefix) return std::unexpected(prefix.error());
  auto s = store();
  if (!s) return std::unexpected(s.error());
  return s->top->remove(::ipfs::ds::Key(cidToKey(*prefix, *cid)));
}

base::Result<void> IPFSServiceStruct::DeleteBlock(const base::Context&, const std::string& cidText) {
  TimedOperation timed("ipfs.DeleteBlock");
  auto failed = [](const base::Error& e) -> base::Result<void> {
    log().error("Unable to delete block from IPFS: ", e);
    return std::unexpected(e);
  };
  auto cid = decode(cidText);
  if (!cid) return std::unexpected(cid.error());
  auto core = IpfsCoreAPI();
  if (!core) return std::unexpected(ErrNoNode);
  auto resolved = core->resolvePath("/ipfs/" + cid->toString());
  if (!resolved) return std::unexpected(resolved.error());
  auto s = store();
  if (!s) return std::unexpected(s.error());
  // The node's own "/blocks" view takes no changes: the block leaves each area that holds it.
  bool removed = false;
  for (std::string_view prefix : kAreaPrefixes) {
    const ::ipfs::ds::Key key(cidToKey(prefix, *resolved));
    auto present = s->top->has(key);
    if (!present) return failed(present.error());
    if (!*present) continue;
    if (auto r = s->top->remove(key); !r) return failed(r.error());
    removed = true;
  }
  if (!removed) return failed(::ipfs::ds::ErrNotFound);
  return base::ok();
}

base::Result<std::vector<config::AddrInfo>> IPFSServiceStruct::FindProvider(const std::string& cidText) {
  auto node = detail::node();
  if (!node) return std::unexpected(ErrNoNode);
  std::vector<config::AddrInfo> out;
  auto cid = mf::Cid::parse(cidText);
  if (!cid) return out;  // the undefined id: nobody provides it
  const base::Context bg = base::Context::background();
  auto stream = node->dht()->dual()->FindProvidersAsync(bg, *cid, kMaxProviders);
  while (auto p = stream->next(bg)) out.push_back({p->id, p->addrs});
  return out;
}

void IPFSServiceStruct::IncrementBlockStoreIoOperationCount() {
  std::unique_lock lock(state().ioMu);
  ++state().ioOperations;
}

void IPFSServiceStruct::DecrementBlockStoreIoOperationCount() {
  std::unique_lock lock(state().ioMu);
  --state().ioOperations;
}

int64_t IPFSServiceStruct::GetCurrentBlockStoreIoOperationCount() {
  std::shared_lock lock(state().ioMu);
  return state().ioOperations;
}

}  // namespace tolm::contentnode
