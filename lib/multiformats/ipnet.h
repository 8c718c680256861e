// IP addresses, networks and address filters over multiaddresses, without any socket library.
// `Filters` decides whether an address may be dialled, accepted or announced: the address is
// judged by its first IP component (a leading ip6zone is passed over); the last added network
// that contains the IP decides, else the default action; an address without a leading IP
// (a DNS name, a unix path) is never blocked. Filters is thread-safe (readers share a lock).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/multiformats/multiaddr.h"

namespace mf {

struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // v4 uses the first 4

  // Dotted IPv4 or RFC 4291 IPv6 text.
  static base::Result<IpAddress> parse(std::string_view text);
  static IpAddress v4(std::array<uint8_t, 4> b);
  size_t size() const { return v6 ? 16 : 4; }
  std::string toString() const;
  // A v4 address inside ::ffff:0:0/96 comes back as IPv4; others unchanged.
  IpAddress unmapped() const;
  bool operator==(const IpAddress&) const = default;
};

struct IpNet {
  IpAddress address;  // masked to the prefix
  int prefix = 0;     // 0..32 or 0..128

  // "10.0.0.0/8", "fe80::/10"; the address is masked to the prefix.
  static base::Result<IpNet> parse(std::string_view cidr);
  // "/ip4/10.0.0.0/ipcidr/8" (or ip6): exactly an IP component followed by an ipcidr component.
  static base::Result<IpNet> fromMultiaddr(const Multiaddr& addr);
  static base::Result<IpNet> make(IpAddress address, int prefix);
  // True when `ip` lies in this network. IPv4-mapped IPv6 addresses match IPv4 networks.
  bool contains(const IpAddress& ip) const;
  std::string toString() const;  // "10.0.0.0/8"
  bool operator==(const IpNet&) const = default;
};

// The first IP address of `addr` (after a leading ip6zone), or nullopt.
std::optional<IpAddress> leadingIp(const Multiaddr& addr);

// The key by which inbound resources are counted per source: the text of the leading IPv4
// address, or the /64 prefix of the leading IPv6 address (one host, or one site, as an address
// costs a stranger); "" for an address that does not begin with an IP address.
std::string sourceAddressKey(const Multiaddr& addr);

struct IpPort {
  IpAddress ip;
  uint16_t port = 0;
};
// "/ip4|ip6/<ip>/tcp/<port>" at the front of `addr` (anything after is ignored).
base::Result<IpPort> tcpAddressOf(const Multiaddr& addr);
// "/ip4|ip6/<ip>/tcp/<port>" or ".../udp/<port>".
Multiaddr multiaddrOf(const IpAddress& ip, uint16_t port, bool udp = false);

enum class FilterAction { Accept, Deny };

class Filters {
 public:
  explicit Filters(FilterAction defaultAction = FilterAction::Accept) : default_(defaultAction) {}

  // Adds `net` with `action`, or changes the action of an equal network already present.
  void addFilter(const IpNet& net, FilterAction action);
  // Removes the entry for `net`; false when it was not present.
  bool removeLiteral(const IpNet& net);
  // The action of an exactly equal network, if present.
  std::optional<FilterAction> actionForFilter(const IpNet& net) const;
  std::vector<std::pair<IpNet, FilterAction>> filters() const;

  bool addrBlocked(const Multiaddr& addr) const;
  bool ipBlocked(const IpAddress& ip) const;

 private:
  mutable std::shared_mutex mutex_;                      // guards entries_
  std::vector<std::pair<IpNet, FilterAction>> entries_;  // GUARDED_BY(mutex_), in insertion order
  const FilterAction default_;
};

}  // namespace mf
