/*
 * Encodes and decodes varints; consumeVarint wraps readVarint and moves the caller's span only on
 * success.
 */
#include "lib/multiformats/varint.h"

namespace mf {

size_t varintSize(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// 300 is written as AC 02: its low seven bits, 0x2C, with the high bit set, then 300 >> 7 = 2.
void appendVarint(std::vector<uint8_t>& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value) | 0x80);
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

std::vector<uint8_t> encodeVarint(uint64_t value) {
  std::vector<uint8_t> out;
  appendVarint(out, value);
  return out;
}

base::Result<VarintRead> readVarint(std::span<const uint8_t> in) {
  uint64_t value = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    if (i == 9) return std::unexpected(ErrVarintOverflow);
    const uint8_t b = in[i];
    value |= uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) {
      // 80 00 would be a second spelling of zero; a lone 00 is valid.
      if (b == 0 && i > 0) return std::unexpected(ErrVarintNotMinimal);
      return VarintRead{value, i + 1};
    }
  }
  // Nine bytes that all ask for more already exceed 63 bits, so more input could not help.
  if (in.size() >= 9) return std::unexpected(ErrVarintOverflow);
  return std::unexpected(ErrVarintTruncated);
}

base::Result<uint64_t> consumeVarint(std::span<const uint8_t>& in) {
  auto r = readVarint(in);
  if (!r) return std::unexpected(r.error());
  in = in.subspan(r->size);
  return r->value;
}

}  // namespace mf
