/*
 * Turns bytes into text and back in base 16, 32, 58 and 64, with or without the leading character
 * that names the base. The multibase functions handle that character and pass the rest to
 * encodeBase or decodeBase, which pick the coder. Bases that are powers of two shift bits through
 * an accumulator, while base58 needs long arithmetic on the whole number. Bad input is reported
 * through the returned result, and the only shared state is a set of lookup tables that are built
 * on first use and then just read.
 */
#include "lib/multiformats/multibase.h"

#include <array>

namespace mf {
namespace {

constexpr std::string_view kBase58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kBase32Lower = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kBase32Upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kBase64Std = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet: indexed by byte value, it gives the digit, or -1 for a foreign character.
// Folding case works only where the alphabet has letters of one case; with base58 or base64, 'a'
// and 'A' are different digits and one would overwrite the other.
std::array<int8_t, 256> reverseTable(std::string_view alphabet, bool caseInsensitive) {
  std::array<int8_t, 256> t;
  t.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(alphabet[i]);
    t[c] = static_cast<int8_t>(i);
    if (caseInsensitive) {
      if (c >= 'a' && c <= 'z') t[c - 'a' + 'A'] = static_cast<int8_t>(i);
      if (c >= 'A' && c <= 'Z') t[c - 'A' + 'a'] = static_cast<int8_t>(i);
    }
  }
  return t;
}

// A function-local static is initialised once, even with several threads, and is ready whenever
// the first caller arrives, including during static initialisation elsewhere.
const std::array<int8_t, 256>& base58Table() {
  static const auto t = reverseTable(kBase58Alphabet, false);
  return t;
}
const std::array<int8_t, 256>& base32Table() {
  static const auto t = reverseTable(kBase32Lower, true);
  return t;
}
const std::array<int8_t, 256>& base64StdTable() {
  static const auto t = reverseTable(kBase64Std, false);
  return t;
}
const std::array<int8_t, 256>& base64UrlTable() {
  static const auto t = reverseTable(kBase64Url, false);
  return t;
}

// Puts the detail into the message while keeping ErrBadEncoding attached as the cause.
std::unexpected<base::Error> bad(std::string_view what) {
  return std::unexpected(base::Error::withCause(std::string(ErrBadEncoding.text()) + ": " + std::string(what),
                                                ErrBadEncoding));
}

// Three bytes form 24 bits, cut into four 6-bit digits. For "ab" the two bytes 61 62 are widened
// with zeros to 011000 010110 001000, digits 24, 22 and 8, giving "YWI" and one "=" if padded.
std::string base64EncodeWith(std::span<const uint8_t> data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  // Eight bits need two digits; the low four bits of the second are zero, which is what the strict
  // decoder checks for.
  if (rest == 1) {
    const uint32_t v = uint32_t{data[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes base64; `padded` says whether "=" padding is required (true) or forbidden (false).
base::Result<std::vector<uint8_t>> base64DecodeWith(std::string_view text, const std::array<int8_t, 256>& table,
                                                    bool padded, bool strictTrailingBits = true) {
  if (padded) {
    if (text.size() % 4 != 0) return bad("base64 length");
    // At most two "=" are removed. A further one stays in the text and is refused by the table
    // lookup, as is any "=" in the unpadded form.
    size_t pads = 0;
    while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
    text.remove_suffix(pads);
  }
  // A single leftover character carries six bits, too few for a byte. After padding has been
  // stripped this can't occur, so it guards the unpadded form.
  if (text.size() % 4 == 1) return bad("base64 length");
  std::vector<uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  // For "YQ" the digits 24 and 16 give 011000 010000: the byte 0x61 and four spare zero bits. "YR"
  // ends in 0001 instead and is refused when strictTrailingBits is set. Bits already emitted stay
  // in acc, but the cast to uint8_t drops them and they shift out at the top.
  for (char ch : text) {
    const int8_t v = table[static_cast<unsigned char>(ch)];
    if (v < 0) return bad("base64 character");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // Leftover bits must be zero, so that each byte string has exactly one text.
  if (strictTrailingBits && bits > 0 && (acc & ((1u << bits) - 1)) != 0) return bad("base64 trailing bits");
  return out;
}

}  // namespace

// Leading zero bytes don't affect the value of a number, so they are counted first and written as
// one '1' each; otherwise they would be lost.
std::string base58btcEncode(std::span<const uint8_t> data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // Big-number conversion from base 256 to base 58, digits kept little-endian.
  std::vector<uint8_t> digits;
  // log 256 / log 58 is about 1.366, so 1.38 digits per byte plus one is enough room.
  digits.reserve((data.size() - zeros) * 138 / 100 + 1);
  for (size_t i = zeros; i < data.size(); ++i) {
    // Each byte multiplies the number so far by 256 and adds itself, so the work grows with the
    // square of the length. The carry stays within 255, since (57 * 256 + 255) / 58 is below 256.
    // For the byte 97, 97 = 1 * 58 + 39 leaves the digits 39 and 1, printed in reverse as "2g".
    uint32_t carry = data[i];
    for (auto& d : digits) {
      carry += uint32_t{d} << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += kBase58Alphabet[*it];
  return out;
}

// The inverse of base58btcEncode: each leading '1' becomes a zero byte, and empty text gives an
// empty result.
base::Result<std::vector<uint8_t>> base58btcDecode(std::string_view text) {
  const auto& table = base58Table();
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<uint8_t> bytes;  // little-endian
  // log 58 / log 256 is about 0.7322, so 0.733 bytes per character plus one is enough.
  bytes.reserve(text.size() * 733 / 1000 + 1);
  for (size_t i = ones; i < text.size(); ++i) {
    const int8_t v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return bad("base58 character");
    // Multiplies by 58 and adds the new digit. "2g" has the digits 1 and 39, and 1 * 58 + 39 = 97.
    uint32_t carry = static_cast<uint32_t>(v);
    for (auto& b : bytes) {
      carry += uint32_t{b} * 58;
      b = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  std::vector<uint8_t> out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

std::string hexEncode(std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

base::Result<std::vector<uint8_t>> hexDecode(std::string_view text) {
  // Checked up front because the loop reads characters in pairs and would otherwise run past the
  // end.
  if (text.size() % 2 != 0) return bad("hex length");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return bad("hex character");
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string base32Encode(std::span<const uint8_t> data, bool upper) {
  const std::string_view alphabet = upper ? kBase32Upper : kBase32Lower;
  std::string out;
  // Rounds up: one byte has 8 bits and needs (8 + 4) / 5 = 2 characters.
  out.reserve((data.size() * 8 + 4) / 5);
  uint64_t acc = 0;
  int bits = 0;
  for (uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += alphabet[(acc >> bits) & 31];
    }
  }
  // The one to four leftover bits are moved to the top of a last digit and filled with zeros;
  // after a single byte, three bits remain and are shifted by two.
  if (bits > 0) out += alphabet[(acc << (5 - bits)) & 31];
  return out;
}

base::Result<std::vector<uint8_t>> base32Decode(std::string_view text) {
  const size_t rem = text.size() % 8;
  // One to four leftover bytes take 2, 4, 5 or 7 characters, so remainders 1, 3 and 6 can't come
  // from whole bytes.
  if (rem == 1 || rem == 3 || rem == 6) return bad("base32 length");
  const auto& table = base32Table();
  std::vector<uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  uint64_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    const int8_t v = table[static_cast<unsigned char>(ch)];
    if (v < 0) return bad("base32 character");
    acc = (acc << 5) | static_cast<uint64_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // Spare bits must be zero, so that two texts differing only there can't decode to the same
  // bytes.
  if (bits > 0 && (acc & ((uint64_t{1} << bits) - 1)) != 0) return bad("base32 trailing bits");
  return out;
}

std::string base64Encode(std::span<const uint8_t> data) { return base64EncodeWith(data, kBase64Std, true); }

base::Result<std::vector<uint8_t>> base64Decode(std::string_view text) {
  // Texts from configuration files may be wrapped: line breaks are skipped, and unused low bits
  // of the last character are not checked, as the usual decoders of this form do.
  if (text.find_first_of("\r\n") == std::string_view::npos)
    return base64DecodeWith(text, base64StdTable(), true, false);
  // The breaks must go before decoding, because the length check counts every character. Other
  // white space is kept and makes the text fail.
  std::string joined;
  joined.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') joined += c;
  return base64DecodeWith(joined, base64StdTable(), true, false);
}

std::string encodeBase(Base base, std::span<const uint8_t> data) {
  switch (base) {
    case Base::Base16: return hexEncode(data);
    case Base::Base16Upper: {
      std::string s = hexEncode(data);
      for (auto& c : s)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
      return s;
    }
    case Base::Base32: return base32Encode(data, false);
    case Base::Base32Upper: return base32Encode(data, true);
    case Base::Base58Btc: return base58btcEncode(data);
    case Base::Base64: return base64EncodeWith(data, kBase64Std, false);
    case Base::Base64Pad: return base64EncodeWith(data, kBase64Std, true);
    case Base::Base64Url: return base64EncodeWith(data, kBase64Url, false);
    case Base::Base64UrlPad: return base64EncodeWith(data, kBase64Url, true);
  }
  // Reached only if base holds a value outside the enumerators, which a cast can produce.
  return {};
}

base::Result<std::vector<uint8_t>> decodeBase(Base base, std::string_view text) {
  switch (base) {
    case Base::Base16:
    // Upper and lower case share one decoder, so the prefix doesn't restrict the letter case of
    // the body.
    case Base::Base16Upper: return hexDecode(text);
    case Base::Base32:
    case Base::Base32Upper: return base32Decode(text);
    case Base::Base58Btc: return base58btcDecode(text);
    case Base::Base64: return base64DecodeWith(text, base64StdTable(), false);
    case Base::Base64Pad: return base64DecodeWith(text, base64StdTable(), true);
    case Base::Base64Url: return base64DecodeWith(text, base64UrlTable(), false);
    case Base::Base64UrlPad: return base64DecodeWith(text, base64UrlTable(), true);
  }
  return std::unexpected(ErrUnknownBase);
}

std::string multibaseEncode(Base base, std::span<const uint8_t> data) {
  // Each enumerator's value is its own prefix character, so no second table is needed here.
  std::string out(1, static_cast<char>(base));
  out += encodeBase(base, data);
  return out;
}

base::Result<MultibaseDecoded> multibaseDecodeWithBase(std::string_view text) {
  if (text.empty()) return std::unexpected(ErrUnknownBase);
  Base base;
  // Only listed characters become a Base, so decodeBase is called with a known enumerator.
  switch (text[0]) {
    case 'f': base = Base::Base16; break;
    case 'F': base = Base::Base16Upper; break;
    case 'b': base = Base::Base32; break;
    case 'B': base = Base::Base32Upper; break;
    case 'z': base = Base::Base58Btc; break;
    case 'm': base = Base::Base64; break;
    case 'M': base = Base::Base64Pad; break;
    case 'u': base = Base::Base64Url; break;
    case 'U': base = Base::Base64UrlPad; break;
    default: return std::unexpected(ErrUnknownBase);
  }
  auto data = decodeBase(base, text.substr(1));
  if (!data) return std::unexpected(data.error());
  return MultibaseDecoded{base, std::move(*data)};
}

base::Result<std::vector<uint8_t>> multibaseDecode(std::string_view text) {
  auto r = multibaseDecodeWithBase(text);
  if (!r) return std::unexpected(r.error());
  return std::move(r->data);
}

}  // namespace mf
