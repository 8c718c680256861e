// A user node whose platform answers past what decoding may cost: a network of agents, and a
// platform fake with a hostile answerer in front of it that, once armed, answers one route with
// a body under the route's byte limit but past its entry bound (a batch of 60 MiB of empty
// records, a record of 8 MiB of metadata). The node's call fails with a clear error, its peak
// resident size stays near what it was, and it keeps serving.
#include <openssl/sha.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "lib/base/testing/files.h"
#include "src/misc/identity/jwt.h"
#include "tests/devnet/devnet.h"
#include "tests/fakes/platformv2/platformv2.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string sha256Hex(const std::string& text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) out += {kHex[b >> 4], kHex[b & 15]};
  return out;
}

std::string unsignedToken(const std::string& subject) {
  using tolm::misc::jwt::base64UrlEncode;
  return base64UrlEncode(R"({"alg":"RS256","typ":"JWT"})") + "." +
         base64UrlEncode(nlohmann::json{{"sub", subject}, {"exp", 4102444800}}.dump()) + "." + base64UrlEncode("x");
}

// A field of /proc/PID/status in bytes ("VmRSS", "VmHWM"); 0 when the process is gone.
int64_t statusBytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// `n` items joined by ",".
std::string repeated(const std::string& item, size_t n) {
  std::string out;
  out.reserve((item.size() + 1) * n);
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += item;
  }
  return out;
}

TEST(HostilePlatform, AnswersPastTheirEntryBoundsFailTheirCallsAtLittleCost) {
  devnet::Options o;
  // Four super nodes: a workspace's blocks are metadata, which placement puts on four of them.
  o.super = 4;
  o.storage = 2;
  o.agentBinary = TOLM_AGENT_BINARY;
  o.fakesBinary = TOLM_FAKES_BINARY;
  auto net = devnet::Devnet::start(o);
  ASSERT_TRUE(net) << net.error().text();
  auto ready = (*net)->waitReady(6min);
  ASSERT_TRUE(ready) << ready.error().text();

  tolm::fakes::FakePlatformV2 platform;
  ASSERT_TRUE(platform.start());
  platform.setSwarm(nlohmann::ordered_json::object(), sha256Hex((*net)->swarmKeyText()));
  base::testing::TempDir home("tolm-hostile-user");
  ASSERT_TRUE(devnet::writeUserNodeConfig((home.path() / ".tolm").string()));
  harness::AgentOptions a;
  a.binary = TOLM_AGENT_BINARY;
  a.home = home.path().string();
  a.env = {{"TOLM_ALLOW_LOCAL_ADDRESSES", "1"},          {"TOLM_NAT_PORT_MAPPING", "off"},
           {"TOLM_PLATFORM_URL", platform.platformUrl()}, {"TOLM_EVENTS_URL", (*net)->fakes().events},
           {"TOLM_HELPER_URL", (*net)->fakes().helper},   {"TOLM_SPEEDTEST_URL", (*net)->fakes().speedtest},
           {"TOLM_API_PORT", "0"},                        {"TOLM_METRICS_PORT", "0"}};
  auto started = harness::AgentProcess::start(a);
  ASSERT_TRUE(started) << started.error().text();
  auto& user = **started;
  ASSERT_TRUE(user.waitUntilServing(60s));
  auto call = [&](const std::string& method, const std::string& target, const std::string& json,
                  std::map<std::string, std::string> headers) {
    if (!json.empty()) headers["Content-Type"] = "application/json";
    auto r = user.request(method, target, headers, json);
    return r ? *r : harness::HttpAnswer{};
  };
  // Asked again while the network cannot place blocks yet.
  auto placing = [&](const std::string& method, const std::string& target, const std::string& json,
                     const std::map<std::string, std::string>& headers) {
    harness::HttpAnswer r;
    devnet::Devnet::waitUntil(
        [&] {
          r = call(method, target, json, headers);
          return r.body.find("not_enough_peers") == std::string::npos &&
                 r.body.find("not enough successful peers") == std::string::npos;
        },
        300s);
    return r;
  };

  const std::string userId = "auth0|hostile-platform";
  std::map<std::string, std::string> h = {{"Authorization", "Bearer " + unsignedToken(userId)},
                                          {"X-Tolm-User-ID", userId}};
  ASSERT_EQ(call("PUT", "/token", "", h).status, 204);
  const std::string configuration = nlohmann::json{{"ipfsbootstrapNodes", (*net)->dataPlaneSuperNodes()},
                                                   {"p2pbootstrapNodes", (*net)->controlPlaneSuperNodes()},
                                                   {"swarm", (*net)->swarmKeyText()}}
                                        .dump();
  ASSERT_EQ(call("POST", "/configuration", configuration, {}).status, 200);
  std::string status;
  ASSERT_TRUE(devnet::Devnet::waitUntil(
      [&] {
        auto j = nlohmann::json::parse(call("GET", "/health", "", {}).body, nullptr, false);
        status = j.is_object() ? j.value("storageStatus", "") : "";
        return status == "READY";
      },
      5min))
      << "the user node stayed " << status;

  auto created = placing("POST", "/workspaces", nlohmann::json{{"user_key", std::string(64, '1')}}.dump(), h);
  ASSERT_EQ(created.status, 201) << created.body;
  auto ws = nlohmann::json::parse(created.body);
  const std::string volume = ws["volumes"][0]["volumeMID"];
  auto k = h;
  k["X-Tolm-Read-Key"] = ws["read_key"].get<std::string>();
  auto directory = [&](const std::string& name) {
    return placing("POST", "/directories", nlohmann::json{{"name", name}, {"parent_mid", volume}}.dump(), k);
  };
  auto honest = directory("before");
  ASSERT_EQ(honest.status, 201) << honest.body;

  struct Case {
    std::string name, method, path, body, logged;
  };
  const Case cases[] = {
      {"batch", "POST", "/v1/mutablerecords/batch", "[" + repeated("{}", (60u << 20) / 3) + "]",
       "json: more than 10000 entries in one answer"},
      {"record", "GET", "/v1/mutablerecords/" + volume,
       R"({"mutableId":")" + volume + R"(","metadata":{)" + repeated(R"("k":"")", (8u << 20) / 7 - 64) + "}}",
       "json: more than 1000 entries in one answer"},
  };
  const std::string log = (home.path() / ".tolm/logs/agent.log").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.body.size(), c.name == "batch" ? (64u << 20) : (8u << 20));
    {
      std::ofstream clear("/proc/" + std::to_string(user.pid()) + "/clear_refs");
      clear << "5";
    }
    const int64_t before = statusBytes(user.pid(), "VmRSS");
    const size_t asked = platform.received().size();
    platform.script(c.method, c.path, tolm::fakes::CannedAnswer{200, "application/json", c.body, {}}, true);
    auto refused = directory("hostile-" + c.name);
    platform.clearScript();
    const int64_t growth = statusBytes(user.pid(), "VmHWM") - before;
    std::printf("%s answer of %.1f MiB: peak resident growth %.1f MiB\n", c.name.c_str(),
                double(c.body.size()) / (1 << 20), double(growth) / (1 << 20));
    EXPECT_EQ(refused.status, 500) << refused.body;
    bool hit = false;
    const auto received = platform.received();
    for (size_t i = asked; i < received.size(); ++i) hit |= received[i].method == c.method && received[i].rawPath == c.path;
    EXPECT_TRUE(hit) << "the node never asked the armed route";
    // The answer is held whole (its bytes, and the reader's buffer as it grew), but no more
    // than a few times over: never the hundreds of times of a document tree.
    EXPECT_LT(growth, int64_t(c.body.size()) * 4 + (64 << 20));
    EXPECT_TRUE(devnet::Devnet::waitUntil([&] { return devnet::countInFile(log, c.logged) > 0; }, 30s)) << c.logged;
  }
  // The node goes on serving honest answers.
  auto after = directory("after");
  EXPECT_EQ(after.status, 201) << after.body;
  user.stop(SIGTERM, 60s);
}

}  // namespace
