/*
 * Derives 32-byte keys from content with SHA-256 and supplies random bytes. GenerateKeyFromData
 * hashes the data alone, while GenerateKeyFromDataAndDedupKey hashes a deduplication key, the
 * digest of the data and the salt in one go. The salt is read from the environment at each such
 * derivation, so a bad setting shows up there as an error.
 */
#include "src/crypto/keys.h"

#include <openssl/sha.h>

#include <cstdlib>

#include "lib/base/format.h"
#include "lib/base/random.h"

namespace tolm::crypto {

base::Result<std::string> keyDerivationSalt() {
  // A variable set to empty text counts as unset, so the default applies instead of a length
  // error.
  if (const char* v = std::getenv(kKeyDerivationSaltVariable); v && *v) {
    std::string salt(v);
    if (salt.size() != 10)
      return base::fail(base::sprintf("%s must be exactly 10 bytes long, not %d", kKeyDerivationSaltVariable, salt.size()));
    return salt;
  }
  // The default is put together at run time from its two parts.
  std::string salt = "tolmkdf:";
  // 8 + 2 = 10 bytes, the length the setting must have too.
  salt += "v1";
  return salt;
}

base::Result<std::vector<uint8_t>> GenerateKeyFromData(std::span<const uint8_t> data) {
  if (data.empty()) return base::fail("empty data");
  std::vector<uint8_t> key(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), key.data());
  return key;
}

base::Result<std::vector<uint8_t>> GenerateKeyFromDataAndDedupKey(std::span<const uint8_t> data,
                                                                  std::optional<std::span<const uint8_t>> dedupKey) {
  std::vector<uint8_t> randomKey;
  // randomKey lives outside this block because dedupKey becomes a view of it and is read until the
  // hash input is built.
  if (!dedupKey) {
    auto r = GenerateRandomBytes(32);
    if (!r) return std::unexpected(base::Error::withCause(base::sprintf("unable to generate dedup key: %s", r.error()), r.error()));
    randomKey = std::move(*r);
    dedupKey = std::span<const uint8_t>(randomKey);
  }
  if (data.empty() || dedupKey->empty()) return base::fail("empty data or key");
  auto salt = keyDerivationSalt();
  if (!salt) return std::unexpected(salt.error());

  unsigned char dataHash[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), dataHash);
  std::vector<uint8_t> input;
  input.reserve(dedupKey->size() + sizeof dataHash + salt->size());
  input.insert(input.end(), dedupKey->begin(), dedupKey->end());
  input.insert(input.end(), dataHash, dataHash + sizeof dataHash);
  input.insert(input.end(), salt->begin(), salt->end());
  std::vector<uint8_t> key(SHA256_DIGEST_LENGTH);
  SHA256(input.data(), input.size(), key.data());
  return key;
}

base::Result<std::vector<uint8_t>> GenerateRandomBytes(int64_t n) {
  // Checked before the cast, which would turn -1 into a huge size_t.
  if (n <= 0) return base::fail("invalid length");
  return base::randomBytes(static_cast<size_t>(n));
}

}  // namespace tolm::crypto
