/*
 * Encodes and decodes the DHT message as protobuf by hand. Nested peers and records are encoded
 * into their own byte strings and embedded as length-delimited fields. Decoding calls nextField in
 * a loop, which moves the caller's span past one field each time and returns nothing at the end;
 * the field's bytes still point into the input, so the decoders copy what they keep. A structural
 * error inside a nested entry fails the whole message.
 */
#include "lib/kad/message.h"

#include "lib/multiformats/varint.h"

namespace kad {
namespace {

// Minimal protobuf writer/reader for the wire types this message uses.
void putTag(Bytes& out, uint32_t field, uint32_t wire) { mf::appendVarint(out, (uint64_t{field} << 3) | wire); }

void putVarint(Bytes& out, uint32_t field, uint64_t v) {
  putTag(out, field, 0);
  mf::appendVarint(out, v);
}

// Field 2 holding "ab" becomes 12 02 61 62: the tag is 2 << 3 | 2, followed by the length and the
// bytes.
void putBytes(Bytes& out, uint32_t field, std::span<const uint8_t> b) {
  putTag(out, field, 2);
  mf::appendVarint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

// `varint` is set for wire type 0 and `bytes` for wire type 2; the fixed-width types are skipped
// and set neither. `bytes` is valid only as long as the input buffer.
struct Field {
  uint32_t number = 0;
  uint32_t wire = 0;
  uint64_t varint = 0;
  std::span<const uint8_t> bytes;
};

// Reads the next field of `in`; returns nothing at the end, an error on malformed input.
Result<std::optional<Field>> nextField(std::span<const uint8_t>& in) {
  if (in.empty()) return std::optional<Field>{};
  auto tag = mf::consumeVarint(in);
  if (!tag) return std::unexpected(ErrMalformedMessage);
  Field f;
  f.number = static_cast<uint32_t>(*tag >> 3);
  f.wire = static_cast<uint32_t>(*tag & 7);
  if (f.number == 0) return std::unexpected(ErrMalformedMessage);
  switch (f.wire) {
    case 0: {
      auto v = mf::consumeVarint(in);
      // The fallback reads the same bytes again, so it relies on consumeVarint leaving `in`
      // unmoved when it fails.
      if (!v) {
        // Negative int32 values are sent as 10-byte varints above 2^63.
        if (in.size() >= 10 && (in[9] & 0x80) == 0) {
          uint64_t x = 0;
          // Nine groups fill bits 0 to 62 and the tenth supplies bit 63, so nine ff bytes and 01
          // give all 64 bits set, which is -1.
          for (int i = 0; i < 10; i++) x |= uint64_t(in[i] & 0x7f) << (7 * i);
          f.varint = x;
          in = in.subspan(10);
          break;
        }
        return std::unexpected(ErrMalformedMessage);
      }
      f.varint = *v;
      break;
    }
    case 1:
      if (in.size() < 8) return std::unexpected(ErrMalformedMessage);
      in = in.subspan(8);
      break;
    case 5:
      if (in.size() < 4) return std::unexpected(ErrMalformedMessage);
      in = in.subspan(4);
      break;
    case 2: {
      auto n = mf::consumeVarint(in);
      // The length comes from the peer and must be checked against what is left before subspan
      // uses it.
      if (!n || *n > in.size()) return std::unexpected(ErrMalformedMessage);
      f.bytes = in.subspan(0, *n);
      in = in.subspan(*n);
      break;
    }
    default:
      // Groups (3 and 4) and the undefined types 6 and 7 carry no length to skip by, so decoding
      // cannot go on.
      return std::unexpected(ErrMalformedMessage);
  }
  return std::optional<Field>{f};
}

Bytes encodePeer(const PeerInfo& p) {
  Bytes out;
  putBytes(out, 1, p.id.bytes());
  for (const auto& a : p.addrs) putBytes(out, 2, a.bytes());
  // Left out when 0, which decodes back to the same default.
  if (p.connection != ConnectionType::NotConnected) putVarint(out, 3, static_cast<uint64_t>(p.connection));
  return out;
}

Bytes encodeRecord(const Record& r) {
  Bytes out;
  if (!r.key.empty()) putBytes(out, 1, r.key);
  if (!r.value.empty()) putBytes(out, 2, r.value);
  if (!r.timeReceived.empty()) {
    putBytes(out, 5, std::span(reinterpret_cast<const uint8_t*>(r.timeReceived.data()), r.timeReceived.size()));
  }
  return out;
}

// A peer entry, or nothing when its id is unreadable (the entry is then dropped).
Result<std::optional<PeerInfo>> decodePeer(std::span<const uint8_t> in) {
  PeerInfo p;
  bool idOk = false;
  while (true) {
    auto f = nextField(in);
    if (!f) return std::unexpected(f.error());
    if (!*f) break;
    const Field& x = **f;
    if (x.number == 1 && x.wire == 2) {
      auto id = mf::PeerId::fromBytes(x.bytes);
      // When the id is repeated the last one decides, so an unreadable last id drops the entry
      // even after a good one.
      idOk = id.has_value();
      if (idOk) p.id = *id;
    } else if (x.number == 2 && x.wire == 2) {
      // The field is already consumed, so addresses beyond the limit are dropped without failing
      // the message.
      if (p.addrs.size() >= kMaxAddrsPerPeer) continue;
      auto a = mf::Multiaddr::fromBytes(x.bytes);
      if (a) p.addrs.push_back(std::move(*a));
    } else if (x.number == 3 && x.wire == 0) {
      p.connection = x.varint <= 3 ? static_cast<ConnectionType>(x.varint) : ConnectionType::NotConnected;
    }
  }
  if (!idOk) return std::optional<PeerInfo>{};
  return std::optional<PeerInfo>{std::move(p)};
}

Result<Record> decodeRecord(std::span<const uint8_t> in) {
  Record r;
  while (true) {
    auto f = nextField(in);
    if (!f) return std::unexpected(f.error());
    if (!*f) break;
    const Field& x = **f;
    // A wrong wire type inside a record is ignored, whereas decodeMessage refuses one on the
    // fields it knows.
    if (x.wire != 2) continue;
    if (x.number == 1) r.key.assign(x.bytes.begin(), x.bytes.end());
    if (x.number == 2) r.value.assign(x.bytes.begin(), x.bytes.end());
    if (x.number == 5) r.timeReceived.assign(x.bytes.begin(), x.bytes.end());
  }
  return r;
}

}  // namespace

Bytes encodeMessage(const Message& m) {
  Bytes out;
  putVarint(out, 1, static_cast<uint64_t>(static_cast<uint32_t>(m.type)));
  if (!m.key.empty()) putBytes(out, 2, m.key);
  // A record that is present but empty is still written, as 1a 00, so its presence survives a
  // round trip.
  if (m.record) putBytes(out, 3, encodeRecord(*m.record));
  for (const auto& p : m.closerPeers) putBytes(out, 8, encodePeer(p));
  for (const auto& p : m.providerPeers) putBytes(out, 9, encodePeer(p));
  // int32 on the wire: negative values take the 10-byte sign-extended form.
  if (m.clusterLevelRaw != 0) putVarint(out, 10, static_cast<uint64_t>(static_cast<int64_t>(m.clusterLevelRaw)));
  return out;
}

Result<Message> decodeMessage(std::span<const uint8_t> in) {
  Message m;
  // Needed because a fresh Message starts as Ping.
  m.type = MessageType::PutValue;  // the protobuf default when the field is absent
  while (true) {
    auto f = nextField(in);
    if (!f) return std::unexpected(f.error());
    if (!*f) break;
    const Field& x = **f;
    switch (x.number) {
      case 1:
        if (x.wire != 0) return std::unexpected(ErrMalformedMessage);
        // The comparison is unsigned, so a negative type, which arrives as a huge value, is
        // refused as well.
        if (x.varint > 5) return std::unexpected(Error::withCause("unknown dht message type", ErrMalformedMessage));
        m.type = static_cast<MessageType>(x.varint);
        break;
      case 2:
        if (x.wire != 2) return std::unexpected(ErrMalformedMessage);
        m.key.assign(x.bytes.begin(), x.bytes.end());
        break;
      case 3: {
        if (x.wire != 2) return std::unexpected(ErrMalformedMessage);
        auto r = decodeRecord(x.bytes);
        if (!r) return std::unexpected(r.error());
        m.record = std::move(*r);
        break;
      }
      case 8:
      case 9: {
        if (x.wire != 2) return std::unexpected(ErrMalformedMessage);
        auto& list = x.number == 8 ? m.closerPeers : m.providerPeers;
        auto p = decodePeer(x.bytes);
        if (!p) return std::unexpected(p.error());
        // Peers beyond the limit are still decoded, so a malformed one fails the message even
        // though it would not be kept.
        if (*p && list.size() < kMaxPeersPerMessage) list.push_back(std::move(**p));
        break;
      }
      case 10:
        if (x.wire != 0) return std::unexpected(ErrMalformedMessage);
        // Keeps the low 32 bits: the sign-extended form of -1 has all of them set and reads as -1
        // again.
        m.clusterLevelRaw = static_cast<int32_t>(static_cast<uint32_t>(x.varint));
        break;
      default:
        break;  // unknown fields are skipped
    }
  }
  return m;
}

Bytes frameMessage(const Message& m) {
  Bytes body = encodeMessage(m);
  Bytes out;
  mf::appendVarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace kad
