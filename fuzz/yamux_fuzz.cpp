// Yamux frame headers from a peer.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/libp2p/yamux/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (size_t at = 0; at + 12 <= size; at += 12) {
    auto h = p2p::yamux::decodeHeader(data + at);
    if (!h) continue;
    uint8_t again[12];
    p2p::yamux::encodeHeader(*h, again);
    if (std::memcmp(again, data + at, 12) != 0) __builtin_trap();
  }
  return 0;
}
