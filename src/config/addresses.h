// The swarm key of the private content network and the multiaddress helpers of the planes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <vector>

#include "lib/base/error.h"
#include "lib/multiformats/multiaddr.h"
#include "lib/multiformats/peer_id.h"

namespace tolm::config {

// "/key/swarm/psk/1.0.0/\n/base16/\n" (each \n written as a backslash and the letter n) followed
// by 64 lower-case hex digits of 32 secure random bytes: 97 characters on one line.
base::Result<std::string> GenerateLibP2pSwarmKey();

// "/" protocol "/" address "/" transport "/" port, then "/" suffix when not empty, then
// "/p2p/" node id.
std::string GenerateP2pMultiAddr(std::string_view protocol, std::string_view address, std::string_view transport,
                                 int64_t port, std::string_view suffix, std::string_view nodeId);

// A host given on the command line as the protocol word and address of a multiaddress: "ip4"
// with the dotted address for an IPv4 address (dotted or IPv4-mapped IPv6), "ip6" for another
// IPv6 address, "dns4" with the text unchanged for a domain name. Anything else (empty, holding
// "/", blanks or control characters, labels that are empty, longer than 63 characters or begin
// or end with "-", a numeric last label such as "10.0.0.256") is refused with an error naming
// the host, so that every address built from the result is a valid multiaddress.
struct MultiaddrHost {
  std::string_view protocol;
  std::string address;
};
base::Result<MultiaddrHost> multiaddrHostOf(std::string_view host);

// A domain name of letters, digits, "-" and "_" in dot-separated labels of 1 to 63 characters
// (not beginning or ending with "-"), at most 253 characters (one final "." allowed), whose last
// label is not all digits.
bool isDomainName(std::string_view name);

// A peer and its addresses (without their "/p2p/" part).
struct AddrInfo {
  mf::PeerId ID;
  std::vector<mf::Multiaddr> Addrs;

  bool operator==(const AddrInfo&) const = default;
};

// One record per text, in order (texts naming the same peer are not merged). A text that is not
// a multiaddress, or has no peer id, fails with the records made before it.
struct AddrInfoList {
  std::vector<AddrInfo> infos;
  std::optional<base::Error> error;
};
AddrInfoList AddrInfoSliceFromMaddrStringSlice(const std::vector<std::string>& texts);

// Parses each text in order; the first failure comes with the addresses parsed before it.
struct MaddrList {
  std::vector<mf::Multiaddr> addrs;
  std::optional<base::Error> error;
};
MaddrList StringSliceToMaddrSlice(const std::vector<std::string>& texts);

}  // namespace tolm::config
