// Unsigned varints as multiformats use them: little-endian groups of 7 bits, the high bit set on
// every byte but the last. Values fit in 63 bits and take at most 9 bytes; readers reject longer,
// truncated and non-minimal encodings (a trailing 0x00 group), so every value has one encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/base/error.h"

namespace mf {

inline const base::Error ErrVarintTruncated = base::Error::sentinel("varint: buffer too short");
inline const base::Error ErrVarintOverflow = base::Error::sentinel("varint: value larger than 63 bits");
inline const base::Error ErrVarintNotMinimal = base::Error::sentinel("varint: not minimally encoded");

// Largest value the readers accept (2^63 - 1).
inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 63) - 1;

// Number of bytes `value` takes (1..10; values above kMaxVarint are never written by us).
size_t varintSize(uint64_t value);

// Appends the encoding of `value` to `out`. `value` must be at most kMaxVarint.
void appendVarint(std::vector<uint8_t>& out, uint64_t value);
std::vector<uint8_t> encodeVarint(uint64_t value);

struct VarintRead {
  uint64_t value = 0;
  size_t size = 0;  // bytes consumed
};

// Reads one varint from the front of `in`.
base::Result<VarintRead> readVarint(std::span<const uint8_t> in);

// Reads one varint from the front of `in` and advances `in` past it.
base::Result<uint64_t> consumeVarint(std::span<const uint8_t>& in);

}  // namespace mf
