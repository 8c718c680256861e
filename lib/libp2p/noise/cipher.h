// The cryptography of Noise_XX_25519_ChaChaPoly_SHA256 on OpenSSL: X25519 key pairs, the cipher
// state (ChaCha20-Poly1305 with a 64-bit counter nonce) and the symmetric state (SHA-256 hash
// chaining and HKDF). Not thread-safe; one object per direction of one connection.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "lib/base/error.h"

namespace p2p::noise {

using Key32 = std::array<uint8_t, 32>;
inline constexpr size_t kTagSize = 16;

struct KeyPair {
  Key32 priv{};
  Key32 pub{};
  static KeyPair generate();
  static KeyPair fromPrivate(const Key32& priv);
};

// X25519(priv, pub); fails on a low-order public key (all-zero shared secret).
base::Result<Key32> dh(const Key32& priv, const Key32& pub);

// A cipher context of its own under one CipherState's key, for sealing or opening transport
// messages with explicit nonces away from the state (several lanes side by side, each used by one
// thread at a time). The bytes are those the state itself would produce for the same nonce.
class CipherLane {
 public:
  CipherLane();
  ~CipherLane();
  CipherLane(CipherLane&&) noexcept;
  CipherLane& operator=(CipherLane&&) noexcept;
  // As CipherState::encrypt and decrypt, under `nonce`.
  void encrypt(uint64_t nonce, std::span<const uint8_t> ad, std::span<const uint8_t> plaintext, uint8_t* out);
  base::Result<void> decrypt(uint64_t nonce, std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext, uint8_t* out);

 private:
  friend class CipherState;
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

class CipherState {
 public:
  CipherState();
  ~CipherState();
  CipherState(CipherState&&) noexcept;
  CipherState& operator=(CipherState&&) noexcept;
  void initializeKey(const Key32& k);
  bool hasKey() const { return hasKey_; }
  // out receives plaintext.size() + kTagSize bytes (may alias neither input).
  void encrypt(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext, uint8_t* out);
  // out receives ciphertext.size() - kTagSize bytes; fails on a bad tag.
  base::Result<void> decrypt(std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext, uint8_t* out);
  uint64_t nonce() const { return n_; }
  // For messages sealed or opened on lanes: the next `count` nonces, as `count` calls of encrypt
  // or decrypt would take them, and the state moves past them. Fails when they run out.
  base::Result<uint64_t> takeNonces(size_t count);
  // A lane under this state's key (which must be set).
  CipherLane lane() const;

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  bool hasKey_ = false;
  uint64_t n_ = 0;
};

class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocolName);
  void mixHash(std::span<const uint8_t> data);
  void mixKey(std::span<const uint8_t> ikm);
  std::vector<uint8_t> encryptAndHash(std::span<const uint8_t> plaintext);
  base::Result<std::vector<uint8_t>> decryptAndHash(std::span<const uint8_t> ciphertext);
  // The two transport ciphers: initiator-to-responder first.
  std::pair<CipherState, CipherState> split();
  const Key32& handshakeHash() const { return h_; }
  bool hasKey() const { return cipher_.hasKey(); }

 private:
  Key32 ck_{}, h_{};
  CipherState cipher_;
};

// HMAC-SHA256 based HKDF of the Noise framework with two outputs.
std::pair<Key32, Key32> hkdf2(const Key32& chainingKey, std::span<const uint8_t> ikm);

}  // namespace p2p::noise
