/*
 * Grants reservations and admits circuits for a relay, keeping all its state in maps under one
 * mutex. Methods that depend on live reservations read the clock, take the lock and drop what has
 * expired before they decide. Granted reservations are recorded twice: as the peer's current
 * expiry, and as entries in the per-peer, per-IP and per-AS histories that limit how often grants
 * are given. An admitted circuit is represented by a CircuitSlot, whose destructor calls back to
 * lower the counts.
 */
#include "lib/libp2p/relay/service.h"

namespace p2p::relay {

std::optional<std::string> ipOf(const mf::Multiaddr& addr) {
  for (const auto& c : addr.components()) {
    if (c.code() == mf::proto::kIp4 || c.code() == mf::proto::kIp6) return c.value();
  }
  return std::nullopt;
}

// Takes the service's lock, so a slot must never be destroyed by code that already holds it.
CircuitSlot::~CircuitSlot() { svc_->releaseCircuit(src_, dst_); }

// The constructor is private, which rules out std::make_shared. Shared ownership is required
// because admitCircuit calls shared_from_this.
std::shared_ptr<RelayService> RelayService::create(Options opts) {
  return std::shared_ptr<RelayService>(new RelayService(std::move(opts)));
}

std::chrono::system_clock::time_point RelayService::now() const {
  return opts_.clock ? opts_.clock->now() : base::clock().now();
}

void RelayService::expire(std::chrono::system_clock::time_point t) {
  for (auto it = reservations_.begin(); it != reservations_.end();) {
    it = it->second <= t ? reservations_.erase(it) : std::next(it);
  }
  // Stops at the first live entry, which relies on grants being appended in clock order with one
  // fixed TTL. Emptied keys are erased so that the maps do not keep every peer and address ever
  // seen.
  auto prune = [t](auto& m) {
    for (auto it = m.begin(); it != m.end();) {
      auto& q = it->second;
      while (!q.empty() && q.front() <= t) q.pop_front();
      it = q.empty() ? m.erase(it) : std::next(it);
    }
  };
  prune(byPeer_);
  prune(byIP_);
  prune(byASN_);
}

HopMessage RelayService::reserve(const mf::PeerId& peer, const mf::Multiaddr& remote, bool relayedConn,
                                 const std::vector<mf::Multiaddr>& selfAddrs) {
  HopMessage refuse;
  refuse.type = HopMessage::Type::Status;
  if (relayedConn) {
    refuse.status = Status::PermissionDenied;
    return refuse;
  }
  const auto& res = opts_.resources;
  const auto t = now();
  std::lock_guard lock(mu_);
  expire(t);
  // A renewal replaces the peer's entry and so skips the total limit, but it still counts towards
  // the limits below.
  const bool renewal = reservations_.contains(peer);
  if (!renewal && static_cast<int>(reservations_.size()) >= res.maxReservations) {
    refuse.status = Status::ReservationRefused;
    return refuse;
  }
  auto ip = ipOf(remote);
  // Runs under the lock, as does sealVoucher further down, so neither callback may call back into
  // this service.
  uint32_t asn = opts_.asnOf ? opts_.asnOf(remote) : 0;
  auto count = [](const auto& m, const auto& key) {
    auto it = m.find(key);
    return it == m.end() ? 0 : static_cast<int>(it->second.size());
  };
  // With a per-peer limit of 4, a first grant and three renewals within one TTL pass and a fifth
  // request is refused. The reservation already held then stays valid until its own expiry.
  if (count(byPeer_, peer) >= res.maxReservationsPerPeer || (ip && count(byIP_, *ip) >= res.maxReservationsPerIP) ||
      (asn != 0 && count(byASN_, asn) >= res.maxReservationsPerASN)) {
    refuse.status = Status::ReservationRefused;
    return refuse;
  }
  const auto expiry = t + res.reservationTTL;
  reservations_[peer] = expiry;
  byPeer_[peer].push_back(expiry);
  if (ip) byIP_[*ip].push_back(expiry);
  if (asn != 0) byASN_[asn].push_back(expiry);

  HopMessage ok;
  ok.type = HopMessage::Type::Status;
  ok.status = Status::Ok;
  Reservation r;
  r.expire = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count());
  auto selfPart = mf::Multiaddr::parse("/p2p/" + opts_.self.toBase58());
  for (const auto& a : selfAddrs) {
    if (a.hasProtocol(mf::proto::kP2pCircuit)) continue;
    if (a.hasProtocol(mf::proto::kP2p) || !selfPart) {
      r.addrs.push_back(a);
    } else {
      r.addrs.push_back(a.encapsulate(*selfPart));
    }
  }
  if (opts_.sealVoucher) r.voucher = opts_.sealVoucher(Voucher{opts_.self, peer, r.expire});
  ok.reservation = std::move(r);
  ok.limit = res.limit;
  return ok;
}

std::expected<std::unique_ptr<CircuitSlot>, Status> RelayService::admitCircuit(const mf::PeerId& src,
                                                                               const mf::PeerId& dst,
                                                                               bool relayedConn) {
  if (relayedConn) return std::unexpected(Status::PermissionDenied);
  const auto t = now();
  std::lock_guard lock(mu_);
  expire(t);
  if (!reservations_.contains(dst)) return std::unexpected(Status::NoReservation);
  const int max = opts_.resources.maxCircuits;
  // operator[] inserts a zero for an unknown peer, so the refusal path removes such entries again.
  if (circuits_[src] >= max || circuits_[dst] >= max) {
    if (circuits_[src] == 0) circuits_.erase(src);
    if (circuits_[dst] == 0) circuits_.erase(dst);
    return std::unexpected(Status::ResourceLimitExceeded);
  }
  circuits_[src]++;
  circuits_[dst]++;
  return std::make_unique<CircuitSlot>(shared_from_this(), src, dst);
}

void RelayService::releaseCircuit(const mf::PeerId& src, const mf::PeerId& dst) {
  std::lock_guard lock(mu_);
  for (const auto* p : {&src, &dst}) {
    auto it = circuits_.find(*p);
    // Erasing at zero keeps only peers with open circuits in the map.
    if (it != circuits_.end() && --it->second <= 0) circuits_.erase(it);
  }
}

bool RelayService::hasReservation(const mf::PeerId& peer) {
  const auto t = now();
  std::lock_guard lock(mu_);
  expire(t);
  return reservations_.contains(peer);
}

void RelayService::removeReservation(const mf::PeerId& peer) {
  std::lock_guard lock(mu_);
  // The grant histories stay, so disconnecting and coming back does not reset a peer's limits.
  // Open circuits are not touched either.
  reservations_.erase(peer);
}

int RelayService::activeReservations() {
  const auto t = now();
  std::lock_guard lock(mu_);
  expire(t);
  return static_cast<int>(reservations_.size());
}

int RelayService::openCircuits(const mf::PeerId& peer) {
  std::lock_guard lock(mu_);
  auto it = circuits_.find(peer);
  return it == circuits_.end() ? 0 : it->second;
}

}  // namespace p2p::relay
