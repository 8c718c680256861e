// The network aggregation of super nodes: turns the directory of every agent's latest snapshot
// into the network summary (`TolmNetworkNodes`: node counts per class and one short entry per
// agent) and refills the network registry, fifteen gauges that sum the agents' capacities per
// combination of node properties ("tolm_network_..." families), rendered as Prometheus text.
//
// The network registry exists, empty, from the first use on every node; only the aggregation
// writes it, and it keeps the values of the last aggregation until the next one. Aggregations
// must not overlap (the control plane runs them from one activity); the registry may be read at
// any time, and a read during an aggregation may see it partly refilled.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <prometheus/registry.h>

#include "lib/base/error.h"
#include "src/tolmtypes/metrics.h"

namespace tolm::metrics {

using tolmtypes::TolmNetworkNodes;

struct NetworkMetrics {
  // Null for an empty directory.
  std::shared_ptr<TolmNetworkNodes> Nodes;
  // The network registry's Prometheus text; empty for an empty directory or after an error.
  std::string PrometheusText;
  // The error of turning the registry into text; Nodes is valid all the same.
  std::optional<base::Error> Error;
};

// One directory entry: control-plane node id and that agent's snapshot (not null).
using DirectoryEntry = std::pair<std::string, const tolmtypes::TolmAgentMetrics*>;

// Aggregates `directory` (only read; the caller keeps it unchanged during the call) with the
// caller's `aggregationTime`, exposed as given. An empty directory returns no summary, no text
// and no error, and leaves the registry as it was. Timed as
// "metrics.BuildTolmNetworkMetricsForPrometheus".
NetworkMetrics BuildTolmNetworkMetricsForPrometheus(const std::vector<DirectoryEntry>& directory,
                                                    int64_t aggregationTime);
NetworkMetrics BuildTolmNetworkMetricsForPrometheus(const std::map<std::string, tolmtypes::TolmAgentMetrics>& directory,
                                                    int64_t aggregationTime);
NetworkMetrics BuildTolmNetworkMetricsForPrometheus(
    const std::map<std::string, std::shared_ptr<tolmtypes::TolmAgentMetrics>>& directory, int64_t aggregationTime);

// The network registry (process-wide, never destroyed).
prometheus::Registry& TolmNetworkPrometheusRegistry();

}  // namespace tolm::metrics
