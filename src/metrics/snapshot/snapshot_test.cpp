/*
 * Checks the snapshot functions against a made-up host tree, a clock that stands still and the
 * process-wide state the snapshot reads. The fixture prepares configuration, start time and host
 * files before each test; a test then sets holders, watchers, the queue or a speed-test result,
 * takes a snapshot through the public functions and compares fields. That state outlives a test,
 * so the fixture's teardown has to put it back. Two further tests run threads beside the
 * snapshots: one for the refresh of the content node's watcher, one for concurrent callers.
 */
#include "src/metrics/snapshot/snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "lib/base/clock.h"
#include "lib/base/testing/files.h"
#include "lib/libp2p/rcmgr/rcmgr.h"
#include "src/config/state.h"
#include "src/env/env.h"
#include "src/metrics/latest_result.h"
#include "src/metrics/pin_queue.h"
#include "src/mutable/state.h"
#include "src/contentnode/shared/state.h"

namespace tolm::metrics {
namespace {

using ::testing::ElementsAre;

// Four processors whose flags differ, and the other host files the snapshot reads.
void writeHostTree(const std::filesystem::path& root) {
  // Creates the parent directories first, since an ofstream does not. The stream is a temporary,
  // so the file is flushed and closed by the end of the statement.
  auto write = [&](const std::string& path, const std::string& content) {
    const auto full = root / path;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full) << content;
  };
  std::string cpuinfo;
  // The frequencies add up to 9200, a mean of 2300. The cache sizes below add up to 2561, which 4
  // does not divide, so the expected 640 shows that the average is truncated.
  const int mhz[] = {2000, 2200, 2400, 2600};
  const int cache[] = {512, 512, 512, 1025};
  for (int i = 0; i < 4; ++i) {
    // Only processor 0 lists three flags, so the expected flags show that the first processor's
    // list is the one reported.
    cpuinfo += "processor\t: " + std::to_string(i) + "\ncpu MHz\t\t: " + std::to_string(mhz[i]) +
               ".000\ncache size\t: " + std::to_string(cache[i]) + " KB\nflags\t\t: " +
               (i == 0 ? "fpu vme sse" : "fpu") + "\n\n";
  }
  write("proc/cpuinfo", cpuinfo);
  write("proc/loadavg", "0.25 0.50 0.75 1/100 42\n");
  // The fraction is there to be dropped: the test expects an uptime of 7200.
  write("proc/uptime", "7200.9 100.0\n");
  write("proc/sys/kernel/hostname", "test-host\n");
  write("proc/sys/kernel/ostype", "Linux\n");
  write("proc/sys/kernel/osrelease", "6.1.0\n");
  write("proc/stat", "btime 1700000000\n");
  // The expected used memory is total less free, buffers and cached: 1000 - 100 - 100 - 300 = 500
  // kB, or 50 percent. The available 600 kB is reported as it stands and plays no part in that
  // sum.
  write("proc/meminfo", "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 600 kB\nBuffers: 100 kB\nCached: 300 kB\n");
}

// Gives each test a complete host tree and configuration, but no speed-test result, pin queue or
// plane report; a test that needs one of these adds it.
class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeHostTree(host_.path());
    setHostStatsRootForTesting(host_.path().string());
    base::setClockForTesting(&clock_);
    // The clock moves only when a test moves it, so the uptime is exactly 90 seconds however long
    // the test takes.
    env::setAgentStartTime(clock_.now() - std::chrono::seconds(90));
    env::setMachineIDForTesting("machine-1");
    config::AgentConfigStruct c;
    c.Class = "storage";
    c.ControlPlaneNodeId = "cp-id";
    c.DataPlaneNodeId = "dp-id";
    c.DataLocation = data_.path().string();
    config::setAgentConfig(c);
    mutablelayer::InitClients({.platformAddress = "https://platform.example"});
  }
  // Undoes the process-wide settings so that the next test starts from the defaults. The clock
  // pointer must be withdrawn here because clock_ is a member and dies with the fixture.
  void TearDown() override {
    resetSnapshotSourcesForTesting();
    p2p::shared::resetForTesting();
    resetCidToPinForTesting();
    setLatestSpeedTestResultForTesting(nullptr);
    config::resetStateForTesting();
    base::setClockForTesting(nullptr);
  }
  static std::shared_ptr<TolmAgentSpeedTestResult> speedTest() {
    auto r = std::make_shared<TolmAgentSpeedTestResult>();
    r->set_client_ip("203.0.113.1");
    r->set_download_speed(50);
    return r;
  }

  // host_ replaces "/" for the host statistics, while data_ is the data location, whose real file
  // system is measured.
  base::testing::TempDir host_{"metrics-host"};
  base::testing::TempDir data_{"metrics-data"};
  base::ManualClock clock_;
};

TEST_F(SnapshotTest, NeedsASpeedTestResultUnlessLenient) {
  // Nothing has published a result yet, so the strict call fails even though the host files are
  // readable.
  auto strict = GetTolmAgentMetrics();
  ASSERT_FALSE(strict);
  EXPECT_TRUE(strict.error().is(ErrNoSpeedTestResult));
  EXPECT_EQ(strict.error().text(), "LatestTolmAgentSpeedTestResult variable is nil");
  auto host = GetTolmAgentHostSystemMetrics(true);
  ASSERT_FALSE(host);
  EXPECT_TRUE(host.error().is(ErrNoSpeedTestResult));
  EXPECT_TRUE(GetTolmAgentHostSystemMetrics(false));

  auto lenient = GetTolmAgentMetricsWithoutFailOnSpeedTest();
  ASSERT_TRUE(lenient) << lenient.error().text();
  EXPECT_TRUE(lenient->has_application_metrics());
  // The missing result must show as an unset field in the message and as an absent key in the
  // JSON, not as an empty object.
  EXPECT_FALSE(lenient->host_system_metrics().has_latest_speed_test_result());
  EXPECT_FALSE(tolmtypes::metricsToJson(*lenient)["host_system_metrics"].contains("latest_speed_test_result"));

  // The same strict call succeeds once a result is published, which shows that the earlier failure
  // was not remembered.
  setLatestSpeedTestResultForTesting(speedTest());
  auto now = GetTolmAgentMetrics();
  ASSERT_TRUE(now) << now.error().text();
  EXPECT_EQ(now->host_system_metrics().latest_speed_test_result().client_ip(), "203.0.113.1");
  EXPECT_EQ(now->host_system_metrics().latest_speed_test_result().download_speed(), 50);
}

TEST_F(SnapshotTest, HostPartFromTheHostStatistics) {
  auto host = GetTolmAgentHostSystemMetrics(false);
  ASSERT_TRUE(host) << host.error().text();
  // Converted with the same truncating cast as the snapshot uses; as the clock stands still, the
  // stamps can be compared for equality.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count();
  EXPECT_EQ(host->timestamp(), now);
  EXPECT_EQ(host->hostname(), "test-host");
  EXPECT_EQ(host->machine_id(), "machine-1");
  EXPECT_EQ(host->cpu_arch(), "amd64");
  EXPECT_EQ(host->cpu_total(), 4);
  EXPECT_DOUBLE_EQ(host->cpu_average_frequency(), 2300);
  EXPECT_EQ(host->cpu_average_cache_size(), 640);  // 2561 / 4, truncated
  EXPECT_THAT(host->cpu_flags(), ElementsAre("fpu", "vme", "sse"));
  EXPECT_DOUBLE_EQ(host->cpu_load_1(), 0.25);
  EXPECT_DOUBLE_EQ(host->cpu_load_5(), 0.5);
  EXPECT_DOUBLE_EQ(host->cpu_load_15(), 0.75);
  // The host file says "Linux"; the reported name is in lower case.
  EXPECT_EQ(host->operating_system(), "linux");
  EXPECT_EQ(host->uptime(), 7200u);
  EXPECT_EQ(host->memory_total(), 1000u * 1024);
  EXPECT_EQ(host->memory_used(), 500u * 1024);
  EXPECT_EQ(host->memory_available(), 600u * 1024);
  EXPECT_DOUBLE_EQ(host->memory_usage(), 50);

  // A host file that cannot be read fails the part, and with it the snapshot.
  std::filesystem::remove(host_.path() / "proc/loadavg");
  auto broken = GetTolmAgentHostSystemMetrics(false);
  ASSERT_FALSE(broken);
  // The message names the path as seen from "/", without the temporary root the file was really
  // looked for under.
  EXPECT_EQ(broken.error().text(), "open /proc/loadavg: no such file or directory");
  // Leniency covers only the speed-test result: a failed host read still fails the whole snapshot.
  EXPECT_FALSE(GetTolmAgentMetricsWithoutFailOnSpeedTest());
}

TEST_F(SnapshotTest, ApplicationPartOfANodeWhosePlanesNeverReported) {
  auto m = GetTolmAgentMetricsWithoutFailOnSpeedTest();
  ASSERT_TRUE(m) << m.error().text();
  const auto& app = m->application_metrics();
  // Pinned to the text of env::AgentVersion, so this line has to change whenever that constant
  // does.
  EXPECT_EQ(app.version(), "1.19.2");
  EXPECT_EQ(app.class_(), "storage");
  // No user is set up, so the id is empty; the JSON further down leaves the key out altogether.
  EXPECT_EQ(app.contributing_account_id(), "");
  EXPECT_EQ(app.uptime(), 90);
  EXPECT_EQ(app.tolm_platform_root_api(), "https://platform.example");
  EXPECT_EQ(app.control_plane_node_id(), "cp-id");
  EXPECT_EQ(app.data_plane_node_id(), "dp-id");
  for (const std::string& text :
       {app.control_plane_node_network_reachability(), app.control_plane_node_nat_device_type(),
        app.control_plane_node_nat_transport_protocol(), app.control_plane_node_configured_dht_mode(),
        app.control_plane_node_operating_dht_mode(), app.data_plane_node_network_reachability(),
        app.data_plane_node_operating_dht_mode()}) {
    EXPECT_EQ(text, "Unknown");
  }
  EXPECT_EQ(app.num_cid_to_pin_queue(), 0);
  EXPECT_EQ(app.cid_to_pin_enqueue_count(), 0u);
  EXPECT_TRUE(app.has_resource_manager_metrics());
  // The watchers are empty here, so a lookup of a missing scope yields 0 and the resource-manager
  // part is still present.
  EXPECT_EQ(app.resource_manager_metrics().control_plane_system_stats_system_limits_max_fds(), 0);
  // The data location is a real directory here: its file system has some size.
  EXPECT_GT(app.total_data_location_directory_space(), 0u);
  // The exact usage depends on the machine running the test, so only its range is checked: a
  // fraction from 0 to 1, not a percentage.
  EXPECT_GE(app.usage_data_location_directory_space(), 0);
  EXPECT_LE(app.usage_data_location_directory_space(), 1);
  const auto json = tolmtypes::metricsToJson(*m);
  EXPECT_FALSE(json["application_metrics"].contains("contributing_account_id"));
  // The whole is stamped after its parts. With the clock standing still the two are equal, hence
  // not a strict comparison.
  EXPECT_GE(m->timestamp(), app.timestamp());

  // A data location that does not exist leaves its space at 0.
  config::updateAgentConfig([](auto& c) { c.DataLocation = "/nonexistent/location"; });
  // The snapshot itself must still succeed, since the file-system query is the one read whose
  // failure is not reported as an error.
  auto none = GetTolmAgentMetricsWithoutFailOnSpeedTest();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->application_metrics().total_data_location_directory_space(), 0u);
  EXPECT_EQ(none->application_metrics().usage_data_location_directory_space(), 0);
}

TEST_F(SnapshotTest, ContributedSpaceAndDataLocationArithmetic) {
  struct Case {
    uint64_t offered;
    int64_t used;
    uint64_t effective, available;
    double usage;
  };
  constexpr uint64_t GiB = uint64_t{1} << 30;
  // The second row uses more than it offers: nothing is left, the available space does not wrap
  // around, and the usage goes past 100.
  const Case cases[] = {
      {10 * GiB, 4 * GiB, 4 * GiB, 6 * GiB, 40},
      {2 * GiB, 3 * GiB, 3 * GiB, 0, 150},
      {0, 0, 0, 0, 0},
      {0, 5, 5, 0, 0},     // used space without an offer: no percentage
      {100, -5, 0, 100, 0},  // a negative used part reads as none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    const ContributedSpaceFields f = contributedSpaceFields(c.offered, c.used);
    EXPECT_EQ(f.Claimed, c.offered);
    EXPECT_EQ(f.Effective, c.effective);
    EXPECT_EQ(f.Available, c.available);
    EXPECT_DOUBLE_EQ(f.Usage, c.usage);
  }

  const DataLocationSpace s = dataLocationSpace(1000, 250, 200, 4096);
  EXPECT_EQ(s.Total, 1000u * 4096);
  EXPECT_EQ(s.Used, 750u * 4096);
  EXPECT_EQ(s.Available, 200u * 4096);
  // Exact equality holds despite the single-precision division: 3072000 and 4096000 are both below
  // 2^24, so a float represents them exactly, as it does 0.75.
  EXPECT_EQ(s.Usage, 0.75);
  EXPECT_EQ(dataLocationSpace(0, 0, 0, 4096).Usage, 0);
}

TEST_F(SnapshotTest, ReadsBothPlanesHoldersWatchersAndThePinQueue) {
  namespace sh = p2p::shared;
  sh::ControlPlaneNodeNetworkReachability.Set("Public");
  sh::ControlPlaneNodeTotalReachableAdvertisedAddrs.Set(3);
  sh::DataPlaneNodeNatDeviceType.Set("Cone");
  sh::DataPlaneNodeOperatingDhtMode.Set("Server");
  sh::DataPlaneNodeTotalReachableAdvertisedAddrs.Set(2);
  {
    // The block ends before the snapshot is taken, because the snapshot read-locks this watcher on
    // the same thread and would wait forever for the write lock to go.
    auto& w = sh::ControlPlaneResourceWatcher;
    std::unique_lock lock(w);
    w.SystemStats["system-limits"]["MaxConnsInbound"] = 11;
    w.SystemStats["system-limits"]["MaxFDs"] = 16;
    w.SystemStats["memory-stats"]["CurrMemory"] = 4096;
    // The values 17 and 22 equal the field numbers these figures land in: rows 15 and 20 of the
    // figure table, counted from field 2. The data plane's 33 and 49 below are rows 7 and 23
    // counted from field 26.
    w.TransientStats["transient-limits"]["MaxStreamsOutbound"] = 17;
    w.TransientStats["conn-stats"]["NumFDs"] = 22;
  }
  {
    // The content node's watcher without its limits scope (its limits query failed).
    auto& w = sh::DataPlaneResourceWatcher;
    std::unique_lock lock(w);
    w.SystemStats.erase("system-limits");
    w.SystemStats["conn-stats"]["NumConnsOutbound"] = 33;
    w.TransientStats["memory-stats"]["CurrMemory"] = 49;
  }
  auto queue = MakeCidToPin(16);
  // Six entries go in and one comes out, so the snapshot should read a length of 5, 6 enqueued and
  // 1 dequeued.
  for (const char* cid : {"a", "b", "c", "d", "e", "f"}) queue->EnqueueCid(cid);
  ASSERT_TRUE(queue->DequeueCid().second);

  auto m = GetTolmAgentMetricsWithoutFailOnSpeedTest();
  ASSERT_TRUE(m);
  const auto& app = m->application_metrics();
  EXPECT_EQ(app.control_plane_node_network_reachability(), "Public");
  EXPECT_EQ(app.control_plane_node_nat_device_type(), "Unknown");
  EXPECT_EQ(app.control_plane_node_total_reachable_advertised_addrs(), 3);
  EXPECT_EQ(app.data_plane_node_nat_device_type(), "Cone");
  EXPECT_EQ(app.data_plane_node_operating_dht_mode(), "Server");
  // A holder that was not set keeps its default even though others of the same plane have
  // reported.
  EXPECT_EQ(app.data_plane_node_configured_dht_mode(), "Unknown");
  EXPECT_EQ(app.data_plane_node_total_reachable_advertised_addrs(), 2);
  EXPECT_EQ(app.num_cid_to_pin_queue(), 5);
  EXPECT_EQ(app.cid_to_pin_enqueue_count(), 6u);
  EXPECT_EQ(app.cid_to_pin_dequeue_count(), 1u);

  const auto& rm = app.resource_manager_metrics();
  EXPECT_EQ(rm.control_plane_system_stats_system_limits_max_conns_inbound(), 11);
  EXPECT_EQ(rm.control_plane_system_stats_system_limits_max_fds(), 16);
  EXPECT_EQ(rm.control_plane_system_stats_memory_stats_curr_memory(), 4096);
  EXPECT_EQ(rm.control_plane_transient_stats_transient_limits_max_streams_outbound(), 17);
  EXPECT_EQ(rm.control_plane_transient_stats_conn_stats_num_fds(), 22);
  // The erased scope reads as 0 and does not disturb the plane's other scopes, checked next.
  EXPECT_EQ(rm.data_plane_system_stats_system_limits_max_conns_inbound(), 0);
  EXPECT_EQ(rm.data_plane_system_stats_conn_stats_num_conns_outbound(), 33);
  EXPECT_EQ(rm.data_plane_transient_stats_memory_stats_curr_memory(), 49);
  // The two stamps are taken at different points of the call and agree only because the clock does
  // not move.
  EXPECT_EQ(rm.timestamp(), m->timestamp());
}

// The content node's watcher is refreshed from its resource manager by every snapshot, so its
// figures are those of the moment of the snapshot.
TEST_F(SnapshotTest, RefreshesTheContentNodesWatcherFromItsManager) {
  ::p2p::rcmgr::LimitConfig limits = ::p2p::rcmgr::infiniteLimits();
  // Two distinct limits, one per scope, so that a mix-up of system and transient figures would
  // show in the expectations.
  limits.system.connsInbound = 100;
  limits.transient.fd = 7;
  auto manager = std::make_shared<::p2p::rcmgr::ResourceManager>(::p2p::rcmgr::ResourceManager::Options{limits, {}});
  // The report loop remembers the manager; its period never comes on the manual clock.
  base::CancelScope scope(base::Context::background());
  std::jthread loop([&] { p2p::shared::ReportDataPlaneResourceStatsPeriodically(manager, scope.ctx); });
  // Locals are destroyed in reverse order, so this cancels the scope before the jthread's
  // destructor joins the loop. Without it the join would never return, as the loop sleeps on a
  // clock nobody advances. It also covers the early return of a failed ASSERT.
  struct StopFirst {
    base::CancelScope& scope;
    ~StopFirst() { scope.cancel(); }
  } stop{scope};
  // A sleeping loop has already taken note of the manager. Without this wait the snapshot could
  // run first and find no manager to refresh from.
  ASSERT_TRUE(clock_.waitForSleepers(1)) << "the report loop never waited for its period";

  auto before = GetTolmAgentMetricsWithoutFailOnSpeedTest();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->application_metrics().resource_manager_metrics().data_plane_system_stats_conn_stats_num_conns_inbound(), 0);
  auto conn = manager->openConnection(::p2p::rcmgr::Direction::Inbound, true);
  ASSERT_TRUE(conn) << conn.error().text();
  // The loop is still asleep, so the new figures can only come from the refresh made inside this
  // snapshot.
  auto after = GetTolmAgentMetricsWithoutFailOnSpeedTest();
  ASSERT_TRUE(after);
  const auto& rm = after->application_metrics().resource_manager_metrics();
  EXPECT_EQ(rm.data_plane_system_stats_conn_stats_num_conns_inbound(), 1);
  EXPECT_EQ(rm.data_plane_system_stats_conn_stats_num_fds(), 1);
  EXPECT_EQ(rm.data_plane_system_stats_system_limits_max_conns_inbound(), 100);
  EXPECT_EQ(rm.data_plane_transient_stats_transient_limits_max_fds(), 7);
  EXPECT_EQ(rm.data_plane_transient_stats_conn_stats_num_conns_inbound(), 1);
}

TEST_F(SnapshotTest, ConcurrentSnapshotsAreEachTheirOwn) {
  setLatestSpeedTestResultForTesting(speedTest());
  // A writer changes a holder and the control plane's watcher while the snapshots run.
  std::atomic<bool> writing{true};
  // Takes the watcher's write lock over and over, competing with the read locks that the snapshots
  // hold to the end of their application part. The holder is set outside that lock, as the
  // snapshot reads it without one.
  std::jthread writer([&] {
    for (int64_t i = 0; writing; ++i) {
      p2p::shared::ControlPlaneNodeTotalReachableAdvertisedAddrs.Set(i);
      std::unique_lock lock(p2p::shared::ControlPlaneResourceWatcher);
      p2p::shared::ControlPlaneResourceWatcher.SystemStats["conn-stats"]["NumFDs"] = i;
    }
  });
  std::vector<std::jthread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto m = GetTolmAgentMetrics();
        // The figures being written are not checked, as their values depend on timing; a snapshot
        // counts when it succeeds with both parts filled in.
        if (m && m->host_system_metrics().cpu_total() == 4 && m->has_application_metrics()) ++good;
      }
    });
  }
  // Destroying the jthreads joins them, so the writer keeps running until the last snapshot is
  // done and the count below is final: 4 threads of 20 snapshots make 80. The writer itself is
  // joined at the end of the test, before the teardown resets the state it writes to.
  threads.clear();
  writing = false;
  EXPECT_EQ(good.load(), 80);
}

}  // namespace
}  // namespace tolm::metrics
