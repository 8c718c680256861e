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
  return "UNKNOWN(" + std::to_string(static_cast<uint32_t>(s)) + ")";
}

namespace {

base::Error malformed(std::string_view what) { return base::Error::withCause(std::string("relay message: ") + std::string(what), pbwire::ErrMalformed); }

Bytes encodePeer(const PeerInfo& p) {
  Writer w;
  w.bytes(1, p.id.bytes());
  for (const auto& a : p.addrs) w.bytes(2, a.bytes());
  return w.take();
}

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
  if (!r.voucher.empty()) w.bytes(3, r.voucher);
  return w.take();
}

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

}  // namespace

Bytes encode(const HopMessage& m) {
  Writer w;
  w.varint(1, static_cast<uint32_t>(m.type));
  if (m.peer) w.bytes(2, encodePeer(*m.peer));
  if (m.reservation) w.bytes(3, encodeReservation(*m.reservation));
  if (m.limit) w.bytes(4, encodeLimit(*m.limit));
  if (m.status) w.varint(5, static_cast<uint32_t>(*m.status));
  return w.take();
}

Bytes encode(const StopMessage& m) {
  Writer w;
  w.varint(1, static_cast<uint32_t>(m.type));
  if (m.peer) w.bytes(2, encodePeer(*m.peer));
  if (m.limit) w.bytes(3, encodeLimit(*m.limit));
  if (m.status) w.varint(4, static_cast<uint32_t>(*m.status));
  return w.take();
}

Bytes encode(const Voucher& v) {
  Writer w;
  w.bytes(1, v.relay.bytes());
  w.bytes(2, v.peer.bytes());
  w.varint(3, v.expiration);
  return w.take();
}

base::Result<HopMessage> decodeHop(std::span<const uint8_t> in) {
  Reader r(in);
  HopMessage m;
  bool haveType = false;
  while (r.next()) {
    switch (r.field()) {
      case 1:
        if (r.wireType() != 0 || r.varintValue() > 2) return std::unexpected(malformed("bad hop message type"));
        m.type = static_cast<HopMessage::Type>(r.varintValue());
        haveType = true;
        break;
      case 2: {
        if (r.wireType() != 2) return std::unexpected(malformed("bad peer field"));
        auto p = decodePeer(r.bytesValue());
        if (!p) return std::unexpected(p.error());
        m.peer = std::move(*p);
        break;
      }
      case 3: {
        if (r.wireType() != 2) return std::unexpected(malformed("bad reservation field"));
        auto res = decodeReservation(r.bytesValue());
        if (!res) return std::unexpected(res.error());
        m.reservation = std::move(*res);
        break;
      }
      case 4: {
        if (r.wireType() != 2) return std::unexpected(malformed("bad limit field"));
        auto l = decodeLimit(r.bytesValue());
        if (!l) return std::unexpected(l.error());
        m.limit = *l;
        break;
      }
      case 5:
        if (r.wireType() != 0) return std::unexpected(malformed("bad status field"));
        m.status = static_cast<Status>(static_cast<uint32_t>(r.varintValue()));
        break;
      default: break;
    }
  }
  if (r.failed()) return std::unexpected(malformed("truncated hop message"));
  if (!haveType) return std::unexpected(malformed("hop message without type"));
  return m;
}

base::Result<StopMessage> decodeStop(std::span<const uint8_t> in) {
  Reader r(in);
  StopMessage m;
  bool haveType = false;
  while (r.next()) {
    switch (r.field()) {
      case 1:
        if (r.wireType() != 0 || r.varintValue() > 1) return std::unexpected(malformed("bad stop message type"));
        m.type = static_cast<StopMessage::Type>(r.varintValue());
        haveType = true;
        break;
      case 2: {
        if (r.wireType() != 2) return std::unexpected(malformed("bad peer field"));
        auto p = decodePeer(r.bytesValue());
        if (!p) return std::unexpected(p.error());
        m.peer = std::move(*p);
        break;
      }
      case 3: {
        if (r.wireType() != 2) return std::unexpected(malformed("bad limit field"));
        auto l = decodeLimit(r.bytesValue());
        if (!l) return std::unexpected(l.error());
        m.limit = *l;
        break;
      }
      case 4:
        if (r.wireType() != 0) return std::unexpected(malformed("bad status field"));
        m.status = static_cast<Status>(static_cast<uint32_t>(r.varintValue()));
        break;
      default: break;
    }
  }
  if (r.failed()) return std::unexpected(malformed("truncated stop message"));
  if (!haveType) return std::unexpected(malformed("stop message without type"));
  return m;
}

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
