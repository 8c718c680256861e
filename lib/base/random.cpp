/*
 * Fills byte buffers from a seeded Mersenne Twister if one is set, else from OpenSSL, and draws
 * bounded integers from those bytes.
 */
#include "lib/base/random.h"

#include <openssl/rand.h>

#include <mutex>
#include <random>
#include <stdexcept>

namespace base {
namespace {
std::mutex mu;
std::optional<std::mt19937_64> seeded;  // guarded by mu
}  // namespace

void randomBytes(std::span<uint8_t> out) {
  {
    // Held for the whole seeded fill, so concurrent callers don't interleave within a buffer.
    std::lock_guard lock(mu);
    if (seeded) {
      for (auto& b : out) b = static_cast<uint8_t>((*seeded)());
      return;
    }
  }
  if (!out.empty() && RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw std::runtime_error("random source failed");
  }
}

std::vector<uint8_t> randomBytes(size_t n) {
  std::vector<uint8_t> v(n);
  randomBytes(v);
  return v;
}

uint64_t randomBelow(uint64_t bound) {
  if (bound == 0) throw std::invalid_argument("randomBelow: zero bound");
  // The limit is a multiple of bound; draws at or above it are retried, since they would favour
  // small remainders. For bound 10 the top six values are dropped.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    uint64_t v = 0;
    randomBytes(std::span(reinterpret_cast<uint8_t*>(&v), sizeof v));
    if (v < limit) return v % bound;
  }
}

void seedRandomForTesting(std::optional<uint64_t> seed) {
  std::lock_guard lock(mu);
  if (seed) {
    seeded.emplace(*seed);
  } else {
    seeded.reset();
  }
}

}  // namespace base
