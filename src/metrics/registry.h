// The process's default metrics registry, which the metrics listener (port 8082) and the
// Prometheus event expose, and the one gathering that every rendering of a registry goes through.
//
// The default registry refuses a family name it already holds (registering it again throws
// std::invalid_argument) instead of handing back the existing family, so two owners can never
// share a family by accident. Besides its own families it reads collectors added for the life of
// the process: the process figures (process_collector.h) from the start, and those added later
// (the datastores' figures, ...).
//
// Gathering: the families of every source, those without any series dropped, sorted by name;
// within a family the series sorted by their label values, each series' labels sorted by name.
// Two sources giving the same family name, or a source that throws, fail the gathering.
// Everything here is thread-safe; registries and collectors are only read.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include "lib/base/error.h"

namespace tolm::metrics {

inline constexpr std::string_view PrometheusTextContentType = "text/plain; version=0.0.4; charset=utf-8";

prometheus::Registry& defaultRegistry();

// Adds `collector` to what gatherDefault() reads, for the rest of the process.
void addDefaultCollector(std::shared_ptr<const prometheus::Collectable> collector);

base::Result<std::vector<prometheus::MetricFamily>> gather(std::span<const prometheus::Collectable* const> sources);
base::Result<std::vector<prometheus::MetricFamily>> gather(const prometheus::Collectable& source);
// The default registry and every added collector.
base::Result<std::vector<prometheus::MetricFamily>> gatherDefault();

// `families` in the Prometheus text exposition format, version 0.0.4: per family a "# HELP" line
// (help text with backslash and line feed escaped), a "# TYPE" line and its samples (summaries as
// _sum and _count plus their quantiles, histograms as cumulative _bucket lines with "+Inf", _sum
// and _count); label values escaped; numbers in their shortest exact form, "NaN", "+Inf", "-Inf".
std::string writeText(const std::vector<prometheus::MetricFamily>& families);

// The default registry's text exposition (gatherDefault, then writeText).
base::Result<std::string> defaultExposition();

}  // namespace tolm::metrics
