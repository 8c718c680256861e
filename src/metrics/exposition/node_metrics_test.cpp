// The node's own metrics end to end: the speed test against the fake service, the snapshot of
// this host, and the answers of the node-metrics request in its three formats.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/base/testing/files.h"
#include "lib/hoststats/hoststats.h"
#include "lib/speedtest/speedtest.h"
#include "src/config/state.h"
#include "src/localdb/store.h"
#include "src/metrics/exposition/exposition.h"
#include "src/metrics/snapshot/snapshot.h"
#include "src/metrics/speedtest/speedtest.h"
#include "src/metrics/testing/promtext.h"
#include "src/monitoring/state.h"
#include "src/mutable/state.h"
#include "tests/fakes/speedtest/speedtest.h"

namespace tolm::metrics {
namespace {

// Sets up the process-wide state that a snapshot reads: monitoring status, local store, agent
// configuration, platform address and identity. All of it outlives a single test, so what one test
// leaves behind could change the result of the next.
class NodeMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    monitoring::resetForTesting();
    localdb::InitLocalDB((dir_.path() / "db").string());
    config::AgentConfigStruct c;
    c.Class = "storage";
    c.DataLocation = dir_.path().string();
    config::setAgentConfig(c);
    mutablelayer::InitClients({.platformAddress = "https://platform.example"});
    // With an empty identity the account label is expected to be empty in the text and its key
    // absent from json-original.
    mutablelayer::SetCurrentIdentity("", "");
  }
  void TearDown() override {
    installSpeedTestClient(nullptr);
    // A result left in place would break the test that expects the "variable is nil" error.
    setLatestSpeedTestResultForTesting(nullptr);
    localdb::store().close();
    config::resetStateForTesting();
    monitoring::resetForTesting();
  }
  // Installs a client for the given address with small limits, two pings and 64 KiB (65536 bytes)
  // each way, to keep the measurement short.
  static void useService(const std::string& url) {
    speedtest::Options o;
    o.baseUrl = url;
    o.pingCount = 2;
    o.downloadSize = 64 * 1024;
    o.uploadSize = 64 * 1024;
    o.maxRequests = 2;
    installSpeedTestClient(std::make_shared<speedtest::Client>(o));
  }
  // As a member, the directory is destroyed only after TearDown, by which time the store inside it
  // has been closed.
  base::testing::TempDir dir_{"metrics-node"};
};

// Runs one measurement against the fake service, then asks for each format. Every request takes a
// new snapshot of the real host, so the checks use fixed facts or ranges rather than exact load or
// memory figures.
TEST_F(NodeMetricsTest, AfterTheFirstMeasurementTheNodeAnswersItsMetrics) {
  fakes::FakeSpeedTest fake;
  ASSERT_TRUE(fake.start());
  useService(fake.baseUrl());
  InitBackgroundSpeedTest(base::Context::background());
  // Read without waiting: the first measurement must be finished when the call above returns.
  ASSERT_EQ(monitoring::SpeedtestStatus.get(), monitoring::READY);
  EXPECT_TRUE(localdb::Get(localdb::AgentSpeedTestBucket, localdb::AgentSpeedTestLatestKey)) << "nothing was stored";

  const MetricsAnswer text = answerNodeMetrics(GetTolmAgentMetrics(), "prometheus");
  ASSERT_EQ(text.status, 200) << text.body;
  EXPECT_EQ(text.contentType, "text/plain; version=0.0.4; charset=utf-8");
  auto families = testing::parseText(text.body);
  ASSERT_TRUE(families) << families.error().text();
  ASSERT_EQ(families->size(), 82u);
  EXPECT_EQ(families->front().name, "tolm_agent_metrics_timestamp");

  // The expected label is built from a separate reading of the host, taking the first processor's
  // flags only. A comma goes before each flag but the first, so no flags give an empty text.
  auto cpus = hoststats::Reader().cpuInfo();
  ASSERT_TRUE(cpus);
  std::string flags;
  for (const auto& f : cpus->front().flags) flags += (flags.empty() ? "" : ",") + f;
  for (const auto& f : *families) {
    ASSERT_EQ(f.type, "gauge");
    ASSERT_EQ(f.samples.size(), 1u) << f.name;
    const auto& s = f.samples[0];
    if (f.name.starts_with("tolm_agent_metrics_tolm_agent_host_system_metrics_") &&
        !f.name.starts_with("tolm_agent_metrics_tolm_agent_host_system_metrics_tolm_agent_speed_test_result_")) {
      EXPECT_EQ(s.label("cpu_flags"), flags);
    }
    if (f.name.starts_with("tolm_agent_metrics_tolm_agent_host_system_metrics_tolm_agent_speed_test_result_")) {
      EXPECT_EQ(s.label("client_ip"), fakes::FakeSpeedTestUser{}.ip);
      EXPECT_EQ(s.label("server_city"), "Paris");
    }
    if (f.name == "tolm_agent_metrics_tolm_agent_application_metrics_timestamp") {
      EXPECT_EQ(s.labels.size(), 16u);
      EXPECT_EQ(s.label("contributing_account_id"), "");
      EXPECT_EQ(s.label("tolm_platform_root_api"), "https://platform.example");
    }
    // The real disk's usage can't be known beforehand, so only the ratio's range is checked, 0 to
    // 1 and not 0 to 100.
    if (f.name == "tolm_agent_metrics_tolm_agent_application_metrics_available_usage_data_location_directory_space") {
      EXPECT_GE(s.value, 0);
      EXPECT_LE(s.value, 1);
    }
  }

  const MetricsAnswer json = answerNodeMetrics(GetTolmAgentMetrics(), "json");
  ASSERT_EQ(json.status, 200);
  const auto list = nlohmann::json::parse(json.body);
  ASSERT_EQ(list.size(), 82u);
  EXPECT_EQ(list[0]["name"], "tolm_agent_metrics_timestamp");
  EXPECT_EQ(list[0]["type"], 1);

  const MetricsAnswer original = answerNodeMetrics(GetTolmAgentMetrics(), "json-original");
  ASSERT_EQ(original.status, 200);
  const auto snapshot = nlohmann::json::parse(original.body);
  EXPECT_EQ(snapshot["host_system_metrics"]["latest_speed_test_result"]["server_city"], "Paris");
  EXPECT_EQ(snapshot["application_metrics"]["class"], "storage");
  EXPECT_FALSE(snapshot["application_metrics"].contains("contributing_account_id"));
}

// When the measurement yields no result, the call still returns, the status stays at STARTING, and
// no snapshot can be taken.
TEST_F(NodeMetricsTest, WithoutTheServiceTheNodeHasNoMetrics) {
  installSpeedTestClient(std::make_shared<speedtest::Client>(speedtest::Options{}));
  InitBackgroundSpeedTest(base::Context::background());
  EXPECT_EQ(monitoring::SpeedtestStatus.get(), monitoring::STARTING);
  // The error of taking the snapshot comes before the choice of format, so all three formats give
  // the same answer.
  for (const char* format : {"prometheus", "json", "json-original"}) {
    const MetricsAnswer answer = answerNodeMetrics(GetTolmAgentMetrics(), format);
    EXPECT_EQ(answer.status, 500) << format;
    EXPECT_EQ(answer.body, "Error when getting metrics: LatestTolmAgentSpeedTestResult variable is nil");
  }
}

}  // namespace
}  // namespace tolm::metrics
