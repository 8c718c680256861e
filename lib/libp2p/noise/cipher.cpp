/*
 * Wraps OpenSSL to supply the key agreement, hashing and authenticated encryption that a Noise
 * handshake and its transport stream run on. During the handshake, SymmetricState folds each
 * message into a running hash and each shared secret into a chaining key, and that hash is the
 * associated data of every sealed handshake message. Both peers must therefore make the same
 * mixing calls in the same order, or the next tag check fails. split() then turns the chaining key
 * into two CipherStates that count their own nonces. A CipherLane shares such a state's key but
 * counts nothing, so its nonces have to be reserved through takeNonces().
 */
#include "lib/libp2p/noise/cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>
#include <stdexcept>

#include "lib/base/random.h"

namespace p2p::noise {

// Sealing and opening each keep a context, so neither has to be keyed again per message. The raw
// key is kept as well because lane() keys new contexts from it, and it is wiped on destruction.
struct CipherState::Ctx {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  Key32 key{};
  ~Ctx() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    OPENSSL_cleanse(key.data(), key.size());
  }
};

struct CipherLane::Ctx {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  ~Ctx() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

namespace {
// Four zero bytes, then the counter in little-endian order: n = 258 (0x0102) gives 00 00 00 00 02
// 01 00 00 00 00 00 00.
void nonceBytes(uint64_t n, uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; i++) out[4 + i] = uint8_t(n >> (8 * i));
}

// One ChaCha20-Poly1305 seal under nonce n; `c` is keyed for encryption.
void seal(EVP_CIPHER_CTX* c, uint64_t n, std::span<const uint8_t> ad, std::span<const uint8_t> plaintext, uint8_t* out) {
  uint8_t iv[12];
  nonceBytes(n, iv);
  int len = 0;
  // The null cipher and key keep those set when the context was keyed; only the nonce changes.
  EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv);
  // A null output marks the bytes as associated data, which must go in before any plaintext.
  if (!ad.empty()) EVP_EncryptUpdate(c, nullptr, &len, ad.data(), int(ad.size()));
  EVP_EncryptUpdate(c, out, &len, plaintext.data(), int(plaintext.size()));
  int fin = 0;
  EVP_EncryptFinal_ex(c, out + len, &fin);
  // The tag exists only after the final call. It lands directly behind the ciphertext, which is as
  // long as the plaintext.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(kTagSize), out + plaintext.size());
}

// One open under nonce n; `c` is keyed for decryption. The caller checked the length.
bool open(EVP_CIPHER_CTX* c, uint64_t n, std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext, uint8_t* out) {
  uint8_t iv[12];
  nonceBytes(n, iv);
  size_t plen = ciphertext.size() - kTagSize;
  int len = 0;
  EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv);
  if (!ad.empty()) EVP_DecryptUpdate(c, nullptr, &len, ad.data(), int(ad.size()));
  // Plaintext reaches `out` before the tag is checked, so callers must discard it when this
  // function returns false.
  EVP_DecryptUpdate(c, out, &len, ciphertext.data(), int(plen));
  // The expected tag must be set before the final call, which does the comparison.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(kTagSize), const_cast<uint8_t*>(ciphertext.data() + plen));
  int fin = 0;
  return EVP_DecryptFinal_ex(c, out + len, &fin) == 1;
}

base::Error badTag() { return base::Error("noise: decryption failed (bad tag)"); }

Key32 sha256(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Key32 out;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  EVP_DigestUpdate(c, a.data(), a.size());
  EVP_DigestUpdate(c, b.data(), b.size());
  unsigned len = 32;
  EVP_DigestFinal_ex(c, out.data(), &len);
  EVP_MD_CTX_free(c);
  return out;
}

// Authenticates a followed by b, joined in one buffer because the one-shot HMAC call takes a
// single message.
Key32 hmac(const Key32& key, std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
  std::vector<uint8_t> msg(a.begin(), a.end());
  msg.insert(msg.end(), b.begin(), b.end());
  Key32 out;
  unsigned len = 32;
  HMAC(EVP_sha256(), key.data(), int(key.size()), msg.data(), msg.size(), out.data(), &len);
  return out;
}
}  // namespace

KeyPair KeyPair::generate() {
  Key32 priv;
  base::randomBytes(priv);
  return fromPrivate(priv);
}

KeyPair KeyPair::fromPrivate(const Key32& priv) {
  KeyPair kp;
  kp.priv = priv;
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(k, kp.pub.data(), &len);
  EVP_PKEY_free(k);
  return kp;
}

base::Result<Key32> dh(const Key32& priv, const Key32& pub) {
  EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
  Key32 out{};
  size_t len = 32;
  bool good = false;
  // A key OpenSSL rejected is null here and leaves `good` false; the free calls below accept null.
  if (mine && theirs) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(mine, nullptr);
    good = c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, theirs) == 1 &&
           EVP_PKEY_derive(c, out.data(), &len) == 1 && len == 32;
    EVP_PKEY_CTX_free(c);
  }
  EVP_PKEY_free(mine);
  EVP_PKEY_free(theirs);
  if (!good) return std::unexpected(base::Error("noise: key agreement failed"));
  return out;
}

CipherState::CipherState() : ctx_(std::make_unique<Ctx>()) {}
// Defaulted here rather than in the header because unique_ptr needs the complete Ctx to destroy
// it.
CipherState::~CipherState() = default;
CipherState::CipherState(CipherState&&) noexcept = default;
CipherState& CipherState::operator=(CipherState&&) noexcept = default;

// Restarts the nonce at 0, which is sound only because the key is new: repeating a nonce under one
// key breaks the cipher. Lanes made earlier keep the old key.
void CipherState::initializeKey(const Key32& k) {
  EVP_EncryptInit_ex(ctx_->enc, EVP_chacha20_poly1305(), nullptr, k.data(), nullptr);
  EVP_DecryptInit_ex(ctx_->dec, EVP_chacha20_poly1305(), nullptr, k.data(), nullptr);
  ctx_->key = k;
  hasKey_ = true;
  n_ = 0;
}

void CipherState::encrypt(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext, uint8_t* out) {
  if (n_ == UINT64_MAX) throw std::runtime_error("noise: nonce exhausted");
  seal(ctx_->enc, n_++, ad, plaintext, out);
}

base::Result<void> CipherState::decrypt(std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext, uint8_t* out) {
  if (ciphertext.size() < kTagSize) return std::unexpected(base::Error("noise: message shorter than its tag"));
  if (n_ == UINT64_MAX) return std::unexpected(base::Error("noise: nonce exhausted"));
  if (!open(ctx_->dec, n_, ad, ciphertext, out)) return std::unexpected(badTag());
  // The counter moves only after a message opens, so a failed one does not use up its nonce.
  n_++;
  return base::ok();
}

// Reserves [first, first + count). With n_ = 10 and count = 4 it returns 10 and the state goes on
// at 14. Comparing against the remaining distance avoids the overflow that n_ + count could have.
base::Result<uint64_t> CipherState::takeNonces(size_t count) {
  // UINT64_MAX itself is never used, as in encrypt and decrypt.
  if (count >= UINT64_MAX - n_) return std::unexpected(base::Error("noise: nonce exhausted"));
  uint64_t first = n_;
  n_ += count;
  return first;
}

// The lane gets the key as it is now and leaves n_ alone.
CipherLane CipherState::lane() const {
  CipherLane l;
  l.ctx_ = std::make_unique<CipherLane::Ctx>();
  EVP_EncryptInit_ex(l.ctx_->enc, EVP_chacha20_poly1305(), nullptr, ctx_->key.data(), nullptr);
  EVP_DecryptInit_ex(l.ctx_->dec, EVP_chacha20_poly1305(), nullptr, ctx_->key.data(), nullptr);
  return l;
}

// A default-constructed lane has no contexts; it can be used only after a lane from
// CipherState::lane() is moved into it.
CipherLane::CipherLane() = default;
CipherLane::~CipherLane() = default;
CipherLane::CipherLane(CipherLane&&) noexcept = default;
CipherLane& CipherLane::operator=(CipherLane&&) noexcept = default;

// Nothing here detects a repeated nonce; the caller must pass each one once per key and direction.
void CipherLane::encrypt(uint64_t nonce, std::span<const uint8_t> ad, std::span<const uint8_t> plaintext, uint8_t* out) {
  seal(ctx_->enc, nonce, ad, plaintext, out);
}

base::Result<void> CipherLane::decrypt(uint64_t nonce, std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext, uint8_t* out) {
  if (ciphertext.size() < kTagSize) return std::unexpected(base::Error("noise: message shorter than its tag"));
  if (!open(ctx_->dec, nonce, ad, ciphertext, out)) return std::unexpected(badTag());
  return base::ok();
}

// The first HMAC condenses the input under the chaining key; the next two expand the result, with
// out1 and a different final byte feeding out2. An empty ikm is valid, and split() relies on it.
std::pair<Key32, Key32> hkdf2(const Key32& chainingKey, std::span<const uint8_t> ikm) {
  Key32 temp = hmac(chainingKey, ikm);
  const uint8_t one = 1;
  Key32 out1 = hmac(temp, std::span(&one, 1));
  const uint8_t two = 2;
  Key32 out2 = hmac(temp, out1, std::span(&two, 1));
  return {out1, out2};
}

SymmetricState::SymmetricState(std::string_view name) {
  // A name of up to 32 bytes is used as it is, with the zeros h_ starts with as padding; a longer
  // one is hashed to fit.
  if (name.size() <= 32) {
    std::memcpy(h_.data(), name.data(), name.size());
  } else {
    h_ = sha256(std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()), {});
  }
  ck_ = h_;
}

void SymmetricState::mixHash(std::span<const uint8_t> data) { h_ = sha256(h_, data); }

// The old chaining key feeds the new one, so the cipher key depends on every secret mixed so far.
// Each call also restarts the cipher's nonce at 0.
void SymmetricState::mixKey(std::span<const uint8_t> ikm) {
  auto [ck, k] = hkdf2(ck_, ikm);
  ck_ = ck;
  cipher_.initializeKey(k);
}

// Before the first mixKey() the data passes through in clear but is still hashed. Afterwards it
// grows by the tag: a 32-byte static key becomes 48 bytes.
std::vector<uint8_t> SymmetricState::encryptAndHash(std::span<const uint8_t> plaintext) {
  std::vector<uint8_t> out;
  if (!cipher_.hasKey()) {
    out.assign(plaintext.begin(), plaintext.end());
  } else {
    out.resize(plaintext.size() + kTagSize);
    cipher_.encrypt(h_, plaintext, out.data());
  }
  mixHash(out);
  return out;
}

base::Result<std::vector<uint8_t>> SymmetricState::decryptAndHash(std::span<const uint8_t> ciphertext) {
  std::vector<uint8_t> out;
  if (!cipher_.hasKey()) {
    out.assign(ciphertext.begin(), ciphertext.end());
  } else {
    if (ciphertext.size() < kTagSize) return std::unexpected(base::Error("noise: handshake message too short"));
    out.resize(ciphertext.size() - kTagSize);
    if (auto r = cipher_.decrypt(h_, ciphertext, out.data()); !r) return std::unexpected(r.error());
  }
  // Hashes the bytes as received, matching what the sender hashed after sealing. It must follow
  // decryption, which needs the earlier h_ as associated data; a failed open returns before h_
  // changes.
  mixHash(ciphertext);
  return out;
}

// Both sides derive the same pair in the same order, so one must send with the first cipher and
// the other with the second.
std::pair<CipherState, CipherState> SymmetricState::split() {
  auto [k1, k2] = hkdf2(ck_, {});
  CipherState c1, c2;
  c1.initializeKey(k1);
  c2.initializeKey(k2);
  return {std::move(c1), std::move(c2)};
}

}  // namespace p2p::noise
