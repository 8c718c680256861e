/*
 * Plays an OAuth 2.0 provider over HTTP: the constructor makes one RSA key and registers handlers
 * that read this object's fields, so a test can change settings while it serves. A device code
 * enters polls_, counts its pending polls and leaves the map when redeemed; refresh tokens stay in
 * refreshTokens_ until rotated or revoked. Tokens from the OAuth route and from makeToken both go
 * through signClaims, and the key set route publishes the matching public key. signClaims takes no
 * lock, because the token route calls it with mu_ held.
 */
#include "tests/fakes/identity/identity.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace tolm::fakes {
namespace {

// JWTs use the URL alphabet without '=' padding, so a tail of one byte gives two characters and a
// tail of two gives three: "M" becomes "TQ", "Ma" becomes "TWE" and "Man" becomes "TWFu".
std::string base64Url(const std::string& in) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Written as a sum because size() is unsigned: size() - 2 would wrap around for inputs shorter
  // than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

// A '+' means a space in form encoding, while "%2B" gives a literal plus. A '%' with fewer than
// two characters after it is copied unchanged, so "5%" stays "5%".
std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void answer(http::ResponseWriter& w, int status, const nlohmann::json& body) { w.json(status, body.dump()); }

}  // namespace

// Splits at '&' and '=' before decoding, so an encoded separator stays inside its value:
// "a=1&b=x%26y" gives b the value "x&y". A name without '=' maps to an empty string, and a
// repeated name keeps its last value.
std::map<std::string, std::string> FakeIdentityProvider::parseForm(const std::string& body) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  // With no further '&', end is body.size() and start becomes one past it, which ends the loop. An
  // empty body makes one pass with an empty pair and yields an empty map.
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(start, end - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      out[percentDecode(pair.substr(0, eq))] = eq == std::string::npos ? "" : percentDecode(pair.substr(eq + 1));
    }
    start = end + 1;
  }
  return out;
}

// The signature covers the two encoded parts joined by a dot, not the raw JSON, since a verifier
// checks exactly the text it receives.
std::string FakeIdentityProvider::signClaims(const nlohmann::json& claims, const std::string& kid) const {
  const std::string input = base64Url(nlohmann::json{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", kid}}.dump()) + "." +
                            base64Url(claims.dump());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  // The first EVP_DigestSign gets a null buffer and only reports the size needed; the second one
  // writes the signature. A 2048-bit key gives 256 bytes, which base64Url turns into 342
  // characters.
  if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
      EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1) {
    sig.resize(len);
    if (EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
      len = 0;
    }
  }
  EVP_MD_CTX_free(md);
  sig.resize(len);
  return input + "." + base64Url(sig);
}

// Copies the shared fields under mu_ and signs after releasing it, so callers must not hold the
// lock. serial_ is read but not advanced: two calls in a row with the same arguments give the same
// "jti".
std::string FakeIdentityProvider::makeToken(const std::string& subject, const std::string& kid) const {
  std::string audience;
  int serial;
  {
    std::lock_guard lock(mu_);
    audience = audience_;
    serial = serial_;
  }
  const nlohmann::json claims = {{"sub", subject},   {"iss", issuer()},  {"aud", audience},
                                 {"exp", 4102444800}, {"iat", 1700000000}, {"jti", std::to_string(serial)}};
  return signClaims(claims, kid);
}

FakeIdentityProvider::~FakeIdentityProvider() {
  // Serving has to end before the key is freed, because the key set and token handlers read key_.
  stop();
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

void FakeIdentityProvider::setAudience(std::string audience) {
  std::lock_guard lock(mu_);
  audience_ = std::move(audience);
}
int FakeIdentityProvider::discoveryFetches() const {
  std::lock_guard lock(mu_);
  return discoveryFetches_;
}
int FakeIdentityProvider::keySetFetches() const {
  std::lock_guard lock(mu_);
  return keySetFetches_;
}

FakeIdentityProvider::FakeIdentityProvider() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  if (kctx == nullptr || EVP_PKEY_keygen_init(kctx) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(kctx, 2048) != 1 ||
      EVP_PKEY_generate(kctx, &key) != 1) {
    // A throwing constructor never reaches this class's destructor, so the context is freed here
    // by hand; OpenSSL accepts null in this call.
    EVP_PKEY_CTX_free(kctx);
    throw std::runtime_error("fake identity provider: cannot make an RSA key");
  }
  EVP_PKEY_CTX_free(kctx);
  key_ = key;
  router().handle("GET", "/.well-known/openid-configuration", [this](http::ServerRequest&, http::ResponseWriter& w) {
    {
      std::lock_guard lock(mu_);
      ++discoveryFetches_;
    }
    // issuer() already ends in a slash, so the key set path is appended without one.
    answer(w, 200, {{"issuer", issuer()}, {"jwks_uri", issuer() + ".well-known/jwks.json"}});
  });
  router().handle("GET", "/.well-known/jwks.json", [this](http::ServerRequest&, http::ResponseWriter& w) {
    {
      std::lock_guard lock(mu_);
      ++keySetFetches_;
    }
    // The pointers must start as null: OpenSSL then allocates each number, and the caller owns it.
    // The bytes lambda frees them after copying.
    BIGNUM *n = nullptr, *e = nullptr;
    EVP_PKEY_get_bn_param(static_cast<EVP_PKEY*>(key_), OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(static_cast<EVP_PKEY*>(key_), OSSL_PKEY_PARAM_RSA_E, &e);
    // Gives the big-endian bytes without leading zeros, the form a JWK expects. An exponent of
    // 65537 is the bytes 01 00 01 and encodes as "AQAB".
    auto bytes = [](BIGNUM* bn) {
      std::string out(size_t(BN_num_bytes(bn)), '\0');
      BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
      BN_free(bn);
      return out;
    };
    nlohmann::json jwk = {{"kty", "RSA"},        {"kid", kKeyId},           {"use", "sig"},
                          {"alg", "RS256"},      {"n", base64Url(bytes(n))}, {"e", base64Url(bytes(e))}};
    answer(w, 200, {{"keys", {jwk}}});
  });
  // Takes no lock here, since makeToken locks mu_ itself and a second lock on the same thread
  // would deadlock.
  router().handle("POST", "/test/token", [this](http::ServerRequest& req, http::ResponseWriter& w) {
    auto form = parseForm(req.body);
    if (form["sub"].empty()) return answer(w, 400, {{"error", "invalid_request"}, {"error_description", "sub is missing"}});
    const std::string kid = form["kid"].empty() ? std::string(kKeyId) : form["kid"];
    answer(w, 200, {{"access_token", makeToken(form["sub"], kid)}});
  });
  router().handle("GET", "/test/fetches", [this](http::ServerRequest&, http::ResponseWriter& w) {
    std::lock_guard lock(mu_);
    answer(w, 200, {{"discovery", discoveryFetches_}, {"keys", keySetFetches_}});
  });
  router().handle("POST", "/oauth/device/code", [this](http::ServerRequest& req, http::ResponseWriter& w) {
    auto form = parseForm(req.body);
    std::lock_guard lock(mu_);
    if (!clientId_.empty() && form["client_id"] != clientId_) {
      return answer(w, 401, {{"error", "unauthorized_client"}, {"error_description", "Unknown client."}});
    }
    // The code and its user code share one serial: on a fresh provider the first request gives
    // "device-code-1" and "WXYZ-1". The zero stored in polls_ is what makes the code known to the
    // token route.
    std::string code = "device-code-" + std::to_string(++serial_);
    polls_[code] = 0;
    std::string complete = verificationUri_.empty() ? "https://idp.example/activate?user_code=WXYZ-" + std::to_string(serial_)
                                                    : verificationUri_;
    answer(w, 200,
           {{"device_code", code}, {"user_code", "WXYZ-" + std::to_string(serial_)},
            {"verification_uri", "https://idp.example/activate"}, {"expires_in", expiresIn_}, {"interval", interval_},
            {"verification_uri_complete", complete}});
  });
  router().handle("POST", "/oauth/token", [this](http::ServerRequest& req, http::ResponseWriter& w) {
    auto form = parseForm(req.body);
    // Held through the whole grant, so two simultaneous polls cannot both redeem one device code.
    std::lock_guard lock(mu_);
    // Needs mu_ held by the caller. The refresh token takes a serial of its own: after
    // "device-code-1" the access token has "jti" 2 and the refresh token is "refresh-token-3".
    auto issue = [&](bool withRefresh) {
      ++serial_;
      const nlohmann::json claims = {{"sub", subject_},   {"iss", issuer()},  {"aud", audience_},
                                     {"exp", 4102444800}, {"iat", 1700000000}, {"jti", std::to_string(serial_)}};
      lastAccess_ = signClaims(claims);
      nlohmann::json body = {{"access_token", lastAccess_}, {"id_token", "id"}, {"token_type", "Bearer"}, {"expires_in", 86400}};
      if (withRefresh) {
        std::string rt = "refresh-token-" + std::to_string(++serial_);
        refreshTokens_.insert(rt);
        body["refresh_token"] = rt;
      }
      answer(w, 200, body);
    };
    if (!clientId_.empty() && form["client_id"] != clientId_) {
      return answer(w, 401, {{"error", "invalid_client"}, {"error_description", "Unknown client."}});
    }
    if (form["grant_type"] == "urn:ietf:params:oauth:grant-type:device_code") {
      auto it = polls_.find(form["device_code"]);
      if (it == polls_.end()) return answer(w, 403, {{"error", "invalid_grant"}, {"error_description", "Invalid device code."}});
      // Denial is tested before approval, so it wins even when enough polls have been made. The
      // code stays in polls_, and further polls get the same answer.
      if (denied_) return answer(w, 403, {{"error", "access_denied"}, {"error_description", "User refused."}});
      // With approveAfter_ at 2, the polls that find counts 0 and 1 are pending and the third one
      // gets the tokens. Redeeming erases the code, so using it again answers invalid_grant.
      if (approveAfter_ < 0 || it->second < approveAfter_) {
        ++it->second;
        return answer(w, 403, {{"error", "authorization_pending"}, {"error_description", "User has yet to authorize."}});
      }
      polls_.erase(it);
      return issue(true);
    }
    if (form["grant_type"] == "refresh_token") {
      auto it = refreshTokens_.find(form["refresh_token"]);
      if (it == refreshTokens_.end()) {
        return answer(w, 403, {{"error", "invalid_grant"}, {"error_description", "Unknown or invalid refresh token."}});
      }
      // With rotation the old token dies and the answer carries its replacement; without it the
      // old token stays valid and the answer has no "refresh_token".
      if (rotate_) refreshTokens_.erase(it);
      return issue(rotate_);
    }
    answer(w, 400, {{"error", "unsupported_grant_type"}});
  });
}

void FakeIdentityProvider::setSubject(std::string subject) {
  std::lock_guard lock(mu_);
  subject_ = std::move(subject);
}
void FakeIdentityProvider::setClientId(std::string clientId) {
  std::lock_guard lock(mu_);
  clientId_ = std::move(clientId);
}
void FakeIdentityProvider::setTimes(int expiresIn, int interval) {
  std::lock_guard lock(mu_);
  expiresIn_ = expiresIn;
  interval_ = interval;
}
void FakeIdentityProvider::setVerificationUriComplete(std::string uri) {
  std::lock_guard lock(mu_);
  verificationUri_ = std::move(uri);
}
// Compared with the polls already counted, so lowering the number can approve a code at its next
// poll. A negative number keeps codes pending.
void FakeIdentityProvider::approveAfterPolls(int polls) {
  std::lock_guard lock(mu_);
  approveAfter_ = polls;
}
// Affects the device-code grant; refresh tokens go on working.
void FakeIdentityProvider::denyAll() {
  std::lock_guard lock(mu_);
  denied_ = true;
}
void FakeIdentityProvider::setRotateRefreshTokens(bool on) {
  std::lock_guard lock(mu_);
  rotate_ = on;
}
void FakeIdentityProvider::addRefreshToken(std::string token) {
  std::lock_guard lock(mu_);
  refreshTokens_.insert(std::move(token));
}
// Stops later refreshes with this token. Revoking an unknown token does nothing.
void FakeIdentityProvider::revoke(const std::string& token) {
  std::lock_guard lock(mu_);
  refreshTokens_.erase(token);
}
// Empty until the token route has issued one; tokens from makeToken are not recorded here.
std::string FakeIdentityProvider::lastAccessToken() const {
  std::lock_guard lock(mu_);
  return lastAccess_;
}

}  // namespace tolm::fakes
