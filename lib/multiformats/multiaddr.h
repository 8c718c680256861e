// Multiaddresses: self-describing network addresses, a sequence of (protocol, value) components,
// in binary (<varint code><value>, variable values length-prefixed) and text
// ("/ip4/1.2.3.4/tcp/4001/p2p/Qm...") forms. Parsing validates every value; a multiaddress
// object always holds a valid binary form. "/ipfs/" is read as "/p2p/". Unix paths take the rest
// of the text ("/unix/tmp/agent.sock"). A value object, compared and hashed by its bytes.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/multiformats/peer_id.h"

namespace mf {

inline const base::Error ErrInvalidMultiaddr = base::Error::sentinel("invalid multiaddr");

namespace proto {
inline constexpr uint64_t kIp4 = 4;
inline constexpr uint64_t kTcp = 6;
inline constexpr uint64_t kDccp = 33;
inline constexpr uint64_t kIp6 = 41;
inline constexpr uint64_t kIp6Zone = 42;
inline constexpr uint64_t kIpCidr = 43;
inline constexpr uint64_t kDns = 53;
inline constexpr uint64_t kDns4 = 54;
inline constexpr uint64_t kDns6 = 55;
inline constexpr uint64_t kDnsAddr = 56;
inline constexpr uint64_t kSctp = 132;
inline constexpr uint64_t kUdp = 273;
inline constexpr uint64_t kWebRtcDirect = 280;
inline constexpr uint64_t kWebRtc = 281;
inline constexpr uint64_t kP2pCircuit = 290;
inline constexpr uint64_t kUdt = 301;
inline constexpr uint64_t kUtp = 302;
inline constexpr uint64_t kUnix = 400;
inline constexpr uint64_t kP2p = 421;
inline constexpr uint64_t kHttps = 443;
inline constexpr uint64_t kTls = 448;
inline constexpr uint64_t kSni = 449;
inline constexpr uint64_t kNoise = 454;
inline constexpr uint64_t kQuic = 460;
inline constexpr uint64_t kQuicV1 = 461;
inline constexpr uint64_t kWebTransport = 465;
inline constexpr uint64_t kCertHash = 466;
inline constexpr uint64_t kWs = 477;
inline constexpr uint64_t kWss = 478;
inline constexpr uint64_t kHttp = 480;
}  // namespace proto

struct Protocol {
  uint64_t code;
  std::string_view name;
  int sizeBits;  // fixed value size in bits; 0: no value; -1: length-prefixed value
  bool path;     // the value is the rest of the text (unix)
};

// The protocol of a code or a name ("ipfs" gives p2p), or nullptr when unknown.
const Protocol* protocolByCode(uint64_t code);
const Protocol* protocolByName(std::string_view name);

class Component {
 public:
  // A component from its protocol and text value ("" for protocols without a value).
  static base::Result<Component> fromText(uint64_t code, std::string_view value);

  uint64_t code() const { return code_; }
  const Protocol& protocol() const { return *protocol_; }
  // The raw value bytes (without the length prefix).
  const std::vector<uint8_t>& rawValue() const { return value_; }
  // The value as text ("4001", "1.2.3.4", a base58 peer id ...); "" when the protocol has none.
  std::string value() const;
  // "/<name>" or "/<name>/<value>".
  std::string toString() const;
  // The binary form of this component alone.
  std::vector<uint8_t> bytes() const;

  bool operator==(const Component& o) const { return code_ == o.code_ && value_ == o.value_; }

 private:
  friend class Multiaddr;
  // Reads one component from the front of `in` and advances `in`.
  static base::Result<Component> read(std::span<const uint8_t>& in);
  Component(const Protocol* p, std::vector<uint8_t> v) : protocol_(p), code_(p->code), value_(std::move(v)) {}
  const Protocol* protocol_;
  uint64_t code_;
  std::vector<uint8_t> value_;
};

class Multiaddr {
 public:
  // The empty multiaddress (no components; its text is "").
  Multiaddr() = default;

  static base::Result<Multiaddr> parse(std::string_view text);
  static base::Result<Multiaddr> fromBytes(std::span<const uint8_t> bytes);
  static Multiaddr fromComponents(std::span<const Component> components);

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }
  std::string toString() const;
  std::vector<Component> components() const;

  // This address followed by `inner`.
  Multiaddr encapsulate(const Multiaddr& inner) const;
  // Everything before the last occurrence of `inner`'s components; unchanged when `inner` does
  // not occur (or is empty).
  Multiaddr decapsulate(const Multiaddr& inner) const;
  // Everything before the last component with `code`; unchanged when there is none.
  Multiaddr decapsulateCode(uint64_t code) const;

  // Text value of the first component with `code`, nullopt when absent.
  std::optional<std::string> valueForProtocol(uint64_t code) const;
  bool hasProtocol(uint64_t code) const;

  bool operator==(const Multiaddr&) const = default;
  std::strong_ordering operator<=>(const Multiaddr& o) const;

 private:
  explicit Multiaddr(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::vector<uint8_t> bytes_;
};

// An address split at its last component when that is "/p2p/<id>": the transport part (empty
// for a bare "/p2p/<id>") and the peer. Other addresses come back whole, without a peer.
struct SplitAddr {
  Multiaddr transport;
  std::optional<PeerId> peer;
};
SplitAddr splitPeerId(const Multiaddr& addr);

}  // namespace mf

template <>
struct std::hash<mf::Multiaddr> {
  size_t operator()(const mf::Multiaddr& m) const noexcept;
};
