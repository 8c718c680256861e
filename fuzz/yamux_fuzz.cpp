// Yamux frame headers from a peer.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/libp2p/yamux/frame.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Reads the input as headers back to back, without skipping payloads. A tail shorter than 12
  // bytes is ignored: 30 bytes give headers at 0 and 12. Adding to at, not subtracting from size,
  // keeps short inputs from wrapping around.
  for (size_t at = 0; at + 12 <= size; at += 12) {
    auto h = p2p::yamux::decodeHeader(data + at);
    if (!h) continue;
    uint8_t again[12];
    p2p::yamux::encodeHeader(*h, again);
    // Byte equality means that an accepted header may hold nothing the decoder drops or
    // normalizes.
    if (std::memcmp(again, data + at, 12) != 0) __builtin_trap();
  }
  return 0;
}

using tolm::fuzz::bytesOf;

std::vector<tolm::fuzz::Seed> tolm::fuzz::seeds() {
  std::vector<uint8_t> frames(24);
  p2p::yamux::encodeHeader({.type = p2p::yamux::FrameType::WindowUpdate, .flags = p2p::yamux::SYN, .streamId = 1,
                            .length = p2p::yamux::kInitialWindow},
                           frames.data());
  p2p::yamux::encodeHeader({.type = p2p::yamux::FrameType::Data, .streamId = 1, .length = 5}, frames.data() + 12);
  return {{"open-and-data", frames}};
}
