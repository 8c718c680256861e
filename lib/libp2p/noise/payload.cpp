/*
 * Turns the identity key, its signature and the offered muxers into a protobuf message and back.
 * Encoding nests the muxer names in a submessage; decoding walks the outer message and opens that
 * submessage with a second reader. Both directions rely on the same field numbers, so they must
 * change together.
 */
#include "lib/libp2p/noise/payload.h"

#include "lib/libp2p/pbwire/pbwire.h"

namespace p2p::noise {

namespace {
constexpr size_t kMaxPayloadKeyBytes = 8192;
Error payloadError(std::string text) { return Error::withCause("noise handshake: " + text, ErrHandshake); }
}  // namespace

Bytes encodePayload(const Payload& p) {
  pbwire::Writer w;
  w.bytes(1, p.identityKey);
  w.bytes(2, p.identitySig);
  if (!p.streamMuxers.empty()) {
    pbwire::Writer ext;
    for (auto& m : p.streamMuxers) ext.string(2, m);
    w.bytes(4, ext.data());
  }
  return w.take();
}

Result<Payload> decodePayload(std::span<const uint8_t> in) {
  Payload p;
  pbwire::Reader r(in);
  while (r.next()) {
    // A known field with another wire type is skipped like an unknown one, so a key sent as a
    // varint ends as a missing identity below.
    if (r.wireType() != 2) continue;
    if (r.field() == 1) {
      if (r.bytesValue().size() > kMaxPayloadKeyBytes) return std::unexpected(payloadError("identity key too large"));
      // A repeated field replaces the earlier value, so the last one wins.
      p.identityKey.assign(r.bytesValue().begin(), r.bytesValue().end());
    } else if (r.field() == 2) {
      p.identitySig.assign(r.bytesValue().begin(), r.bytesValue().end());
    } else if (r.field() == 4) {
      pbwire::Reader e(r.bytesValue());
      while (e.next()) {
        if (e.field() == 2 && e.wireType() == 2) {
          // The count runs across repeated extension fields, so spreading seventeen names over
          // several of them is refused too.
          if (p.streamMuxers.size() >= 16) return std::unexpected(payloadError("too many stream muxers"));
          p.streamMuxers.push_back(e.stringValue());
        }
      }
      if (e.failed()) return std::unexpected(payloadError("malformed extensions"));
    }
  }
  if (r.failed()) return std::unexpected(payloadError("malformed payload"));
  if (p.identityKey.empty() || p.identitySig.empty()) return std::unexpected(payloadError("payload without identity"));
  return p;
}

}  // namespace p2p::noise
