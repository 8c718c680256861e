/*
 * Writes a Prometheus registry as JSON metric families, and makes the registry of a snapshot
 * through a builder that other code supplies at run time. The builder sits in one mutex-guarded
 * slot, so it can be installed from another thread than the one that builds. The two halves share
 * no state: a caller builds a registry first and then hands it to the gathering function, which
 * turns exceptions into an error result.
 */
#include "src/metrics/forms.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "lib/base/json/writer.h"
#include "lib/base/log.h"

namespace tolm::metrics {
namespace {

std::mutex builderMu_;
std::function<std::shared_ptr<prometheus::Registry>(const tolmtypes::TolmAgentMetrics&)> builder_;  // guarded by builderMu_

// JSON has no literal for NaN or infinity, so those become strings: a histogram bucket without an
// upper limit gives "+Inf", and a reader must accept both a number and a string here.
void writeQuantity(base::json::Writer& w, double v) {
  // Non-finite values (a summary without observations) are written as text, as the data model's
  // JSON form does.
  if (std::isfinite(v)) w.value(v);
  else w.value(std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
}

}  // namespace

void installRegistryBuilder(
    std::function<std::shared_ptr<prometheus::Registry>(const tolmtypes::TolmAgentMetrics&)> builder) {
  // Replaces the earlier builder; installing an empty function brings back the empty default
  // registry.
  std::lock_guard lock(builderMu_);
  builder_ = std::move(builder);
}

std::shared_ptr<prometheus::Registry> BuildTolmAgentMetricsPrometheusRegistry(const tolmtypes::TolmAgentMetrics& snapshot) {
  std::function<std::shared_ptr<prometheus::Registry>(const tolmtypes::TolmAgentMetrics&)> builder;
  {
    std::lock_guard lock(builderMu_);
    // The copy lets the builder run with the lock released: it may take long or install another
    // builder itself, which would deadlock on this non-recursive mutex if it were called under the
    // lock.
    builder = builder_;
  }
  if (builder) return builder(snapshot);
  return std::make_shared<prometheus::Registry>();
}

base::Result<std::string> GatherPrometheusMetricsAsJson(const prometheus::Registry& registry) {
  try {
    base::json::Writer w;
    w.beginArray();
    // Families in ascending order of name, as a gatherer hands them out.
    std::vector<prometheus::MetricFamily> families = registry.Collect();
    std::sort(families.begin(), families.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& family : families) {
      w.beginObject().key("name").value(family.name).key("help").value(family.help);
      // Stays 3 for a type without a case below, which agrees with the second switch, whose
      // default writes an "untyped" value.
      int type = 3;
      switch (family.type) {
        case prometheus::MetricType::Counter: type = 0; break;
        case prometheus::MetricType::Gauge: type = 1; break;
        case prometheus::MetricType::Summary: type = 2; break;
        case prometheus::MetricType::Untyped: type = 3; break;
        case prometheus::MetricType::Histogram: type = 4; break;
        default: break;
      }
      w.key("type").value(type).key("metric").beginArray();
      for (const auto& m : family.metric) {
        w.beginObject();
        // A series without labels has no "label" key at all, rather than an empty list.
        if (!m.label.empty()) {
          w.key("label").beginArray();
          for (const auto& l : m.label) w.beginObject().key("name").value(l.name).key("value").value(l.value).endObject();
          w.endArray();
        }
        switch (family.type) {
          case prometheus::MetricType::Counter:
            w.key("counter").beginObject().key("value");
            writeQuantity(w, m.counter.value);
            w.endObject();
            break;
          case prometheus::MetricType::Gauge:
            w.key("gauge").beginObject().key("value");
            writeQuantity(w, m.gauge.value);
            w.endObject();
            break;
          case prometheus::MetricType::Summary:
            w.key("summary").beginObject().key("sample_count").value(m.summary.sample_count).key("sample_sum");
            writeQuantity(w, m.summary.sample_sum);
            // Stays an empty list for a summary declared without quantiles.
            w.key("quantile").beginArray();
            for (const auto& q : m.summary.quantile) {
              w.beginObject().key("quantile");
              writeQuantity(w, q.quantile);
              w.key("value");
              writeQuantity(w, q.value);
              w.endObject();
            }
            w.endArray().endObject();
            break;
          case prometheus::MetricType::Histogram:
            w.key("histogram").beginObject().key("sample_count").value(m.histogram.sample_count).key("sample_sum");
            writeQuantity(w, m.histogram.sample_sum);
            w.key("bucket").beginArray();
            for (const auto& b : m.histogram.bucket) {
              w.beginObject().key("cumulative_count").value(b.cumulative_count).key("upper_bound");
              writeQuantity(w, b.upper_bound);
              w.endObject();
            }
            w.endArray().endObject();
            break;
          default:
            w.key("untyped").beginObject().key("value");
            writeQuantity(w, m.untyped.value);
            w.endObject();
            break;
        }
        // Zero stands for a sample without its own timestamp, so the key is left out.
        if (m.timestamp_ms != 0) w.key("timestamp_ms").value(m.timestamp_ms);
        w.endObject();
      }
      w.endArray().endObject();
    }
    w.endArray();
    return w.finish();
  } catch (const std::exception& e) {
    // The partly written JSON is dropped; the caller gets the exception's text alone.
    base::logger("agent:metrics").error(e.what());
    return std::unexpected(base::Error(e.what()));
  }
}

}  // namespace tolm::metrics
