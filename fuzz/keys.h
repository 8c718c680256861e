// Fixed keys for the seed corpora of the fuzz targets: the same bytes on every run.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib/libp2p/crypto/keys.h"

namespace tolm::fuzz {

// The Ed25519 key whose seed is 32 bytes of `n`.
inline p2p::crypto::PrivateKey fixedKey(uint8_t n) {
  std::vector<uint8_t> raw(32, n);
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
  size_t len = 32;
  raw.resize(64);
  if (!k || EVP_PKEY_get_raw_public_key(k, raw.data() + 32, &len) != 1) std::abort();
  EVP_PKEY_free(k);
  return p2p::crypto::PrivateKey::fromRaw(p2p::crypto::KeyType::Ed25519, raw).value();
}

}  // namespace tolm::fuzz
