#include "src/p2p/rpc.h"

#include "lib/base/log.h"
#include "lib/p2prpc/host/host.h"
#include "src/p2p/instruments.h"
#include "src/p2p/shared/state.h"
#include "src/p2p/storagehooks/hooks.h"

namespace tolm::p2p {
namespace {

base::Logger& log() {
  static base::Logger& l = base::logger("agent:p2p");
  return l;
}

}  // namespace

std::map<std::string, p2prpc::Method> storageServiceMethods(const NetworkDirectory& directory) {
  std::map<std::string, p2prpc::Method> methods;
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

base::Result<void> SetupStorageRpcServer(::p2p::Host& host, p2prpc::Server& server, const NetworkDirectory& directory) {
  if (auto r = server.registerService(std::string(kStorageServiceName), storageServiceMethods(directory)); !r) return r;
  p2prpc::serveOn(host, std::string(kStorageRpcProtocol), server);
  return base::ok();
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
  return std::move(reply.TolmMetricsMap);
}

}  // namespace tolm::p2p
