/*
 * Encodes and decodes protobuf messages on a base of varints. The writer appends each field's tag
 * and value to one buffer; the reader moves a position through a borrowed span, one field per
 * next() call, and its accessors describe the field read last.
 */
#include "lib/libp2p/core/protobuf.h"

namespace p2p {

// Low seven bits go first, with the high bit set on each byte but the last: 300 becomes 0xAC 0x02,
// and 0 still takes one byte.
void appendVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(uint8_t(v | 0x80));
    v >>= 7;
  }
  out.push_back(uint8_t(v));
}

std::optional<std::pair<uint64_t, size_t>> decodeVarint(std::span<const uint8_t> in) {
  uint64_t v = 0;
  for (size_t i = 0; i < in.size() && i < 10; i++) {
    uint64_t b = in[i];
    // Nine bytes carry 63 bits, so the tenth may add just bit 63; a larger value would overflow.
    if (i == 9 && b > 1) return std::nullopt;
    v |= (b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return std::make_pair(v, i + 1);
  }
  return std::nullopt;
}

void PbWriter::varint(uint32_t field, uint64_t v) {
  appendVarint(out_, uint64_t(field) << 3);
  appendVarint(out_, v);
}

void PbWriter::bytes(uint32_t field, std::span<const uint8_t> b) {
  appendVarint(out_, (uint64_t(field) << 3) | 2);
  appendVarint(out_, b.size());
  out_.insert(out_.end(), b.begin(), b.end());
}

void PbWriter::string(uint32_t field, std::string_view s) {
  bytes(field, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

bool PbReader::next() {
  if (failed_ || pos_ >= in_.size()) return false;
  auto key = decodeVarint(in_.subspan(pos_));
  // Field numbers run from 1 to 2^29-1. A failure sticks: later calls return false at once.
  if (!key || (key->first >> 3) == 0 || (key->first >> 3) > 0x1fffffff) return failed_ = true, false;
  pos_ += key->second;
  field_ = uint32_t(key->first >> 3);
  wire_ = uint32_t(key->first & 7);
  switch (wire_) {
    case 0: {
      auto v = decodeVarint(in_.subspan(pos_));
      if (!v) return failed_ = true, false;
      varint_ = v->first;
      pos_ += v->second;
      return true;
    }
    case 1:
      if (in_.size() - pos_ < 8) return failed_ = true, false;
      bytes_ = in_.subspan(pos_, 8);
      pos_ += 8;
      return true;
    case 2: {
      auto n = decodeVarint(in_.subspan(pos_));
      if (!n) return failed_ = true, false;
      pos_ += n->second;
      // Comparing with the remaining size avoids computing pos_ + length, which a huge length
      // could wrap.
      if (n->first > in_.size() - pos_) return failed_ = true, false;
      bytes_ = in_.subspan(pos_, size_t(n->first));
      pos_ += size_t(n->first);
      return true;
    }
    case 5:
      if (in_.size() - pos_ < 4) return failed_ = true, false;
      bytes_ = in_.subspan(pos_, 4);
      pos_ += 4;
      return true;
    default:
      return failed_ = true, false;
  }
}

}  // namespace p2p
