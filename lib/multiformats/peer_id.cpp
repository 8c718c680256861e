/*
 * Derives peer ids from public keys, decodes them from bytes, text or CIDs, and compares them.
 * Every decoding path ends in fromMultihash, which decides the hash codes and inline lengths an id
 * may have. A default-constructed id has an empty identity digest and counts as empty;
 * fromMultihash refuses that form.
 */
#include "lib/multiformats/peer_id.h"

#include <algorithm>

#include "lib/multiformats/internal.h"
#include "lib/multiformats/multibase.h"

namespace mf {
namespace {

std::unexpected<base::Error> invalidPeerId(std::string_view why) { return internal::invalidAs(ErrInvalidPeerId, why); }
std::unexpected<base::Error> wrappedPeerId(const base::Error& e) { return internal::wrapAs(ErrInvalidPeerId, e); }

}  // namespace

PeerId PeerId::fromPublicKey(std::span<const uint8_t> marshalledPublicKey) {
  // The limit is inclusive: a 42-byte record is inlined, a 43-byte one is hashed. fromMultihash
  // uses the same limit, so the two must change together.
  if (marshalledPublicKey.size() <= kMaxInlineKeyLength) return PeerId(Multihash::identity(marshalledPublicKey));
  return PeerId(Multihash::sha2_256(marshalledPublicKey));
}

base::Result<PeerId> PeerId::fromMultihash(Multihash hash) {
  switch (hash.code()) {
    case hashcode::kIdentity:
      if (hash.digest().empty()) return invalidPeerId("empty identity multihash");
      if (hash.digest().size() > kMaxInlineKeyLength) return invalidPeerId("inlined key too long");
      return PeerId(std::move(hash));
    // No length test is needed here, as Multihash::fromDigest has already held sha2-256 digests to
    // 32 bytes.
    case hashcode::kSha2_256: return PeerId(std::move(hash));
    default: return invalidPeerId("unsupported multihash code");
  }
}

base::Result<PeerId> PeerId::fromBytes(std::span<const uint8_t> bytes) {
  auto mh = Multihash::fromBytes(bytes);
  if (!mh) return wrappedPeerId(mh.error());
  return fromMultihash(std::move(*mh));
}

base::Result<PeerId> PeerId::fromCid(const Cid& cid) {
  if (cid.version() != 1 || cid.codec() != codec::kLibp2pKey) return invalidPeerId("cid is not a libp2p-key");
  return fromMultihash(cid.hash());
}

base::Result<PeerId> PeerId::parse(std::string_view text) {
  if (text.empty()) return invalidPeerId("empty text");
  // Base58 multihashes start with "Qm" (sha2-256) or "1" (identity); everything else is a CID.
  if (text.starts_with("Qm") || text.starts_with('1')) {
    auto raw = base58btcDecode(text);
    if (!raw) return wrappedPeerId(raw.error());
    return fromBytes(*raw);
  }
  auto cid = Cid::parse(text);
  if (!cid) return wrappedPeerId(cid.error());
  return fromCid(*cid);
}

bool PeerId::matchesPublicKey(std::span<const uint8_t> marshalledPublicKey) const {
  // The empty() test matters because a zero-length key would produce an identity hash with no
  // digest, which equals a default-constructed id.
  return !empty() && fromPublicKey(marshalledPublicKey) == *this;
}

std::optional<std::vector<uint8_t>> PeerId::extractPublicKey() const {
  // A default-constructed id also has the identity code, so the digest must be tested too.
  if (hash_.code() != hashcode::kIdentity || hash_.digest().empty()) return std::nullopt;
  return hash_.digest();
}

std::strong_ordering PeerId::operator<=>(const PeerId& other) const {
  // Ids are compared in maps and sets all the time. With one hash code and digest length the
  // binary forms share their header, and the digests alone decide without building the bytes.
  const auto& da = hash_.digest();
  const auto& db = other.hash_.digest();
  if (hash_.code() == other.hash_.code() && da.size() == db.size()) {
    return std::lexicographical_compare_three_way(da.begin(), da.end(), db.begin(), db.end());
  }
  // With different headers the encoded bytes decide: an identity id of 36 bytes starts 00 24 and a
  // sha2-256 id 12 20, so the inlined one sorts first. Comparing the digests alone would give
  // another order.
  const auto a = bytes();
  const auto b = other.bytes();
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace mf
