/*
 * Builds one metrics message from a host part and an application part. The host part runs first,
 * so a failed host read, or a required speed-test result that is absent, ends the call before the
 * application part starts. The application part has no error result: an absent queue or an
 * unanswered file-system query leaves its fields at zero. Each part is stamped as its own reading
 * begins, and the whole is stamped once both exist. The one piece of state kept here is the root
 * directory of the host statistics, which sits behind a mutex because snapshots may run on several
 * threads.
 */
#include "src/metrics/snapshot/snapshot.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/log.h"
#include "lib/hoststats/hoststats.h"
#include "src/config/state.h"
#include "src/contentnode/contribution/space.h"
#include "src/contentnode/shared/state.h"
#include "src/env/env.h"
#include "src/metrics/latest_result.h"
#include "src/metrics/pin_queue.h"
#include "src/metrics/timing.h"
#include "src/mutable/state.h"

namespace tolm::metrics {
namespace {

base::Logger& log() { return base::logger("agent:metrics"); }

// The cast truncates, so a time 1.9999 s after the epoch gives 1999 ms.
int64_t unixMillis(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
int64_t unixSeconds(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
// Goes through base::clock() so that a test can install its own clock and predict the stamps
// exactly.
int64_t nowMillis() { return unixMillis(base::clock().now()); }

std::mutex hostRootMu;
std::string hostRoot = "/";  // guarded by hostRootMu

// Returns a copy made under the lock, so a reader keeps a valid path even if the root is replaced
// while it works.
std::string currentHostRoot() {
  std::lock_guard lock(hostRootMu);
  return hostRoot;
}

// The platform's root address: the API base without its "/v1".
std::string platformRootApi() {
  std::string base = mutablelayer::platformApiBase();
  if (base.ends_with("/v1")) base.resize(base.size() - 3);
  return base;
}

// Hands the result back unchanged after logging a failure, so a host read can be logged and tested
// in a single expression. The error still has to be returned by the caller.
template <typename T>
base::Result<T> logged(base::Result<T> r) {
  if (!r) log().error(r.error().text());
  return r;
}

// The 24 figures of one plane, in field order from `firstField` on.
// One figure of a watcher's table; a scope or key the table does not hold reads 0. The caller
// holds the watcher's read lock.
int64_t figure(const p2p::shared::StatsTable& table, std::string_view scope, std::string_view key) {
  // Uses find at both levels because a lookup must not insert: the caller has a read lock, and
  // other readers may be walking the same table.
  auto s = table.find(scope);
  if (s == table.end()) return 0;
  auto k = s->second.find(key);
  return k == s->second.end() ? 0 : k->second;
}

// Copies one plane's figures into consecutive fields of the message, row i of the table going to
// field firstField + i. The order of the rows is therefore the mapping itself: moving or inserting
// a row sends figures to the wrong fields without an error. Row 5, the system MaxFDs, lands in
// field 7 when firstField is 2 and in field 31 when it is 26.
void readPlaneFigures(const p2p::shared::ResourceWatcher& watcher, TolmAgentResourceManagerMetrics& rm,
                      int firstField) {
  struct Figure {
    bool transient;
    std::string_view scope, key;
  };
  static constexpr Figure figures[] = {
      {false, "system-limits", "MaxConnsInbound"},    {false, "system-limits", "MaxConnsOutbound"},
      {false, "system-limits", "MaxStreamsInbound"},  {false, "system-limits", "MaxStreamsOutbound"},
      {false, "system-limits", "MaxMemory"},          {false, "system-limits", "MaxFDs"},
      {false, "conn-stats", "NumConnsInbound"},       {false, "conn-stats", "NumConnsOutbound"},
      {false, "conn-stats", "NumFDs"},                {false, "stream-stats", "NumStreamsInbound"},
      {false, "stream-stats", "NumStreamsOutbound"},  {false, "memory-stats", "CurrMemory"},
      {true, "transient-limits", "MaxConnsInbound"},  {true, "transient-limits", "MaxConnsOutbound"},
      {true, "transient-limits", "MaxStreamsInbound"}, {true, "transient-limits", "MaxStreamsOutbound"},
      {true, "transient-limits", "MaxMemory"},        {true, "transient-limits", "MaxFDs"},
      {true, "conn-stats", "NumConnsInbound"},        {true, "conn-stats", "NumConnsOutbound"},
      {true, "conn-stats", "NumFDs"},                 {true, "stream-stats", "NumStreamsInbound"},
      {true, "stream-stats", "NumStreamsOutbound"},   {true, "memory-stats", "CurrMemory"},
  };
  const auto* descriptor = rm.GetDescriptor();
  const auto* reflection = rm.GetReflection();
  // The bound is the number of rows above and has to change with it. Each number reached must be a
  // declared int64 field, since FindFieldByNumber gives null for an unknown number and SetInt64
  // accepts no other type.
  for (int i = 0; i < 24; ++i) {
    const auto* field = descriptor->FindFieldByNumber(firstField + i);
    const auto& table = figures[i].transient ? watcher.TransientStats : watcher.SystemStats;
    reflection->SetInt64(&rm, field, figure(table, figures[i].scope, figures[i].key));
  }
}

// The six holders are read one after another with no lock held here across them, so a report
// arriving in between can leave old and new values side by side in one snapshot.
void setConnectivity(TolmAgentApplicationMetrics& app) {
  namespace sh = p2p::shared;
  app.set_control_plane_node_network_reachability(sh::ControlPlaneNodeNetworkReachability.Get());
  app.set_control_plane_node_nat_device_type(sh::ControlPlaneNodeNatDeviceType.Get());
  app.set_control_plane_node_nat_transport_protocol(sh::ControlPlaneNodeNatTransportProtocol.Get());
  app.set_control_plane_node_configured_dht_mode(sh::ControlPlaneNodeConfiguredDhtMode.Get());
  app.set_control_plane_node_operating_dht_mode(sh::ControlPlaneNodeOperatingDhtMode.Get());
  app.set_control_plane_node_total_reachable_advertised_addrs(sh::ControlPlaneNodeTotalReachableAdvertisedAddrs.Get());
}

void setDataPlaneConnectivity(TolmAgentApplicationMetrics& app) {
  namespace sh = p2p::shared;
  app.set_data_plane_node_network_reachability(sh::DataPlaneNodeNetworkReachability.Get());
  app.set_data_plane_node_nat_device_type(sh::DataPlaneNodeNatDeviceType.Get());
  app.set_data_plane_node_nat_transport_protocol(sh::DataPlaneNodeNatTransportProtocol.Get());
  app.set_data_plane_node_configured_dht_mode(sh::DataPlaneNodeConfiguredDhtMode.Get());
  app.set_data_plane_node_operating_dht_mode(sh::DataPlaneNodeOperatingDhtMode.Get());
  app.set_data_plane_node_total_reachable_advertised_addrs(sh::DataPlaneNodeTotalReachableAdvertisedAddrs.Get());
}

// Stops at the first read that fails and drops what was gathered so far. The speed-test result is
// looked up last, so when a host read fails as well, the caller gets the host error.
base::Result<TolmAgentHostSystemMetrics> hostSystemMetrics(bool failOnMissingSpeedTest) {
  TolmAgentHostSystemMetrics host;
  host.set_timestamp(nowMillis());
  const hoststats::Reader reader(currentHostRoot());
  auto name = logged(reader.hostname());
  if (!name) return std::unexpected(name.error());
  host.set_hostname(*name);
  host.set_machine_id(env::MachineID());
  host.set_cpu_arch("amd64");

  auto cpus = logged(reader.cpuInfo());
  if (!cpus) return std::unexpected(cpus.error());
  // An empty list is turned into an error here because the averages below divide by the number of
  // processors.
  if (cpus->empty()) {
    log().error(ErrNoProcessor.text());
    return std::unexpected(ErrNoProcessor);
  }
  double mhz = 0;
  int64_t cacheKiB = 0;
  for (const auto& cpu : *cpus) {
    mhz += cpu.mhz;
    cacheKiB += cpu.cacheSizeKiB;
  }
  const auto count = static_cast<int32_t>(cpus->size());
  host.set_cpu_total(count);
  // The frequency is a floating-point mean, while the cache size below is an integer division that
  // drops the remainder: 9200 MHz over 4 processors gives 2300, and 2561 KiB over 4 gives 640.
  host.set_cpu_average_frequency(mhz / static_cast<double>(count));
  host.set_cpu_average_cache_size(static_cast<int32_t>(cacheKiB) / count);
  // The first processor's flags stand for the whole host; flags of the others are not compared or
  // merged.
  for (const auto& flag : cpus->front().flags) host.add_cpu_flags(flag);

  auto load = logged(reader.loadAverage());
  if (!load) return std::unexpected(load.error());
  host.set_cpu_load_1(load->load1);
  host.set_cpu_load_5(load->load5);
  host.set_cpu_load_15(load->load15);

  auto info = logged(reader.hostInfo());
  if (!info) return std::unexpected(info.error());
  host.set_operating_system(info->os);

  auto uptime = logged(reader.uptime());
  if (!uptime) return std::unexpected(uptime.error());
  host.set_uptime(*uptime);

  auto memory = logged(reader.virtualMemory());
  if (!memory) return std::unexpected(memory.error());
  host.set_memory_total(memory->total);
  host.set_memory_used(memory->used);
  host.set_memory_available(memory->available);
  host.set_memory_usage(memory->usedPercent);

  const auto latest = LatestTolmAgentSpeedTestResult();  // one read of the published record
  if (!latest) {
    if (failOnMissingSpeedTest) return std::unexpected(ErrNoSpeedTestResult);
    // The field stays unset rather than being filled with an empty result, so a consumer can tell
    // that there is no measurement.
    return host;
  }
  *host.mutable_latest_speed_test_result() = *latest;
  return host;
}

TolmAgentApplicationMetrics applicationMetrics() {
  FunctionTiming timing("metrics.getTolmAgentApplicationMetrics");
  // Class, node ids and data location below come from this one local value, not from a fresh call
  // for each.
  const auto config = config::AgentConfig();
  TolmAgentApplicationMetrics app;
  app.set_timestamp(nowMillis());
  app.set_version(std::string(env::AgentVersion));
  app.set_class_(config.Class.value_or(""));
  app.set_contributing_account_id(mutablelayer::CurrentUserID());
  // Both times are cut to whole seconds before the subtraction, so the result can differ from the
  // elapsed time by a fraction of a second: a start at 10.9 s read at 12.1 s gives 2.
  app.set_uptime(unixSeconds(base::clock().now()) - unixSeconds(env::AgentStartTime()));
  app.set_tolm_platform_root_api(platformRootApi());

  app.set_control_plane_node_id(config.ControlPlaneNodeId.value_or(""));
  setConnectivity(app);
  app.set_data_plane_node_id(config.DataPlaneNodeId.value_or(""));
  setDataPlaneConnectivity(app);

  const ContributedSpaceFields space =
      contributedSpaceFields(contribute::ClaimedContributedSpace(), contribute::EffectiveContributedSpace());
  app.set_claimed_contributed_space(space.Claimed);
  app.set_claimed_effective_contributed_space(space.Effective);
  app.set_claimed_available_contributed_space(space.Available);
  app.set_claimed_usage_contributed_space(space.Usage);

  const std::string location = config.DataLocation.value_or(config::TolmPath());
  // A failed query does not fail the snapshot: the four fields simply keep their zero defaults.
  if (auto fs = hoststats::fileSystemStats(location); fs) {
    const DataLocationSpace s = dataLocationSpace(fs->blocks, fs->freeBlocks, fs->availableBlocks, fs->blockSize);
    app.set_total_data_location_directory_space(s.Total);
    app.set_used_data_location_directory_space(s.Used);
    app.set_available_data_location_directory_space(s.Available);
    app.set_usage_data_location_directory_space(s.Usage);
  }

  // The control plane's watcher stays read-locked to the end; the content node's watcher is
  // refreshed (under its own write lock) and then read-locked to the end too.
  auto& controlWatcher = p2p::shared::ControlPlaneResourceWatcher;
  auto& dataWatcher = p2p::shared::DataPlaneResourceWatcher;
  std::shared_lock controlLock(controlWatcher);
  auto* rm = app.mutable_resource_manager_metrics();
  // Fills fields 2 to 25; the data plane's call below continues with 26 to 49.
  readPlaneFigures(controlWatcher, *rm, 2);
  // Has to run before dataLock is taken: the refresh needs the write lock of that same watcher and
  // could not get it while this thread held the read lock.
  p2p::shared::UpdateResourceWatcher();
  std::shared_lock dataLock(dataWatcher);
  readPlaneFigures(dataWatcher, *rm, 26);
  rm->set_timestamp(nowMillis());
  // Length and counters are fetched by separate calls, so while the queue is in use the length
  // need not equal enqueued minus dequeued.
  if (const auto queue = CidToPin()) {
    app.set_num_cid_to_pin_queue(static_cast<int64_t>(queue->Length()));
    app.set_cid_to_pin_enqueue_count(queue->EnqueueCount());
    app.set_cid_to_pin_dequeue_count(queue->DequeueCount());
  }
  return app;
}

base::Result<TolmAgentMetrics> snapshot(bool failOnMissingSpeedTest) {
  // Calls the public function rather than hostSystemMetrics so that the host part is timed here as
  // well.
  auto host = GetTolmAgentHostSystemMetrics(failOnMissingSpeedTest);
  if (!host) return std::unexpected(host.error());
  TolmAgentApplicationMetrics app = applicationMetrics();
  TolmAgentMetrics m;
  *m.mutable_host_system_metrics() = std::move(*host);
  *m.mutable_application_metrics() = std::move(app);
  m.set_timestamp(nowMillis());
  return m;
}

}  // namespace

base::Result<TolmAgentMetrics> GetTolmAgentMetrics() {
  FunctionTiming timing("metrics.GetTolmAgentMetrics");
  return snapshot(true);
}

base::Result<TolmAgentMetrics> GetTolmAgentMetricsWithoutFailOnSpeedTest() { return snapshot(false); }

base::Result<TolmAgentHostSystemMetrics> GetTolmAgentHostSystemMetrics(bool failOnMissingSpeedTest) {
  FunctionTiming timing("metrics.GetTolmAgentHostSystemMetrics");
  return hostSystemMetrics(failOnMissingSpeedTest);
}

// An offer of 10 GiB with 4 GiB in use leaves 6 GiB and a usage of 40. The usage is not capped: 3
// GiB used of a 2 GiB offer reads 150, with nothing available.
ContributedSpaceFields contributedSpaceFields(uint64_t offered, int64_t effective) {
  ContributedSpaceFields f;
  f.Claimed = offered;
  // A negative count would wrap in an unsigned field: it is reported as 0.
  f.Effective = effective > 0 ? static_cast<uint64_t>(effective) : 0;
  // The comparison comes first because the unsigned subtraction would wrap to a huge number when
  // more is used than offered.
  f.Available = offered > f.Effective ? offered - f.Effective : 0;
  // The used part as a percentage of the offer; 0 without an offer.
  f.Usage = offered ? static_cast<double>(f.Effective) / static_cast<double>(offered) * 100.0 : 0;
  return f;
}

// With 1000 blocks of 4096 bytes, 250 free and 200 available, the total is 4096000 bytes, used
// 3072000, available 819200 and the usage 0.75. Used and available need not add up to the total,
// as free blocks may be more than the available ones. The usage is a fraction here, whereas
// contributedSpaceFields gives a percentage.
DataLocationSpace dataLocationSpace(uint64_t blocks, uint64_t freeBlocks, uint64_t availableBlocks, uint64_t blockSize) {
  DataLocationSpace s;
  s.Total = blocks * blockSize;
  s.Used = (blocks > freeBlocks ? blocks - freeBlocks : 0) * blockSize;
  s.Available = availableBlocks * blockSize;
  // Computed in single precision, as every agent of the network computes it.
  s.Usage = s.Total ? static_cast<double>(static_cast<float>(s.Used) / static_cast<float>(s.Total)) : 0;
  return s;
}

void setHostStatsRootForTesting(std::string root) {
  std::lock_guard lock(hostRootMu);
  hostRoot = root.empty() ? "/" : std::move(root);
}

// The planes' holders, the pin queue and the speed-test result are not touched; a test resets
// those through their own functions.
void resetSnapshotSourcesForTesting() { setHostStatsRootForTesting(""); }

}  // namespace tolm::metrics
