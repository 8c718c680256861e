// The node metrics snapshot: the agent's description of itself at one moment (host figures, the
// latest speed-test result, version, class, user, node ids, connectivity of both planes,
// contributed and data-location space, resource-manager figures of both planes, pin queue).
//
// A snapshot is built afresh from live values at every call and belongs to the caller; nothing is
// cached. The functions are safe to call from any number of threads at once.
//
// It reads the connectivity holders and resource watchers of both planes, the contributed space,
// the pin queue and the latest speed-test result where their owners keep them; a plane that
// never reported reads "Unknown" texts, zero counts and empty watchers. The control plane's
// watcher is read-locked first and held to the end of the application part; while it is held
// the content node's watcher is refreshed (under its own write lock) and then read-locked; they
// are released in the opposite order.
#pragma once

#include <cstdint>
#include <string>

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

// The error of a host whose processor list is empty.
inline const base::Error ErrNoProcessor = base::Error::sentinel("no processor found");

// ---- Pieces of the application part, exposed for their arithmetic ----

// Fields 9 to 12 of the application part from the offer and the part of it in use: the offer,
// the used part (0 when negative), what is left (0 when the used part is not smaller), and the
// used part as a percentage of the offer (0 without an offer).
struct ContributedSpaceFields {
  uint64_t Claimed = 0;
  uint64_t Effective = 0;
  uint64_t Available = 0;
  double Usage = 0;
};
ContributedSpaceFields contributedSpaceFields(uint64_t offered, int64_t effective);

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
// Back to the host statistics of "/".
void resetSnapshotSourcesForTesting();

}  // namespace tolm::metrics
