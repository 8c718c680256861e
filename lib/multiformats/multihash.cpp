/*
 * Builds, decodes and encodes multihashes and checks data against them. Decoding runs from
 * fromBytes through consume, which reads the two varints and the digest, to fromDigest, which
 * holds the rules on code and length. bytes() writes the same layout back, and the text forms are
 * made from it. Failures, those of the varint reader included, come back as ErrInvalidMultihash
 * errors.
 */
#include "lib/multiformats/multihash.h"

#include <openssl/sha.h>

#include "lib/multiformats/multibase.h"
#include "lib/multiformats/internal.h"
#include "lib/multiformats/varint.h"

namespace mf {
namespace {

std::unexpected<base::Error> invalidMultihash(std::string_view why) { return internal::invalidAs(ErrInvalidMultihash, why); }
std::unexpected<base::Error> wrappedMultihash(const base::Error& e) { return internal::wrapAs(ErrInvalidMultihash, e); }

}  // namespace

std::vector<uint8_t> sha256(std::span<const uint8_t> data) {
  std::vector<uint8_t> out(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

Multihash Multihash::sha2_256(std::span<const uint8_t> data) { return Multihash(hashcode::kSha2_256, sha256(data)); }

Multihash Multihash::identity(std::span<const uint8_t> data) {
  return Multihash(hashcode::kIdentity, std::vector<uint8_t>(data.begin(), data.end()));
}

base::Result<Multihash> Multihash::fromDigest(uint64_t code, std::vector<uint8_t> digest) {
  // The varint readers refuse values above 63 bits, so the bytes() of such a hash could not be
  // decoded again.
  if (code > kMaxVarint) return invalidMultihash("hash code too large");
  if (code == hashcode::kSha2_256 && digest.size() != 32) return invalidMultihash("sha2-256 digest must be 32 bytes");
  if (code == hashcode::kIdentity && digest.size() > kMaxIdentityDigest) return invalidMultihash("identity digest too long");
  return Multihash(code, std::move(digest));
}

base::Result<Multihash> Multihash::consume(std::span<const uint8_t>& in) {
  // The work is done on a copy of the span, so `in` keeps its position when a step fails.
  std::span<const uint8_t> rest = in;
  auto code = consumeVarint(rest);
  if (!code) return wrappedMultihash(code.error());
  auto length = consumeVarint(rest);
  if (!length) return wrappedMultihash(length.error());
  // Must come before the digest is copied: with the header 12 20 and only 10 bytes left, the copy
  // would run past the buffer.
  if (*length > rest.size()) return invalidMultihash("digest shorter than its length");
  std::vector<uint8_t> digest(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(*length));
  auto mh = fromDigest(*code, std::move(digest));
  if (!mh) return mh;
  in = rest.subspan(*length);
  return mh;
}

base::Result<Multihash> Multihash::fromBytes(std::span<const uint8_t> bytes) {
  // `bytes` is a span passed by value, so consume moves only this local view; whatever remains in
  // it is trailing data.
  auto mh = consume(bytes);
  if (!mh) return mh;
  if (!bytes.empty()) return invalidMultihash("trailing bytes");
  return mh;
}

std::vector<uint8_t> Multihash::bytes() const {
  std::vector<uint8_t> out;
  // The spare 4 bytes are only a hint; a sha2-256 hash needs 2 of them, 34 bytes in all.
  out.reserve(digest_.size() + 4);
  appendVarint(out, code_);
  appendVarint(out, digest_.size());
  out.insert(out.end(), digest_.begin(), digest_.end());
  return out;
}

std::string Multihash::toBase58() const { return base58btcEncode(bytes()); }
std::string Multihash::toHex() const { return hexEncode(bytes()); }

bool Multihash::matches(std::span<const uint8_t> data) const {
  switch (code_) {
    // The four-iterator form also compares the lengths, so a mere prefix does not match.
    case hashcode::kIdentity: return std::equal(digest_.begin(), digest_.end(), data.begin(), data.end());
    case hashcode::kSha2_256: return sha256(data) == digest_;
    default: return false;
  }
}

}  // namespace mf
