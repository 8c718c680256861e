/*
 * Hashes keys to their positions and compares positions byte by byte from the most significant
 * end.
 */
#include "lib/kad/key.h"

#include <bit>
#include <cstring>

#include "lib/multiformats/multihash.h"

namespace kad {

KadId kadId(std::span<const uint8_t> key) {
  auto h = mf::sha256(key);
  KadId out;
  std::memcpy(out.data(), h.data(), out.size());
  return out;
}

KadId xorDistance(const KadId& a, const KadId& b) {
  KadId d;
  for (size_t i = 0; i < d.size(); i++) d[i] = a[i] ^ b[i];
  return d;
}

int commonPrefixLen(const KadId& a, const KadId& b) {
  for (size_t i = 0; i < a.size(); i++) {
    uint8_t x = a[i] ^ b[i];
    // Bytes that first differ at index 2 with XOR 0x10 give 16 + 3 = 19.
    if (x != 0) return static_cast<int>(i * 8) + std::countl_zero(x);
  }
  return 256;
}

bool closer(const KadId& a, const KadId& b, const KadId& target) {
  for (size_t i = 0; i < a.size(); i++) {
    uint8_t da = a[i] ^ target[i], db = b[i] ^ target[i];
    // The first differing byte decides; equal distances give false both ways.
    if (da != db) return da < db;
  }
  return false;
}

}  // namespace kad
