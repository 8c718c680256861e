/*
 * Seals payloads in signed envelopes and carries peer records, a peer id with a sequence number
 * and addresses, inside them. Signing encodes the record and seals it; consuming goes the other
 * way, checking the signature before the payload is decoded and then matching the signer to the
 * peer named inside. Both directions must build the signed bytes identically and use the same
 * field numbers.
 */
#include "lib/libp2p/record/record.h"

#include "lib/libp2p/pbwire/pbwire.h"

namespace p2p {

namespace {
Error recordError(std::string text) { return Error::withCause("signed record: " + text, ErrProtocol); }

// Each part is preceded by its length so that bytes cannot shift between parts: "ab" with "c"
// becomes 2 a b 1 c, while "a" with "bc" becomes 1 a 2 b c.
Bytes signedBytes(std::string_view domain, const Bytes& type, std::span<const uint8_t> payload) {
  Bytes out;
  pbwire::appendUvarint(out, domain.size());
  out.insert(out.end(), domain.begin(), domain.end());
  pbwire::appendUvarint(out, type.size());
  out.insert(out.end(), type.begin(), type.end());
  pbwire::appendUvarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
}  // namespace

Result<Bytes> sealEnvelope(const crypto::PrivateKey& key, std::string_view domain, const Bytes& payloadType, const Bytes& payload) {
  auto sig = key.sign(signedBytes(domain, payloadType, payload));
  if (!sig) return std::unexpected(sig.error());
  pbwire::Writer w;
  w.bytes(1, key.publicKey().marshal());
  w.bytes(2, payloadType);
  w.bytes(3, payload);
  w.bytes(5, *sig);
  return w.take();
}

Result<Envelope> openEnvelope(std::span<const uint8_t> data, std::string_view domain) {
  // Checked before parsing, so an oversized input costs no copying.
  if (data.size() > kMaxEnvelopeSize) return std::unexpected(recordError("envelope too large"));
  std::optional<crypto::PublicKey> key;
  Bytes type, payload, sig;
  pbwire::Reader r(data);
  while (r.next()) {
    if (r.wireType() != 2) continue;
    auto b = r.bytesValue();
    switch (r.field()) {
      case 1: {
        auto k = crypto::PublicKey::unmarshal(b);
        if (!k) return std::unexpected(recordError("bad public key: " + k.error().text()));
        key = std::move(*k);
        break;
      }
      case 2: type.assign(b.begin(), b.end()); break;
      case 3: payload.assign(b.begin(), b.end()); break;
      case 5: sig.assign(b.begin(), b.end()); break;
      default: break;
    }
  }
  if (r.failed()) return std::unexpected(recordError("malformed envelope"));
  if (!key) return std::unexpected(recordError("envelope without public key"));
  // The domain comes from the caller and is not stored in the envelope, so one sealed for another
  // domain fails here. A missing signature reaches this check as empty bytes.
  if (!key->verify(signedBytes(domain, type, payload), sig)) return std::unexpected(recordError("invalid envelope signature"));
  return Envelope{std::move(*key), std::move(type), std::move(payload), std::move(sig)};
}

Bytes PeerRecord::encode() const {
  pbwire::Writer w;
  w.bytes(1, peer.bytes());
  w.varint(2, seq);
  // Each address is wrapped in a small message of its own, which decode() unwraps again.
  for (auto& a : addrs) {
    pbwire::Writer info;
    info.bytes(1, a.bytes());
    w.bytes(3, info.data());
  }
  return w.take();
}

Result<PeerRecord> PeerRecord::decode(std::span<const uint8_t> data) {
  PeerRecord rec;
  bool havePeer = false;
  pbwire::Reader r(data);
  while (r.next()) {
    if (r.field() == 1 && r.wireType() == 2) {
      auto p = mf::PeerId::fromBytes(r.bytesValue());
      if (!p) return std::unexpected(recordError("bad peer id"));
      rec.peer = *p;
      havePeer = true;
    } else if (r.field() == 2 && r.wireType() == 0) {
      rec.seq = r.varintValue();
    } else if (r.field() == 3 && r.wireType() == 2) {
      pbwire::Reader info(r.bytesValue());
      while (info.next()) {
        if (info.field() == 1 && info.wireType() == 2) {
          auto a = mf::Multiaddr::fromBytes(info.bytesValue());
          // Addresses beyond the first 128 are dropped without failing the record.
          if (a && rec.addrs.size() < 128) rec.addrs.push_back(*a);  // unknown address kinds are skipped
        }
      }
      if (info.failed()) return std::unexpected(recordError("malformed address"));
    }
  }
  if (r.failed()) return std::unexpected(recordError("malformed peer record"));
  if (!havePeer) return std::unexpected(recordError("peer record without peer id"));
  return rec;
}

Result<Bytes> signPeerRecord(const crypto::PrivateKey& key, const PeerRecord& rec) {
  return sealEnvelope(key, kPeerRecordDomain, kPeerRecordPayloadType, rec.encode());
}

Result<PeerRecord> consumePeerRecord(std::span<const uint8_t> data) {
  auto env = openEnvelope(data, kPeerRecordDomain);
  if (!env) return std::unexpected(env.error());
  // Compared before decoding, so a validly signed payload of another type is never read as a peer
  // record.
  if (env->payloadType != kPeerRecordPayloadType) return std::unexpected(recordError("not a peer record"));
  auto rec = PeerRecord::decode(env->payload);
  if (!rec) return std::unexpected(rec.error());
  // The signature only proves that the enclosed key signed the payload. This comparison ties that
  // key to the peer the record speaks for.
  if (env->publicKey.peerId() != rec->peer) return std::unexpected(recordError("peer record signed by another peer"));
  return rec;
}

}  // namespace p2p
