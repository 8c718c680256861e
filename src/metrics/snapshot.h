// The node metrics snapshot: the agent's description of itself at one moment (host figures, the
// latest speed-test result, version, class, user, node ids, connectivity of both planes,
// contributed and data-location space, resource-manager figures of both planes, pin queue).
//
// A snapshot is built afresh from live values at every call and belongs to the caller; nothing is
// cached. The functions are safe to call from any number of threads at once.
//
// What the snapshot reads of the planes, the contributed space and the pin queue belongs to
// subsystems that install their sources at start-up (install* below); until a source is installed
// its figures read as a plane that never reported: "Unknown" texts, zero counts, empty watchers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "src/tolmtypes/metrics.h"

namespace tolm::metrics {

using tolmtypes::TolmAgentApplicationMetrics;
using tolmtypes::TolmAgentHostSystemMetrics;
using tolmtypes::TolmAgentMetrics;
using tolmtypes::TolmAgentResourceManagerMetrics;

// The error of a snapshot that needs a speed-test result while there is none yet.
inline const base::Error ErrNoSpeedTestResult = base::Error::sentinel("LatestTolmAgentSpeedTestResult variable is nil");

// The whole snapshot, stamped when both parts are built. Fails ErrNoSpeedTestResult before the
// first speed-test result, or with the error of a host-statistics read (logged through
// "agent:metrics"). Timed as "metrics.GetTolmAgentMetrics".
base::Result<TolmAgentMetrics> GetTolmAgentMetrics();

// The same without needing a speed-test result (the host part then has none), and not timed.
base::Result<TolmAgentMetrics> GetTolmAgentMetricsWithoutFailOnSpeedTest();

// The host part alone. With `failOnMissingSpeedTest`, fails ErrNoSpeedTestResult (without a log
// line) while there is no speed-test result. Timed as "metrics.GetTolmAgentHostSystemMetrics".
base::Result<TolmAgentHostSystemMetrics> GetTolmAgentHostSystemMetrics(bool failOnMissingSpeedTest);

// ---- Sources installed by the subsystems that own the figures ----

// One plane's connectivity holders, each read through its own Get.
struct PlaneConnectivity {
  std::string NetworkReachability = "Unknown";
  std::string NatDeviceType = "Unknown";
  std::string NatTransportProtocol = "Unknown";
  std::string ConfiguredDhtMode = "Unknown";
  std::string OperatingDhtMode = "Unknown";
  int64_t TotalReachableAdvertisedAddrs = 0;
};

// One figure of a resource watcher: `transient` picks its TransientStats map, else SystemStats;
// a scope or key the watcher does not hold reads 0.
using ResourceFigure = std::function<int64_t(bool transient, std::string_view scope, std::string_view key)>;
// Calls `body` with the watcher's figures while holding the watcher's read lock.
using ResourceWatcherReader = std::function<void(const std::function<void(const ResourceFigure&)>& body)>;

struct PlaneSources {
  // Reads the plane's five text holders (reachability, NAT device type, NAT transport protocol,
  // configured DHT mode, operating DHT mode) and its address count, in that order.
  std::function<PlaneConnectivity()> connectivity;
  ResourceWatcherReader resourceWatcher;
  // Content node only: refreshes its watcher from its resource manager under the watcher's write
  // lock (nothing while the node is not running). Called while the control plane's watcher is
  // read-locked and before the content node's is.
  std::function<void()> updateResourceWatcher;
};
void installControlPlaneSources(PlaneSources sources);
void installDataPlaneSources(PlaneSources sources);

// The space the node offers and the part of it used by other agents' blocks, in bytes.
struct ContributedSpace {
  int64_t Claimed = 0;
  int64_t Effective = 0;
};
void installContributedSpaceSource(std::function<ContributedSpace()> source);

// The pin queue's length and counters; nullopt while the queue does not exist.
struct PinQueueFigures {
  int64_t Length = 0;
  uint64_t EnqueueCount = 0;
  uint64_t DequeueCount = 0;
};
void installPinQueueSource(std::function<std::optional<PinQueueFigures>()> source);

// ---- Pieces of the application part, exposed for their arithmetic ----

// Fields 13 to 16 of the application part from one file-system statistics answer: total, used
// and available bytes, and used/total in single precision (0 when total is 0).
struct DataLocationSpace {
  uint64_t Total = 0;
  uint64_t Used = 0;
  uint64_t Available = 0;
  double Usage = 0;
};
DataLocationSpace dataLocationSpace(uint64_t blocks, uint64_t freeBlocks, uint64_t availableBlocks, uint64_t blockSize);

// ---- Tests ----

// Reads the host statistics under `root` instead of "/" ("" restores it).
void setHostStatsRootForTesting(std::string root);
// Removes every installed source and the host-statistics root.
void resetSnapshotSourcesForTesting();

}  // namespace tolm::metrics
