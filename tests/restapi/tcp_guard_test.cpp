// The TCP port of a super node against platform users that try to fill its memory, hold its
// workers or close its port: each attack runs from other loopback addresses (127.0.0.2 and up)
// with a signed token, while an honest client on 127.0.0.1 must keep being served.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "lib/multiformats/multibase.h"
#include "tests/devnet/devnet.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A TCP connection from loopback address `from` to the node's port, with a receive timeout.
int connectFrom(const std::string& from, uint16_t port, std::chrono::seconds timeout = 15s) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// What the node sends until it closes or the receive timeout passes.
std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, size_t(n));
  return out;
}

// A connection from `from` whose receive buffer is 4 KB, for a client that never reads.
int connectNonReading(const std::string& from, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` from `from` and reads the answer to the end.
std::string exchange(const std::string& from, uint16_t port, const std::string& request,
                     std::chrono::seconds timeout = 15s) {
  const int fd = connectFrom(from, port, timeout);
  if (fd < 0) return "<no connection>";
  (void)sendAll(fd, request);
  std::string answer = readToEnd(fd);
  ::close(fd);
  return answer;
}

// The final status of an answer (after any interim 100), or 0.
int finalStatus(std::string_view answer) {
  static constexpr std::string_view kInterim = "HTTP/1.1 100 Continue\r\n\r\n";
  while (answer.starts_with(kInterim)) answer.remove_prefix(kInterim.size());
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::atoi(std::string(answer.substr(9, 3)).c_str());
}

// Answered by the route itself: neither refused for its token nor turned away as busy.
bool servedByTheRoute(std::string_view answer) {
  const int status = finalStatus(answer);
  return status != 0 && status != 401 && status != 503;
}

// A CIDv1 (raw, sha2-256) of a digest nobody made.
std::string unknownCid(uint32_t seed) {
  std::vector<uint8_t> bytes = {0x01, 0x55, 0x12, 0x20};
  for (int i = 0; i < 32; ++i, seed = seed * 1103515245u + 12345u) bytes.push_back(uint8_t(seed >> 24));
  return mf::multibaseEncode(mf::Base::Base32, bytes);
}

class TcpGuardOfASuperNode : public ::testing::Test {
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
    auto ready = net_->waitReady(4min);
    ASSERT_TRUE(ready) << ready.error().text();
  }
  static void TearDownTestSuite() { delete net_; }

  void SetUp() override {
    ASSERT_NE(net_, nullptr);
    node_ = net_->nodesOf("super").front();
    ASSERT_NE(node_->restPort, 0);
    auto token = net_->token("auth0|platform-user");
    ASSERT_TRUE(token) << token.error().text();
    bearer_ = "Bearer " + *token;
  }

  std::string authorized(const std::string& method, const std::string& target, const std::string& extra = "") const {
    return method + " " + target + " HTTP/1.1\r\nHost: n\r\nAuthorization: " + bearer_ + "\r\n" + extra;
  }
  // GET "/health" from the honest client over TCP answers 200 within `within`.
  void honestHealth(std::chrono::milliseconds within = 5s) {
    const auto start = std::chrono::steady_clock::now();
    const std::string answer =
        exchange("127.0.0.1", node_->restPort, "GET /health HTTP/1.1\r\nHost: n\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200")) << answer.substr(0, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, within);
  }

  static inline devnet::Devnet* net_ = nullptr;
  const devnet::Node* node_ = nullptr;
  std::string bearer_;
};

TEST_F(TcpGuardOfASuperNode, EveryRouteTakesOnlyTheBodyItReadsAndRefusesOnItsHeaders) {
  // Announced and never sent: each answer comes on the headers alone.
  struct Case {
    std::string what, head, status, text;
  };
  const std::string huge = "Content-Length: 419430400\r\n\r\n";
  const std::string octets = "Content-Type: application/octet-stream\r\n";
  const std::string form = "Content-Type: multipart/form-data; boundary=b\r\n";
  const std::string readKey = "X-Tolm-Read-Key: " + std::string(64, 'a') + "\r\n";
  const Case cases[] = {
      {"the deprecated file upload reads no body", authorized("POST", "/files?name=a&directory_mid=b", readKey + octets + huge), "413",
       "request body too large"},
      {"a task form", authorized("POST", "/tasks", readKey + form + huge), "413", "request body too large"},
      {"a second-version task form", authorized("POST", "/v2/tasks", form + huge), "413", "request body too large"},
      {"a thumbnail over 1 MiB", authorized("PUT", "/files/m1/thumbnail", readKey + octets + "Content-Length: 1500000\r\n\r\n"),
       "400", "thumbnail size exceeds 1MB"},
      {"a route without a body", authorized("GET", "/health", "Content-Length: 70000\r\n\r\n"), "413",
       "request body too large"},
      // Within the caps, what the line and headers break is answered before the body.
      {"a missing query parameter", authorized("POST", "/files?name=a", octets + "Content-Length: 60000\r\n\r\n"), "400",
       "directory_mid"},
      {"a missing required header", authorized("PUT", "/files/m1/thumbnail", octets + "Content-Length: 1000000\r\n\r\n"),
       "400", "X-Tolm-Read-Key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = exchange("127.0.0.2", node_->restPort, c.head);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 " + c.status)) << answer;
    EXPECT_THAT(answer, HasSubstr(c.text)) << answer;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }

  // Bodies held at once are bounded per client address, on the bytes that arrive: five gateway
  // blocks of 20 MiB - 1 from one address are all let in (the interim 100 says so), and sent whole
  // at once, three at most fit the address's room; the others wait, then get 503. Another
  // address is let in meanwhile.
  const std::string block = authorized("POST", "/p2p/storage/block?blockType=TRASH",
                                       octets + "Expect: 100-continue\r\nContent-Length: 20971519\r\n\r\n");
  std::vector<int> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(connectFrom("127.0.0.3", node_->restPort, 60s));
    ASSERT_GE(held.back(), 0);
    ASSERT_TRUE(sendAll(held.back(), block));
  }
  int admitted = 0;
  for (int fd : held) {
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0 && std::string(buf, size_t(n)).starts_with("HTTP/1.1 100")) ++admitted;
  }
  EXPECT_EQ(admitted, 5);
  std::vector<std::string> answers(held.size());
  {
    std::vector<std::jthread> senders;
    for (size_t i = 0; i < held.size(); ++i) {
      senders.emplace_back([&, i] {
        (void)sendAll(held[i], std::string(20971519, 'b'));
        answers[i] = readToEnd(held[i]);
      });
    }
  }
  const auto busy = std::ranges::count_if(answers, [](const std::string& a) { return finalStatus(a) == 503; });
  EXPECT_GE(busy, 2);
  const int other = connectFrom("127.0.0.4", node_->restPort);
  ASSERT_TRUE(sendAll(other, block));
  char buf[64];
  const ssize_t n = ::recv(other, buf, sizeof buf, 0);
  EXPECT_THAT(std::string(buf, size_t(std::max<ssize_t>(n, 0))), StartsWith("HTTP/1.1 100"));
  ::close(other);
  for (int fd : held) ::close(fd);
  ASSERT_NO_FATAL_FAILURE(honestHealth());
}

TEST_F(TcpGuardOfASuperNode, WaitsOnTheNetworkAreCappedPerClientAndEndWithTheirClients) {
  // The honest client's secured read, which takes a turn among the requests that may wait on the
  // network.
  const std::string nodes = authorized("GET", "/p2p/control/nodes", "Connection: close\r\n\r\n");
  // A batch of 20 unknown chunks from another address: one deadline for the batch, not one per id.
  std::atomic<bool> batchDone{false};
  std::string batchAnswer;
  auto batchStart = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration batchTook{};
  std::jthread batch([&] {
    nlohmann::json ids = nlohmann::json::array();
    for (int i = 0; i < 20; ++i) ids.push_back(unknownCid(9000u + uint32_t(i)));
    const std::string body = nlohmann::json{{"cids", ids}}.dump();
    batchAnswer = exchange("127.0.0.5", node_->restPort,
                           authorized("POST", "/p2p/storage/chunks",
                                      "Connection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body),
                           300s);
    batchTook = std::chrono::steady_clock::now() - batchStart;
    batchDone = true;
  });

  // 64 clients of one address wait on blocks nobody has: the honest client's block read and
  // GET "/health" are served all the same.
  std::vector<int> waiting;
  for (int i = 0; i < 64; ++i) {
    const int fd = connectFrom("127.0.0.2", node_->restPort, 120s);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, authorized("GET", "/p2p/storage/block/" + unknownCid(uint32_t(i)), "\r\n")));
    waiting.push_back(fd);
  }
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const std::string read = exchange("127.0.0.1", node_->restPort, nodes);
    EXPECT_TRUE(servedByTheRoute(read)) << read.substr(0, 300);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_NO_FATAL_FAILURE(honestHealth());
  }
  for (int fd : waiting) ::close(fd);

  // Clients that leave after one byte of a next request: their waits end with them, so the same
  // address is soon served again.
  std::vector<int> leaving;
  for (int i = 0; i < 8; ++i) {
    const int fd = connectFrom("127.0.0.6", node_->restPort);
    ASSERT_TRUE(sendAll(fd, authorized("GET", "/p2p/storage/block/" + unknownCid(500u + uint32_t(i)), "\r\nG")));
    leaving.push_back(fd);
  }
  for (int fd : leaving) ::close(fd);
  const auto start = std::chrono::steady_clock::now();
  const std::string again = exchange("127.0.0.6", node_->restPort, nodes);
  EXPECT_TRUE(servedByTheRoute(again)) << again.substr(0, 300);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << "the departed clients' waits held their turns";

  // A client that half-closes after its request still gets its answer (after an interim 100).
  struct HalfClosed {
    std::string what, request, expect;
  };
  const HalfClosed halfClosed[] = {
      {"a secured read", authorized("GET", "/p2p/control/nodes", "\r\n"), "\r\n\r\n"},
      {"the node's health", "GET /health HTTP/1.1\r\nHost: n\r\n\r\n", "storageStatus"},
  };
  for (const auto& c : halfClosed) {
    SCOPED_TRACE(c.what);
    const int fd = connectFrom("127.0.0.7", node_->restPort);
    ASSERT_TRUE(sendAll(fd, c.request));
    ::shutdown(fd, SHUT_WR);
    const std::string answer = readToEnd(fd);
    ::close(fd);
    EXPECT_TRUE(servedByTheRoute(answer)) << answer.substr(0, 300);
    EXPECT_THAT(answer, HasSubstr(c.expect));
  }

  // The batch: every item failed, all within one fetch deadline (2 minutes), not 20 of them.
  batch.join();
  EXPECT_THAT(batchAnswer, StartsWith("HTTP/1.1 200")) << batchAnswer.substr(0, 300);
  EXPECT_EQ(std::count(batchAnswer.begin(), batchAnswer.end(), '{'), 20) << batchAnswer.substr(0, 600);
  EXPECT_LT(batchTook, 200s);
  EXPECT_FALSE(node_->process->wait(0ms)) << "the node ended";
}

TEST_F(TcpGuardOfASuperNode, IdleAndSlowConnectionsGiveWayToNewClients) {
  // 128 idle connections from each of two addresses fill the port: the honest client is served.
  std::vector<int> idle;
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    for (int i = 0; i < 128; ++i) {
      const int fd = connectFrom(from, node_->restPort);
      if (fd >= 0) idle.push_back(fd);
    }
  }
  for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(honestHealth());
  for (int fd : idle) ::close(fd);

  // GET "/health" announcing a 64 KiB body and sending a byte a second is closed within its time.
  const int trickle = connectFrom("127.0.0.4", node_->restPort);
  ASSERT_TRUE(sendAll(trickle, "GET /health HTTP/1.1\r\nHost: n\r\nContent-Length: 65536\r\n\r\n"));
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < 60s) {
    if (!sendAll(trickle, "x")) closed = true;
    pollfd p{trickle, POLLIN, 0};
    if (::poll(&p, 1, 1000) > 0) {
      char b;
      if (::recv(trickle, &b, 1, MSG_DONTWAIT) <= 0) closed = true;
    }
  }
  ::close(trickle);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  // The metrics port, filled by idle connections of four addresses, still serves a scrape.
  ASSERT_NE(node_->metricsPort, 0);
  std::vector<int> idleMetrics;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    for (int i = 0; i < 8; ++i) {
      const int fd = connectFrom(from, node_->metricsPort);
      if (fd >= 0) idleMetrics.push_back(fd);
    }
  }
  for (int i = 0; i < 3; ++i) {
    const std::string scrape =
        exchange("127.0.0.1", node_->metricsPort, "GET /metrics HTTP/1.1\r\nHost: n\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(scrape, StartsWith("HTTP/1.1 200")) << scrape.substr(0, 200);
  }
  for (int fd : idleMetrics) ::close(fd);
  EXPECT_FALSE(node_->process->wait(0ms)) << "the node ended";
}

TEST_F(TcpGuardOfASuperNode, ClientsThatNeverReadTheirAnswersHoldNoWorker) {
  // As many connections as one address may keep, each pipelining thousands of requests into a 4 KB
  // receive buffer and never reading: the honest client is answered within seconds (not the
  // minute a write could hold a worker) all along, until the
  // node has let them go (the attacking address is served again, which its cap forbade while
  // they stayed).
  struct Attack {
    std::string what;
    uint16_t port;
    int connections;
    std::string request;
    int pipelined;
  };
  // A block of 256 KiB the node holds, which a platform user may ask for over and over.
  const std::string content(256u << 10, 'r');
  const std::string posted = exchange(
      "127.0.0.1", node_->restPort,
      authorized("POST", "/p2p/storage/block?blockType=TRASH",
                 "Content-Type: application/octet-stream\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(content.size()) + "\r\n\r\n" + content));
  ASSERT_THAT(posted, StartsWith("HTTP/1.1 201")) << posted.substr(0, 300);
  const auto json = nlohmann::json::parse(posted.substr(posted.find("\r\n\r\n") + 4), nullptr, false);
  ASSERT_TRUE(json.contains("cid")) << posted;
  const Attack attacks[] = {
      {"the API port", node_->restPort, 128, "GET /health HTTP/1.1\r\nHost: n\r\n\r\n", 6000},
      {"the metrics port", node_->metricsPort, 8, "GET /metrics HTTP/1.1\r\nHost: n\r\n\r\n", 2000},
      {"a held block's reads", node_->restPort, 128,
       authorized("GET", "/p2p/storage/block/" + json["cid"].get<std::string>(), "\r\n"), 80},
  };
  for (const auto& a : attacks) {
    SCOPED_TRACE(a.what);
    ASSERT_NE(a.port, 0);
    std::string pipelined;
    for (int i = 0; i < a.pipelined; ++i) pipelined += a.request;
    std::vector<int> attackers;
    for (int i = 0; i < a.connections; ++i) {
      const int fd = connectNonReading("127.0.0.2", a.port);
      ASSERT_GE(fd, 0);
      (void)::send(fd, pipelined.data(), pipelined.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      attackers.push_back(fd);
    }
    const std::string honest = a.request.substr(0, a.request.size() - 2) + "Connection: close\r\n\r\n";
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    bool letGo = false;
    int rounds = 0;
    while (!letGo && std::chrono::steady_clock::now() < deadline) {
      const auto start = std::chrono::steady_clock::now();
      const std::string answer = exchange("127.0.0.1", a.port, honest);
      EXPECT_THAT(answer, StartsWith("HTTP/1.1 200")) << answer.substr(0, 200);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "round " << rounds;
      ++rounds;
      letGo = exchange("127.0.0.2", a.port, honest).starts_with("HTTP/1.1 200");
    }
    EXPECT_TRUE(letGo) << "the clients that do not read were never let go";
    for (int fd : attackers) ::close(fd);
  }
  EXPECT_FALSE(node_->process->wait(0ms)) << "the node ended";
}

TEST_F(TcpGuardOfASuperNode, SlowBodySendersHoldOnlyWhatTheySentAndLoseIt) {
  // 4 addresses x 4 connections declare 16 MiB blocks and send one byte: they hold the room of
  // what they sent, not of what they declared, so the honest 2 KB block posts are served; and
  // being far below the minimum rate they are closed.
  const std::string octets = "Content-Type: application/octet-stream\r\n";
  const std::string slowHead =
      authorized("POST", "/p2p/storage/block?blockType=TRASH", octets + "Content-Length: 16777216\r\n\r\nx");
  std::vector<int> slow;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    for (int i = 0; i < 4; ++i) {
      slow.push_back(connectFrom(from, node_->restPort, 120s));
      ASSERT_GE(slow.back(), 0);
      ASSERT_TRUE(sendAll(slow.back(), slowHead));
    }
  }
  for (int round = 0; round < 4; ++round) {
    const std::string body(2048, char('a' + round));
    const auto start = std::chrono::steady_clock::now();
    const std::string answer =
        exchange("127.0.0.1", node_->restPort,
                 authorized("POST", "/p2p/storage/block?blockType=TRASH",
                            octets + "Connection: close\r\nContent-Length: 2048\r\n\r\n" + body));
    EXPECT_TRUE(servedByTheRoute(answer)) << answer.substr(0, 300);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  for (int fd : slow) {
    const std::string got = readToEnd(fd);  // ends with the node's close, before the receive timeout
    EXPECT_EQ(finalStatus(got), 0) << got.substr(0, 200);
    char b;
    EXPECT_EQ(::recv(fd, &b, 1, 0), 0) << "still open";
    ::close(fd);
  }
  ASSERT_NO_FATAL_FAILURE(honestHealth());
}

TEST_F(TcpGuardOfASuperNode, NetworkWaitsOfSixAddressesLeaveTurnsAndHeldBlocksTakeNone) {
  const std::string octets = "Content-Type: application/octet-stream\r\n";
  // A block the node holds.
  const std::string content(4096, 'k');
  const std::string posted =
      exchange("127.0.0.1", node_->restPort,
               authorized("POST", "/p2p/storage/block?blockType=TRASH",
                          octets + "Connection: close\r\nContent-Length: 4096\r\n\r\n" + content));
  ASSERT_THAT(posted, StartsWith("HTTP/1.1 201")) << posted.substr(0, 300);
  const auto json = nlohmann::json::parse(posted.substr(posted.find("\r\n\r\n") + 4), nullptr, false);
  ASSERT_TRUE(json.contains("cid")) << posted;
  const std::string stored = json["cid"].get<std::string>();

  // 8 waits for unknown blocks from each of six addresses, staying connected: 48 turns' worth.
  std::vector<int> waiting;
  for (int a = 0; a < 6; ++a) {
    const std::string from = "127.0.0." + std::to_string(10 + a);
    for (int i = 0; i < 8; ++i) {
      const int fd = connectFrom(from, node_->restPort, 120s);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(sendAll(fd, authorized("GET", "/p2p/storage/block/" + unknownCid(7000u + uint32_t(a * 8 + i)), "\r\n")));
      waiting.push_back(fd);
    }
  }
  // They hold their turns once their token checks have passed: from then on a ninth request of
  // the first address waits for one, then gets 503. Until the waits are all admitted the ninth may
  // still find a turn, so it is asked again within a deadline.
  std::string ninth;
  const auto admitted = std::chrono::steady_clock::now() + 60s;
  do {
    ninth = exchange("127.0.0.10", node_->restPort,
                     authorized("POST", "/p2p/storage/block?blockType=TRASH",
                                octets + "Connection: close\r\nContent-Length: 4096\r\n\r\n" + content),
                     60s);
  } while (finalStatus(ninth) == 201 && std::chrono::steady_clock::now() < admitted);
  EXPECT_EQ(finalStatus(ninth), 503) << ninth.substr(0, 300);
  // The honest client's token routes are answered meanwhile: the stored block and
  // the node table at once (they take no turn), and a request that does take one finds it (the
  // last turns are kept for addresses that hold none).
  struct Honest {
    std::string what, request, expect;
  };
  const Honest honest[] = {
      {"a stored block", authorized("GET", "/p2p/storage/block/" + stored, "Connection: close\r\n\r\n"), content},
      {"the node table", authorized("GET", "/p2p/control/nodes", "Connection: close\r\n\r\n"), "\r\n\r\n"},
      {"a posted block", authorized("POST", "/p2p/storage/block?blockType=TRASH",
                                    octets + "Connection: close\r\nContent-Length: 4096\r\n\r\n" + content),
       stored},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& h : honest) {
      SCOPED_TRACE(h.what);
      const auto start = std::chrono::steady_clock::now();
      const std::string answer = exchange("127.0.0.1", node_->restPort, h.request);
      EXPECT_TRUE(servedByTheRoute(answer)) << answer.substr(0, 300);
      EXPECT_THAT(answer, HasSubstr(h.expect));
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
  }
  for (int fd : waiting) ::close(fd);
  EXPECT_FALSE(node_->process->wait(0ms)) << "the node ended";
}

}  // namespace
