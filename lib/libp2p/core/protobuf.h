// Unsigned varints and a minimal Protocol Buffers writer and reader for the small messages of the
// libp2p protocols (identify, Noise payloads, envelopes). Only the wire types 0 (varint) and 2
// (length-delimited) are written; the reader skips fields of the other types. Standard encoding,
// so the bytes match any protobuf library's for the same message with fields in number order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace p2p {

void appendVarint(std::vector<uint8_t>& out, uint64_t v);
// Decodes a varint at the start of `in`; returns the value and the bytes used, or nothing when
// `in` is incomplete or the varint is longer than 10 bytes (9 for values above 2^63).
std::optional<std::pair<uint64_t, size_t>> decodeVarint(std::span<const uint8_t> in);

class PbWriter {
 public:
  void varint(uint32_t field, uint64_t v);
  void bytes(uint32_t field, std::span<const uint8_t> b);
  void string(uint32_t field, std::string_view s);
  const std::vector<uint8_t>& data() const { return out_; }
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

// Iterates over the fields of one message. next() returns false at the end or on malformed input
// (then error() is set).
class PbReader {
 public:
  explicit PbReader(std::span<const uint8_t> in) : in_(in) {}
  bool next();
  uint32_t field() const { return field_; }
  uint32_t wireType() const { return wire_; }
  uint64_t varintValue() const { return varint_; }
  std::span<const uint8_t> bytesValue() const { return bytes_; }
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

}  // namespace p2p
