// The twelve core instruments (namespace "tolm_agent", subsystem "core") that the rest of the
// agent feeds by short name and label values, without holding any metric object itself:
//
//   CounterInc("function_call_count", {"storage.newUploadWorker", "false"});
//   SummaryObserve("selected_peers_data_type_summary", {"shard"}, 12);
//   metrics::FunctionTiming timing("p2p.SelectPeers");   // see timing.h
//
// RegisterPrometheusMetrics creates them and registers them on the default registry; the agent
// core installs the result as CoreMetrics once, before its first listener serves. Until then
// every recording operation logs "metric not available " with the reason through
// "agent:metrics" and records nothing. The installation is one atomic step: readers see no
// instrument or all twelve. Every operation is safe from any number of threads.
//
// Each vector keeps the label names it was declared with: label values are given in that order
// and a call with another number of values logs an error and records nothing (except
// "function_call_count", whose values are padded with "" or cut to its three labels).
//
// Two labels take outcome texts from their callers: `return` of "uploader_count" and `message` of
// "garbage_collection_errors_count". An error's own text names blocks, files and peers, so each
// failing block would add a series for the life of the process: these labels take values from a
// fixed set only (uploaderOutcome, errorKind), and a text that is turned into its kind is logged
// in full through "agent:metrics".
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>

#include "src/utils/clock.h"

namespace tolm::metrics {

// The type code of an instrument definition.
enum class MetricType : uint8_t { Counter = 0, Gauge = 1, Summary = 2, Histogram = 3 };

// The label values of one call, in the order of the instrument's label names. Holds views: the
// texts must outlive the call. Up to kMax values are kept (no instrument has more labels); the
// number given is remembered all the same.
class LabelValues {
 public:
  static constexpr size_t kMax = 8;
  LabelValues() = default;
  LabelValues(std::initializer_list<std::string_view> values) { assign(values.begin(), values.end()); }
  LabelValues(const std::vector<std::string>& values) { assign(values.begin(), values.end()); }
  LabelValues(std::span<const std::string> values) { assign(values.begin(), values.end()); }
  LabelValues(std::span<const std::string_view> values) { assign(values.begin(), values.end()); }

  // The kept values (at most kMax).
  std::span<const std::string_view> view() const { return {values_.data(), std::min(size_, kMax)}; }
  // The number of values given.
  size_t size() const { return size_; }

 private:
  template <typename It>
  void assign(It begin, It end) {
    for (; begin != end; ++begin, ++size_) {
      if (size_ < kMax) values_[size_] = *begin;
    }
  }
  std::array<std::string_view, kMax> values_{};
  size_t size_ = 0;
};

// A family of one kind together with the label names it was declared with.
template <typename T>
class MetricVector {
 public:
  MetricVector(prometheus::Family<T>& family, std::string name, std::vector<std::string> labelNames)
      : family_(&family), name_(std::move(name)), labelNames_(std::move(labelNames)) {}

  // The series for `values` (made at zero on first use); null, with an error line, when the
  // number of values is not the number of label names.
  T* With(const LabelValues& values) const;

  const std::string& name() const { return name_; }
  const std::vector<std::string>& labelNames() const { return labelNames_; }
  prometheus::Family<T>& family() const { return *family_; }
  // Histogram bounds, kept for the series the vector makes.
  std::vector<double> bounds;

 private:
  prometheus::Family<T>* family_;
  std::string name_;
  std::vector<std::string> labelNames_;
};

using CounterVec = MetricVector<prometheus::Counter>;
using GaugeVec = MetricVector<prometheus::Gauge>;
using SummaryVec = MetricVector<prometheus::Summary>;
using HistogramVec = MetricVector<prometheus::Histogram>;

// One instrument definition: type code, short name, help text, label names, and for the
// histogram its bucket bounds.
struct MetricDefinition {
  MetricType type;
  std::string name;
  std::string help;
  std::vector<std::string> labels;
  std::vector<double> bounds;
};

// The record of the core instruments, by short name. Its maps are only read once made.
class PrometheusMetrics {
 public:
  PrometheusMetrics();

  // The current value of the counter series (made at zero when it did not exist), or 0 with an
  // error line ("no counter found with name ...") for an unknown name.
  double GetCounterValue(std::string_view name, const LabelValues& labelValues) const;

  std::set<std::string, std::less<>> metrics;  // names made so far; starts with ""
  std::map<std::string, CounterVec, std::less<>> counters;
  std::map<std::string, GaugeVec, std::less<>> gauges;
  std::map<std::string, SummaryVec, std::less<>> summaries;
  std::map<std::string, HistogramVec, std::less<>> histograms;

  // Steps of RegisterPrometheusMetrics, exposed for their log lines and refusals. addMetric
  // takes one definition unless `exist` refuses its name or its type code is unknown ("unknown
  // metric type <code>"); registerOn then creates every taken definition on `registry`, counters
  // first, then gauges, summaries and histograms, and stores each vector under its short name.
  void addMetric(const MetricDefinition& definition);
  void registerOn(prometheus::Registry& registry);
  // Logs "<name> already exist in prometheus metric" and answers true for a known name; else
  // remembers it and answers false.
  bool exist(const std::string& name);

 private:
  std::vector<MetricDefinition> taken_[4];  // by type code, until registerOn
};

// The twelve definitions in their order of creation.
std::vector<MetricDefinition> coreMetricDefinitions();

// Creates the twelve instruments on `registry` (the default registry without argument), counters
// first, then gauges, summaries and the histogram. A registration the registry refuses (a name it
// holds already, as after an earlier call on the same registry) is logged at FATAL level, which
// ends the process.
PrometheusMetrics RegisterPrometheusMetrics();
PrometheusMetrics RegisterPrometheusMetrics(prometheus::Registry& registry);

// Installs `metrics` as CoreMetrics (the registry of its families must outlive the process, or
// at least every recording call). An earlier record is kept alive for readers that still hold it.
void installCoreMetrics(PrometheusMetrics metrics);
// The installed record, or null before the installation.
const PrometheusMetrics* CoreMetrics();
// Tests: back to no installed record.
void resetCoreMetricsForTesting();

// The kind of an error text, from a fixed set: the cause it names ("no space left on device",
// "permission denied", "deadline exceeded", ...), else "other error".
std::string_view errorKind(std::string_view text);
// The `return` value of "uploader_count" for an outcome text: the fixed outcomes of the uploaders
// ("success", "fail cannot write stream", ...) as they are, any other text its errorKind.
std::string_view uploaderOutcome(std::string_view text);

void CounterInc(std::string_view name, const LabelValues& labelValues);
void GaugeSet(std::string_view name, const LabelValues& labelValues, double value);
void SummaryObserve(std::string_view name, const LabelValues& labelValues, double value);

// A timer on one series of "function_summary", started when made.
class FunctionSummaryTimer {
 public:
  FunctionSummaryTimer(prometheus::Summary& series, std::chrono::steady_clock::time_point start)
      : series_(&series), start_(start) {}
  // Records the seconds since the start in the series.
  void ObserveDuration() const;

 private:
  prometheus::Summary* series_;
  std::chrono::steady_clock::time_point start_;
};

// A timer on "function_summary" with labels (function, first label value or ""), or nothing
// (with the error line "NewTimerFunctionSummary functionName:<name> err:<reason>") while the
// summary is not available.
std::optional<FunctionSummaryTimer> NewTimerFunctionSummary(std::string_view function,
                                                            const LabelValues& labelValues = {});

// A clock labelled `function` and started now, with NewTimerFunctionSummary's timer. On every way
// out of the timed work the caller records the timer (when there is one), then ends the clock.
struct ClockAndTimer {
  utils::Clock clock;
  std::optional<FunctionSummaryTimer> timer;
};
ClockAndTimer NewClockStartAndNewTimerFunctionSummary(std::string_view function, const LabelValues& labelValues = {});

}  // namespace tolm::metrics
