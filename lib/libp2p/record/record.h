// Signed envelopes and peer records. An envelope carries a payload, its type and the signer's
// public key; the signature covers the domain, the type and the payload, each prefixed with its
// varint length. A peer record (type 0x0301, domain "libp2p-peer-record", as deployed peers sign it) lists a peer's
// addresses with a sequence number; it is accepted only when signed by the peer it names.
#pragma once

#include <string_view>
#include <vector>

#include "lib/libp2p/core/bytes.h"
#include "lib/libp2p/crypto/keys.h"
#include "lib/multiformats/multiaddr.h"

namespace p2p {

inline constexpr std::string_view kPeerRecordDomain = "libp2p-peer-record";
inline const Bytes kPeerRecordPayloadType = {0x03, 0x01};
inline constexpr size_t kMaxEnvelopeSize = 64 * 1024;

struct Envelope {
  crypto::PublicKey publicKey;
  Bytes payloadType;
  Bytes payload;
  Bytes signature;
};

// The marshalled envelope of `payload`, signed with `key` under `domain`.
Result<Bytes> sealEnvelope(const crypto::PrivateKey& key, std::string_view domain, const Bytes& payloadType, const Bytes& payload);
// Decodes an envelope and checks its signature under `domain`.
Result<Envelope> openEnvelope(std::span<const uint8_t> data, std::string_view domain);

struct PeerRecord {
  mf::PeerId peer;
  uint64_t seq = 0;
  std::vector<mf::Multiaddr> addrs;
  Bytes encode() const;
  static Result<PeerRecord> decode(std::span<const uint8_t> data);
};

// A signed peer record of `key`'s own peer.
Result<Bytes> signPeerRecord(const crypto::PrivateKey& key, const PeerRecord& rec);
// Opens a signed peer record: the envelope must verify, carry the peer-record type, and be
// signed by the record's own peer.
Result<PeerRecord> consumePeerRecord(std::span<const uint8_t> data);

}  // namespace p2p
