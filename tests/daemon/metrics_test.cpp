// A storage node's metrics as the outside sees them: the scrape on its metrics port, and the
// speed test across restarts against the fake speed-test service (a first start measures and
// stores; a restart with the same public address adopts the stored result; a new address
// measures again).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "lib/base/testing/files.h"
#include "src/metrics/testing/promtext.h"
#include "tests/daemon/nodes.h"
#include "tests/fakes/speedtest/speedtest.h"
#include "tests/harness/agent_process.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;


std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n\r\n";
}

int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Polls the agent's standard output until `part` occurs `times` times (or the deadline passes).
bool waitForLine(const harness::AgentProcess& agent, const std::string& part, int times = 1,
                 std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (occurrences(agent.stdoutText(), part) >= times) return true;
    std::this_thread::sleep_for(20ms);
  }
  return occurrences(agent.stdoutText(), part) >= times;
}

std::optional<uint16_t> loggedPort(const harness::AgentProcess& agent, const std::regex& line) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    const std::string out = agent.stdoutText();
    std::smatch m;
    if (std::regex_search(out, m, line)) return static_cast<uint16_t>(std::stoi(m[1].str()));
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

class StorageNodeMetrics : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.start());
    daemontest::writeTolmConfig(home_.path().string());
  }
  std::unique_ptr<harness::AgentProcess> start(bool withSpeedTest = true) {
    auto options = daemontest::optionsFor("storage");
    options.home = home_.path().string();
    options.env["TOLM_NAT_PORT_MAPPING"] = "off";
    if (withSpeedTest) options.env["TOLM_SPEEDTEST_URL"] = fake_.baseUrl();
    auto agent = harness::AgentProcess::start(options);
    if (!agent) {
      ADD_FAILURE() << agent.error().text();
      return nullptr;
    }
    auto serving = (*agent)->waitUntilServing();
    if (!serving) ADD_FAILURE() << serving.error().text() << "\nstdout: " << (*agent)->stdoutText();
    return std::move(*agent);
  }

  base::testing::TempDir home_{"tolm-node-metrics"};
  tolm::fakes::FakeSpeedTest fake_;
};

TEST_F(StorageNodeMetrics, TheScrapeIsAStrictTextOfSortedFamilies) {
  auto agent = start(false);
  ASSERT_TRUE(agent);
  const auto apiPort = loggedPort(*agent, std::regex(R"(Agent HTTP REST API listening on :(\d+))"));
  const auto metricsPort = loggedPort(*agent, std::regex(R"(Prometheus middleware metrics \[OK\] listening on :(\d+))"));
  ASSERT_TRUE(apiPort && metricsPort) << "the TCP listeners were not logged\nstdout: " << agent->stdoutText();
  // A path no route matches is refused by the request validator, before any credential check.
  ASSERT_THAT(daemontest::overTcp(*apiPort, get("/some/raw/path-42")), StartsWith("HTTP/1.1 400"));

  const std::string answer = daemontest::overTcp(*metricsPort, get("/metrics"));
  ASSERT_THAT(answer, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(answer, HasSubstr("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
  const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
  auto families = tolm::metrics::testing::parseText(body);
  ASSERT_TRUE(families) << families.error().text() << "\n" << body;
  std::map<std::string, std::string> types;
  std::vector<std::string> names;
  for (const auto& f : *families) {
    names.push_back(f.name);
    types[f.name] = f.type;
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(types["process_cpu_seconds_total"], "counter");
  for (const char* gauge : {"process_resident_memory_bytes", "process_virtual_memory_bytes", "process_open_fds",
                            "process_max_fds", "process_start_time_seconds"}) {
    EXPECT_EQ(types[gauge], "gauge") << gauge;
  }
  EXPECT_EQ(types["tolm_agent_api_requests_total"], "counter");
  EXPECT_EQ(types["tolm_agent_api_request_duration_seconds"], "histogram");
  EXPECT_THAT(body, Not(HasSubstr("path-42")));
  EXPECT_FALSE(types.contains("tolm_agent_core_function_histogram"));
  // Without the setting the speed test never measures.
  EXPECT_TRUE(waitForLine(*agent, "speed-test service not configured"));
  EXPECT_EQ(agent->stop(SIGTERM), 0);
}

TEST_F(StorageNodeMetrics, TheSpeedTestIsAdoptedAfterARestartAndRedoneForANewAddress) {
  const std::string done = "Done Refreshing Latest speed test result...";
  {
    auto agent = start();
    ASSERT_TRUE(agent);
    ASSERT_TRUE(waitForLine(*agent, done)) << "no measurement\nstdout: " << agent->stdoutText();
    ASSERT_TRUE(waitForLine(*agent, "Self monitoring -- SpeedTestStatus is 'READY'!"));
    EXPECT_GT(fake_.hits("/server/download"), 0);
    EXPECT_GT(fake_.hits("/server/upload"), 0);
    EXPECT_EQ(fake_.hits("/server/latency"), 10);
    EXPECT_EQ(agent->stop(SIGTERM), 0);
  }
  const int downloads = fake_.hits("/server/download");
  const int uploads = fake_.hits("/server/upload");
  {
    auto agent = start();
    ASSERT_TRUE(agent);
    ASSERT_TRUE(waitForLine(*agent, "Self monitoring -- Done updating SpeedTestStatus"))
        << "stdout: " << agent->stdoutText();
    const std::string out = agent->stdoutText();
    EXPECT_THAT(out, HasSubstr("SpeedTest result is recent enough ("));
    EXPECT_THAT(out, HasSubstr("Self monitoring -- SpeedTestStatus is 'READY'!"));
    EXPECT_THAT(out, Not(HasSubstr(done)));
    EXPECT_EQ(fake_.hits("/server/download"), downloads);
    EXPECT_EQ(fake_.hits("/server/upload"), uploads);
    EXPECT_EQ(agent->stop(SIGTERM), 0);
  }
  fake_.setUser({.ip = "198.51.100.77"});
  {
    auto agent = start();
    ASSERT_TRUE(agent);
    ASSERT_TRUE(waitForLine(*agent, done)) << "no new measurement\nstdout: " << agent->stdoutText();
    const std::string out = agent->stdoutText();
    EXPECT_THAT(out, HasSubstr("Current ClientIp: 198.51.100.77, Last speed test result ClientIp: 198.51.100.10"));
    EXPECT_THAT(out, HasSubstr("Public IP changed from previous speedtest, regenerating speedtest result..."));
    EXPECT_GT(fake_.hits("/server/download"), downloads);
    EXPECT_EQ(agent->stop(SIGTERM), 0);
  }
}

}  // namespace
