/*
 * Turns key bytes into checked OpenSSL keys and back, and signs and verifies with them. A
 * marshalled record is split into type and data, and fromRaw for that type then does the
 * validation, so keys from records, peer ids and Base64 pass the same checks. A private key's
 * public half is exported and sent through PublicKey::fromRaw as well, so it has the same stored
 * form as a key received from a peer. OpenSSL failures become Error values, and the helpers empty
 * the error queue when they report one.
 */
#include "lib/libp2p/crypto/keys.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstring>

#include "lib/multiformats/multibase.h"
#include "lib/multiformats/varint.h"

namespace p2p::crypto {
namespace {

using PkeyPtr = std::shared_ptr<EVP_PKEY>;

// Takes over the caller's reference, so the raw pointer must not be freed afterwards. Copies of a
// key object share the one EVP_PKEY, which goes with the last of them.
PkeyPtr own(EVP_PKEY* k) { return PkeyPtr(k, EVP_PKEY_free); }

// The first queued OpenSSL error, clearing the queue so it cannot leak into later calls.
std::string sslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The text gives the specific reason while ErrBadKey stays attached as the cause, so callers can
// test for the kind of error without reading the message.
std::unexpected<base::Error> badKey(std::string_view why) {
  return std::unexpected(base::Error::withCause(ErrBadKey.text() + ": " + std::string(why), ErrBadKey));
}

std::unexpected<base::Error> unsupported(KeyType type) {
  return std::unexpected(base::Error::withCause(
      ErrUnsupportedKeyType.text() + ": " + std::string(keyTypeName(type)), ErrUnsupportedKeyType));
}

// The type is written before the data in every record, which makes the bytes depend on the key
// alone; peer ids are computed from them. An Ed25519 public key gives 08 01 12 20 and then its 32
// bytes, 36 in all.
std::vector<uint8_t> marshalRecord(KeyType type, std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  out.reserve(data.size() + 8);
  out.push_back(0x08);  // field 1, varint
  mf::appendVarint(out, static_cast<uint64_t>(type));
  out.push_back(0x12);  // field 2, length-delimited
  mf::appendVarint(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The data is a view into the bytes passed to unmarshalRecord, so a Record must not outlive them.
struct Record {
  KeyType type;
  std::span<const uint8_t> data;
};

// Reads a PublicKey or PrivateKey record. Unknown fields are skipped, as protobuf readers do;
// both known fields are required.
base::Result<Record> unmarshalRecord(std::span<const uint8_t> in) {
  if (in.size() > kMaxMarshalledKeySize) return badKey("key record too large");
  // Optionals tell a missing field from a zero one: type 0 is RSA, a valid value. When a field is
  // repeated, the last occurrence wins.
  std::optional<uint64_t> type;
  std::optional<std::span<const uint8_t>> data;
  while (!in.empty()) {
    auto tag = mf::consumeVarint(in);
    if (!tag) return badKey("malformed key record");
    const uint64_t field = *tag >> 3;
    const uint64_t wire = *tag & 7;
    // An unknown field is skipped whatever its wire type, but a known field with the wrong one
    // makes the record malformed.
    if ((field == 1 && wire != 0) || (field == 2 && wire != 2)) return badKey("malformed key record");
    switch (wire) {
      case 0: {
        auto v = mf::consumeVarint(in);
        if (!v) return badKey("malformed key record");
        if (field == 1) type = *v;
        break;
      }
      case 2: {
        auto len = mf::consumeVarint(in);
        // The length comes from the input, so it has to be checked before first() and subspan(),
        // whose behaviour is undefined past the end.
        if (!len || *len > in.size()) return badKey("malformed key record");
        if (field == 2) data = in.first(*len);
        in = in.subspan(*len);
        break;
      }
      case 1:
      case 5: {
        // Fixed-width values have no length prefix: wire type 1 takes 8 bytes and wire type 5
        // takes 4.
        const size_t n = wire == 1 ? 8 : 4;
        if (in.size() < n) return badKey("malformed key record");
        in = in.subspan(n);
        break;
      }
      default: return badKey("malformed key record");
    }
  }
  if (!type || !data) return badKey("key record lacks its type or data");
  // Checked on the full 64-bit value before the cast to the int-based enum; a narrowed large
  // number could otherwise pass for a known type.
  if (*type > 3) return std::unexpected(ErrUnsupportedKeyType);
  return Record{static_cast<KeyType>(*type), *data};
}

// Both limits are inclusive: 2048 and 8192 pass, 2047 and 8193 do not.
base::Result<void> checkRsaBits(int bits) {
  if (bits < kMinRsaBits) return base::fail(ErrRsaKeyTooSmall);
  if (bits > kMaxRsaBits) return base::fail(ErrRsaKeyTooLarge);
  return base::ok();
}

// Given a null pointer, i2d_PUBKEY allocates the buffer itself, so it is copied and released with
// OPENSSL_free. Failure gives an empty vector, which parsePkix then refuses.
std::vector<uint8_t> derOfPublic(EVP_PKEY* k) {
  unsigned char* buf = nullptr;
  const int n = i2d_PUBKEY(k, &buf);
  if (n <= 0) return {};
  std::vector<uint8_t> out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

// A PKIX public key of the given OpenSSL base type, consuming all of `der`.
base::Result<PkeyPtr> parsePkix(std::span<const uint8_t> der, int baseId) {
  const unsigned char* p = der.data();
  EVP_PKEY* raw = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!raw) return badKey("not a PKIX public key: " + sslError());
  PkeyPtr k = own(raw);
  // d2i_PUBKEY moves p to the end of what it parsed. Bytes left over would be kept in the raw
  // form, giving the same key several encodings and so several peer ids.
  if (p != der.data() + der.size()) return badKey("trailing bytes after the public key");
  // The DER names its own algorithm, which must agree with the type the record claims; an EC key
  // labelled RSA stops here.
  if (EVP_PKEY_get_base_id(k.get()) != baseId) return badKey("public key of another algorithm");
  return k;
}

// A null md is for Ed25519, which does its own hashing. OpenSSL reports a wrong signature as 0 and
// other errors with other values, so just 1 counts as success. The queue is cleared because a
// failed check leaves errors that a later sslError() would report as its own.
bool digestVerify(EVP_PKEY* key, const EVP_MD* md, std::span<const uint8_t> data, std::span<const uint8_t> sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

base::Result<PkeyPtr> secp256k1Public(std::span<const uint8_t> point) {
  // The first byte gives the form: 2 or 3 is a compressed point, x with the parity of y, in 33
  // bytes; 4 is x and y in full, in 65 bytes.
  if (!((point.size() == 33 && (point[0] == 2 || point[0] == 3)) || (point.size() == 65 && point[0] == 4)))
    return badKey("secp256k1 public key must be a 33- or 65-byte point");
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* raw = nullptr;
  // The chain stops at the first failing step. All the pointers start as null and the free
  // functions accept null, so the single cleanup below serves every stopping point.
  bool ok = bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "secp256k1", 0) == 1 &&
            OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1 &&
            (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
            (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)) != nullptr &&
            EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &raw, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  if (!ok) {
    EVP_PKEY_free(raw);
    return badKey("invalid secp256k1 point: " + sslError());
  }
  return own(raw);
}

// Owns ctx from here on and frees it on success and failure alike. It may be null, so callers pass
// the result of EVP_PKEY_CTX_new_from_name unchecked. An rsaBits of 0 means the algorithm has no
// size to set.
base::Result<PkeyPtr> generateWith(EVP_PKEY_CTX* ctx, int rsaBits) {
  EVP_PKEY* raw = nullptr;
  bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 &&
            (rsaBits == 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, rsaBits) == 1) &&
            EVP_PKEY_generate(ctx, &raw) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    EVP_PKEY_free(raw);
    return base::fail("key generation failed: " + sslError());
  }
  return own(raw);
}

// Signs in two calls: the first, without a buffer, asks for the maximum length, and the second
// writes the signature and sets its actual length. The second resize trims the vector to that, for
// example 256 bytes for a 2048-bit RSA key. A null md is for Ed25519.
base::Result<std::vector<uint8_t>> digestSign(EVP_PKEY* key, const EVP_MD* md, std::span<const uint8_t> data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::vector<uint8_t> sig;
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, md, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, data.data(), data.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::unexpected(base::Error::withCause(ErrSigningFailed.text() + ": " + sslError(), ErrSigningFailed));
  return sig;
}


}  // namespace

std::string_view keyTypeName(KeyType type) {
  switch (type) {
    case KeyType::RSA: return "RSA";
    case KeyType::Ed25519: return "Ed25519";
    case KeyType::Secp256k1: return "Secp256k1";
    case KeyType::ECDSA: return "ECDSA";
  }
  return "unknown";
}

// ---- PublicKey ----

base::Result<PublicKey> PublicKey::unmarshal(std::span<const uint8_t> bytes) {
  auto rec = unmarshalRecord(bytes);
  if (!rec) return std::unexpected(rec.error());
  return fromRaw(rec->type, rec->data);
}

base::Result<PublicKey> PublicKey::fromRaw(KeyType type, std::span<const uint8_t> data) {
  // The key keeps its own copy, so the caller's buffer may go once this returns.
  std::vector<uint8_t> raw(data.begin(), data.end());
  switch (type) {
    case KeyType::RSA: {
      auto k = parsePkix(data, EVP_PKEY_RSA);
      if (!k) return std::unexpected(k.error());
      auto sized = checkRsaBits(EVP_PKEY_get_bits(k->get()));
      if (!sized) return std::unexpected(sized.error());
      return PublicKey(type, std::move(*k), std::move(raw));
    }
    case KeyType::Ed25519: {
      if (data.size() != 32) return badKey("ed25519 public key must be 32 bytes");
      EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, data.data(), data.size());
      if (!k) return badKey("invalid ed25519 public key: " + sslError());
      return PublicKey(type, own(k), std::move(raw));
    }
    case KeyType::Secp256k1: {
      auto k = secp256k1Public(data);
      if (!k) return std::unexpected(k.error());
      // An uncompressed point is 04, x in bytes 1 to 32, y in bytes 33 to 64. The low bit of byte
      // 64 is the parity of y, so an even y gives prefix 2 and an odd one 3. Storing one form
      // makes both inputs compare equal and yield the same peer id.
      if (raw.size() == 65) {
        // Kept in the compressed form, as peers marshal it.
        std::vector<uint8_t> compressed(33);
        compressed[0] = (raw[64] & 1) ? 3 : 2;
        std::memcpy(compressed.data() + 1, raw.data() + 1, 32);
        raw = std::move(compressed);
      }
      return PublicKey(type, std::move(*k), std::move(raw));
    }
    case KeyType::ECDSA: {
      auto k = parsePkix(data, EVP_PKEY_EC);
      if (!k) return std::unexpected(k.error());
      char group[64] = {};
      size_t len = 0;
      if (EVP_PKEY_get_utf8_string_param(k->get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1)
        return badKey("ecdsa key without a named curve");
      const std::string_view g(group, len);
      // OpenSSL's name for P-256 is prime256v1. Other curves are refused here even though the key
      // itself parsed.
      if (g != "prime256v1" && g != "secp384r1" && g != "secp521r1")
        return badKey("ecdsa curve not supported: " + std::string(g));
      return PublicKey(type, std::move(*k), std::move(raw));
    }
  }
  // Reached for a KeyType value outside the enumerators, which a cast can produce.
  return unsupported(type);
}

base::Result<PublicKey> PublicKey::fromPeerId(const mf::PeerId& id) {
  auto inlined = id.extractPublicKey();
  if (!inlined) return badKey("peer id does not inline its public key");
  // The inlined bytes are a marshalled record, so they go through the same size, type and key
  // checks as one received directly.
  return unmarshal(*inlined);
}

std::vector<uint8_t> PublicKey::marshal() const { return marshalRecord(type_, raw_); }

// Ed25519 signatures have a fixed size and take no separate digest; the other types verify over
// SHA-256. The 2048-byte cap leaves ample room, as the largest accepted RSA key, 8192 bits, signs
// with 1024 bytes.
bool PublicKey::verify(std::span<const uint8_t> data, std::span<const uint8_t> signature) const {
  switch (type_) {
    case KeyType::Ed25519:
      if (signature.size() != 64) return false;
      return digestVerify(key_.get(), nullptr, data, signature);
    case KeyType::RSA:
    case KeyType::Secp256k1:
    case KeyType::ECDSA:
      if (signature.empty() || signature.size() > 2048) return false;
      return digestVerify(key_.get(), EVP_sha256(), data, signature);
  }
  return false;
}

int PublicKey::bits() const { return type_ == KeyType::RSA ? EVP_PKEY_get_bits(key_.get()) : 0; }

// ---- PrivateKey ----

namespace {

// Exports the public half and parses it again through PublicKey::fromRaw. The result holds a
// separate EVP_PKEY without the private part, and an RSA key has its size checked on the way.
base::Result<PublicKey> publicOfPrivate(KeyType type, EVP_PKEY* key) {
  switch (type) {
    case KeyType::RSA: return PublicKey::fromRaw(type, derOfPublic(key));
    case KeyType::Ed25519: {
      std::vector<uint8_t> pub(32);
      size_t len = pub.size();
      if (EVP_PKEY_get_raw_public_key(key, pub.data(), &len) != 1 || len != 32)
        return badKey("cannot read ed25519 public key: " + sslError());
      return PublicKey::fromRaw(type, pub);
    }
    default: return unsupported(type);
  }
}

}  // namespace

base::Result<PrivateKey> PrivateKey::generateRsa(int bits) {
  // The size is checked before any work, since generating a very large RSA key is slow.
  auto sized = checkRsaBits(bits);
  if (!sized) return std::unexpected(sized.error());
  auto k = generateWith(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), bits);
  if (!k) return std::unexpected(k.error());
  auto pub = publicOfPrivate(KeyType::RSA, k->get());
  if (!pub) return std::unexpected(pub.error());
  return PrivateKey(std::move(*k), std::move(*pub));
}

base::Result<PrivateKey> PrivateKey::generateEd25519() {
  auto k = generateWith(EVP_PKEY_CTX_new_from_name(nullptr, "ED25519", nullptr), 0);
  if (!k) return std::unexpected(k.error());
  auto pub = publicOfPrivate(KeyType::Ed25519, k->get());
  if (!pub) return std::unexpected(pub.error());
  return PrivateKey(std::move(*k), std::move(*pub));
}

base::Result<PrivateKey> PrivateKey::generate(KeyType type, int bits) {
  switch (type) {
    case KeyType::RSA: return generateRsa(bits);
    case KeyType::Ed25519: return generateEd25519();
    default: return unsupported(type);
  }
}

base::Result<PrivateKey> PrivateKey::unmarshal(std::span<const uint8_t> bytes) {
  auto rec = unmarshalRecord(bytes);
  if (!rec) return std::unexpected(rec.error());
  return fromRaw(rec->type, rec->data);
}

base::Result<PrivateKey> PrivateKey::fromRaw(KeyType type, std::span<const uint8_t> data) {
  switch (type) {
    case KeyType::RSA: {
      if (data.size() > kMaxMarshalledKeySize) return badKey("rsa key too large");
      EVP_PKEY* raw = nullptr;
      // For RSA, the type-specific DER structure is PKCS#1, and asking for a key pair refuses
      // input that holds just a public key. The decoder stores its result through &raw and lowers
      // left by what it consumed.
      OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA",
                                                             EVP_PKEY_KEYPAIR, nullptr, nullptr);
      const unsigned char* p = data.data();
      size_t left = data.size();
      const bool decoded = dctx && OSSL_DECODER_from_data(dctx, &p, &left) == 1;
      OSSL_DECODER_CTX_free(dctx);
      if (!decoded || !raw) {
        EVP_PKEY_free(raw);
        return badKey("not a PKCS#1 RSA private key: " + sslError());
      }
      PkeyPtr k = own(raw);
      if (left != 0) return badKey("trailing bytes after the private key");
      auto sized = checkRsaBits(EVP_PKEY_get_bits(k.get()));
      if (!sized) return std::unexpected(sized.error());
      auto pub = publicOfPrivate(type, k.get());
      if (!pub) return std::unexpected(pub.error());
      // A damaged key can decode yet sign wrongly: check that its halves belong together.
      static constexpr uint8_t kProbe[] = {'k', 'e', 'y', ' ', 'c', 'h', 'e', 'c', 'k'};
      auto sig = digestSign(k.get(), EVP_sha256(), kProbe);
      // Signing uses the private half and verifying the re-parsed public half, so a mismatch
      // between them shows up here and not at the first real signature.
      if (!sig || !pub->verify(kProbe, *sig)) return badKey("rsa private key is inconsistent");
      return PrivateKey(std::move(k), std::move(*pub));
    }
    case KeyType::Ed25519: {
      // The layout is seed, public key, or in the 96-byte form seed, public key, public key; there
      // bytes 32 to 63 must equal bytes 64 to 95.
      if (data.size() != 64 && data.size() != 96) return badKey("ed25519 private key must be 64 bytes");
      if (data.size() == 96 && !std::equal(data.begin() + 32, data.begin() + 64, data.begin() + 64))
        return badKey("ed25519 private key holds two different public keys");
      // OpenSSL gets just the 32-byte seed and derives the public key from it. The stored public
      // key is compared with the derived one below and is otherwise unused.
      EVP_PKEY* raw = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, data.data(), 32);
      if (!raw) return badKey("invalid ed25519 private key: " + sslError());
      PkeyPtr k = own(raw);
      auto pub = publicOfPrivate(type, k.get());
      if (!pub) return std::unexpected(pub.error());
      if (!std::equal(pub->raw().begin(), pub->raw().end(), data.begin() + 32))
        return badKey("ed25519 private key does not match its public key");
      return PrivateKey(std::move(k), std::move(*pub));
    }
    default: return unsupported(type);
  }
}

// Returns an empty vector when OpenSSL cannot export the key. Ed25519 is always written in the
// 64-byte form, so a key read from 96 bytes comes back shorter.
std::vector<uint8_t> PrivateKey::raw() const {
  switch (type()) {
    case KeyType::RSA: {
      unsigned char* buf = nullptr;
      const int n = i2d_PrivateKey(key_.get(), &buf);  // PKCS#1 for RSA keys
      if (n <= 0) return {};
      std::vector<uint8_t> out(buf, buf + n);
      // The buffer held the private key, so it is wiped before release; a plain OPENSSL_free would
      // leave the bytes in the heap.
      OPENSSL_clear_free(buf, static_cast<size_t>(n));
      return out;
    }
    case KeyType::Ed25519: {
      std::vector<uint8_t> out(32);
      size_t len = out.size();
      if (EVP_PKEY_get_raw_private_key(key_.get(), out.data(), &len) != 1 || len != 32) return {};
      out.insert(out.end(), public_.raw().begin(), public_.raw().end());
      return out;
    }
    default: return {};
  }
}

std::vector<uint8_t> PrivateKey::marshal() const { return marshalRecord(type(), raw()); }

std::string PrivateKey::marshalBase64() const { return mf::base64Encode(marshal()); }

// A Base64 error is passed on as it is, without ErrBadKey being added here; errors in the decoded
// record come from unmarshal.
base::Result<PrivateKey> PrivateKey::unmarshalBase64(std::string_view text) {
  auto bytes = mf::base64Decode(text);
  if (!bytes) return std::unexpected(bytes.error());
  return unmarshal(*bytes);
}

base::Result<std::vector<uint8_t>> PrivateKey::sign(std::span<const uint8_t> data) const {
  // The digest must match the one PublicKey::verify picks for the type. Private keys are RSA or
  // Ed25519, so the null digest is the Ed25519 case.
  return digestSign(key_.get(), type() == KeyType::RSA ? EVP_sha256() : nullptr, data);
}

}  // namespace p2p::crypto
