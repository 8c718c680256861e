/*
 * Converts between multiaddresses and Boost.Asio TCP and UDP endpoints. Towards Asio, ipAndPort
 * checks the first two components and extracts the raw address and port, and toAsioAddress builds
 * the address. The way back goes through fromAsioAddress and multiaddrOf, whose last argument is
 * true for UDP.
 */
#include "lib/multiformats/net/endpoint.h"

namespace mf::net {
namespace {

struct IpAndPort {
  IpAddress ip;
  uint16_t port;
};

base::Result<IpAndPort> ipAndPort(const Multiaddr& addr, uint64_t transport) {
  const auto cs = addr.components();
  // The size test comes first because the later tests read cs[0] and cs[1].
  if (cs.size() < 2 || (cs[0].code() != proto::kIp4 && cs[0].code() != proto::kIp6) || cs[1].code() != transport)
    return base::fail(std::string(transport == proto::kTcp ? "not a TCP/IP multiaddr: " : "not a UDP/IP multiaddr: ") +
                      addr.toString());
  IpAndPort out;
  out.ip.v6 = cs[0].code() == proto::kIp6;
  // An ip4 value fills only the first four bytes of the array, the same four that toAsioAddress
  // reads when v6 is false.
  std::copy(cs[0].rawValue().begin(), cs[0].rawValue().end(), out.ip.bytes.begin());
  // The port is stored high byte first: 0x0F 0xA1 gives 15 * 256 + 161 = 4001.
  out.port = static_cast<uint16_t>(cs[1].rawValue()[0] << 8 | cs[1].rawValue()[1]);
  return out;
}

}  // namespace

boost::asio::ip::address toAsioAddress(const IpAddress& ip) {
  if (ip.v6) return boost::asio::ip::address_v6(ip.bytes);
  return boost::asio::ip::address_v4({ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]});
}

IpAddress fromAsioAddress(const boost::asio::ip::address& ip) {
  IpAddress out;
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.bytes.begin());
  } else {
    out.v6 = true;
    out.bytes = ip.to_v6().to_bytes();
  }
  return out;
}

base::Result<boost::asio::ip::tcp::endpoint> toTcpEndpoint(const Multiaddr& addr) {
  auto p = ipAndPort(addr, proto::kTcp);
  if (!p) return std::unexpected(p.error());
  return boost::asio::ip::tcp::endpoint(toAsioAddress(p->ip), p->port);
}

base::Result<boost::asio::ip::udp::endpoint> toUdpEndpoint(const Multiaddr& addr) {
  auto p = ipAndPort(addr, proto::kUdp);
  if (!p) return std::unexpected(p.error());
  return boost::asio::ip::udp::endpoint(toAsioAddress(p->ip), p->port);
}

Multiaddr fromEndpoint(const boost::asio::ip::tcp::endpoint& ep) {
  return multiaddrOf(fromAsioAddress(ep.address()), ep.port(), false);
}

Multiaddr fromEndpoint(const boost::asio::ip::udp::endpoint& ep) {
  return multiaddrOf(fromAsioAddress(ep.address()), ep.port(), true);
}

}  // namespace mf::net
