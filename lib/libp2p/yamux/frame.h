// Yamux frame headers: 12 bytes of version, type, flags, stream id and length, big-endian.
#pragma once

#include <cstdint>
#include <span>

#include "lib/libp2p/core/bytes.h"

namespace p2p::yamux {

inline constexpr uint32_t kInitialWindow = 256 * 1024;

enum class FrameType : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };
enum Flags : uint16_t { SYN = 1, ACK = 2, FIN = 4, RST = 8 };

struct Header {
  uint8_t version = 0;
  FrameType type = FrameType::Data;
  uint16_t flags = 0;
  uint32_t streamId = 0;
  uint32_t length = 0;
};
void encodeHeader(const Header& h, uint8_t out[12]);
// Fails on an unknown version or type.
Result<Header> decodeHeader(const uint8_t in[12]);

}  // namespace p2p::yamux
