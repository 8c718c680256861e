/*
 * Checks signed peer records from both ends: a sealed record must come back field for field, while
 * changed bytes, a foreign peer or another domain must fail. The second test pins the wire bytes
 * of a record.
 */
#include "lib/libp2p/record/record.h"

#include <gtest/gtest.h>

namespace p2p {
namespace {

TEST(PeerRecord, SignsAndOpens) {
  auto key = crypto::PrivateKey::generateEd25519();
  ASSERT_TRUE(key);
  PeerRecord rec{key->peerId(), 42, {*mf::Multiaddr::parse("/ip4/1.2.3.4/tcp/4001"), *mf::Multiaddr::parse("/ip6/::1/tcp/5")}};
  auto sealed = signPeerRecord(*key, rec);
  ASSERT_TRUE(sealed);
  auto back = consumePeerRecord(*sealed);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->peer, rec.peer);
  EXPECT_EQ(back->seq, 42u);
  EXPECT_EQ(back->addrs, rec.addrs);

  // A flipped payload byte breaks the signature; a record of another peer is refused.
  Bytes tampered = *sealed;
  // An Ed25519 signature takes 64 bytes, 66 with tag and length, so 70 from the end falls just
  // before it.
  tampered[tampered.size() - 70] ^= 1;
  EXPECT_FALSE(consumePeerRecord(tampered));
  auto other = crypto::PrivateKey::generateEd25519();
  PeerRecord foreign{other->peerId(), 1, {}};
  EXPECT_FALSE(consumePeerRecord(*sealEnvelope(*key, kPeerRecordDomain, kPeerRecordPayloadType, foreign.encode())));
  // Another domain does not verify.
  EXPECT_FALSE(openEnvelope(*sealed, "other-domain"));
}

TEST(PeerRecord, EncodesFixedVector) {
  auto peer = mf::PeerId::parse("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  ASSERT_TRUE(peer);
  PeerRecord rec{*peer, 1, {*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/1")}};
  Bytes enc = rec.encode();
  std::string hex;
  for (uint8_t b : enc) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  // 0a 26 opens field 1 with 38 bytes; the peer id starts 00 24, an identity hash of 36 bytes.
  EXPECT_EQ(hex.substr(0, 8), "0a260024");
  EXPECT_EQ(hex.substr(hex.size() - 28), "1001" "1a0a0a08047f000001060001");
}

}  // namespace
}  // namespace p2p
