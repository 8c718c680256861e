// libp2p identity keys on OpenSSL: RSA (2048 to 8192 bits, PKCS#1 v1.5 signatures over SHA-256)
// and Ed25519 for signing and verifying; secp256k1 and ECDSA public keys for verifying peers'
// signatures only. Keys travel as the libp2p protobuf records PublicKey / PrivateKey
// (field 1: KeyType, field 2: Data), where Data is, per type:
//   RSA        public: PKIX DER              private: PKCS#1 DER
//   Ed25519    public: 32 bytes              private: 64 bytes, seed then public key
//   Secp256k1  public: 33-byte compressed point (65-byte uncompressed accepted)
//   ECDSA      public: PKIX DER (P-256, P-384, P-521)
// Keys are immutable values; every operation may be called from any thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/multiformats/peer_id.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace p2p::crypto {

enum class KeyType : int { RSA = 0, Ed25519 = 1, Secp256k1 = 2, ECDSA = 3 };

// Name of the type ("RSA", "Ed25519", "Secp256k1", "ECDSA").
std::string_view keyTypeName(KeyType type);

inline const base::Error ErrBadKey = base::Error::sentinel("invalid key");
inline const base::Error ErrUnsupportedKeyType = base::Error::sentinel("unsupported key type");
inline const base::Error ErrRsaKeyTooSmall = base::Error::sentinel("rsa keys must be >= 2048 bits to be useful");
inline const base::Error ErrRsaKeyTooLarge = base::Error::sentinel("rsa keys must be <= 8192 bits");
inline const base::Error ErrSigningFailed = base::Error::sentinel("signing failed");

// RSA sizes accepted everywhere (generation and decoding, ours and peers'), so that a peer
// cannot make us work on huge keys.
inline constexpr int kMinRsaBits = 2048;
inline constexpr int kMaxRsaBits = 8192;
// Longest marshalled key record accepted when decoding.
inline constexpr size_t kMaxMarshalledKeySize = 16 * 1024;

class PublicKey {
 public:
  // Decodes a marshalled PublicKey record.
  static base::Result<PublicKey> unmarshal(std::span<const uint8_t> bytes);
  // From the Data bytes of a given type.
  static base::Result<PublicKey> fromRaw(KeyType type, std::span<const uint8_t> data);
  // The key inlined in an identity peer id (Ed25519, secp256k1); fails for hashed ids.
  static base::Result<PublicKey> fromPeerId(const mf::PeerId& id);

  KeyType type() const { return type_; }
  // The Data bytes (see the table above).
  const std::vector<uint8_t>& raw() const { return raw_; }
  // The marshalled PublicKey record; the input of the peer id.
  std::vector<uint8_t> marshal() const;
  mf::PeerId peerId() const { return mf::PeerId::fromPublicKey(marshal()); }

  // True when `signature` is this key's signature of `data`. Never throws; any malformed
  // signature is simply false.
  bool verify(std::span<const uint8_t> data, std::span<const uint8_t> signature) const;

  // Bits of an RSA modulus (0 for other types).
  int bits() const;
  evp_pkey_st* native() const { return key_.get(); }

  bool operator==(const PublicKey& o) const { return type_ == o.type_ && raw_ == o.raw_; }

 private:
  PublicKey(KeyType type, std::shared_ptr<evp_pkey_st> key, std::vector<uint8_t> raw)
      : type_(type), key_(std::move(key)), raw_(std::move(raw)) {}
  friend class PrivateKey;
  KeyType type_;
  std::shared_ptr<evp_pkey_st> key_;
  std::vector<uint8_t> raw_;
};

class PrivateKey {
 public:
  // A new RSA key of `bits` (kMinRsaBits..kMaxRsaBits) from the secure random source.
  static base::Result<PrivateKey> generateRsa(int bits = 2048);
  static base::Result<PrivateKey> generateEd25519();
  // RSA uses `bits`; Ed25519 ignores it; other types are unsupported.
  static base::Result<PrivateKey> generate(KeyType type, int bits = 2048);

  // Decodes a marshalled PrivateKey record (RSA or Ed25519).
  static base::Result<PrivateKey> unmarshal(std::span<const uint8_t> bytes);
  // From the Data bytes: RSA PKCS#1 DER; Ed25519 64 bytes (seed, public) or the older 96-byte
  // form (seed, public, public). The stored public half must match the seed.
  static base::Result<PrivateKey> fromRaw(KeyType type, std::span<const uint8_t> data);
  // An RSA key from its PKCS#1 DER (the same as fromRaw(KeyType::RSA, der)).
  static base::Result<PrivateKey> fromPkcs1(std::span<const uint8_t> der) { return fromRaw(KeyType::RSA, der); }

  // Standard padded Base64 of the marshalled record, as configuration files keep it, and back.
  std::string marshalBase64() const;
  static base::Result<PrivateKey> unmarshalBase64(std::string_view text);

  KeyType type() const { return public_.type(); }
  // The Data bytes (RSA: PKCS#1 DER; Ed25519: 64 bytes). Secret: never log it.
  std::vector<uint8_t> raw() const;
  std::vector<uint8_t> marshal() const;
  const PublicKey& publicKey() const { return public_; }
  mf::PeerId peerId() const { return public_.peerId(); }

  // RSA: PKCS#1 v1.5 over SHA-256 of `data`; Ed25519: pure Ed25519 over `data`.
  base::Result<std::vector<uint8_t>> sign(std::span<const uint8_t> data) const;

  int bits() const { return public_.bits(); }
  evp_pkey_st* native() const { return key_.get(); }

  // Equal when the public halves are (the private half follows from it for a valid key).
  bool operator==(const PrivateKey& o) const { return public_ == o.public_; }

 private:
  PrivateKey(std::shared_ptr<evp_pkey_st> key, PublicKey pub) : key_(std::move(key)), public_(std::move(pub)) {}
  std::shared_ptr<evp_pkey_st> key_;
  PublicKey public_;
};

}  // namespace p2p::crypto
