// The request metrics of a storage node as a client on the network sees them: requests with
// thousands of distinct paths, "Host" values and methods, all refused for want of a token, leave
// the number of series on the metrics port as it was.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "lib/base/testing/files.h"
#include "tests/daemon/nodes.h"
#include "tests/harness/agent_process.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;


std::string request(const std::string& method, const std::string& target, const std::string& host) {
  return method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

// The port in the first line of `text` that matches `pattern` (one group of digits).
std::optional<uint16_t> portIn(const std::string& text, const std::regex& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, pattern)) return std::nullopt;
  return static_cast<uint16_t>(std::stoi(m[1].str()));
}

// The sample lines of the request metrics in an exposition.
std::vector<std::string> requestSeries(const std::string& exposition) {
  std::vector<std::string> out;
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("tolm_agent_api_")) out.push_back(line.substr(0, line.rfind(' ')));
  }
  return out;
}

TEST(RequestMetrics, DistinctPathsHostsAndMethodsAddNoSeries) {
  base::testing::TempDir home("tolm-metrics");
  auto options = daemontest::optionsFor("storage");
  options.home = home.path().string();
  options.env["TOLM_NAT_PORT_MAPPING"] = "off";
  daemontest::writeTolmConfig(options.home);
  auto agent = harness::AgentProcess::start(options);
  ASSERT_TRUE(agent) << agent.error().text();
  auto& a = **agent;
  auto serving = a.waitUntilServing();
  ASSERT_TRUE(serving) << serving.error().text() << "\nstdout: " << a.stdoutText();

  // The ports the system chose, from the listeners' log lines.
  const std::regex apiLine(R"(Agent HTTP REST API listening on :(\d+))");
  const std::regex metricsLine(R"(Prometheus middleware metrics \[OK\] listening on :(\d+))");
  std::optional<uint16_t> apiPort, metricsPort;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(apiPort && metricsPort) && std::chrono::steady_clock::now() < deadline) {
    const std::string out = a.stdoutText();
    apiPort = portIn(out, apiLine);
    metricsPort = portIn(out, metricsLine);
    if (!(apiPort && metricsPort)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(apiPort && metricsPort) << "the TCP listeners were not logged\nstdout: " << a.stdoutText();

  auto batch = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string n = std::to_string(i);
      // Paths outside the API document, without a token: refused on their headers by the token check.
      ASSERT_THAT(daemontest::overTcp(*apiPort, request("GET", "/p" + n, "h" + n)), StartsWith("HTTP/1.1 401")) << i;
      if (i % 10 == 0) (void)daemontest::overTcp(*apiPort, request("X" + n, "/q" + n, "m" + n));
    }
  };
  batch(0, 20);
  const std::string before = daemontest::overTcp(*metricsPort, request("GET", "/metrics", "agent"));
  ASSERT_THAT(before, StartsWith("HTTP/1.1 200"));
  const std::vector<std::string> first = requestSeries(before);
  EXPECT_THAT(before, HasSubstr("tolm_agent_api_requests_total{"));
  for (const auto& line : first) {
    EXPECT_THAT(line, Not(HasSubstr("\"h1"))) << "a Host header became a label value";
    EXPECT_THAT(line, Not(HasSubstr("\"/p1"))) << "a request path became a label value";
    EXPECT_THAT(line, Not(HasSubstr("\"X1"))) << "a request method became a label value";
  }

  batch(20, 2000);
  const std::string after = daemontest::overTcp(*metricsPort, request("GET", "/metrics", "agent"));
  ASSERT_THAT(after, StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(requestSeries(after), first);
  EXPECT_EQ(a.stop(SIGTERM), 0);
}

}  // namespace
