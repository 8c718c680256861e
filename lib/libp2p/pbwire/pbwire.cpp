/*
 * Encodes and decodes protobuf fields and varint length prefixes over byte vectors. Writer appends
 * a key, the field number above three bits of wire type, and then the value; Reader moves one
 * position forward through the same layout in a span it does not own, so the bytes must outlive
 * it. DelimitedReader collects stream bytes until a whole prefixed message is there.
 */
#include "lib/libp2p/pbwire/pbwire.h"

namespace p2p::pbwire {

// The low seven bits go first, and a set top bit says that more follow: 300 gives 0xac 0x02.
void appendUvarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

std::optional<std::pair<uint64_t, size_t>> readUvarint(std::span<const uint8_t> in) {
  uint64_t v = 0;
  for (size_t i = 0; i < in.size() && i < 10; i++) {
    const uint64_t b = in[i];
    // Nine bytes supply 63 bits, so the tenth may add only bit 63; anything larger would be
    // shifted out unnoticed.
    if (i == 9 && b > 1) return std::nullopt;
    v |= (b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return std::pair{v, i + 1};
  }
  return std::nullopt;
}

Bytes delimit(std::span<const uint8_t> msg) {
  Bytes out;
  out.reserve(msg.size() + 3);
  appendUvarint(out, msg.size());
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

void Writer::varint(uint32_t field, uint64_t v) {
  appendUvarint(out_, uint64_t{field} << 3);
  appendUvarint(out_, v);
}

void Writer::bytes(uint32_t field, std::span<const uint8_t> b) {
  appendUvarint(out_, (uint64_t{field} << 3) | 2);
  appendUvarint(out_, b.size());
  out_.insert(out_.end(), b.begin(), b.end());
}

void Writer::string(uint32_t field, std::string_view s) {
  bytes(field, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

bool Reader::next() {
  if (failed_ || pos_ >= in_.size()) return false;
  auto fail = [&] {
    failed_ = true;
    return false;
  };
  auto key = readUvarint(in_.subspan(pos_));
  if (!key) return fail();
  pos_ += key->second;
  if ((key->first >> 3) == 0 || (key->first >> 3) > 0x1fffffff) return fail();
  field_ = static_cast<uint32_t>(key->first >> 3);
  wire_ = static_cast<uint32_t>(key->first & 7);
  switch (wire_) {
    case 0: {
      auto v = readUvarint(in_.subspan(pos_));
      if (!v) return fail();
      pos_ += v->second;
      varint_ = v->first;
      return true;
    }
    case 1:
    case 5: {
      size_t n = wire_ == 1 ? 8 : 4;
      if (in_.size() - pos_ < n) return fail();
      bytes_ = in_.subspan(pos_, n);
      pos_ += n;
      return true;
    }
    case 2: {
      auto len = readUvarint(in_.subspan(pos_));
      if (!len) return fail();
      pos_ += len->second;
      // Comparing with what remains, instead of adding to pos_, keeps a huge 64-bit length from
      // wrapping around.
      if (len->first > in_.size() - pos_) return fail();
      bytes_ = in_.subspan(pos_, static_cast<size_t>(len->first));
      pos_ += static_cast<size_t>(len->first);
      return true;
    }
    default: return fail();
  }
}

base::Result<std::optional<Bytes>> DelimitedReader::next() {
  auto len = readUvarint(buf_);
  if (!len) {
    // Ten bytes settle any varint, so a failure with that many means a bad prefix; with fewer,
    // more input may complete it.
    if (buf_.size() >= 10) return std::unexpected(ErrMalformed);
    return std::optional<Bytes>{};
  }
  // Tested before the body has arrived, so an oversized prefix fails at once. Nothing leaves buf_,
  // so calling again gives the same error.
  if (len->first > max_) return base::fail("message of " + std::to_string(len->first) + " bytes is too large");
  const size_t total = len->second + static_cast<size_t>(len->first);
  if (buf_.size() < total) return std::optional<Bytes>{};
  Bytes msg(buf_.begin() + static_cast<std::ptrdiff_t>(len->second), buf_.begin() + static_cast<std::ptrdiff_t>(total));
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(total));
  return std::optional<Bytes>{std::move(msg)};
}

}  // namespace p2p::pbwire
