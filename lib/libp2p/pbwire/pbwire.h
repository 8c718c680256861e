// A minimal Protocol Buffers writer and reader for the small messages of the libp2p protocols
// (identify, Noise payloads, signed envelopes, relay, hole punching, AutoNAT, pubsub, bitswap), and
// the unsigned-varint length prefix those protocols put before each message. Only wire types 0
// (varint) and 2 (length-delimited) are written; the reader also steps over fields of types 1 and 5
// and refuses the others. Standard encoding: fields are written in the order given, so writing them
// in number order gives the bytes any protobuf library writes for the same message. Plain values;
// no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace p2p::pbwire {

using Bytes = std::vector<uint8_t>;

inline const base::Error ErrMalformed = base::Error::sentinel("malformed protobuf message");

class Writer {
 public:
  void varint(uint32_t field, uint64_t v);
  void bytes(uint32_t field, std::span<const uint8_t> b);
  void string(uint32_t field, std::string_view s);
  const Bytes& data() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

// Iterates over the fields of one message: `while (r.next()) {...}`, then check failed(). next()
// returns false at the end or on malformed input (a bad key or varint, a field number of 0 or above
// 2^29-1, a field running past the end, wire types 3, 4, 6, 7); failed() tells the two apart.
// bytesValue() is the payload of a length-delimited field, or the raw 8 or 4 bytes of a fixed one.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  bool next();
  uint32_t field() const { return field_; }
  uint32_t wireType() const { return wire_; }
  uint64_t varintValue() const { return varint_; }
  std::span<const uint8_t> bytesValue() const { return bytes_; }
  Bytes bytesCopy() const { return Bytes(bytes_.begin(), bytes_.end()); }
  std::string stringValue() const { return std::string(bytes_.begin(), bytes_.end()); }
  bool failed() const { return failed_; }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  uint32_t field_ = 0, wire_ = 0;
  uint64_t varint_ = 0;
  std::span<const uint8_t> bytes_;
  bool failed_ = false;
};

// Appends an unsigned varint.
void appendUvarint(Bytes& out, uint64_t v);
// Decodes an unsigned varint at the start of `in`: the value and its length, or nothing when `in`
// is incomplete or the varint does not fit 64 bits (longer than 10 bytes, or a 10th byte above 1).
std::optional<std::pair<uint64_t, size_t>> readUvarint(std::span<const uint8_t> in);
// `msg` with its varint length prefix.
Bytes delimit(std::span<const uint8_t> msg);

// Splits length-prefixed messages out of a byte stream. feed() adds received bytes; next() gives
// the next whole message, nothing while it is incomplete, or an error once a prefix announces more
// than `maxSize` bytes (the stream is then unusable).
class DelimitedReader {
 public:
  explicit DelimitedReader(size_t maxSize) : max_(maxSize) {}
  void feed(std::span<const uint8_t> data) { buf_.insert(buf_.end(), data.begin(), data.end()); }
  base::Result<std::optional<Bytes>> next();
  // Bytes received after the last whole message (the start of a relayed stream, for example).
  Bytes takeRest() { return std::exchange(buf_, {}); }

 private:
  size_t max_;
  Bytes buf_;
};

}  // namespace p2p::pbwire
