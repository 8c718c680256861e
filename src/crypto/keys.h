// Block keys derived from content, and secure random bytes. Stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace tolm::crypto {

// The deployment setting that holds the key-derivation salt. Every agent of one network must use
// the same value, or equal data under equal deduplication keys stop giving equal keys.
inline constexpr const char* kKeyDerivationSaltVariable = "TOLM_KEY_DERIVATION_SALT";

// The 10-byte salt: TOLM_KEY_DERIVATION_SALT when set, else the built-in default. A setting that
// is not exactly 10 bytes long is an error.
base::Result<std::string> keyDerivationSalt();

// SHA-256 of `data` (32 bytes); "empty data" for empty input.
base::Result<std::vector<uint8_t>> GenerateKeyFromData(std::span<const uint8_t> data);

// SHA-256(dedupKey || SHA-256(data) || salt). Without a deduplication key (nullopt, as opposed
// to an empty one) 32 random bytes take its place for this one derivation, so the key is then
// random. Empty data or an empty deduplication key fail with "empty data or key".
base::Result<std::vector<uint8_t>> GenerateKeyFromDataAndDedupKey(std::span<const uint8_t> data,
                                                                  std::optional<std::span<const uint8_t>> dedupKey);

// `n` bytes from the secure random source; n <= 0 fails with "invalid length".
base::Result<std::vector<uint8_t>> GenerateRandomBytes(int64_t n);

}  // namespace tolm::crypto
