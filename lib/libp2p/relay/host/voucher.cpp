/*
 * Seals an encoded voucher in a signed envelope and, on the way back, opens the envelope and
 * compares what it holds with what the caller expects. Every failure comes back as an error with
 * the same prefix.
 */
#include "lib/libp2p/relay/host/voucher.h"

#include "lib/libp2p/record/record.h"

namespace p2p::relay {

namespace {
const Bytes kPayloadType(std::begin(kVoucherPayloadType), std::end(kVoucherPayloadType));
base::Error bad(const std::string& why) { return base::Error("invalid reservation voucher: " + why); }
}  // namespace

base::Result<Bytes> sealVoucher(const crypto::PrivateKey& relayKey, const Voucher& v) {
  return sealEnvelope(relayKey, kVoucherDomain, kPayloadType, encode(v));
}

base::Result<Voucher> openVoucher(std::span<const uint8_t> envelope, const mf::PeerId& relay, const mf::PeerId& peer,
                                  uint64_t expire, uint64_t now) {
  auto env = openEnvelope(envelope, kVoucherDomain);
  if (!env) return std::unexpected(bad(env.error().text()));
  if (env->payloadType != kPayloadType) return std::unexpected(bad("not a voucher"));
  // openEnvelope is given no expected key, so the signer is compared here; the relay named in the
  // payload is only what the signer wrote.
  if (env->publicKey.peerId() != relay) return std::unexpected(bad("not signed by the relay"));
  auto v = decodeVoucher(env->payload);
  if (!v) return std::unexpected(bad(v.error().text()));
  if (v->relay != relay) return std::unexpected(bad("names relay " + v->relay.toBase58()));
  if (v->peer != peer) return std::unexpected(bad("names peer " + v->peer.toBase58()));
  if (v->expiration != expire) {
    return std::unexpected(bad("expires at " + std::to_string(v->expiration) + ", the reservation at " + std::to_string(expire)));
  }
  // The last second is exclusive: with expiration and now both 1900000000 the voucher is refused.
  if (v->expiration <= now) return std::unexpected(bad("expired"));
  return v;
}

}  // namespace p2p::relay
