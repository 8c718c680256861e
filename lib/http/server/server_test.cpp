/*
 * Each test starts a real Server on a loopback port or a Unix socket, sends it requests through
 * curl or a raw TCP connection, and compares the answers and what the handlers recorded with the
 * expected values. Handlers run on the server's worker threads while the test body waits on its
 * own thread, so the results they share are atomics or containers filled under a mutex. Whatever a
 * handler captures is declared before its server, and so outlives it. A transport failure in get
 * is recorded as a test failure and yields an empty Response, so the checks after it still run.
 */
#include "lib/http/server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <set>
#include <thread>

#include "lib/base/testing/wait.h"
#include "lib/http/server/server_test_clients.h"

// The router, and a server's plain serving: bodies, streamed answers, Unix sockets, raw header
// names, concurrent handlers and kept-alive connections.
namespace http {
namespace {

using ::testing::HasSubstr;
using testclients::get;
using testclients::rawExchange;

TEST(Router, PathParametersMiddlewareAndFallbacks) {
  Router router;
  std::vector<std::string> order;
  std::mutex mu;
  // Builds a middleware that records its name. The name and next are captured by value because
  // both parameters are gone by the time a request arrives; order and mu are locals of the test
  // and can be referenced.
  auto tag = [&](std::string name) {
    return [&, name](Handler next) -> Handler {
      return [&, name, next](ServerRequest& r, ResponseWriter& w) {
        { std::lock_guard l(mu); order.push_back(name); }
        w.header().set("X-" + name, "1");
        next(r, w);
      };
    };
  };
  // Registration order is run order: the first middleware added is the outermost, so one request
  // records Outer, then Inner.
  router.use(tag("Outer"));
  router.use(tag("Inner"));
  router.handle("GET", "/users/:id/devices/:device", [](ServerRequest& r, ResponseWriter& w) {
    w.send(200, "text/plain", r.param("id") + "|" + r.param("device") + "|" + r.query("q").value_or("-"));
  });
  // Has the same prefix and segment count as the parameter route, but differs at the third
  // segment, where x is not devices.
  router.handle("GET", "/users/verificationEmail/x/y", [](ServerRequest&, ResponseWriter& w) {
    w.send(200, "text/plain", "literal");
  });
  router.handle("POST", "/files/*rest", [](ServerRequest& r, ResponseWriter& w) {
    w.send(201, "text/plain", r.param("rest") + ":" + r.body);
  });
  Server server(router.handler(), {.workerThreads = 2});
  // Port 0 lets the kernel pick a free port; the result holds the port actually bound.
  auto port = server.listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  std::string base = "http://127.0.0.1:" + std::to_string(*port);

  // The path is split before it is decoded: a%2Fb%20c stays one segment and becomes "a/b c". In
  // the query, a plus sign decodes to a space.
  auto r = get(base + "/users/a%2Fb%20c/devices/d1?q=x+y");
  EXPECT_EQ(r.statusCode, 200);
  EXPECT_EQ(r.body, "a/b c|d1|x y");
  EXPECT_EQ(r.header.value("X-Outer"), "1");
  EXPECT_EQ(r.header.value("X-Inner"), "1");
  // Compared before the next request, which would add its own entries.
  EXPECT_EQ(order, (std::vector<std::string>{"Outer", "Inner"}));

  EXPECT_EQ(get(base + "/users/verificationEmail/x/y").body, "literal");
  r = get(base + "/files/a/b/c", "POST", std::string("data"));
  EXPECT_EQ(r.statusCode, 201);
  EXPECT_EQ(r.body, "a/b/c:data");

  // The path matches a route but the method does not, so the answer is 405 rather than 404.
  r = get(base + "/users/a/devices/b", "DELETE");
  EXPECT_EQ(r.statusCode, 405);
  EXPECT_EQ(r.status, "405 Method Not Allowed");
  EXPECT_EQ(r.header.value("Allow"), "GET");
  EXPECT_EQ(get(base + "/nothing").statusCode, 404);
  // The server already holds router.handler(), yet fallbacks set now must apply to its next
  // requests.
  router.setNotFound([](ServerRequest&, ResponseWriter& w) { w.json(404, R"({"message":"Not Found"})"); });
  router.setMethodNotAllowed([](ServerRequest&, ResponseWriter& w) { w.json(405, R"({"message":"no"})"); });
  EXPECT_EQ(get(base + "/nothing").body, R"({"message":"Not Found"})");
  r = get(base + "/users/a/devices/b", "PUT");
  EXPECT_EQ(r.body, R"({"message":"no"})");
  // The custom fallback sets no Allow header; the router still has to supply it.
  EXPECT_EQ(r.header.value("Allow"), "GET");
  // No HEAD route is registered: the GET route answers it, though Allow names only GET.
  EXPECT_EQ(get(base + "/users/a/devices/b", "HEAD").statusCode, 200);
}

// The route is the registered pattern, not the requested path, and must be filled in by the time
// the middleware is entered, even when no handler will run.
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
  // An empty route means that no pattern matched: /users/a/devices has three segments where the
  // pattern needs four.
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
      // Cleared for each case, so that a size of one shows the middleware ran exactly once, for
      // 404 and 405 answers too.
      std::lock_guard l(mu);
      seen.clear();
    }
    get(base + c.target, c.method, c.method == "POST" ? std::optional<std::string>("x") : std::nullopt);
    std::lock_guard l(mu);
    // Fatal, because the next lines index the first element.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, c.route);
    EXPECT_EQ(seen[0].second, listener);
  }

  // The process id keeps test processes running at the same time out of each other's directory.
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
    // A Unix listener is named by its path. The host in the URL plays no part in the connection.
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
  // One byte over the limit is refused; exactly 1000 passes, as the limit is inclusive.
  EXPECT_EQ(get(url, "POST", std::string(1001, 'a')).statusCode, 413);
}

TEST(Server, RouteCapsAnswerOnTheHeadersWithoutReadingTheBody) {
  std::atomic<int> handled{0};
  ServerOptions options;
  // Called once the headers are read. Returning nullopt leaves the server's own limit in force; a
  // cap brings both its limit and the handler that writes the refusal.
  options.bodyCap = [](const ServerRequest& head) -> std::optional<BodyCap> {
    if (head.path != "/capped") return std::nullopt;
    return BodyCap{1000, [](ServerRequest& r, ResponseWriter& w) {
                     // The body size is 0 here even if some chunks were read, since the session
                     // moves the body into the request only once it is complete.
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
  // Each chunk size is hexadecimal: 258 is 600 bytes, so the second chunk brings the total to
  // 1200, over 1000. The terminating chunk is never sent, so the server has to answer without
  // waiting for the end.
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
      // Flushing sends the first part before the length is known, hence the chunked answer. A
      // failed ASSERT here returns from the handler only, not from the test.
      ASSERT_TRUE(w.flush());
      (void)w.write("second");
      return;
    }
    streaming = true;
    // The request's context derives from the server's, so stopping the server ends this loop.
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
    // Calls the client directly and drops the result: get would record the cut-off transfer as a
    // failure.
    CurlDoer doer;
    (void)doer.Do(base::Context::background(), Request{"GET", base + "/events", {}, {}});
  });
  // Not an ASSERT: returning here would destroy a joinable thread, which terminates the process.
  EXPECT_TRUE(base::testing::eventually([&] { return streaming.load(); })) << "the endless stream never started";
  // Must come before the join, because the client returns only when its stream ends.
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
  // A header with an empty value must still arrive as an entry.
  req.header.set("MPTR", "");
  auto res = doer.Do(base::Context::background(), req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->statusCode, 204);
  std::lock_guard l(mu);
  // Names are expected with a capital at the start and after each hyphen, the rest in lower case.
  // Contains allows for the headers curl adds itself.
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
  // Three blocking handlers need three workers: with two, the third request could not start, and
  // the first two would time out and answer 503.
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
  // Sized up front so each thread writes its own element without a lock; the joins make the values
  // visible here.
  std::vector<int> codes(3);
  for (int i = 0; i < 3; ++i) clients.emplace_back([&, i] { codes[i] = get(base + "/wait").statusCode; });
  for (auto& t : clients) t.join();
  EXPECT_EQ(codes, (std::vector<int>{200, 200, 200}));
  EXPECT_EQ(get(base + "/throw").statusCode, 500);
  // The counter is already 3, so this request raises it to 4 and its wait ends at once.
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
  // One client serves all four requests so that its connection can be reused; get would create a
  // new one each time.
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
  // The handler echoes the body, so 5000 bytes back show that it arrived whole after the interim
  // answer.
  EXPECT_EQ(r->body.size(), 5000u);
  std::lock_guard l(mu);
  // Three GETs and the PUT leave a single entry in the set.
  EXPECT_EQ(peers.size(), 1u);
}

}  // namespace
}  // namespace http
