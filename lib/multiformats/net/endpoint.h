// Multiaddresses to and from Boost.Asio endpoints: "/ip4|ip6/<ip>/tcp|udp/<port>". Components
// after the port (for example "/p2p/<id>") are ignored when converting to an endpoint; an address
// with a DNS name or of another shape is an error (resolve names first).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "lib/base/error.h"
#include "lib/multiformats/ipnet.h"
#include "lib/multiformats/multiaddr.h"

namespace mf::net {

base::Result<boost::asio::ip::tcp::endpoint> toTcpEndpoint(const Multiaddr& addr);
base::Result<boost::asio::ip::udp::endpoint> toUdpEndpoint(const Multiaddr& addr);
Multiaddr fromEndpoint(const boost::asio::ip::tcp::endpoint& ep);
Multiaddr fromEndpoint(const boost::asio::ip::udp::endpoint& ep);

boost::asio::ip::address toAsioAddress(const IpAddress& ip);
IpAddress fromAsioAddress(const boost::asio::ip::address& ip);

}  // namespace mf::net
