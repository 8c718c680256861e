#include "src/crypto/aes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "src/crypto/openssl_error.h"

namespace tolm::crypto {
namespace {

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

const EVP_CIPHER* aes256gcm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

const EVP_MD* md5() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

constexpr size_t kStep = 1 << 30;  // EVP takes int lengths

// The nonce comes from the plaintext on purpose: equal plaintexts under equal keys must give
// equal ciphertexts, because deduplication finds equal blocks by their bytes and stored records
// were written this way. Keys are derived from the content they encrypt, so a nonce repeats only
// together with its plaintext.
base::Result<void> nonceOf(std::span<const uint8_t> plaintext, uint8_t* nonce) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  if (!md5() || EVP_Digest(plaintext.data(), plaintext.size(), digest, &digestLen, md5(), nullptr) != 1)
    return base::fail(openSslError("md5"));
  std::copy(digest, digest + kGcmNonceSize, nonce);
  return base::ok();
}

// Encrypts `plaintext` to `dst` (which may be the plaintext itself) under `nonce`, then writes the
// tag after the ciphertext.
base::Result<void> seal(std::span<const uint8_t> key, const uint8_t* nonce, const uint8_t* plaintext, size_t size,
                        uint8_t* dst) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !aes256gcm() || EVP_EncryptInit_ex2(ctx.get(), aes256gcm(), key.data(), nonce, nullptr) != 1)
    return base::fail(openSslError("aes-gcm"));
  for (size_t off = 0; off < size; off += kStep) {
    const int n = static_cast<int>(std::min(kStep, size - off));
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), dst + off, &written, plaintext + off, n) != 1)
      return base::fail(openSslError("aes-gcm"));
  }
  int written = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), dst + size, &written) != 1) return base::fail(openSslError("aes-gcm"));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, dst + size) != 1)
    return base::fail(openSslError("aes-gcm"));
  return base::ok();
}

}  // namespace

base::Result<std::vector<uint8_t>> EncryptData(std::span<const uint8_t> key, std::span<const uint8_t> plaintext) {
  if (key.size() != 32) return base::fail(InvalidKeySize);
  if (plaintext.empty()) return std::vector<uint8_t>{};
  std::vector<uint8_t> out(kGcmNonceSize + plaintext.size() + kGcmTagSize);
  if (auto n = nonceOf(plaintext, out.data()); !n) return std::unexpected(n.error());
  if (auto s = seal(key, out.data(), plaintext.data(), plaintext.size(), out.data() + kGcmNonceSize); !s)
    return std::unexpected(s.error());
  return out;
}

base::Result<void> EncryptDataAfterNonceRoom(std::span<const uint8_t> key, std::vector<uint8_t>& data) {
  if (key.size() != 32) return base::fail(InvalidKeySize);
  if (data.size() < kGcmNonceSize) return base::fail("aes-gcm: no room for the nonce before the plaintext");
  const size_t size = data.size() - kGcmNonceSize;
  if (size == 0) {
    data.clear();  // as EncryptData: nothing in, nothing out
    return base::ok();
  }
  uint8_t nonce[kGcmNonceSize];
  if (auto n = nonceOf({data.data() + kGcmNonceSize, size}, nonce); !n) return std::unexpected(n.error());
  data.resize(kGcmNonceSize + size + kGcmTagSize);
  uint8_t* body = data.data() + kGcmNonceSize;
  if (auto s = seal(key, nonce, body, size, body); !s) {
    data.resize(kGcmNonceSize + size);
    return std::unexpected(s.error());
  }
  std::copy(nonce, nonce + kGcmNonceSize, data.begin());
  return base::ok();
}

base::Result<std::vector<uint8_t>> DecryptCipherData(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return DecryptCipherPieces(key, std::span(&data, 1));
}

namespace {

// The plaintext length of the bytes of `pieces`: 0 for none, or an error for too few to hold a
// nonce and a tag.
base::Result<size_t> plaintextLength(std::span<const uint8_t> key, std::span<const std::span<const uint8_t>> pieces) {
  if (key.size() != 32) return base::fail(InvalidKeySize);
  size_t total = 0;
  for (const auto& piece : pieces) total += piece.size();
  if (total == 0) return size_t{0};
  if (total < kGcmNonceSize + kGcmTagSize) return base::fail(ErrCiphertextTooShort);
  return total - kGcmNonceSize - kGcmTagSize;
}

// Decrypts the n plaintext bytes of `pieces` (n from plaintextLength, at least 1) into `out`.
base::Result<void> decryptPiecesInto(std::span<const uint8_t> key, std::span<const std::span<const uint8_t>> pieces,
                                     size_t n, uint8_t* out) {
  const size_t total = n + kGcmNonceSize + kGcmTagSize;
  // The nonce, ciphertext and tag as ranges of the whole, each taken from the pieces it spans.
  const auto visit = [&](size_t from, size_t to, const auto& use) -> bool {
    size_t at = 0;
    for (const auto& piece : pieces) {
      const size_t begin = std::max(from, at), end = std::min(to, at + piece.size());
      if (begin < end && !use(piece.data() + (begin - at), end - begin)) return false;
      at += piece.size();
      if (at >= to) break;
    }
    return true;
  };
  uint8_t nonce[kGcmNonceSize];
  uint8_t tag[kGcmTagSize];
  uint8_t* into = nonce;
  visit(0, kGcmNonceSize, [&](const uint8_t* p, size_t len) { into = std::copy(p, p + len, into); return true; });
  into = tag;
  visit(total - kGcmTagSize, total, [&](const uint8_t* p, size_t len) { into = std::copy(p, p + len, into); return true; });

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !aes256gcm() || EVP_DecryptInit_ex2(ctx.get(), aes256gcm(), key.data(), nonce, nullptr) != 1)
    return base::fail(openSslError("aes-gcm"));
  uint8_t* dst = out;
  const bool decrypted = visit(kGcmNonceSize, kGcmNonceSize + n, [&](const uint8_t* p, size_t len) {
    for (size_t off = 0; off < len; off += kStep) {
      int written = 0;
      if (EVP_DecryptUpdate(ctx.get(), dst, &written, p + off, static_cast<int>(std::min(kStep, len - off))) != 1)
        return false;
      dst += written;
    }
    return true;
  });
  if (!decrypted) return base::fail(openSslError("aes-gcm"));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag) != 1)
    return base::fail(openSslError("aes-gcm"));
  int written = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), dst, &written) != 1) {
    OPENSSL_cleanse(out, n);
    return base::fail(ErrMessageAuthentication);
  }
  return base::ok();
}

}  // namespace

base::Result<std::vector<uint8_t>> DecryptCipherPieces(std::span<const uint8_t> key,
                                                       std::span<const std::span<const uint8_t>> pieces) {
  auto n = plaintextLength(key, pieces);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return std::vector<uint8_t>{};
  std::vector<uint8_t> out(*n);
  if (auto done = decryptPiecesInto(key, pieces, *n, out.data()); !done) return std::unexpected(done.error());
  return out;
}

base::Result<size_t> DecryptCipherPiecesInto(std::span<const uint8_t> key,
                                             std::span<const std::span<const uint8_t>> pieces, std::span<uint8_t> out) {
  auto n = plaintextLength(key, pieces);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return size_t{0};
  if (*n > out.size()) return base::fail(ErrPlaintextPlaceTooSmall);
  if (auto done = decryptPiecesInto(key, pieces, *n, out.data()); !done) return std::unexpected(done.error());
  return *n;
}

}  // namespace tolm::crypto
