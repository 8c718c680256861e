/*
 * Appends MessagePack encodings to out_: a leading byte that gives the type, then big-endian
 * lengths or numbers, then the payload. integer() and uinteger() pick the shortest form by value,
 * while int8() to uint64() and the floats write a fixed width whatever the value. The header
 * methods write only a type and a count, so the caller must follow with that many bytes, elements
 * or pairs. Under options_.oldSpec, strings avoid the 8-bit length form and binary data goes out
 * as strings.
 */
#include "lib/base/msgpack/msgpack.h"

#include <bit>
#include <cstring>
#include <limits>

#include "lib/base/format.h"

// The encoding of values: the Writer's smallest forms of integers, lengths and headers.
namespace base::msgpack {

// ----- Writer -----

void Writer::putBE(uint64_t v, int n) {
  // Writes the low n bytes from the highest down: 300 in 2 bytes gives 01 2c.
  for (int i = n - 1; i >= 0; --i) put(static_cast<uint8_t>(v >> (8 * i)));
}

void Writer::nil() { put(0xc0); }
void Writer::boolean(bool b) { put(b ? 0xc3 : 0xc2); }

void Writer::uinteger(uint64_t v) {
  // Below 0x80 the byte is the value itself: 127 is 7f, 128 is cc 80.
  if (v < 0x80) put(static_cast<uint8_t>(v));
  else if (v <= 0xff) uint8(static_cast<uint8_t>(v));
  else if (v <= 0xffff) uint16(static_cast<uint16_t>(v));
  else if (v <= 0xffffffffULL) uint32(static_cast<uint32_t>(v));
  else uint64(v);
}

void Writer::integer(int64_t v) {
  if (v >= 0) return uinteger(static_cast<uint64_t>(v));
  // From -32 to -1 the two's complement byte is the whole encoding, e0 to ff; -33 takes d0 df.
  if (v >= -32) put(static_cast<uint8_t>(v));
  else if (v >= std::numeric_limits<int8_t>::min()) int8(static_cast<int8_t>(v));
  else if (v >= std::numeric_limits<int16_t>::min()) int16(static_cast<int16_t>(v));
  else if (v >= std::numeric_limits<int32_t>::min()) int32(static_cast<int32_t>(v));
  else int64(v);
}

void Writer::signedInteger(int64_t v) {
  // Values above 127 keep a signed type here, so 200 becomes d1 00 c8, where integer() writes cc
  // c8. Everything else has the same form in both.
  if (v > std::numeric_limits<int8_t>::max()) {
    if (v <= std::numeric_limits<int16_t>::max()) int16(static_cast<int16_t>(v));
    else if (v <= std::numeric_limits<int32_t>::max()) int32(static_cast<int32_t>(v));
    else int64(v);
    return;
  }
  integer(v);
}

void Writer::int8(int8_t v) {
  put(0xd0);
  putBE(static_cast<uint8_t>(v), 1);
}
void Writer::int16(int16_t v) {
  put(0xd1);
  putBE(static_cast<uint16_t>(v), 2);
}
void Writer::int32(int32_t v) {
  put(0xd2);
  putBE(static_cast<uint32_t>(v), 4);
}
void Writer::int64(int64_t v) {
  put(0xd3);
  putBE(static_cast<uint64_t>(v), 8);
}
void Writer::uint8(uint8_t v) {
  put(0xcc);
  put(v);
}
void Writer::uint16(uint16_t v) {
  put(0xcd);
  putBE(v, 2);
}
void Writer::uint32(uint32_t v) {
  put(0xce);
  putBE(v, 4);
}
void Writer::uint64(uint64_t v) {
  put(0xcf);
  putBE(v, 8);
}
void Writer::float32(float v) {
  put(0xca);
  putBE(std::bit_cast<uint32_t>(v), 4);
}
void Writer::float64(double v) {
  put(0xcb);
  putBE(std::bit_cast<uint64_t>(v), 8);
}

void Writer::strHeader(size_t n) {
  if (n < 32) put(static_cast<uint8_t>(0xa0 | n));
  else if (n <= 0xff && !options_.oldSpec) put(0xd9), put(static_cast<uint8_t>(n));
  else if (n <= 0xffff) put(0xda), putBE(n, 2);
  else put(0xdb), putBE(n, 4);
}

void Writer::binHeader(size_t n) {
  if (n <= 0xff) put(0xc4), put(static_cast<uint8_t>(n));
  else if (n <= 0xffff) put(0xc5), putBE(n, 2);
  else put(0xc6), putBE(n, 4);
}

void Writer::str(std::string_view s) {
  strHeader(s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

void Writer::bin(std::span<const uint8_t> b) {
  if (options_.oldSpec) strHeader(b.size());
  else binHeader(b.size());
  out_.insert(out_.end(), b.begin(), b.end());
}

void Writer::arrayHeader(uint32_t n) {
  if (n < 16) put(static_cast<uint8_t>(0x90 | n));
  else if (n <= 0xffff) put(0xdc), putBE(n, 2);
  else put(0xdd), putBE(n, 4);
}

void Writer::mapHeader(uint32_t n) {
  if (n < 16) put(static_cast<uint8_t>(0x80 | n));
  else if (n <= 0xffff) put(0xde), putBE(n, 2);
  else put(0xdf), putBE(n, 4);
}

void Writer::ext(int8_t type, std::span<const uint8_t> data) {
  size_t n = data.size();
  // For these five sizes the type byte implies the length, so none is written. Other sizes, zero
  // included, carry one: empty data gives c7 00 and then the extension type.
  switch (n) {
    case 1: put(0xd4); break;
    case 2: put(0xd5); break;
    case 4: put(0xd6); break;
    case 8: put(0xd7); break;
    case 16: put(0xd8); break;
    default:
      if (n <= 0xff) put(0xc7), put(static_cast<uint8_t>(n));
      else if (n <= 0xffff) put(0xc8), putBE(n, 2);
      else put(0xc9), putBE(n, 4);
  }
  put(static_cast<uint8_t>(type));
  out_.insert(out_.end(), data.begin(), data.end());
}

void Writer::timestamp(Timestamp t) {
  // The 4- and 8-byte timestamps get the fixed-size headers, the 12-byte one c7 0c.
  Ext e = timestampExt(t);
  ext(e.type, e.data);
}

// The bytes go out unchecked, so the caller must pass complete encoded values.
void Writer::raw(std::span<const uint8_t> encoded) { out_.insert(out_.end(), encoded.begin(), encoded.end()); }

}  // namespace base::msgpack
