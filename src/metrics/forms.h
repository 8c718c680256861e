// The registry forms of a metrics snapshot that the local API answers: a fresh Prometheus
// registry built from one snapshot, and a registry gathered as JSON metric families in the
// Prometheus client data model ({"name", "help", "type", "metric": [{"label": [...], "gauge":
// {"value"}, ...}]}, "type" as the model's number: counter 0, gauge 1, summary 2, untyped 3,
// histogram 4).
//
// The per-node families ("tolm_agent_metrics_...") that the builder fills come with the metrics
// core; until it installs its builder, the registry of a snapshot holds no family. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <prometheus/registry.h>

#include "lib/base/error.h"
#include "src/tolmtypes/metrics.h"

namespace tolm::metrics {

// A new registry holding the per-node families set from `snapshot`; nothing is kept between calls.
std::shared_ptr<prometheus::Registry> BuildTolmAgentMetricsPrometheusRegistry(const tolmtypes::TolmAgentMetrics& snapshot);
void installRegistryBuilder(
    std::function<std::shared_ptr<prometheus::Registry>(const tolmtypes::TolmAgentMetrics&)> builder);

// The registry's families as one JSON list; a gathering failure is logged at Error and returned.
base::Result<std::string> GatherPrometheusMetricsAsJson(const prometheus::Registry& registry);

}  // namespace tolm::metrics
