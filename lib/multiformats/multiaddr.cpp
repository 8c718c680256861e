/*
 * Converts multiaddresses between text and binary and edits them by component. A Multiaddr stores
 * only its binary form; text is split into components whose bytes are joined, while binary input
 * is walked by Component::read and then kept as given. Both routes check values through
 * validateValue, driven by the protocol table. Queries, printing and decapsulation decode the
 * stored bytes again through components(), and rely on that earlier check to find them well
 * formed.
 */
#include "lib/multiformats/multiaddr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "lib/multiformats/multibase.h"
#include "lib/multiformats/multihash.h"
#include "lib/multiformats/peer_id.h"
#include "lib/multiformats/internal.h"
#include "lib/multiformats/varint.h"

namespace mf {
namespace {

// Components hold pointers into this table, so it must keep static storage. sizeBits decides how a
// value is framed in binary: a fixed entry has no length prefix, so changing its size changes
// where the next component starts.
constexpr Protocol kProtocols[] = {
    {proto::kIp4, "ip4", 32, false},
    {proto::kTcp, "tcp", 16, false},
    {proto::kDccp, "dccp", 16, false},
    {proto::kIp6, "ip6", 128, false},
    {proto::kIp6Zone, "ip6zone", -1, false},
    {proto::kIpCidr, "ipcidr", 8, false},
    {proto::kDns, "dns", -1, false},
    {proto::kDns4, "dns4", -1, false},
    {proto::kDns6, "dns6", -1, false},
    {proto::kDnsAddr, "dnsaddr", -1, false},
    {proto::kSctp, "sctp", 16, false},
    {proto::kUdp, "udp", 16, false},
    {proto::kWebRtcDirect, "webrtc-direct", 0, false},
    {proto::kWebRtc, "webrtc", 0, false},
    {proto::kP2pCircuit, "p2p-circuit", 0, false},
    {proto::kUdt, "udt", 0, false},
    {proto::kUtp, "utp", 0, false},
    {proto::kUnix, "unix", -1, true},
    {proto::kP2p, "p2p", -1, false},
    {proto::kHttps, "https", 0, false},
    {proto::kTls, "tls", 0, false},
    {proto::kSni, "sni", -1, false},
    {proto::kNoise, "noise", 0, false},
    {proto::kQuic, "quic", 0, false},
    {proto::kQuicV1, "quic-v1", 0, false},
    {proto::kWebTransport, "webtransport", 0, false},
    {proto::kCertHash, "certhash", -1, false},
    {proto::kWs, "ws", 0, false},
    {proto::kWss, "wss", 0, false},
    {proto::kHttp, "http", 0, false},
};

// Longest value accepted in a length-prefixed component; keeps outside input bounded.
constexpr size_t kMaxValueLength = 1024;

std::unexpected<base::Error> invalidMultiaddr(std::string_view why) { return internal::invalidAs(ErrInvalidMultiaddr, why); }
// An error that already carries the sentinel passes through unchanged, so its text is not prefixed
// twice.
std::unexpected<base::Error> wrappedMultiaddr(const base::Error& e) { return internal::wrapAs(ErrInvalidMultiaddr, e); }

std::vector<uint8_t> toBytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string_view toText(const std::vector<uint8_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}


// Checks a raw value of protocol `p` (binary input and text input both end here).
base::Result<void> validateValue(const Protocol& p, std::span<const uint8_t> v) {
  if (p.sizeBits > 0) {
    // This test must come before the ipcidr check below, which reads v[0].
    if (v.size() * 8 != static_cast<size_t>(p.sizeBits)) return invalidMultiaddr(std::string(p.name) + ": wrong value size");
    if (p.code == proto::kIpCidr && v[0] > 128) return invalidMultiaddr("ipcidr: mask too long");
    return base::ok();
  }
  if (p.sizeBits == 0) return base::ok();
  if (v.empty()) return invalidMultiaddr(std::string(p.name) + ": empty value");
  if (v.size() > kMaxValueLength) return invalidMultiaddr(std::string(p.name) + ": value too long");
  // Only length-prefixed protocols get this far, with 1 to 1024 bytes.
  switch (p.code) {
    case proto::kP2p: {
      auto id = PeerId::fromBytes(v);
      if (!id) return wrappedMultiaddr(id.error());
      return base::ok();
    }
    case proto::kCertHash: {
      auto mh = Multihash::fromBytes(v);
      if (!mh) return wrappedMultiaddr(mh.error());
      return base::ok();
    }
    // A path may contain "/" because it takes the whole rest of the text, so nothing after it can
    // be confused with it.
    case proto::kUnix: return base::ok();
    default:
      // Names and zones: a "/" would make the text form ambiguous.
      if (std::find(v.begin(), v.end(), '/') != v.end()) return invalidMultiaddr(std::string(p.name) + ": value holds '/'");
      return base::ok();
  }
}

// Turns the text of one value into its raw bytes. The result goes through validateValue at the
// end, so text cannot produce a component that the binary reader would refuse.
base::Result<std::vector<uint8_t>> valueFromText(const Protocol& p, std::string_view text) {
  std::vector<uint8_t> out;
  switch (p.code) {
    case proto::kIp4: {
      std::array<uint8_t, 4> a;
      if (inet_pton(AF_INET, std::string(text).c_str(), a.data()) != 1) return invalidMultiaddr("ip4: bad address");
      out.assign(a.begin(), a.end());
      break;
    }
    case proto::kIp6: {
      std::array<uint8_t, 16> a;
      if (inet_pton(AF_INET6, std::string(text).c_str(), a.data()) != 1) return invalidMultiaddr("ip6: bad address");
      out.assign(a.begin(), a.end());
      break;
    }
    case proto::kTcp:
    case proto::kUdp:
    case proto::kDccp:
    case proto::kSctp: {
      unsigned port = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
      // The whole text must be a number: from_chars stops at the first other character, so "80x"
      // leaves end short of the end and fails. Parsing into an unsigned wider than 16 bits lets
      // 65536 be seen and rejected instead of wrapping to 0.
      if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port > 65535)
        return invalidMultiaddr(std::string(p.name) + ": bad port");
      out = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
      break;
    }
    case proto::kIpCidr: {
      unsigned bits = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bits);
      if (text.empty() || ec != std::errc() || end != text.data() + text.size() || bits > 128)
        return invalidMultiaddr("ipcidr: bad mask");
      out = {static_cast<uint8_t>(bits)};
      break;
    }
    case proto::kP2p: {
      auto id = PeerId::parse(text);
      if (!id) return wrappedMultiaddr(id.error());
      out = id->bytes();
      break;
    }
    case proto::kCertHash: {
      // The text may use any base that multibaseDecode knows; whether the decoded bytes form a
      // multihash is checked by validateValue below.
      auto raw = multibaseDecode(text);
      if (!raw) return wrappedMultiaddr(raw.error());
      out = std::move(*raw);
      break;
    }
    default:
      if (p.sizeBits == 0) return out;
      out = toBytes(text);
      break;
  }
  auto ok = validateValue(p, out);
  if (!ok) return std::unexpected(ok.error());
  return out;
}

// Expects a value that has passed validateValue: the port, mask and IP cases read their bytes
// without looking at the size. Peer ids and certificate hashes print in one fixed base, so the
// output may differ from the text that was parsed.
std::string valueToText(const Protocol& p, const std::vector<uint8_t>& v) {
  switch (p.code) {
    case proto::kIp4:
    case proto::kIp6: {
      char buf[INET6_ADDRSTRLEN] = {};
      inet_ntop(p.code == proto::kIp4 ? AF_INET : AF_INET6, v.data(), buf, sizeof buf);
      return buf;
    }
    case proto::kTcp:
    case proto::kUdp:
    case proto::kDccp:
    // Joins the two big-endian bytes: 0x01 0xbb gives 256 + 187 = 443.
    case proto::kSctp: return std::to_string(unsigned{v[0]} << 8 | v[1]);
    case proto::kIpCidr: return std::to_string(unsigned{v[0]});
    case proto::kP2p: return base58btcEncode(v);
    case proto::kCertHash: return multibaseEncode(Base::Base64Url, v);
    default:
      if (p.sizeBits == 0) return {};
      return std::string(toText(v));
  }
}

}  // namespace

const Protocol* protocolByCode(uint64_t code) {
  for (const auto& p : kProtocols)
    if (p.code == code) return &p;
  return nullptr;
}

const Protocol* protocolByName(std::string_view name) {
  // The alias exists only on input; the table entry found is p2p, so the address prints as
  // "/p2p/".
  if (name == "ipfs") name = "p2p";
  for (const auto& p : kProtocols)
    if (p.name == name) return &p;
  return nullptr;
}

base::Result<Component> Component::fromText(uint64_t code, std::string_view value) {
  const Protocol* p = protocolByCode(code);
  if (!p) return invalidMultiaddr("unknown protocol code " + std::to_string(code));
  // Protocols without a value are settled here, so a stray value is an error rather than being
  // dropped.
  if (p->sizeBits == 0) {
    if (!value.empty()) return invalidMultiaddr(std::string(p->name) + " takes no value");
    return Component(p, {});
  }
  auto raw = valueFromText(*p, value);
  if (!raw) return std::unexpected(raw.error());
  return Component(p, std::move(*raw));
}

std::string Component::value() const { return valueToText(*protocol_, value_); }

std::string Component::toString() const {
  std::string out = "/";
  out += protocol_->name;
  if (protocol_->sizeBits == 0) return out;
  std::string v = value();
  // A path normally brings its own leading "/": "/tmp/a.sock" prints as "/unix/tmp/a.sock", not
  // "/unix//tmp/a.sock". A path from binary input may lack it, and then the separator is added.
  if (!(protocol_->path && v.starts_with('/'))) out += '/';
  out += v;
  return out;
}

std::vector<uint8_t> Component::bytes() const {
  std::vector<uint8_t> out;
  appendVarint(out, code_);
  // Only variable-size values carry a length. "/tcp/4001" is 06 0f a1, while "/dns/a.b" is 35 03
  // 61 2e 62.
  if (protocol_->sizeBits < 0) appendVarint(out, value_.size());
  out.insert(out.end(), value_.begin(), value_.end());
  return out;
}

base::Result<Multiaddr> Multiaddr::parse(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  if (text.empty()) return invalidMultiaddr("empty multiaddr");
  if (text[0] != '/') return invalidMultiaddr("must begin with /");
  std::vector<uint8_t> out;
  text.remove_prefix(1);
  while (!text.empty()) {
    const size_t slash = text.find('/');
    // With no further slash, find gives npos and substr takes the whole rest as the name. A
    // doubled slash gives an empty name, which no protocol has.
    const std::string_view name = text.substr(0, slash);
    text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash + 1);
    const Protocol* p = protocolByName(name);
    if (!p) return invalidMultiaddr("unknown protocol " + std::string(name));
    std::string_view value;
    if (p->sizeBits != 0) {
      if (p->path) {
        // Non-empty text also proves that a slash followed the name, so the byte just before
        // text.data() is that slash and may be read below.
        if (text.empty()) return invalidMultiaddr(std::string(p->name) + ": missing value");
        // The path keeps its leading "/" in the binary form.
        value = std::string_view(text.data() - 1, text.size() + 1);
        // The path uses up the input, so it is the last component of a parsed address.
        text = {};
      } else {
        if (slash == std::string_view::npos) return invalidMultiaddr(std::string(p->name) + ": missing value");
        const size_t next = text.find('/');
        value = text.substr(0, next);
        text = next == std::string_view::npos ? std::string_view{} : text.substr(next + 1);
      }
    }
    auto c = Component::fromText(p->code, value);
    if (!c) return std::unexpected(c.error());
    const auto b = c->bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  return Multiaddr(std::move(out));
}

// Advances the caller's span as it goes, also when it fails partway, so after an error the span no
// longer marks the start of a component. The callers here stop at the first error.
base::Result<Component> Component::read(std::span<const uint8_t>& in) {
  auto code = consumeVarint(in);
  if (!code) return wrappedMultiaddr(code.error());
  const Protocol* p = protocolByCode(*code);
  if (!p) return invalidMultiaddr("unknown protocol code " + std::to_string(*code));
  size_t size = 0;
  if (p->sizeBits > 0) {
    size = static_cast<size_t>(p->sizeBits) / 8;
  } else if (p->sizeBits < 0) {
    auto len = consumeVarint(in);
    if (!len) return wrappedMultiaddr(len.error());
    // Checked on the 64-bit length, before the cast to size_t and before any allocation.
    if (*len > kMaxValueLength) return invalidMultiaddr(std::string(p->name) + ": value too long");
    size = static_cast<size_t>(*len);
  }
  // Must precede the copy, which would otherwise read past the end of the input.
  if (size > in.size()) return invalidMultiaddr(std::string(p->name) + ": value truncated");
  std::vector<uint8_t> value(in.begin(), in.begin() + static_cast<ptrdiff_t>(size));
  in = in.subspan(size);
  auto ok = validateValue(*p, value);
  if (!ok) return std::unexpected(ok.error());
  return Component(p, std::move(value));
}

base::Result<Multiaddr> Multiaddr::fromBytes(std::span<const uint8_t> bytes) {
  // Empty input is an error here, although an empty Multiaddr can exist through the default
  // constructor, fromComponents or decapsulation.
  if (bytes.empty()) return invalidMultiaddr("empty multiaddr");
  std::span<const uint8_t> rest = bytes;
  while (!rest.empty()) {
    // The component is thrown away; reading it only proves that the bytes split cleanly up to the
    // end.
    auto c = Component::read(rest);
    if (!c) return std::unexpected(c.error());
  }
  return Multiaddr(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

Multiaddr Multiaddr::fromComponents(std::span<const Component> components) {
  std::vector<uint8_t> out;
  for (const auto& c : components) {
    const auto b = c.bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  return Multiaddr(std::move(out));
}

// Decodes the whole address on every call and returns independent copies. Code that needs several
// components should call it once and keep the result.
std::vector<Component> Multiaddr::components() const {
  std::vector<Component> out;
  std::span<const uint8_t> rest = bytes_;
  while (!rest.empty()) {
    auto c = Component::read(rest);
    if (!c) break;  // cannot happen: bytes_ was validated when the object was made
    out.push_back(std::move(*c));
  }
  return out;
}

std::string Multiaddr::toString() const {
  std::string out;
  for (const auto& c : components()) out += c.toString();
  return out;
}

Multiaddr Multiaddr::encapsulate(const Multiaddr& inner) const {
  std::vector<uint8_t> out = bytes_;
  // Each component marks its own end, so joining two valid forms gives a valid form without
  // another check.
  out.insert(out.end(), inner.bytes_.begin(), inner.bytes_.end());
  return Multiaddr(std::move(out));
}

Multiaddr Multiaddr::decapsulate(const Multiaddr& inner) const {
  const auto outer = components();
  const auto in = inner.components();
  // Besides handling an empty `inner`, this keeps the unsigned subtraction below from wrapping.
  if (in.empty() || in.size() > outer.size()) return *this;
  for (size_t start = outer.size() - in.size() + 1; start-- > 0;) {
    if (std::equal(in.begin(), in.end(), outer.begin() + static_cast<ptrdiff_t>(start)))
      return fromComponents(std::span(outer).first(start));
  }
  return *this;
}

Multiaddr Multiaddr::decapsulateCode(uint64_t code) const {
  const auto cs = components();
  // The decrement happens inside the test, so i indexes a real component in the body and the loop
  // ends after 0 without wrapping below it.
  for (size_t i = cs.size(); i-- > 0;)
    if (cs[i].code() == code) return fromComponents(std::span(cs).first(i));
  return *this;
}

std::optional<std::string> Multiaddr::valueForProtocol(uint64_t code) const {
  for (const auto& c : components())
    if (c.code() == code) return c.value();
  return std::nullopt;
}

bool Multiaddr::hasProtocol(uint64_t code) const {
  for (const auto& c : components())
    if (c.code() == code) return true;
  return false;
}

std::strong_ordering Multiaddr::operator<=>(const Multiaddr& o) const {
  // Orders by raw bytes, not by text. An address sorts before its own extensions, and big-endian
  // ports sort by number behind equal prefixes.
  return std::lexicographical_compare_three_way(bytes_.begin(), bytes_.end(), o.bytes_.begin(), o.bytes_.end());
}

SplitAddr splitPeerId(const Multiaddr& addr) {
  auto cs = addr.components();
  // Only the last component counts. "/p2p/A/p2p-circuit" comes back whole, while
  // "/p2p/A/p2p-circuit/p2p/B" gives peer B and keeps A in the transport part.
  if (cs.empty() || cs.back().code() != proto::kP2p) return {addr, std::nullopt};
  auto id = PeerId::fromBytes(cs.back().rawValue());
  if (!id) return {addr, std::nullopt};  // cannot happen: the value was checked on construction
  cs.pop_back();
  return {Multiaddr::fromComponents(cs), std::move(*id)};
}

}  // namespace mf

// Hashes the same bytes that operator== compares, so equal addresses hash alike, as unordered
// containers require.
size_t std::hash<mf::Multiaddr>::operator()(const mf::Multiaddr& m) const noexcept {
  const auto& b = m.bytes();
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
