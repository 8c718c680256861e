/*
 * Parses, masks and compares IP addresses and networks, and converts them from and to
 * multiaddresses. Network text and network multiaddrs both end in make, which clears the host
 * bits, so equality and contains can work on the stored bytes directly. Filters keeps its networks
 * in one ordered list under a shared mutex and asks contains about each entry; a multiaddr is
 * first reduced to an IP by leadingIp. IPv4-mapped IPv6 addresses are folded to IPv4 when tested
 * against IPv4 networks and when a source key is built.
 */
#include "lib/multiformats/ipnet.h"

#include "lib/multiformats/varint.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <mutex>

namespace mf {
namespace {

std::unexpected<base::Error> invalidNet(std::string_view why) { return std::unexpected(base::Error(std::string(why))); }

bool isMapped(const IpAddress& ip) {
  if (!ip.v6) return false;
  for (int i = 0; i < 10; ++i)
    if (ip.bytes[i] != 0) return false;
  return ip.bytes[10] == 0xff && ip.bytes[11] == 0xff;
}

}  // namespace

base::Result<IpAddress> IpAddress::parse(std::string_view text) {
  IpAddress ip;
  const std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.v6 = true;
    return ip;
  }
  return invalidNet("invalid IP address: " + s);
}

// Bytes 4 to 15 stay zero, which the defaulted equality relies on because it compares all 16.
IpAddress IpAddress::v4(std::array<uint8_t, 4> b) {
  IpAddress ip;
  std::copy(b.begin(), b.end(), ip.bytes.begin());
  return ip;
}

std::string IpAddress::toString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

IpAddress IpAddress::unmapped() const {
  if (!isMapped(*this)) return *this;
  return v4({bytes[12], bytes[13], bytes[14], bytes[15]});
}

base::Result<IpNet> IpNet::make(IpAddress address, int prefix) {
  const int maxBits = address.v6 ? 128 : 32;
  if (prefix < 0 || prefix > maxBits) return invalidNet("invalid network prefix " + std::to_string(prefix));
  IpNet net;
  net.prefix = prefix;
  net.address.v6 = address.v6;
  for (int i = 0; i < maxBits / 8; ++i) {
    const int bits = std::clamp(prefix - i * 8, 0, 8);
    const uint8_t mask = bits == 0 ? 0 : static_cast<uint8_t>(0xff << (8 - bits));
    net.address.bytes[i] = address.bytes[i] & mask;
  }
  return net;
}

base::Result<IpNet> IpNet::parse(std::string_view cidr) {
  const size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return invalidNet("invalid CIDR address: " + std::string(cidr));
  auto ip = IpAddress::parse(cidr.substr(0, slash));
  if (!ip) return invalidNet("invalid CIDR address: " + std::string(cidr));
  const std::string_view bitsText = cidr.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  if (bitsText.empty() || ec != std::errc() || end != bitsText.data() + bitsText.size())
    return invalidNet("invalid CIDR address: " + std::string(cidr));
  auto net = make(*ip, bits);
  if (!net) return invalidNet("invalid CIDR address: " + std::string(cidr));
  return net;
}

base::Result<IpNet> IpNet::fromMultiaddr(const Multiaddr& addr) {
  const auto cs = addr.components();
  if (cs.size() != 2 || (cs[0].code() != proto::kIp4 && cs[0].code() != proto::kIp6) ||
      cs[1].code() != proto::kIpCidr)
    return invalidNet("not an IP network multiaddr: " + addr.toString());
  IpAddress ip;
  ip.v6 = cs[0].code() == proto::kIp6;
  std::copy(cs[0].rawValue().begin(), cs[0].rawValue().end(), ip.bytes.begin());
  // An ipcidr component may hold up to 128 whatever the IP family; make applies the limit of 32
  // for IPv4.
  return make(ip, cs[1].rawValue()[0]);
}

bool IpNet::contains(const IpAddress& candidate) const {
  // Only an IPv4 network unmaps the candidate. An IPv6 network compares it as given, so a plain
  // IPv4 address never matches one.
  const IpAddress ip = address.v6 ? candidate : candidate.unmapped();
  if (ip.v6 != address.v6) return false;
  // Visits just the bytes the prefix touches, so bits is at least 1. Prefix 0 skips the loop and
  // matches every address of the family.
  for (int i = 0; i * 8 < prefix; ++i) {
    const int bits = std::min(prefix - i * 8, 8);
    const uint8_t mask = static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip.bytes[i] & mask) != address.bytes[i]) return false;
  }
  return true;
}

std::string IpNet::toString() const { return address.toString() + "/" + std::to_string(prefix); }

std::optional<IpAddress> leadingIp(const Multiaddr& addr) {
  for (const auto& c : addr.components()) {
    if (c.code() == proto::kIp6Zone) continue;
    if (c.code() != proto::kIp4 && c.code() != proto::kIp6) return std::nullopt;
    IpAddress ip;
    ip.v6 = c.code() == proto::kIp6;
    std::copy(c.rawValue().begin(), c.rawValue().end(), ip.bytes.begin());
    return ip;
  }
  return std::nullopt;
}

std::string sourceAddressKey(const Multiaddr& addr) {
  auto ip = leadingIp(addr);
  if (!ip) return "";
  auto a = ip->unmapped();
  if (!a.v6) return a.toString();
  // Masking to 64 bits gives hosts of one subnet the same key: 2001:db8:1:2:3:4:5:6 becomes
  // "2001:db8:1:2::/64".
  auto net = IpNet::make(a, 64);
  return net ? net->toString() : a.toString();
}

base::Result<IpPort> tcpAddressOf(const Multiaddr& addr) {
  const auto cs = addr.components();
  if (cs.size() < 2 || (cs[0].code() != proto::kIp4 && cs[0].code() != proto::kIp6) || cs[1].code() != proto::kTcp)
    return invalidNet("not a TCP/IP multiaddr: " + addr.toString());
  IpPort out;
  out.ip.v6 = cs[0].code() == proto::kIp6;
  std::copy(cs[0].rawValue().begin(), cs[0].rawValue().end(), out.ip.bytes.begin());
  // Ports are big-endian in the binary form: 0x0f 0xa1 is 15 * 256 + 161 = 4001.
  out.port = static_cast<uint16_t>(cs[1].rawValue()[0] << 8 | cs[1].rawValue()[1]);
  return out;
}

Multiaddr multiaddrOf(const IpAddress& ip, uint16_t port, bool udp) {
  std::vector<uint8_t> b;
  b.push_back(static_cast<uint8_t>(ip.v6 ? proto::kIp6 : proto::kIp4));
  b.insert(b.end(), ip.bytes.begin(), ip.bytes.begin() + static_cast<ptrdiff_t>(ip.size()));
  // The udp code 273 exceeds 127 and takes two varint bytes (0x91 0x02), whereas both IP codes fit
  // in the single byte pushed above.
  const auto code = encodeVarint(udp ? proto::kUdp : proto::kTcp);
  b.insert(b.end(), code.begin(), code.end());
  b.push_back(static_cast<uint8_t>(port >> 8));
  b.push_back(static_cast<uint8_t>(port));
  // Dereferenced without a check: the bytes are two known protocols with values of exactly their
  // fixed sizes, which fromBytes accepts.
  return *Multiaddr::fromBytes(b);
}

void Filters::addFilter(const IpNet& net, FilterAction action) {
  std::unique_lock lock(mutex_);
  for (auto& [n, a] : entries_) {
    if (n == net) {
      // Changing the action keeps the entry's place in the list, so networks added after it still
      // override it. To move it to the end, remove it and add it again.
      a = action;
      return;
    }
  }
  entries_.emplace_back(net, action);
}

bool Filters::removeLiteral(const IpNet& net) {
  std::unique_lock lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == net; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::optional<FilterAction> Filters::actionForFilter(const IpNet& net) const {
  std::shared_lock lock(mutex_);
  for (const auto& [n, a] : entries_)
    if (n == net) return a;
  return std::nullopt;
}

std::vector<std::pair<IpNet, FilterAction>> Filters::filters() const {
  std::shared_lock lock(mutex_);
  return entries_;
}

bool Filters::ipBlocked(const IpAddress& ip) const {
  std::shared_lock lock(mutex_);
  FilterAction action = default_;
  for (const auto& [n, a] : entries_)
    if (n.contains(ip)) action = a;
  return action == FilterAction::Deny;
}

bool Filters::addrBlocked(const Multiaddr& addr) const {
  const auto ip = leadingIp(addr);
  if (!ip) return false;
  // The lock is taken inside ipBlocked; holding it here as well would lock a non-recursive mutex
  // twice.
  return ipBlocked(*ip);
}

}  // namespace mf
