// Bearer tokens (JWT): reading claims without verification, HMAC verification with a given key,
// and RS256 verification against an identity provider's signing keys (JWKS, cached).
//
// Only the algorithms named here are accepted; a token whose header names any other algorithm
// ("none" included) is refused. Time claims are checked without leeway against base::clock().
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace tolm::misc {

// The claims of a token as a JSON object (numbers as parsed). Fails with
// "could not parse the token - <why>" or "token does not contain standard claims".
base::Result<nlohmann::json> extractClaimsFromJWT(std::string_view token);

// The "sub" claim printed as text (a number prints as a number would).
base::Result<std::string> GetTokenSubject(std::string_view token);

// The "exp" claim as a point in time, fractions of a second cut off. An "exp" that is not a
// number gives the zero time point and no error.
base::Result<base::WallTime> GetTokenExpiry(std::string_view token);

// Verifies an HMAC-signed token (HS256, HS384, HS512) with `key` and its time claims.
base::Result<void> ValidateJWT(std::string_view token, std::string_view key);

// Fetches the body of a GET on `url`; the middleware's owner supplies it (an HTTP client).
using FetchFn = std::function<base::Result<std::string>(const base::Context&, const std::string& url)>;

// The identity provider's RS256 signing keys, found by OpenID Connect discovery under the issuer
// (".well-known/openid-configuration", then its "jwks_uri") and kept for `cacheDuration`.
//
// The provider is asked on a thread of this object, never on a caller's: one fetch at a time, at
// most one per kMinRefetchInterval (a failed attempt counts), each within kFetchTimeout. A key id
// the kept set knows is answered at once, however old the set (an old set starts a fetch behind
// the answer). For a key id it does not know a fetch starts when one is due, and the caller waits
// for a running fetch only until kCallerWait after that fetch began; every caller that comes
// meanwhile waits for the same fetch, side by side, and none after that time. So token checks
// never queue behind one another, and whatever the provider's speed and however many tokens
// arrive, the threads checking them are held at most kCallerWait per fetch.
// Safe for concurrent use.
class JwksKeyProvider {
 public:
  static constexpr std::chrono::seconds kMinRefetchInterval{60};
  static constexpr std::chrono::seconds kFetchTimeout{10};
  static constexpr std::chrono::seconds kCallerWait{2};

  JwksKeyProvider(std::string issuer, std::chrono::seconds cacheDuration, FetchFn fetch);
  // Ends a running fetch and waits for its thread.
  ~JwksKeyProvider();
  JwksKeyProvider(const JwksKeyProvider&) = delete;
  JwksKeyProvider& operator=(const JwksKeyProvider&) = delete;

  // Starts the first fetch, so that the first tokens find the keys (nothing once one ran).
  void prefetch();
  // The DER (PKIX) public key for key id `kid` (see above for when it fetches and waits).
  base::Result<std::string> publicKeyDer(const base::Context& ctx, const std::string& kid);
  // True when a key with id `kid` is held: `publicKeyDer` then answers at once.
  bool holds(const std::string& kid);

 private:
  using KeySet = std::vector<std::pair<std::string, std::string>>;  // kid -> DER
  base::Result<KeySet> fetchKeys(const base::Context& ctx) const;
  // Starts a fetch on the fetcher thread. Caller holds mu_, and no fetch runs.
  void startFetchLocked();

  std::string issuer_;
  std::chrono::seconds cacheDuration_;
  FetchFn fetch_;
  base::Context life_;  // cancelled by the destructor
  base::CancelFunc end_;
  std::mutex mu_;
  std::condition_variable fetched_;                   // a fetch ended
  KeySet keys_;                                       // guarded by mu_
  base::WallTime fetchedAt_{};                        // guarded by mu_
  base::WallTime attemptedAt_{};                      // guarded by mu_
  bool fetching_ = false;                             // guarded by mu_
  std::chrono::steady_clock::time_point fetchBegan_;  // guarded by mu_
  std::string lastFailure_;                           // guarded by mu_; "" after a fetch that worked
  std::thread fetcher_;                               // joined under mu_ once its fetch has ended
};

// Checks an RS256 token: the header's algorithm, the signature with the provider's key for the
// token's "kid", "iss" equal to `issuer` exactly, "aud" containing one of `audiences`, and
// "exp", "nbf", "iat" when present. Returns the claims.
class TokenValidator {
 public:
  TokenValidator(std::shared_ptr<JwksKeyProvider> keys, std::string issuer, std::vector<std::string> audiences);
  base::Result<nlohmann::json> validate(const base::Context& ctx, std::string_view token) const;
  // True when the check of `token` cannot wait on the provider: it is no token, or the key it
  // names is held.
  bool checksAtOnce(std::string_view token) const;

 private:
  std::shared_ptr<JwksKeyProvider> keys_;
  std::string issuer_;
  std::vector<std::string> audiences_;
};

// Building blocks shared by the checks above, exposed for tests and fakes.
namespace jwt {
std::string base64UrlEncode(std::string_view bytes);
base::Result<std::string> base64UrlDecode(std::string_view text);
// PKIX DER of the RSA public key with modulus `n` and exponent `e` (big-endian bytes).
base::Result<std::string> rsaPublicKeyDer(std::string_view n, std::string_view e);
}  // namespace jwt

}  // namespace tolm::misc
