/*
 * Tests the agent's local API from single middleware functions up to running servers. The unit
 * tests build requests by hand and call the functions directly; the server tests start a real
 * ApiServer on temporary Unix sockets and system-chosen TCP ports, then talk to it with raw HTTP
 * text and inspect the raw answer. The metrics tests read the process-wide default registry, which
 * all tests in this binary share, so they look for particular series or compare before and after
 * instead of expecting an empty start.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "lib/base/testing/files.h"
#include "src/cmd/server/api_server.h"
#include "src/cmd/server/middleware.h"
#include "src/cmd/server/profiling.h"
#include "lib/ipfs/datastore/stores.h"
#include "src/metrics/instruments.h"
#include "src/metrics/registry.h"
#include "src/metrics/testing/promtext.h"

namespace tolm::cmd {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

using base::testing::TempDir;

// One HTTP/1.1 exchange over a Unix socket or TCP, returning the raw answer.
std::string exchange(const sockaddr* addr, socklen_t len, int family, const std::string& request) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  if (::connect(fd, addr, len) != 0) {
    ::close(fd);
    // Returned as ordinary text, so a failed connection shows up in the caller's matcher as an
    // answer that does not start with "HTTP/1.1".
    return "connect failed";
  }
  // The requests are short enough to go out in one write. The result is not checked, because a
  // failure shows in the answer that follows.
  [[maybe_unused]] auto n = ::write(fd, request.data(), request.size());
  std::string answer;
  char buf[4096];
  // Reads until the server closes the connection or an error occurs. The request must therefore
  // carry "Connection: close", or the loop would wait on a kept-alive connection.
  for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, size_t(r));
  ::close(fd);
  return answer;
}

std::string overUnix(const fs::path& path, const std::string& request) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The structure was zeroed and one byte is held back, so the path stays NUL-terminated. A path
  // longer than the field would be cut, which is why the sockets live in short temporary
  // directories.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  return exchange(reinterpret_cast<sockaddr*>(&addr), sizeof addr, AF_UNIX, request);
}

std::string overTcp(uint16_t port, const std::string& request) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return exchange(reinterpret_cast<sockaddr*>(&addr), sizeof addr, AF_INET, request);
}

// Despite its name this builds a request for any method. Extra headers must each end in "\r\n",
// since they are placed directly before Content-Length.
std::string get(const std::string& method, const std::string& target, const std::string& headers = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n" + headers +
         "Content-Length: 0\r\n\r\n";
}

// Checks that an empty MPTR or HashCID header disappears on gateway paths, stays elsewhere, and
// that an unrelated empty header is never touched.
TEST(Middleware, GatewayHeaderCleanUpOnlyOnGatewayPaths) {
  struct Case {
    std::string path;
    bool emptyRemoved;
  };
  // The match is a plain substring search, so "/p2p/storage/chunks" and a path with a prefix such
  // as "/x/p2p/storage/block/y" count as gateway paths too.
  const Case cases[] = {
      {"/p2p/storage/block", true}, {"/p2p/storage/chunk/bafy", true}, {"/p2p/storage/chunks", true},
      {"/x/p2p/storage/block/y", true}, {"/tasks", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    http::ServerRequest request;
    request.path = c.path;
    request.header.set("MPTR", "");
    request.header.set("HashCID", "");
    request.header.set("X-Other", "");
    // The header expectations sit inside the inner handler; without this flag the test would pass
    // even if the middleware never called it.
    bool called = false;
    auto handler = preprocessMPTRHeader()([&](http::ServerRequest& r, http::ResponseWriter&) {
      called = true;
      EXPECT_EQ(r.header.has("MPTR"), !c.emptyRemoved);
      EXPECT_EQ(r.header.has("HashCID"), !c.emptyRemoved);
      EXPECT_TRUE(r.header.has("X-Other"));
    });
    // The least a ResponseWriter must implement; the middleware under test only passes it on.
    struct NullWriter : http::ResponseWriter {
      http::Headers h;
      http::Headers& header() override { return h; }
      void writeHeader(int) override {}
      base::Result<void> write(std::string_view) override { return {}; }
      base::Result<void> flush() override { return {}; }
      bool headerSent() const override { return false; }
      int status() const override { return 200; }
    } writer;
    handler(request, writer);
    EXPECT_TRUE(called);
  }
}

// Covers the trace id being created once and then reused, and the order in which the sources of
// the client address are tried.
TEST(Middleware, TraceIdAndClientIp) {
  http::ServerRequest request;
  std::string id = GenerateTraceIDusingRequest(request);
  // The text form of a UUID is 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(request.header.value("X-Trace-Id"), id);
  // The second call finds the header written by the first one, so no new id is made.
  EXPECT_EQ(GenerateTraceIDusingRequest(request), id);

  struct Case {
    std::string forwarded, real, remote, want;
  };
  // The rows go down the order of preference: the first forwarded entry beats X-Real-Ip, which
  // beats the connection's address. The bracketed rows show IPv6 both with a port in the remote
  // address and without one in the forwarded header.
  const Case cases[] = {
      {"203.0.113.7, 10.0.0.1", "198.51.100.1", "127.0.0.1:5000", "203.0.113.7"},
      {"", "198.51.100.1", "127.0.0.1:5000", "198.51.100.1"},
      {"", "", "[::1]:5000", "::1"},
      {"", "", "127.0.0.1:5000", "127.0.0.1"},
      {"[2001:db8::1]", "", "", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    http::ServerRequest r;
    if (!c.forwarded.empty()) r.header.set("X-Forwarded-For", c.forwarded);
    if (!c.real.empty()) r.header.set("X-Real-Ip", c.real);
    r.remoteAddress = c.remote;
    EXPECT_EQ(clientIp(r), c.want);
  }
}

TEST(Middleware, BodyLimit) {
  // Relies on sysinfo succeeding on the test machine; the fallback would end in "G".
  EXPECT_THAT(generateBodyLimit(), ::testing::EndsWith("K"));
  EXPECT_EQ(bodyLimitBytes("2G"), 2'000'000'000ull);
  // 4000 times 1000, as the suffixes are decimal and not powers of 1024.
  EXPECT_EQ(bodyLimitBytes("4000K"), 4'000'000ull);
  EXPECT_EQ(bodyLimitBytes("512"), 512ull);
}

// Exercises skipAuth0Verification, where true means that the request goes on without a bearer
// token. It is checked for local and TCP callers, with and without hooks.
TEST(SkipRule, FollowsTheSecurityTable) {
  ApiServerHooks hooks;
  hooks.operationIsSecured = [](const http::ServerRequest& r) { return r.path != "/health"; };
  bool sendOk = false;
  // Captures sendOk by reference, so each case below can switch the outcome of the send credential
  // without building new hooks.
  hooks.verifySendCredentials = [&](const http::ServerRequest&) -> base::Result<void> {
    if (sendOk) return {};
    return base::fail("wrong send api key");
  };
  struct Case {
    std::string method, path;
    bool sendValid, skip;
  };
  // OPTIONS on the chunk paths is exempt even without a valid send credential, while GET on the
  // same path is exempt only with one.
  const Case cases[] = {
      {"GET", "/health", false, true},
      {"POST", "/tasks", false, false},
      {"GET", "/p2p/control/nodes", false, false},
      {"OPTIONS", "/p2p/storage/chunks", false, true},
      {"OPTIONS", "/p2p/storage/chunk/bafy", false, true},
      {"GET", "/p2p/storage/chunk/bafy", true, true},
      {"GET", "/p2p/storage/chunk/bafy", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    http::ServerRequest r;
    r.method = c.method;
    r.path = c.path;
    // The remote address "@" stands for a client on the Unix socket; an address with host and port
    // stands for one on TCP.
    r.remoteAddress = "@";
    sendOk = c.sendValid;
    EXPECT_EQ(skipAuth0Verification(r, hooks), c.skip);
    // Over TCP the gateway's exemptions and the open reads remain.
    r.remoteAddress = "127.0.0.1:40000";
    // For GET "/p2p/storage/chunk/bafy" with a valid credential this is true, so the exemption
    // holds over TCP as well; with a wrong one c.skip is false and a token is needed on both.
    const bool gatewayExempt = c.path.starts_with("/p2p/storage/chunk") && c.skip;
    EXPECT_EQ(skipAuth0Verification(r, hooks), gatewayExempt || c.path == "/health");
  }
  ApiServerHooks none;
  http::ServerRequest r;
  r.method = "GET";
  r.path = "/health";
  r.remoteAddress = "@";
  // With no operationIsSecured hook a local request counts as secured, so even "/health" needs a
  // token. The table below shows the same path passing over TCP, where the open reads are decided
  // without the hook.
  EXPECT_FALSE(skipAuth0Verification(r, none));

  // Over TCP: the open routes that only read pass without a token; those that change the node,
  // and the peer list of the control plane, do not.
  struct TcpCase {
    std::string method, path;
    bool skip;
  };
  // The near misses matter most here: "POST /health" has the right path but the wrong method,
  // "/health/x" merely begins like an open path, and "/p2p/control/nodes" differs from the open
  // "/p2p/control/peers".
  const TcpCase overTcp[] = {
      {"GET", "/health", true},           {"GET", "/health/score", true},    {"GET", "/p2p/control/peers", true},
      {"GET", "/p2p/data/peers", true},   {"GET", "/p2p/storage/node", true}, {"GET", "/p2p/storage/peers", true},
      {"HEAD", "/health", true},          {"GET", "/p2p/control/nodes", false}, {"POST", "/exit", false},
      {"POST", "/configuration", false},  {"POST", "/health", false},       {"GET", "/health/x", false},
  };
  for (const auto& c : overTcp) {
    SCOPED_TRACE(c.method + " " + c.path);
    http::ServerRequest tcp;
    tcp.method = c.method;
    tcp.path = c.path;
    tcp.remoteAddress = "127.0.0.1:40000";
    EXPECT_EQ(skipAuth0Verification(tcp, none), c.skip);
  }
}

// Checks the exact refusal text that localOnlyRefusal gives to TCP clients, and that the same
// requests are never refused locally. No route is set on these requests, so the decision here
// rests on method and path.
TEST(LocalOnlyRoutes, RefusedOverTcpOnly) {
  struct Case {
    std::string method, path;
    std::string refusal;  // "" when the route stays open over TCP
  };
  // Rows with an empty refusal mark the edges of the rules: creating tasks stays open while
  // listing or deleting them does not, and paths with an extra segment, such as
  // "/tasks/a/b/cancel" or "/workspaces/a/b", match no rule.
  const Case cases[] = {
      {"POST", "/exit", "Error when attempting to stop the agent - only local clients may stop the agent"},
      {"POST", "/configuration", "Error when attempting to configure the agent - only local clients may configure the agent"},
      {"PUT", "/token", "Error when attempting to update the token - only local clients may update the token"},
      {"GET", "/settings", "Error when attempting to access the settings - only local clients may access the settings"},
      {"POST", "/tasks/control", "Error when attempting to control the task queue - only local clients may control the task queue"},
      {"DELETE", "/tasks", "Error when attempting to delete the tasks - only local clients may delete the tasks"},
      {"DELETE", "/v2/tasks", "Error when attempting to delete the tasks - only local clients may delete the tasks"},
      {"GET", "/workspaces", "Error when attempting to open the workspace - only local clients may open the workspace"},
      {"GET", "/workspaces/0123abcd", "Error when attempting to open the workspace - only local clients may open the workspace"},
      {"GET", "/health", ""},
      {"PUT", "/settings", ""},  // refused by its handler
      {"GET", "/tasks", "Error when attempting to list the tasks - only local clients may list the tasks"},
      {"GET", "/v2/tasks", "Error when attempting to list the tasks - only local clients may list the tasks"},
      {"GET", "/tasks/t1", "Error when attempting to read the task - only local clients may read the task"},
      {"POST", "/tasks/t1/cancel", "Error when attempting to cancel the task - only local clients may cancel the task"},
      {"POST", "/tasks/t1/retry", "Error when attempting to retry the task - only local clients may retry the task"},
      {"POST", "/v2/tasks/t1/retry", "Error when attempting to retry the task - only local clients may retry the task"},
      {"DELETE", "/tasks/t1", "Error when attempting to delete the task - only local clients may delete the task"},
      {"POST", "/tasks", ""},
      {"POST", "/v2/tasks", ""},
      {"POST", "/tasks/t1/other", ""},
      {"POST", "/tasks/a/b/cancel", ""},
      {"POST", "/workspaces", ""},
      {"GET", "/workspaces/a/b", ""},
      {"GET", "/p2p/storage/block/bafy", ""},
      {"POST", "/p2p/storage/chunk", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    http::ServerRequest r;
    r.method = c.method;
    r.path = c.path;
    r.remoteAddress = "127.0.0.1:40000";
    // value_or turns "no refusal" into the empty string used in the table, so one comparison
    // covers both outcomes.
    EXPECT_EQ(localOnlyRefusal(r).value_or(""), c.refusal);
    r.remoteAddress = "@";
    EXPECT_FALSE(localOnlyRefusal(r));
  }
}

// The route the router chose decides, as the head check looks it up: a segment that hides a "/"
// ("%2F") is still one segment to the router, so it reaches the workspace route; HEAD is served
// by the GET routes; an escaped letter is the letter.
TEST(LocalOnlyRoutes, DecidedOnTheRouteTheRouterChose) {
  http::Router router;
  // The handlers are never run; the router is needed only to tell which pattern a request matches.
  const http::Handler none = [](http::ServerRequest&, http::ResponseWriter&) {};
  for (const auto& [method, pattern] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/workspaces"}, {"POST", "/workspaces"}, {"GET", "/workspaces/:workspaceMID"}, {"GET", "/settings"},
           {"PUT", "/settings"}, {"GET", "/health"}, {"POST", "/exit"}, {"DELETE", "/tasks/:taskId"}}) {
    router.handle(method, pattern, none);
  }
  // Stands in for the decoding that normally happens before routing: "%2F" becomes "/" and "%73"
  // becomes "s". An escape cut short at the end of the text is copied as it is.
  auto decoded = [](std::string_view raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '%' && i + 2 < raw.size()) {
        out.push_back(static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(raw[i]);
      }
    }
    return out;
  };
  const std::string workspace = "Error when attempting to open the workspace - only local clients may open the workspace";
  const std::string settings = "Error when attempting to access the settings - only local clients may access the settings";
  struct Case {
    std::string method, rawPath, refusal;
  };
  // In the first row the decoded path is "/workspaces/abc/def", which looks like two segments, yet
  // the raw path has one and matches "/workspaces/:workspaceMID". Judging by the decoded path
  // alone would let it through.
  const Case cases[] = {
      {"GET", "/workspaces/abc%2Fdef", workspace},
      {"GET", "/workspaces/%2F", workspace},
      {"HEAD", "/workspaces/abc%2Fdef", workspace},
      {"HEAD", "/workspaces/ws-1", workspace},
      {"HEAD", "/workspaces", workspace},
      {"HEAD", "/settings", settings},
      {"GET", "/%73ettings", settings},
      {"POST", "/%65xit", "Error when attempting to stop the agent - only local clients may stop the agent"},
      {"POST", "/workspaces", ""},
      {"PUT", "/settings", ""},
      {"HEAD", "/health", ""},
      {"DELETE", "/tasks/a%2Fb", "Error when attempting to delete the task - only local clients may delete the task"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.rawPath);
    http::ServerRequest r;
    r.method = c.method;
    r.rawPath = c.rawPath;
    r.target = c.rawPath;
    r.path = decoded(c.rawPath);
    r.remoteAddress = "127.0.0.1:40000";
    // Has to come after method, rawPath and path are set, since the route is looked up from the
    // request.
    r.route = router.routeOf(r);
    EXPECT_EQ(localOnlyRefusal(r).value_or(""), c.refusal) << "route " << r.route;
    r.remoteAddress = "@";
    EXPECT_FALSE(localOnlyRefusal(r));
  }
  // Over TCP an open read is one by its path and its route: HEAD passes, a hidden "/" does not.
  ApiServerHooks none2;
  http::ServerRequest head;
  head.method = "HEAD";
  head.rawPath = head.path = "/health";
  head.remoteAddress = "127.0.0.1:40000";
  head.route = router.routeOf(head);
  EXPECT_TRUE(skipAuth0Verification(head, none2));
  head.method = "GET";
  // The raw path is one segment, "health%2F", which is not the "/health" route, even though the
  // decoded path is close to it. It must not pass as an open read.
  head.rawPath = "/health%2F";
  head.path = "/health/";
  head.route = router.routeOf(head);
  EXPECT_FALSE(skipAuth0Verification(head, none2));
}

// Runs a node with tolmNode set and checks over both listeners who gets in without a token, what
// the refusals say, and that a refused request never reaches its handler.
TEST(ApiServer, TolmNodeNeedsTokensOnBothListeners) {
  TempDir dir;
  ApiServerOptions options;
  options.tolmNode = true;
  options.restSocket = dir / "agent.sock";
  options.eventSocket = dir / "events.sock";
  options.tcpHost = "127.0.0.1";
  // Port 0 lets the system pick a free port, so parallel test runs do not collide; the real port
  // is read back from the server.
  options.tcpPort = 0;
  options.metricsPort = 0;
  options.auth.Issuer = "https://login.example/";
  options.auth.Audience = {"https://platform.example"};
  // Key fetching always fails, so the test needs no network and no token can be verified.
  options.auth.Fetch = [](const base::Context&, const std::string&) -> base::Result<std::string> {
    return base::fail("unreachable");
  };
  // "/exit" is declared open on purpose: it shows that an open operation which changes the node
  // still needs a token over TCP.
  options.hooks.operationIsSecured = [](const http::ServerRequest& r) { return r.path != "/health" && r.path != "/exit"; };
  // Atomic because the handler runs in the server while the test reads the count.
  std::atomic<int> exits{0};
  options.hooks.registerRoutes = [&exits](http::Router& router) {
    router.handle("GET", "/health", [](http::ServerRequest&, http::ResponseWriter& w) { w.json(200, "{}"); });
    router.handle("POST", "/tasks", [](http::ServerRequest&, http::ResponseWriter& w) { w.json(200, "{}"); });
    router.handle("POST", "/exit", [&exits](http::ServerRequest&, http::ResponseWriter& w) {
      ++exits;
      w.json(200, "{}");
    });
  };
  ApiServer server(options);
  ASSERT_TRUE(server.start());
  ASSERT_NE(server.tcpPort(), 0);

  EXPECT_THAT(overUnix(options.restSocket, get("GET", "/health")), ::testing::StartsWith("HTTP/1.1 200"));
  const std::string refused = overUnix(options.restSocket, get("POST", "/tasks"));
  EXPECT_THAT(refused, ::testing::StartsWith("HTTP/1.1 401"));
  EXPECT_THAT(refused, HasSubstr("{\"message\":\"No Authorization Header\"}"));
  // The lower-case scheme "bearer" is rejected as a malformed header, a different message from the
  // one for a well-formed header with a bad token.
  EXPECT_THAT(overTcp(server.tcpPort(), get("POST", "/tasks", "Authorization: bearer x\r\n")),
              HasSubstr("Invalid Authorization Header"));
  EXPECT_THAT(overTcp(server.tcpPort(), get("POST", "/tasks", "Authorization: Bearer not.a.token\r\n")),
              HasSubstr("Invalid Token"));
  // Over TCP the open reads need no token; the open routes that change the node do, and then
  // are local-only (403). Refusals come on the headers, whatever body they announce.
  EXPECT_THAT(overTcp(server.tcpPort(), get("GET", "/health")), ::testing::StartsWith("HTTP/1.1 200"));
  const std::string exitOverTcp = overTcp(server.tcpPort(), get("POST", "/exit"));
  EXPECT_THAT(exitOverTcp, ::testing::StartsWith("HTTP/1.1 401"));
  EXPECT_THAT(exitOverTcp, HasSubstr("No Authorization Header"));
  // The status alone would not prove that the handler was skipped; the counter does.
  EXPECT_EQ(exits.load(), 0);
  // The same request without a token succeeds on the Unix socket, and the counter moves from 0 to
  // 1.
  EXPECT_THAT(overUnix(options.restSocket, get("POST", "/exit")), ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(exits.load(), 1);
  // Announces a body of 400 MiB (419430400 bytes) but sends none. If the server waited for the
  // body before refusing, the read in exchange would hang.
  const std::string bigUnauthenticated = overTcp(
      server.tcpPort(), "POST /tasks HTTP/1.1\r\nHost: agent\r\nConnection: close\r\nContent-Length: 419430400\r\n\r\n");
  EXPECT_THAT(bigUnauthenticated, ::testing::StartsWith("HTTP/1.1 401"));
  // The metrics listener answers without a token, and the requests made above are enough for the
  // counter family to appear.
  const std::string metrics = overTcp(server.metricsPort(), get("GET", "/metrics"));
  EXPECT_THAT(metrics, HasSubstr("tolm_agent_api_requests_total"));
  server.stop();
}

// The label sets of the request counter, each as "code|method|host|url".
std::set<std::string> requestSeries() {
  std::set<std::string> out;
  // The default registry belongs to the whole process, so series left by earlier tests in this
  // binary are part of the result.
  for (const auto& family : metrics::defaultRegistry().Collect()) {
    if (family.name != "tolm_agent_api_requests_total") continue;
    for (const auto& metric : family.metric) {
      std::map<std::string, std::string> labels;
      // Labels are collected by name first, so the joined key does not depend on the order in
      // which the registry lists them.
      for (const auto& l : metric.label) labels[l.name] = l.value;
      out.insert(labels["code"] + "|" + labels["method"] + "|" + labels["host"] + "|" + labels["url"]);
    }
  }
  return out;
}

// The number of label sets in one family, or 0 if the family is not there.
size_t seriesOf(const std::string& name) {
  for (const auto& family : metrics::defaultRegistry().Collect()) {
    if (family.name == name) return family.metric.size();
  }
  return 0;
}

// Shows that what a client puts in the path, Host header or method does not create new series: a
// first batch sets up the expected label sets, and a much larger one with fresh values must leave
// them unchanged.
TEST(ApiServer, RequestMetricsAreLabelledByRouteAndListenerOnly) {
  TempDir dir;
  ApiServerOptions options;
  options.tolmNode = true;
  options.restSocket = dir / "agent.sock";
  options.eventSocket = dir / "events.sock";
  options.tcpHost = "127.0.0.1";
  options.tcpPort = 0;
  options.metricsPort = 0;
  options.auth.Issuer = "https://login.example/";
  options.auth.Audience = {"https://platform.example"};
  options.auth.Fetch = [](const base::Context&, const std::string&) -> base::Result<std::string> {
    return base::fail("unreachable");
  };
  options.hooks.operationIsSecured = [](const http::ServerRequest& r) { return r.path != "/health"; };
  options.hooks.registerRoutes = [](http::Router& router) {
    router.handle("GET", "/health", [](http::ServerRequest&, http::ResponseWriter& w) { w.json(200, "{}"); });
    router.handle("GET", "/metrics/network/:nodeId", [](http::ServerRequest&, http::ResponseWriter& w) {
      w.json(200, "{}");
    });
  };
  ApiServer server(options);
  ASSERT_TRUE(server.start());
  ASSERT_NE(server.tcpPort(), 0);
  // The host label is the listener's own address, so it can be worked out from the bound port and
  // compared exactly.
  const std::string tcpListener = "127.0.0.1:" + std::to_string(server.tcpPort());
  const std::string unixListener = options.restSocket;

  // Every kind of request once, on both listeners, with varying paths, hosts and methods.
  auto batch = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string n = std::to_string(i);
      const std::string host = "Host: h" + n + "\r\n";
      auto request = [&](const std::string& method, const std::string& target) {
        return method + " " + target + " HTTP/1.1\r\n" + host + "Connection: close\r\nContent-Length: 0\r\n\r\n";
      };
      // Each value carries the round number, so if any of them reached a label, every round would
      // add a new series.
      const std::string unmatched = request("GET", "/p" + n);
      const std::string matched = request("GET", "/metrics/network/node" + n);
      const std::string health = request("GET", "/health?x=" + n);
      const std::string oddMethod = request("M" + n, "/health");
      // Even rounds send the unmatched path over TCP and the matched one over the Unix socket, odd
      // rounds the reverse. Two consecutive rounds therefore cover all four combinations.
      if (i % 2 == 0) {
        EXPECT_THAT(overTcp(server.tcpPort(), unmatched), ::testing::StartsWith("HTTP/1.1 401"));
        EXPECT_THAT(overUnix(options.restSocket, matched), ::testing::StartsWith("HTTP/1.1 401"));
      } else {
        EXPECT_THAT(overUnix(options.restSocket, unmatched), ::testing::StartsWith("HTTP/1.1 401"));
        EXPECT_THAT(overTcp(server.tcpPort(), matched), ::testing::StartsWith("HTTP/1.1 401"));
      }
      // The query "?x=" changes with the round, yet the url label is expected to stay "/health".
      // The answer to the odd method after it is ignored, as only its effect on the series
      // matters.
      EXPECT_THAT(overUnix(options.restSocket, health), ::testing::StartsWith("HTTP/1.1 200"));
      (void)overUnix(options.restSocket, oddMethod);
    }
  };
  // Twenty rounds include 1 and 10 to 19, which gives the prefix checks for "h1", "/p1" and "M1"
  // below something to find if a value leaked.
  batch(0, 20);
  const std::set<std::string> first = requestSeries();
  const size_t durations = seriesOf("tolm_agent_api_request_duration_seconds");
  // Most of the expected entries have code 401, which shows that requests refused by the token
  // check are counted too, under their route pattern.
  for (const std::string& expected :
       {"401|GET|" + tcpListener + "|unmatched", "401|GET|" + unixListener + "|unmatched",
        "401|GET|" + tcpListener + "|/metrics/network/:nodeId", "401|GET|" + unixListener + "|/metrics/network/:nodeId",
        "200|GET|" + unixListener + "|/health"}) {
    EXPECT_TRUE(first.contains(expected)) << expected;
  }
  for (const auto& series : first) {
    EXPECT_THAT(series, ::testing::Not(::testing::HasSubstr("|h1"))) << "a Host header became a label";
    EXPECT_THAT(series, ::testing::Not(::testing::HasSubstr("/p1"))) << "a request path became a label";
    EXPECT_THAT(series, ::testing::Not(::testing::HasSubstr("|M1"))) << "a request method became a label";
  }

  // Thousands more distinct paths, hosts and methods add no series.
  batch(20, 600);
  // Compares label sets and not counts, so the 580 further rounds may raise the counters but must
  // not add an entry.
  EXPECT_EQ(requestSeries(), first);
  // The histogram uses the same labels as the counter, so its number of series has to stay still
  // as well.
  EXPECT_EQ(seriesOf("tolm_agent_api_request_duration_seconds"), durations);
  server.stop();
}

// With tolmNode left at its default the API is served on the Unix socket only, and a request
// without a token is accepted.
TEST(ApiServer, UserNodeHasNoTokenCheckAndNoTcp) {
  TempDir dir;
  ApiServerOptions options;
  options.restSocket = dir / "agent.sock";
  options.eventSocket = dir / "events.sock";
  options.hooks.registerRoutes = [](http::Router& router) {
    router.handle("POST", "/tasks", [](http::ServerRequest&, http::ResponseWriter& w) { w.json(200, "{}"); });
  };
  // Starts as an invalid descriptor, so the check after start proves that the hook was called with
  // a real one.
  int eventFd = -1;
  options.hooks.startEventStream = [&](int fd) { eventFd = fd; };
  ApiServer server(options);
  ASSERT_TRUE(server.start());
  // A port of 0 is how the server reports that it has no TCP listener.
  EXPECT_EQ(server.tcpPort(), 0);
  EXPECT_GE(eventFd, 0);
  EXPECT_THAT(overUnix(options.restSocket, get("POST", "/tasks")), ::testing::StartsWith("HTTP/1.1 200"));
  // The server is stopped first; the test then closes the descriptor it was handed through the
  // hook.
  server.stop();
  ::close(eventFd);
}

}  // namespace
}  // namespace tolm::cmd

namespace tolm::cmd {
namespace {

// Starts the profiling server on a system-chosen port, reads the index and one page, then shows
// that a second start on the same port fails to bind.
TEST(Profiling, ServesOnLoopbackAndRefusesADuplicate) {
  auto port = startProfilingServer(0);
  ASSERT_TRUE(port) << port.error().text();
  EXPECT_THAT(overTcp(*port, get("GET", "/debug/pprof/")), HasSubstr("status"));
  // "Threads:" is a line of /proc/self/status, so finding it proves that the page carries the
  // kernel's text and not just a heading.
  EXPECT_THAT(overTcp(*port, get("GET", "/debug/pprof/status")), HasSubstr("Threads:"));
  // Uses the port that was actually bound, because asking for 0 again would get another free port
  // and succeed. The first server is never stopped and keeps serving until the test process ends.
  EXPECT_FALSE(startProfilingServer(*port));
}

}  // namespace
}  // namespace tolm::cmd

namespace tolm::cmd {
namespace {

// What a scraper of the metrics port gets: a text a strict reader accepts, the families in name
// order, the process and datastore figures, the request metrics by route pattern, and the core
// instruments in their own types once fed.
TEST(MetricsListener, ServesTheDefaultRegistryWithTheProcessAndDatastoreFigures) {
  TempDir dir;
  ApiServerOptions options;
  options.tolmNode = true;
  options.restSocket = dir / "agent.sock";
  options.eventSocket = dir / "events.sock";
  options.tcpHost = "127.0.0.1";
  options.tcpPort = 0;
  options.metricsPort = 0;
  options.auth.Issuer = "https://login.example/";
  options.auth.Audience = {"https://platform.example"};
  options.auth.Fetch = [](const base::Context&, const std::string&) -> base::Result<std::string> {
    return base::fail("unreachable");
  };
  // Marks all operations as open, so the request below gets through on the Unix socket without a
  // token.
  options.hooks.operationIsSecured = [](const http::ServerRequest&) { return false; };
  options.hooks.registerRoutes = [](http::Router& router) {
    router.handle("GET", "/metrics/network/:nodeId", [](http::ServerRequest&, http::ResponseWriter& w) {
      w.json(200, "{}");
    });
  };
  // The core instruments on the default registry, as start-up installs them, and fed once.
  metrics::installCoreMetrics(metrics::RegisterPrometheusMetrics());
  // Label values are given by position. Feeding an instrument is what makes it show up in the
  // output, as the check on the unfed histogram further down confirms.
  metrics::CounterInc("function_call_count", {"storage.CreateUploadHandler", "true"});
  metrics::SummaryObserve("selected_peers_data_type_summary", {"shard"}, 3);
  // The name contains a dot and a hyphen on purpose: the put below must appear as
  // "scrape_test_blocks_put_total", with both replaced by underscores.
  ipfs::ds::MeasuredDatastore measured("scrape.test-blocks", ipfs::ds::newMapDatastore());
  const std::vector<uint8_t> bytes{1, 2, 3};
  ASSERT_TRUE(measured.put(ipfs::ds::Key("/a"), bytes));

  ApiServer server(options);
  ASSERT_TRUE(server.start());
  ASSERT_NE(server.metricsPort(), 0);
  // Has to come before the scrape, because the request metrics gain a series only after a request
  // has been handled.
  EXPECT_THAT(overUnix(options.restSocket, get("GET", "/metrics/network/node-1")), ::testing::StartsWith("HTTP/1.1 200"));

  const std::string answer = overTcp(server.metricsPort(), get("GET", "/metrics"));
  ASSERT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(answer, HasSubstr("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
  // The body begins 4 characters after the start of the blank line that ends the headers.
  const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
  // Parsing the whole body checks its syntax, which the substring checks alone would not do.
  auto families = metrics::testing::parseText(body);
  ASSERT_TRUE(families) << families.error().text() << "\n" << body;
  std::map<std::string, std::string> types;
  std::vector<std::string> names;
  for (const auto& f : *families) {
    names.push_back(f.name);
    types[f.name] = f.type;
  }
  // Checks the order across all sources together, since the families of the registry and those of
  // the added collectors must be merged by name.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* process : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
                              "process_open_fds", "process_max_fds", "process_start_time_seconds"}) {
    EXPECT_TRUE(types.contains(process)) << process;
  }
  EXPECT_EQ(types["process_cpu_seconds_total"], "counter");
  EXPECT_EQ(types["scrape_test_blocks_put_total"], "counter");
  EXPECT_EQ(types["tolm_agent_core_function_call_count"], "counter");
  EXPECT_EQ(types["tolm_agent_core_selected_peers_data_type_summary"], "summary");
  // One observation of 3 gives a sum of 3 and a count of 1. The trailing newline in the pattern
  // keeps a value such as 30 from matching.
  EXPECT_THAT(body, HasSubstr("tolm_agent_core_selected_peers_data_type_summary_sum{data_type=\"shard\"} 3\n"));
  EXPECT_THAT(body, HasSubstr("tolm_agent_core_selected_peers_data_type_summary_count{data_type=\"shard\"} 1\n"));
  // This histogram was never fed, so the family must be missing altogether instead of appearing
  // empty.
  EXPECT_FALSE(types.contains("tolm_agent_core_function_histogram"));
  EXPECT_EQ(types["tolm_agent_api_request_duration_seconds"], "histogram");
  EXPECT_THAT(body, HasSubstr("url=\"/metrics/network/:nodeId\""));
  // The request used "node-1" as the node id; only the pattern with ":nodeId" may appear in the
  // output.
  EXPECT_THAT(body, ::testing::Not(HasSubstr("node-1")));
  server.stop();
}

}  // namespace
}  // namespace tolm::cmd
