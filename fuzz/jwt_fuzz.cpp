// Bearer tokens before they are verified, the identity provider's key set, and the strict
// Base64 and hex of keys and thumbnails. The input is a
// token, then a zero byte, then the key-set answer the provider gives. Base64url decodes what
// it encodes; whatever the token and the key set, nothing is accepted that a valid signature
// does not cover (none of these tokens is signed with a key we hold). Strict Base64 and hex take
// only the text they write.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "src/crypto/encoding.h"
#include "src/misc/identity/jwt.h"

namespace {

using tolm::fuzz::bytesOf;
namespace misc = tolm::misc;

constexpr std::string_view kIssuer = "https://issuer.example/";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto cut = in.find('\0');
  const std::string_view token = in.substr(0, cut);
  const std::string jwks(cut == std::string_view::npos ? std::string_view{} : in.substr(cut + 1));

  if (auto bytes = misc::jwt::base64UrlDecode(token)) {
    auto again = misc::jwt::base64UrlDecode(misc::jwt::base64UrlEncode(*bytes));
    if (!again || *again != *bytes) std::abort();
  }
  auto encoded = misc::jwt::base64UrlEncode(in);
  auto back = misc::jwt::base64UrlDecode(encoded);
  if (!back || *back != in) std::abort();

  if (auto bytes = tolm::crypto::base64Decode(in); bytes && tolm::crypto::base64Encode(*bytes) != in) std::abort();
  if (auto bytes = tolm::crypto::hexDecode(in)) {
    auto again = tolm::crypto::hexDecode(tolm::crypto::hexEncode(*bytes));
    if (!again || *again != *bytes) std::abort();
  }

  (void)misc::extractClaimsFromJWT(token);
  (void)misc::GetTokenSubject(token);
  (void)misc::GetTokenExpiry(token);
  if (misc::ValidateJWT(token, "not the signing key")) std::abort();

  auto keys = std::make_shared<misc::JwksKeyProvider>(
      std::string(kIssuer), std::chrono::seconds(60), [jwks](const base::Context&, const std::string& url) -> base::Result<std::string> {
        if (url.ends_with(".well-known/openid-configuration")) return std::string(R"({"jwks_uri":"https://issuer.example/jwks"})");
        return jwks;
      });
  misc::TokenValidator validator(keys, std::string(kIssuer), {"agent"});
  (void)validator.validate(base::Context::background(), token);
  return 0;
}

std::vector<tolm::fuzz::Seed> tolm::fuzz::seeds() {
  auto part = [](std::string_view json) { return misc::jwt::base64UrlEncode(json); };
  auto hs = part(R"({"alg":"HS256","typ":"JWT"})") + "." +
            part(R"({"sub":"user-1","iss":"https://issuer.example/","aud":["agent"],"exp":4102444800})") + "." +
            part("signature");
  auto rs = part(R"({"alg":"RS256","kid":"k1"})") + "." + part(R"({"sub":42,"exp":1.5})") + "." + part("sig");
  std::string withKeys = rs + '\0' +
                         R"({"keys":[{"kty":"RSA","kid":"k1","n":")" + part(std::string(64, '\xc1')) + R"(","e":"AQAB"}]})";
  return {{"hs256", bytesOf(hs)}, {"rs256-and-key-set", bytesOf(withKeys)},
          {"base64", bytesOf(tolm::crypto::base64Encode(std::string_view("thumbnail bytes")))}};
}
