/*
 * Hashes the bytes of a text with SHA-256 and writes each digest byte as two hex characters, high
 * half first, so 0x0A becomes "0a".
 */
#include "src/bytes/hashcid.h"

#include <openssl/sha.h>

namespace tolm::bytes {

std::string buildHashCID(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * SHA256_DIGEST_LENGTH, '0');
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace tolm::bytes
