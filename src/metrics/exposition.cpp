/*
 * Renders a registry as text in one pass: collect, drop families without series, sort, serialize.
 * An exception on the way is logged and returned as an error.
 */
#include "src/metrics/exposition.h"

#include <prometheus/text_serializer.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <sstream>

#include "lib/base/log.h"

namespace tolm::metrics {

base::Result<std::string> GatherPrometheusMetricsAsString(const prometheus::Registry& registry) {
  try {
    std::vector<prometheus::MetricFamily> families = registry.Collect();
    std::erase_if(families, [](const prometheus::MetricFamily& f) { return f.metric.empty(); });
    std::sort(families.begin(), families.end(),
              [](const prometheus::MetricFamily& a, const prometheus::MetricFamily& b) { return a.name < b.name; });
    for (auto& family : families) {
      // Labels are sorted before the series, because the comparison below goes through the label
      // values position by position: ("a", "z") comes before ("b", "a").
      for (auto& metric : family.metric) {
        std::sort(metric.label.begin(), metric.label.end(),
                  [](const auto& a, const auto& b) { return a.name < b.name; });
      }
      std::sort(family.metric.begin(), family.metric.end(), [](const auto& a, const auto& b) {
        return std::lexicographical_compare(a.label.begin(), a.label.end(), b.label.begin(), b.label.end(),
                                            [](const auto& x, const auto& y) { return x.value < y.value; });
      });
    }
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    // A string stream reports failure by its state and does not throw by default, so the failure
    // is thrown here to take the same logged path as the others.
    if (!out) throw std::runtime_error("unable to write the Prometheus text");
    return out.str();
  } catch (const std::exception& e) {
    base::logger("agent:metrics").error(e.what());
    return std::unexpected(base::Error(e.what()));
  }
}

}  // namespace tolm::metrics
