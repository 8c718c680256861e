/*
 * Registers handlers for three RPC methods and holds the shared intake they run on. Each handler
 * writes an empty reply record, decodes its argument, fetches the current intake and hands the
 * request over, so a malformed argument is reported before a missing intake. The intake is looked
 * up on each call, so registration may come before installation.
 */
#include "src/p2p/intake/methods.h"

#include <mutex>

#include "lib/base/log.h"
#include "src/p2p/log.h"

namespace tolm::p2p::intake {
namespace {

std::mutex gMu;
std::shared_ptr<BlockIntake> gIntake;  // guarded by gMu

// Logs a decoding failure once here; the handlers then return the same error unchanged.
template <typename T>
base::Result<T> decodeArg(std::span<const uint8_t> arg) {
  auto r = storage::decodeRecord<T>(arg);
  if (!r) log().errorf("Error while decoding a StorageService argument: %s", r.error());
  return r;
}

}  // namespace

// Returns a shared_ptr copy, so a running call keeps its intake alive even if another is installed
// meanwhile, and gMu is not held during the call.
std::shared_ptr<BlockIntake> currentIntake() {
  std::lock_guard lock(gMu);
  return gIntake;
}

void installIntake(std::shared_ptr<BlockIntake> intake) {
  std::lock_guard lock(gMu);
  gIntake = std::move(intake);
}

void addBlockMethods(std::map<std::string, p2prpc::Method>& methods) {
  methods["PutBlock"] = [](const base::Context&, const p2prpc::CallInfo&, std::span<const uint8_t> arg,
                           base::msgpack::Writer& reply) -> base::Result<void> {
    storage::toMsgpack(reply, PinReqArgs{});
    auto req = decodeArg<PinReqArgs>(arg);
    if (!req) return std::unexpected(req.error());
    auto intake = currentIntake();
    if (!intake) return std::unexpected(ErrNotReady);
    return intake->putBlock(true, *req);
  };
  methods["ProxyBlock"] = [](const base::Context&, const p2prpc::CallInfo& call, std::span<const uint8_t> arg,
                             base::msgpack::Writer& reply) -> base::Result<void> {
    storage::toMsgpack(reply, PinProxyArgs{});
    auto req = decodeArg<PinProxyArgs>(arg);
    if (!req) return std::unexpected(req.error());
    std::string destination = "(invalid)";
    // The parsed id serves only the log line; a destination that fails to parse is logged as
    // "(invalid)" and the request still goes on.
    if (auto d = mf::PeerId::fromBytes(req->Destination)) destination = d->toBase58();
    log().debugf("Received proxy request CID %s size %dx%d for peer %s", req->Req.CidDesc.Cid, req->Req.CidDesc.Size,
                 req->Req.Block.size(), destination);
    auto intake = currentIntake();
    if (!intake) return std::unexpected(ErrNotReady);
    return intake->ProxyBlock(true, *req, call.remotePeer, call.remoteAddress);
  };
  methods["Heal"] = [](const base::Context&, const p2prpc::CallInfo&, std::span<const uint8_t> arg,
                       base::msgpack::Writer& reply) -> base::Result<void> {
    storage::toMsgpack(reply, StoreArgs{});
    auto req = decodeArg<StoreArgs>(arg);
    if (!req) return std::unexpected(req.error());
    auto intake = currentIntake();
    // Unlike the block methods, a missing intake counts as success here.
    if (!intake) return base::ok();
    return intake->Heal(*req);
  };
}

}  // namespace tolm::p2p::intake
