/*
 * Turns the node's live state into three kinds of events and hands each, as JSON text, to the
 * mutable layer's event sender. The loops only keep time: when an event is due they call a send
 * function, which builds it from config, monitoring state and counters and passes it to one shared
 * send step. A connection event also needs a metrics snapshot. A Prometheus event takes a longer
 * path: the registry is first written as JSON text, then read back into the event's own types. A
 * failed send is logged and goes no further, so the loops carry on regardless.
 */
#include "src/telemetry/reports/reports.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <map>

#include "lib/base/clock.h"
#include "lib/base/format.h"
#include "lib/base/json/writer.h"
#include "lib/base/log.h"
#include "lib/base/ticker.h"
#include "lib/hoststats/hoststats.h"
#include "lib/openapi/client/json.h"
#include "src/config/config.h"
#include "src/config/state.h"
#include "src/contentnode/contribution/space.h"
#include "src/env/env.h"
#include "src/metrics/chunks.h"
#include "src/metrics/registry.h"
#include "src/metrics/snapshot/snapshot.h"
#include "src/monitoring/state.h"
#include "src/mutable/devices.h"
#include "src/mutable/state.h"

namespace tolm::metrics {
namespace {

using namespace std::chrono_literals;

base::Logger& log() { return base::logger("agent:metrics"); }

constexpr auto kConnectionTick = 100ms;
constexpr auto kConnectionWindow = 30s;
constexpr auto kHeartbeatPeriod = 60s;
constexpr auto kPrometheusPeriod = 300s;
// Atomic because a test may change it while a reporter thread is sending. It is read once per
// event, so a send under way keeps the limit it started with.
std::atomic<int64_t> gSendTimeoutMs{std::chrono::milliseconds(kEventSendTimeout).count()};

std::string lower(std::string s) {
  // tolower() is only defined for EOF and values that fit an unsigned char, so a char that is
  // negative has to be converted first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

template <typename Event>
base::Result<std::string> encode(const Event& event) {
  // The result of finish() is passed on as it is, so an encoding error reaches send() in the same
  // form as a sending error.
  openapi::JsonWriter w;
  writeJson(w, event);
  return w.finish();
}

template <typename Event>
void send(const Event& event) {
  auto text = encode(event);
  // Built on the background context, not the loop's, so cancelling a loop doesn't cut off an event
  // being sent; the loop returns once that send has succeeded, failed or run out of time.
  const base::CancelScope bounded(base::Context::background(), std::chrono::milliseconds(gSendTimeoutMs.load()));
  // When encoding failed, nothing is sent and its error takes the same path to the log as a
  // refused event.
  base::Result<void> sent = text ? mutablelayer::LogEventJson(bounded.ctx, *text)
                                 : base::Result<void>(std::unexpected(text.error()));
  if (!sent) log().errorf("unable to log connection event %s", sent.error().text());
}

int64_t elapsedMs(base::WallTime start) {
  // The integer division drops the fraction of a millisecond: 4,300,900,000 ns gives 4300.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base::clock().now() - start).count() / 1'000'000;
}

// Reads the counters in five separate calls with no lock held across them, so while chunks are
// moving the values may belong to slightly different moments.
tolmevents::UploadDownloadMetrics chunkCounters(const ChunkMetrics& m) {
  tolmevents::UploadDownloadMetrics out;
  out.TolmChunksDelay = m.TotalDelay();
  out.TolmChunksEfficiencyRatio = m.Efficiency();
  out.TolmChunksFailCount = m.FailCount();
  out.TolmChunksOkCount = m.SuccessCount();
  out.TolmChunksEfficiencyRatioOkCount = m.EfficiencyOkCount();
  return out;
}

std::string typeName(prometheus::MetricType t) {
  switch (t) {
    case prometheus::MetricType::Counter: return "COUNTER";
    case prometheus::MetricType::Gauge: return "GAUGE";
    case prometheus::MetricType::Summary: return "SUMMARY";
    case prometheus::MetricType::Histogram: return "HISTOGRAM";
    // Breaks out to the final return, which also catches values outside the cases above. With no
    // default label, a compiler can warn when an enumerator isn't handled.
    case prometheus::MetricType::Untyped: break;
  }
  return "UNTYPED";
}

// The one place where metric doubles become text, so map keys and values share a form: 1500000
// gives "1.5e+06", 123456 stays "123456".
std::string number(double v) { return base::sprintf("%v", v); }

double getValue(prometheus::MetricType t, const prometheus::ClientMetric& m) {
  switch (t) {
    case prometheus::MetricType::Gauge: return m.gauge.value;
    case prometheus::MetricType::Counter: return m.counter.value;
    case prometheus::MetricType::Untyped: return m.untyped.value;
    // Summaries and histograms have no single value; writeMember() handles both before it would
    // call this.
    default: return 0;
  }
}

// Leaves the key out altogether for an empty map. Entries come out in text order of their keys,
// not numeric order: bounds 5 and 10 are written as "10", then "5".
void writeStringMap(base::json::Writer& w, std::string_view key, const std::map<std::string, std::string>& m) {
  if (m.empty()) return;
  w.key(key).beginObject();
  for (const auto& [k, v] : m) w.key(k).value(v);
  w.endObject();
}

void writeMember(base::json::Writer& w, prometheus::MetricType type, const prometheus::ClientMetric& m) {
  w.beginObject();
  std::map<std::string, std::string> labels;
  // Going through a map sorts the labels by name, whatever order the registry gave them; if a name
  // came twice, the last value would win.
  for (const auto& l : m.label) labels[l.name] = l.value;
  writeStringMap(w, "labels", labels);
  // A timestamp of 0 counts as "none".
  if (m.timestamp_ms != 0) w.key("timestamp_ms").value(std::to_string(m.timestamp_ms));
  if (type == prometheus::MetricType::Summary) {
    std::map<std::string, std::string> quantiles;
    for (const auto& q : m.summary.quantile) quantiles[number(q.quantile)] = number(q.value);
    writeStringMap(w, "quantiles", quantiles);
    w.key("count").value(std::to_string(m.summary.sample_count));
    w.key("sum").value(number(m.summary.sample_sum));
  } else if (type == prometheus::MetricType::Histogram) {
    std::map<std::string, std::string> buckets;
    // Counts are cumulative: a bucket with bound 30 and count 7 becomes "30":"7", meaning 7
    // samples of at most 30.
    for (const auto& b : m.histogram.bucket) {
      if (std::isinf(b.upper_bound) && b.upper_bound > 0) continue;  // implied by "count"
      buckets[number(b.upper_bound)] = std::to_string(b.cumulative_count);
    }
    writeStringMap(w, "buckets", buckets);
    w.key("count").value(std::to_string(m.histogram.sample_count));
    w.key("sum").value(number(m.histogram.sample_sum));
  } else {
    // What is left here is a counter, a gauge or an untyped metric, each with one number.
    w.key("value").value(number(getValue(type, m)));
  }
  w.endObject();
}

}  // namespace

std::string connectionStatusWord(std::string_view status) {
  if (status == monitoring::READY) return "ready";
  if (status == monitoring::READY_LIMITED) return "limited";
  return "fail";
}

// ---- Connection event ----

void MonitorAndLogConnectionEvent(const base::Context& ctx) {
  const base::WallTime start = base::clock().now();
  const base::WallTime deadline = start + kConnectionWindow;
  base::WallTime nextTick = start + kConnectionTick;
  // 0 can serve as the "none yet" mark because the status is first looked at 100 ms after the
  // start, so a measured delay is larger.
  int64_t delay = 0;  // none yet
  while (true) {
    const base::WallTime now = base::clock().now();
    // Sleeps to whichever comes first, so the event isn't held up by a tick that falls after the
    // deadline.
    const base::WallTime wake = std::min(nextTick, deadline);
    // A sleep cut short by `ctx` ends the reporter without sending an event.
    if (now < wake && !base::clock().sleepFor(ctx, wake - now)) return;
    const base::WallTime woke = base::clock().now();
    // Checked before the tick: at 30 s both fall together, and the deadline wins without another
    // status poll. The event itself still reads the status at that moment.
    if (woke >= deadline) {
      if (delay == 0) delay = elapsedMs(start);
      SendConnectionEvent(static_cast<int32_t>(delay));
      return;
    }
    // A wake-up before the tick goes back to sleep for the rest. After a late one, the loop below
    // skips the missed ticks: waking at 350 ms with the 100 ms tick due moves the next to 400 ms,
    // so there is one poll and no burst.
    if (woke < nextTick) continue;
    while (nextTick <= woke) nextTick += kConnectionTick;
    // Once the delay is known it is kept, even if the node stops being ready later; the loop then
    // only waits for the deadline.
    if (delay != 0) continue;
    const std::string status = monitoring::GetStorageStatus();
    // The delay is that of the tick that saw the status, so it can be up to about 100 ms late:
    // ready at 4250 ms is reported as 4300.
    if (status == monitoring::READY || status == monitoring::READY_LIMITED) delay = elapsedMs(start);
  }
}

// Mixes two sources: class, network, space and host figures come from `snapshot`, while the node
// ids, user id and storage status are read live.
tolmevents::ConnectionEvent buildConnectionEvent(const tolmtypes::TolmAgentMetrics& snapshot, int32_t delayMs) {
  const auto& app = snapshot.application_metrics();
  const auto& host = snapshot.host_system_metrics();
  const config::AgentConfigStruct cfg = config::AgentConfig();
  tolmevents::ConnectionEvent e;
  e.TolmSource = "agent";
  e.TolmSourceVersion = std::string(env::AgentVersion);
  e.HostOsVersion = "";
  e.Type = "connection";
  e.TolmClass = app.class_();
  e.TolmConnectionDelayMs = delayMs;
  e.TolmConnectionStatus = connectionStatusWord(monitoring::GetStorageStatus());
  e.TolmControlPlaneConfiguredDhtMode = lower(app.control_plane_node_configured_dht_mode());
  e.TolmControlPlaneNatDeviceType = lower(app.control_plane_node_nat_device_type());
  e.TolmControlPlaneNatTransportProtocol = lower(app.control_plane_node_nat_transport_protocol());
  // A node id that isn't configured is sent as an empty string.
  e.TolmControlPlaneNodeId = cfg.ControlPlaneNodeId.value_or("");
  e.TolmControlPlaneOperatingDhtMode = lower(app.control_plane_node_operating_dht_mode());
  e.TolmControlPlaneReachability = lower(app.control_plane_node_network_reachability());
  e.TolmDataPlaneConfiguredDhtMode = lower(app.data_plane_node_configured_dht_mode());
  e.TolmDataPlaneNatDeviceType = lower(app.data_plane_node_nat_device_type());
  e.TolmDataPlaneNatTransportProtocol = lower(app.data_plane_node_nat_transport_protocol());
  e.TolmDataPlaneNodeId = cfg.DataPlaneNodeId.value_or("");
  e.TolmDataPlaneOperatingDhtMode = lower(app.data_plane_node_operating_dht_mode());
  e.TolmDataPlaneReachability = lower(app.data_plane_node_network_reachability());
  e.TolmUserContributedBytesCount = static_cast<int64_t>(app.claimed_contributed_space());
  e.TolmUserEffectiveContributedBytesCount = static_cast<int64_t>(app.claimed_effective_contributed_space());
  e.TolmUserId = mutablelayer::CurrentUserID();
  // Only "amd64" is renamed, to the word the heartbeat uses too; other architectures pass through
  // unchanged.
  e.HostCpuArch = host.cpu_arch() == "amd64" ? "x86-64" : host.cpu_arch();
  e.HostCpuCachesizeBytesAvg = host.cpu_average_cache_size();  // KiB, as the snapshot holds it
  e.HostCpuCount = host.cpu_total();
  // Drops the fraction: 2899.97 becomes 2899.
  e.HostCpuFrequencyAvg = static_cast<int64_t>(std::trunc(host.cpu_average_frequency()));
  e.HostCpuLoad15Avg = static_cast<float>(host.cpu_load_15());
  e.HostCpuLoad1Avg = static_cast<float>(host.cpu_load_1());
  e.HostCpuLoad5Avg = static_cast<float>(host.cpu_load_5());
  e.HostDiskAvailableBytesCount = static_cast<int64_t>(app.available_data_location_directory_space());
  e.HostDiskTotalBytesCount = static_cast<int64_t>(app.total_data_location_directory_space());
  e.HostMachineId = host.machine_id();
  e.HostOs = host.operating_system();
  e.HostRamAvailableBytesCount = static_cast<int64_t>(host.memory_available());
  e.HostRamTotalBytesCount = static_cast<int64_t>(host.memory_total());
  e.HostUptime = static_cast<int64_t>(host.uptime());
  return e;
}

void SendConnectionEvent(int32_t delayMs) {
  auto snapshot = GetTolmAgentMetricsWithoutFailOnSpeedTest();
  // Without a snapshot there is no event at all, and as MonitorAndLogConnectionEvent() calls this
  // once and returns, it isn't tried again there.
  if (!snapshot) {
    log().errorf("unable to get OS and Application metrics %s", snapshot.error().text());
    return;
  }
  send(buildConnectionEvent(*snapshot, delayMs));
}

// ---- Heartbeat ----

tolmevents::HeartbeatEvent buildHeartbeatEvent() {
  const config::AgentConfigStruct cfg = config::AgentConfig();
  const std::string nodeClass = cfg.Class.value_or("");
  int64_t contributed = 0;
  int64_t effective = 0;
  // For the classes accepted here, capacity is measured on the file system holding the data: total
  // blocks as contributed, used blocks as effective. With 1000 blocks of 4096 bytes and 250 free,
  // that is 4,096,000 and 3,072,000. Other classes report their claimed space.
  if (config::isTolmNodeClass(nodeClass)) {
    // A failing query reports nothing: both stay 0.
    if (auto fs = hoststats::fileSystemStats(cfg.DataLocation.value_or("")); fs) {
      contributed = static_cast<int64_t>(fs->blocks * fs->blockSize);
      effective = static_cast<int64_t>((fs->blocks - fs->freeBlocks) * fs->blockSize);
    }
  } else {
    contributed = static_cast<int64_t>(contribute::ClaimedContributedSpace());
    effective = contribute::EffectiveContributedSpace();
  }
  tolmevents::HeartbeatEvent e;
  e.TolmSource = "agent";
  e.TolmSourceVersion = std::string(env::AgentVersion);
  // A literal here, as is the CPU architecture below, so a heartbeat needs no host snapshot and
  // can't fail for lack of one.
  e.HostOs = "linux";
  e.Type = "heartbeat";
  e.Download = chunkCounters(DownloadChunkMetrics());
  e.TolmClass = nodeClass;
  e.TolmConnectionStatus = connectionStatusWord(monitoring::GetStorageStatus());
  e.TolmUserContributedBytesCount = contributed;
  e.TolmUserEffectiveContributedBytesCount = effective;
  e.TolmUserId = mutablelayer::CurrentUserID();
  e.HostCpuArch = "x86-64";
  e.HostMachineId = env::MachineID();
  e.Upload = chunkCounters(UploadChunkMetrics());
  return e;
}

void SendHeartbeat() { send(buildHeartbeatEvent()); }

void HeartbeatService(const base::Context& ctx) {
  // Reports are built and sent on this thread between waits. A send that uses up its 30 s limit
  // still fits in the 60 s period.
  base::Ticker ticker(kHeartbeatPeriod);
  while (ticker.wait(ctx)) SendHeartbeat();
}

// ---- Prometheus event ----

std::string exportFamiliesToJSON(const std::vector<prometheus::MetricFamily>& families) {
  base::json::Writer w;
  w.beginArray();
  for (const auto& f : families) {
    w.beginObject();
    w.key("name").value(f.name);
    w.key("help").value(f.help);
    w.key("type").value(typeName(f.type));
    // A family without members gets no "metrics" key, which reads back as an absent list and not
    // as an empty one.
    if (!f.metric.empty()) {
      w.key("metrics").beginArray();
      for (const auto& m : f.metric) writeMember(w, f.type, m);
      w.endArray();
    }
    w.endObject();
  }
  w.endArray();
  return w.str();
}

base::Result<std::string> ExportPrometheusToJSON() {
  auto families = gatherDefault();
  if (!families) return std::unexpected(families.error());
  return exportFamiliesToJSON(*families);
}

base::Result<std::vector<tolmevents::PrometheusMetricFamily>> decodePrometheusFamilies(std::string_view exportJson) {
  std::vector<tolmevents::PrometheusMetricFamily> families;
  // Decodes straight into `families`; on an error the partly filled list is dropped and only the
  // error is returned.
  if (auto decoded = openapi::decodeJson(exportJson, families, openapi::JsonReader::kNoBound); !decoded) {
    return std::unexpected(decoded.error());
  }
  return families;
}

void sendPrometheusMetricsAsEvent() {
  auto text = ExportPrometheusToJSON();
  if (!text) {
    log().error(text.error().text());
    log().errorf("unable to log connection event %s", text.error().text());
    return;
  }
  // The event takes its families from the export text, so each number in it keeps exactly the
  // textual form that ExportPrometheusToJSON() wrote.
  auto families = decodePrometheusFamilies(*text);
  if (!families) {
    log().errorf("unable to unmarshal json Prometheus metrics to PrometheusMetricFamily %s", families.error().text());
    return;
  }
  tolmevents::PrometheusEvent e;
  e.TolmSource = "agent";
  e.TolmSourceVersion = std::string(env::AgentVersion);
  e.HostOs = "linux";
  e.Type = "prometheus";
  e.TolmClass = config::AgentConfig().Class.value_or("");
  e.TolmUserId = mutablelayer::CurrentUserID();
  e.HostCpuArch = "x86-64";
  e.HostMachineId = env::MachineID();
  e.MetricFamilies = std::move(*families);
  send(e);
}

void HeartbeatForPrometheusMetricService(const base::Context& ctx) {
  base::Ticker ticker(kPrometheusPeriod);
  while (ticker.wait(ctx)) sendPrometheusMetricsAsEvent();
}

// Applies to the whole process until set again, so a test has to put kEventSendTimeout back.
void setEventSendTimeoutForTesting(std::chrono::milliseconds timeout) { gSendTimeoutMs = timeout.count(); }

}  // namespace tolm::metrics
