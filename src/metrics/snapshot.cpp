/*
 * Builds the agent's metrics record from the host's statistics, the configuration and functions
 * that other parts install. The host half comes first because it can fail; the application half
 * cannot, and an absent source leaves zeros, empty values or unset fields. The installed functions
 * sit in one structure behind a mutex, and a reading works on a copy of it. The resource figures
 * are read in nested callbacks, so that both planes' watchers stay locked until the last of them
 * is written.
 */
#include "src/metrics/snapshot.h"

#include <chrono>
#include <mutex>

#include "lib/base/clock.h"
#include "lib/base/log.h"
#include "lib/hoststats/hoststats.h"
#include "src/config/state.h"
#include "src/env/env.h"
#include "src/metrics/speedtest.h"
#include "src/metrics/timing.h"
#include "src/mutable/state.h"

namespace tolm::metrics {
namespace {

base::Logger& log() { return base::logger("agent:metrics"); }

int64_t unixMillis(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
int64_t unixSeconds(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
int64_t nowMillis() { return unixMillis(base::clock().now()); }

// Any of these functions may be empty, so a reader has to test each one before calling it.
struct Sources {
  PlaneSources controlPlane;
  PlaneSources dataPlane;
  std::function<ContributedSpace()> contributedSpace;
  std::function<std::optional<PinQueueFigures>()> pinQueue;
  std::string hostRoot = "/";
};

std::mutex sourcesMu;
Sources sources;  // guarded by sourcesMu

// Returns a copy so that the sources run without sourcesMu held: they may take their own locks or
// be slow, and an installation meanwhile counts from the next copy on. The host and application
// halves each take their own copy.
Sources currentSources() {
  std::lock_guard lock(sourcesMu);
  return sources;
}

// The platform's root address: the API base without its "/v1".
std::string platformRootApi() {
  std::string base = mutablelayer::platformApiBase();
  // 3 is the length of "/v1": "x/v1" becomes "x", while "x/v1/" is left as it is.
  if (base.ends_with("/v1")) base.resize(base.size() - 3);
  return base;
}

// Hands the result back unchanged, so a caller can log a failure and still test and return it.
template <typename T>
base::Result<T> logged(base::Result<T> r) {
  if (!r) log().error(r.error().text());
  return r;
}

// Reads one watcher (an absent one reads 0 everywhere) and calls `then` while it stays read-locked.
void withWatcher(const ResourceWatcherReader& reader, const std::function<void(const ResourceFigure&)>& then) {
  if (reader) return reader(then);
  const ResourceFigure zero = [](bool, std::string_view, std::string_view) -> int64_t { return 0; };
  // The callback has to run even without a reader: the data plane is read inside the control
  // plane's callback and would otherwise be skipped along with it.
  then(zero);
}

// The 24 figures of one plane, in field order from `firstField` on.
void readPlaneFigures(const ResourceFigure& figure, TolmAgentResourceManagerMetrics& rm, int firstField) {
  struct Figure {
    bool transient;
    std::string_view scope, key;
  };
  // The row order is tied to the message's field numbers: row i goes to field firstField + i.
  // Inserting or moving a row would silently put figures into the wrong fields. Each half has 12
  // rows, first the system scope and then the transient one.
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
  for (int i = 0; i < 24; ++i) {
    // With firstField 2 the rows fill fields 2 to 25, with 26 they fill 26 to 49. Row 12 of the
    // second plane, the transient MaxConnsInbound, thus lands in field 38. All these fields must
    // exist and be int64, since SetInt64 does not convert.
    const auto* field = descriptor->FindFieldByNumber(firstField + i);
    reflection->SetInt64(&rm, field, figure(figures[i].transient, figures[i].scope, figures[i].key));
  }
}

// The message has a separate set of fields for each plane, so a figure added to PlaneConnectivity
// has to be set in both branches.
void setConnectivity(TolmAgentApplicationMetrics& app, bool controlPlane, const PlaneConnectivity& c) {
  if (controlPlane) {
    app.set_control_plane_node_network_reachability(c.NetworkReachability);
    app.set_control_plane_node_nat_device_type(c.NatDeviceType);
    app.set_control_plane_node_nat_transport_protocol(c.NatTransportProtocol);
    app.set_control_plane_node_configured_dht_mode(c.ConfiguredDhtMode);
    app.set_control_plane_node_operating_dht_mode(c.OperatingDhtMode);
    app.set_control_plane_node_total_reachable_advertised_addrs(c.TotalReachableAdvertisedAddrs);
  } else {
    app.set_data_plane_node_network_reachability(c.NetworkReachability);
    app.set_data_plane_node_nat_device_type(c.NatDeviceType);
    app.set_data_plane_node_nat_transport_protocol(c.NatTransportProtocol);
    app.set_data_plane_node_configured_dht_mode(c.ConfiguredDhtMode);
    app.set_data_plane_node_operating_dht_mode(c.OperatingDhtMode);
    app.set_data_plane_node_total_reachable_advertised_addrs(c.TotalReachableAdvertisedAddrs);
  }
}

// Stops at the first reading that fails and returns its error, so a caller never gets a
// half-filled host record. The only gap it can accept is a missing speed test, and only when
// failOnMissingSpeedTest is false.
base::Result<TolmAgentHostSystemMetrics> hostSystemMetrics(bool failOnMissingSpeedTest) {
  TolmAgentHostSystemMetrics host;
  host.set_timestamp(nowMillis());
  const hoststats::Reader reader(currentSources().hostRoot);
  auto name = logged(reader.hostname());
  if (!name) return std::unexpected(name.error());
  host.set_hostname(*name);
  host.set_machine_id(env::MachineID());
  host.set_cpu_arch("amd64");

  auto cpus = logged(reader.cpuInfo());  // never empty: an empty list is an error
  if (!cpus) return std::unexpected(cpus.error());
  double mhz = 0;
  int64_t cacheKiB = 0;
  for (const auto& cpu : *cpus) {
    mhz += cpu.mhz;
    cacheKiB += cpu.cacheSizeKiB;
  }
  const auto count = static_cast<int32_t>(cpus->size());
  host.set_cpu_total(count);
  // A plain mean over the listed processors: 2000 and 3000 MHz give 2500. The division relies on
  // the list not being empty.
  host.set_cpu_average_frequency(mhz / static_cast<double>(count));
  host.set_cpu_average_cache_size(static_cast<int32_t>(cacheKiB) / count);
  // The first processor's flags stand for all of them.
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
    // Unlike the failures above, this one is returned without being logged here. With the flag
    // off, the record goes out with its speed test field unset.
    if (failOnMissingSpeedTest) return std::unexpected(ErrNoSpeedTestResult);
    return host;
  }
  *host.mutable_latest_speed_test_result() = *latest;
  return host;
}

// Has no way to report failure: what cannot be read keeps its default. It calls the installed
// sources on the caller's thread, so it takes as long as they do.
TolmAgentApplicationMetrics applicationMetrics() {
  FunctionTiming timing("metrics.getTolmAgentApplicationMetrics");
  const Sources src = currentSources();
  const auto config = config::AgentConfig();
  TolmAgentApplicationMetrics app;
  app.set_timestamp(nowMillis());
  app.set_version(std::string(env::AgentVersion));
  app.set_class_(config.Class.value_or(""));
  app.set_contributing_account_id(mutablelayer::CurrentUserID());
  // Both times are cut to whole seconds before subtracting, so a start at 10.9 s read at 12.1 s
  // gives 2, not 1.
  app.set_uptime(unixSeconds(base::clock().now()) - unixSeconds(env::AgentStartTime()));
  app.set_tolm_platform_root_api(platformRootApi());

  app.set_control_plane_node_id(config.ControlPlaneNodeId.value_or(""));
  setConnectivity(app, true, src.controlPlane.connectivity ? src.controlPlane.connectivity() : PlaneConnectivity{});
  app.set_data_plane_node_id(config.DataPlaneNodeId.value_or(""));
  setConnectivity(app, false, src.dataPlane.connectivity ? src.dataPlane.connectivity() : PlaneConnectivity{});

  const ContributedSpace space = src.contributedSpace ? src.contributedSpace() : ContributedSpace{};
  // A negative count would wrap in an unsigned field: it is reported as 0.
  const uint64_t offered = space.Claimed > 0 ? static_cast<uint64_t>(space.Claimed) : 0;
  const uint64_t used = space.Effective > 0 ? static_cast<uint64_t>(space.Effective) : 0;
  app.set_claimed_contributed_space(offered);
  app.set_claimed_effective_contributed_space(used);
  // The comparison keeps the unsigned subtraction from wrapping. With 100 offered and 130 used, 0
  // is available, while the usage below is still reported as 130 percent.
  app.set_claimed_available_contributed_space(offered > used ? offered - used : 0);
  // The used part as a percentage of the offer; 0 without an offer.
  app.set_claimed_usage_contributed_space(offered ? static_cast<double>(used) / static_cast<double>(offered) * 100.0 : 0);

  const std::string location = config.DataLocation.value_or(config::TolmPath());
  // When the file system cannot be queried, the four directory fields stay unset and the rest of
  // the record is still built.
  if (auto fs = hoststats::fileSystemStats(location); fs) {
    const DataLocationSpace s = dataLocationSpace(fs->blocks, fs->freeBlocks, fs->availableBlocks, fs->blockSize);
    app.set_total_data_location_directory_space(s.Total);
    app.set_used_data_location_directory_space(s.Used);
    app.set_available_data_location_directory_space(s.Available);
    app.set_usage_data_location_directory_space(s.Usage);
  }

  // The control plane's watcher stays read-locked to the end; the content node's watcher is
  // refreshed (under its own write lock) and then read-locked to the end too.
  withWatcher(src.controlPlane.resourceWatcher, [&](const ResourceFigure& controlFigures) {
    auto* rm = app.mutable_resource_manager_metrics();
    readPlaneFigures(controlFigures, *rm, 2);
    // Has to run before the read lock below is taken, because the refresh needs the same watcher's
    // write lock.
    if (src.dataPlane.updateResourceWatcher) src.dataPlane.updateResourceWatcher();
    withWatcher(src.dataPlane.resourceWatcher, [&](const ResourceFigure& dataFigures) {
      // 26 follows the control plane's last field: 2 + 24.
      readPlaneFigures(dataFigures, *rm, 26);
      rm->set_timestamp(nowMillis());
      // Runs while both watchers are read-locked, so this source must not wait for a write lock on
      // either. An absent source and one that returns nothing both leave the three queue fields
      // unset.
      const auto queue = src.pinQueue ? src.pinQueue() : std::nullopt;
      if (queue) {
        app.set_num_cid_to_pin_queue(queue->Length);
        app.set_cid_to_pin_enqueue_count(queue->EnqueueCount);
        app.set_cid_to_pin_dequeue_count(queue->DequeueCount);
      }
    });
  });
  return app;
}

// Reads the host first, so a failure there returns before any watcher is locked. The record's own
// timestamp is taken last, after those of its two halves.
base::Result<TolmAgentMetrics> snapshot(bool failOnMissingSpeedTest) {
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

// Fails with ErrNoSpeedTestResult as long as no speed test result has been published.
base::Result<TolmAgentMetrics> GetTolmAgentMetrics() {
  FunctionTiming timing("metrics.GetTolmAgentMetrics");
  return snapshot(true);
}

base::Result<TolmAgentMetrics> GetTolmAgentMetricsWithoutFailOnSpeedTest() { return snapshot(false); }

// snapshot calls this too, so the host half is timed the same way whether it is asked for alone or
// as part of the full record.
base::Result<TolmAgentHostSystemMetrics> GetTolmAgentHostSystemMetrics(bool failOnMissingSpeedTest) {
  FunctionTiming timing("metrics.GetTolmAgentHostSystemMetrics");
  return hostSystemMetrics(failOnMissingSpeedTest);
}

// Usage is a fraction, not a percentage. For 1000 blocks of 4096 bytes with 400 free and 300
// available, Total is 4096000, Used 2457600, Available 1228800 and Usage about 0.6. Used and
// Available need not add up to Total, since free blocks may be reserved; here 100 blocks are in
// neither.
DataLocationSpace dataLocationSpace(uint64_t blocks, uint64_t freeBlocks, uint64_t availableBlocks, uint64_t blockSize) {
  DataLocationSpace s;
  s.Total = blocks * blockSize;
  // If more blocks are reported free than exist, Used is 0 instead of a wrapped unsigned number.
  s.Used = (blocks > freeBlocks ? blocks - freeBlocks : 0) * blockSize;
  s.Available = availableBlocks * blockSize;
  // Computed in single precision, as every agent of the network computes it.
  s.Usage = s.Total ? static_cast<double>(static_cast<float>(s.Used) / static_cast<float>(s.Total)) : 0;
  return s;
}

// Replaces the control plane's whole set: a function left empty in s removes the one installed
// before. A reading already under way keeps its copy of the old set.
void installControlPlaneSources(PlaneSources s) {
  std::lock_guard lock(sourcesMu);
  sources.controlPlane = std::move(s);
}

void installDataPlaneSources(PlaneSources s) {
  std::lock_guard lock(sourcesMu);
  sources.dataPlane = std::move(s);
}

void installContributedSpaceSource(std::function<ContributedSpace()> source) {
  std::lock_guard lock(sourcesMu);
  sources.contributedSpace = std::move(source);
}

void installPinQueueSource(std::function<std::optional<PinQueueFigures>()> source) {
  std::lock_guard lock(sourcesMu);
  sources.pinQueue = std::move(source);
}

void setHostStatsRootForTesting(std::string root) {
  std::lock_guard lock(sourcesMu);
  // An empty root means the real one, so hostRoot is never empty.
  sources.hostRoot = root.empty() ? "/" : std::move(root);
}

// Drops every installed source and also puts the host root back to "/", so a test needs no
// separate call for that.
void resetSnapshotSourcesForTesting() {
  std::lock_guard lock(sourcesMu);
  sources = Sources{};
}

}  // namespace tolm::metrics
