// A user node's background work as the outside sees it: tokens of many users adopted one after the
// other while the product-analytics service holds its answers. Each new user's "AGENT_UP" report
// waits in the analytics senders' bounded queue (at most two requests at once, the queue's
// overflow dropped) instead of a thread of its own, so the node's threads stay as they were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "lib/base/testing/files.h"
#include "tests/daemon/nodes.h"
#include "tests/fakes/analytics/analytics.h"
#include "tests/fakes/identity/identity.h"
#include "tests/harness/agent_process.h"

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The "Threads:" figure of /proc/<pid>/status; -1 when it cannot be read.
int threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(UserNodeBackground, TokenAdoptionsQueueTheirReportsAndKeepTheThreads) {
  tolm::fakes::FakeAnalytics analytics;
  tolm::fakes::FakeIdentityProvider identity;
  ASSERT_TRUE(analytics.start());
  ASSERT_TRUE(identity.start());
  base::testing::TempDir home{"tolm-background"};
  auto options = daemontest::optionsFor("user");
  options.home = home.path().string();
  options.env["TOLM_ANALYTICS_URL"] = "http://127.0.0.1:" + std::to_string(analytics.port());
  options.env["TOLM_ANALYTICS_TOKEN"] = std::string(32, 'a');
  options.env["TOLM_IDENTITY_PROVIDER_HOST"] = "http://127.0.0.1:" + std::to_string(identity.port());
  auto agent = harness::AgentProcess::start(options);
  ASSERT_TRUE(agent) << agent.error().text();
  auto& a = **agent;
  auto serving = a.waitUntilServing();
  ASSERT_TRUE(serving) << serving.error().text() << "\nstdout: " << a.stdoutText();

  analytics.hold(true);
  auto adopt = [&](int i) {
    const std::string token = identity.makeToken("user-" + std::to_string(i));
    auto answer = a.request("PUT", "/token", {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_EQ(answer->status, 204) << answer->body;
  };
  adopt(0);
  // The first report reaches the service: both senders exist from now on.
  ASSERT_TRUE(daemontest::waitUntil([&] { return analytics.waiting() >= 1; }, 60s));
  const int threadsBefore = threadsOf(a.pid());
  ASSERT_GT(threadsBefore, 0);
  for (int i = 1; i < 100; ++i) adopt(i);
  ASSERT_TRUE(daemontest::waitUntil([&] { return analytics.waiting() == 2; }, 60s));
  ASSERT_TRUE(daemontest::waitUntil(
      [&] { return a.stdoutText().find("too many events waiting, event AGENT_UP dropped") != std::string::npos; }, 60s))
      << a.stdoutText();
  EXPECT_EQ(analytics.mostWaiting(), 2);
  // One more sender at most, and room for the odd short-lived thread of the rest of the node.
  EXPECT_LE(threadsOf(a.pid()), threadsBefore + 4);

  // Once the service answers, the queued reports go out and nothing is left over.
  analytics.hold(false);
  ASSERT_TRUE(daemontest::waitUntil([&] { return analytics.tracked().size() >= 2; }, 60s));
  EXPECT_LE(analytics.mostWaiting(), 2);
  EXPECT_LE(analytics.tracked().size(), 100u);
  EXPECT_LE(threadsOf(a.pid()), threadsBefore + 4);
  EXPECT_EQ(a.stop(SIGTERM), 0) << a.stderrText();
}

}  // namespace
