// Reservation vouchers: the relay signs, in a record envelope (domain kVoucherDomain, payload type
// kVoucherPayloadType), that it serves `peer` until `expiration`; the reserving peer checks the
// voucher it was given before it relies on the reservation. Plain functions.
#pragma once

#include "lib/libp2p/crypto/keys.h"
#include "lib/libp2p/relay/messages.h"

namespace p2p::relay {

// The envelope of `v`, signed with the relay's key.
base::Result<Bytes> sealVoucher(const crypto::PrivateKey& relayKey, const Voucher& v);

// Opens a voucher that `relay` gave `peer` with a reservation expiring at `expire` (Unix seconds):
// the envelope must verify, carry the voucher type, be signed by `relay`, name `relay` and `peer`,
// expire when the reservation does and not before `now` (Unix seconds).
base::Result<Voucher> openVoucher(std::span<const uint8_t> envelope, const mf::PeerId& relay, const mf::PeerId& peer,
                                  uint64_t expire, uint64_t now);

}  // namespace p2p::relay
