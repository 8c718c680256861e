#include "lib/multiformats/peer_id.h"

#include <algorithm>

#include "lib/multiformats/internal.h"
#include "lib/multiformats/multibase.h"

namespace mf {
namespace {

std::unexpected<base::Error> invalid(std::string_view why) { return internal::invalidAs(ErrInvalidPeerId, why); }
std::unexpected<base::Error> wrapped(const base::Error& e) { return internal::wrapAs(ErrInvalidPeerId, e); }

}  // namespace

PeerId PeerId::fromPublicKey(std::span<const uint8_t> marshalledPublicKey) {
  if (marshalledPublicKey.size() <= kMaxInlineKeyLength) return PeerId(Multihash::identity(marshalledPublicKey));
  return PeerId(Multihash::sha2_256(marshalledPublicKey));
}

base::Result<PeerId> PeerId::fromMultihash(Multihash hash) {
  switch (hash.code()) {
    case hashcode::kIdentity:
      if (hash.digest().empty()) return invalid("empty identity multihash");
      if (hash.digest().size() > kMaxInlineKeyLength) return invalid("inlined key too long");
      return PeerId(std::move(hash));
    case hashcode::kSha2_256: return PeerId(std::move(hash));
    default: return invalid("unsupported multihash code");
  }
}

base::Result<PeerId> PeerId::fromBytes(std::span<const uint8_t> bytes) {
  auto mh = Multihash::fromBytes(bytes);
  if (!mh) return wrapped(mh.error());
  return fromMultihash(std::move(*mh));
}

base::Result<PeerId> PeerId::fromCid(const Cid& cid) {
  if (cid.version() != 1 || cid.codec() != codec::kLibp2pKey) return invalid("cid is not a libp2p-key");
  return fromMultihash(cid.hash());
}

base::Result<PeerId> PeerId::parse(std::string_view text) {
  if (text.empty()) return invalid("empty text");
  // Base58 multihashes start with "Qm" (sha2-256) or "1" (identity); everything else is a CID.
  if (text.starts_with("Qm") || text.starts_with('1')) {
    auto raw = base58btcDecode(text);
    if (!raw) return wrapped(raw.error());
    return fromBytes(*raw);
  }
  auto cid = Cid::parse(text);
  if (!cid) return wrapped(cid.error());
  return fromCid(*cid);
}

bool PeerId::matchesPublicKey(std::span<const uint8_t> marshalledPublicKey) const {
  return !empty() && fromPublicKey(marshalledPublicKey) == *this;
}

std::optional<std::vector<uint8_t>> PeerId::extractPublicKey() const {
  if (hash_.code() != hashcode::kIdentity || hash_.digest().empty()) return std::nullopt;
  return hash_.digest();
}

namespace {

// The varint header of a multihash's binary form (code, then digest length), written into `out`;
// its length. Ids are compared in maps and sets all the time: this spares building the bytes.
size_t multihashHeader(const Multihash& hash, uint8_t (&out)[20]) {
  size_t n = 0;
  for (uint64_t v : {hash.code(), static_cast<uint64_t>(hash.digest().size())}) {
    do {
      uint8_t byte = v & 0x7F;
      v >>= 7;
      out[n++] = v ? byte | 0x80 : byte;
    } while (v);
  }
  return n;
}

}  // namespace

std::strong_ordering PeerId::operator<=>(const PeerId& other) const {
  const auto& da = hash_.digest();
  const auto& db = other.hash_.digest();
  if (hash_.code() == other.hash_.code() && da.size() == db.size()) {
    return std::lexicographical_compare_three_way(da.begin(), da.end(), db.begin(), db.end());
  }
  // Headers differ: the order of the whole binary forms, header bytes then digest bytes.
  uint8_t ha[20], hb[20];
  const size_t na = multihashHeader(hash_, ha), nb = multihashHeader(other.hash_, hb);
  const auto at = [](const uint8_t* head, size_t headLength, const std::vector<uint8_t>& digest, size_t i) {
    return i < headLength ? head[i] : digest[i - headLength];
  };
  const size_t la = na + da.size(), lb = nb + db.size();
  for (size_t i = 0; i < std::min(la, lb); ++i) {
    const uint8_t a = at(ha, na, da, i), b = at(hb, nb, db, i);
    if (a != b) return a <=> b;
  }
  return la <=> lb;
}

}  // namespace mf
