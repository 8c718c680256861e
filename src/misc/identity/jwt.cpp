/*
 * Splits tokens into their three segments, decodes them and checks signature and claims, either
 * with an HMAC key given by the caller or with RSA keys fetched from the issuer. ValidateJWT and
 * TokenValidator::validate both start from decode, verify the signature over the still encoded
 * text and judge the claims only after that; the plain claim readers stop after decoding.
 * JwksKeyProvider supplies the RSA keys: callers look them up under mu_, while a background thread
 * fetches a new set without the lock, stores it under the lock and wakes those who wait.
 */
#include "src/misc/identity/jwt.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cmath>

namespace tolm::misc {
namespace {

using base::Error;
using base::Result;

// The views point into the text given to split, so a Parts must not outlive that token.
// signingInput joins the segments as they arrived, because the signature covers the encoded text;
// dumping the parsed JSON again could give other bytes.
struct Parts {
  std::string_view header, payload, signature;
  std::string signingInput() const { return std::string(header) + "." + std::string(payload); }
};

// Accepts exactly two dots and leaves the content of the segments to the decoder, so empty
// segments pass here.
Result<Parts> split(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return base::fail("token contains an invalid number of segments");
  auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return base::fail("token contains an invalid number of segments");
  }
  // For "aa.bb.cc" the dots are at 2 and 5, so the payload is two characters from position 3.
  return Parts{token.substr(0, first), token.substr(first + 1, second - first - 1), token.substr(second + 1)};
}

Result<nlohmann::json> decodeSegment(std::string_view segment, std::string_view what) {
  auto bytes = jwt::base64UrlDecode(segment);
  if (!bytes) return std::unexpected(bytes.error().wrap(std::string("could not decode ") + std::string(what)));
  // With exceptions turned off, bad JSON gives a discarded value, which becomes an error result
  // below. An empty segment ends there too, since empty text is no JSON.
  auto value = nlohmann::json::parse(*bytes, nullptr, false);
  if (value.is_discarded()) return base::fail(std::string("could not parse ") + std::string(what) + " JSON");
  return value;
}

// The header, claims and signature are owned copies, but parts still views the caller's token.
struct Decoded {
  Parts parts;
  nlohmann::json header;
  nlohmann::json claims;
  std::string signature;
};

// Decodes without verifying anything. The header must be an object because later calls to value()
// throw on any other JSON type; the claims may still be any JSON, so callers test for an object
// themselves.
Result<Decoded> decode(std::string_view token) {
  auto parts = split(token);
  if (!parts) return std::unexpected(parts.error());
  auto header = decodeSegment(parts->header, "header");
  if (!header) return std::unexpected(header.error());
  if (!header->is_object()) return base::fail("token header is not an object");
  auto claims = decodeSegment(parts->payload, "claims");
  if (!claims) return std::unexpected(claims.error());
  auto signature = jwt::base64UrlDecode(parts->signature);
  if (!signature) return std::unexpected(signature.error().wrap("could not decode signature"));
  return Decoded{*parts, std::move(*header), std::move(*claims), std::move(*signature)};
}

// A missing or non-text "alg" gives an empty string, which matches no accepted algorithm and so
// leads to a refusal.
std::string algorithmOf(const nlohmann::json& header) {
  auto it = header.find("alg");
  return it != header.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<double> numberClaim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Checks "exp", "nbf" and "iat" against the current time, without leeway.
Result<void> checkTimes(const nlohmann::json& claims) {
  const double now = std::chrono::duration<double>(base::clock().now().time_since_epoch()).count();
  // Types are checked before values, because numberClaim gives nullopt for a text claim just as
  // for a missing one, and an "exp" sent as text would then be passed over.
  for (const char* name : {"exp", "nbf", "iat"}) {
    auto it = claims.find(name);
    if (it != claims.end() && !it->is_number()) return base::fail(std::string("invalid type for claim ") + name);
  }
  // The bounds differ at equality: with now at 1700000000, an "exp" of 1700000000 has expired,
  // while an "nbf" or "iat" of 1700000000 passes.
  if (auto exp = numberClaim(claims, "exp"); exp && !(now < *exp)) return base::fail("token is expired");
  if (auto nbf = numberClaim(claims, "nbf"); nbf && now < *nbf) return base::fail("token is not valid yet");
  if (auto iat = numberClaim(claims, "iat"); iat && now < *iat) return base::fail("token used before issued");
  return {};
}

// Gives nullptr for all other names, "none" and "RS256" included, which ValidateJWT turns into a
// refusal before it computes a MAC.
const EVP_MD* hmacDigest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

Result<void> verifyRs256(std::string_view der, const std::string& input, const std::string& signature) {
  // d2i_PUBKEY moves the pointer it is given past the bytes it read, hence a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())),
                                                         EVP_PKEY_free);
  // The verify call follows the type of the key, so this test is what ties the check to RSA.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return base::fail("signing key is not an RSA key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return base::fail("could not set up signature verification");
  }
  int rc = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(input.data()), input.size());
  // Zero means a mismatch and a negative value an error, so only 1 may count as verified.
  if (rc != 1) return base::fail("signature is invalid");
  return {};
}

std::string printClaim(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Whole floats print without a fraction: 5.0 gives "5", where dump would give "5.0".
    if (std::floor(d) == d && std::fabs(d) < 1e21) return std::to_string(static_cast<long long>(d));
    return v.dump();
  }
  return v.dump();
}

}  // namespace

namespace jwt {

std::string base64UrlEncode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One leftover byte gives two characters and two give three, without padding. For "f" (0x66) v
  // is 0x660000, the indexes are 25 and 32, and the output is "Zg".
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> base64UrlDecode(std::string_view text) {
  // JWT segments carry no padding; tolerate it at the end only.
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Four characters carry three bytes, so a single one left over holds six bits, too few for a
  // byte.
  if (text.size() % 4 == 1) return base::fail("illegal base64 data: bad length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  // This is the URL alphabet, so the "+" and "/" of ordinary base64 are refused.
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return base::fail("illegal base64 data");
    // Old bits fall off the top of acc, which is harmless because at most the low 12 are still
    // pending. For "Zg" acc becomes 25 * 64 + 32 = 0x660, and shifting out the 4 spare bits gives
    // 0x66.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  return out;
}

// Builds a key object from the raw numbers and encodes it in the form that d2i_PUBKEY reads in
// verifyRs256.
Result<std::string> rsaPublicKeyDer(std::string_view n, std::string_view e) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()),
                                                           static_cast<int>(n.size()), nullptr), BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> be(BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()),
                                                           static_cast<int>(e.size()), nullptr), BN_free);
  // Empty input needs its own test, since BN_bin2bn turns zero bytes into the number 0 without
  // failing.
  if (!bn || !be || n.empty() || e.empty()) return base::fail("invalid RSA key parameters");
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  // The builder refers to the pushed numbers until OSSL_PARAM_BLD_to_param runs, so bn and be must
  // live at least that long.
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1) {
    return base::fail("invalid RSA key parameters");
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                   EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return base::fail("invalid RSA key parameters");
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself; it has to be released with OPENSSL_free
  // once copied.
  int len = i2d_PUBKEY(key.get(), &der);
  if (len <= 0) return base::fail("could not encode RSA key");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace jwt

Result<nlohmann::json> extractClaimsFromJWT(std::string_view token) {
  auto parts = split(token);
  // claims holds the header at first, only to prove that it decodes as JSON; the payload then
  // replaces it. The signature segment is not looked at.
  Result<nlohmann::json> claims = parts ? decodeSegment(parts->header, "header")
                                        : Result<nlohmann::json>(std::unexpected(parts.error()));
  if (claims) claims = decodeSegment(parts->payload, "claims");
  if (!claims) return base::fail("could not parse the token - " + claims.error().text());
  if (!claims->is_object()) return base::fail("token does not contain standard claims");
  return claims;
}

Result<std::string> GetTokenSubject(std::string_view token) {
  auto claims = extractClaimsFromJWT(token);
  if (!claims) return std::unexpected(claims.error());
  auto it = claims->find("sub");
  if (it == claims->end()) return base::fail("could not find the subject claim in the provided JWT");
  return printClaim(*it);
}

Result<base::WallTime> GetTokenExpiry(std::string_view token) {
  auto claims = extractClaimsFromJWT(token);
  if (!claims) return std::unexpected(claims.error());
  auto it = claims->find("exp");
  if (it == claims->end()) return base::fail("could not find the expiry claim in the provided JWT");
  if (!it->is_number()) return base::WallTime{};
  auto seconds = static_cast<int64_t>(std::trunc(it->get<double>()));
  // Integers are read again without the detour through double, which is exact only up to 2^53.
  if (it->is_number_integer()) seconds = it->get<int64_t>();
  return base::WallTime(std::chrono::seconds(seconds));
}

Result<void> ValidateJWT(std::string_view token, std::string_view key) {
  auto decoded = decode(token);
  if (!decoded) return std::unexpected(decoded.error());
  const std::string alg = algorithmOf(decoded->header);
  const EVP_MD* md = hmacDigest(alg);
  // The token names its own algorithm, so the key is used only once that name is known to be an
  // HMAC one.
  if (md == nullptr) return base::fail("unexpected signing method: " + alg);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  const std::string input = decoded->parts.signingInput();
  if (HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
           input.size(), mac, &macLen) == nullptr) {
    return base::fail("could not compute the token signature");
  }
  // The lengths must agree first, because CRYPTO_memcmp reads macLen bytes from both sides. Its
  // running time does not depend on where they differ.
  if (decoded->signature.size() != macLen || CRYPTO_memcmp(mac, decoded->signature.data(), macLen) != 0) {
    return base::fail("signature is invalid");
  }
  if (!decoded->claims.is_object()) return base::fail("token does not contain standard claims");
  return checkTimes(decoded->claims);
}

// Starts no fetch; the first one comes from prefetch or a key lookup. Every fetch context derives
// from life_, so calling end_ reaches whichever is running.
JwksKeyProvider::JwksKeyProvider(std::string issuer, std::chrono::seconds cacheDuration, FetchFn fetch)
    : issuer_(std::move(issuer)), cacheDuration_(cacheDuration), fetch_(std::move(fetch)) {
  auto [life, end] = base::withCancel(base::Context::background());
  life_ = life;
  end_ = end;
}

// Cancels first, so that a running fetch can end early. The thread is moved out under mu_ but
// joined without it: the fetcher needs mu_ to store its result, and joining with the lock held
// would deadlock.
JwksKeyProvider::~JwksKeyProvider() {
  end_();
  std::thread fetcher;
  {
    std::lock_guard lock(mu_);
    fetcher = std::move(fetcher_);
  }
  if (fetcher.joinable()) fetcher.join();
}

// Runs on the fetcher thread without mu_, so it may use only issuer_ and fetch_, which do not
// change after construction.
Result<JwksKeyProvider::KeySet> JwksKeyProvider::fetchKeys(const base::Context& ctx) const {
  if (!fetch_) return base::fail("no way to fetch the signing keys");
  std::string base = issuer_;
  // An issuer with or without the final slash leads to the same discovery URL.
  if (base.empty() || base.back() != '/') base += '/';
  auto discovery = fetch_(ctx, base + ".well-known/openid-configuration");
  if (!discovery) return std::unexpected(discovery.error().wrap("fetch openid configuration"));
  auto doc = nlohmann::json::parse(*discovery, nullptr, false);
  if (!doc.is_object() || !doc.contains("jwks_uri") || !doc["jwks_uri"].is_string()) {
    return base::fail("openid configuration has no jwks_uri");
  }
  auto body = fetch_(ctx, doc["jwks_uri"].get<std::string>());
  if (!body) return std::unexpected(body.error().wrap("fetch signing keys"));
  auto set = nlohmann::json::parse(*body, nullptr, false);
  if (!set.is_object() || !set.contains("keys") || !set["keys"].is_array()) return base::fail("invalid key set");
  KeySet keys;
  for (const auto& k : set["keys"]) {
    // Unfit entries are skipped one by one, so that they don't cost the usable keys. A set with
    // none left is still a successful, empty result.
    if (!k.is_object() || k.value("kty", "") != "RSA" || !k.contains("n") || !k.contains("e")) continue;
    if (k.contains("use") && k["use"] != "sig") continue;
    auto n = jwt::base64UrlDecode(k.value("n", ""));
    auto e = jwt::base64UrlDecode(k.value("e", ""));
    if (!n || !e) continue;
    auto der = jwt::rsaPublicKeyDer(*n, *e);
    if (!der) continue;
    keys.emplace_back(k.value("kid", ""), std::move(*der));
  }
  return keys;
}

void JwksKeyProvider::startFetchLocked() {
  // Set under mu_ before the thread exists, so no other caller can start a second fetch. The wall
  // clock spaces the attempts, while the steady clock bounds the waits and is not moved by changes
  // to the wall clock.
  fetching_ = true;
  attemptedAt_ = base::clock().now();
  fetchBegan_ = std::chrono::steady_clock::now();
  // The previous fetcher has set fetching_ back and needs mu_ no more: it ends without waiting.
  if (fetcher_.joinable()) fetcher_.join();
  fetcher_ = std::thread([this] {
    auto [ctx, cancel] = base::withTimeout(life_, kFetchTimeout);
    Result<KeySet> keys = base::fail("fetch failed");
    // JSON accessors throw on a value of the wrong type, and an exception leaving a thread
    // function would terminate the process.
    try {
      keys = fetchKeys(ctx);
    } catch (const std::exception& e) {
      keys = base::fail(std::string("fetch failed: ") + e.what());
    }
    cancel();
    {
      std::lock_guard lock(mu_);
      // A failure leaves keys_ and fetchedAt_ alone, so ids already known are still answered from
      // the old set.
      if (keys) {
        keys_ = std::move(*keys);
        fetchedAt_ = base::clock().now();
        lastFailure_.clear();
      } else {
        lastFailure_ = keys.error().text();
      }
      // Cleared in the same locked block that stores the result, so a waiter that sees no fetch
      // running also sees its outcome.
      fetching_ = false;
    }
    fetched_.notify_all();
  });
}

void JwksKeyProvider::prefetch() {
  std::lock_guard lock(mu_);
  // A zero attemptedAt_ means that no fetch was ever tried; a failed one counts as tried.
  if (!fetching_ && attemptedAt_ == base::WallTime{}) startFetchLocked();
}

Result<std::string> JwksKeyProvider::publicKeyDer(const base::Context&, const std::string& kid) {
  std::unique_lock lock(mu_);
  auto kept = [&]() -> std::optional<std::string> {
    for (const auto& [id, der] : keys_) {
      if (id == kid) return der;
    }
    return std::nullopt;
  };
  const base::WallTime now = base::clock().now();
  // Age counts from the last successful fetch: with a duration of five minutes, a set is fresh at
  // 4:59 and old at 5:00.
  const bool fresh = fetchedAt_ != base::WallTime{} && now - fetchedAt_ < cacheDuration_;
  if (fresh) {
    if (auto der = kept()) return *der;
  }
  // An old set, or a key id the set does not know: ask the provider when that is due (at most
  // once a minute whatever the tokens name, so callers cannot make the node flood it).
  const bool due = attemptedAt_ == base::WallTime{} || now - attemptedAt_ >= kMinRefetchInterval;
  // An unknown id 20 seconds after the last attempt starts nothing, and unless a fetch is still
  // running it falls through to the errors at the end.
  if (!fetching_ && due) startFetchLocked();
  // Until the new set is in, the keys fetched last answer.
  if (auto der = kept()) return *der;
  if (fetching_) {
    // The deadline counts from the start of the fetch, not from the caller's arrival: who comes
    // 1.5 seconds into it waits at most 0.5 seconds, and who comes after 3 seconds does not wait.
    // Waiting releases mu_, which the fetcher needs to store the set.
    fetched_.wait_until(lock, fetchBegan_ + kCallerWait, [&] { return !fetching_; });
    if (auto der = kept()) return *der;
    if (fetching_) return base::fail("the signing keys are being fetched");
  }
  // After a failed fetch its cause is reported, since the id may well exist at the provider.
  if (!lastFailure_.empty()) return base::fail(lastFailure_);
  return base::fail("no signing key with id " + kid);
}

// Looks only at the kept set, whatever its age, and starts no fetch.
bool JwksKeyProvider::holds(const std::string& kid) {
  std::lock_guard lock(mu_);
  return std::ranges::any_of(keys_, [&](const auto& key) { return key.first == kid; });
}

// Says nothing about validity: a malformed token or another algorithm also gives true, because
// validate refuses those before it looks up a key.
bool TokenValidator::checksAtOnce(std::string_view token) const {
  auto decoded = decode(token);
  if (!decoded || algorithmOf(decoded->header) != "RS256") return true;
  return keys_->holds(decoded->header.value("kid", ""));
}

TokenValidator::TokenValidator(std::shared_ptr<JwksKeyProvider> keys, std::string issuer,
                               std::vector<std::string> audiences)
    : keys_(std::move(keys)), issuer_(std::move(issuer)), audiences_(std::move(audiences)) {}

Result<nlohmann::json> TokenValidator::validate(const base::Context& ctx, std::string_view token) const {
  auto decoded = decode(token);
  if (!decoded) return std::unexpected(decoded.error());
  // Checked before the key lookup, so a token with another algorithm cannot start a fetch or wait
  // for one.
  if (algorithmOf(decoded->header) != "RS256") return base::fail("unexpected signing algorithm");
  std::string kid = decoded->header.value("kid", "");
  auto der = keys_->publicKeyDer(ctx, kid);
  if (!der) return std::unexpected(der.error());
  if (auto r = verifyRs256(*der, decoded->parts.signingInput(), decoded->signature); !r) return std::unexpected(r.error());
  const auto& claims = decoded->claims;
  if (!claims.is_object()) return base::fail("token does not contain standard claims");
  // The comparison is exact, so a missing final slash is a mismatch, and so is an issuer that is
  // not text.
  if (!claims.contains("iss") || claims["iss"] != issuer_) return base::fail("token has an invalid issuer");
  bool audienceOk = false;
  // "aud" may be one string or an array, where a single match is enough. A missing claim leaves
  // audienceOk false.
  if (auto it = claims.find("aud"); it != claims.end()) {
    auto matches = [&](const nlohmann::json& a) {
      return a.is_string() && std::ranges::find(audiences_, a.get<std::string>()) != audiences_.end();
    };
    if (it->is_array()) audienceOk = std::ranges::any_of(*it, matches);
    else audienceOk = matches(*it);
  }
  if (!audienceOk) return base::fail("token has an invalid audience");
  // Times come last, so an expired token from a wrong issuer is reported for its issuer.
  if (auto r = checkTimes(claims); !r) return std::unexpected(r.error());
  return claims;
}

}  // namespace tolm::misc
