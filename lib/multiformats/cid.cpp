/*
 * Builds, parses, prints, orders and hashes content identifiers. Text is decoded to binary and
 * binary to a version, codec and multihash, with failures returned as ErrInvalidCid. Printing,
 * ordering and hashing all start from the binary form that bytes() rebuilds.
 */
#include "lib/multiformats/cid.h"

#include <algorithm>

#include "lib/multiformats/internal.h"
#include "lib/multiformats/varint.h"

namespace mf {
namespace {

std::unexpected<base::Error> invalidCid(std::string_view why) { return internal::invalidAs(ErrInvalidCid, why); }
std::unexpected<base::Error> wrappedCid(const base::Error& e) { return internal::wrapAs(ErrInvalidCid, e); }

size_t hashBytes(std::span<const uint8_t> b) {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace

base::Result<Cid> Cid::v0(Multihash hash) {
  // The version 0 binary form carries no codec and is recognised by its sha2-256 prefix, so
  // another hash could not be read back.
  if (hash.code() != hashcode::kSha2_256) return invalidCid("version 0 needs a sha2-256 multihash");
  return Cid(0, codec::kDagPb, std::move(hash));
}

Cid Cid::v1(uint64_t codec, Multihash hash) { return Cid(1, codec, std::move(hash)); }

base::Result<Cid> Cid::fromBytes(std::span<const uint8_t> bytes) {
  // A bare sha2-256 multihash is 34 bytes: code 0x12, length 0x20 (32), then the digest. Version 1
  // starts with byte 1, so the two cannot be confused.
  if (bytes.size() == 34 && bytes[0] == 0x12 && bytes[1] == 0x20) {
    auto mh = Multihash::fromBytes(bytes);
    if (!mh) return wrappedCid(mh.error());
    return v0(std::move(*mh));
  }
  std::span<const uint8_t> rest = bytes;
  auto version = consumeVarint(rest);
  if (!version) return wrappedCid(version.error());
  if (*version != 1) return invalidCid("unsupported version");
  auto codec = consumeVarint(rest);
  if (!codec) return wrappedCid(codec.error());
  auto mh = Multihash::fromBytes(rest);
  if (!mh) return wrappedCid(mh.error());
  return v1(*codec, std::move(*mh));
}

base::Result<Cid> Cid::parse(std::string_view text) {
  // Version 0 text is plain base58btc with no multibase prefix, so it must be caught before
  // multibaseDecode takes the first character as one.
  if (text.size() == 46 && text.starts_with("Qm")) {
    auto raw = base58btcDecode(text);
    if (!raw) return wrappedCid(raw.error());
    auto mh = Multihash::fromBytes(*raw);
    if (!mh) return wrappedCid(mh.error());
    return v0(std::move(*mh));
  }
  if (text.size() < 2) return invalidCid("text too short");
  auto raw = multibaseDecode(text);
  if (!raw) return wrappedCid(raw.error());
  // A multibase text must hold a v1 binary form: a v0 multihash in multibase is not a CID.
  if (raw->size() == 34 && (*raw)[0] == 0x12 && (*raw)[1] == 0x20) return invalidCid("version 0 in multibase");
  return fromBytes(*raw);
}

std::vector<uint8_t> Cid::bytes() const {
  if (version_ == 0) return hash_.bytes();
  std::vector<uint8_t> out;
  appendVarint(out, version_);
  appendVarint(out, codec_);
  const auto mh = hash_.bytes();
  out.insert(out.end(), mh.begin(), mh.end());
  return out;
}

std::string Cid::toString() const { return toString(Base::Base32); }

std::string Cid::toString(Base base) const {
  // The requested base is ignored for version 0, because parse() refuses that version in
  // multibase.
  if (version_ == 0) return hash_.toBase58();
  return multibaseEncode(base, bytes());
}

// Compares binary forms byte by byte, so version 1 (first byte 0x01) sorts before version 0
// (0x12).
std::strong_ordering Cid::operator<=>(const Cid& other) const {
  const auto a = bytes();
  const auto b = other.bytes();
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace mf

size_t std::hash<mf::Cid>::operator()(const mf::Cid& c) const noexcept { return mf::hashBytes(c.bytes()); }
size_t std::hash<mf::Multihash>::operator()(const mf::Multihash& m) const noexcept {
  return mf::hashBytes(m.bytes());
}
