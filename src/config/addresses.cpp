/*
 * Makes and checks the address texts of the planes. multiaddrHostOf sorts a host into a protocol
 * word and an address, which GenerateP2pMultiAddr can join with port and node id; that function
 * inserts its parts unchecked, so the host has to be classified first. The list functions go the
 * other way, from texts to parsed addresses, and stop at the first bad text.
 */
#include "src/config/addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "lib/base/format.h"
#include "lib/base/random.h"
#include "src/config/config.h"
#include "src/config/log.h"

namespace tolm::config {

base::Result<std::string> GenerateLibP2pSwarmKey() {
  std::vector<uint8_t> bytes = base::randomBytes(32);
  static constexpr char hex[] = "0123456789abcdef";
  // These are 33 characters. Between double quotes in YAML the backslash pairs are read as line
  // breaks, which gives the key its three lines.
  std::string key = "/key/swarm/psk/1.0.0/\\n/base16/\\n";
  for (uint8_t b : bytes) {
    key.push_back(hex[b >> 4]);
    key.push_back(hex[b & 0xf]);
  }
  return key;
}

std::string GenerateP2pMultiAddr(std::string_view protocol, std::string_view address, std::string_view transport,
                                 int64_t port, std::string_view suffix, std::string_view nodeId) {
  std::string out = base::sprintf("/%s/%s/%s/%d", protocol, address, transport, port);
  if (!suffix.empty()) out += base::sprintf("/%s", suffix);
  return out + base::sprintf("/p2p/%s", nodeId);
}

bool isDomainName(std::string_view name) {
  // Dropped before the length check, so the final dot is not counted. "." becomes empty and "a.."
  // keeps an empty last label; both are refused.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::string_view last;
  while (true) {
    const size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return last.find_first_not_of("0123456789") != std::string_view::npos;
}

base::Result<MultiaddrHost> multiaddrHostOf(std::string_view host) {
  std::string text(host);
  auto refused = [&] {
    return base::fail(base::sprintf("The host %q is neither an IP address nor a valid domain name", text));
  };
  // The address parsers stop at a NUL byte; the whole text must be the address.
  if (text.find('\0') != std::string::npos) return refused();
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) return MultiaddrHost{"ip6", text};
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &v6.s6_addr[12], dotted, sizeof dotted);
    return MultiaddrHost{"ip4", dotted};
  }
  if (isIPv4Address(host)) return MultiaddrHost{"ip4", text};
  if (isDomainName(host)) return MultiaddrHost{"dns4", text};
  return refused();
}

AddrInfoList AddrInfoSliceFromMaddrStringSlice(const std::vector<std::string>& texts) {
  AddrInfoList out;
  for (const auto& text : texts) {
    auto addr = mf::Multiaddr::parse(text);
    if (!addr) {
      out.error = base::Error(
          base::sprintf("Unable to construct multiaddr object from string %s, error: %s", text, addr.error()));
      return out;
    }
    mf::SplitAddr split = mf::splitPeerId(*addr);
    if (!split.peer) {
      out.error = base::Error("Unable to generate AddrInfo from mAddr string");
      return out;
    }
    AddrInfo info{*split.peer, {}};
    // When nothing is left beside the peer id, the record has no addresses rather than an empty
    // one.
    if (!split.transport.empty()) info.Addrs.push_back(split.transport);
    out.infos.push_back(std::move(info));
  }
  return out;
}

MaddrList StringSliceToMaddrSlice(const std::vector<std::string>& texts) {
  MaddrList out;
  for (const auto& text : texts) {
    auto addr = mf::Multiaddr::parse(text);
    if (!addr) {
      out.error = addr.error();
      return out;
    }
    out.addrs.push_back(std::move(*addr));
  }
  return out;
}

}  // namespace tolm::config
