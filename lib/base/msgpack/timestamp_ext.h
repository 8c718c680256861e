// The timestamp extension (type -1) in its three sizes: 4 bytes of seconds, 8 bytes of 30-bit
// nanoseconds and 34-bit seconds, or 12 bytes of 32-bit nanoseconds and 64-bit seconds. Its
// encoding (timestampExt, in msgpack.h) takes the smallest that holds the time; its decoding,
// shared by Reader::readTimestamp and Value::asTimestamp, is declared here.
#pragma once

#include <cstdint>
#include <span>

#include "lib/base/msgpack/msgpack.h"

namespace base::msgpack::detail {

// The time in an extension's data; fails on another extension type, another size, or
// nanoseconds of a second or more.
Result<Timestamp> parseTimestamp(int8_t type, std::span<const uint8_t> d);

}  // namespace base::msgpack::detail
