/*
 * Exercises the identity functions of the local API against a fake platform: trace and
 * time-ordered ids, the token a request carries, adoption of an identity, the send key and send id
 * checks, and the error answers. The tests share process-wide state, namely the current identity,
 * the installed services, the storage status, the environment and the local database. The fixture
 * resets only some of it, so each test sets the rest that it depends on. Tokens are built here
 * from plain claims, and HS256 ones are really signed because the bridge check depends on the
 * signature.
 */
#include "src/api/identity/identity.h"

#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "lib/base/log.h"
#include "lib/base/testing/files.h"
#include "lib/base/testing/logs.h"
#include "src/localdb/store.h"
#include "src/misc/identity/jwt.h"
#include "src/monitoring/state.h"
#include "src/mutable/state.h"
#include "src/namespace/validate_operation.h"
#include "src/namespace/workspace_lock.h"
#include "tests/fakes/platform/platform.h"

namespace tolm::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string b64url(const std::string& s) { return misc::jwt::base64UrlEncode(s); }

// An unsigned-looking token with the claims `claims` (the local API reads claims unverified).
std::string token(const std::string& claims) {
  return b64url(R"({"alg":"RS256","typ":"JWT"})") + "." + b64url(claims) + "." + b64url("signature");
}

// Builds a signed HS256 token whose HMAC key is the SHA-256 digest of `keyText`, not the text
// itself. The MAC covers the encoded header, the dot and the encoded claims, and its raw bytes are
// encoded as the third part. An empty `keyText` still gives a full 32-byte key, the digest of no
// input.
std::string hs256(const std::string& claims, const std::string& keyText) {
  unsigned char key[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(keyText.data()), keyText.size(), key);
  const std::string input = b64url(R"({"alg":"HS256","typ":"JWT"})") + "." + b64url(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key, sizeof key, reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + b64url(std::string(reinterpret_cast<char*>(mac), len));
}

// A request of the local application (on the Unix socket, whose peer the server names "@").
http::ServerRequest withAuthorization(const std::string& value) {
  http::ServerRequest r;
  r.method = "GET";
  r.remoteAddress = "@";
  // An empty value leaves the header out altogether, so "" stands for a request without
  // Authorization and not for one with a blank header.
  if (!value.empty()) r.header.set("Authorization", value);
  return r;
}


class IdentityTest : public ::testing::Test {
 protected:
  // Starts the fake platform first, since its base URL is known only then and the clients must
  // point at it. The URL goes to the clients without its last four characters. Installing an empty
  // set of services replaces what an earlier test put in, such as a callback that refers to that
  // test's local variables.
  void SetUp() override {
    ASSERT_TRUE(platform.start());
    std::string base = platform.baseUrl();
    mutablelayer::InitClients({base.substr(0, base.size() - 4), "", ""});
    monitoring::resetForTesting();
    installIdentityServices({});
  }
  fakes::FakePlatform platform;
  base::Context ctx = base::Context::background();
};

TEST_F(IdentityTest, TraceIdIsTheHeaderOrANewTimeBasedUuidKeptForTheRequest) {
  http::ServerRequest given;
  given.header.set("X-Trace-Id", "abc");
  auto [id, traced] = GetTraceIDAndRequestContext(given);
  EXPECT_EQ(id, "abc");
  EXPECT_EQ(misc::GetTraceIdFromcontext(traced), "abc");

  // Without the header an id is made: the digit 1 that opens the third group is the UUID version,
  // and one of 8, 9, a or b opening the fourth is the RFC variant. The later call on the same
  // request must return that same id, so it has to be remembered with the request.
  http::ServerRequest fresh;
  const std::string made = GenerateTraceIDusingRequest(fresh);
  EXPECT_TRUE(std::regex_match(made, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << made;
  EXPECT_EQ(GetTraceIDAndRequestContext(fresh).first, made);
}

// Comparing the ids as text is enough, because they have a fixed width, use lower-case hex and put
// the most significant time bits first. The strict comparison also rules out duplicates when
// several ids are made within one clock tick.
TEST_F(IdentityTest, Version6IdsAreTimeOrdered) {
  std::string previous = GetNewUUIDv6();
  EXPECT_TRUE(std::regex_match(previous, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-6[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << previous;
  for (int i = 0; i < 50; ++i) {
    std::string next = GetNewUUIDv6();
    EXPECT_LT(previous, next);
    previous = next;
  }
}

// The scheme must be written exactly "Bearer " with something after it; a lower-case scheme or a
// missing token gives an empty string, not an error. An expiry of 4102444800 is the start of 2100,
// so that token counts as live, while an expiry of 1 lies in 1970 and yields nothing.
TEST_F(IdentityTest, RequestTokenForms) {
  const std::string user = token(R"({"sub":"auth0|u1","exp":4102444800})");
  EXPECT_EQ(GetJWSFromRequest(withAuthorization("Bearer " + user)), user);
  EXPECT_EQ(GetJWSFromRequest(withAuthorization("bearer " + user)), "");
  EXPECT_EQ(GetJWSFromRequest(withAuthorization("Bearer")), "");
  EXPECT_EQ(GetJWSFromRequest(withAuthorization("Bearer ")), "");
  EXPECT_EQ(GetJWSFromRequest(withAuthorization("")), "");
  EXPECT_EQ(GetJWSFromRequest(withAuthorization("Bearer " + token(R"({"exp":1})"))), "");

  const std::string bridgeClaims = R"({"sub":"tolm-cloud-bridge","exp":4102444800})";
  // Before the agent has a user, a cloud-bridge token gives nothing.
  EXPECT_EQ(GetJWSFromRequest(withAuthorization("Bearer " + hs256(bridgeClaims, ""))), "");
  // The signing key of a bridge token is tied to the current user id. Signed with "someone-else"
  // it is refused; signed with "auth0|u1" it is exchanged for the agent's own access token, so the
  // caller never gets the bridge token back.
  mutablelayer::SetCurrentIdentity("auth0|u1", "agent-access-token");
  EXPECT_EQ(GetJWSFromRequest(withAuthorization("Bearer " + hs256(bridgeClaims, "someone-else"))), "");
  EXPECT_EQ(GetJWSFromRequest(withAuthorization("Bearer " + hs256(bridgeClaims, "auth0|u1"))), "agent-access-token");
}

TEST_F(IdentityTest, AdoptionRefusalsLeaveTheIdentityAndItsSuccessSetsBoth) {
  // A known identity is set first so that a refusal which overwrote either half of it would show
  // up in the checks below.
  mutablelayer::SetCurrentIdentity("old-user", "old-token");
  struct Case {
    std::string authorization;
    int status;
    std::string error;
  };
  // Each row stops at a different point: no token, no expiry, an expiry in the past, and an expiry
  // that is text. The last is reported as already expired, not as missing.
  const Case cases[] = {
      {"", 403, "Error when attempting to update the token - no identification present"},
      {"Bearer " + token(R"({"sub":"u2"})"), 400, "Error when attempting to update the token - could not retrieve expiry"},
      {"Bearer " + token(R"({"sub":"u2","exp":1000})"), 400, "Error when attempting to update the token - already expired"},
      {"Bearer " + token(R"({"sub":"u2","exp":"tomorrow"})"), 400, "Error when attempting to update the token - already expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization);
    Adoption a = extractContributionAccountIDAndJWT(withAuthorization(c.authorization), ctx);
    EXPECT_EQ(a.status, c.status);
    ASSERT_TRUE(a.error);
    EXPECT_EQ(a.error->text(), c.error);
    EXPECT_EQ(mutablelayer::CurrentUserID(), "old-user");
    EXPECT_EQ(mutablelayer::CurrentAccessToken(), "old-token");
  }

  std::vector<std::string> reports;
  // The callback records the current user at the moment it runs, so the final comparison proves
  // both how often it ran and that the identity was already switched by then.
  installIdentityServices({nullptr, [&](const base::Context&) { reports.push_back(mutablelayer::CurrentUserID()); }});
  const std::string t = token(R"({"sub":"u2","exp":4102444800})");
  // Another user's request (over TCP) never gives the node its identity, however good its token.
  http::ServerRequest remote = withAuthorization("Bearer " + t);
  // Only the peer address differs from the request that succeeds below, so the 403 can come from
  // nothing but the address.
  remote.remoteAddress = "127.0.0.1:5555";
  Adoption refused = extractContributionAccountIDAndJWT(remote, ctx);
  EXPECT_EQ(refused.status, 403);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->text(), "Error when attempting to update the token - only local clients may update the token");
  EXPECT_EQ(mutablelayer::CurrentUserID(), "old-user");
  EXPECT_EQ(mutablelayer::CurrentAccessToken(), "old-token");
  EXPECT_TRUE(reports.empty());
  Adoption ok = extractContributionAccountIDAndJWT(withAuthorization("Bearer " + t), ctx);
  EXPECT_EQ(ok.status, 0);
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(mutablelayer::CurrentIdentity().userId, "u2");
  EXPECT_EQ(mutablelayer::CurrentIdentity().accessToken, t);
  // The same subject again starts no report; the one report already saw the new user.
  EXPECT_EQ(extractContributionAccountIDAndJWT(withAuthorization("Bearer " + t), ctx).status, 0);
  EXPECT_EQ(reports, std::vector<std::string>{"u2"});
  // The platform clients carry the adopted token.
  ASSERT_TRUE(mutablelayer::PlatformClient()->GetUserProfileWithResponse(ctx, "u2", {}));
  EXPECT_EQ(platform.last()->header.value("Authorization"), "Bearer " + t);
}

// The key must match in full: a 127-character prefix, the key with one character added, and a key
// of equal length with a different last character are all refused.
TEST_F(IdentityTest, SendApiKeyMustMatchTheSettingExactly) {
  const std::string key(128, 'a');
  auto check = [](const std::string& offered) {
    http::ServerRequest r;
    r.header.set("X-Tolm-Send-API-Key", offered);
    return VerifyTolmSendAPIKeyFromHeader(r);
  };
  ::unsetenv("TOLM_SEND_API_KEY");
  // With no setting nothing is accepted, not even an empty key, which a plain comparison with an
  // absent value might let through.
  EXPECT_FALSE(check(key));
  EXPECT_FALSE(check(""));
  ::setenv("TOLM_SEND_API_KEY", key.c_str(), 1);
  EXPECT_TRUE(check(key));
  EXPECT_EQ(check(key.substr(0, 127)).error().text(), "not allowed incorrect API key");
  EXPECT_FALSE(check(key + "a"));
  EXPECT_FALSE(check(std::string(127, 'a') + "b"));
  ::setenv("TOLM_SEND_API_KEY", std::string(128, 'G').c_str(), 1);  // not hexadecimal: no key accepted
  // The offered key equals the setting here and is still refused, so the form of the setting is
  // checked as well as equality.
  EXPECT_FALSE(check(std::string(128, 'G')));
  ::unsetenv("TOLM_SEND_API_KEY");
}

TEST_F(IdentityTest, SendIdVerdictsAreCachedForTheirLifetime) {
  base::testing::TempDir dir("tolm-api-kv");
  // The verdicts live in a database inside the temporary directory. It is closed at the end of the
  // test, while `dir` is still in scope.
  localdb::InitLocalDB((dir / "db").string());
  auto check = [](const std::string& id) {
    http::ServerRequest r;
    if (!id.empty()) r.header.set("X-Tolm-Send-ID", id);
    return VerifySendIDFromHeader(r);
  };
  auto [emptyId, empty] = check("");
  EXPECT_EQ(empty.error().text(), "Tolm send ID is empty and must be provided if API key is provided");

  // Unknown to the platform: refused, and the refusal stays although the platform learns the id.
  auto [id, refused] = check("send-x");
  EXPECT_EQ(id, "send-x");
  EXPECT_EQ(refused.error().text(), "cannot get send id: send-x");
  EXPECT_EQ(*localdb::Get(localdb::TolmSendBucket, "send-x"), "false");
  platform.script("GET", "/v1/tolmSendRecord/send-x", {.status = 200, .body = "{}"}, true);
  // Clearing the record makes the next count cover only the following check; an empty record then
  // proves that the answer came from the cached "false".
  platform.clearReceived();
  EXPECT_FALSE(check("send-x").second);
  EXPECT_TRUE(platform.received().empty());
  // Once the verdict is gone the platform is asked again.
  ASSERT_TRUE(localdb::Remove(localdb::TolmSendBucket, "send-x"));
  // The first check asks the platform once and stores the verdict; the second leaves the count at
  // 1 because it reads the stored one.
  EXPECT_TRUE(check("send-x").second);
  EXPECT_EQ(platform.received().size(), 1u);
  EXPECT_TRUE(check("send-x").second);
  EXPECT_EQ(platform.received().size(), 1u);

  // A platform failure counts as not valid, and is cached as such.
  platform.script("GET", "/v1/tolmSendRecord/send-y", {.status = 503, .body = "{}"}, true);
  EXPECT_FALSE(check("send-y").second);
  EXPECT_EQ(*localdb::Get(localdb::TolmSendBucket, "send-y"), "false");
  localdb::store().close();
}

TEST_F(IdentityTest, ErrorAnswersAndTheirLogLine) {
  base::testing::LogCapture logs{"tolm-api-log"};
  http::ServerRequest r;
  r.method = "GET";
  r.header.set("X-Tolm-Read-Key", "deadbeefcafe");
  struct Writer final : http::ResponseWriter {
    http::Headers h;
    int code = 0;
    std::string body;
    http::Headers& header() override { return h; }
    void writeHeader(int s) override {
      // Keeps the first status only, so a later call cannot hide which one the handler chose.
      if (!code) code = s;
    }
    base::Result<void> write(std::string_view d) override {
      body.append(d);
      return base::ok();
    }
    base::Result<void> flush() override { return base::ok(); }
    bool headerSent() const override { return false; }
    int status() const override { return code; }
  } w;
  openapi::server::RouteContext c(r, w);
  // The message repeats the read key that the request carries in its header. The answer body
  // returns it unchanged, while the log line must drop the key and start with the trace id taken
  // from the context.
  EXPECT_TRUE(handleError(ctx.withValue("traceID", std::string("t-1")), c, 429, "bad read key deadbeefcafe"));
  EXPECT_EQ(w.code, 429);
  EXPECT_EQ(w.body, "{\"code\":429,\"message\":\"bad read key deadbeefcafe\"}\n");
  const std::string text = logs.text();
  EXPECT_THAT(text, HasSubstr("[t-1] - bad read key"));
  EXPECT_THAT(text, Not(HasSubstr("deadbeefcafe")));

  // STARTING is not among the allowed states, so the call writes the answer itself and returns
  // true, telling the handler to stop. Once the state is READY it returns false and the handler
  // may go on.
  monitoring::SetStorageStatus(monitoring::STARTING);
  Writer gated;
  openapi::server::RouteContext g(r, gated);
  EXPECT_TRUE(refusedByStorageStatus(ctx, g, {monitoring::READY, monitoring::READY_LIMITED}));
  EXPECT_EQ(gated.body, "{\"code\":500,\"message\":\"agent is not in a valid mode - STARTING\"}\n");
  monitoring::SetStorageStatus(monitoring::READY);
  EXPECT_FALSE(refusedByStorageStatus(ctx, g, {monitoring::READY, monitoring::READY_LIMITED}));
}

// The mapping goes by the identity of the error value. An error with matching text but another
// origin gives 500, and so does a known kind once it is wrapped: `ErrInvalidOperation` wrapped
// with "move" is not unwrapped to find its 405.
TEST(RecordStatusCode, ByTheErrorsKindNotItsText) {
  struct Case {
    std::string_view name;
    base::Error error;
    int status;
  };
  const Case cases[] = {
      {"deleted or refused record", mutablelayer::ErrInvalidRequest, 404},
      {"the namespace's name for it", fsnamespace::ErrInvalidRequest, 404},
      {"trashed record", fsnamespace::ErrInvalidOperation, 405},
      {"busy workspace", fsnamespace::ErrWorkspaceBusy, 503},
      {"same text, another error", base::Error("Invalid Request"), 500},
      {"wrapped kind", mutablelayer::ErrInvalidOperation.wrap("move"), 500},
      {"other text", base::Error("invalid request"), 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recordStatusCode(c.error), c.status);
  }
}

}  // namespace
}  // namespace tolm::api
