// Multibase: a text encoding of bytes whose first character names the base. The bases here are
// base16 ('f', upper 'F'), base32 without padding ('b' lower, 'B' upper; RFC 4648 alphabet),
// base58btc ('z'), base64 ('m' unpadded, 'M' padded) and base64url ('u' unpadded, 'U' padded).
// The plain (prefix-less) coders are exported as well: peer ids are bare base58btc and
// configuration files hold standard padded base64. Decoders reject characters outside the
// alphabet and impossible lengths; base16 and base32 accept either letter case.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace mf {

inline const base::Error ErrUnknownBase = base::Error::sentinel("multibase: unknown base");
inline const base::Error ErrBadEncoding = base::Error::sentinel("multibase: invalid encoded text");

enum class Base : char {
  Base16 = 'f',
  Base16Upper = 'F',
  Base32 = 'b',
  Base32Upper = 'B',
  Base58Btc = 'z',
  Base64 = 'm',
  Base64Pad = 'M',
  Base64Url = 'u',
  Base64UrlPad = 'U',
};

// Multibase text: the base's prefix character followed by the encoded bytes.
std::string multibaseEncode(Base base, std::span<const uint8_t> data);
// Decodes a multibase text; fails on an empty text, an unknown prefix or a bad body.
base::Result<std::vector<uint8_t>> multibaseDecode(std::string_view text);
// The same, also telling which base the text used.
struct MultibaseDecoded {
  Base base;
  std::vector<uint8_t> data;
};
base::Result<MultibaseDecoded> multibaseDecodeWithBase(std::string_view text);

// Prefix-less coders.
std::string encodeBase(Base base, std::span<const uint8_t> data);
base::Result<std::vector<uint8_t>> decodeBase(Base base, std::string_view text);

std::string base58btcEncode(std::span<const uint8_t> data);
base::Result<std::vector<uint8_t>> base58btcDecode(std::string_view text);
std::string hexEncode(std::span<const uint8_t> data);  // lower case
base::Result<std::vector<uint8_t>> hexDecode(std::string_view text);
std::string base32Encode(std::span<const uint8_t> data, bool upper = false);  // no padding
base::Result<std::vector<uint8_t>> base32Decode(std::string_view text);
// Standard alphabet with "=" padding (RFC 4648 section 4), as configuration files store keys.
// The decoder requires the padding, skips line breaks and ignores the unused low bits of the
// last character; use decodeBase(Base::Base64Pad, ...) for the strict multibase reading.
std::string base64Encode(std::span<const uint8_t> data);
base::Result<std::vector<uint8_t>> base64Decode(std::string_view text);

// Convenience for texts: bytes of a string.
inline std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace mf
