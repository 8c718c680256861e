// The TCP port of a super node as any platform user meets it: tokens signed by the local
// network's identity provider, requests that try to stop, reconfigure or starve the node, and
// the node's Unix socket, which must keep answering.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "lib/multiformats/multibase.h"
#include "tests/devnet/devnet.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string messageOf(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  return j.is_object() && j.contains("message") && j["message"].is_string() ? j["message"].get<std::string>()
                                                                           : "<" + body + ">";
}

// A TCP connection to 127.0.0.1:port that sends only `head` (a body it announces never comes)
// and reads the answer for up to `timeout`.
std::string headOnly(uint16_t port, const std::string& head, std::chrono::seconds timeout = 15s) {
  auto connected = devnet::connectLoopback(port, timeout);
  if (!connected) return "connect failed";
  const int fd = *connected;
  (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

// A CIDv1 (raw, sha2-256) of a digest nobody made: "b" and the base32 of its bytes.
std::string unknownCid(uint32_t seed) {
  std::vector<uint8_t> bytes = {0x01, 0x55, 0x12, 0x20};
  for (int i = 0; i < 32; ++i, seed = seed * 1103515245u + 12345u) bytes.push_back(uint8_t(seed >> 24));
  return mf::multibaseEncode(mf::Base::Base32, bytes);
}

class TcpPortOfASuperNode : public ::testing::Test {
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
    // Ready, so that the gateway's routes get past their readiness gates.
    auto ready = net_->waitReady(4min);
    ASSERT_TRUE(ready) << ready.error().text();
  }
  static void TearDownTestSuite() { delete net_; }

  void SetUp() override {
    ASSERT_NE(net_, nullptr);
    node_ = net_->nodesOf("super").front();
    ASSERT_NE(node_->restPort, 0) << "the node line names no REST port";
    auto token = net_->token("auth0|platform-user");
    ASSERT_TRUE(token) << token.error().text();
    bearer_ = "Bearer " + *token;
  }

  harness::HttpAnswer tcp(const std::string& method, const std::string& target,
                          std::map<std::string, std::string> headers = {}, const std::string& body = "") {
    auto a = devnet::tcpRequest(node_->restPort, method, target, headers, body);
    EXPECT_TRUE(a) << method << " " << target << ": " << a.error().text();
    return a ? *a : harness::HttpAnswer{};
  }
  // GET "/health" on the node's Unix socket answers, within `within`.
  void socketAnswers(std::chrono::milliseconds within = 5s) {
    const auto start = std::chrono::steady_clock::now();
    auto health = node_->process->request("GET", "/health");
    ASSERT_TRUE(health) << health.error().text();
    EXPECT_EQ(health->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, within);
  }

  static inline devnet::Devnet* net_ = nullptr;
  const devnet::Node* node_ = nullptr;
  std::string bearer_;
};

TEST_F(TcpPortOfASuperNode, SignedTokensAreAcceptedAndNodeWideRoutesAreLocalOnly) {
  // The network's own tokens pass the check: a secured route answers past it.
  auto nodes = tcp("GET", "/p2p/control/nodes", {{"Authorization", bearer_}});
  EXPECT_NE(nodes.status, 401) << nodes.body;
  EXPECT_EQ(tcp("GET", "/p2p/control/nodes").status, 401);

  struct Case {
    std::string method, target, body, message;
  };
  const Case cases[] = {
      {"POST", "/exit", "", "Error when attempting to stop the agent - only local clients may stop the agent"},
      {"POST", "/configuration", R"({"swarm":""})",
       "Error when attempting to configure the agent - only local clients may configure the agent"},
      {"PUT", "/settings", R"({"storageSize":7})",
       "Error when attempting to update the settings - only local clients may update the settings"},
      {"PUT", "/settings", R"({"dataLocation":"/tmp"})",
       "Unable to complete data move :only local clients may move the data location"},
      {"GET", "/settings", "", "Error when attempting to access the settings - only local clients may access the settings"},
      {"POST", "/tasks/control?action=pause", "",
       "Error when attempting to control the task queue - only local clients may control the task queue"},
      {"DELETE", "/tasks", "", "Error when attempting to delete the tasks - only local clients may delete the tasks"},
      // The node's tasks are its own: no caller over TCP lists, cancels, retries or deletes them.
      {"GET", "/tasks", "", "Error when attempting to list the tasks - only local clients may list the tasks"},
      {"POST", "/tasks/unknown-task/cancel", "",
       "Error when attempting to cancel the task - only local clients may cancel the task"},
      {"POST", "/tasks/unknown-task/retry", "", "Error when attempting to retry the task - only local clients may retry the task"},
      {"DELETE", "/tasks/unknown-task", "", "Error when attempting to delete the task - only local clients may delete the task"},
      {"GET", "/workspaces/0123456789abcdef", "",
       "Error when attempting to open the workspace - only local clients may open the workspace"},
      {"PUT", "/token", "", "Error when attempting to update the token - only local clients may update the token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    std::map<std::string, std::string> headers = {{"X-Tolm-User-ID", "auth0|platform-user"},
                                                  {"X-Tolm-User-Key", std::string(64, '1')},
                                                  {"Content-Type", "application/json"}};
    // Without a token the token check refuses first.
    auto anonymous = tcp(c.method, c.target, headers, c.body);
    EXPECT_EQ(anonymous.status, 401) << anonymous.body;
    headers["Authorization"] = bearer_;
    auto a = tcp(c.method, c.target, headers, c.body);
    EXPECT_EQ(a.status, 403) << a.body;
    EXPECT_EQ(messageOf(a.body), c.message);
  }
  EXPECT_FALSE(node_->process->wait(0ms)) << "the node ended";
  ASSERT_NO_FATAL_FAILURE(socketAnswers());
}

TEST_F(TcpPortOfASuperNode, OpenReadsAnswerWithoutAToken) {
  for (const char* target : {"/health", "/health/score", "/p2p/control/peers", "/p2p/data/peers", "/p2p/storage/node",
                             "/p2p/storage/peers"}) {
    SCOPED_TRACE(target);
    auto a = tcp("GET", target);
    EXPECT_NE(a.status, 401) << a.body;
    EXPECT_NE(a.status, 0);
  }
  auto health = tcp("GET", "/health");
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_TRUE(nlohmann::json::parse(health.body, nullptr, false).contains("storageStatus")) << health.body;
  // Secured routes still need a token.
  auto tasks = tcp("GET", "/tasks");
  EXPECT_EQ(tasks.status, 401);
  EXPECT_EQ(messageOf(tasks.body), "No Authorization Header");
}

TEST_F(TcpPortOfASuperNode, BodiesAreRefusedOnTheirHeaders) {
  // 400 MiB announced and never sent: each refusal comes on the headers alone.
  const std::string big = "Content-Type: application/octet-stream\r\nContent-Length: 419430400\r\n";
  for (int i = 0; i < 3; ++i) {
    const std::string answer = headOnly(node_->restPort, "POST /p2p/storage/block HTTP/1.1\r\nHost: n\r\n" + big + "\r\n");
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 401")) << answer;
    EXPECT_THAT(answer, HasSubstr("No Authorization Header"));
  }
  const std::string withToken = headOnly(
      node_->restPort, "POST /p2p/storage/block HTTP/1.1\r\nHost: n\r\nAuthorization: " + bearer_ + "\r\n" + big + "\r\n");
  EXPECT_THAT(withToken, ::testing::StartsWith("HTTP/1.1 413")) << withToken;
  EXPECT_THAT(withToken, HasSubstr("block size is too large"));
  // A JSON document is capped at what a document takes.
  const std::string json = headOnly(node_->restPort, "POST /p2p/storage/chunks HTTP/1.1\r\nHost: n\r\nAuthorization: " +
                                                         bearer_ + "\r\nContent-Type: application/json\r\nContent-Length: 419430400\r\n\r\n");
  EXPECT_THAT(json, ::testing::StartsWith("HTTP/1.1 413")) << json;
  EXPECT_THAT(json, HasSubstr("request body too large"));
  ASSERT_NO_FATAL_FAILURE(socketAnswers());
}

TEST_F(TcpPortOfASuperNode, UnknownKeyIdsDoNotMakeTheNodeFloodTheProvider) {
  // The node has the keys once a signed token was checked.
  EXPECT_NE(tcp("GET", "/p2p/control/nodes", {{"Authorization", bearer_}}).status, 401);
  auto before = net_->identityFetches();
  ASSERT_TRUE(before) << before.error().text();
  for (int i = 0; i < 50; ++i) {
    auto token = net_->token("auth0|platform-user", "unknown-key-" + std::to_string(i));
    ASSERT_TRUE(token) << token.error().text();
    auto a = tcp("GET", "/p2p/control/nodes", {{"Authorization", "Bearer " + *token}});
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(messageOf(a.body), "Invalid Token");
  }
  auto after = net_->identityFetches();
  ASSERT_TRUE(after) << after.error().text();
  // At most one fetch of each a minute; the 50 requests took far less than two minutes.
  EXPECT_LE(after->first - before->first, 1);
  EXPECT_LE(after->second - before->second, 1);
}

TEST_F(TcpPortOfASuperNode, ConnectionsAreCappedAndTheSocketKeepsAnswering) {
  // More idle connections than one client may hold: the excess is turned away, the socket serves.
  std::vector<int> held;
  int turnedAway = 0;
  for (int i = 0; i < 140; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(node_->restPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      continue;
    }
    held.push_back(fd);
  }
  ASSERT_NO_FATAL_FAILURE(socketAnswers());
  std::vector<bool> counted(held.size(), false);
  devnet::Devnet::waitUntil(
      [&] {
        for (size_t i = 0; i < held.size(); ++i) {
          char buf[64];
          const ssize_t n = counted[i] ? 0 : ::recv(held[i], buf, sizeof buf, MSG_DONTWAIT);
          if (n >= 12 && std::string_view(buf, 12) == "HTTP/1.1 503") {
            counted[i] = true;
            ++turnedAway;
          }
        }
        return turnedAway >= 140 - 128;
      },
      10s);
  EXPECT_GE(turnedAway, 140 - 128);
  for (int fd : held) ::close(fd);
  // The metrics port reads no large bodies.
  ASSERT_NE(node_->metricsPort, 0) << "the node line names no metrics port";
  const std::string metrics = headOnly(node_->metricsPort, "POST /metrics HTTP/1.1\r\nHost: n\r\nContent-Length: 33554432\r\n\r\n");
  EXPECT_THAT(metrics, ::testing::StartsWith("HTTP/1.1 413")) << metrics;
  auto scraped = devnet::tcpRequest(node_->metricsPort, "GET", "/metrics");
  ASSERT_TRUE(scraped) << scraped.error().text();
  EXPECT_EQ(scraped->status, 200);
  // The TCP port serves again once they are gone.
  EXPECT_TRUE(devnet::Devnet::waitUntil([&] { return tcp("GET", "/health").status == 200; }, 30s));
}

TEST_F(TcpPortOfASuperNode, FetchesOfBlocksNobodyHasEndWithTheirClients) {
  // More clients than the TCP port has workers, each asking for a block no node has and leaving
  // after 3 s.
  std::vector<std::jthread> clients;
  std::atomic<int> answered{0};
  std::mutex mu;
  std::string anAnswer;  // guarded by mu
  for (int i = 0; i < 70; ++i) {
    clients.emplace_back([this, i, &answered, &mu, &anAnswer] {
      const std::string cid = unknownCid(uint32_t(i));
      const std::string request =
          "GET /p2p/storage/block/" + cid + " HTTP/1.1\r\nHost: n\r\nAuthorization: " + bearer_ + "\r\n\r\n";
      const std::string answer = headOnly(node_->restPort, request, 3s);
      if (answer.empty()) return;
      ++answered;
      std::lock_guard lock(mu);
      anAnswer = request + " -> " + answer;
    });
  }
  clients.clear();
  // None was answered in those 3 s: each fetch waited on the network.
  EXPECT_EQ(answered.load(), 0) << "the fetches did not wait for the block: " << anAnswer;
  // Their fetches ended with them: the socket answers, and so does the TCP port, whose workers
  // they held.
  ASSERT_NO_FATAL_FAILURE(socketAnswers());
  const auto start = std::chrono::steady_clock::now();
  auto health = devnet::tcpRequest(node_->restPort, "GET", "/health", {}, "", 20s);
  ASSERT_TRUE(health) << health.error().text();
  EXPECT_EQ(health->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the TCP port's workers stayed held";
  EXPECT_FALSE(node_->process->wait(0ms)) << "the node ended";
}

}  // namespace
