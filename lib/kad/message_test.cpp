/*
 * Checks the message codec from both sides: exact bytes for fixed messages, a round trip, and
 * inputs that decoding must either tolerate or refuse.
 */
#include "lib/kad/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/testing/hex.h"
#include "lib/multiformats/multihash.h"

namespace kad {
namespace {

using base::testing::hex;
using base::testing::unhex;

PeerInfo peer(std::string_view id, std::vector<std::string> addrs) {
  PeerInfo p;
  p.id = *mf::PeerId::parse(id);
  for (const auto& a : addrs) p.addrs.push_back(*mf::Multiaddr::parse(a));
  return p;
}

TEST(KadMessage, FixedVectors) {
  Message find;
  find.type = MessageType::FindNode;
  find.key = Bytes{'a', 'b'};
  // 08 04 is field 1 with type 4; 12 02 is field 2 with a length of two.
  EXPECT_EQ(hex(encodeMessage(find)), "08041202" "6162");
  EXPECT_EQ(hex(frameMessage(find)), "06" "08041202" "6162");

  Message put;
  put.type = MessageType::PutValue;
  put.key = Bytes{'k'};
  put.record = Record{Bytes{'k'}, Bytes{'v'}, "t"};
  // type 0 is written explicitly; record = {1:"k", 2:"v", 5:"t"}
  EXPECT_EQ(hex(encodeMessage(put)), "0800" "12016b" "1a09" "0a016b" "120176" "2a0174");

  Message withPeer;
  withPeer.type = MessageType::GetProviders;
  PeerInfo p;
  p.id = *mf::PeerId::fromMultihash(*mf::Multihash::fromDigest(0x12, Bytes(32, 1)));
  p.addrs.push_back(*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/4001"));
  p.connection = ConnectionType::Connected;
  withPeer.providerPeers.push_back(p);
  // 4a is field 9 and 0x30 its 48 bytes: 36 for the id with its header, 10 for the address and 2
  // for the connection. The lambda's 32 "01" pairs replace all 64 zeros.
  EXPECT_EQ(hex(encodeMessage(withPeer)), "0803" "4a30" "0a22" "1220" + std::string(64, '0').replace(0, 64, [] {
    std::string s;
    for (int i = 0; i < 32; i++) s += "01";
    return s;
  }()) + "1208047f000001060fa1" "1801");
}

TEST(KadMessage, RoundTripsEveryField) {
  Message m;
  m.type = MessageType::GetValue;
  // A negative level exercises the ten-byte varint and its fallback in nextField.
  m.clusterLevelRaw = -1;
  m.key = Bytes{'/', 't', 'o', 'l', 'm', '/', 'x'};
  // 300 bytes need a two-byte length varint.
  m.record = Record{m.key, Bytes(300, 7), "2026-01-01T00:00:00Z"};
  m.closerPeers.push_back(peer("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N", {"/ip4/10.0.0.1/tcp/1", "/ip6/::1/tcp/2"}));
  m.providerPeers.push_back(peer("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA", {}));
  auto back = decodeMessage(encodeMessage(m));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);
}

TEST(KadMessage, DecodesLenientlyButRefusesBrokenStructure) {
  // A peer with an unreadable id is dropped; an unreadable address is skipped.
  Bytes badPeer = unhex("0804" "4205" "1203" "ffffff");
  // Field 8 (42) holds five bytes with an address field but no id, so the whole entry goes.
  auto m = decodeMessage(badPeer);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->closerPeers.empty());

  struct Case {
    std::string name;
    std::string hex;
  };
  const Case broken[] = {
      {"truncated length", "1205" "6162"},
      {"truncated varint", "08"},
      {"field zero", "0001"},
      {"unknown message type", "0809"},
      {"wrong wire type for key", "1001"},
      {"record is not a message", "1a02" "ffff"},
      {"group wire type", "0b"},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.name);
    auto r = decodeMessage(unhex(c.hex));
    ASSERT_FALSE(r);
    // Holds for the unknown type too, whose error wraps ErrMalformedMessage as its cause.
    EXPECT_TRUE(r.error().is(ErrMalformedMessage));
  }
  // Unknown fields are skipped, the absent type reads as PUT_VALUE.
  auto skip = decodeMessage(unhex("3801" "6201" "00"));
  // 38 is field 7 as a varint and 62 is field 12 with one byte; decodeMessage knows neither.
  ASSERT_TRUE(skip);
  EXPECT_EQ(skip->type, MessageType::PutValue);
}

}  // namespace
}  // namespace kad
