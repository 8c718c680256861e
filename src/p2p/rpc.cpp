/*
 * Serves and calls the storage RPC service while bounding the memory its calls hold. An incoming
 * stream is wrapped so that its reads draw on one CallBudget shared by all calls, is admitted by
 * the server, and gets a thread only once bytes arrive; dropping the wrapper gives the bytes back.
 * The client side opens its calls in turns that match the server's limit on new calls.
 */
#include "src/p2p/rpc.h"

#include <set>

#include "lib/base/log.h"
#include "lib/p2prpc/host/host.h"
#include "lib/p2prpc/turns.h"
#include "src/p2p/instruments.h"
#include "src/p2p/log.h"
#include "src/contentnode/shared/state.h"
#include "src/p2p/storagehooks/hooks.h"

namespace tolm::p2p {
namespace {

class BudgetedStream final : public p2prpc::ByteStream {
 public:
  // Members are initialized in declaration order, so s_ is set before peer_ asks it for the peer;
  // the parameter `s` is already empty by then.
  BudgetedStream(std::unique_ptr<p2prpc::ByteStream> s, std::shared_ptr<CallBudget> budget)
      : s_(std::move(s)), budget_(std::move(budget)), peer_(s_->remotePeer()) {}
  ~BudgetedStream() override {
    if (held_ > 0) budget_->give(peer_, held_);
  }
  base::Result<size_t> read(const base::Context& ctx, std::span<uint8_t> buf) override {
    // The bytes are charged after the read, when their true number is known; an error or the end
    // of the stream (0 bytes) costs nothing. A refused read isn't added to held_, so the
    // destructor gives back exactly what was taken.
    auto n = s_->read(ctx, buf);
    if (!n || *n == 0) return n;
    if (auto refused = budget_->tryTake(peer_, *n)) {
      log().errorf("Refusing a storage RPC call of peer %s after %d bytes: its calls hold %d bytes and all calls %d "
                   "(at most %d and %d)",
                   peer_.toBase58(), held_ + *n, refused->peerHeld, refused->held, refused->perPeer, refused->total);
      s_->reset();
      return std::unexpected(ErrCallBudgetExceeded);
    }
    held_ += *n;
    return n;
  }
  base::Result<void> write(const base::Context& ctx, std::span<const uint8_t> data) override { return s_->write(ctx, data); }
  base::Result<void> closeWrite(const base::Context& ctx) override { return s_->closeWrite(ctx); }
  void reset() override { s_->reset(); }
  mf::PeerId remotePeer() const override { return peer_; }
  std::string remoteAddress() const override { return s_->remoteAddress(); }

 private:
  std::unique_ptr<p2prpc::ByteStream> s_;
  std::shared_ptr<CallBudget> budget_;
  const mf::PeerId peer_;
  size_t held_ = 0;  // read by the one reading thread
};

}  // namespace

std::optional<CallBudget::Refusal> CallBudget::tryTake(const mf::PeerId& peer, size_t bytes) {
  // Checking and adding happen under one lock, so two calls can't both take the last free bytes.
  // With the default bounds a peer holding 250 MiB may take 6 MiB more, reaching 256 exactly, but
  // not 8; three peers at their bound use up the total of 768 MiB.
  std::lock_guard lock(mu_);
  size_t& mine = byPeer_[peer];
  if (held_ + bytes > total_ || mine + bytes > perPeer_) {
    // The numbers are copied before the erase, which would leave `mine` dangling. The erase
    // removes the zero entry that the lookup made for a peer holding nothing.
    Refusal r{mine, held_, perPeer_, total_};
    if (mine == 0) byPeer_.erase(peer);
    return r;
  }
  mine += bytes;
  held_ += bytes;
  return std::nullopt;
}

void CallBudget::give(const mf::PeerId& peer, size_t bytes) {
  std::lock_guard lock(mu_);
  // `bytes` must have been taken before for the same peer: both counters are unsigned and would
  // wrap below zero. Dropping an entry at zero keeps the map to peers that hold bytes.
  held_ -= bytes;
  if ((byPeer_[peer] -= bytes) == 0) byPeer_.erase(peer);
}

size_t CallBudget::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::unique_ptr<p2prpc::ByteStream> budgetedStream(std::unique_ptr<p2prpc::ByteStream> stream, std::shared_ptr<CallBudget> budget) {
  return std::make_unique<BudgetedStream>(std::move(stream), std::move(budget));
}

std::map<std::string, p2prpc::Method> storageServiceMethods(const NetworkDirectory& directory) {
  std::map<std::string, p2prpc::Method> methods;
  // The method keeps a reference to `directory`, which must therefore outlive the returned map and
  // the server it is registered with.
  methods["ReceiveTolmAgentMetrics"] = [&directory](const base::Context&, const p2prpc::CallInfo&,
                                                    std::span<const uint8_t>, base::msgpack::Writer& reply) {
    countFunctionCall("p2p.ReceiveTolmAgentMetrics", false);
    FunctionTimer timer("p2p.StorageService.ReceiveTolmAgentMetrics");
    log().info("Received a ReceiveTolmAgentMetrics RPC from peer ");
    toMsgpack(reply, ReceiveTolmAgentMetrics(directory));
    return base::ok();
  };
  storagehooks::addStorageServiceMethods(methods);
  return methods;
}

p2prpc::ServerOptions storageRpcServerOptions(const std::vector<std::string>& superNodes) {
  p2prpc::ServerOptions o;
  o.maxConcurrentCalls = kStorageRpcCalls;
  // A call is one stream; an honest peer has a few at once (a proxy's forwards to one destination
  // are bounded by the block intake), a busy lookup server's callers one each.
  o.admission = p2prpc::AdmissionLimits{.total = kStorageRpcCalls,
                                        .perPeer = kStorageRpcCallsPerPeer,
                                        .perAddress = 96,
                                        .reserved = 32,
                                        .newTotal = 96,
                                        .newPerPeer = kStorageRpcNewCallsPerPeer,
                                        .newPerAddress = 24};
  std::set<mf::PeerId> privileged;
  // An id that doesn't parse is skipped without an error, and its node is then treated as an
  // ordinary caller.
  for (const auto& id : superNodePeerIds(superNodes)) {
    if (auto p = mf::PeerId::parse(id)) privileged.insert(*p);
  }
  o.privileged = [privileged = std::move(privileged)](const mf::PeerId& p) { return privileged.contains(p); };
  o.headerTimeout = std::chrono::seconds(10);
  o.stallTimeout = std::chrono::seconds(10);
  return o;
}

base::Result<void> SetupStorageRpcServer(::p2p::Host& host, p2prpc::Server& server, const NetworkDirectory& directory) {
  // Registered before the stream handler is set, so no stream reaches the server without its
  // service; on failure no handler is installed.
  if (auto r = server.registerService(std::string(kStorageServiceName), storageServiceMethods(directory)); !r) return r;
  host.setStreamHandler(std::string(kStorageRpcProtocol),
                        [&server, budget = std::make_shared<CallBudget>()](std::shared_ptr<::p2p::Stream> s) -> ::p2p::Task<void> {
                          // `budget` is made once, when the handler is created, so all streams
                          // share it. Wrapping comes before admission so that whatever the server
                          // reads through `call` is counted.
                          std::shared_ptr<p2prpc::ByteStream> call = budgetedStream(p2prpc::wrapStream(s), budget);
                          auto ticket = server.admit(call);
                          if (!ticket) co_return;
                          // The call's thread starts once its header begins to arrive.
                          if (!co_await ::p2p::firstBytes(*s, server.firstBytesTimeout())) co_return;
                          server.start(std::move(call), std::move(*ticket));
                        });
  return base::ok();
}

std::shared_ptr<p2prpc::Client> storageRpcClient(std::shared_ptr<::p2p::Host> host) {
  // This is the constant the server uses for newPerPeer, here 8: a ninth call to one peer waits
  // for a turn. Changing it on one side only would bring resets or needless waiting.
  auto turns = p2prpc::TurnTakingOpener::make(std::make_shared<p2prpc::HostStreamOpener>(std::move(host)),
                                              kStorageRpcNewCallsPerPeer);
  return std::make_shared<p2prpc::Client>(std::move(turns), std::string(kStorageRpcProtocol));
}

base::Result<std::map<std::string, TolmAgentMetrics>> RequestTolmAgentMetrics(const base::Context& ctx,
                                                                              const p2prpc::Client& client,
                                                                              const mf::PeerId& peer) {
  countFunctionCall("p2p.RequestTolmAgentMetrics", false);
  FunctionTimer timer("p2p.RequestTolmAgentMetrics");
  DHTLookupServiceRPCMessage arg, reply;
  auto r = client.call(ctx, peer, std::string(kStorageServiceName), "ReceiveTolmAgentMetrics", arg, reply,
                       p2prpc::CallOptions{.allowLimited = true});
  if (!r) {
    log().errorf("RequestTolmAgentMetrics RPC to peer %s has failed: %s", peer.toBase58(), r.error());
    shared::ControlPlaneResourceWatcher.ReportResourceStats("RequestTolmAgentMetrics Fail ControlPlane");
    return std::unexpected(r.error());
  }
  countFunctionCall("p2p.RequestTolmAgentMetrics", true);
  // The explicit move is needed because a member of a local isn't moved by a plain return; without
  // it the whole map would be copied.
  return std::move(reply.TolmMetricsMap);
}

}  // namespace tolm::p2p
