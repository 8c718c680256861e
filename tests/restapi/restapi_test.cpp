// The local REST API of a fresh user node, over its Unix socket: every operation of the document
// is routed, what lies outside it is refused by the request validation with its exact text, the
// node routes answer, and no token, key or swarm text reaches the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "lib/base/testing/files.h"
#include "src/api/server/server.gen.h"
#include "src/misc/identity/jwt.h"
#include "tests/fakes/platform/platform.h"
#include "tests/harness/agent_process.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Declared as a char array, so each address built from it begins with a std::string; two plain
// literals could not be joined with +.
constexpr char kPeer[] = "QmNLpgusbkmNRU4VcXJaeEAuwqVGbkWCFcdGv9Q6fsLab5";
const std::string kReadKey = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
// 64 hex digits. kSwarm below is built from it, so it must stay defined first: globals of one file
// are initialised from top to bottom.
const std::string kSwarmKey = std::string(64, 'e');
const std::string kSwarm = "/key/swarm/psk/1.0.0/\n/base16/\n" + kSwarmKey;

// Joins three base64url parts with dots. The third encodes a fixed text and is no signature, so
// tests built on this can only exercise how the claims are read.
std::string token(const std::string& claims) {
  auto b = [](const std::string& s) { return tolm::misc::jwt::base64UrlEncode(s); };
  return b(R"({"alg":"RS256","typ":"JWT"})") + "." + b(claims) + "." + b("not-checked-here");
}

// A body that is not a JSON object with a "message" comes back wrapped in angle brackets ("" gives
// "<>"). It then cannot equal an expected text by accident, and a failed check shows the raw body.
// Parsing is told not to throw, so a plain-text answer does not abort the test.
std::string message(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  return j.is_object() && j.contains("message") ? j["message"].get<std::string>() : "<" + body + ">";
}

// One agent process and one platform fake serve the whole suite, so whatever a test posts stays in
// the node for the tests after it. NodeRoutes expects a node nobody has configured, and the exit
// test ends the process for good: keep the declaration order.
class RestApi : public ::testing::Test {
 protected:
  // The fake starts first because its URL goes into the agent's environment. The agent logs at
  // DEBUG, so the search for secrets in the log covers that level's lines too.
  static void SetUpTestSuite() {
    platform_ = new tolm::fakes::FakePlatform();
    ASSERT_TRUE(platform_->start());
    harness::AgentOptions options;
    options.binary = TOLM_AGENT_BINARY;
    options.args = {"daemon", "--loglevel", "DEBUG"};
    const std::string base = platform_->baseUrl();
    // The agent gets the fake's base URL without its last four characters; if the ending of that
    // URL changes, this count must change with it.
    options.env["TOLM_PLATFORM_URL"] = base.substr(0, base.size() - 4);
    options.env["TOLM_NAT_PORT_MAPPING"] = "off";
    auto agent = harness::AgentProcess::start(options);
    ASSERT_TRUE(agent) << agent.error().text();
    // Ownership passes to the static pointer, so the process outlives this function and
    // TearDownTestSuite has to delete it.
    agent_ = agent->release();
    auto serving = agent_->waitUntilServing();
    ASSERT_TRUE(serving) << serving.error().text() << agent_->stdoutText();
  }
  // The agent goes before the platform it was pointed at. If the set-up stopped early a pointer
  // may still be null, which delete accepts.
  static void TearDownTestSuite() {
    delete agent_;
    delete platform_;
  }

  // A request that gets no answer is recorded as a failure, yet the test goes on with a default
  // answer: ASSERT macros cannot be used in a function that returns a value.
  static harness::HttpAnswer call(const std::string& method, const std::string& target,
                                  const std::map<std::string, std::string>& headers = {}, const std::string& body = "") {
    auto answer = agent_->request(method, target, headers, body);
    EXPECT_TRUE(answer) << method << " " << target << ": " << (answer ? "" : answer.error().text());
    return answer ? *answer : harness::HttpAnswer{};
  }
  // The headers are taken by value, so the JSON content type is set on a copy and replaces one the
  // caller passed. The body comes before the headers here, the reverse of call().
  static harness::HttpAnswer post(const std::string& target, const std::string& json,
                                  std::map<std::string, std::string> headers = {}) {
    headers["Content-Type"] = "application/json";
    return call("POST", target, headers, json);
  }

  static inline harness::AgentProcess* agent_ = nullptr;
  static inline tolm::fakes::FakePlatform* platform_ = nullptr;
};

// A path of the pattern with every parameter segment filled.
std::string filled(std::string_view pattern) {
  std::string out;
  // Starts past the leading slash. For "/a/:b/c" the segments are "a", ":b" and "c", and the
  // result is "/a/x1/c".
  size_t start = 1;
  // With <= a trailing slash survives: for "/a/" the last round starts at 3, the pattern's size,
  // and adds an empty segment. "/" stays "/" the same way.
  while (start <= pattern.size()) {
    size_t slash = pattern.find('/', start);
    std::string_view seg = pattern.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    out += "/" + std::string(seg.starts_with(':') ? "x1" : seg);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The first loop calls each operation and notes its method under the filled path; the second tries
// the methods that no operation claimed there. An operation may well answer with an error, as only
// the texts of an unrouted request are ruled out.
TEST_F(RestApi, EveryOperationIsRoutedAndOtherMethodsAreNot) {
  std::map<std::string, std::set<std::string>> methodsByPath;
  for (const auto& op : tolm::api::Operations()) {
    if (op.operationId == "PostExit") continue;  // ends the process; its own test below
    SCOPED_TRACE(std::string(op.method) + " " + std::string(op.pattern));
    const std::string path = filled(op.pattern);
    // Keyed by the filled path, so patterns that differ just in a parameter's name share one entry
    // and their methods add up. Keyed by pattern, the second loop would take one's method for
    // unrouted on the other.
    methodsByPath[path].insert(std::string(op.method));
    auto a = call(std::string(op.method), path, {{"X-Tolm-Read-Key", kReadKey}});
    EXPECT_NE(a.status, 0);
    EXPECT_THAT(a.body, Not(HasSubstr("404 page not found")));  // the bare router's answer
    EXPECT_NE(message(a.body), "no matching operation was found");
    EXPECT_NE(message(a.body), "method not allowed");
  }
  for (const auto& [path, methods] : methodsByPath) {
    for (const char* m : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
      // PostExit was skipped above, so its method is missing from the set; without the second
      // condition this loop could send POST /exit and end the agent for the remaining tests.
      if (methods.count(m) || (std::string(m) == "POST" && path == "/exit")) continue;
      SCOPED_TRACE(std::string(m) + " " + path);
      auto a = call(m, path);
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(message(a.body), "method not allowed");
    }
    // HEAD is GET without the body; on a path without GET it is another method.
    auto head = call("HEAD", path, {{"X-Tolm-Read-Key", kReadKey}});
    if (methods.count("GET")) {
      EXPECT_EQ(head.status, call("GET", path, {{"X-Tolm-Read-Key", kReadKey}}).status) << path;
    } else {
      EXPECT_EQ(head.status, 400) << path;
    }
    EXPECT_EQ(head.body, "") << path;
  }
  // An unknown path has its own text, distinct from a known path asked with the wrong method.
  EXPECT_EQ(message(call("GET", "/nothing/here").body), "no matching operation was found");
}

TEST_F(RestApi, RequestValidationAndBindingTexts) {
  struct Case {
    std::string method, target;
    std::map<std::string, std::string> headers;
    std::string body, message;
  };
  const std::map<std::string, std::string> key = {{"X-Tolm-Read-Key", kReadKey}};
  // Validation runs before binding, and the texts tell which one refused. "abc" fails the schema's
  // integer check, while "1.0" passes it as a whole number and fails in binding. The read key with
  // a line break inside puts a second header line on the wire, hence "got 2". The block CID has 65
  // characters, one over the limit.
  const Case cases[] = {
      {"GET", "/files/abc", {}, "", "parameter \"X-Tolm-Read-Key\" in header has an error: value is required but missing"},
      {"GET", "/files/abc?offset=abc", key, "", "parameter \"offset\" in query has an error: value must be an integer"},
      {"GET", "/files/abc?offset=1.0", key, "",
       "Invalid format for parameter offset: error binding string parameter: invalid integer syntax"},
      {"GET", "/files/abc?limit=5&limit=6", key, "",
       "Invalid format for parameter limit: multiple values for single value parameter 'limit'"},
      {"GET", "/tasks", {{"X-Tolm-Read-Key", kReadKey + "\r\nx-tolm-read-key: " + kReadKey}}, "",
       "Expected one value for X-Tolm-Read-Key, got 2"},
      {"POST", "/tasks/control?action=stop", {}, "",
       "parameter \"action\" in query has an error: value is not one of the allowed values"},
      {"GET", "/v2/directories/abc", {}, "",
       "parameter \"X-Tolm-Permission-ID\" in header has an error: value is required but missing"},
      {"GET", "/p2p/storage/block/" + std::string(65, 'c'), {}, "",
       "parameter \"blockCid\" in path has an error: maximum string length is 64"},
      {"POST", "/directories", {{"X-Tolm-Read-Key", kReadKey}, {"Content-Type", "text/plain"}}, "{}",
       "request body has an error: header Content-Type has unexpected value \"text/plain\""},
      {"POST", "/directories", {{"X-Tolm-Read-Key", kReadKey}, {"Content-Type", "application/json"}}, R"({"name":"d"})",
       "request body has an error: doesn't match the schema: property \"parent_mid\" is missing"},
      {"POST", "/tasks", {{"X-Tolm-Read-Key", kReadKey}, {"Content-Type", "multipart/form-data; boundary=b"}},
       "--b\r\nContent-Disposition: form-data; name=\"type\"\r\n\r\nFILE_UPLOAD\r\n--b\r\nContent-Disposition: "
       "form-data; name=\"jsonMetadata\"\r\n\r\n{}\r\n--b--\r\n",
       "request body has an error: rewriting failed: unsupported content type \"multipart/form-data\""},
      {"GET", "/files/thumbnail", {}, "", "method not allowed"},
      {"GET", "/files/abc/metadata", key, "", "method not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto a = call(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(message(a.body), c.message);
  }
  // These routes answer 200 with an empty body even though no read key is sent.
  for (const char* path : {"/v2/tasks", "/v2/tasks/t-1"}) {
    auto a = call("GET", path);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.body, "") << path;
  }
  EXPECT_EQ(call("POST", "/v2/tasks/t-1/retry").status, 200);
}

TEST_F(RestApi, NodeRoutes) {
  auto health = call("GET", "/health");
  EXPECT_EQ(health.status, 200);
  const auto h = nlohmann::json::parse(health.body);
  // An exact count: a field added to or removed from the health answer must be reflected here.
  EXPECT_EQ(h.size(), 22u);
  EXPECT_EQ(h["version"], "1.19.2");
  // These values hold while no speed test has run and nothing is configured; the download figure
  // is a string, not a number.
  EXPECT_EQ(h["latest_speedtest_download"], "0");
  EXPECT_EQ(h["data_plane_reachability"], "Unknown");
  EXPECT_EQ(h["taskManagerStatus"], "RUNNING");

  auto scores = call("GET", "/health/score");
  // The score route answers 201, unlike the plain health route.
  EXPECT_EQ(scores.status, 201);
  EXPECT_EQ(nlohmann::json::parse(scores.body)["scores"].size(), 3u);

  auto network = call("GET", "/metrics/network");
  EXPECT_EQ(network.status, 404);
  EXPECT_EQ(network.body, "");
  EXPECT_EQ(call("GET", "/metrics/node").body, "Error when getting metrics: LatestTolmAgentSpeedTestResult variable is nil");
  // The storage peers are a bare array, the control peers an array inside an object; both must be
  // empty arrays rather than null.
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/p2p/storage/peers").body), nlohmann::json::array());
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/p2p/control/peers").body)["ctrlPlanePeers"], nlohmann::json::array());
  // Two routes report the node's storage identity and must agree.
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/p2p/storage/node").body)["id"], h["ipfsPublicId"]);
}

TEST_F(RestApi, ConfigurationAndTokenTables) {
  const std::string data = std::string("/ip4/192.0.2.1/tcp/4001/p2p/") + kPeer;
  const std::string control = std::string("/ip4/192.0.2.2/tcp/4443/p2p/") + kPeer;
  // An empty vector becomes an empty array, not an absent field, so the table can test both kinds
  // of incomplete configuration.
  auto body = [](const std::vector<std::string>& d, const std::vector<std::string>& c, const std::string& s) {
    return nlohmann::json{{"ipfsbootstrapNodes", d}, {"p2pbootstrapNodes", c}, {"swarm", s}}.dump();
  };
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // Each row breaks one thing and leaves the rest valid. The element counts include the empty
  // piece before the first slash: ip4, address, tcp, port, p2p and peer make 7. The control
  // address without its p2p part has 5; the quic-v1 one has 6 where 8 are needed. For the swarm
  // text, one extra newline at the end is enough to be refused.
  const Case cases[] = {
      {R"({"swarm":"x"})", 400, "invalid configuration"},
      {body({data}, {}, kSwarm), 400, "invalid configuration"},
      {body({data}, {"/ip4/192.0.2.2/tcp/4443"}, kSwarm), 400, "invalid multiaddr length (Must contain 7 elements)"},
      {body({"/ip4/192.0.2.1/udp/4001/quic-v1"}, {control}, kSwarm), 400, "invalid multiaddr length (Must contain 8 elements)"},
      {body({data}, {control}, ""), 400, "invalid Swarm"},
      {body({data}, {control}, kSwarm + "\n"), 400, "invalid Swarm"},
      {body({data}, {control}, "/key/swarm/psk/1.0.0/\n/base32/\nabc"), 400, "invalid Swarm key type"},
      {body({data}, {control}, "/key/swarm/psk/1.0.0/\n/base16/\nzz"), 400, "invalid Swarm key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto a = post("/configuration", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(message(a.body), c.message);
    EXPECT_EQ(nlohmann::json::parse(a.body)["code"], c.status);
  }
  // A swarm key the platform does not know starts nothing.
  auto unknown = post("/configuration", body({data}, {control}, kSwarm));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_THAT(message(unknown.body), HasSubstr("with targeted Platform not available"));
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/health").body)["storageStatus"], "IDLE");

  struct TokenCase {
    std::string authorization;
    int status;
    std::string message;
  };
  // An expiry that is not a number is reported as expired, not as missing. The value 1000 lies in
  // 1970.
  const TokenCase tokens[] = {
      {"", 403, "Error when attempting to update the token - no identification present"},
      {"Bearer " + token(R"({"sub":"u1"})"), 400, "Error when attempting to update the token - could not retrieve expiry"},
      {"Bearer " + token(R"({"sub":"u1","exp":1000})"), 400, "Error when attempting to update the token - already expired"},
      {"Bearer " + token(R"({"sub":"u1","exp":"soon"})"), 400, "Error when attempting to update the token - already expired"},
  };
  for (const auto& t : tokens) {
    SCOPED_TRACE(t.authorization);
    std::map<std::string, std::string> headers;
    // The empty entry stands for a request with no Authorization header at all, not one with an
    // empty value.
    if (!t.authorization.empty()) headers["Authorization"] = t.authorization;
    auto a = call("PUT", "/token", headers);
    EXPECT_EQ(a.status, t.status);
    EXPECT_EQ(message(a.body), t.message);
  }
  // This expiry is the start of the year 2100, so the token counts as current whenever the test
  // runs.
  auto ok = call("PUT", "/token", {{"Authorization", "Bearer " + token(R"({"sub":"auth0|u1","exp":4102444800})")}});
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(ok.body, "");
}

// Sends each kind of secret through a route that takes it, waits until the log has caught up, then
// searches the whole file. Requests of earlier tests are in that log as well.
TEST_F(RestApi, NoSecretReachesTheLog) {
  const std::string bearer = token(R"({"sub":"auth0|secret-user","exp":4102444800})");
  call("PUT", "/token", {{"Authorization", "Bearer " + bearer}});
  call("GET", "/tasks", {{"X-Tolm-Read-Key", kReadKey}, {"Authorization", "Bearer " + bearer}});
  const std::string data = std::string("/ip4/192.0.2.1/tcp/4001/p2p/") + kPeer;
  post("/configuration", nlohmann::json{{"ipfsbootstrapNodes", {data}}, {"p2pbootstrapNodes", {data}}, {"swarm", kSwarm}}.dump(),
       {{"Authorization", "Bearer " + bearer}});
  call("GET", "/p2p/storage/chunk/abc", {{"X-Tolm-Send-API-Key", std::string(128, 'f')}, {"X-Tolm-Send-ID", "s"}});
  // Lines reach the file in order: once the last request's line is there, so are the others.
  call("GET", "/health", {{"X-Trace-Id", "last-request-of-the-log-test"}});
  std::string log;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Running out of time only leaves the loop; the assertion after it then fails and shows the log
  // as last read.
  while (std::chrono::steady_clock::now() < deadline) {
    log = base::testing::readFile(agent_->tolmPath() + "/logs/agent.log");
    if (log.find("[last-request-of-the-log-test] - Incoming request") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_THAT(log, HasSubstr("[last-request-of-the-log-test] - Incoming request")) << "the log file was not written";
  // Together with the check above, this shows that the log was written and the configuration
  // handled. On an empty log the checks for absent secrets would all pass and prove nothing.
  ASSERT_THAT(log, HasSubstr("Configuration posted"));
  EXPECT_THAT(log, Not(HasSubstr(bearer)));
  // Looks for the last dot and the part after it alone, to catch a log line that carries only the
  // token's end.
  EXPECT_THAT(log, Not(HasSubstr(bearer.substr(bearer.rfind('.')))));
  EXPECT_THAT(log, Not(HasSubstr(kReadKey)));
  // Searches for the key without its header lines, so it is found even if the log escapes or
  // splits the newlines of the swarm text.
  EXPECT_THAT(log, Not(HasSubstr(kSwarmKey)));
  EXPECT_THAT(log, Not(HasSubstr(std::string(128, 'f'))));
}

// Last: the process ends.
TEST_F(RestApi, ZExitEndsTheProcessWithoutAnAnswer) {
  // Calls the agent directly because call() would record the expected lack of an answer as a
  // failure.
  auto a = agent_->request("POST", "/exit");
  // The status is streamed only when the check fails, and then an answer exists, so the
  // dereference is never reached without one.
  EXPECT_TRUE(!a || a->status == 0) << a->status;
  auto status = agent_->wait(std::chrono::seconds(20));
  ASSERT_TRUE(status) << "the agent did not end after POST /exit";
  EXPECT_EQ(*status, 0);
}

}  // namespace
