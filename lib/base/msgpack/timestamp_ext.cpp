/*
 * Converts between a Timestamp and the big-endian data of its extension, choosing the layout by
 * value when encoding and by data length when decoding.
 */
#include "lib/base/msgpack/timestamp_ext.h"

#include "lib/base/format.h"

namespace base::msgpack {

Ext timestampExt(Timestamp t) {
  Ext e{kTimestampType, {}};
  auto be = [&](uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) e.data.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // Negative seconds, or seconds of 2^34 and more, don't fit the 34-bit field and need the 12-byte
  // form.
  if (t.seconds >= 0 && (static_cast<uint64_t>(t.seconds) >> 34) == 0) {
    // The seconds fill the low 34 bits, so when the upper 32 bits are all clear the nanoseconds
    // are zero and 4 bytes are enough. 1 s and 1 ns give 2^34 + 1, written as 00 00 00 04 00 00 00
    // 01.
    uint64_t v = (uint64_t{t.nanoseconds} << 34) | static_cast<uint64_t>(t.seconds);
    if ((v & 0xffffffff00000000ULL) == 0) be(v, 4);
    else be(v, 8);
  } else {
    be(t.nanoseconds, 4);
    be(static_cast<uint64_t>(t.seconds), 8);
  }
  return e;
}

namespace detail {

Result<Timestamp> parseTimestamp(int8_t type, std::span<const uint8_t> d) {
  if (type != kTimestampType) return fail(sprintf("msgpack: extension %d is not a timestamp", type));
  auto be = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | d[at + static_cast<size_t>(i)];
    return v;
  };
  Timestamp t;
  if (d.size() == 4) {
    t.seconds = static_cast<int64_t>(be(0, 4));
  } else if (d.size() == 8) {
    uint64_t v = be(0, 8);
    t.nanoseconds = static_cast<uint32_t>(v >> 34);
    t.seconds = static_cast<int64_t>(v & 0x3ffffffffULL);
  } else if (d.size() == 12) {
    t.nanoseconds = static_cast<uint32_t>(be(0, 4));
    t.seconds = static_cast<int64_t>(be(4, 8));
  } else {
    return fail(sprintf("msgpack: timestamp of %d bytes", d.size()));
  }
  // Both longer forms have room for more than 999999999: even the 30-bit field reaches 1073741823.
  if (t.nanoseconds >= 1000000000U) return fail(sprintf("msgpack: timestamp nanoseconds %d out of range", t.nanoseconds));
  return t;
}

}  // namespace detail
}  // namespace base::msgpack
