#include "lib/http/server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "lib/base/testing/wait.h"
#include "lib/http/server/server_test_clients.h"

// A server's guard of its connections: head checks, malformed requests, idle, slow and departed
// clients, the watch while a request runs, and the caps on connections, held bodies and network
// waits.
namespace http {
namespace {

using ::testing::HasSubstr;
using testclients::connectFrom;
using testclients::connectTcp;
using testclients::get;
using testclients::rawExchange;
using testclients::readToEnd;
using testclients::sendAll;

TEST(Server, HeadCheckAnswersBeforeAnyOfTheBodyIsRead) {
  std::atomic<int> handled{0};
  ServerOptions options;
  options.headCheck = [](ServerRequest& r, ResponseWriter& w) {
    if (r.header.value("X-Token") != "good") return w.json(401, R"({"message":"No Authorization Header"})");
    r.ctx = r.ctx.withValue("claims", std::string("checked"));
  };
  Server server([&](ServerRequest& r, ResponseWriter& w) {
    ++handled;
    const std::string* claims = r.ctx.valueAs<std::string>("claims");
    w.send(200, "text/plain", (claims ? *claims : "-") + " " + std::to_string(r.body.size()));
  }, options);
  auto port = server.listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  // A body of 400 MiB is declared and never sent: the refusal comes at once all the same.
  int fd = connectTcp(*port);
  ASSERT_GE(fd, 0);
  const std::string head = "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 419430400\r\n\r\n";
  ASSERT_EQ(::write(fd, head.data(), head.size()), ssize_t(head.size()));
  const std::string refused = readToEnd(fd);
  ::close(fd);
  EXPECT_THAT(refused, ::testing::StartsWith("HTTP/1.1 401"));
  EXPECT_THAT(refused, HasSubstr("No Authorization Header"));
  EXPECT_THAT(refused, HasSubstr("Connection: close"));
  EXPECT_THAT(refused, ::testing::Not(HasSubstr("<timeout>")));
  EXPECT_EQ(handled.load(), 0);
  // Admitted: the handler sees the body and what the check left in the request.
  CurlDoer doer;
  Request admitted{"POST", "http://127.0.0.1:" + std::to_string(*port) + "/x", {}, "abc"};
  admitted.header.set("X-Token", "good");
  auto ok = doer.Do(base::Context::background(), admitted);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "checked 3");
}

// Checks that may block (a token whose key is being fetched) fill their own pool: four of them
// stuck at once leave the checks of open routes, which never block, answered at once.
TEST(Server, HeadChecksThatMayBlockNeverHoldUpTheOthers) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> stuck{0};
  ServerOptions options;
  options.headCheck = [&](ServerRequest& r, ResponseWriter&) {
    if (r.path != "/slow") return;
    ++stuck;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  };
  options.headCheckMayBlock = [](const ServerRequest& head) { return head.path == "/slow"; };
  Server server([](ServerRequest& r, ResponseWriter& w) { w.send(200, "text/plain", r.path); }, options);
  auto port = server.listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);
  std::vector<std::jthread> slow;
  for (int i = 0; i < 4; ++i) slow.emplace_back([&] { (void)get(base + "/slow"); });
  ASSERT_TRUE(base::testing::eventually([&] { return stuck.load() >= 2; })) << "the blocking checks never started";
  auto open = get(base + "/open", "GET", {}, CurlOptions{.stallTimeout = std::chrono::seconds(10)});
  EXPECT_EQ(open.statusCode, 200);
  EXPECT_EQ(open.body, "/open");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
}

TEST(Server, MalformedRequestsAreAnsweredBeforeTheConnectionCloses) {
  Server server([](ServerRequest&, ResponseWriter& w) { w.send(200, "text/plain", "ok"); });
  auto port = server.listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  struct Case {
    std::string what, request, status;
  };
  const Case cases[] = {
      {"request line over 64 KiB", "GET /" + std::string(70 << 10, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "414"},
      {"headers over 64 KiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 << 10, 'b') + "\r\n\r\n", "431"},
      {"bad version", "GET / HTTP/9.Z\r\nHost: x\r\n\r\n", "400"},
      {"missing version", "GET /\r\nHost: x\r\n\r\n", "400"},
      {"NUL in the path", std::string("GET /a\0b HTTP/1.1\r\nHost: x\r\n\r\n", 30), "400"},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(rawExchange(*port, c.request), ::testing::StartsWith("HTTP/1.1 " + c.status));
  }
}

TEST(Server, SlowAndIdleConnectionsAreClosedAndEachClientIsCapped) {
  ServerOptions options;
  options.idleTimeout = std::chrono::milliseconds(300);
  options.headerTimeout = std::chrono::milliseconds(300);
  options.bodyIdleTimeout = std::chrono::milliseconds(300);
  options.maxConnectionsPerClient = 3;
  Server server([](ServerRequest&, ResponseWriter& w) { w.send(200, "text/plain", "ok"); }, options);
  auto port = server.listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  const std::string dir = ::testing::TempDir() + "/http-caps-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(server.listenUnix(dir + "/s.sock"));

  struct Case {
    std::string what, sent;
  };
  const Case slow[] = {
      {"nothing sent", ""},
      {"headers never finished", "GET / HTTP/1.1\r\nHost: x\r\n"},
      {"body never finished", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
  };
  for (const auto& c : slow) {
    SCOPED_TRACE(c.what);
    int fd = connectTcp(*port);
    ASSERT_GE(fd, 0);
    if (!c.sent.empty()) {
      ASSERT_EQ(::write(fd, c.sent.data(), c.sent.size()), ssize_t(c.sent.size()));
    }
    EXPECT_THAT(readToEnd(fd), ::testing::Not(HasSubstr("<timeout>"))) << "the server kept the connection open";
    ::close(fd);
  }

  // Three open connections from one address; a fourth is turned away, the socket still serves.
  options.idleTimeout = std::chrono::seconds(30);
  options.headerTimeout = std::chrono::seconds(30);
  Server capped([](ServerRequest&, ResponseWriter& w) { w.send(200, "text/plain", "ok"); }, options);
  auto cappedPort = capped.listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(cappedPort);
  ASSERT_TRUE(capped.listenUnix(dir + "/c.sock"));
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(connectTcp(*cappedPort));
  EXPECT_TRUE(base::testing::eventually([&] {
    int fd = connectTcp(*cappedPort, 2);
    const std::string answer = fd >= 0 ? readToEnd(fd) : "";
    if (fd >= 0) ::close(fd);
    return answer.starts_with("HTTP/1.1 503");
  })) << "a fourth connection of the same client was served";
  auto r = get("http://localhost/x", "GET", {}, CurlOptions{.unixSocketPath = dir + "/c.sock"});
  EXPECT_EQ(r.body, "ok");
  for (int fd : held) ::close(fd);
  // Once they are gone the client is served again.
  EXPECT_TRUE(base::testing::eventually([&] {
    CurlDoer doer;
    auto a = doer.Do(base::Context::background(), Request{"GET", "http://127.0.0.1:" + std::to_string(*cappedPort) + "/", {}, {}});
    return a && a->statusCode == 200;
  }));
  capped.stop();
  server.stop();
  std::filesystem::remove_all(dir);
}

TEST(Server, ADepartedClientCancelsItsRequestAndTcpNeverHoldsTheSocketsWorkers) {
  std::atomic<bool> started{false}, cancelled{false};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  ServerOptions options;
  options.workerThreads = 1;
  options.tcpWorkerThreads = 1;
  Server server([&](ServerRequest& r, ResponseWriter& w) {
    if (r.path == "/wait") {
      started = true;
      // Waits on the network for long, unless the client goes away.
      r.ctx.waitFor(std::chrono::seconds(20));
      cancelled = r.ctx.done();
      return;
    }
    if (r.path == "/hold") {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }
    w.send(200, "text/plain", "ok");
  }, options);
  auto port = server.listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  const std::string dir = ::testing::TempDir() + "/http-departure-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(server.listenUnix(dir + "/s.sock"));

  int fd = connectTcp(*port);
  const std::string wait = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, wait.data(), wait.size()), ssize_t(wait.size()));
  ASSERT_TRUE(base::testing::eventually([&] { return started.load(); }));
  const auto closedAt = std::chrono::steady_clock::now();
  ::close(fd);
  ASSERT_TRUE(base::testing::eventually([&] { return cancelled.load(); })) << "the request outlived its client";
  EXPECT_LT(std::chrono::steady_clock::now() - closedAt, std::chrono::seconds(10));

  // The only TCP worker held: the Unix socket still answers.
  std::thread holder([&] {
    CurlDoer doer;
    (void)doer.Do(base::Context::background(), Request{"GET", "http://127.0.0.1:" + std::to_string(*port) + "/hold", {}, {}});
  });
  auto r = get("http://localhost/x", "GET", {}, CurlOptions{.unixSocketPath = dir + "/s.sock"});
  EXPECT_EQ(r.body, "ok");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  holder.join();
  server.stop();
  std::filesystem::remove_all(dir);
}

// A handler that waits for its context or a release, naming what ended it.
struct Waits {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int cancelled = 0;
  bool released = false;
  void operator()(ServerRequest& r, ResponseWriter& w) {
    {
      std::lock_guard lock(mu);
      ++running;
    }
    cv.notify_all();
    bool cancel = false;
    {
      std::unique_lock lock(mu);
      while (!released && !r.ctx.done()) cv.wait_for(lock, std::chrono::milliseconds(20));
      cancel = !released;
      --running;
      if (cancel) ++cancelled;
    }
    cv.notify_all();
    if (!cancel) w.send(200, "text/plain", "done " + r.path);
  }
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  int runningNow() {
    std::lock_guard lock(mu);
    return running;
  }
  int cancelledNow() {
    std::lock_guard lock(mu);
    return cancelled;
  }
};

TEST(Server, TheWatchKeepsWatchingAfterPipelinedBytesAndAHalfCloseIsNoDeparture) {
  Waits waits;
  Server server([&](ServerRequest& r, ResponseWriter& w) {
    if (r.path.starts_with("/wait")) return waits(r, w);
    w.send(200, "text/plain", "quick " + r.path);
  });
  auto port = server.listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  const std::string wait = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";

  // A client that leaves, right after its request or after some bytes of a next one: its request
  // ends long before the handler's 20 s.
  struct Leaving {
    std::string what, after;
  };
  const Leaving leaving[] = {{"closed at once", ""}, {"one pipelined byte", "G"},
                             {"part of a next request", "GET /quick HTTP/1.1\r\nHo"}};
  for (const auto& c : leaving) {
    SCOPED_TRACE(c.what);
    const int before = waits.cancelledNow();
    int fd = connectTcp(*port);
    ASSERT_TRUE(sendAll(fd, wait + c.after));
    ASSERT_TRUE(base::testing::eventually([&] { return waits.runningNow() == 1; }));
    ::close(fd);
    EXPECT_TRUE(base::testing::eventually([&] { return waits.cancelledNow() == before + 1; }, std::chrono::seconds(10)))
        << "the request outlived its client";
  }

  // A client that shuts down its sending side after two pipelined requests still gets both
  // answers (after an interim 100, which HTTP/1.1 clients skip), and nothing is cancelled.
  const int before = waits.cancelledNow();
  int fd = connectTcp(*port);
  ASSERT_TRUE(sendAll(fd, wait + "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(base::testing::eventually([&] { return waits.runningNow() == 1; }));
  ::shutdown(fd, SHUT_WR);
  // The watch has seen the half-close: the interim answer came.
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0) << got;
    got.append(buf, size_t(n));
  }
  EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 100 Continue\r\n\r\n"));
  waits.release();
  got += readToEnd(fd);
  ::close(fd);
  EXPECT_THAT(got, HasSubstr("done /wait"));
  EXPECT_THAT(got, HasSubstr("quick /quick"));
  EXPECT_THAT(got, ::testing::Not(HasSubstr("<timeout>")));
  EXPECT_EQ(waits.cancelledNow(), before);
}

TEST(Server, ABodyMustArriveWithinItsTimeAtTheMinimumRate) {
  ServerOptions options;
  options.bodyIdleTimeout = std::chrono::seconds(5);
  options.bodyTimeout = std::chrono::milliseconds(300);
  options.minBodyBytesPerSecond = 64u << 10;  // 64 KiB: one more second
  Server server([](ServerRequest& r, ResponseWriter& w) { w.send(200, "text/plain", std::to_string(r.body.size())); },
                options);
  auto port = server.listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  // A byte every 100 ms never breaks the gap between reads, yet the connection ends.
  int fd = connectTcp(*port);
  ASSERT_TRUE(sendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n"));
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    if (!sendAll(fd, "a")) closed = true;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char b;
      if (::recv(fd, &b, 1, MSG_DONTWAIT) <= 0) closed = true;
    }
  }
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // A body sent at once is served.
  EXPECT_EQ(get("http://127.0.0.1:" + std::to_string(*port) + "/", "POST", std::string(100000, 'b')).body, "100000");
}

TEST(Server, AFullListenerClosesIdleAndSlowConnectionsBeforeRefusing) {
  Waits waits;
  ServerOptions options;
  options.maxConnections = 4;
  options.tcpWorkerThreads = 8;
  Server server([&](ServerRequest& r, ResponseWriter& w) {
    if (r.path == "/wait") return waits(r, w);
    w.send(200, "text/plain", "ok");
  }, options);
  auto port = server.listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  auto served = [&](const char* from) {
    int fd = connectFrom(*port, from, 5);
    if (fd < 0) return std::string("<no connection>");
    (void)sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string answer = readToEnd(fd);
    ::close(fd);
    return answer;
  };
  // Four idle connections, and then one sending its headers a byte a second: each new client is
  // served all the same, and the slow sender is closed when no idle one is left.
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(connectFrom(*port, "127.0.0.2"));
  for (int i = 0; i < 3; ++i) EXPECT_THAT(served("127.0.0.1"), ::testing::StartsWith("HTTP/1.1 200")) << i;
  // Four requests running: nothing can be closed, a fifth connection is refused.
  std::vector<int> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(connectFrom(*port, "127.0.0.3"));
    ASSERT_TRUE(sendAll(busy.back(), "GET /wait HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(base::testing::eventually([&] { return waits.runningNow() == i + 1; }));
  }
  EXPECT_THAT(served("127.0.0.1"), ::testing::StartsWith("HTTP/1.1 503"));
  waits.release();
  for (int fd : busy) EXPECT_THAT(readToEnd(fd), HasSubstr("done /wait"));
  for (int fd : busy) ::close(fd);
  // A connection sending its request slowly gives way once it has had a second.
  ASSERT_TRUE(base::testing::eventually([&] { return served("127.0.0.1").starts_with("HTTP/1.1 200"); }));
  std::vector<int> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(connectFrom(*port, "127.0.0.4"));
    ASSERT_TRUE(sendAll(slow.back(), "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nab"));
  }
  EXPECT_TRUE(base::testing::eventually([&] { return served("127.0.0.1").starts_with("HTTP/1.1 200"); }));
  for (int fd : idle) ::close(fd);
  for (int fd : slow) ::close(fd);
}

TEST(Server, HeldBodiesAndNetworkWaitsAreBoundedPerListenerAndPerClient) {
  Waits waits;
  ServerOptions options;
  options.tcpWorkerThreads = 16;
  options.maxHeldBodyBytes = 1000;
  options.maxHeldBodyBytesPerClient = 600;
  options.queueTimeout = std::chrono::milliseconds(1000);
  options.mayWaitOnNetwork = [](const ServerRequest& r) { return r.path == "/wait"; };
  options.maxNetworkWaits = 4;
  options.maxNetworkWaitsPerClient = 2;
  Server server([&](ServerRequest& r, ResponseWriter& w) {
    if (r.path == "/wait") return waits(r, w);
    w.send(200, "text/plain", std::to_string(r.body.size()));
  }, options);
  auto port = server.listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  const std::string head = "POST /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 500\r\n\r\n";
  // One address holds 500 bytes of an unfinished body (the interim 100 says they are reserved): a
  // second 500 of it waits, then gets 503; another address has room up to the listener's 1000.
  int holder = connectFrom(*port, "127.0.0.2");
  ASSERT_TRUE(sendAll(holder, "POST /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\nExpect: 100-continue\r\n"
                              "Content-Length: 500\r\n\r\n" + std::string(10, 'a')));
  {
    std::string interim;
    char b;
    while (interim.find("\r\n\r\n") == std::string::npos && ::read(holder, &b, 1) == 1) interim += b;
    ASSERT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  int second = connectFrom(*port, "127.0.0.2");
  ASSERT_TRUE(sendAll(second, head));
  EXPECT_THAT(readToEnd(second), ::testing::StartsWith("HTTP/1.1 503"));
  ::close(second);
  int other = connectFrom(*port, "127.0.0.3");
  ASSERT_TRUE(sendAll(other, head + std::string(500, 'c')));
  EXPECT_THAT(readToEnd(other), HasSubstr("\r\n\r\n500"));
  ::close(other);
  // A waiting body goes on once the held one is done.
  int queued = connectFrom(*port, "127.0.0.2");
  ASSERT_TRUE(sendAll(queued, head + std::string(500, 'q')));
  ASSERT_TRUE(sendAll(holder, std::string(490, 'a')));
  EXPECT_THAT(readToEnd(holder), HasSubstr("\r\n\r\n500"));
  EXPECT_THAT(readToEnd(queued), HasSubstr("\r\n\r\n500"));
  ::close(holder);
  ::close(queued);

  // Two waits from one address run; its third waits for a turn (without a worker) that does not
  // come in time. A second address gets one turn: the last two are kept for addresses that hold
  // none, so its second waits too, while a third address's wait runs at once; a fourth address
  // then finds the listener's four taken.
  const std::string wait = "GET /wait HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::vector<int> fds;
  auto start = [&](const char* from) {
    fds.push_back(connectFrom(*port, from));
    return sendAll(fds.back(), wait);
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(start("127.0.0.2"));
  ASSERT_TRUE(base::testing::eventually([&] { return waits.runningNow() == 2; }));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(start("127.0.0.3"));
  ASSERT_TRUE(base::testing::eventually([&] { return waits.runningNow() == 3; }));
  ASSERT_TRUE(start("127.0.0.4"));
  ASSERT_TRUE(base::testing::eventually([&] { return waits.runningNow() == 4; }));
  ASSERT_TRUE(start("127.0.0.5"));
  for (int i : {2, 4, 6}) EXPECT_THAT(readToEnd(fds[size_t(i)]), ::testing::StartsWith("HTTP/1.1 503")) << i;
  EXPECT_EQ(waits.runningNow(), 4);
  // Requests that do not wait on the network never queue.
  EXPECT_EQ(get("http://127.0.0.1:" + std::to_string(*port) + "/quick").body, "0");
  waits.release();
  for (int i : {0, 1, 3, 5}) EXPECT_THAT(readToEnd(fds[size_t(i)]), HasSubstr("done /wait")) << i;
  for (int fd : fds) ::close(fd);
}

// Clients that never read their answers: 8 connections from one address pipeline thousands of
// requests into a small receive buffer and never read, and two more stop reading a streamed answer.
// Their answers are written without a worker, each connection is closed once its answers wait
// past their time, and an honest client is served meanwhile by the server's two workers. A
// connection's next request waits until its answers are taken, so each costs a few answers, not
// the thousand that its growing send buffer would take in.
TEST(Server, ClientsThatDoNotReadHoldNoWorkerAndAreClosed) {
  ServerOptions options;
  options.tcpWorkerThreads = 2;
  options.answerTimeout = std::chrono::milliseconds(500);
  options.writeTimeout = std::chrono::milliseconds(500);
  options.minAnswerBytesPerSecond = 1u << 20;
  options.maxConnectionsPerClient = 8;
  std::atomic<int> streamsCut{0};
  std::mutex answeredMu;
  std::map<std::string, int> answered;  // requests served, by client address and port
  Server server([&](ServerRequest& r, ResponseWriter& w) {
    {
      std::lock_guard lock(answeredMu);
      ++answered[r.remoteAddress];
    }
    if (r.path == "/stream") {
      // A streamed answer is written from the worker: its write is bounded all the same.
      (void)w.flush();
      const std::string piece(256u << 10, 's');
      for (int i = 0; i < 64; ++i) {
        if (!w.write(piece)) {
          ++streamsCut;
          return;
        }
      }
      return;
    }
    w.send(200, "text/plain", std::string(200, 'h'));
  }, options);
  auto port = server.listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  std::string pipelined;
  for (int i = 0; i < 3000; ++i) pipelined += "GET /h HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> readers;
  for (int i = 0; i < 8; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(*port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Sent without waiting (under what the server sets aside while a request runs): the server
    // stops reading once its answers back up.
    (void)::send(fd, pipelined.data(), pipelined.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    readers.push_back(fd);
  }
  for (const char* path : {"/stream", "/stream"}) {
    readers.push_back(connectFrom(*port, "127.0.0.3"));
    const std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(sendAll(readers.back(), req));
  }
  for (int round = 0; round < 3; ++round) {
    EXPECT_THAT(rawExchange(*port, "GET /h HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                ::testing::StartsWith("HTTP/1.1 200"));
  }
  // Every one of them is let go: its connection ends (a reset or the close after what was sent).
  EXPECT_TRUE(base::testing::eventually([&] { return streamsCut == 2; }));
  // Every one of them is let go: the address may keep 8 connections, and 8 new ones of it are
  // all served once the server has closed the old ones.
  EXPECT_TRUE(base::testing::eventually([&] {
    std::vector<int> fresh;
    for (int i = 0; i < 8; ++i) fresh.push_back(connectFrom(*port, "127.0.0.2"));
    bool all = true;
    for (int fd : fresh) {
      all = all && sendAll(fd, "GET /h HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n") &&
            readToEnd(fd).starts_with("HTTP/1.1 200");
      ::close(fd);
    }
    return all;
  }));
  // Answers of about 260 bytes: 16 KiB unsent and what a 4 KB window took in are about 80 of
  // them; without the wait the kernel took in all 3,000.
  for (size_t i = 0; i < 8; ++i) {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    ASSERT_EQ(::getsockname(readers[i], reinterpret_cast<sockaddr*>(&me), &len), 0);
    std::lock_guard lock(answeredMu);
    EXPECT_LT(answered["127.0.0.2:" + std::to_string(ntohs(me.sin_port))], 200) << "answers of non-reader " << i;
  }
  for (int fd : readers) ::close(fd);
}

// Slow senders of large bodies: three addresses declare 10 MiB each and send a few bytes. They
// hold only the room of what they sent (a read ahead), and once they fall behind the minimum rate
// they are closed; an honest body of 200,000 bytes is read and answered meanwhile.
TEST(Server, BodiesTakeRoomAsTheyArriveAndSlowSendersLoseIt) {
  ServerOptions options;
  options.maxHeldBodyBytes = 256u << 10;
  options.bodyTimeout = std::chrono::milliseconds(300);
  options.queueTimeout = std::chrono::seconds(5);
  Server server([](ServerRequest& r, ResponseWriter& w) { w.send(200, "text/plain", std::to_string(r.body.size())); },
                options);
  auto port = server.listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  std::vector<int> slow;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    slow.push_back(connectFrom(*port, from));
    ASSERT_TRUE(sendAll(slow.back(), "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\nabc"));
  }
  const int honest = connectFrom(*port, "127.0.0.5");
  ASSERT_TRUE(sendAll(honest, "POST /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 200000\r\n\r\n" +
                                  std::string(200'000, 'h')));
  EXPECT_THAT(readToEnd(honest), HasSubstr("\r\n\r\n200000"));
  ::close(honest);
  for (int fd : slow) {
    EXPECT_THAT(readToEnd(fd), ::testing::Not(HasSubstr("200 OK")));  // closed, never served
    ::close(fd);
  }
}

// The watch on a running request goes on however much a client pipelines: a client that sends
// 70,000 bytes (more than a request's headers may be) and leaves is seen to leave, and one that
// sends past what may be set aside is closed; both requests are cancelled.
TEST(Server, TheWatchGoesOnPastPipelinedBytesAndClosesPastItsBound) {
  Waits waits;
  ServerOptions options;
  options.maxPipelinedBytes = 100'000;
  Server server([&](ServerRequest& r, ResponseWriter& w) { waits(r, w); }, options);
  auto port = server.listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  struct Case {
    const char* what;
    size_t bytes;
    bool leaves;
  };
  const Case cases[] = {{"leaves after 70,000 bytes", 70'000, true}, {"sends past the bound", 140'000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = waits.cancelledNow();
    const int fd = connectTcp(*port);
    ASSERT_TRUE(sendAll(fd, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(base::testing::eventually([&] { return waits.runningNow() == 1; }));
    (void)sendAll(fd, "GET /next HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(c.bytes, 'p'));
    if (c.leaves) ::close(fd);
    EXPECT_TRUE(base::testing::eventually([&] { return waits.cancelledNow() == before + 1; }));
    if (!c.leaves) {
      EXPECT_THAT(readToEnd(fd), ::testing::Not(HasSubstr("done")));
      ::close(fd);
    }
    ASSERT_TRUE(base::testing::eventually([&] { return waits.runningNow() == 0; }));
  }
}

}  // namespace
}  // namespace http
