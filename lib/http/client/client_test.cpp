/*
 * Runs a real CurlDoer against an HTTP server in the same process and checks both what the caller
 * gets back and what reached the handler. The server tests listen on port 0 of the loopback
 * address, take the port the system chose from `listenTcp` and build the URL from it. What a
 * handler captures by reference is declared before its server, so it outlives the server. Refused
 * requests are told from failed ones by the handler's own record, which must stay empty.
 */
#include "lib/http/client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/http/server/server.h"
#include "lib/base/testing/wait.h"

namespace http {
namespace {

using ::testing::HasSubstr;

TEST(CurlDoer, RefusesHeaderValuesWithLineBreaksOrNul) {
  std::atomic<int> hits{0};
  Server server([&](ServerRequest&, ResponseWriter& w) { ++hits; w.send(200, "text/plain", "ok"); });
  auto port = server.listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  CurlDoer doer;
  // The NUL case gives its length of 3, since a string built from the bare literal would stop at
  // the NUL and hold just "a", a valid value.
  for (std::string bad : {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    Request r{"GET", "http://127.0.0.1:" + std::to_string(*port) + "/", {}, {}};
    r.header.set("X-Trace-Id", bad);
    auto res = doer.Do(base::Context::background(), r);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is(ErrInvalidHeader));
  }
  // An error alone would not show that nothing was sent; the handler's count does.
  EXPECT_EQ(hits.load(), 0);
}

TEST(CurlDoer, CancelsAnInFlightRequestThroughTheContext) {
  std::atomic<bool> entered{false};
  Server server([&](ServerRequest& r, ResponseWriter& w) {
    entered = true;
    // Holds the answer back for up to 20 seconds, so a client that returns within the 5 seconds
    // allowed below was stopped by its context and not by an answer.
    r.ctx.waitFor(std::chrono::seconds(20));
    w.send(200, "text/plain", "late");
  });
  auto port = server.listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  CurlDoer doer;
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::thread canceller([&, cancel = cancel] {
    // Cancelling waits until the handler has been entered. An earlier cancel could end the call
    // before anything was sent, which is a different path.
    EXPECT_TRUE(base::testing::eventually([&] { return entered.load(); })) << "the request never reached the server";
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto res = doer.Do(ctx, Request{"GET", "http://127.0.0.1:" + std::to_string(*port) + "/slow", {}, {}});
  // Joined before the assertions: a failed ASSERT leaves the function, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(base::ErrCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // The same slow handler, now with a context that ends by itself after 100 ms; the error must
  // tell a deadline from a cancel.
  auto [tctx, tcancel] = base::withTimeout(base::Context::background(), std::chrono::milliseconds(100));
  res = doer.Do(tctx, Request{"GET", "http://127.0.0.1:" + std::to_string(*port) + "/slow", {}, {}});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(base::ErrDeadlineExceeded));
  server.stop();
}

TEST(CurlDoer, SendsMethodsBodiesAndReadsStatus) {
  Server server([&](ServerRequest& r, ResponseWriter& w) {
    w.header().set("X-Method", r.method);
    w.header().set("X-Content-Type", r.header.value("Content-Type"));
    // `value` gives "" for a missing header as well as for an empty one, so presence is sent back
    // separately.
    w.header().set("X-Has-Content-Type", r.header.has("Content-Type") ? "yes" : "no");
    w.send(418, "text/plain", r.body);
  });
  auto port = server.listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  CurlDoer doer;
  std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/";
  for (std::string m : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(m);
    // GET goes out without a body and expects "no" and an empty echo; the other methods carry 2000
    // bytes and expect "yes" and the same bytes back.
    Request r{m, url, {}, m == "GET" ? std::nullopt : std::optional<std::string>(std::string(2000, 'x'))};
    if (r.body) r.header.add("Content-Type", "application/json");
    auto res = doer.Do(base::Context::background(), r);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->statusCode, 418);
    EXPECT_EQ(res->header.value("X-Method"), m);
    EXPECT_EQ(res->body, r.body.value_or(""));
    EXPECT_EQ(res->header.value("X-Has-Content-Type"), r.body ? "yes" : "no");
  }
  // A POST without a body carries no Content-Type.
  auto res = doer.Do(base::Context::background(), Request{"POST", url, {}, {}});
  // libcurl adds a form Content-Type of its own to a POST sent with post fields, which this check
  // would catch.
  ASSERT_TRUE(res);
  EXPECT_EQ(res->header.value("X-Has-Content-Type"), "no");
}

TEST(CurlDoer, ReadsAtMostTheAnswerSizeTheRequestAllows) {
  const std::string big(1 << 20, 'z');
  Server server([&](ServerRequest&, ResponseWriter& w) { w.send(200, "application/octet-stream", big); });
  auto port = server.listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  CurlDoer doer;
  const std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/big";
  struct Case {
    size_t limit;
    bool ok;
  };
  // The body is 1048576 bytes. A limit of 0 means none, a limit of exactly 1048576 still passes,
  // and 1048575 fails by a single byte.
  for (const Case c : {Case{0, true}, Case{big.size(), true}, Case{big.size() - 1, false}, Case{100, false}}) {
    SCOPED_TRACE(c.limit);
    Request r{"GET", url, {}, {}};
    r.maxResponseBytes = c.limit;
    auto res = doer.Do(base::Context::background(), r);
    if (c.ok) {
      ASSERT_TRUE(res) << res.error().text();
      EXPECT_EQ(res->body.size(), big.size());
    } else {
      ASSERT_FALSE(res);
      EXPECT_TRUE(res.error().is(ErrResponseTooLarge));
      EXPECT_THAT(res.error().text(), HasSubstr("longer than " + std::to_string(c.limit) + " bytes"));
    }
  }
  server.stop();
}

TEST(CurlDoer, RefusesAUrlThatACStringWouldCutShort) {
  std::vector<std::string> paths;
  Server server([&](ServerRequest& r, ResponseWriter& w) {
    paths.push_back(r.target);
    w.send(200, "text/plain", "ok");
  });
  auto port = server.listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  CurlDoer doer;
  const std::string base = "http://127.0.0.1:" + std::to_string(*port) + "/198.51.100.9";
  for (const std::string& tail : {std::string("\0../../admin?x=", 15), std::string("\r\nX: y"), std::string(" /json"),
                                 std::string("\t"), std::string("\x7f")}) {
    SCOPED_TRACE(tail);
    auto res = doer.Do(base::Context::background(), Request{"GET", base + tail + "/json", {}, {}});
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is(ErrInvalidUrl)) << res.error().text();
    // The refused URL is named escaped: the error text is one printable line.
    for (unsigned char c : res.error().text()) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << res.error().text();
    // `base` holds nothing that needs escaping, so it appears in the error text as it is, up to
    // the refused tail.
    EXPECT_THAT(res.error().text(), HasSubstr("Get \"" + base));
  }
  EXPECT_TRUE(paths.empty());
  // A well-formed URL through the same sender and server shows that the handler does record paths,
  // so the empty list above means something.
  auto res = doer.Do(base::Context::background(), Request{"GET", base + "/json", {}, {}});
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(paths, std::vector<std::string>{"/198.51.100.9/json"});
  server.stop();
}

TEST(CurlDoer, ReportsConnectionFailures) {
  CurlDoer doer;
  Server probe([](ServerRequest&, ResponseWriter&) {});
  auto port = probe.listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port);
  // Stopping the probe leaves a port number that was just released, so connecting to it is
  // expected to fail.
  probe.stop();
  auto res = doer.Do(base::Context::background(),
                     Request{"GET", "http://127.0.0.1:" + std::to_string(*port) + "/x", {}, {}});
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().text(), HasSubstr("Get \"http://127.0.0.1:"));
}

}  // namespace
}  // namespace http
