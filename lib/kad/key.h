// Positions in the Kademlia key space: every key and peer id is placed at the SHA-256 of its
// bytes, and closeness is the XOR of two positions read as a big-endian number.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "lib/multiformats/peer_id.h"

namespace kad {

using KadId = std::array<uint8_t, 32>;

KadId kadId(std::span<const uint8_t> key);
inline KadId kadId(const mf::PeerId& p) { return kadId(p.bytes()); }

KadId xorDistance(const KadId& a, const KadId& b);
// Number of leading bits `a` and `b` share (256 when equal).
int commonPrefixLen(const KadId& a, const KadId& b);
// True when `a` is strictly closer to `target` than `b`.
bool closer(const KadId& a, const KadId& b, const KadId& target);

}  // namespace kad
