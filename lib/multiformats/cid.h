// Content identifiers. Version 0 is a bare sha2-256 multihash, written in base58btc ("Qm...");
// version 1 is <varint 1><varint codec><multihash>, written as multibase text, base32 lower
// by default ("b..."). Parsing accepts v0 text (46 characters starting "Qm") and v1 text in any
// base of multibase.h, and the binary forms. A value object: comparable, ordered (by binary form),
// hashable for unordered containers.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/multiformats/multibase.h"
#include "lib/multiformats/multihash.h"

namespace mf {

inline const base::Error ErrInvalidCid = base::Error::sentinel("invalid cid");

namespace codec {
inline constexpr uint64_t kRaw = 0x55;
inline constexpr uint64_t kDagPb = 0x70;
inline constexpr uint64_t kDagCbor = 0x71;
inline constexpr uint64_t kLibp2pKey = 0x72;
}  // namespace codec

class Cid {
 public:
  Cid() = default;

  // v0: the multihash must be sha2-256 (codec is dag-pb).
  static base::Result<Cid> v0(Multihash hash);
  static Cid v1(uint64_t codec, Multihash hash);

  // Text form: v0 base58btc or v1 multibase.
  static base::Result<Cid> parse(std::string_view text);
  // Binary form, exactly filling `bytes` (v0: the 34-byte multihash).
  static base::Result<Cid> fromBytes(std::span<const uint8_t> bytes);

  uint64_t version() const { return version_; }
  uint64_t codec() const { return codec_; }
  const Multihash& hash() const { return hash_; }
  bool defined() const { return version_ != 0 || !hash_.digest().empty(); }

  std::vector<uint8_t> bytes() const;
  // v0: base58btc; v1: base32 lower with its 'b' prefix.
  std::string toString() const;
  // v1 in the given base (v0 is always base58btc and ignores `base`).
  std::string toString(Base base) const;

  // The v1 form of this CID (same codec and hash); v1 CIDs are returned unchanged.
  Cid toV1() const { return v1(codec_, hash_); }

  bool operator==(const Cid& other) const = default;
  std::strong_ordering operator<=>(const Cid& other) const;

 private:
  Cid(uint64_t version, uint64_t codec, Multihash hash) : version_(version), codec_(codec), hash_(std::move(hash)) {}
  uint64_t version_ = 0;
  uint64_t codec_ = codec::kDagPb;
  Multihash hash_;
};

}  // namespace mf

template <>
struct std::hash<mf::Cid> {
  size_t operator()(const mf::Cid& c) const noexcept;
};
template <>
struct std::hash<mf::Multihash> {
  size_t operator()(const mf::Multihash& m) const noexcept;
};
