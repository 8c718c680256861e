/*
 * Checks endpoint conversion in both directions for IPv4, IPv6, TCP and UDP, and the address
 * shapes that must be refused.
 */
#include <gtest/gtest.h>

#include "lib/multiformats/net/endpoint.h"

namespace mf::net {
namespace {

// Dereferences the result unchecked, so pass only text that parses.
Multiaddr ma(std::string_view text) { return *Multiaddr::parse(text); }

TEST(Endpoint, ConvertsBothWays) {
  auto ep = toTcpEndpoint(ma("/ip4/127.0.0.1/tcp/4001/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"));
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->address().to_string(), "127.0.0.1");
  EXPECT_EQ(ep->port(), 4001);
  // The trailing /p2p part is not carried by an endpoint, so the way back yields the shorter
  // address.
  EXPECT_EQ(fromEndpoint(*ep), ma("/ip4/127.0.0.1/tcp/4001"));

  auto v6 = toTcpEndpoint(ma("/ip6/2001:db8::1/tcp/443"));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->address().to_string(), "2001:db8::1");
  EXPECT_EQ(fromEndpoint(*v6).toString(), "/ip6/2001:db8::1/tcp/443");

  auto udp = toUdpEndpoint(ma("/ip4/1.2.3.4/udp/53/quic-v1"));
  ASSERT_TRUE(udp);
  EXPECT_EQ(fromEndpoint(*udp), ma("/ip4/1.2.3.4/udp/53"));

  // Refused in turn: a DNS name, the wrong transport both ways, and an address with no port.
  EXPECT_FALSE(toTcpEndpoint(ma("/dns4/example.com/tcp/1")));
  EXPECT_FALSE(toTcpEndpoint(ma("/ip4/1.2.3.4/udp/1")));
  EXPECT_FALSE(toUdpEndpoint(ma("/ip4/1.2.3.4/tcp/1")));
  EXPECT_FALSE(toTcpEndpoint(ma("/ip4/1.2.3.4")));
}

}  // namespace
}  // namespace mf::net
