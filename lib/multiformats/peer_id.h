// Peer ids: the multihash of a peer's marshalled libp2p public key (the protobuf PublicKey
// record). Keys whose record is at most 42 bytes (Ed25519, secp256k1) are inlined with the
// identity hash, so the key can be read back from the id; larger ones (RSA, ECDSA) are hashed
// with sha2-256. The text form is bare base58btc ("Qm...", "12D3Koo..."); parsing also accepts
// a CIDv1 with the libp2p-key codec in any multibase ("bafz..."). A value object: comparable,
// ordered by its bytes, hashable.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/multiformats/cid.h"
#include "lib/multiformats/multihash.h"

namespace mf {

inline const base::Error ErrInvalidPeerId = base::Error::sentinel("invalid peer id");

// Longest marshalled public key that is inlined with the identity hash.
inline constexpr size_t kMaxInlineKeyLength = 42;

class PeerId {
 public:
  PeerId() = default;

  // The id of a marshalled public key (the protobuf PublicKey bytes, not the raw key).
  static PeerId fromPublicKey(std::span<const uint8_t> marshalledPublicKey);
  // From a multihash: identity (holding at most kMaxInlineKeyLength bytes) or sha2-256.
  static base::Result<PeerId> fromMultihash(Multihash hash);
  // Binary form (the multihash bytes).
  static base::Result<PeerId> fromBytes(std::span<const uint8_t> bytes);
  // base58btc text, or a CIDv1 with codec libp2p-key in any supported multibase.
  static base::Result<PeerId> parse(std::string_view text);
  // From a CID: it must be v1 with codec libp2p-key.
  static base::Result<PeerId> fromCid(const Cid& cid);

  const Multihash& multihash() const { return hash_; }
  std::vector<uint8_t> bytes() const { return hash_.bytes(); }
  bool empty() const { return hash_.digest().empty(); }

  // base58btc of the multihash: the canonical text.
  std::string toBase58() const { return hash_.toBase58(); }
  std::string toString() const { return toBase58(); }
  // CIDv1, codec libp2p-key.
  Cid toCid() const { return Cid::v1(codec::kLibp2pKey, hash_); }

  // True when this id is the id of `marshalledPublicKey`.
  bool matchesPublicKey(std::span<const uint8_t> marshalledPublicKey) const;
  // The marshalled public key inlined in an identity id, or nullopt for a hashed id.
  std::optional<std::vector<uint8_t>> extractPublicKey() const;

  bool operator==(const PeerId&) const = default;
  std::strong_ordering operator<=>(const PeerId& other) const;

 private:
  explicit PeerId(Multihash hash) : hash_(std::move(hash)) {}
  Multihash hash_;
};

}  // namespace mf

template <>
struct std::hash<mf::PeerId> {
  size_t operator()(const mf::PeerId& p) const noexcept { return std::hash<mf::Multihash>{}(p.multihash()); }
};
