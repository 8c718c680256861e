// The storage RPC service "StorageService" on "/tolm/storage/control" (MessagePack messages):
// its receiving side on the control-plane host and the metrics request of the client side. The
// block methods ("Heal", "ProxyBlock", "PutBlock") and "ReceiveStorageRequestResponses" join
// storageServiceMethods() with the block intake and the storage requests.
//
// Every incoming call runs on a thread of the RPC server; the methods guard their own state.
#pragma once

#include <map>
#include <string>

#include "lib/libp2p/host/host.h"
#include "lib/p2prpc/rpc.h"
#include "src/p2p/directory.h"

namespace tolm::p2p {

inline constexpr std::string_view kStorageRpcProtocol = "/tolm/storage/control";
inline constexpr std::string_view kStorageServiceName = "StorageService";

// The methods of "StorageService" served by this agent; "ReceiveTolmAgentMetrics" answers with a
// copy of `directory` (empty on every class but super) and never fails.
std::map<std::string, p2prpc::Method> storageServiceMethods(const NetworkDirectory& directory);

// Registers "StorageService" on `server` and routes the host's "/tolm/storage/control" streams to
// it. `server` must outlive the host's handler (close the host first).
base::Result<void> SetupStorageRpcServer(::p2p::Host& host, p2prpc::Server& server, const NetworkDirectory& directory);

// Asks `peer` for its network directory ("ReceiveTolmAgentMetrics"), over a relayed connection
// if need be. A failure is logged, with the control plane's resource report, and returned.
base::Result<std::map<std::string, TolmAgentMetrics>> RequestTolmAgentMetrics(const base::Context& ctx,
                                                                              const p2prpc::Client& client,
                                                                              const mf::PeerId& peer);

}  // namespace tolm::p2p
