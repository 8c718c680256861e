/*
 * Pushes storage blocks to peers over RPC, asks peers to heal or dials them, and hands upload
 * streams on to the sender code. Each method gets its client, host or block directory from the
 * functions in opts_ when it is called, so it follows the control plane as it is at that moment.
 * The two push methods walk their descriptors in order, load one block at a time, send it through
 * callAgainWhileRefused and stop at the first failure. Healing and dialling take no context and
 * run under timeouts from the options. The process-wide object is made on first use under gMu.
 */
#include "src/p2p/placement/remote.h"

#include <mutex>

#include "lib/base/files.h"
#include "lib/base/log.h"
#include "lib/p2prpc/turns.h"
#include "src/p2p/log.h"
#include "src/p2p/service.h"
#include "src/contentnode/ipfs/ipfs.h"

namespace tolm::p2p::placement {
namespace {

// Covers only the creation of gService; calls on the service itself run without this lock.
std::mutex gMu;
std::shared_ptr<StorageServiceInterface> gService;  // guarded by gMu

// Returned when the client or host function yields null, before a block is read or a peer is
// contacted.
const base::Error ErrNotStarted = base::Error::sentinel("the control plane is not started");

// A call whose stream failed before the answer (a peer busy with new calls refuses more at once)
// is made again after a pause, up to the window; a failed dial, an answer of the peer's own, a
// turn not found in time or the caller's end is returned as it is.
template <typename A, typename R>
base::Result<void> callAgainWhileRefused(const base::Context& ctx, const p2prpc::Client& client, const mf::PeerId& peer,
                                         const std::string& method, const A& args, R& reply) {
  // The window opens before the first call, so the time that calls take counts against it as well
  // as the pauses.
  const auto until = std::chrono::steady_clock::now() + kRefusedCallWindow;
  std::chrono::milliseconds pause{100};
  for (;;) {
    // `args` is const and outlives the loop, so each round sends the same block without loading it
    // again.
    auto r = client.call(ctx, peer, "StorageService", method, args, reply, p2prpc::CallOptions{.allowLimited = true});
    if (r || !r.error().is(p2prpc::ErrCallCut) || ctx.done()) return r;
    // Tested before sleeping, so no pause is begun that would end after the window. A call started
    // just inside the window may still finish after it.
    if (std::chrono::steady_clock::now() + pause > until) return r;
    log().infof("%s to peer %s cut before its answer (%s): calling again in %d ms", method, peer.toBase58(), r.error(),
                pause.count());
    // When the wait reports true, the caller gets the error of the last call, not one made from
    // the context.
    if (ctx.waitFor(pause)) return r;
    // Pauses run 100, 200, 400, 800 and then 1000 ms. If calls fail at once, the seventh pause
    // ends near 4500 ms and an eighth would pass the 5 s window, so there are about eight calls in
    // all.
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
}

}  // namespace

// Fills in only the functions left empty, so a caller can replace one and keep the other defaults.
// None of them is run here, so the object can be built before the control plane has started.
StorageServiceStruct::StorageServiceStruct(StorageServiceOptions o) : opts_(std::move(o)) {
  if (!opts_.client) opts_.client = [] { return ControlPlaneRpcClient(); };
  if (!opts_.host) opts_.host = [] { return ControlPlaneHost(); };
  if (!opts_.blockDir) opts_.blockDir = [] { return TmpBlockStorageDir(); };
  if (!opts_.getBlock) {
    opts_.getBlock = [](const base::Context& ctx, const std::string& cid) -> base::Result<std::vector<uint8_t>> {
      auto b = contentnode::IpfsService().GetBlock(ctx, cid);
      if (!b) return std::unexpected(b.error());
      return b->data();
    };
  }
}

// Sends all descriptors in one call and does not repeat it: a cut stream comes back as an error.
// The reply is required by the call but its content is dropped.
base::Result<void> StorageServiceStruct::AskToHeal(const std::vector<CidDesc>& descriptors, const mf::PeerId& peer) {
  std::vector<std::string> cids;
  for (const auto& d : descriptors) cids.push_back(d.Cid);
  log().infof("DATAREPAIR: Asking peer %s to Heal CID %v ...\n", peer.toBase58(), cids);
  auto client = opts_.client();
  if (!client) return std::unexpected(ErrNotStarted);
  // There is no caller context to inherit, so healTimeout alone bounds the call.
  base::CancelScope scope(base::Context::background(), opts_.healTimeout);
  storage::StoreArgs args{descriptors}, reply;
  return client->call(scope.ctx, peer, "StorageService", "Heal", args, reply, p2prpc::CallOptions{.allowLimited = true});
}

// The index has meaning only together with the error: {0, error} is a failure at the first
// descriptor or a missing client, {0, none} is full success. With three descriptors and the second
// refused, the result is {1, error}: the first was accepted and the third never tried.
PushResult StorageServiceStruct::AskToInlinePin(const base::Context& ctx, const std::vector<CidDesc>& descriptors,
                                                const mf::PeerId& peer) {
  // The shared pointer is held for the whole loop, so one batch stays on one client to its end.
  auto client = opts_.client();
  if (!client) return {0, ErrNotStarted};
  const std::string dir = opts_.blockDir();
  const std::string who = peer.toBase58();
  for (size_t i = 0; i < descriptors.size(); i++) {
    const CidDesc& d = descriptors[i];
    auto block = base::readFileBytes(dir + d.Cid);
    // Placements of one content (two empty folders, say) share its file, and the first to end
    // removes it: a metadata block is also in the content node, which keeps it.
    if (!block && d.Type != "Shard") {
      if (auto held = opts_.getBlock(ctx, d.Cid)) block = std::move(*held);
    }
    if (!block) {
      log().errorf("Can't read block %s from tmp blockstorage", dir + d.Cid);
      // `block` still holds the file's read error here; an error from the content node fallback is
      // not reported.
      return {int(i), block.error()};
    }
    log().infof("Asking peer %s to Pin CID %d %s size=%d type: %s [....]", who, i, d.Cid, block->size(), d.Type);
    // The bytes are moved into `args`, so from here on the size must be read from args.Block and
    // not from `block`.
    storage::PinReqArgs args{d, std::move(*block)}, reply;
    auto r = callAgainWhileRefused(ctx, *client, peer, "PutBlock", args, reply);
    if (!r) {
      log().errorf("Asking peer %s to Pin CID %s [KO]:%s", who, d.Cid, r.error());
      return {int(i), r.error()};
    }
    log().infof("Asking peer %s to Pin CID %d %s size=%d type: %s [OK]", who, i, d.Cid, args.Block.size(), d.Type);
  }
  return {0, std::nullopt};
}

PushResult StorageServiceStruct::AskToInlineProxy(const base::Context& ctx, const std::vector<CidDesc>& descriptors,
                                                  const mf::PeerId& proxyPeer, const mf::PeerId& destination) {
  // The call goes to the proxy peer; the destination travels only inside the arguments, as the raw
  // bytes of its id.
  auto client = opts_.client();
  if (!client) return {0, ErrNotStarted};
  const std::string dir = opts_.blockDir();
  const std::string proxy = proxyPeer.toBase58(), dst = destination.toBase58();
  for (size_t i = 0; i < descriptors.size(); i++) {
    const CidDesc& d = descriptors[i];
    const bool shard = d.Type == "Shard";
    if (shard) {
      log().infof("CID %s is a Shard", d.Cid);
    } else {
      log().infof("CID %s is a DAG", d.Cid);
    }
    // Initialised in one go: assigning into an error-holding result trips a false
    // maybe-uninitialized warning of g++ 12 at -O3.
    auto block = shard ? base::readFileBytes(dir + d.Cid) : opts_.getBlock(ctx, d.Cid);
    if (!block) {
      if (shard) {
        log().errorf("Can't read block %s from tmp blockstorage", dir + d.Cid);
      } else {
        log().errorf("Error while fetching CID from IPFS");
      }
      return {int(i), block.error()};
    }
    log().infof("Asking peer %s to proxy CID %d %s size=%dx%d type: %s for peer %s [....]", proxy, i, d.Cid, d.Size,
                block->size(), d.Type, dst);
    storage::PinProxyArgs args{{d, std::move(*block)}, destination.bytes()}, reply;
    auto r = callAgainWhileRefused(ctx, *client, proxyPeer, "ProxyBlock", args, reply);
    if (!r) {
      log().errorf("Asking peer %s to proxy CID %s for peer %s [KO]: %s", proxy, d.Cid, dst, r.error());
      return {int(i), r.error()};
    }
    log().debugf("Asking peer %s to proxy CID %d %s size=%dx%d type: %s for peer %s [OK]", proxy, i, d.Cid, d.Size,
                 args.Req.Block.size(), d.Type, dst);
  }
  return {0, std::nullopt};
}

base::Result<void> StorageServiceStruct::ConnectToPeer(const config::AddrInfo& peer) {
  auto host = opts_.host();
  if (!host) return std::unexpected(ErrNotStarted);
  base::CancelScope scope(base::Context::background(), opts_.dialTimeout);
  return host->connect(scope.ctx, peer.ID, peer.Addrs);
}

upload::SendResult StorageServiceStruct::ProxyObjectWithStream(const base::Context& ctx, const std::vector<CidDesc>& descriptors,
                                                               const mf::PeerId& proxyPeer, const mf::PeerId& destination,
                                                               p2prpc::ByteStream& stream) {
  return upload::ProxyObjectWithStream(ctx, opts_.blockDir(), descriptors, proxyPeer, destination, stream);
}

upload::SendResult StorageServiceStruct::StreamObjects(const base::Context& ctx, const std::vector<CidDesc>& descriptors,
                                                       const mf::PeerId& peer, p2prpc::ByteStream& stream) {
  return upload::StreamObjects(ctx, opts_.blockDir(), descriptors, peer, stream);
}

// gService is never reset or replaced once set, which is what lets a plain reference outlive the
// lock.
StorageServiceInterface& RemoteStorageService() {
  std::lock_guard lock(gMu);
  if (!gService) gService = std::make_shared<StorageServiceStruct>();
  return *gService;
}

}  // namespace tolm::p2p::placement
