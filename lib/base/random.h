// The one source of randomness: nonces, keys, ids and jitter. Cryptographically secure
// (OpenSSL's generator) unless a test seeds it for a fixed vector.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace base {

void randomBytes(std::span<uint8_t> out);
std::vector<uint8_t> randomBytes(size_t n);
// Uniform in [0, bound); bound > 0.
uint64_t randomBelow(uint64_t bound);

// Makes the source deterministic (seeded) for this process, or secure again with nullopt.
// Only for tests that need fixed vectors.
void seedRandomForTesting(std::optional<uint64_t> seed);

}  // namespace base
