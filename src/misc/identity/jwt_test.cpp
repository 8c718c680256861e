#include "src/misc/identity/jwt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/base/testing/wait.h"

namespace tolm::misc {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string b64(std::string_view s) { return jwt::base64UrlEncode(s); }

std::string hmacToken(const nlohmann::json& header, const nlohmann::json& claims, std::string_view key) {
  std::string input = b64(header.dump()) + "." + b64(claims.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(input.data()), input.size(),
       mac, &len);
  return input + "." + b64(std::string(reinterpret_cast<char*>(mac), len));
}

// An RSA signing key, its JWKS entry and a token minting helper: the identity provider's side.
class FakeIssuer {
 public:
  FakeIssuer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048);
    EVP_PKEY_generate(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~FakeIssuer() { EVP_PKEY_free(key_); }

  nlohmann::json jwk(const std::string& kid) const {
    BIGNUM *n = nullptr, *e = nullptr;
    EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_E, &e);
    auto bytes = [](BIGNUM* bn) {
      std::string s(size_t(BN_num_bytes(bn)), '\0');
      BN_bn2bin(bn, reinterpret_cast<unsigned char*>(s.data()));
      BN_free(bn);
      return s;
    };
    return {{"kty", "RSA"}, {"kid", kid}, {"use", "sig"}, {"n", b64(bytes(n))}, {"e", b64(bytes(e))}};
  }

  std::string token(nlohmann::json claims, const std::string& kid = "k1", const std::string& alg = "RS256") const {
    nlohmann::json header = {{"alg", alg}, {"typ", "JWT"}, {"kid", kid}};
    std::string input = b64(header.dump()) + "." + b64(claims.dump());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_);
    size_t len = 0;
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(md);
    sig.resize(len);
    return input + "." + b64(sig);
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

TEST(JwtClaims, SubjectAndExpiry) {
  std::string numeric = hmacToken({{"alg", "HS256"}}, {{"sub", 12345}, {"exp", 1700000000.9}}, "k");
  EXPECT_EQ(GetTokenSubject(numeric).value(), "12345");
  EXPECT_EQ(GetTokenExpiry(numeric).value(), base::WallTime(std::chrono::seconds(1700000000)));

  std::string textExp = hmacToken({{"alg", "HS256"}}, {{"sub", "auth0|u1"}, {"exp", "1700000000"}}, "k");
  EXPECT_EQ(GetTokenSubject(textExp).value(), "auth0|u1");
  EXPECT_EQ(GetTokenExpiry(textExp).value(), base::WallTime{});

  std::string none = hmacToken({{"alg", "HS256"}}, nlohmann::json::object(), "k");
  EXPECT_EQ(GetTokenSubject(none).error().text(), "could not find the subject claim in the provided JWT");
  EXPECT_EQ(GetTokenExpiry(none).error().text(), "could not find the expiry claim in the provided JWT");

  EXPECT_THAT(GetTokenSubject("not-a-token").error().text(), ::testing::StartsWith("could not parse the token - "));
  std::string array = b64("{\"alg\":\"HS256\"}") + "." + b64("[1,2]") + ".";
  EXPECT_EQ(extractClaimsFromJWT(array).error().text(), "token does not contain standard claims");
}

TEST(JwtHmac, ValidatesSignatureMethodAndTimes) {
  base::ManualClock clock(base::WallTime(std::chrono::seconds(1'700'000'000)));
  base::setClockForTesting(&clock);
  const std::string key = "derived-key";
  struct Case {
    std::string token;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {hmacToken({{"alg", "HS256"}}, {{"sub", "u"}, {"exp", 1'700'000'100}}, key), ""},
      {hmacToken({{"alg", "HS256"}}, {{"sub", "u"}}, "other-key"), "signature is invalid"},
      {hmacToken({{"alg", "HS256"}}, {{"exp", 1'699'999'999}}, key), "token is expired"},
      {hmacToken({{"alg", "HS256"}}, {{"nbf", 1'700'000'100}}, key), "token is not valid yet"},
      {hmacToken({{"alg", "RS256"}}, {{"sub", "u"}}, key), "unexpected signing method: RS256"},
      {hmacToken({{"alg", "none"}}, {{"sub", "u"}}, key), "unexpected signing method: none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = ValidateJWT(c.token, key);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  base::setClockForTesting(nullptr);
}

TEST(JwtRs256, ChecksKeyIssuerAudienceAndTimes) {
  FakeIssuer idp;
  FakeIssuer stranger;
  const std::string issuer = "https://login.example/";
  int fetches = 0;
  auto fetch = [&](const base::Context&, const std::string& url) -> base::Result<std::string> {
    ++fetches;
    if (url == issuer + ".well-known/openid-configuration") {
      return nlohmann::json{{"jwks_uri", issuer + ".well-known/jwks.json"}}.dump();
    }
    if (url == issuer + ".well-known/jwks.json") return nlohmann::json{{"keys", {idp.jwk("k1")}}}.dump();
    return base::fail("404");
  };
  auto keys = std::make_shared<JwksKeyProvider>(issuer, std::chrono::minutes(5), fetch);
  TokenValidator validator(keys, issuer, {"https://platform.example"});
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(base::clock().now().time_since_epoch()).count();
  nlohmann::json good = {{"iss", issuer}, {"sub", "auth0|u1"}, {"aud", {"https://platform.example", "other"}},
                         {"exp", now + 600}, {"iat", now - 10}};

  auto ok = validator.validate(base::Context::background(), idp.token(good));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ((*ok)["sub"], "auth0|u1");

  auto with = [&](const char* key, nlohmann::json value) {
    nlohmann::json c = good;
    c[key] = std::move(value);
    return c;
  };
  struct Case {
    const char* what;
    std::string token;
  };
  const Case refused[] = {
      {"wrong audience", idp.token(with("aud", "https://elsewhere.example"))},
      {"issuer without trailing slash", idp.token(with("iss", "https://login.example"))},
      {"expired one second ago", idp.token(with("exp", now - 1))},
      {"unknown key id", idp.token(good, "k2")},
      {"signed by another key", stranger.token(good)},
      {"HS256", hmacToken({{"alg", "HS256"}, {"kid", "k1"}}, good, "secret")},
      {"empty", ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(validator.validate(base::Context::background(), c.token));
  }
  // The key set is cached: the first validation fetched twice (discovery and keys); known key ids
  // fetch nothing more (unknown ones: see below).
  int before = fetches;
  EXPECT_TRUE(validator.validate(base::Context::background(), idp.token(good)));
  EXPECT_EQ(fetches, before);
}

// Tokens naming key ids the provider never issued make the node ask the provider at most once a
// minute; a key the provider added since is found at the next allowed fetch.
TEST(JwtRs256, UnknownKeyIdsRefetchAtMostOnceAMinute) {
  base::ManualClock clock(base::WallTime(std::chrono::seconds(1'700'000'000)));
  base::setClockForTesting(&clock);
  FakeIssuer idp;
  const std::string issuer = "https://login.example/";
  int discoveries = 0, keySets = 0;
  bool rotated = false;
  auto fetch = [&](const base::Context&, const std::string& url) -> base::Result<std::string> {
    if (url == issuer + ".well-known/openid-configuration") {
      ++discoveries;
      return nlohmann::json{{"jwks_uri", issuer + ".well-known/jwks.json"}}.dump();
    }
    ++keySets;
    nlohmann::json keys = {idp.jwk("k1")};
    if (rotated) keys.push_back(idp.jwk("k2"));
    return nlohmann::json{{"keys", keys}}.dump();
  };
  TokenValidator validator(std::make_shared<JwksKeyProvider>(issuer, std::chrono::minutes(5), fetch), issuer,
                           {"https://platform.example"});
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  const nlohmann::json claims = {{"iss", issuer}, {"sub", "auth0|u1"}, {"aud", "https://platform.example"},
                                 {"exp", now + 3600}};
  ASSERT_TRUE(validator.validate(base::Context::background(), idp.token(claims)));
  // Whether a check may wait on the provider is told by the token alone: a held key does not, an
  // unknown one may, what is no RS256 token is refused at once.
  EXPECT_TRUE(validator.checksAtOnce(idp.token(claims)));
  EXPECT_FALSE(validator.checksAtOnce(idp.token(claims, "unknown")));
  EXPECT_TRUE(validator.checksAtOnce("a.b.c"));
  for (int i = 0; i < 50; ++i) {
    EXPECT_FALSE(validator.validate(base::Context::background(), idp.token(claims, "unknown-" + std::to_string(i))));
  }
  EXPECT_EQ(discoveries, 1);
  EXPECT_EQ(keySets, 1);
  // The provider rotates in k2: refused until a minute has passed since the last fetch.
  rotated = true;
  EXPECT_FALSE(validator.validate(base::Context::background(), idp.token(claims, "k2")));
  clock.advance(std::chrono::seconds(61));
  EXPECT_TRUE(validator.validate(base::Context::background(), idp.token(claims, "k2")));
  EXPECT_TRUE(validator.validate(base::Context::background(), idp.token(claims, "k1")));
  EXPECT_FALSE(validator.validate(base::Context::background(), idp.token(claims, "unknown-again")));
  EXPECT_EQ(discoveries, 2);
  EXPECT_EQ(keySets, 2);
  base::setClockForTesting(nullptr);
}

// A provider that takes its time holds no caller for long: its fetch runs behind the callers,
// those whose key is kept are answered at once, and those that need the new set wait for the
// same fetch side by side, for at most kCallerWait after it began, never one after another.
TEST(JwtRs256, ASlowProviderHoldsNoCheckForLong) {
  base::ManualClock clock(base::WallTime(std::chrono::seconds(1'700'000'000)));
  base::setClockForTesting(&clock);
  FakeIssuer idp;
  const std::string issuer = "https://login.example/";
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;      // guarded by mu: fetches wait until released
  bool released = false;  // guarded by mu
  int fetches = 0;        // guarded by mu: discovery documents asked for
  auto fetch = [&](const base::Context& ctx, const std::string& url) -> base::Result<std::string> {
    std::unique_lock lock(mu);
    if (url == issuer + ".well-known/openid-configuration") {
      ++fetches;
      // Released by the test, or ended with the provider.
      while (held && !released && !ctx.done()) cv.wait_for(lock, 10ms);
      return nlohmann::json{{"jwks_uri", issuer + ".well-known/jwks.json"}}.dump();
    }
    return nlohmann::json{{"keys", {idp.jwk("k1")}}}.dump();
  };
  auto keys = std::make_shared<JwksKeyProvider>(issuer, std::chrono::minutes(5), fetch);
  TokenValidator validator(keys, issuer, {"https://platform.example"});
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  const nlohmann::json claims = {{"iss", issuer}, {"sub", "auth0|u1"}, {"aud", "https://platform.example"},
                                 {"exp", now + 3600}};
  const base::Context bg = base::Context::background();
  // A provider that answers at once: the first check waits for the first fetch and passes.
  keys->prefetch();
  ASSERT_TRUE(validator.validate(bg, idp.token(claims)));

  // The set grows old and the provider stalls: the kept key answers while a new set is asked for.
  {
    std::lock_guard lock(mu);
    held = true;
  }
  clock.advance(std::chrono::minutes(6));
  EXPECT_TRUE(validator.validate(bg, idp.token(claims)));
  EXPECT_TRUE(base::testing::eventually([&] {
    std::lock_guard lock(mu);
    return fetches == 2;
  })) << "an old set started no fetch";

  // Sixteen checks of a key the set lacks, at once, while that fetch stalls: each gives up
  // within its bound, together and before the provider answers.
  std::atomic<int> refused{0};
  {
    std::vector<std::jthread> checks;
    for (int i = 0; i < 16; ++i) {
      checks.emplace_back([&] {
        if (!validator.validate(bg, idp.token(claims, "k2"))) ++refused;
      });
    }
  }
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(released);
    EXPECT_EQ(fetches, 2) << "the checks asked the provider again";
    released = true;
  }
  cv.notify_all();
  EXPECT_EQ(refused.load(), 16);
  base::setClockForTesting(nullptr);
}

}  // namespace
}  // namespace tolm::misc
