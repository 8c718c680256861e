/*
 * Sums agent snapshots into labelled Prometheus gauges and a summary message in one pass over the
 * directory. The two map overloads only build a list of id and pointer pairs; the vector overload
 * does the work. It removes the series of the previous run, finds or creates the gauges of each
 * agent's label set, adds the agent's values, then sets the three unlabelled gauges and renders
 * the registry. The remembered series are shared between runs without a lock, which is why runs
 * must follow one another.
 */
#include "src/metrics/network/network.h"

#include <prometheus/family.h>
#include <prometheus/gauge.h>

#include <array>
#include <chrono>
#include <unordered_map>

#include "lib/base/clock.h"
#include "lib/base/log.h"
#include "src/config/config.h"
#include "src/metrics/exposition/exposition.h"
#include "src/metrics/timing.h"

namespace tolm::metrics {
namespace {

using prometheus::Family;
using prometheus::Gauge;
using prometheus::Labels;

base::Logger& log() { return base::logger("agent:metrics"); }

// The twelve vectors, in registration order; the value each adds per agent.
enum Vector {
  // The values are array indexes into kVectors, the registry's vectors and series, and the
  // per-label-set arrays, so a new entry needs its row at the same position in kVectors.
  TotalNodes,
  ClaimedContributedSpace,
  ClaimedEffectiveContributedSpace,
  TotalDataLocationDirectorySpace,
  UsedDataLocationDirectorySpace,
  DownloadSpeed,
  UploadSpeed,
  CpuTotal,
  CpuAverageFrequencyTotal,
  CpuAverageCacheSizeTotal,
  MemoryTotal,
  MemoryUsed,
  // Must stay last: its value is the number of vectors and sizes all arrays indexed by Vector.
  VectorCount,
};

struct VectorSpec {
  const char* name;
  const char* help;
};
// Rows follow the order of Vector, so DownloadSpeed, with value 5, names the sixth row. A missing
// row would still compile and leave null strings for the registry constructor to use.
constexpr VectorSpec kVectors[VectorCount] = {
    {"tolm_network_total_nodes", "Total number of nodes"},
    {"tolm_network_claimed_contributed_space", "Total amount in bytes of claimed contributed space"},
    {"tolm_network_claimed_effective_contributed_space", "Total amount in bytes of claimed effective contributed space"},
    {"tolm_network_total_data_location_directory_space",
     "Total amount in bytes of storage space for the data location directory (all nodes)"},
    {"tolm_network_used_data_location_directory_space",
     "Used amount in bytes of storage space for the data location directory (all nodes)"},
    {"tolm_network_download_speed", "Aggregated node download speed"},
    {"tolm_network_upload_speed", "Aggregated node upload speed"},
    {"tolm_network_cpu_total", "Aggregated node total CPU"},
    {"tolm_network_cpu_average_frequency_total", "Aggregated node total average CPU frequency (in Mhz)"},
    {"tolm_network_cpu_average_cache_size_total", "Aggregated node total average CPU cache size (in kibibyte)"},
    {"tolm_network_memory_total", "Aggregated node total memory"},
    {"tolm_network_memory_used", "Aggregated node memory used"},
};

// The network registry and its instruments. The series added to the vectors are remembered so
// that the next aggregation can remove them; only the aggregation (one activity) touches them.
struct NetworkRegistry {
  // The twelve vectors start without a series, because their label values are known only once
  // agents are read. The other three have no labels, so Add({}) creates their single gauge here
  // and its pointer stays usable for good.
  NetworkRegistry() {
    for (int i = 0; i < VectorCount; ++i) {
      vectors[i] = &prometheus::BuildGauge().Name(kVectors[i].name).Help(kVectors[i].help).Register(registry);
    }
    averageTimestamp = &prometheus::BuildGauge()
                            .Name("tolm_network_average_node_metrics_timestamp")
                            .Help("An average of the timestamps for all the node metrics")
                            .Register(registry)
                            .Add({});
    aggregationTimestamp = &prometheus::BuildGauge()
                                .Name("tolm_network_node_metrics_aggregation_timestamp")
                                .Help("A timestamp of when the last node metrics aggregation was performed")
                                .Register(registry)
                                .Add({});
    aggregationTime = &prometheus::BuildGauge()
                           .Name("tolm_network_node_metrics_aggregation_time")
                           .Help("The time it took in milliseconds to perform the last node metrics aggregation")
                           .Register(registry)
                           .Add({});
  }

  // Owns the families and gauges; the pointers below only refer into it.
  prometheus::Registry registry;
  Family<Gauge>* vectors[VectorCount] = {};
  // Holds each gauge once per label set, indexed by Vector. Remove destroys the gauge, so a list
  // must be cleared right after its gauges are removed.
  std::vector<Gauge*> series[VectorCount];  // written by the aggregation only
  Gauge* averageTimestamp = nullptr;
  Gauge* aggregationTimestamp = nullptr;
  Gauge* aggregationTime = nullptr;
};

// The first caller builds the registry; initialisation of the local static runs once even if
// several threads arrive together.
NetworkRegistry& networkRegistry() {
  static auto* r = new NetworkRegistry();  // lives for the whole process
  return *r;
}

// Uses the same fourteen properties as labelKey. A property added here but not there would give
// agents with different labels the same key, and their values would land in the series of
// whichever agent came first.
Labels labelsOf(const tolmtypes::TolmAgentMetrics& m) {
  const auto& app = m.application_metrics();
  const auto& host = m.host_system_metrics();
  return {
      {"class", app.class_()},
      {"agent_version", app.version()},
      {"cpu_arch", host.cpu_arch()},
      {"operating_system", host.operating_system()},
      {"control_plane_node_network_reachability", app.control_plane_node_network_reachability()},
      {"control_plane_node_nat_device_type", app.control_plane_node_nat_device_type()},
      {"control_plane_node_nat_transport_protocol", app.control_plane_node_nat_transport_protocol()},
      {"control_plane_node_configured_dht_mode", app.control_plane_node_configured_dht_mode()},
      {"control_plane_node_operating_dht_mode", app.control_plane_node_operating_dht_mode()},
      {"data_plane_node_network_reachability", app.data_plane_node_network_reachability()},
      {"data_plane_node_nat_device_type", app.data_plane_node_nat_device_type()},
      {"data_plane_node_nat_transport_protocol", app.data_plane_node_nat_transport_protocol()},
      {"data_plane_node_configured_dht_mode", app.data_plane_node_configured_dht_mode()},
      {"data_plane_node_operating_dht_mode", app.data_plane_node_operating_dht_mode()},
  };
}

// The fourteen label values run together, each after its length: equal keys mean equal label sets.
std::string labelKey(const tolmtypes::TolmAgentMetrics& m) {
  const auto& app = m.application_metrics();
  const auto& host = m.host_system_metrics();
  std::string key;
  // The length prefix keeps neighbouring values apart: "ab" and "c" give "2:ab1:c", while "a" and
  // "bc" give "1:a2:bc"; plain joining would make both "abc".
  for (const std::string* v : {&app.class_(), &app.version(), &host.cpu_arch(), &host.operating_system(),
                               &app.control_plane_node_network_reachability(), &app.control_plane_node_nat_device_type(),
                               &app.control_plane_node_nat_transport_protocol(),
                               &app.control_plane_node_configured_dht_mode(), &app.control_plane_node_operating_dht_mode(),
                               &app.data_plane_node_network_reachability(), &app.data_plane_node_nat_device_type(),
                               &app.data_plane_node_nat_transport_protocol(), &app.data_plane_node_configured_dht_mode(),
                               &app.data_plane_node_operating_dht_mode()}) {
    key += std::to_string(v->size());
    key += ':';
    key += *v;
  }
  return key;
}

}  // namespace

prometheus::Registry& TolmNetworkPrometheusRegistry() { return networkRegistry().registry; }

NetworkMetrics BuildTolmNetworkMetricsForPrometheus(const std::vector<DirectoryEntry>& directory,
                                                    int64_t aggregationTime) {
  FunctionTiming timing("metrics.BuildTolmNetworkMetricsForPrometheus");
  log().info("building aggregated summed prometheus network metrics...");
  // Stands before the removal, so the gauges of the last run survive, and guarantees at least one
  // agent for the division that yields the average timestamp.
  if (directory.empty()) return {};

  NetworkRegistry& r = networkRegistry();
  for (int i = 0; i < VectorCount; ++i) {
    // Series are removed, not set to zero, so that a label combination no agent has any more
    // disappears from the output. Add returns the existing gauge for a known label set, so a
    // series left behind would also carry its old sum into the new one.
    for (Gauge* g : r.series[i]) r.vectors[i]->Remove(g);
    r.series[i].clear();
  }
  r.averageTimestamp->Set(0);

  std::map<std::string, uint64_t, std::less<>> classCounts;
  // Starts the configured classes at zero. A class outside this list gets its own entry when first
  // counted in the loop.
  for (auto c : config::AllNodeClasses) classCounts[std::string(c)] = 0;
  uint64_t total = 0;
  __int128 timestampSum = 0;  // peers choose their timestamps: no sum of them may overflow
  uint64_t agents = 0;
  auto nodes = std::make_shared<TolmNetworkNodes>();
  // Valid for this call only, since the next run removes the gauges it points to.
  std::unordered_map<std::string, std::array<Gauge*, VectorCount>> seriesOf;
  seriesOf.reserve(64);

  for (const auto& [id, metrics] : directory) {
    log().infof("Adding metrics for peer %s to total sums...", id);
    // Dereferenced without a check, so each entry must hold a snapshot; the shared-pointer
    // overload replaces null ones beforehand.
    const tolmtypes::TolmAgentMetrics& m = *metrics;
    const auto& app = m.application_metrics();
    const auto& host = m.host_system_metrics();
    const auto& speed = host.latest_speed_test_result();
    timestampSum += m.timestamp();

    // One lookup per agent: the twelve series of its label set, made at its first agent.
    const std::string key = labelKey(m);
    auto found = seriesOf.find(key);
    // Three agents, two of them with equal labels, create two sets of twelve gauges: the second
    // agent of the pair finds the key and adds to the gauges already made.
    if (found == seriesOf.end()) {
      const Labels labels = labelsOf(m);
      std::array<Gauge*, VectorCount> made{};
      for (int v = 0; v < VectorCount; ++v) {
        made[v] = &r.vectors[v]->Add(labels);
        // Remembered for removal at the start of the next run.
        r.series[v].push_back(made[v]);
      }
      found = seriesOf.emplace(key, made).first;
    }
    const std::array<Gauge*, VectorCount>& series = found->second;
    auto add = [&](Vector v, double value) { series[v]->Increment(value); };
    add(TotalNodes, 1);
    // Counts by the class text as reported. A class other than the five copied into the statistics
    // still raises the total, so the total can exceed the sum of those five.
    ++classCounts[app.class_()];
    ++total;

    auto* info = nodes->add_nodes();
    info->set_class_(app.class_());
    // Zero or less is stored as 0; cast directly to the unsigned field, an integer -1 would become
    // 18446744073709551615.
    info->set_uptime(app.uptime() > 0 ? static_cast<uint64_t>(app.uptime()) : 0);
    info->set_control_plane_node_id(app.control_plane_node_id());
    info->set_data_plane_node_id(app.data_plane_node_id());
    info->set_latitude(speed.client_latitude());
    info->set_longitude(speed.client_longitude());

    // Gauges hold doubles, so byte sums are exact up to 2^53 and may be rounded beyond that.
    add(ClaimedContributedSpace, static_cast<double>(app.claimed_contributed_space()));
    add(ClaimedEffectiveContributedSpace, static_cast<double>(app.claimed_effective_contributed_space()));
    add(TotalDataLocationDirectorySpace, static_cast<double>(app.total_data_location_directory_space()));
    add(UsedDataLocationDirectorySpace, static_cast<double>(app.used_data_location_directory_space()));
    add(DownloadSpeed, speed.download_speed());
    add(UploadSpeed, speed.upload_speed());
    add(CpuTotal, static_cast<double>(host.cpu_total()));
    // The averages are summed, not averaged again: two agents with equal labels at 2000 and 3000
    // give 5000, and dividing by the node count of the same labels gives the mean of 2500.
    add(CpuAverageFrequencyTotal, host.cpu_average_frequency());
    add(CpuAverageCacheSizeTotal, static_cast<double>(host.cpu_average_cache_size()));
    add(MemoryTotal, static_cast<double>(host.memory_total()));
    add(MemoryUsed, static_cast<double>(host.memory_used()));
    log().infof("Done adding metrics for peer %s to total sums...", id);
    ++agents;
  }

  // Read once after the loop, so the gauge and the summary carry the same time, that of the
  // finished sums.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::clock().now().time_since_epoch()).count();
  r.aggregationTimestamp->Set(static_cast<double>(now));
  // Both operands become floating point before the division, which keeps the fraction: timestamps
  // 1000 and 2001 average to 1500.5.
  r.averageTimestamp->Set(static_cast<double>(static_cast<long double>(timestampSum) / static_cast<long double>(agents)));
  r.aggregationTime->Set(static_cast<double>(aggregationTime));

  auto* stats = nodes->mutable_statistics();
  // Indexing inserts a zero for a class that is missing from the map, so these reads work even if
  // the configured list lacks one of the names.
  stats->set_super(classCounts["super"]);
  stats->set_storage(classCounts["storage"]);
  stats->set_provider(classCounts["provider"]);
  stats->set_consumer(classCounts["consumer"]);
  stats->set_user(classCounts["user"]);
  stats->set_total(total);
  nodes->set_timestamp(now);

  NetworkMetrics out;
  // The local pointer is null after this move, so the summary has to be complete by now.
  out.Nodes = std::move(nodes);
  // Rendered after the three unlabelled gauges are set, so that the text carries this run's values
  // for them too.
  auto text = GatherPrometheusMetricsAsString(r.registry);
  log().info("done building aggregated summed prometheus network metrics");
  if (text) out.PrometheusText = std::move(*text);
  else out.Error = text.error();
  return out;
}

NetworkMetrics BuildTolmNetworkMetricsForPrometheus(const std::map<std::string, tolmtypes::TolmAgentMetrics>& directory,
                                                    int64_t aggregationTime) {
  std::vector<DirectoryEntry> entries;
  entries.reserve(directory.size());
  // The ids are copied but the snapshots are not: the entries point into the caller's map, which
  // must stay unchanged until the call returns.
  for (const auto& [id, m] : directory) entries.emplace_back(id, &m);
  return BuildTolmNetworkMetricsForPrometheus(entries, aggregationTime);
}

NetworkMetrics BuildTolmNetworkMetricsForPrometheus(
    const std::map<std::string, std::shared_ptr<tolmtypes::TolmAgentMetrics>>& directory, int64_t aggregationTime) {
  // Stands in for null snapshots, so such an agent still counts as one node, with default values,
  // and takes part in the average timestamp. Being static, it outlives the entries that point to
  // it.
  static const tolmtypes::TolmAgentMetrics empty;
  std::vector<DirectoryEntry> entries;
  entries.reserve(directory.size());
  for (const auto& [id, m] : directory) entries.emplace_back(id, m ? m.get() : &empty);
  return BuildTolmNetworkMetricsForPrometheus(entries, aggregationTime);
}

}  // namespace tolm::metrics
