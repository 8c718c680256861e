/*
 * Defines the core instruments, registers them, and routes each recording call from a short name
 * to one Prometheus series. Definitions are first collected by type, then created on a registry,
 * and the finished record is published through an atomic pointer. Recording calls load that
 * pointer once, look the name up in the map of its kind and ask the vector for the series, so they
 * need no lock around the maps; a missing record or name, or a wrong number of labels, ends in a
 * log line. Error texts are reduced to a fixed set of label values on the way.
 */
#include "src/metrics/instruments.h"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

#include <cmath>

#include "lib/base/log.h"
#include "src/metrics/registry.h"

namespace tolm::metrics {
namespace {

base::Logger& log() { return base::logger("agent:metrics"); }

constexpr std::string_view kNamespace = "tolm_agent";
constexpr std::string_view kSubsystem = "core";
constexpr std::string_view kFunctionCallCount = "function_call_count";
constexpr std::string_view kFunctionSummary = "function_summary";

std::atomic<const PrometheusMetrics*> gCore{nullptr};

// Every record ever installed, so that a reader holding an older one never sees it freed.
std::mutex gInstalledMu;
// Allocated with new and never deleted, so static destruction at exit cannot free records that
// other threads may still read.
std::vector<std::unique_ptr<const PrometheusMetrics>>& installedRecords() {  // guarded by gInstalledMu
  static auto* records = new std::vector<std::unique_ptr<const PrometheusMetrics>>();
  return *records;
}

template <typename Map>
auto* lookup(const Map& map, std::string_view name) {
  // The maps use std::less<>, so a string_view is compared directly and no temporary string is
  // made.
  auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

// The causes errorKind tells apart, by a fragment of the text (compared without case).
struct Cause {
  std::string_view fragment;
  std::string_view kind;
};
// Order matters: errorKind takes the first fragment that occurs, so a text with both "connection
// reset" and "timed out" becomes "connection reset". Two fragments may share one kind.
constexpr Cause kCauses[] = {
    {"no space left on device", "no space left on device"},
    {"database or disk is full", "no space left on device"},
    {"disk quota exceeded", "disk quota exceeded"},
    {"read-only file system", "read-only file system"},
    {"permission denied", "permission denied"},
    {"no such file or directory", "no such file or directory"},
    {"input/output error", "input/output error"},
    {"disk i/o error", "input/output error"},
    {"too many open files", "too many open files"},
    {"database is locked", "database is locked"},
    {"reference store is not open", "reference store not open"},
    {"deadline exceeded", "deadline exceeded"},
    {"context canceled", "canceled"},
    {"connection refused", "connection refused"},
    {"connection reset", "connection reset"},
    {"stream reset", "stream reset"},
    {"timed out", "timeout"},
    {"timeout", "timeout"},
};
constexpr std::string_view kOtherError = "other error";

// The outcomes the uploaders count under their own text.
constexpr std::string_view kUploaderOutcomes[] = {
    "success",
    "fail cannot read block",
    "ignored probably already uploaded block",
    "fail cannot write stream",
    "fail proxifiable job gone",
    "fail longest queue closed or empty",
    "fail no inflight job to proxy",
    "no shards",
    "write failed",
};

bool containsNoCase(std::string_view text, std::string_view fragment) {
  // The cast to unsigned char is required: std::tolower is undefined for negative values other
  // than EOF, and a byte such as 0xff is negative where char is signed.
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  return std::search(text.begin(), text.end(), fragment.begin(), fragment.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

// The counters whose label at `index` takes outcome texts, and how a text becomes a label value.
struct BoundedLabel {
  std::string_view counter;
  size_t index;
  std::string_view (*value)(std::string_view text);
};
// Each index must match the label order in coreMetricDefinitions: "return" is the third label of
// "uploader_count" (index 2), "message" the only one of "garbage_collection_errors_count" (index
// 0).
constexpr BoundedLabel kBoundedLabels[] = {
    {"uploader_count", 2, uploaderOutcome},
    {"garbage_collection_errors_count", 0, errorKind},
};

std::string fullName(const std::string& shortName) {
  return std::string(kNamespace) + "_" + std::string(kSubsystem) + "_" + shortName;
}

}  // namespace

std::string_view errorKind(std::string_view text) {
  for (const auto& cause : kCauses) {
    if (containsNoCase(text, cause.fragment)) return cause.kind;
  }
  return kOtherError;
}

std::string_view uploaderOutcome(std::string_view text) {
  for (std::string_view outcome : kUploaderOutcomes) {
    // Exact and case-sensitive, unlike errorKind: "Success" is no fixed outcome and ends as "other
    // error".
    if (text == outcome) return outcome;
  }
  return errorKind(text);
}

template <typename T>
T* MetricVector<T>::With(const LabelValues& values) const {
  // Compares the number of values given, not the number kept, so nine values cannot pass for
  // eight.
  if (values.size() != labelNames_.size()) {
    log().errorf("%s: %d label values for the %d label names", name_, values.size(), labelNames_.size());
    return nullptr;
  }
  const auto v = values.view();
  // Add below returns the existing series when the same labels were used before, so repeated calls
  // reach one object.
  prometheus::Labels labels;
  for (size_t i = 0; i < labelNames_.size(); ++i) labels.emplace(labelNames_[i], std::string(v[i]));
  if constexpr (std::is_same_v<T, prometheus::Summary>) {
    return &family_->Add(labels, prometheus::Summary::Quantiles{});
  } else if constexpr (std::is_same_v<T, prometheus::Histogram>) {
    return &family_->Add(labels, bounds);
  } else {
    return &family_->Add(labels);
  }
}

// With is defined in this source file, so the instantiations other files link against must be made
// here.
template class MetricVector<prometheus::Counter>;
template class MetricVector<prometheus::Gauge>;
template class MetricVector<prometheus::Summary>;
template class MetricVector<prometheus::Histogram>;

std::vector<MetricDefinition> coreMetricDefinitions() {
  // Bound i of the histogram: 0.1 * (30 / 0.1)^(i / 4).
  std::vector<double> bounds;
  // The cast keeps i / 4 from being integer division. For i = 1 the bound is 0.1 * 300^0.25, about
  // 0.4162; for i = 0 and 4 it is 0.1 and 30.
  for (int i = 0; i < 5; ++i) bounds.push_back(0.1 * std::pow(30 / 0.1, static_cast<double>(i) / 4));
  using enum MetricType;
  return {
      {Counter, "function_call_count", "Amount of times function has been called",
       {"function", "has_succeeded_counter", "is_rpc_call"}, {}},
      {Gauge, "queue_size", "The number of elements currently in the queue", {"queue_name"}, {}},
      {Counter, "queue_enqueue_count", "The cumulated count of elements sent to the queue", {"queue_name"}, {}},
      {Counter, "queue_dequeue_count", "The cumulated count of elements effectively received from the queue",
       {"queue_name"}, {}},
      {Summary, "function_summary", "A summary of calls to functions", {"function", "is_rpc_call"}, {}},
      {Histogram, "function_histogram", "A histogram of calls to functions", {"function"}, bounds},
      {Counter, "peer_selection_call_count", "Enumerate the different function calls paths taken for peer selection",
       {"function"}, {}},
      {Summary, "selected_peers_data_type_summary",
       "Summary of the selected peers data type responsability during a peer selection", {"data_type"}, {}},
      {Counter, "streams_memory_count", "Enumerate the different function calls paths taken for peer selection",
       {"memory"}, {}},
      {Counter, "garbage_collection_count", "Counter related to garbage collection monitoring",
       {"counter_type", "bucket", "add_or_del"}, {}},
      {Counter, "garbage_collection_errors_count", "Counter related to garbage collection monitoring", {"message"}, {}},
      {Counter, "uploader_count", "Counter related to uploaders", {"function", "proxy", "return"}, {}},
  };
}

// Seeding the set with "" makes exist refuse a definition without a name.
PrometheusMetrics::PrometheusMetrics() { metrics.insert(""); }

// Test and reservation in one: asked twice about a new name, it answers false, then true. Names
// are shared by all four kinds, so a gauge cannot reuse a counter's name.
bool PrometheusMetrics::exist(const std::string& name) {
  if (metrics.contains(name)) {
    log().error(name, " already exist in prometheus metric");
    return true;
  }
  metrics.insert(name);
  return false;
}

void PrometheusMetrics::addMetric(const MetricDefinition& definition) {
  const auto code = static_cast<unsigned>(definition.type);
  // Guards the index into taken_, which has four slots. The check comes before exist so that a
  // refused type does not reserve its name.
  if (code > 3) {
    log().error("unknown metric type ", code);
    return;
  }
  if (exist(definition.name)) return;
  taken_[code].push_back(definition);
}

void PrometheusMetrics::registerOn(prometheus::Registry& registry) {
  // Creating a family registers it: refused when the registry holds the name already.
  auto registered = [&](auto builder, const MetricDefinition& d) -> auto& {
    try {
      return builder.Name(fullName(d.name)).Help(d.help).Register(registry);
    } catch (const std::exception& e) {
      // fatal ends the process, which is why this branch returns no family.
      log().fatal(e.what(), ": ", fullName(d.name));
    }
  };
  for (const auto& d : taken_[0]) {
    // The vector keeps a pointer to a family the registry owns, so the registry must outlive the
    // record.
    counters.emplace(d.name, CounterVec(registered(prometheus::BuildCounter(), d), fullName(d.name), d.labels));
  }
  for (const auto& d : taken_[1]) {
    gauges.emplace(d.name, GaugeVec(registered(prometheus::BuildGauge(), d), fullName(d.name), d.labels));
  }
  for (const auto& d : taken_[2]) {
    summaries.emplace(d.name, SummaryVec(registered(prometheus::BuildSummary(), d), fullName(d.name), d.labels));
  }
  for (const auto& d : taken_[3]) {
    HistogramVec vec(registered(prometheus::BuildHistogram(), d), fullName(d.name), d.labels);
    vec.bounds = d.bounds;
    histograms.emplace(d.name, std::move(vec));
  }
  // A second registerOn thus creates nothing again, while the names stay reserved in metrics.
  for (auto& taken : taken_) taken.clear();
}

double PrometheusMetrics::GetCounterValue(std::string_view name, const LabelValues& labelValues) const {
  const CounterVec* vec = lookup(counters, name);
  if (!vec) {
    log().error("no counter found with name ", name);
    return 0;
  }
  const prometheus::Counter* series = vec->With(labelValues);
  return series ? series->Value() : 0;
}

PrometheusMetrics RegisterPrometheusMetrics(prometheus::Registry& registry) {
  PrometheusMetrics m;
  for (const auto& d : coreMetricDefinitions()) m.addMetric(d);
  m.registerOn(registry);
  return m;
}

PrometheusMetrics RegisterPrometheusMetrics() { return RegisterPrometheusMetrics(defaultRegistry()); }

void installCoreMetrics(PrometheusMetrics metrics) {
  auto record = std::make_unique<const PrometheusMetrics>(std::move(metrics));
  std::lock_guard lock(gInstalledMu);
  // The release store pairs with the acquire load in CoreMetrics: a reader that sees the pointer
  // also sees the filled maps.
  gCore.store(record.get(), std::memory_order_release);
  installedRecords().push_back(std::move(record));
}

const PrometheusMetrics* CoreMetrics() { return gCore.load(std::memory_order_acquire); }

// Only the pointer is cleared; the record stays in installedRecords for readers that hold it.
void resetCoreMetricsForTesting() { gCore.store(nullptr, std::memory_order_release); }

namespace {
// A call before the instruments are installed (the planes start timing their work before the
// REST server installs them) is an ordering slip of the start, not an error; an unknown name once
// they are installed is one.
void notAvailable(const PrometheusMetrics* core, std::string_view why, std::string_view name) {
  if (core) log().error("metric not available ", why, name);
  else log().debug("metric not available ", why, name);
}
}  // namespace

void CounterInc(std::string_view name, const LabelValues& labelValues) {
  const PrometheusMetrics* core = CoreMetrics();
  const CounterVec* vec = core ? lookup(core->counters, name) : nullptr;
  if (!vec) {
    notAvailable(core, "no counter found with name ", name);
    return;
  }
  prometheus::Counter* series = nullptr;
  const BoundedLabel* bounded = nullptr;
  for (const auto& b : kBoundedLabels) {
    if (b.counter == name) bounded = &b;
  }
  // With too few values the bounded label is missing; the call then falls through to With, which
  // logs the mismatch.
  if (bounded && bounded->index < labelValues.view().size()) {
    std::vector<std::string_view> values(labelValues.view().begin(), labelValues.view().end());
    const std::string_view given = values[bounded->index];
    const std::string_view kind = bounded->value(given);
    // The full text survives only in this log line, since the label gets just its kind. A text
    // that is already its own kind, such as "success", is not logged.
    if (kind != given) log().warn(vec->name(), " ", vec->labelNames()[bounded->index], "=\"", kind, "\": ", given);
    values[bounded->index] = kind;
    // LabelValues holds views only, so values must live until With has copied them into labels.
    series = vec->With(LabelValues(std::span<const std::string_view>(values)));
  } else if (name == kFunctionCallCount) {
    // Always its three labels: missing values are empty, extra ones dropped.
    const auto given = labelValues.view();
    auto at = [&](size_t i) { return i < given.size() ? given[i] : std::string_view(); };
    series = vec->With({at(0), at(1), at(2)});
  } else {
    series = vec->With(labelValues);
  }
  if (series) series->Increment();
}

void GaugeSet(std::string_view name, const LabelValues& labelValues, double value) {
  const PrometheusMetrics* core = CoreMetrics();
  const GaugeVec* vec = core ? lookup(core->gauges, name) : nullptr;
  if (!vec) {
    notAvailable(core, "no gauge found with name ", name);
    return;
  }
  if (auto* series = vec->With(labelValues)) series->Set(value);
}

void SummaryObserve(std::string_view name, const LabelValues& labelValues, double value) {
  const PrometheusMetrics* core = CoreMetrics();
  const SummaryVec* vec = core ? lookup(core->summaries, name) : nullptr;
  if (!vec) {
    notAvailable(core, "no summary found with name ", name);
    return;
  }
  if (auto* series = vec->With(labelValues)) series->Observe(value);
}

void FunctionSummaryTimer::ObserveDuration() const {
  // steady_clock is monotonic, so a change of the wall clock cannot distort the figure. 250 ms are
  // recorded as 0.25, and each call adds one more observation.
  series_->Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
}

std::optional<FunctionSummaryTimer> NewTimerFunctionSummary(std::string_view function, const LabelValues& labelValues) {
  const PrometheusMetrics* core = CoreMetrics();
  const SummaryVec* vec = core ? lookup(core->summaries, kFunctionSummary) : nullptr;
  if (!vec) {
    // Logged as an error even before the installation, unlike the recording calls, which go
    // through notAvailable.
    log().error("NewTimerFunctionSummary functionName:", function, " err:", "no summary found with name ",
                kFunctionSummary);
    return std::nullopt;
  }
  const auto given = labelValues.view();
  prometheus::Summary* series = vec->With({function, given.empty() ? std::string_view() : given[0]});
  if (!series) return std::nullopt;
  // The start is read last, so the lookup is not part of the measured time.
  return FunctionSummaryTimer(*series, std::chrono::steady_clock::now());
}

ClockAndTimer NewClockStartAndNewTimerFunctionSummary(std::string_view function, const LabelValues& labelValues) {
  // Braced initializers run left to right: the clock starts before the timer, and it is made even
  // when the timer is absent.
  return {utils::Clock::started(std::string(function)), NewTimerFunctionSummary(function, labelValues)};
}

}  // namespace tolm::metrics
