// A storage node's metrics as the outside sees them: the scrape on its metrics port (also as
// promtool reads it, when installed), the speed test across restarts against the fake speed-test
// service (a first start measures and stores; a restart with the same public address adopts the
// stored result; a new address measures again), and against a misbehaving one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "lib/base/testing/files.h"
#include "src/metrics/testing/promtext.h"
#include "src/metrics/testing/promtool.h"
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

// The body of GET /metrics on the agent's metrics port.
std::string scrape(const harness::AgentProcess& agent) {
  const auto metricsPort = loggedPort(agent, std::regex(R"(Prometheus middleware metrics \[OK\] listening on :(\d+))"));
  if (!metricsPort) return "";
  const std::string answer = daemontest::overTcp(*metricsPort, get("/metrics"));
  if (!answer.starts_with("HTTP/1.1 200")) return "";
  return answer.substr(answer.find("\r\n\r\n") + 4);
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
  // A path no route matches, without a token: refused on its headers by the token check.
  ASSERT_THAT(daemontest::overTcp(*apiPort, get("/some/raw/path-42")), StartsWith("HTTP/1.1 401"));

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

// Prometheus's own checker reads the scrape of a node that has measured its speed: it may find
// fault with names the network keeps (a counter without "_total"), never with the text.
TEST_F(StorageNodeMetrics, PromtoolAcceptsTheScrape) {
  if (!tolm::metrics::testing::findPromtool()) GTEST_SKIP() << "promtool (Debian's prometheus package) is not installed";
  auto agent = start();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(waitForLine(*agent, "Self monitoring -- Done updating SpeedTestStatus")) << agent->stdoutText();
  const std::string body = scrape(*agent);
  ASSERT_FALSE(body.empty()) << "no scrape\nstdout: " << agent->stdoutText();
  auto check = tolm::metrics::testing::promtoolCheckMetrics(body);
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->accepted()) << "exit code " << check->exitCode << "\n" << check->output << "\n" << body;
  EXPECT_THAT(check->output, Not(HasSubstr("error while linting")));
  EXPECT_EQ(agent->stop(SIGTERM), 0);
}

// A speed-test service that answers a crafted address or more bytes than asked leaves the node's
// speed test unmeasured (and the node short of "READY"), with an error that says what happened.
TEST_F(StorageNodeMetrics, AMisbehavingSpeedTestServiceMeasuresNothing) {
  struct Case {
    std::string name;
    std::function<void(tolm::fakes::FakeSpeedTest&)> misbehave;
    std::string error;
  };
  const Case cases[] = {
      {"crafted address", [](auto& f) { f.setUser({.ip = "../../admin?x="}); },
       "the answer's address \"../../admin?x=\" is no IPv4 or IPv6 address"},
      // An address that a C string would end at its NUL: the whole text is looked at.
      {"address with a NUL", [](auto& f) { f.setUser({.ip = std::string("198.51.100.9\0../../admin?x=", 27)}); },
       "is no IPv4 or IPv6 address"},
      {"download longer than asked",
       [](auto& f) {
         f.script("GET", "/server/download", {200, "application/octet-stream", std::string(16 << 20, 'z'), {}}, true);
       },
       "the answer is longer than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.clearScript();
    fake_.setUser({});
    c.misbehave(fake_);
    auto agent = start();
    ASSERT_TRUE(agent);
    ASSERT_TRUE(waitForLine(*agent, "Self monitoring -- Done updating SpeedTestStatus")) << agent->stdoutText();
    const std::string out = agent->stdoutText();
    EXPECT_THAT(out, HasSubstr("Self monitoring -- SpeedTestStatus failed to regenerate a new speed test: "));
    EXPECT_THAT(out, HasSubstr(c.error));
    EXPECT_THAT(out, Not(HasSubstr("Self monitoring -- SpeedTestStatus is 'READY'!")));
    EXPECT_THAT(out, Not(HasSubstr("Done Refreshing Latest speed test result...")));
    EXPECT_THAT(scrape(*agent), Not(HasSubstr("admin?x=")));
    EXPECT_EQ(agent->stop(SIGTERM), 0);
  }
}

}  // namespace
