#include "lib/http/server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <set>
#include <thread>

#include "lib/http/client/client.h"
#include "lib/base/testing/wait.h"

namespace http {
namespace {

using ::testing::HasSubstr;

Response get(const std::string& url, std::string method = "GET", std::optional<std::string> body = {},
             CurlOptions opts = {}) {
  CurlDoer doer(opts);
  Request r{std::move(method), url, {}, std::move(body)};
  auto res = doer.Do(base::Context::background(), r);
  EXPECT_TRUE(res) << (res ? "" : res.error().text());
  return res ? *res : Response{};
}

TEST(Router, PathParametersMiddlewareAndFallbacks) {
  Router router;
  std::vector<std::string> order;
  std::mutex mu;
  auto tag = [&](std::string name) {
    return [&, name](Handler next) -> Handler {
      return [&, name, next](ServerRequest& r, ResponseWriter& w) {
        { std::lock_guard l(mu); order.push_back(name); }
        w.header().set("X-" + name, "1");
        next(r, w);
      };
    };
  };
  router.use(tag("Outer"));
  router.use(tag("Inner"));
  router.handle("GET", "/users/:id/devices/:device", [](ServerRequest& r, ResponseWriter& w) {
    w.send(200, "text/plain", r.param("id") + "|" + r.param("device") + "|" + r.query("q").value_or("-"));
  });
  router.handle("GET", "/users/verificationEmail/x/y", [](ServerRequest&, ResponseWriter& w) {
    w.send(200, "text/plain", "literal");
  });
  router.handle("POST", "/files/*rest", [](ServerRequest& r, ResponseWriter& w) {
    w.send(201, "text/plain", r.param("rest") + ":" + r.body);
  });
  Server server(router.handler(), {.workerThreads = 2});
  auto port = server.listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  std::string base = "http://127.0.0.1:" + std::to_string(*port);

  auto r = get(base + "/users/a%2Fb%20c/devices/d1?q=x+y");
  EXPECT_EQ(r.statusCode, 200);
  EXPECT_EQ(r.body, "a/b c|d1|x y");
  EXPECT_EQ(r.header.value("X-Outer"), "1");
  EXPECT_EQ(r.header.value("X-Inner"), "1");
  EXPECT_EQ(order, (std::vector<std::string>{"Outer", "Inner"}));

  EXPECT_EQ(get(base + "/users/verificationEmail/x/y").body, "literal");
  r = get(base + "/files/a/b/c", "POST", std::string("data"));
  EXPECT_EQ(r.statusCode, 201);
  EXPECT_EQ(r.body, "a/b/c:data");

  r = get(base + "/users/a/devices/b", "DELETE");
  EXPECT_EQ(r.statusCode, 405);
  EXPECT_EQ(r.status, "405 Method Not Allowed");
  EXPECT_EQ(r.header.value("Allow"), "GET");
  EXPECT_EQ(get(base + "/nothing").statusCode, 404);
  router.setNotFound([](ServerRequest&, ResponseWriter& w) { w.json(404, R"({"message":"Not Found"})"); });
  router.setMethodNotAllowed([](ServerRequest&, ResponseWriter& w) { w.json(405, R"({"message":"no"})"); });
  EXPECT_EQ(get(base + "/nothing").body, R"({"message":"Not Found"})");
  r = get(base + "/users/a/devices/b", "PUT");
  EXPECT_EQ(r.body, R"({"message":"no"})");
  EXPECT_EQ(r.header.value("Allow"), "GET");
  EXPECT_EQ(get(base + "/users/a/devices/b", "HEAD").statusCode, 200);
}

TEST(Router, NamesTheRouteAndTheListenerBeforeItsMiddlewareRuns) {
  Router router;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // (route, listener) as the middleware saw them
  router.use([&](Handler next) -> Handler {
    return [&, next](ServerRequest& r, ResponseWriter& w) {
      {
        std::lock_guard l(mu);
        seen.emplace_back(r.route, r.listener);
      }
      next(r, w);
    };
  });
  router.handle("GET", "/users/:id/devices/:device", [](ServerRequest&, ResponseWriter& w) { w.send(200, "text/plain", "d"); });
  router.handle("GET", "/users/verificationEmail/x/y", [](ServerRequest&, ResponseWriter& w) { w.send(200, "text/plain", "l"); });
  router.handle("POST", "/files/*rest", [](ServerRequest&, ResponseWriter& w) { w.send(201, "text/plain", "f"); });
  Server server(router.handler(), {.workerThreads = 2});
  auto port = server.listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  const std::string listener = "127.0.0.1:" + std::to_string(*port);
  const std::string base = "http://" + listener;

  struct Case {
    std::string method, target, route;
  };
  const Case cases[] = {
      {"GET", "/users/a%2Fb/devices/d1?q=1", "/users/:id/devices/:device"},
      {"GET", "/users/verificationEmail/x/y", "/users/verificationEmail/x/y"},
      {"POST", "/files/a/b/c", "/files/*rest"},
      {"DELETE", "/users/a/devices/b", "/users/:id/devices/:device"},  // 405: the path's route
      {"GET", "/nothing/here", ""},
      {"GET", "/users/a/devices", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    {
      std::lock_guard l(mu);
      seen.clear();
    }
    get(base + c.target, c.method, c.method == "POST" ? std::optional<std::string>("x") : std::nullopt);
    std::lock_guard l(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, c.route);
    EXPECT_EQ(seen[0].second, listener);
  }

  std::string dir = ::testing::TempDir() + "/http-route-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/s.sock";
  ASSERT_TRUE(server.listenUnix(path));
  {
    std::lock_guard l(mu);
    seen.clear();
  }
  get("http://h1/users/verificationEmail/x/y", "GET", {}, CurlOptions{.unixSocketPath = path});
  {
    std::lock_guard l(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].second, path);
  }
  server.stop();
  std::filesystem::remove_all(dir);
}

TEST(Server, RefusesBodiesOverTheLimit) {
  Server server([](ServerRequest& r, ResponseWriter& w) { w.send(200, "text/plain", std::to_string(r.body.size())); },
                {.maxBodyBytes = 1000});
  auto port = server.listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/";
  EXPECT_EQ(get(url, "POST", std::string(1000, 'a')).body, "1000");
  EXPECT_EQ(get(url, "POST", std::string(1001, 'a')).statusCode, 413);
}

// One request written raw over TCP (`send` whole, then the write side kept open); the answer read
// until the server closes or `until` appears.
std::string rawExchange(uint16_t port, const std::string& send) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  (void)!::write(fd, send.data(), send.size());
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

TEST(Server, RouteCapsAnswerOnTheHeadersWithoutReadingTheBody) {
  std::atomic<int> handled{0};
  ServerOptions options;
  options.bodyCap = [](const ServerRequest& head) -> std::optional<BodyCap> {
    if (head.path != "/capped") return std::nullopt;
    return BodyCap{1000, [](ServerRequest& r, ResponseWriter& w) {
                     w.send(413, "text/plain", "capped " + r.method + " body " + std::to_string(r.body.size()));
                   }};
  };
  Server server([&](ServerRequest& r, ResponseWriter& w) {
    ++handled;
    w.send(200, "text/plain", std::to_string(r.body.size()));
  }, options);
  auto port = server.listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  const std::string head = "POST /capped HTTP/1.1\r\nHost: x\r\n";
  // Declared too long: answered before any body byte is sent.
  std::string over = rawExchange(*port, head + "Content-Length: 1001\r\n\r\n");
  EXPECT_THAT(over, HasSubstr("HTTP/1.1 413"));
  EXPECT_THAT(over, HasSubstr("capped POST body 0"));
  EXPECT_THAT(over, HasSubstr("Connection: close"));
  // A chunked body stops being read once it passes the limit.
  std::string chunked = rawExchange(*port, head + "Transfer-Encoding: chunked\r\n\r\n258\r\n" + std::string(600, 'a') +
                                               "\r\n258\r\n" + std::string(600, 'a') + "\r\n");
  EXPECT_THAT(chunked, HasSubstr("HTTP/1.1 413"));
  EXPECT_EQ(handled.load(), 0);
  // The limit itself passes, and other routes keep the server's limit.
  std::string url = "http://127.0.0.1:" + std::to_string(*port);
  EXPECT_EQ(get(url + "/capped", "POST", std::string(1000, 'a')).body, "1000");
  EXPECT_EQ(get(url + "/other", "POST", std::string(5000, 'a')).body, "5000");
  EXPECT_EQ(handled.load(), 2);
}

TEST(Server, StreamsAnswersChunkedAndEndsThemOnStop) {
  std::atomic<bool> streaming{false};
  auto server = std::make_unique<Server>([&](ServerRequest& r, ResponseWriter& w) {
    if (r.path == "/stream") {
      w.header().set("Content-Type", "text/plain");
      (void)w.write("first,");
      ASSERT_TRUE(w.flush());
      (void)w.write("second");
      return;
    }
    streaming = true;
    while (!r.ctx.done()) {
      if (!w.write("tick\n")) break;
      (void)w.flush();
      r.ctx.waitFor(std::chrono::milliseconds(20));
    }
  });
  auto port = server->listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  std::string base = "http://127.0.0.1:" + std::to_string(*port);
  auto r = get(base + "/stream");
  EXPECT_EQ(r.body, "first,second");
  EXPECT_EQ(r.header.value("Transfer-Encoding"), "chunked");

  // An endless stream ends when the server stops; the client sees the connection end.
  std::thread client([&] {
    CurlDoer doer;
    (void)doer.Do(base::Context::background(), Request{"GET", base + "/events", {}, {}});
  });
  EXPECT_TRUE(base::testing::eventually([&] { return streaming.load(); })) << "the endless stream never started";
  server->stop();
  client.join();
}

TEST(Server, ServesOnAUnixSocket) {
  std::string dir = ::testing::TempDir() + "/http-unix-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::string path = dir + "/s.sock";
  Server server([](ServerRequest& r, ResponseWriter& w) { w.send(200, "text/plain", "unix " + r.path); });
  ASSERT_TRUE(server.listenUnix(path));
  auto r = get("http://localhost/x", "GET", {}, CurlOptions{.unixSocketPath = path});
  EXPECT_EQ(r.body, "unix /x");
  server.stop();
  std::filesystem::remove_all(dir);
}

TEST(Server, ReportsRawHeaderNames) {
  std::vector<Headers::Entry> seen;
  std::mutex mu;
  Server server([&](ServerRequest& r, ResponseWriter& w) {
    std::lock_guard l(mu);
    seen = r.rawHeaders;
    w.send(204, "text/plain", "");
  });
  auto port = server.listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  CurlDoer doer;
  Request req{"GET", "http://127.0.0.1:" + std::to_string(*port) + "/", {}, {}};
  req.header.set("x-trace-id", "t1");
  req.header.set("MPTR", "");
  auto res = doer.Do(base::Context::background(), req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->statusCode, 204);
  std::lock_guard l(mu);
  EXPECT_THAT(seen, ::testing::Contains(Headers::Entry{"X-Trace-Id", "t1"}));
  EXPECT_THAT(seen, ::testing::Contains(Headers::Entry{"Mptr", ""}));
}

}  // namespace
}  // namespace http

namespace http {
namespace {

TEST(Server, RunsBlockingHandlersConcurrentlyAndAnswers500OnAThrow) {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  Server server(
      [&](ServerRequest& r, ResponseWriter& w) {
        if (r.path == "/throw") throw std::runtime_error("boom");
        std::unique_lock lock(mu);
        ++waiting;
        cv.notify_all();
        // Every request waits for the others: this only ends if they run at the same time.
        bool all = cv.wait_for(lock, std::chrono::seconds(10), [&] { return waiting >= 3; });
        w.send(all ? 200 : 503, "text/plain", "");
      },
      {.workerThreads = 3});
  auto port = server.listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  std::string base = "http://127.0.0.1:" + std::to_string(*port);
  std::vector<std::thread> clients;
  std::vector<int> codes(3);
  for (int i = 0; i < 3; ++i) clients.emplace_back([&, i] { codes[i] = get(base + "/wait").statusCode; });
  for (auto& t : clients) t.join();
  EXPECT_EQ(codes, (std::vector<int>{200, 200, 200}));
  EXPECT_EQ(get(base + "/throw").statusCode, 500);
  EXPECT_EQ(get(base + "/after").statusCode, 200);  // the server goes on
}

}  // namespace
}  // namespace http

namespace http {
namespace {

TEST(Server, KeepsConnectionsAliveAndTheSenderReusesThem) {
  std::mutex mu;
  std::set<std::string> peers;
  Server server([&](ServerRequest& r, ResponseWriter& w) {
    {
      std::lock_guard l(mu);
      peers.insert(r.remoteAddress);
    }
    w.send(200, "text/plain", r.body.empty() ? "empty" : r.body);
  });
  auto port = server.listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  CurlDoer doer;
  std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/";
  for (int i = 0; i < 3; ++i) {
    auto r = doer.Do(base::Context::background(), Request{"GET", url, {}, {}});
    ASSERT_TRUE(r);
  }
  // A client that asks for "100 Continue" gets it before sending its body.
  Request expect{"PUT", url, {}, std::string(5000, 'e')};
  expect.header.set("Expect", "100-continue");
  auto r = doer.Do(base::Context::background(), expect);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusCode, 200);
  EXPECT_EQ(r->body.size(), 5000u);
  std::lock_guard l(mu);
  EXPECT_EQ(peers.size(), 1u);
}

}  // namespace
}  // namespace http

namespace http {
namespace {

// A connected TCP client of 127.0.0.1:port with a receive timeout.
int connectTcp(uint16_t port, int timeoutSeconds = 10) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{timeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// What the server sends until it closes (or the receive timeout passes: then "<timeout>" ends it).
std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  if (n < 0) out += "<timeout>";
  return out;
}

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


// A TCP connection to the server from one loopback address (127.0.0.x).
int connectFrom(uint16_t port, const char* from, int timeoutSeconds = 10) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{timeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size());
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
  options.maxNetworkWaits = 3;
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
  // come in time, while another address's wait runs at once; a fourth address finds the
  // listener's three taken.
  const std::string wait = "GET /wait HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) {
    fds.push_back(connectFrom(*port, "127.0.0.2"));
    ASSERT_TRUE(sendAll(fds.back(), wait));
  }
  ASSERT_TRUE(base::testing::eventually([&] { return waits.runningNow() == 2; }));
  fds.push_back(connectFrom(*port, "127.0.0.3"));
  ASSERT_TRUE(sendAll(fds.back(), wait));
  ASSERT_TRUE(base::testing::eventually([&] { return waits.runningNow() == 3; }));
  int late = connectFrom(*port, "127.0.0.4");
  ASSERT_TRUE(sendAll(late, wait));
  EXPECT_THAT(readToEnd(late), ::testing::StartsWith("HTTP/1.1 503"));
  ::close(late);
  EXPECT_THAT(readToEnd(fds[2]), ::testing::StartsWith("HTTP/1.1 503"));
  EXPECT_EQ(waits.runningNow(), 3);
  // Requests that do not wait on the network never queue.
  EXPECT_EQ(get("http://127.0.0.1:" + std::to_string(*port) + "/quick").body, "0");
  waits.release();
  for (int i : {0, 1, 3}) EXPECT_THAT(readToEnd(fds[size_t(i)]), HasSubstr("done /wait"));
  for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace http
