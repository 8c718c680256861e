/*
 * Runs a table of requests through the Auth0 middleware and compares the status and exact body of
 * each answer. The wrapped handler answers 200 with "{}", so a 401 row also shows that the request
 * did not reach it. The key fetch fails on every call, so no row depends on a provider's keys.
 */
#include "src/misc/identity/auth0.h"

#include <gtest/gtest.h>

namespace tolm::misc {
namespace {

// Keeps the answer in memory. The status starts at 200, so a body written without a status counts
// as a success.
struct RecordingWriter : http::ResponseWriter {
  http::Headers h;
  int code = 200;
  std::string body;
  http::Headers& header() override { return h; }
  void writeHeader(int s) override { code = s; }
  base::Result<void> write(std::string_view d) override {
    body += d;
    return {};
  }
  base::Result<void> flush() override { return {}; }
  bool headerSent() const override { return false; }
  int status() const override { return code; }
};

TEST(Auth0Middleware, RefusalsNameTheirCause) {
  Auth0Config config;
  config.Issuer = "https://login.example/";
  config.Audience = {"https://platform.example"};
  config.Fetch = [](const base::Context&, const std::string&) -> base::Result<std::string> {
    return base::fail("unreachable");
  };
  config.Skipper = [](const http::ServerRequest& r) { return r.path == "/health"; };
  auto handler = Auth0WithConfig(config)([](http::ServerRequest&, http::ResponseWriter& w) { w.json(200, "{}"); });
  struct Case {
    std::string path, authorization, method;
    int status;
    std::string body;
  };
  // The last row repeats the missing header with HEAD: the status stays 401, but the body must be
  // empty.
  const Case cases[] = {
      {"/health", "", "GET", 200, "{}"},
      {"/tasks", "", "POST", 401, "{\"message\":\"No Authorization Header\"}\n"},
      {"/tasks", "bearer abc", "POST", 401, "{\"message\":\"Invalid Authorization Header\"}\n"},
      {"/tasks", "Bearer ", "POST", 401, "{\"message\":\"Invalid Token\"}\n"},
      {"/tasks", "Bearer a.b.c", "POST", 401, "{\"message\":\"Invalid Token\"}\n"},
      {"/tasks", "", "HEAD", 401, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " [" + c.authorization + "]");
    http::ServerRequest request;
    request.method = c.method;
    request.path = c.path;
    // Rows without a value leave the header out altogether instead of sending an empty one.
    if (!c.authorization.empty()) request.header.set("Authorization", c.authorization);
    RecordingWriter writer;
    handler(request, writer);
    EXPECT_EQ(writer.code, c.status);
    EXPECT_EQ(writer.body, c.body);
  }
}

}  // namespace
}  // namespace tolm::misc
