// Table-driven checks of a generated client against a FakeService, for the clients' tests: for
// every operation of the generated table, the request's method, path, query, headers and body
// bytes, and the typed decoding of every declared answer, of an undeclared status, of a non-JSON
// answer and of a broken JSON body. Header-only; include from *_test.cpp files (needs GoogleTest).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lib/base/context.h"
#include "lib/http/client/client.h"
#include "tests/fakes/service/service.h"

namespace tolm::fakes {

template <typename Case, typename Client>
void checkOperationCase(const Case& c, Client& client, FakeService& fake, const std::string& pathPrefix) {
  SCOPED_TRACE(c.name);
  auto ctx = base::Context::background();
  const std::string path = pathPrefix + c.path;

  // The request with every parameter set.
  fake.clearReceived();
  fake.script(c.method, path, CannedAnswer{299, "text/plain", "", {}}, true);
  auto full = c.callFull(client, ctx);
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->statusCode, 299);
  EXPECT_EQ(full->member, 0);
  auto req = fake.last();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, c.method);
  EXPECT_EQ(req->rawPath, path);
  EXPECT_EQ(req->rawQuery, c.fullQuery);
  for (const auto& [name, value] : c.fullHeaders) {
    bool sentAsCanonical = false;
    for (const auto& [n, v] : req->rawHeaders) sentAsCanonical |= n == name;
    EXPECT_TRUE(sentAsCanonical) << name;
    EXPECT_EQ(req->headerValues(name), std::vector<std::string>{value}) << name;
  }
  if (c.body) {
    EXPECT_EQ(req->body, *c.body);
    EXPECT_EQ(req->headerValues("Content-Type"), std::vector<std::string>{"application/json"});
  } else if (c.rawBody) {
    EXPECT_EQ(req->body, "raw-bytes");
    EXPECT_EQ(req->headerValues("Content-Type"), std::vector<std::string>{"application/octet-stream"});
  } else {
    EXPECT_EQ(req->body, "");
    EXPECT_FALSE(req->header.has("Content-Type"));
  }

  // With nothing set: required parameters still go out, optional ones do not.
  auto empty = c.callEmpty(client, ctx);
  ASSERT_TRUE(empty) << empty.error().text();
  req = fake.last();
  EXPECT_EQ(req->rawQuery, c.emptyQuery);
  for (const auto& [name, value] : c.emptyHeaders) {
    EXPECT_EQ(req->headerValues(name), std::vector<std::string>{value}) << name;
  }
  for (const auto& name : c.optionalHeaders) EXPECT_FALSE(req->header.has(name)) << name;

  if (c.callWithBody) {
    auto r = c.callWithBody(client, ctx, R"({"given": [1, 2]})");
    ASSERT_TRUE(r) << r.error().text();
    req = fake.last();
    EXPECT_EQ(req->body, R"({"given": [1, 2]})");
    EXPECT_EQ(req->headerValues("Content-Type"), std::vector<std::string>{"application/json"});
  }
  fake.clearScript();

  auto answer = [&](int status, std::string contentType, std::string body) {
    fake.script(c.method, path, CannedAnswer{status, std::move(contentType), std::move(body), {}});
    return c.callEmpty(client, ctx);
  };
  bool head = c.method == "HEAD";
  for (const auto& [status, sample] : c.answers) {
    SCOPED_TRACE(status);
    auto r = answer(status, "application/json; charset=utf-8", sample);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->statusCode, status);
    EXPECT_EQ(r->member, status);
    EXPECT_EQ(r->body, sample);
    r = answer(status, "text/plain", sample);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->member, 0);
    r = answer(status, "application/JSON", sample);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->member, 0);
    if (!head) {
      EXPECT_FALSE(answer(status, "application/json", "{broken"));
    }
  }
  for (int status : c.untypedAnswers) {
    SCOPED_TRACE(status);
    auto r = answer(status, "application/json", head || status == 204 ? "" : "{}");
    if (head || status == 204) {
      // No body: nothing to decode, JSONDefault would fail on the empty text.
      if (c.hasDefault) continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->statusCode, status);
    EXPECT_EQ(r->member, c.hasDefault ? -1 : 0);
  }
  auto r = answer(502, "application/json", head ? "" : R"({"code":502,"message":"bad gateway"})");
  if (!head) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->statusCode, 502);
    EXPECT_EQ(r->member, c.hasDefault ? -1 : 0);
  }
  r = answer(502, "text/html", "<html>bad gateway</html>");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->statusCode, 502);
  EXPECT_EQ(r->member, 0);
  if (!head) {
    EXPECT_EQ(r->body, "<html>bad gateway</html>");
  }

  // The answer's limit: a body of exactly that many bytes is read, one byte more fails the call
  // with the sender's over-long-answer error, whatever the status.
  if (!head) {
    ASSERT_GT(c.maxResponseBytes, 0u);
    r = answer(200, "text/plain", std::string(c.maxResponseBytes, 'x'));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body.size(), c.maxResponseBytes);
    r = answer(500, "application/json", std::string(c.maxResponseBytes + 1, ' '));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(http::ErrResponseTooLarge)) << r.error().text();
  }
}

}  // namespace tolm::fakes
