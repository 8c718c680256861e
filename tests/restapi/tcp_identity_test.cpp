// Whose node is it? A super node's TCP port as platform users meet it, each with a token signed
// by the local network's identity provider: the routes that change the node itself stay the
// local application's whatever a request's path spells, another user's request acts with its own
// token and never with the node's (nor makes its token the node's), and the open routes stay
// cheap and open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/devnet/devnet.h"

namespace {

using namespace std::chrono_literals;

std::string messageOf(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  return j.is_object() && j.contains("message") && j["message"].is_string() ? j["message"].get<std::string>()
                                                                           : "<" + body + ">";
}

// The port of "http://127.0.0.1:<port>[/...]".
uint16_t portOf(const std::string& url) {
  const size_t colon = url.find(':', url.find("//") + 2);
  return colon == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(url.c_str() + colon + 1));
}

class TcpIdentityOfASuperNode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    devnet::Options o;
    o.super = 1;
    o.storage = 0;
    o.agentBinary = TOLM_AGENT_BINARY;
    o.fakesBinary = TOLM_FAKES_BINARY;
    auto net = devnet::Devnet::start(o);
    ASSERT_TRUE(net) << net.error().text();
    net_ = net->release();
    // Ready, so that the user-data routes get past their storage-status gate.
    auto ready = net_->waitReady(4min);
    ASSERT_TRUE(ready) << ready.error().text();
  }
  static void TearDownTestSuite() { delete net_; }

  void SetUp() override {
    ASSERT_NE(net_, nullptr);
    node_ = net_->nodesOf("super").front();
    ASSERT_NE(node_->restPort, 0) << "the node line names no REST port";
  }

  std::string bearer(const std::string& subject) {
    auto token = net_->token(subject);
    EXPECT_TRUE(token) << token.error().text();
    return token ? "Bearer " + *token : "";
  }
  harness::HttpAnswer tcp(const std::string& method, const std::string& target,
                          const std::map<std::string, std::string>& headers = {}, const std::string& body = "") {
    auto a = devnet::tcpRequest(node_->restPort, method, target, headers, body);
    EXPECT_TRUE(a) << method << " " << target << ": " << a.error().text();
    return a ? *a : harness::HttpAnswer{};
  }
  // What a fake received, as its test route tells: [{"method", "path", "authorization", ...}].
  static nlohmann::json receivedBy(const std::string& fakeUrl, const std::string& prefix) {
    auto a = devnet::tcpRequest(portOf(fakeUrl), "GET", "/test/received?path=" + prefix);
    if (!a || a->status != 200) return nlohmann::json::array();
    auto j = nlohmann::json::parse(a->body, nullptr, false);
    return j.is_array() ? j : nlohmann::json::array();
  }
  // The platform calls whose path names `text`, with the token each carried.
  static std::vector<std::string> tokensOfCallsNaming(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& call : receivedBy(net_->fakes().platform, "/v1/")) {
      if (call.value("path", "").find(text) != std::string::npos) out.push_back(call.value("authorization", ""));
    }
    return out;
  }

  static inline devnet::Devnet* net_ = nullptr;
  const devnet::Node* node_ = nullptr;
};

// The router decodes each segment on its own, so "%2F" stays inside one; and it serves HEAD with
// a GET route. Neither makes a route that changes the node reachable over TCP.
TEST_F(TcpIdentityOfASuperNode, EveryFormOfALocalOnlyRouteIsLocalOnly) {
  const std::string user = bearer("auth0|encoded-slash");
  struct Case {
    std::string method, target, refusal;  // refusal "": only no handler may answer
  };
  const std::string workspace = "Error when attempting to open the workspace - only local clients may open the workspace";
  const std::string settings = "Error when attempting to access the settings - only local clients may access the settings";
  const Case cases[] = {
      {"GET", "/workspaces/abc%2Fdef", workspace},
      {"GET", "/workspaces/%2F", workspace},
      {"GET", "/workspaces/..%2F..%2Fsettings", workspace},
      {"GET", "/workspaces/%2e%2e", workspace},
      {"GET", "/%77orkspaces/abc%2Fdef", workspace},
      {"HEAD", "/workspaces/abc%2Fdef", workspace},
      {"HEAD", "/workspaces/0123456789abcdef", workspace},
      {"HEAD", "/workspaces", workspace},
      {"GET", "/%73ettings", settings},
      {"HEAD", "/settings", settings},
      {"POST", "/%65xit", "Error when attempting to stop the agent - only local clients may stop the agent"},
      {"POST", "/configuratio%6E",
       "Error when attempting to configure the agent - only local clients may configure the agent"},
      {"PUT", "/%74oken", "Error when attempting to update the token - only local clients may update the token"},
      {"POST", "/tasks/%63ontrol?action=pause",
       "Error when attempting to control the task queue - only local clients may control the task queue"},
      {"DELETE", "/%74asks", "Error when attempting to delete the tasks - only local clients may delete the tasks"},
      {"DELETE", "/v2/%74asks", "Error when attempting to delete the tasks - only local clients may delete the tasks"},
      // Paths the router routes nowhere (their decoded form may still be refused as local-only):
      // no handler answers them either.
      {"POST", "/tasks%2Fcontrol?action=pause", ""},
      {"DELETE", "/v2%2Ftasks", ""},
      {"GET", "/workspaces%2Fabc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const std::map<std::string, std::string> headers = {{"Authorization", user},
                                                        {"X-Tolm-User-ID", "auth0|encoded-slash"},
                                                        {"X-Tolm-User-Key", std::string(64, '1')}};
    auto a = tcp(c.method, c.target, headers);
    if (!c.refusal.empty()) {
      EXPECT_EQ(a.status, 403) << a.body;
      if (c.method != "HEAD") {
        EXPECT_EQ(messageOf(a.body), c.refusal);
      }
    } else {
      EXPECT_THAT(a.status, ::testing::AnyOf(400, 403, 404, 405)) << a.body;
    }
  }
  // No handler ran: the node never asked the platform for that user's profile, and it lives.
  EXPECT_THAT(tokensOfCallsNaming("encoded-slash"), ::testing::IsEmpty());
  EXPECT_FALSE(node_->process->wait(0ms)) << "the node ended";
  // The local application still reaches the route on the socket: its handler answers, whatever
  // it finds.
  auto local = node_->process->request("GET", "/workspaces/abc%2Fdef",
                                       {{"Authorization", user}, {"X-Tolm-User-ID", "auth0|local"},
                                        {"X-Tolm-User-Key", std::string(64, '1')}});
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_NE(local->status, 401) << local->body;
  EXPECT_NE(messageOf(local->body), workspace);
}

// Two users at once on one node: each request's platform calls carry that request's token, and
// after them the node's own calls carry neither.
TEST_F(TcpIdentityOfASuperNode, EachUsersRequestsCarryTheirOwnTokenAndNeverBecomeTheNodes) {
  const std::string alice = bearer("auth0|alice");
  const std::string bob = bearer("auth0|bob");
  ASSERT_NE(alice, bob);
  const std::string readKey(64, 'a');
  constexpr int kEach = 24;
  std::atomic<int> answered{0};
  {
    std::vector<std::jthread> users;
    for (int t = 0; t < 4; ++t) {
      users.emplace_back([&, t] {
        const bool isAlice = t % 2 == 0;
        for (int i = t / 2; i < kEach; i += 2) {
          const std::string mid = std::string(isAlice ? "vol-of-alice-" : "vol-of-bob-") + std::to_string(i);
          auto a = devnet::tcpRequest(node_->restPort, "GET", "/volumes/" + mid,
                                      {{"Authorization", isAlice ? alice : bob}, {"X-Tolm-Read-Key", readKey}});
          if (a && a->status != 0 && a->status != 401 && a->status != 403) ++answered;
        }
      });
    }
  }
  EXPECT_EQ(answered.load(), 2 * kEach);
  const auto aliceCalls = tokensOfCallsNaming("vol-of-alice-");
  const auto bobCalls = tokensOfCallsNaming("vol-of-bob-");
  EXPECT_GE(aliceCalls.size(), size_t(kEach));
  EXPECT_GE(bobCalls.size(), size_t(kEach));
  EXPECT_THAT(aliceCalls, ::testing::Each(alice));
  EXPECT_THAT(bobCalls, ::testing::Each(bob));

  // A request whose token hands nothing on (signed for the cloud bridge's subject, which the node
  // has no user for) goes out with no token: never with the last user's, nor the node's.
  auto bridge = net_->token("tolm-cloud-bridge");
  ASSERT_TRUE(bridge) << bridge.error().text();
  (void)tcp("GET", "/volumes/vol-of-alice-first", {{"Authorization", alice}, {"X-Tolm-Read-Key", readKey}});
  (void)tcp("GET", "/volumes/vol-of-nobody", {{"Authorization", "Bearer " + *bridge}, {"X-Tolm-Read-Key", readKey}});
  const auto nobodyCalls = tokensOfCallsNaming("vol-of-nobody");
  EXPECT_FALSE(nobodyCalls.empty());
  EXPECT_THAT(nobodyCalls, ::testing::Each(std::string()));

  // A workspace made over TCP is made with its user's token too.
  const std::string carol = bearer("auth0|carol-over-tcp");
  auto made = tcp("POST", "/workspaces", {{"Authorization", carol}, {"X-Tolm-User-ID", "auth0|carol-over-tcp"},
                                          {"Content-Type", "application/json"}},
                  R"({"user_key":")" + std::string(64, '2') + R"("})");
  EXPECT_NE(made.status, 401) << made.body;
  const auto carolCalls = tokensOfCallsNaming("carol-over-tcp");
  EXPECT_FALSE(carolCalls.empty()) << made.status << " " << made.body;
  EXPECT_THAT(carolCalls, ::testing::Each(carol));

  // The local application keeps its way on the socket: its token is the node's, and another
  // user's request over TCP right after still goes out with that user's own.
  const std::string app = bearer("auth0|the-local-app");
  auto local = node_->process->request("GET", "/volumes/vol-of-the-app", {{"Authorization", app}, {"X-Tolm-Read-Key", readKey}});
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_THAT(tokensOfCallsNaming("vol-of-the-app"), ::testing::Each(app));
  (void)tcp("GET", "/volumes/vol-of-alice-after", {{"Authorization", alice}, {"X-Tolm-Read-Key", readKey}});
  const auto after = tokensOfCallsNaming("vol-of-alice-after");
  EXPECT_FALSE(after.empty());
  EXPECT_THAT(after, ::testing::Each(alice));
}

// HEAD is GET without the body, on the open reads as on any GET route.
TEST_F(TcpIdentityOfASuperNode, OpenReadsAnswerHead) {
  for (const char* target : {"/health", "/health/score", "/p2p/control/peers", "/p2p/data/peers", "/p2p/storage/node",
                             "/p2p/storage/peers"}) {
    SCOPED_TRACE(target);
    auto get = tcp("GET", target);
    auto head = tcp("HEAD", target);
    EXPECT_EQ(head.status, get.status) << head.headers;
    EXPECT_TRUE(head.body.empty()) << head.body;
  }
  // Secured GET routes answer HEAD behind the token check like their GET.
  EXPECT_EQ(tcp("HEAD", "/tasks").status, 401);
}

// The scores are open to anyone: many callers at once get the same scores, and the node asks the
// geo-IP service at most once for them.
TEST_F(TcpIdentityOfASuperNode, ManyScoreCallsAskTheGeoIPServiceAtMostOnce) {
  const size_t before = receivedBy(net_->fakes().geoip, "/").size();
  std::atomic<int> wrong{0};
  std::mutex mu;
  std::set<std::string> answers;  // guarded by mu
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          auto a = devnet::tcpRequest(node_->restPort, "GET", "/health/score");
          auto j = a ? nlohmann::json::parse(a->body, nullptr, false) : nlohmann::json();
          if (!a || a->status != 201 || !j.is_object() || j["scores"].size() != 3) {
            ++wrong;
            continue;
          }
          std::lock_guard lock(mu);
          answers.insert(j["scores"][2].dump());  // the green score
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(answers.size(), 1u);
  EXPECT_LE(receivedBy(net_->fakes().geoip, "/").size() - before, 1u);
}

}  // namespace
