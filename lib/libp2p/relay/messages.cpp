/*
 * Turns relay messages into protobuf wire bytes and back, field by field. Hop and stop messages
 * share one encoder and one decoder, steered by a layout of field numbers; the public functions
 * move values between the typed messages and the common CircuitFields. Sub-messages are encoded to
 * bytes of their own first and then embedded as length-delimited fields. The decoders gather
 * fields in a loop and check for truncation and for missing required fields after it.
 */
#include "lib/libp2p/relay/messages.h"

namespace p2p::relay {

using pbwire::Reader;
using pbwire::Writer;

std::string statusName(Status s) {
  switch (s) {
    case Status::Unused: return "UNUSED";
    case Status::Ok: return "OK";
    case Status::ReservationRefused: return "RESERVATION_REFUSED";
    case Status::ResourceLimitExceeded: return "RESOURCE_LIMIT_EXCEEDED";
    case Status::PermissionDenied: return "PERMISSION_DENIED";
    case Status::ConnectionFailed: return "CONNECTION_FAILED";
    case Status::NoReservation: return "NO_RESERVATION";
    case Status::MalformedMessage: return "MALFORMED_MESSAGE";
    case Status::UnexpectedMessage: return "UNEXPECTED_MESSAGE";
  }
  // Reached for values outside the enum, which decodeCircuit can produce because it casts the
  // received number unchecked: 999 gives "UNKNOWN(999)".
  return "UNKNOWN(" + std::to_string(static_cast<uint32_t>(s)) + ")";
}

namespace {

// Keeps pbwire::ErrMalformed as the cause, so that callers can match the kind of failure while the
// text says which part was bad.
base::Error malformed(std::string_view what) { return base::Error::withCause(std::string("relay message: ") + std::string(what), pbwire::ErrMalformed); }

Bytes encodePeer(const PeerInfo& p) {
  Writer w;
  w.bytes(1, p.id.bytes());
  for (const auto& a : p.addrs) w.bytes(2, a.bytes());
  return w.take();
}

// The tests ask whether a figure is set, not whether it is nonzero, so a duration of 0 still goes
// to the writer and stays distinct from an absent one.
Bytes encodeLimit(const Limit& l) {
  Writer w;
  if (l.duration) w.varint(1, *l.duration);
  if (l.data) w.varint(2, *l.data);
  return w.take();
}

Bytes encodeReservation(const Reservation& r) {
  Writer w;
  w.varint(1, r.expire);
  for (const auto& a : r.addrs) w.bytes(2, a.bytes());
  // Leaving the field out loses nothing, since decodeReservation then keeps its empty default.
  if (!r.voucher.empty()) w.bytes(3, r.voucher);
  return w.take();
}

// The id is held in an optional so that a peer without one is told apart from a default PeerId. A
// field 1 of another wire type is skipped, and so ends in the same "peer without id" error.
base::Result<PeerInfo> decodePeer(std::span<const uint8_t> in) {
  Reader r(in);
  std::optional<mf::PeerId> id;
  PeerInfo p;
  while (r.next()) {
    if (r.field() == 1 && r.wireType() == 2) {
      auto v = mf::PeerId::fromBytes(r.bytesValue());
      if (!v) return std::unexpected(malformed("bad peer id"));
      id = *v;
    } else if (r.field() == 2 && r.wireType() == 2) {
      // An address this side cannot read is passed over, as other implementations do.
      if (auto a = mf::Multiaddr::fromBytes(r.bytesValue())) p.addrs.push_back(*a);
    }
  }
  if (r.failed()) return std::unexpected(malformed("truncated peer"));
  if (!id) return std::unexpected(malformed("peer without id"));
  p.id = *id;
  return p;
}

// Figures that do not occur stay unset, which means unlimited.
base::Result<Limit> decodeLimit(std::span<const uint8_t> in) {
  Reader r(in);
  Limit l;
  while (r.next()) {
    if (r.field() == 1 && r.wireType() == 0) l.duration = static_cast<uint32_t>(r.varintValue());
    if (r.field() == 2 && r.wireType() == 0) l.data = r.varintValue();
  }
  if (r.failed()) return std::unexpected(malformed("truncated limit"));
  return l;
}

base::Result<Reservation> decodeReservation(std::span<const uint8_t> in) {
  Reader r(in);
  Reservation res;
  while (r.next()) {
    if (r.field() == 1 && r.wireType() == 0) {
      res.expire = r.varintValue();
    } else if (r.field() == 2 && r.wireType() == 2) {
      if (auto a = mf::Multiaddr::fromBytes(r.bytesValue())) res.addrs.push_back(*a);
    } else if (r.field() == 3 && r.wireType() == 2) {
      res.voucher = r.bytesCopy();
    }
  }
  if (r.failed()) return std::unexpected(malformed("truncated reservation"));
  return res;
}

// Hop and stop messages share their sub-messages and differ in the field numbers that carry them
// and in the largest message type; a field number of 0 marks a sub-message the kind lacks.
struct CircuitLayout {
  std::string_view kind;  // "hop" or "stop", for error texts
  uint64_t maxType;
  uint32_t peer, reservation, limit, status;
};

// Read with the member order of CircuitLayout: types up to 2, then peer in field 2, reservation in
// 3, limit in 4, status in 5.
constexpr CircuitLayout kHopLayout{"hop", 2, 2, 3, 4, 5};
// Without a reservation the later fields move down by one, so field 3 is a limit here but a
// reservation in a hop message. Decoding with the wrong layout would misread it.
constexpr CircuitLayout kStopLayout{"stop", 1, 2, 0, 3, 4};

struct CircuitFields {
  // Wide enough for the raw varint, so the range check sees the number before it is narrowed to an
  // enum.
  uint64_t type = 0;
  std::optional<PeerInfo> peer;
  std::optional<Reservation> reservation;
  std::optional<Limit> limit;
  std::optional<Status> status;
};

// The type is written even when it is 0, as for RESERVE, because decodeCircuit refuses a message
// without one.
Bytes encodeCircuit(const CircuitLayout& f, const CircuitFields& m) {
  Writer w;
  w.varint(1, m.type);
  if (m.peer) w.bytes(f.peer, encodePeer(*m.peer));
  // The first test keeps field number 0, which protobuf does not allow, from being written for a
  // stop message.
  if (f.reservation && m.reservation) w.bytes(f.reservation, encodeReservation(*m.reservation));
  if (m.limit) w.bytes(f.limit, encodeLimit(*m.limit));
  if (m.status) w.varint(f.status, static_cast<uint32_t>(*m.status));
  return w.take();
}

// Stricter than the sub-message decoders: a known field with the wrong wire type is an error here,
// while unknown field numbers are still skipped. When a field occurs twice, the later value
// replaces the earlier one and nothing is merged.
base::Result<CircuitFields> decodeCircuit(const CircuitLayout& f, std::span<const uint8_t> in) {
  Reader r(in);
  CircuitFields m;
  bool haveType = false;
  while (r.next()) {
    const uint32_t n = r.field();
    if (n == 1) {
      // The value is looked at only once the wire type is known to be a varint. The comparison is
      // on 64 bits, so 4294967296 is refused instead of wrapping to type 0.
      if (r.wireType() != 0 || r.varintValue() > f.maxType) {
        return std::unexpected(malformed("bad " + std::string(f.kind) + " message type"));
      }
      m.type = r.varintValue();
      haveType = true;
    } else if (n == f.peer) {
      if (r.wireType() != 2) return std::unexpected(malformed("bad peer field"));
      auto p = decodePeer(r.bytesValue());
      if (!p) return std::unexpected(p.error());
      m.peer = std::move(*p);
    } else if (f.reservation && n == f.reservation) {
      if (r.wireType() != 2) return std::unexpected(malformed("bad reservation field"));
      auto res = decodeReservation(r.bytesValue());
      if (!res) return std::unexpected(res.error());
      m.reservation = std::move(*res);
    } else if (n == f.limit) {
      if (r.wireType() != 2) return std::unexpected(malformed("bad limit field"));
      auto l = decodeLimit(r.bytesValue());
      if (!l) return std::unexpected(l.error());
      m.limit = *l;
    } else if (n == f.status) {
      if (r.wireType() != 0) return std::unexpected(malformed("bad status field"));
      m.status = static_cast<Status>(static_cast<uint32_t>(r.varintValue()));
    }
  }
  // The loop also ends when the reader fails, so this has to come before the fields are relied on.
  if (r.failed()) return std::unexpected(malformed("truncated " + std::string(f.kind) + " message"));
  if (!haveType) return std::unexpected(malformed(std::string(f.kind) + " message without type"));
  return m;
}

}  // namespace

Bytes encode(const HopMessage& m) {
  // The initializer is positional and must follow the member order of CircuitFields.
  return encodeCircuit(kHopLayout, {static_cast<uint32_t>(m.type), m.peer, m.reservation, m.limit, m.status});
}

Bytes encode(const StopMessage& m) {
  return encodeCircuit(kStopLayout, {static_cast<uint32_t>(m.type), m.peer, std::nullopt, m.limit, m.status});
}

// Writes all three fields unconditionally, since decodeVoucher demands each of them. These bytes
// are what the relay's signature covers.
Bytes encode(const Voucher& v) {
  Writer w;
  w.bytes(1, v.relay.bytes());
  w.bytes(2, v.peer.bytes());
  w.varint(3, v.expiration);
  return w.take();
}

base::Result<HopMessage> decodeHop(std::span<const uint8_t> in) {
  auto d = decodeCircuit(kHopLayout, in);
  if (!d) return std::unexpected(d.error());
  HopMessage m;
  // The cast always gives a named enumerator, because decodeCircuit has refused anything above the
  // layout's maxType of 2. A new type needs both changed together.
  m.type = static_cast<HopMessage::Type>(d->type);
  m.peer = std::move(d->peer);
  m.reservation = std::move(d->reservation);
  m.limit = d->limit;
  m.status = d->status;
  return m;
}

base::Result<StopMessage> decodeStop(std::span<const uint8_t> in) {
  auto d = decodeCircuit(kStopLayout, in);
  if (!d) return std::unexpected(d.error());
  StopMessage m;
  m.type = static_cast<StopMessage::Type>(d->type);
  m.peer = std::move(d->peer);
  m.limit = d->limit;
  m.status = d->status;
  return m;
}

// Optionals tell an absent field from a zero one: an expiration sent as 0 decodes, a missing one
// is refused.
base::Result<Voucher> decodeVoucher(std::span<const uint8_t> in) {
  Reader r(in);
  std::optional<mf::PeerId> relay, peer;
  std::optional<uint64_t> exp;
  while (r.next()) {
    if (r.field() == 1 && r.wireType() == 2) {
      auto v = mf::PeerId::fromBytes(r.bytesValue());
      if (!v) return std::unexpected(malformed("bad relay id"));
      relay = *v;
    } else if (r.field() == 2 && r.wireType() == 2) {
      auto v = mf::PeerId::fromBytes(r.bytesValue());
      if (!v) return std::unexpected(malformed("bad peer id"));
      peer = *v;
    } else if (r.field() == 3 && r.wireType() == 0) {
      exp = r.varintValue();
    }
  }
  if (r.failed() || !relay || !peer || !exp) return std::unexpected(malformed("incomplete voucher"));
  return Voucher{*relay, *peer, *exp};
}

}  // namespace p2p::relay
