/*
 * Runs the reporters against a fake events service and checks when events go out, which keys and
 * values they carry, and what happens when the service refuses or stalls. Tests of the loops run
 * the reporter on its own thread, wait until it sleeps on the stepped clock, and only then move
 * the time. Tests that call a send function directly take the stepped clock out first. Clock,
 * config, storage status and contributed space are shared by the whole process, so the fixture
 * sets them up before each test and resets them after it. The export and status word tests need
 * none of this.
 */
#include "src/telemetry/reports/reports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <thread>

#include <prometheus/counter.h>

#include "lib/base/testing/files.h"
#include "src/config/state.h"
#include "src/contentnode/contribution/space.h"
#include "src/env/env.h"
#include "src/metrics/registry.h"
#include "src/metrics/testing/log_capture.h"
#include "src/monitoring/state.h"
#include "src/mutable/state.h"
#include "src/telemetry/reports/testing_clock.h"
#include "tests/fakes/events/events.h"

namespace tolm::metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Gives the keys in the order they were written: ordered_json keeps that order, where plain
// nlohmann::json would sort them and hide a change.
std::vector<std::string> keysOf(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

class ReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because the clients below are given the fake's URL. If it fails, the test body
    // is skipped, but TearDown() still runs.
    ASSERT_TRUE(events.start());
    monitoring::resetForTesting();
    config::resetStateForTesting();
    env::setMachineIDForTesting("machine-1");
    // Only the third endpoint leads to the fake, which is where events are expected.
    mutablelayer::InitClients({"http://127.0.0.1:1", "http://127.0.0.1:1", events.baseUrl()});
    config::updateAgentConfig([&](config::AgentConfigStruct& c) {
      c.Class = "user";
      c.ControlPlaneNodeId = "cp-id";
      c.DataPlaneNodeId = "dp-id";
      // A real directory, so that the disk figures and the storage node's file system query have
      // something to measure.
      c.DataLocation = dir.path().string();
    });
    contribute::setContributedSpaceForTesting(0, 0);
    // Passes a pointer to a fixture member, so it has to be withdrawn before the fixture is
    // destroyed; TearDown() does that first.
    base::setClockForTesting(&clock);
  }
  void TearDown() override {
    base::setClockForTesting(nullptr);
    contribute::setContributedSpaceForTesting(0, 0);
    config::resetStateForTesting();
    monitoring::resetForTesting();
  }

  // Runs the connection reporter in 100 ms steps to 30 s; `statusAt` maps a time in ms to the
  // status set just after the step that reached it.
  nlohmann::ordered_json connectionEvent(const std::map<int, std::string_view>& statusAt) {
    std::atomic<bool> done{false};
    const size_t sentBefore = events.events().size();
    // Counted before the thread starts, so the wait below sees a sleep of this reporter and not
    // one left from an earlier run on the same clock.
    const int sleepsBefore = clock.sleeps();
    std::jthread monitor([&] {
      MonitorAndLogConnectionEvent(base::Context::background());
      done = true;
    });
    // Until its first sleep the reporter may not have read its start time. Stepping earlier could
    // move that start past 0 and shift every expected delay.
    EXPECT_TRUE(testing::waitFor([&] { return clock.sleeps() > sleepsBefore; })) << "the reporter never waited";
    // Each step reaches one tick and waits for the reporter to react before the status changes. A
    // status mapped to 4200 is therefore first seen by the tick at 4300.
    for (int t = 100; t <= 30000 && !done; t += 100) {
      EXPECT_TRUE(clock.step(100ms, [&] { return done.load(); })) << "no reaction at " << t << " ms";
      if (auto it = statusAt.find(t); it != statusAt.end()) monitoring::SetStorageStatus(it->second);
    }
    // The event is sent before the reporter returns, so after the join the list of events is
    // complete.
    monitor.join();
    const auto sent = events.events();
    EXPECT_EQ(sent.size(), sentBefore + 1) << "not exactly one connection event";
    // Returns an empty value if nothing new arrived, so that back() is not called on an empty list
    // and an older event isn't taken for this one.
    return sent.size() == sentBefore ? nlohmann::ordered_json() : sent.back();
  }

  fakes::FakeEvents events;
  testing::SteppedClock clock;
  base::testing::TempDir dir{"tolm-reports"};
};

TEST_F(ReportsTest, ConnectionEventDelayAndStatusAtSendingTime) {
  struct Case {
    std::map<int, std::string_view> statusAt;
    int delay;
    std::string status;
  };
  // With no status set, the delay is the full 30000 ms. In the third row READY at 1900 is seen at
  // 2000 and kept, while the status word is read at sending time and so shows the later STARTING
  // as "fail". The last row shows that limited readiness also stops the count.
  const Case cases[] = {
      {{{4200, monitoring::READY}}, 4300, "ready"},  // ready at 4.25 s: the next tick sees it
      {{}, 30000, "fail"},
      {{{1900, monitoring::READY}, {29900, monitoring::STARTING}}, 2000, "fail"},
      {{{9900, monitoring::READY_LIMITED}}, 10000, "limited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delay);
    // The rows share one fixture. A READY left over from the row before would make the next one
    // ready at its first tick, at 100 ms.
    monitoring::resetForTesting();
    events.clearReceived();
    const auto e = connectionEvent(c.statusAt);
    EXPECT_EQ(e["tolm_connection_delay_ms"], c.delay);
    EXPECT_EQ(e["tolm_connection_status"], c.status);
    ASSERT_EQ(events.received().size(), 1u);
    // The request body is a JSON list even for a single event.
    EXPECT_EQ(events.received()[0].body.front(), '[');
  }
}

TEST_F(ReportsTest, ConnectionEventCarriesEveryKeyInOrder) {
  // The sender runs on the test's own thread, with nobody left to step the clock, so the stepped
  // clock is taken out.
  base::setClockForTesting(nullptr);
  contribute::setContributedSpaceForTesting(5000, 1200);
  SendConnectionEvent(1234);
  ASSERT_EQ(events.events().size(), 1u);
  const auto e = events.events()[0];
  // The complete list in the order written, which differs from the order in which
  // buildConnectionEvent() assigns the fields. A field added to or removed from the event has to
  // be changed here too.
  const char* keys[] = {"tolm_class",
                        "tolm_connection_delay_ms",
                        "tolm_connection_status",
                        "tolm_control_plane_configured_dht_mode",
                        "tolm_control_plane_nat_device_type",
                        "tolm_control_plane_nat_transport_protocol",
                        "tolm_control_plane_node_id",
                        "tolm_control_plane_operating_dht_mode",
                        "tolm_control_plane_reachability",
                        "tolm_data_plane_configured_dht_mode",
                        "tolm_data_plane_nat_device_type",
                        "tolm_data_plane_nat_transport_protocol",
                        "tolm_data_plane_node_id",
                        "tolm_data_plane_operating_dht_mode",
                        "tolm_data_plane_reachability",
                        "tolm_source",
                        "tolm_source_version",
                        "tolm_user_contributed_bytes_count",
                        "tolm_user_effective_contributed_bytes_count",
                        "tolm_user_id",
                        "host_cpu_arch",
                        "host_cpu_cachesize_bytes_avg",
                        "host_cpu_count",
                        "host_cpu_frequency_avg",
                        "host_cpu_load15_avg",
                        "host_cpu_load1_avg",
                        "host_cpu_load5_avg",
                        "host_disk_available_bytes_count",
                        "host_disk_total_bytes_count",
                        "host_machine_id",
                        "host_os",
                        "host_os_version",
                        "host_ram_available_bytes_count",
                        "host_ram_total_bytes_count",
                        "host_uptime",
                        "type"};
  EXPECT_THAT(keysOf(e), ElementsAreArray(keys));
  EXPECT_EQ(e["tolm_class"], "user");
  EXPECT_EQ(e["tolm_connection_delay_ms"], 1234);
  // SetUp() reset the storage status and nothing has made it ready since.
  EXPECT_EQ(e["tolm_connection_status"], "fail");
  EXPECT_EQ(e["tolm_control_plane_reachability"], "unknown");
  EXPECT_EQ(e["tolm_control_plane_node_id"], "cp-id");
  EXPECT_EQ(e["tolm_data_plane_node_id"], "dp-id");
  EXPECT_EQ(e["tolm_source"], "agent");
  // Written out as a literal, so it has to be changed together with env::AgentVersion.
  EXPECT_EQ(e["tolm_source_version"], "1.19.2");
  EXPECT_EQ(e["tolm_user_contributed_bytes_count"], 5000);
  EXPECT_EQ(e["tolm_user_effective_contributed_bytes_count"], 1200);
  EXPECT_EQ(e["tolm_user_id"], "");
  EXPECT_NE(e["host_cpu_arch"], "amd64");
  // The host figures depend on the machine running the test, so this one and the disk total are
  // only checked to be above 0.
  EXPECT_GT(e["host_cpu_count"].get<int>(), 0);
  EXPECT_GT(e["host_disk_total_bytes_count"].get<int64_t>(), 0);
  EXPECT_EQ(e["host_os"], "linux");
  EXPECT_EQ(e["host_os_version"], "");
  EXPECT_EQ(e["type"], "connection");
}

TEST_F(ReportsTest, HeartbeatEveryMinuteWithCapacityByNodeClass) {
  contribute::setContributedSpaceForTesting(0, 0);
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::atomic<bool> done{false};
  std::jthread service([&] {
    HeartbeatService(ctx);
    done = true;
  });
  // The ticker must have begun its first wait before time moves, or the 59 s would pass before its
  // period started.
  ASSERT_TRUE(testing::waitFor([&] { return clock.sleeps() >= 1; }));
  // Moves the time without waiting for a reaction, since at 59 s the service should stay asleep.
  // The step of 1 s that follows completes the period.
  clock.inner().advance(59s);
  EXPECT_TRUE(events.events().empty()) << "a heartbeat before the first period";
  ASSERT_TRUE(clock.step(1s, [&] { return done.load(); }));
  ASSERT_TRUE(testing::waitFor([&] { return events.events().size() == 1; })) << "no heartbeat after 60 s";
  auto e = events.events()[0];
  const char* keys[] = {"download",     "tolm_class",      "tolm_connection_status",
                        "tolm_source",  "tolm_source_version", "tolm_user_contributed_bytes_count",
                        "tolm_user_effective_contributed_bytes_count", "tolm_user_id", "host_cpu_arch",
                        "host_machine_id", "host_os", "type", "upload"};
  EXPECT_THAT(keysOf(e), ElementsAreArray(keys));
  // No chunks are moved here, so both counter sets are zero. ordered_json objects are equal only
  // with the same key order, so the comparison checks that as well.
  const nlohmann::ordered_json zeros = nlohmann::ordered_json::parse(
      R"({"tolm_chunks_delay":0,"tolm_chunks_efficiency_ratio":0,"tolm_chunks_efficiency_ratio_ok_count":0,)"
      R"("tolm_chunks_fail_count":0,"tolm_chunks_ok_count":0})");
  EXPECT_EQ(e["download"], zeros);
  EXPECT_EQ(e["upload"], zeros);
  EXPECT_EQ(e["tolm_user_contributed_bytes_count"], 0);  // a user node reports its offer, even 0
  EXPECT_EQ(e["host_cpu_arch"], "x86-64");
  EXPECT_EQ(e["host_machine_id"], "machine-1");
  EXPECT_EQ(e["type"], "heartbeat");

  // A storage node reports its file system instead of the offer.
  config::updateAgentConfig([](config::AgentConfigStruct& c) { c.Class = "storage"; });
  // Values that must not show up: if the storage node still reported its offer, the total would be
  // 77 and not the file system's size.
  contribute::setContributedSpaceForTesting(77, 7);
  monitoring::SetStorageStatus(monitoring::READY);
  ASSERT_TRUE(clock.step(60s, [&] { return done.load(); }));
  ASSERT_TRUE(testing::waitFor([&] { return events.events().size() == 2; })) << "no second heartbeat";
  // The expected total comes from the directory that DataLocation names; f_frsize is the unit in
  // which f_blocks is counted.
  struct statvfs st {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &st), 0);
  e = events.events()[1];
  EXPECT_EQ(e["tolm_user_contributed_bytes_count"].get<int64_t>(), int64_t(st.f_blocks * st.f_frsize));
  // Used space can change between the service's reading and one made here, so only its sign is
  // checked.
  EXPECT_GT(e["tolm_user_effective_contributed_bytes_count"].get<int64_t>(), 0);
  EXPECT_EQ(e["tolm_connection_status"], "ready");
  // Has to come before the join: the service loop ends only when its context is done.
  cancel();
  service.join();
}

TEST_F(ReportsTest, RefusedEventsAreLoggedAndTheNextPeriodTriesAgain) {
  base::setClockForTesting(nullptr);
  metrics::testing::LogCapture logs;
  // Scripted for one request only, and still the event isn't delivered: a 201 counts as a refusal
  // and isn't retried, or the next attempt would have been accepted and the count at the end would
  // be 2.
  events.script("POST", "/log", {.status = 201, .body = "{}"});
  SendHeartbeat();
  // The final `true` keeps the answer in place for repeated attempts, so retries can't slip
  // through to a normal reply.
  events.script("POST", "/log", {.status = 500, .body = "{}"}, true);  // every retry too
  SendHeartbeat();
  events.clearScript();
  SendHeartbeat();
  EXPECT_THAT(logs.text(), HasSubstr("unable to log connection event status code 201 received while logging event"));
  EXPECT_THAT(logs.text(), HasSubstr("unable to log connection event status code 500 received while logging event"));
  // Only the third heartbeat arrives; the two refused ones are not sent again later.
  EXPECT_EQ(events.events().size(), 1u);
}

// An events service that never answers holds a report no longer than its time limit.
TEST_F(ReportsTest, AnEventTheServiceHoldsIsGivenUpAtItsTimeLimit) {
  base::setClockForTesting(nullptr);
  metrics::testing::LogCapture logs;
  // Far below the 60 s for which the fake holds its answer, so the limit is what ends the send.
  setEventSendTimeoutForTesting(300ms);
  events.script("POST", "/log", {.status = 201, .body = "{}", .delay = 60s}, true);
  const auto start = std::chrono::steady_clock::now();
  SendHeartbeat();
  // Wide enough for a slow machine, yet below the 60 s answer and no longer than the default
  // limit, so the test fails if the shorter limit isn't applied.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // Restored before the remaining checks, as the limit would otherwise carry over into later tests
  // in the same process.
  setEventSendTimeoutForTesting(kEventSendTimeout);
  EXPECT_THAT(logs.text(), HasSubstr("unable to log connection event"));
  EXPECT_THAT(logs.text(), HasSubstr("deadline exceeded"));
  EXPECT_TRUE(events.events().empty());
  events.clearScript();
}

TEST(PrometheusExport, FamiliesInTheExportForm) {
  using prometheus::ClientMetric;
  using prometheus::MetricType;
  // One family per shape: a plain value with labels, a summary, a histogram, a family without
  // members and a non-finite value.
  std::vector<prometheus::MetricFamily> families(5);
  families[0].name = "a_counter";
  families[0].help = "Counts";
  families[0].type = MetricType::Counter;
  families[0].metric.resize(1);
  families[0].metric[0].counter.value = 1500000;
  // Given as z, a and expected as a, z, because labels are written in name order.
  families[0].metric[0].label = {{"z", "2"}, {"a", "1"}};
  families[1].name = "b_summary";
  families[1].type = MetricType::Summary;
  families[1].metric.resize(1);
  families[1].metric[0].summary.sample_count = 3;
  families[1].metric[0].summary.sample_sum = 0.00005;
  // JSON has no number for NaN, which is one case where writing values as text matters.
  families[1].metric[0].summary.quantile = {{0.5, 12.5}, {0.9, std::numeric_limits<double>::quiet_NaN()}};
  families[1].metric[0].timestamp_ms = 1700000000123;
  families[2].name = "c_histogram";
  families[2].help = "Waits";
  families[2].type = MetricType::Histogram;
  families[2].metric.resize(1);
  families[2].metric[0].histogram.sample_count = 9;
  families[2].metric[0].histogram.sample_sum = 123456;
  // Each pair is the cumulative count, then the upper bound, so {7, 30} is expected as "30":"7".
  // The infinite bucket is expected to be missing, with the sample count of 9 standing on its own.
  families[2].metric[0].histogram.bucket = {{7, 30}, {9, std::numeric_limits<double>::infinity()}};
  families[3].name = "d_empty";
  families[3].type = MetricType::Gauge;
  families[4].name = "e_gauge";
  families[4].type = MetricType::Gauge;
  families[4].metric.resize(1);
  families[4].metric[0].gauge.value = -std::numeric_limits<double>::infinity();

  const std::string text = exportFamiliesToJSON(families);
  // Compares the whole text, so key order, omitted keys and number forms are all fixed at once.
  EXPECT_EQ(text,
            R"([{"name":"a_counter","help":"Counts","type":"COUNTER","metrics":[{"labels":{"a":"1","z":"2"},"value":"1.5e+06"}]},)"
            R"({"name":"b_summary","help":"","type":"SUMMARY","metrics":[{"timestamp_ms":"1700000000123",)"
            R"("quantiles":{"0.5":"12.5","0.9":"NaN"},"count":"3","sum":"5e-05"}]},)"
            R"({"name":"c_histogram","help":"Waits","type":"HISTOGRAM","metrics":[{"buckets":{"30":"7"},"count":"9","sum":"123456"}]},)"
            R"({"name":"d_empty","help":"","type":"GAUGE"},)"
            R"({"name":"e_gauge","help":"","type":"GAUGE","metrics":[{"value":"-Inf"}]}])");

  auto decoded = decodePrometheusFamilies(text);
  ASSERT_TRUE(decoded) << decoded.error().text();
  ASSERT_EQ(decoded->size(), 5u);
  EXPECT_EQ((*decoded)[0].Name, "a_counter");
  EXPECT_EQ((*decoded)[0].Type, "COUNTER");
  ASSERT_TRUE((*decoded)[0].Metrics);
  // A member comes back as the very text that was written, not parsed and formatted again.
  EXPECT_EQ(*(*decoded)[0].Metrics->at(0).raw(), R"({"labels":{"a":"1","z":"2"},"value":"1.5e+06"})");
  // The family without members decodes to an absent list, matching the key left out on export.
  EXPECT_FALSE((*decoded)[3].Metrics);
  EXPECT_EQ((*decoded)[3].Help, "");

  // Valid JSON, but an object where a list is expected; it has to be refused just like text that
  // isn't JSON at all.
  EXPECT_FALSE(decodePrometheusFamilies("{\"name\":1}"));
  EXPECT_FALSE(decodePrometheusFamilies("not json"));
}

TEST_F(ReportsTest, PrometheusEventFromTheDefaultRegistry) {
  // The default registry takes a family name once per process.
  static auto& counter =
      prometheus::BuildCounter().Name("tolm_reports_test_total").Help("A test counter").Register(defaultRegistry());
  static auto& series = counter.Add({{"kind", "x"}});
  // A counter can only go up, so it is raised by the difference. That lands on 1500000 even if the
  // test is repeated in the same process and the static series already holds that value.
  series.Increment(1500000 - series.Value());
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::atomic<bool> done{false};
  std::jthread service([&] {
    HeartbeatForPrometheusMetricService(ctx);
    done = true;
  });
  ASSERT_TRUE(testing::waitFor([&] { return clock.sleeps() >= 1; }));
  // One second short of the 300 s period, moved without expecting the service to wake.
  clock.inner().advance(299s);
  EXPECT_TRUE(events.events().empty()) << "a Prometheus event before the first period";
  ASSERT_TRUE(clock.step(1s, [&] { return done.load(); }));
  ASSERT_TRUE(testing::waitFor([&] { return events.events().size() == 1; })) << "no Prometheus event after 300 s";
  cancel();
  service.join();

  const auto e = events.events()[0];
  // Shorter than the connection event's list: there is no connection status and no contributed
  // space.
  const char* keys[] = {"tolm_class",      "tolm_source", "tolm_source_version", "tolm_user_id", "host_cpu_arch",
                        "host_machine_id", "host_os",     "metric_families",     "type"};
  EXPECT_THAT(keysOf(e), ElementsAreArray(keys));
  EXPECT_EQ(e["type"], "prometheus");
  EXPECT_EQ(e["tolm_user_id"], "");
  // The process figures are part of the default registry on every node class, with or without
  // a metrics listener.
  std::map<std::string, std::string> types;
  // Maps family name to type for the lookups below. A missing family gives an empty string there,
  // so it fails the comparison with its name shown.
  for (const auto& f : e["metric_families"]) types[f["name"]] = f["type"];
  EXPECT_EQ(types["process_cpu_seconds_total"], "COUNTER");
  for (const char* gauge : {"process_resident_memory_bytes", "process_virtual_memory_bytes", "process_open_fds",
                            "process_max_fds", "process_start_time_seconds"}) {
    EXPECT_EQ(types[gauge], "GAUGE") << gauge;
  }
  // Without this flag the loop would pass unnoticed if the test's own family were missing from the
  // event.
  bool found = false;
  for (const auto& f : e["metric_families"]) {
    if (f["name"] != "tolm_reports_test_total") continue;
    found = true;
    EXPECT_EQ(f["help"], "A test counter");
    EXPECT_EQ(f["type"], "COUNTER");
    EXPECT_EQ(f["metrics"][0]["value"], "1.5e+06");
    EXPECT_EQ(f["metrics"][0]["labels"]["kind"], "x");
  }
  EXPECT_TRUE(found);
}

TEST(ConnectionStatusWord, FromTheStorageStatus) {
  // Uses literal words, not the monitoring constants, so the test also notices if a constant's
  // text changes.
  EXPECT_EQ(connectionStatusWord("READY"), "ready");
  EXPECT_EQ(connectionStatusWord("READY_LIMITED"), "limited");
  for (const char* s : {"INIT", "IDLE", "STARTING", ""}) EXPECT_EQ(connectionStatusWord(s), "fail");
}

}  // namespace
}  // namespace tolm::metrics
