/*
 * Hashes data with SHA-256 and returns 1220 followed by the digest as 64 lowercase hex digits; any
 * other algorithm name yields an empty string.
 */
#include "src/utils/multihash.h"

#include <openssl/sha.h>

namespace tolm::utils {

std::string GenerateMultiHash(const base::Context&, std::string_view data, std::string_view algorithm) {
  if (algorithm != "sha256") return "";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "1220";
  for (unsigned char b : digest) out += {kHex[b >> 4], kHex[b & 15]};
  return out;
}

}  // namespace tolm::utils
