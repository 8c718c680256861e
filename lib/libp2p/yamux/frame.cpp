/*
 * Converts between a Header and its 12 wire bytes, shifting byte by byte so the host's byte order
 * does not matter. Flags, stream id and length pass through unjudged.
 */
#include "lib/libp2p/yamux/frame.h"

#include <string>

namespace p2p::yamux {

namespace {
Error frameError(std::string text) { return Error::withCause("yamux: " + text, ErrProtocol); }
}  // namespace

void encodeHeader(const Header& h, uint8_t out[12]) {
  out[0] = h.version;
  out[1] = uint8_t(h.type);
  out[2] = uint8_t(h.flags >> 8);
  out[3] = uint8_t(h.flags);
  // The highest byte goes first: stream id 0x01020304 becomes 01 02 03 04.
  for (int i = 0; i < 4; i++) out[4 + i] = uint8_t(h.streamId >> (24 - 8 * i));
  for (int i = 0; i < 4; i++) out[8 + i] = uint8_t(h.length >> (24 - 8 * i));
}

Result<Header> decodeHeader(const uint8_t in[12]) {
  Header h;
  h.version = in[0];
  if (h.version != 0) return std::unexpected(frameError("unknown version " + std::to_string(h.version)));
  // Checked before the cast, so a decoded type is one of the enumerators.
  if (in[1] > 3) return std::unexpected(frameError("unknown frame type " + std::to_string(in[1])));
  h.type = FrameType(in[1]);
  h.flags = uint16_t(in[2] << 8 | in[3]);
  h.streamId = uint32_t(in[4]) << 24 | uint32_t(in[5]) << 16 | uint32_t(in[6]) << 8 | in[7];
  h.length = uint32_t(in[8]) << 24 | uint32_t(in[9]) << 16 | uint32_t(in[10]) << 8 | in[11];
  return h;
}

}  // namespace p2p::yamux
