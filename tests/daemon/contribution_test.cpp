// Contribution mode as a whole: `contribute 5` signs in at a fake identity provider with the
// device-code flow, fetches the swarm from a fake platform, starts both planes in the network the
// swarm names (a local network of agents), registers the device's offer and then serves on its
// socket; a refused sign-in ends the process.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "lib/base/testing/files.h"
#include "tests/daemon/content_node.h"
#include "tests/devnet/devnet.h"
#include "tests/fakes/identity/identity.h"
#include "tests/fakes/platform/platform.h"
#include "tests/harness/agent_process.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class ContributionMode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(idp_.start());
    ASSERT_TRUE(platform_.start());
    idp_.setClientId("client-0123456789abcdef0123456789ab");
    // Not a web address, so the agent starts no browser on the test machine.
    idp_.setVerificationUriComplete("http://127.0.0.1:1/activate?user_code=WXYZ");
    daemontest::writeAgentConfig((home_.path() / ".tolm").string());
  }

  // Both planes start in the foreground and wait for 4 peers each: the platform's swarm names a
  // local network of a super and four storage nodes.
  void joinNetwork() {
    devnet::Options o;
    o.super = 1;
    o.storage = 4;
    o.agentBinary = TOLM_AGENT_BINARY;
    o.fakesBinary = TOLM_FAKES_BINARY;
    auto net = devnet::Devnet::start(o);
    ASSERT_TRUE(net) << net.error().text();
    net_ = std::move(*net);
    auto ready = net_->waitReady(std::chrono::minutes(5));
    ASSERT_TRUE(ready) << ready.error().text();
    platform_.setSwarm({{"ipfsbootstrapNodes", net_->dataPlaneSuperNodes()},
                        {"p2pbootstrapNodes", net_->controlPlaneSuperNodes()},
                        {"swarm", net_->swarmKeyText()}},
                       "hashed");
  }

  harness::AgentOptions options() const {
    harness::AgentOptions o;
    o.binary = TOLM_AGENT_BINARY;
    o.args = {"contribute", "5"};
    o.home = home_.path().string();
    const std::string platform = platform_.baseUrl();
    o.env["TOLM_PLATFORM_URL"] = platform.substr(0, platform.size() - std::string("/v1/").size());
    o.env["TOLM_IDENTITY_PROVIDER_HOST"] = "http://127.0.0.1:" + std::to_string(idp_.port());
    o.env["TOLM_IDENTITY_CLIENT_ID"] = "client-0123456789abcdef0123456789ab";
    o.env["TOLM_PLATFORM_AUDIENCE"] = "https://platform.test";
    o.env["TOLM_HELPER_URL"] = "http://127.0.0.1:1";
    o.env["TOLM_EVENTS_URL"] = "http://127.0.0.1:1";
    o.env["TOLM_API_PORT"] = "0";
    o.env["TOLM_METRICS_PORT"] = "0";
    o.env["TOLM_NAT_PORT_MAPPING"] = "off";
    o.env["TOLM_ALLOW_LOCAL_ADDRESSES"] = "1";
    return o;
  }

  std::vector<tolm::fakes::ReceivedRequest> platformRequests(const std::string& method, const std::string& path) const {
    std::vector<tolm::fakes::ReceivedRequest> out;
    for (auto& r : platform_.received()) {
      if (r.method == method && r.rawPath == path) out.push_back(r);
    }
    return out;
  }

  base::testing::TempDir home_{"tolm-contribute"};
  std::unique_ptr<devnet::Devnet> net_;
  tolm::fakes::FakeIdentityProvider idp_;
  tolm::fakes::FakePlatform platform_;
};

TEST_F(ContributionMode, SignsInRegistersTheDeviceAndServes) {
  // The smallest offer the agent takes is 5 GB, and it must fit the disk under the test's HOME.
  if (std::filesystem::space(home_.path()).available < (5ull << 30)) GTEST_SKIP() << "less than 5 GiB free under " << home_.path();
  ASSERT_NO_FATAL_FAILURE(joinNetwork());
  idp_.approveAfterPolls(0);
  auto agent = harness::AgentProcess::start(options());
  ASSERT_TRUE(agent) << agent.error().text();
  auto& a = **agent;
  auto serving = a.waitUntilServing(std::chrono::minutes(3));
  ASSERT_TRUE(serving) << serving.error().text() << "\nstdout: " << a.stdoutText();

  const std::string out = a.stdoutText();
  EXPECT_THAT(out, StartsWith("Starting agent in contribution mode with a local device contribution of 5\n"));
  EXPECT_THAT(out, HasSubstr("Log file contents are accessible in " + a.tolmPath() + "/logs\n"));
  EXPECT_THAT(out, HasSubstr("Challenge received, user code to validate is : WXYZ-1\n"));
  EXPECT_THAT(out, HasSubstr("A browser should automatically open so you can complete the onboarding flow.\n"));
  EXPECT_THAT(out, HasSubstr("visiting the following URL in a browser \nhttp://127.0.0.1:1/activate?user_code=WXYZ\n\n"));
  EXPECT_THAT(out, HasSubstr("Please complete the authentication challenge in browser whithin the next 30 seconds \n"));
  EXPECT_THAT(out, HasSubstr("Agent started in : "));
  EXPECT_LT(out.find("Challenge received"), out.find("Agent started in : "));
  // The content node of a user-type node: started before the device registration, in the swarm
  // of the platform's key, without the resource-limit override of storage and super nodes.
  const auto repo = std::filesystem::path(a.tolmPath()) / "storage" / "ipfs";
  EXPECT_EQ(base::testing::readFile(repo / "swarm.key"), net_->swarmKeyText());
  EXPECT_FALSE(std::filesystem::exists(repo / "libp2p-resource-limit-overrides.json"));
  const std::string log = base::testing::readFile(a.tolmPath() + "/logs/agent.log");
  EXPECT_THAT(log, HasSubstr("At least 4 IPFS peers are connected! (currently connected: "));
  EXPECT_THAT(log, HasSubstr("Self monitoring -- DataPlaneStatus is 'READY'!"));
  // The control plane of a user-type node: bootstrapped on the swarm's super node, ready with the
  // network's four other agents.
  EXPECT_THAT(log, HasSubstr("Supplied bootstrap nodes maddrs: [" + net_->controlPlaneSuperNodes()[0] + "]"));
  EXPECT_THAT(log, HasSubstr("P2P control plane ready (4 peers connected)!"));

  struct stat st {};
  ASSERT_EQ(::stat((a.tolmPath() + "/refreshtoken").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_GT(st.st_size, 0);

  // The swarm was asked for with the new access token, as the token's subject.
  auto swarm = platformRequests("GET", "/v1/swarms");
  ASSERT_EQ(swarm.size(), 1u);
  EXPECT_EQ(swarm[0].header.value("Authorization"), "Bearer " + idp_.lastAccessToken());
  EXPECT_EQ(swarm[0].header.value("X-Tolm-User-Id"), "auth0|user-1");

  // First run on this machine: a device offering 5 GB, counted as 0 by the platform so far.
  auto devices = platformRequests("POST", "/v1/users/auth0%7Cuser-1/devices");
  ASSERT_EQ(devices.size(), 1u);
  auto device = nlohmann::json::parse(devices[0].body);
  EXPECT_EQ(device["effectiveContributionSize"], 0);
  EXPECT_EQ(device["settings"], (nlohmann::json{{"ContributionGB", "5"}}));

  auto health = a.request("GET", "/health");
  ASSERT_TRUE(health) << health.error().text();
  EXPECT_NE(health->status, 0);
  EXPECT_EQ(a.stop(SIGTERM), 0);
  EXPECT_THAT(a.stdoutText(), HasSubstr("Cleanup completed. Exiting program.\n"));

  // The next start signs in with the stored refresh token: no challenge, and the device is
  // updated in place.
  platform_.clearReceived();
  auto again = harness::AgentProcess::start(options());
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE((*again)->waitUntilServing(std::chrono::minutes(3))) << (*again)->stdoutText();
  EXPECT_THAT((*again)->stdoutText(), Not(HasSubstr("Challenge received")));
  EXPECT_EQ(platformRequests("PUT", "/v1/users/auth0%7Cuser-1/devices/" + device["deviceId"].get<std::string>()).size(),
            1u);
  // SIGINT stops it as cleanly as SIGTERM.
  EXPECT_EQ((*again)->stop(SIGINT), 0);
  const std::string againOut = (*again)->stdoutText();
  EXPECT_THAT(againOut, StartsWith("Starting agent in contribution mode with a local device contribution of 5\n"));
  EXPECT_THAT(againOut, HasSubstr("\nLog file contents are accessible in " + (*again)->tolmPath() + "/logs\n"));
  EXPECT_THAT(againOut, HasSubstr("P2P network shut down successfully.\nCleanup completed. Exiting program.\n"));
}

TEST_F(ContributionMode, RefusedSignInStopsTheProcess) {
  idp_.denyAll();
  auto agent = harness::AgentProcess::start(options());
  ASSERT_TRUE(agent) << agent.error().text();
  auto status = (*agent)->wait(std::chrono::seconds(30));
  ASSERT_TRUE(status) << (*agent)->stdoutText();
  EXPECT_EQ(*status, 2);
  // The console shows ERROR lines in this mode; the abort report goes to the panics log.
  EXPECT_THAT((*agent)->stdoutText(), HasSubstr("Agent authentication failed - stopping the process: "));
  EXPECT_THAT(base::testing::readFile((*agent)->tolmPath() + "/logs/agent-panics.log"),
              HasSubstr("Agent authentication failed - stopping the process: "));
  EXPECT_THAT((*agent)->stdoutText(), Not(HasSubstr("Agent started in : ")));
  EXPECT_FALSE(std::filesystem::exists((*agent)->tolmPath() + "/refreshtoken"));
  EXPECT_TRUE(platformRequests("GET", "/v1/swarms").empty());
}

}  // namespace
