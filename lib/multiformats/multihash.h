// Multihash: <varint hash code><varint digest length><digest>. The codes known here are identity
// (0x00, the digest is the data itself) and sha2-256 (0x12, 32-byte digest); other codes are kept
// as opaque digests so that foreign hashes round-trip. A value object, safe to copy and share.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace mf {

inline const base::Error ErrInvalidMultihash = base::Error::sentinel("invalid multihash");

namespace hashcode {
inline constexpr uint64_t kIdentity = 0x00;
inline constexpr uint64_t kSha2_256 = 0x12;
}  // namespace hashcode

// Largest identity digest accepted when decoding (peer ids inline keys of at most 42 bytes;
// CIDs may inline small blocks). Bounds what outside input can make us hold.
inline constexpr size_t kMaxIdentityDigest = 128;

// SHA-256 of `data` (32 bytes).
std::vector<uint8_t> sha256(std::span<const uint8_t> data);

class Multihash {
 public:
  Multihash() = default;

  // sha2-256 multihash of `data`.
  static Multihash sha2_256(std::span<const uint8_t> data);
  // identity multihash holding `data` verbatim.
  static Multihash identity(std::span<const uint8_t> data);
  // A multihash from its parts; fails when the code's digest length is fixed and differs
  // (32 for sha2-256) or an identity digest is longer than kMaxIdentityDigest.
  static base::Result<Multihash> fromDigest(uint64_t code, std::vector<uint8_t> digest);

  // Decodes exactly one multihash filling all of `bytes`.
  static base::Result<Multihash> fromBytes(std::span<const uint8_t> bytes);
  // Decodes one multihash at the front of `in` and advances `in` past it.
  static base::Result<Multihash> consume(std::span<const uint8_t>& in);

  uint64_t code() const { return code_; }
  const std::vector<uint8_t>& digest() const { return digest_; }
  // The binary form.
  std::vector<uint8_t> bytes() const;
  // Base58btc of the binary form (the usual text of a multihash).
  std::string toBase58() const;
  std::string toHex() const;

  // True when this is a hash we can compute and `data` hashes to it.
  bool matches(std::span<const uint8_t> data) const;

  bool operator==(const Multihash&) const = default;
  std::strong_ordering operator<=>(const Multihash&) const = default;

 private:
  Multihash(uint64_t code, std::vector<uint8_t> digest) : code_(code), digest_(std::move(digest)) {}
  uint64_t code_ = hashcode::kIdentity;
  std::vector<uint8_t> digest_;
};

}  // namespace mf
