// The Noise handshake payload a peer sends (identity key, signature, muxer extension).
#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/libp2p/noise/payload.h"
#include "fuzz/fuzz.h"
#include "fuzz/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = p2p::noise::decodePayload(std::span<const uint8_t>(data, size));
  if (p) {
    auto back = p2p::noise::decodePayload(p2p::noise::encodePayload(*p));
    // A failed decode is tested first, which keeps the dereferences after it valid. The signature
    // is left out of the comparison.
    if (!back || back->identityKey != p->identityKey || back->streamMuxers != p->streamMuxers) __builtin_trap();
  }
  return 0;
}

using tolm::fuzz::bytesOf;
using tolm::fuzz::fixedKey;

std::vector<tolm::fuzz::Seed> tolm::fuzz::seeds() {
  auto key = fixedKey(1);
  // The signature covers the prefix alone, with no static key after it. That is enough here, as
  // the target only decodes and encodes payloads and calls no verification.
  p2p::noise::Payload p{.identityKey = key.publicKey().marshal(), .identitySig = key.sign(bytesOf("noise-libp2p-static-key:")).value(),
                        .streamMuxers = {"/yamux/1.0.0"}};
  return {{"payload", p2p::noise::encodePayload(p)}};
}
