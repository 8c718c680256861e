/*
 * Holds what other subsystems install at start-up and gives it to the routes by value. Installing
 * replaces a whole struct under a mutex and reading copies it out under the same mutex, so the
 * callbacks run after the lock is released. Reading the node services also fills gaps in the copy,
 * which lets routes call a source whose subsystem has not started. The current workspace has a
 * mutex of its own.
 */
#include "src/api/handlers/services.h"

#include <mutex>

#include "lib/base/log.h"
#include "src/env/exit.h"

namespace tolm::api {
namespace {

std::mutex mu_;
NodeServices services_;  // guarded by mu_
ApiHooks hooks_;         // guarded by mu_
std::mutex workspaceMu_;
CurrentWorkspace workspace_;  // guarded by workspaceMu_

}  // namespace

void installNodeServices(NodeServices services) {
  std::lock_guard lock(mu_);
  // Replaces the whole set: a member unset in the new one loses its earlier value.
  services_ = std::move(services);
}

void installApiHooks(ApiHooks hooks) {
  std::lock_guard lock(mu_);
  hooks_ = std::move(hooks);
}

ApiHooks apiHooks() {
  std::lock_guard lock(mu_);
  return hooks_;
}

CurrentWorkspace currentWorkspace() {
  std::lock_guard lock(workspaceMu_);
  return workspace_;
}

bool adoptCurrentWorkspace(const CurrentWorkspace& opened) {
  std::lock_guard lock(workspaceMu_);
  // The read key alone decides: the same key with another volume or trash keeps the old values.
  if (opened.readKeyHex == workspace_.readKeyHex) return false;
  workspace_ = opened;
  return true;
}

void resetCurrentWorkspaceForTesting() {
  std::lock_guard lock(workspaceMu_);
  workspace_ = {};
}

// Defaults go into the copy, so services_ keeps its gaps. exitProcessAfterDelay gets no default,
// and its caller must test it.
NodeServices nodeServices() {
  NodeServices s;
  {
    std::lock_guard lock(mu_);
    s = services_;
  }
  if (!s.controlPlaneConnectivity) s.controlPlaneConnectivity = [] { return PlaneConnectivity{}; };
  if (!s.dataPlaneConnectivity) s.dataPlaneConnectivity = [] { return PlaneConnectivity{}; };
  if (!s.cidsWaitingForPin) s.cidsWaitingForPin = [] { return int64_t{0}; };
  if (!s.latestSpeedTest) s.latestSpeedTest = [] { return std::optional<std::pair<double, double>>(); };
  if (!s.contentNodeId) s.contentNodeId = [] { return std::optional<std::string>(); };
  if (!s.contentNodeConnections) {
    s.contentNodeConnections = [] { return base::Result<std::optional<std::vector<ConnectedPeer>>>(std::nullopt); };
  }
  if (!s.dataPlanePeers) s.dataPlanePeers = [] { return std::optional<std::vector<PeerDescription>>(); };
  if (!s.controlPlanePeers) s.controlPlanePeers = [] { return std::optional<std::vector<PeerDescription>>(); };
  if (!s.nodeMetrics) {
    s.nodeMetrics = []() -> base::Result<MetricsForms> {
      return base::fail("LatestTolmAgentSpeedTestResult variable is nil");
    };
  }
  if (!s.networkPrometheusText) s.networkPrometheusText = [] { return std::string(); };
  if (!s.networkRegistryJson) s.networkRegistryJson = []() -> base::Result<std::string> { return std::string("[]"); };
  if (!s.withNetworkDirectory) {
    // Still calls `body`, with no entries, because the answer is written inside it.
    s.withNetworkDirectory = [](const std::function<void(const std::vector<DirectoryEntry>&)>& body) { body({}); };
  }
  if (!s.networkNodes) s.networkNodes = [] { return std::optional<std::pair<int64_t, std::string>>(); };
  if (!s.exitProcess) {
    s.exitProcess = [](int status) {
      base::flushLogs();
      env::exitProcess(status);
    };
  }
  return s;
}

}  // namespace tolm::api
