// A fake OAuth 2.0 identity provider for tests: the device-authorization grant and refresh tokens.
//
// POST "/oauth/device/code" (client_id, scope, audience) issues a device code; POST "/oauth/token"
// with the device-code grant answers 403 {"error":"authorization_pending"} until the test approves
// the code (or after `approveAfterPolls` polls), 403 {"error":"access_denied"} once denied, and
// 200 with an access token and a refresh token once approved; with the refresh grant it answers 200 with a new access token (and, when rotation is
// on, a new refresh token that replaces the old one) or 403 {"error":"invalid_grant"} for an
// unknown or revoked token. Form values are percent-decoded.
//
// Access tokens are RS256 JWTs signed with the provider's own RSA key (key id kKeyId): "sub" the
// subject, "iss" the provider's base URL ("http://127.0.0.1:<port>/"), "aud" the audience, "exp"
// far ahead. Like a real provider it serves its discovery document at
// "/.well-known/openid-configuration" and its key set at "/.well-known/jwks.json", and counts
// both fetches. For tests of other processes: POST "/test/token" (form: "sub", optional "kid")
// answers {"access_token": ...} signed as above (with that key id in its header, known or not),
// and GET "/test/fetches" answers {"discovery": n, "keys": n}. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "tests/fakes/service/service.h"

namespace tolm::fakes {

class FakeIdentityProvider : public FakeService {
 public:
  static constexpr const char* kKeyId = "fake-signing-key";
  static constexpr const char* kDefaultAudience = "https://platform.test";

  FakeIdentityProvider();
  ~FakeIdentityProvider() override;

  // The form of a received request, decoded.
  static std::map<std::string, std::string> parseForm(const std::string& body);
  // The issuer the tokens name: the base URL, once started.
  std::string issuer() const { return baseUrl(); }
  // A signed access token for `subject` (see above), with key id `kid` in its header.
  std::string makeToken(const std::string& subject, const std::string& kid = kKeyId) const;
  // Any claims, signed with the provider's key.
  std::string signClaims(const nlohmann::json& claims, const std::string& kid = kKeyId) const;
  void setAudience(std::string audience);
  int discoveryFetches() const;
  int keySetFetches() const;

  void setSubject(std::string subject);
  void setClientId(std::string clientId);
  void setTimes(int expiresIn, int interval);
  void setVerificationUriComplete(std::string uri);
  // Approves every device code after this many pending polls (0: at the first poll).
  void approveAfterPolls(int polls);
  void denyAll();
  void setRotateRefreshTokens(bool on);
  // A refresh token the provider accepts (as if issued earlier).
  void addRefreshToken(std::string token);
  void revoke(const std::string& token);
  // The access token issued last.
  std::string lastAccessToken() const;

 private:
  mutable std::mutex mu_;
  std::string subject_ = "auth0|user-1";          // guarded by mu_
  std::string clientId_;                          // guarded by mu_ (empty: any)
  int expiresIn_ = 30, interval_ = 1;             // guarded by mu_
  std::string verificationUri_;                   // guarded by mu_
  int approveAfter_ = -1;                         // guarded by mu_ (-1: never)
  bool denied_ = false;                           // guarded by mu_
  bool rotate_ = false;                           // guarded by mu_
  std::map<std::string, int> polls_;              // device code -> polls; guarded by mu_
  std::set<std::string> refreshTokens_;           // guarded by mu_
  int serial_ = 0;                                // guarded by mu_
  std::string lastAccess_;                        // guarded by mu_
  std::string audience_ = kDefaultAudience;       // guarded by mu_
  int discoveryFetches_ = 0, keySetFetches_ = 0;  // guarded by mu_
  void* key_ = nullptr;                           // EVP_PKEY, made once in the constructor
};

}  // namespace tolm::fakes
