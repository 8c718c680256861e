// Messages of circuit relay v2: HopMessage on "/libp2p/circuit/relay/0.2.0/hop" (a peer reserves
// a slot on the relay or asks it to connect a peer), StopMessage on
// "/libp2p/circuit/relay/0.2.0/stop" (the relay hands a circuit to its target), and the payload of
// the reservation voucher. Each message travels with an unsigned-varint length prefix, at most
// kMaxMessageSize bytes. Decoding refuses truncated input, a missing message type, and peer ids
// or addresses that do not parse. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/libp2p/pbwire/pbwire.h"
#include "lib/multiformats/multiaddr.h"
#include "lib/multiformats/peer_id.h"

namespace p2p::relay {

using Bytes = std::vector<uint8_t>;

inline constexpr std::string_view kHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";
inline constexpr size_t kMaxMessageSize = 4096;
// Signed-envelope domain and payload type of reservation vouchers.
inline constexpr std::string_view kVoucherDomain = "libp2p-relay-rsvp";
inline constexpr uint8_t kVoucherPayloadType[] = {0x03, 0x02};

enum class Status : uint32_t {
  Unused = 0,
  Ok = 100,
  ReservationRefused = 200,
  ResourceLimitExceeded = 201,
  PermissionDenied = 202,
  ConnectionFailed = 203,
  NoReservation = 204,
  MalformedMessage = 400,
  UnexpectedMessage = 401,
};
// "OK", "RESERVATION_REFUSED", ... as the protocol names them; "UNKNOWN(<n>)" otherwise.
std::string statusName(Status s);

struct PeerInfo {
  mf::PeerId id;
  std::vector<mf::Multiaddr> addrs;
  bool operator==(const PeerInfo&) const = default;
};

struct Reservation {
  uint64_t expire = 0;  // Unix seconds
  std::vector<mf::Multiaddr> addrs;
  Bytes voucher;  // a signed envelope, empty when none
  bool operator==(const Reservation&) const = default;
};

// What a relayed connection may carry; absent figures are unlimited.
struct Limit {
  std::optional<uint32_t> duration;  // seconds
  std::optional<uint64_t> data;      // bytes in each direction
  bool operator==(const Limit&) const = default;
};

struct HopMessage {
  enum class Type : uint32_t { Reserve = 0, Connect = 1, Status = 2 };
  Type type = Type::Reserve;
  std::optional<PeerInfo> peer;
  std::optional<Reservation> reservation;
  std::optional<Limit> limit;
  std::optional<Status> status;
  bool operator==(const HopMessage&) const = default;
};

struct StopMessage {
  enum class Type : uint32_t { Connect = 0, Status = 1 };
  Type type = Type::Connect;
  std::optional<PeerInfo> peer;
  std::optional<Limit> limit;
  std::optional<Status> status;
  bool operator==(const StopMessage&) const = default;
};

struct Voucher {
  mf::PeerId relay, peer;
  uint64_t expiration = 0;
  bool operator==(const Voucher&) const = default;
};

Bytes encode(const HopMessage& m);
Bytes encode(const StopMessage& m);
Bytes encode(const Voucher& v);
base::Result<HopMessage> decodeHop(std::span<const uint8_t> in);
base::Result<StopMessage> decodeStop(std::span<const uint8_t> in);
base::Result<Voucher> decodeVoucher(std::span<const uint8_t> in);

}  // namespace p2p::relay
