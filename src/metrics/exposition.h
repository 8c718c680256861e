// Rendering of a metrics registry as the Prometheus text exposition format, version 0.0.4
// (content type "text/plain; version=0.0.4; charset=utf-8"): families in ascending order of name,
// within a family the series in ascending order of their label values, each series' label pairs
// in ascending order of label name. A family without any series is left out. Safe to call from
// any thread; the registry is only read.
#pragma once

#include <string>
#include <string_view>

#include <prometheus/registry.h>

#include "lib/base/error.h"

namespace tolm::metrics {

inline constexpr std::string_view PrometheusTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// The registry's text. A failure is logged through "agent:metrics" and returned with no text.
base::Result<std::string> GatherPrometheusMetricsAsString(const prometheus::Registry& registry);

}  // namespace tolm::metrics
