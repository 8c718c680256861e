/*
 * Signs a message with the private key of a key pair and returns the signature as Base64 text. The
 * key text is looked up by its hash in a small process-wide cache, parsed on a miss, then used by
 * OpenSSL for an RSA signature over SHA-256. If parsing or signing fails here, the whole job is
 * passed to crypto::Sign, so its result or error is what the caller sees.
 */
#include "src/api/tolmplatformv2/key_signer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "src/crypto/encoding.h"

namespace tolm::tolmplatformv2 {
namespace {

using Pkey = std::shared_ptr<EVP_PKEY>;

// On the arrival of a 17th key the whole map is emptied; signatures under way keep their keys
// alive through the shared pointer.
constexpr size_t kMaxKeys = 16;

std::mutex mu;
// SHA-256 of a private key's text -> its parsed key; guarded by mu. Emptied when full.
std::map<std::string, Pkey>& parsedKeys() {
  static auto* m = new std::map<std::string, Pkey>();  // lives for the whole process
  return *m;
}

// The map is keyed by this digest, so it holds no second copy of the private key's text.
std::string fingerprint(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), n);
}

// The RSA key of a Base64 PEM text holding PKCS#8 DER, or null.
Pkey parse(std::string_view base64Pem) {
  auto pem = crypto::base64Decode(base64Pem);
  if (!pem) return nullptr;
  auto block = crypto::pemDecodeFirst(std::string_view(reinterpret_cast<const char*>(pem->data()), pem->size()));
  // The block has its own bytes by now, so the decoded PEM can be wiped, also when no block was
  // found.
  OPENSSL_cleanse(pem->data(), pem->size());
  if (!block) return nullptr;
  const unsigned char* p = block->bytes.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(block->bytes.size()));
  // The parser moves p past what it read; bytes left over after the key make it invalid.
  const bool whole = info && p == block->bytes.data() + block->bytes.size();
  EVP_PKEY* key = whole ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  OPENSSL_cleanse(block->bytes.data(), block->bytes.size());
  // Freeing a null key is a no-op, so both failures share this branch.
  if (!key || !EVP_PKEY_is_a(key, "RSA")) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return Pkey(key, EVP_PKEY_free);
}

Pkey keyOf(const crypto::AsymmetricKeyPair& pair) {
  const std::string id = fingerprint(pair.PrivateKey);
  {
    std::lock_guard lock(mu);
    auto it = parsedKeys().find(id);
    if (it != parsedKeys().end()) return it->second;
  }
  // Parsing runs outside the lock so that other signers need not wait. Two threads may parse the
  // same key; emplace then keeps the first, and both results work.
  Pkey key = parse(pair.PrivateKey);
  if (!key) return nullptr;
  std::lock_guard lock(mu);
  if (parsedKeys().size() >= kMaxKeys) parsedKeys().clear();
  parsedKeys().emplace(id, key);
  return key;
}

bool signDigest(EVP_PKEY* key, std::string_view data, std::vector<uint8_t>& sig) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestSignInit_ex(md.get(), &pctx, "SHA256", nullptr, nullptr, key, nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return false;
  }
  size_t len = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // The first call just asks for the size; the second signs and may shorten len, hence the second
  // resize.
  if (EVP_DigestSign(md.get(), nullptr, &len, bytes, data.size()) != 1) return false;
  sig.resize(len);
  if (EVP_DigestSign(md.get(), sig.data(), &len, bytes, data.size()) != 1) return false;
  sig.resize(len);
  return true;
}

}  // namespace

base::Result<std::string> signWithPair(const base::Context& ctx, std::string_view message,
                                       const crypto::AsymmetricKeyPair& pair) {
  Pkey key = keyOf(pair);
  std::vector<uint8_t> sig;
  if (!key || !signDigest(key.get(), message, sig)) return crypto::Sign(ctx, message, pair);
  return crypto::base64Encode(sig);
}

}  // namespace tolm::tolmplatformv2
