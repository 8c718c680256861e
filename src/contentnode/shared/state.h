// The process-wide connectivity holders and resource watchers of both planes. They exist from
// program start with their initial values and are never destroyed (so activities still running
// at exit may use them). Their addresses are fixed at link time; static initializers of other
// files may take them but must not read or write the values.
//
// Writers: SubscribeAndReactToEvents (reachability, NAT transport protocol, NAT device type),
// UpdateDhtModesVariables (configured and operating DHT mode), each plane's status check (the
// number of advertised addresses). Readers: metrics, health and status code, on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/libp2p/rcmgr/trace.h"
#include "src/contentnode/shared/generic_type.h"
#include "src/contentnode/shared/resource_watcher.h"

namespace tolm::p2p::shared {

// Reachability: "Unknown" (initial), "Public", "Private", "(unrecognized)".
// NAT transport protocol: "Unknown" (initial only), "UDP", "TCP", "unrecognized".
// NAT device type: "Unknown" (initial), "Cone", "Symmetric", "unrecognized".
// Configured DHT mode: "Unknown" (initial), "Auto", "Client", "Server", "AutoServer".
// Operating DHT mode: "Unknown" (initial or not settled), "Server", "Client".
// Advertised addresses: 0 initially.
extern GenericType<std::string>& ControlPlaneNodeNetworkReachability;
extern GenericType<std::string>& ControlPlaneNodeNatTransportProtocol;
extern GenericType<std::string>& ControlPlaneNodeNatDeviceType;
extern GenericType<std::string>& ControlPlaneNodeConfiguredDhtMode;
extern GenericType<std::string>& ControlPlaneNodeOperatingDhtMode;
extern GenericType<int64_t>& ControlPlaneNodeTotalReachableAdvertisedAddrs;

extern GenericType<std::string>& DataPlaneNodeNetworkReachability;
extern GenericType<std::string>& DataPlaneNodeNatTransportProtocol;
extern GenericType<std::string>& DataPlaneNodeNatDeviceType;
extern GenericType<std::string>& DataPlaneNodeConfiguredDhtMode;
extern GenericType<std::string>& DataPlaneNodeOperatingDhtMode;
extern GenericType<int64_t>& DataPlaneNodeTotalReachableAdvertisedAddrs;

// Fed by push: register ControlPlaneTraceReporter() with the control-plane host's manager.
extern ResourceWatcher& ControlPlaneResourceWatcher;
// Fed by pull: UpdateResourceWatcher / ReportDataPlaneResourceStatsPeriodically.
extern ResourceWatcher& DataPlaneResourceWatcher;

// ControlPlaneResourceWatcher as a trace reporter for ResourceManager::Options::reporters (the
// pointer does not own the watcher, which lives for the process).
std::shared_ptr<::p2p::rcmgr::TraceReporter> ControlPlaneTraceReporter();

// Every holder back to its initial value, both watchers back to new tables, and the remembered
// data-plane manager forgotten. For tests; call it while no activity of this folder runs.
void resetForTesting();

}  // namespace tolm::p2p::shared
