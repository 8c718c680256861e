/*
 * Pins down how network addresses behave in text and binary form and how they are matched against
 * IP ranges. Text goes through ma() into a Multiaddr, whose bytes and printed form are compared
 * with fixed vectors; the later tests feed such addresses to IpNet, Filters and the IP and port
 * conversions. Malformed input has to come back as an error result carrying ErrInvalidMultiaddr.
 * The tests share no state, so they can run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unordered_set>

#include "lib/multiformats/ipnet.h"
#include "lib/multiformats/multiaddr.h"
#include "lib/multiformats/multibase.h"

namespace mf {
namespace {

// A parse failure is recorded as a non-fatal failure and an empty address is returned, so the
// calling test runs on. The streamed message is evaluated only when the check fails, which matters
// because error() may not be called on a result that holds a value.
Multiaddr ma(std::string_view text) {
  auto m = Multiaddr::parse(text);
  EXPECT_TRUE(m) << text << ": " << m.error().text();
  return m ? *m : Multiaddr();
}

TEST(Multiaddr, TextAndBinaryVectors) {
  struct Case {
    std::string_view text;
    // The expected binary form. In the first case 04 is ip4, 7f000001 the address, 9102 the varint
    // for udp (0x11 + 2 * 128 = 273) and 04d2 the port 1234. Values of fixed size carry no length,
    // while names do: in the dns4 case 0b announces the 11 bytes of "example.com".
    std::string_view hex;
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/udp/1234", "047f000001910204d2"},
      {"/ip4/127.0.0.1/tcp/4321", "047f0000010610e1"},
      {"/ip6/2001:8a0:7ac5:4201:3ac9:86ff:fe31:7095/tcp/8000/ws/p2p/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC",
       "29200108a07ac542013ac986fffe317095061f40dd03a503221220d52ebb89d85b02a284948203a62ff28389c57c9f42beec4ec20db76a6"
       "8911c0b"},
      {"/ip4/127.0.0.1/udp/4001/quic-v1", "047f00000191020fa1cd03"},
      {"/ip4/1.2.3.4/udp/443/quic", "0401020304910201bbcc03"},
      {"/dns4/example.com/tcp/443/wss", "360b6578616d706c652e636f6d0601bbde03"},
      {"/dns6/a.b/tcp/1/tls/ws", "3703612e62060001c003dd03"},
      {"/dns/x.io/tcp/80/http", "3504782e696f060050e003"},
      {"/dnsaddr/bootstrap.libp2p.io", "3813626f6f7473747261702e6c69627032702e696f"},
      {"/unix/tmp/agent.sock", "90030f2f746d702f6167656e742e736f636b"},
      {"/ip4/10.0.0.0/ipcidr/8", "040a0000002b08"},
      {"/ip6/fe80::1/ip6zone/eth0", "29fe800000000000000000000000000001" "2a0465746830"},
      {"/ip4/1.2.3.4/tcp/1/noise", "0401020304060001c603"},
      {"/ip4/1.2.3.4/udp/1/quic-v1/webtransport", "040102030491020001cd03d103"},
      {"/ip4/1.2.3.4/tcp/1/p2p-circuit", "0401020304060001a202"},
  };
  // Both directions are checked against the same constant, so an encoder and a decoder that share
  // one mistake can't pass by agreeing with each other.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Multiaddr m = ma(c.text);
    EXPECT_EQ(hexEncode(m.bytes()), c.hex);
    EXPECT_EQ(m.toString(), c.text);
    auto back = Multiaddr::fromBytes(*hexDecode(c.hex));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, m);
  }
}

TEST(Multiaddr, NormalisesAliasesAndForms) {
  // "/ipfs/" is read as "/p2p/"; a trailing "/" is dropped; a peer id given as a CID is
  // written back in base58.
  EXPECT_EQ(ma("/ipfs/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N").toString(),
            "/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  EXPECT_EQ(ma("/ip4/1.2.3.4/tcp/5/").toString(), "/ip4/1.2.3.4/tcp/5");
  EXPECT_EQ(ma("/p2p/bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe").toString(),
            "/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  // IPv6 text is printed in its compressed form, so differently written texts of one address
  // compare equal as strings after parsing.
  EXPECT_EQ(ma("/ip6/0:0:0:0:0:0:0:1/tcp/1").toString(), "/ip6/::1/tcp/1");
  // An identity peer id (inlined Ed25519 key).
  EXPECT_EQ(ma("/ip4/1.2.3.4/tcp/1/p2p/12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV").toString(),
            "/ip4/1.2.3.4/tcp/1/p2p/12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV");
  // certhash: any multibase in, base64url out.
  const std::string sha = multibaseEncode(Base::Base16, *hexDecode("1220" + std::string(64, 'a')));
  const Multiaddr withHash = ma("/ip4/1.2.3.4/udp/1/quic-v1/webtransport/certhash/" + sha);
  EXPECT_EQ(withHash.valueForProtocol(proto::kCertHash),
            multibaseEncode(Base::Base64Url, *hexDecode("1220" + std::string(64, 'a'))));
  // The printed form must itself be valid input and lead back to an equal address, or stored texts
  // would change meaning when reloaded.
  EXPECT_EQ(ma(withHash.toString()), withHash);
}

TEST(Multiaddr, RejectsBadInput) {
  // Several entries sit just beyond a limit: 65536 is one more than 16 bits hold, and 129 is one
  // more than the longest IPv6 prefix. The bafy text is a well-formed CID, but its codec is not
  // that of a peer id.
  const std::string_view badText[] = {
      "",
      "/",
      "ip4/1.2.3.4",
      "/ip4",
      "/ip4/256.0.0.1",
      "/ip4/1.2.3",
      "/ip6/1:::2",
      "/tcp/65536",
      "/tcp/-1",
      "/tcp/",
      "/tcp/0x10",
      "/udp/1a",
      "/ipcidr/129",
      "/foo/1",
      "/p2p/notapeerid",
      "/p2p/bafybeihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku",
      "/dns4//tcp/1",
      "/tls/x",
      "/unix",
      "/certhash/zzz",
  };
  for (auto text : badText) {
    SCOPED_TRACE(text);
    auto m = Multiaddr::parse(text);
    // Has to be an ASSERT: the next line calls error(), which is undefined on a result that holds
    // a value.
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is(ErrInvalidMultiaddr));
  }
  // Worked example for the p2p entry: a503 is the code (0x25 + 3 * 128 = 421), 02 the length, and
  // the two bytes 12 20 announce a 32-byte digest that isn't there. The slash entry matters
  // because "a/b" printed as text would read back as two path parts.
  const std::string_view badBinary[] = {
      "",                    // empty
      "047f00",              // truncated ip4
      "ff7f",                // unknown code
      "06",                  // tcp without port
      "3605616263",          // dns4 length beyond the data
      "3600",                // empty dns name
      "a503021220",          // p2p holding no valid multihash
      "80",                  // truncated code varint
      "3680",                // truncated length varint
      "3603612f62",          // '/' inside a name
  };
  for (auto h : badBinary) {
    SCOPED_TRACE(h);
    auto m = Multiaddr::fromBytes(*hexDecode(h));
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is(ErrInvalidMultiaddr));
  }
}

TEST(Multiaddr, EncapsulatesAndDecapsulates) {
  const Multiaddr base = ma("/ip4/1.2.3.4/tcp/4001");
  const Multiaddr peer = ma("/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  const Multiaddr full = base.encapsulate(peer);
  EXPECT_EQ(full.toString(), "/ip4/1.2.3.4/tcp/4001/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  EXPECT_EQ(full.decapsulate(peer), base);
  // Everything behind the match goes too: removing /tcp/4001 also drops the p2p part that follows
  // it.
  EXPECT_EQ(full.decapsulate(ma("/tcp/4001")), ma("/ip4/1.2.3.4"));
  EXPECT_EQ(full.decapsulate(ma("/tcp/4002")), full);  // absent: unchanged
  // Matching by code ignores the value. Cutting at ip4, the first component, leaves the empty
  // address, and an absent code leaves the address unchanged.
  EXPECT_EQ(full.decapsulateCode(proto::kP2p), base);
  EXPECT_EQ(full.decapsulateCode(proto::kIp4), Multiaddr());
  EXPECT_EQ(full.decapsulateCode(proto::kUdp), full);

  // A relayed address: the last occurrence is removed.
  const Multiaddr relayed = full.encapsulate(ma("/p2p-circuit")).encapsulate(peer);
  EXPECT_EQ(relayed.decapsulate(peer), full.encapsulate(ma("/p2p-circuit")));
  // The circuit component and the second peer behind it are cut, while the first peer in front of
  // it stays.
  EXPECT_EQ(relayed.decapsulateCode(proto::kP2pCircuit), full);

  const auto cs = full.components();
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(cs[0].protocol().name, "ip4");
  EXPECT_EQ(cs[1].value(), "4001");
  EXPECT_EQ(cs[2].code(), proto::kP2p);
  EXPECT_EQ(full.valueForProtocol(proto::kP2p), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  EXPECT_EQ(full.valueForProtocol(proto::kUdp), std::nullopt);
  EXPECT_TRUE(full.hasProtocol(proto::kTcp));
  EXPECT_EQ(Multiaddr::fromComponents(cs), full);
  EXPECT_EQ(Multiaddr().toString(), "");

  // Only a p2p component at the very end counts as the peer. With /p2p-circuit appended, the peer
  // id in the middle names the relay, so no peer is split off.
  auto split = splitPeerId(full);
  EXPECT_EQ(split.transport, base);
  ASSERT_TRUE(split.peer);
  EXPECT_EQ(split.peer->toBase58(), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  EXPECT_EQ(splitPeerId(peer).transport, Multiaddr());
  EXPECT_FALSE(splitPeerId(base).peer);
  EXPECT_EQ(splitPeerId(base).transport, base);
  EXPECT_FALSE(splitPeerId(full.encapsulate(ma("/p2p-circuit"))).peer);

  // The first and third elements are equal but built separately; they collapse to one only if the
  // hash agrees with equality, which leaves two of the three.
  std::unordered_set<Multiaddr> set = {full, base, ma(full.toString())};
  EXPECT_EQ(set.size(), 2u);
}

TEST(IpNet, ParsesMasksAndContains) {
  auto net = IpNet::fromMultiaddr(ma("/ip4/127.0.0.1/ipcidr/8"));
  ASSERT_TRUE(net);
  EXPECT_EQ(net->toString(), "127.0.0.0/8");
  EXPECT_TRUE(net->contains(*IpAddress::parse("127.200.1.1")));
  EXPECT_FALSE(net->contains(*IpAddress::parse("128.0.0.1")));
  EXPECT_TRUE(net->contains(*IpAddress::parse("::ffff:127.0.0.5")));  // IPv4-mapped
  EXPECT_FALSE(net->contains(*IpAddress::parse("::1")));

  auto v6 = IpNet::parse("fe80::/10");
  ASSERT_TRUE(v6);
  // The prefix covers ten bits. febf begins 1111 1110 10 like fe80, whereas fec0 begins 1111 1110
  // 11 and differs in the tenth bit.
  EXPECT_TRUE(v6->contains(*IpAddress::parse("febf::1")));
  EXPECT_FALSE(v6->contains(*IpAddress::parse("fec0::1")));
  // A prefix of zero compares no bits, so it takes in every IPv4 address.
  EXPECT_TRUE(IpNet::parse("0.0.0.0/0")->contains(*IpAddress::parse("8.8.8.8")));

  for (auto bad : {"10.0.0.0", "10.0.0.0/33", "::/129", "x/8", "10.0.0.0/a"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IpNet::parse(bad));
  }
  EXPECT_FALSE(IpNet::fromMultiaddr(ma("/ip4/1.2.3.4/tcp/1")));
  // The address itself parses, because an ipcidr component alone allows up to 128. Only IpNet sees
  // it next to an IPv4 address, where 32 is the limit.
  EXPECT_FALSE(IpNet::fromMultiaddr(ma("/ip4/1.2.3.4/ipcidr/33")));
}

TEST(Filters, BlocksTheNoAnnounceRanges) {
  const char* ranges[] = {
      "/ip4/127.0.0.1/ipcidr/8",    "/ip4/10.0.0.0/ipcidr/8",     "/ip4/100.64.0.0/ipcidr/10",
      "/ip4/169.254.0.0/ipcidr/16", "/ip4/172.16.0.0/ipcidr/12",  "/ip4/192.0.0.0/ipcidr/24",
      "/ip4/192.0.2.0/ipcidr/24",   "/ip4/192.168.0.0/ipcidr/16", "/ip4/198.18.0.0/ipcidr/15",
      "/ip4/198.51.100.0/ipcidr/24", "/ip4/203.0.113.0/ipcidr/24", "/ip4/240.0.0.0/ipcidr/4",
      "/ip6/::1/ipcidr/128",        "/ip6/100::/ipcidr/64",       "/ip6/2001:2::/ipcidr/48",
      "/ip6/2001:db8::/ipcidr/32",  "/ip6/fc00::/ipcidr/7",       "/ip6/fe80::/ipcidr/10",
  };
  Filters filters;
  for (auto r : ranges) {
    auto net = IpNet::fromMultiaddr(ma(r));
    ASSERT_TRUE(net) << r;
    filters.addFilter(*net, FilterAction::Deny);
  }
  struct Case {
    std::string_view addr;
    bool blocked;
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", true},
      {"/ip4/10.1.2.3/tcp/1", true},
      {"/ip4/172.31.255.255/udp/1/quic-v1", true},
      {"/ip4/172.32.0.1/tcp/1", false},
      {"/ip4/100.127.255.255/tcp/1", true},
      {"/ip4/100.128.0.1/tcp/1", false},
      {"/ip4/198.19.0.1/tcp/1", true},
      {"/ip4/255.255.255.255/tcp/1", true},
      {"/ip4/8.8.8.8/tcp/53", false},
      {"/ip6/::1/tcp/1", true},
      {"/ip6/::2/tcp/1", false},
      {"/ip6/fd00::1/tcp/1", true},
      {"/ip6/fe80::1/ip6zone/eth0/tcp/1", true},
      {"/ip6zone/eth0/ip6/fe80::1/tcp/1", true},  // a leading zone is passed over
      {"/ip6/2001:db8::5/tcp/1", true},
      {"/ip6/2606:4700::1111/tcp/443", false},
      {"/ip6/::ffff:192.168.1.1/tcp/1", true},  // IPv4-mapped
      {"/dns4/localhost/tcp/1", false},          // names are never blocked
      {"/p2p-circuit", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(filters.addrBlocked(ma(c.addr)), c.blocked);
  }

  // The last matching entry decides; re-adding a network changes its action.
  filters.addFilter(*IpNet::parse("10.1.0.0/16"), FilterAction::Accept);
  EXPECT_FALSE(filters.addrBlocked(ma("/ip4/10.1.2.3/tcp/1")));
  EXPECT_TRUE(filters.addrBlocked(ma("/ip4/10.2.2.3/tcp/1")));
  filters.addFilter(*IpNet::parse("10.1.0.0/16"), FilterAction::Deny);
  EXPECT_TRUE(filters.addrBlocked(ma("/ip4/10.1.2.3/tcp/1")));
  EXPECT_EQ(filters.filters().size(), 19u);
  EXPECT_TRUE(filters.removeLiteral(*IpNet::parse("10.1.0.0/16")));
  EXPECT_FALSE(filters.removeLiteral(*IpNet::parse("10.1.0.0/16")));

  // The constructor argument is the action for addresses that no entry matches; without it they
  // pass.
  Filters denyAll(FilterAction::Deny);
  denyAll.addFilter(*IpNet::parse("8.8.8.0/24"), FilterAction::Accept);
  EXPECT_FALSE(denyAll.addrBlocked(ma("/ip4/8.8.8.8/tcp/1")));
  EXPECT_TRUE(denyAll.addrBlocked(ma("/ip4/9.9.9.9/tcp/1")));
}

TEST(IpPort, ConvertsTcpAddresses) {
  // The trailing peer id doesn't hinder the conversion; only the leading IP and TCP parts are
  // used.
  auto ep = tcpAddressOf(ma("/ip4/1.2.3.4/tcp/4001/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"));
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->ip.toString(), "1.2.3.4");
  EXPECT_EQ(ep->port, 4001);
  EXPECT_EQ(multiaddrOf(ep->ip, ep->port), ma("/ip4/1.2.3.4/tcp/4001"));
  // The third argument selects udp instead of tcp.
  EXPECT_EQ(multiaddrOf(*IpAddress::parse("::1"), 9, true), ma("/ip6/::1/udp/9"));
  EXPECT_FALSE(tcpAddressOf(ma("/ip4/1.2.3.4/udp/1")));
  // A DNS name holds no IP address, so there is nothing to convert without a lookup.
  EXPECT_FALSE(tcpAddressOf(ma("/dns4/a.b/tcp/1")));
}

}  // namespace
}  // namespace mf
