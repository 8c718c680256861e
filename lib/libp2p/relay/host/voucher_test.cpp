/*
 * Seals a voucher with fresh keys, checks that it opens to the same value, then runs a table of
 * cases that must each fail with a given text. A last loop flips single bits of the good envelope.
 */
#include "lib/libp2p/relay/host/voucher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/libp2p/record/record.h"

namespace p2p::relay {
namespace {

using ::testing::HasSubstr;

crypto::PrivateKey newKey() { return *crypto::PrivateKey::generateEd25519(); }

TEST(Voucher, OpensOnlyWhatTheRelaySignedForThisPeerAndReservation) {
  const auto relayKey = newKey(), peerKey = newKey(), otherKey = newKey();
  const auto relay = relayKey.peerId(), peer = peerKey.peerId(), other = otherKey.peerId();
  // now lies 10,000 seconds before expire, so a case that keeps it cannot fail for lack of time.
  const uint64_t expire = 1'900'000'000, now = 1'899'990'000;
  const Bytes type(std::begin(kVoucherPayloadType), std::end(kVoucherPayloadType));

  auto good = sealVoucher(relayKey, Voucher{relay, peer, expire});
  ASSERT_TRUE(good) << good.error().text();
  auto v = openVoucher(*good, relay, peer, expire, now);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v, (Voucher{relay, peer, expire}));

  struct Case {
    const char* name;
    base::Result<Bytes> envelope;
    uint64_t expire, now;
    const char* why;
  };
  // The "expired" row passes `expire` as now, which pins the boundary: equal already counts as
  // expired. In the row whose payload is no voucher, the three bytes are field 1 with a one-byte
  // value, so even if that byte passed as an id, peer and expiration would be missing.
  const Case cases[] = {
      {"signed by another key", sealVoucher(otherKey, Voucher{relay, peer, expire}), expire, now, "not signed by the relay"},
      {"other relay named", sealVoucher(relayKey, Voucher{other, peer, expire}), expire, now, "names relay"},
      {"other peer named", sealVoucher(relayKey, Voucher{relay, other, expire}), expire, now, "names peer"},
      {"other expiry", sealVoucher(relayKey, Voucher{relay, peer, expire + 1}), expire, now, "expires at"},
      {"expired", sealVoucher(relayKey, Voucher{relay, peer, expire}), expire, expire, "expired"},
      {"peer-record domain", sealEnvelope(relayKey, kPeerRecordDomain, type, encode(Voucher{relay, peer, expire})), expire,
       now, "signature"},
      {"wrong payload type", sealEnvelope(relayKey, kVoucherDomain, kPeerRecordPayloadType, encode(Voucher{relay, peer, expire})),
       expire, now, "not a voucher"},
      {"payload not a voucher", sealEnvelope(relayKey, kVoucherDomain, type, Bytes{0x0a, 0x01, 0x00}), expire, now, "voucher"},
      {"not an envelope", Bytes{0x01, 0x02, 0x03}, expire, now, "invalid reservation voucher"},
  };
  for (const auto& c : cases) {
    // The envelope is dereferenced next, so a row that failed to seal must stop here.
    ASSERT_TRUE(c.envelope) << c.name;
    auto r = openVoucher(*c.envelope, relay, peer, c.expire, c.now);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().text(), HasSubstr(c.why)) << c.name;
  }
  // A flipped byte of the signature or payload breaks it.
  for (size_t i : {good->size() - 1, good->size() / 2}) {
    Bytes tampered = *good;
    // XOR with 1 changes the byte whatever its value was, which writing a fixed value would not
    // guarantee.
    tampered[i] ^= 0x01;
    EXPECT_FALSE(openVoucher(tampered, relay, peer, expire, now)) << "byte " << i;
  }
}

}  // namespace
}  // namespace p2p::relay
