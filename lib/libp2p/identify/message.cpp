/*
 * Turns an identify message into protobuf bytes and back; the field numbers are written out by
 * hand in both methods, so a change in one needs its match in the other.
 */
#include "lib/libp2p/identify/message.h"

#include "lib/libp2p/pbwire/pbwire.h"

namespace p2p::identify {

Bytes Message::encode() const {
  pbwire::Writer w;
  if (publicKey) w.bytes(1, *publicKey);
  for (auto& a : listenAddrs) w.bytes(2, a);
  for (auto& p : protocols) w.string(3, p);
  if (observedAddr) w.bytes(4, *observedAddr);
  if (protocolVersion) w.string(5, *protocolVersion);
  if (agentVersion) w.string(6, *agentVersion);
  if (signedPeerRecord) w.bytes(8, *signedPeerRecord);
  return w.take();
}

Result<Message> Message::decode(std::span<const uint8_t> data) {
  Message m;
  pbwire::Reader r(data);
  while (r.next()) {
    // Fields of another wire type are passed over rather than refused.
    if (r.wireType() != 2) continue;
    auto b = r.bytesValue();
    switch (r.field()) {
      case 1: m.publicKey = Bytes(b.begin(), b.end()); break;
      case 2:
        // Entries past the cap are dropped without an error: of 200 addresses the first 128 are
        // kept.
        if (m.listenAddrs.size() < 128) m.listenAddrs.emplace_back(b.begin(), b.end());
        break;
      case 3:
        if (m.protocols.size() < 512) m.protocols.push_back(r.stringValue());
        break;
      case 4: m.observedAddr = Bytes(b.begin(), b.end()); break;
      case 5: m.protocolVersion = r.stringValue(); break;
      case 6: m.agentVersion = r.stringValue(); break;
      case 8: m.signedPeerRecord = Bytes(b.begin(), b.end()); break;
      default: break;
    }
  }
  // The loop also ends on broken input, and only this check tells that from a normal end.
  if (r.failed()) return std::unexpected(Error::withCause("identify: malformed message", ErrProtocol));
  return m;
}

}  // namespace p2p::identify
