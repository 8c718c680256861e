// The libp2p Noise handshake payload: identity key, its signature of the static key, and the
// extensions (the stream muxers offered). Decoding bounds every field.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "lib/libp2p/core/bytes.h"

namespace p2p::noise {

// The handshake payload, exposed for tests and fuzzing.
struct Payload {
  Bytes identityKey;
  Bytes identitySig;
  std::vector<std::string> streamMuxers;
};
Bytes encodePayload(const Payload& p);
Result<Payload> decodePayload(std::span<const uint8_t> in);

}  // namespace p2p::noise
