/*
 * Binds the content node's host, DHT and resource manager to the data-plane holders and watchers
 * in the shared code. Each function makes one call, choosing the part of the node to read and the
 * data-plane variables to fill, and no state is kept here.
 */
#include "src/contentnode/ipfs/planes.h"

#include "src/contentnode/shared/network_events.h"
#include "src/contentnode/shared/state.h"

namespace tolm::contentnode::detail {

namespace shared = tolm::p2p::shared;

void watchHostEvents(const base::Context& ctx, const std::shared_ptr<::ipfs::node::Node>& node) {
  shared::SubscribeAndReactToEvents(shared::kDataPlane, *node->host(), shared::DataPlaneNodeNetworkReachability,
                                    shared::DataPlaneNodeNatTransportProtocol, shared::DataPlaneNodeNatDeviceType, ctx);
}

void updateDhtModes(const std::shared_ptr<::ipfs::node::Node>& node) {
  // Only the wide-area half of the dual DHT is passed on, so the local-network half has no
  // influence on these modes.
  shared::UpdateDhtModesVariables(shared::kDataPlane, *node->dht()->dual()->wan(), shared::DataPlaneNodeConfiguredDhtMode,
                                  shared::DataPlaneNodeOperatingDhtMode);
}

void setAdvertisedAddrCount(int64_t count) { shared::DataPlaneNodeTotalReachableAdvertisedAddrs.Set(count); }

void rememberResourceManager(const std::shared_ptr<::ipfs::node::Node>& node) {
  shared::RememberDataPlaneResourceManager(node->resourceManager());
}

void reportResourcesPeriodically(const base::Context& ctx, const std::shared_ptr<::ipfs::node::Node>& node) {
  shared::ReportDataPlaneResourceStatsPeriodically(node->resourceManager(), ctx);
}

}  // namespace tolm::contentnode::detail
