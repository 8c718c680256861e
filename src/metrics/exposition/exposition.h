// A node's metrics snapshot as a registry of 82 gauge families ("tolm_agent_metrics_..."), and
// the two renderings of any registry: the Prometheus text exposition (version 0.0.4) and the list
// of metric families of the Prometheus client data model, as JSON.
//
// The families of a snapshot: one plain gauge for the snapshot's time stamp, 12 host gauges
// labelled hostname, machine_id, cpu_arch, cpu_flags (the first processor's flags joined by ","),
// operating_system; 8 speed-test gauges labelled with the result's client and server texts; 12
// application gauges labelled with version, class, user, platform address, node ids and the
// connectivity texts of both planes; 49 plain gauges of the resource-manager figures. A part the
// snapshot lacks (a peer's snapshot may) gives its families no series, so they do not appear.
//
// Each call builds its own registry from the snapshot it is given, which it only reads; nothing
// is shared between calls. The renderings gather as registry.h says (sorted, empty families
// dropped).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include "lib/base/error.h"
#include "src/metrics/registry.h"
#include "src/tolmtypes/metrics.h"

namespace tolm::metrics {

// A new registry holding the 82 families set from `snapshot`.
std::unique_ptr<prometheus::Registry> BuildTolmAgentMetricsPrometheusRegistry(const tolmtypes::TolmAgentMetrics& snapshot);

// The registry's text. A failure is logged through "agent:metrics" and returned with no text.
base::Result<std::string> GatherPrometheusMetricsAsString(const prometheus::Collectable& registry);

// The registry's families. A failure is logged through "agent:metrics" and returned.
base::Result<std::vector<prometheus::MetricFamily>> GatherPrometheusMetricsAsJson(const prometheus::Collectable& registry);

// Families as the client data model's JSON: an array of {"name", "help", "type" (its number: 0
// counter, 1 gauge, 2 summary, 3 untyped, 4 histogram), "metric": [{"label": [{"name","value"}]
// (left out without labels), and "gauge"/"counter"/"untyped": {"value"}, or "summary":
// {"sample_count","sample_sum","quantile":[{"quantile","value"}]}, or "histogram":
// {"sample_count","sample_sum","bucket":[{"cumulative_count","upper_bound"}]}}]}.
nlohmann::ordered_json metricFamiliesToJson(const std::vector<prometheus::MetricFamily>& families);

// The snapshot itself as JSON (the "json-original" form): proto names as keys, zero values, empty
// texts and lists and absent parts left out, 64-bit integers as JSON numbers.
std::string snapshotJsonOriginal(const tolmtypes::TolmAgentMetrics& snapshot);

// The answer of a node-metrics request for `format` ("json-original", "json", anything else is
// the text), from the snapshot or the error of taking it:
//   no snapshot        500 "Error when getting metrics: <error>"
//   "json-original"    200 the snapshot as JSON
//   "json"             200 the registry's families as JSON
//   otherwise          200 the registry's text exposition
//   gathering failed   500 "Error when gathering metrics using registry: <error>"
// Error texts are plain text.
struct MetricsAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
};
inline constexpr std::string_view JsonContentType = "application/json";
inline constexpr std::string_view PlainTextContentType = "text/plain; charset=utf-8";
MetricsAnswer answerNodeMetrics(const base::Result<tolmtypes::TolmAgentMetrics>& snapshot, std::string_view format);

}  // namespace tolm::metrics
