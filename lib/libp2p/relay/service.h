// The bookkeeping of a relay's hop service: who holds a reservation until when, how many
// reservations were granted per peer, IP address and autonomous system, and how many circuits
// each peer has open. It answers RESERVE requests with the HopMessage to send back and admits or
// refuses CONNECT requests; the stream handling around it belongs to the host's handler.
//
// Thread-safety: every method may be called from any thread (one internal lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/base/clock.h"
#include "lib/libp2p/relay/messages.h"

namespace p2p::relay {

struct Resources {
  // Applied to every relayed connection; nullopt: relayed connections carry no limit.
  std::optional<Limit> limit = Limit{120, 1 << 17};
  std::chrono::seconds reservationTTL{3600};
  int maxReservations = 128;       // active reservations
  int maxCircuits = 16;            // open relayed connections per peer (as source or target)
  size_t bufferSize = 2048;        // relay buffer per direction of a circuit
  int maxReservationsPerPeer = 4;  // granted within one reservation lifetime
  int maxReservationsPerIP = 8;
  int maxReservationsPerASN = 32;
};

// Maps a peer's address to its autonomous system number; 0 when unknown (then not counted).
using AsnLookup = std::function<uint32_t(const mf::Multiaddr&)>;

// The IP text of the first ip4/ip6 component of `addr`, nullopt when it has none.
std::optional<std::string> ipOf(const mf::Multiaddr& addr);

class RelayService;

// One admitted circuit; releases its place when destroyed.
class CircuitSlot {
 public:
  CircuitSlot(std::shared_ptr<RelayService> svc, mf::PeerId src, mf::PeerId dst)
      : svc_(std::move(svc)), src_(std::move(src)), dst_(std::move(dst)) {}
  ~CircuitSlot();
  CircuitSlot(const CircuitSlot&) = delete;
  CircuitSlot& operator=(const CircuitSlot&) = delete;

 private:
  std::shared_ptr<RelayService> svc_;
  mf::PeerId src_, dst_;
};

class RelayService : public std::enable_shared_from_this<RelayService> {
 public:
  struct Options {
    mf::PeerId self;
    Resources resources;
    AsnLookup asnOf;  // null: no AS numbers known
    base::Clock* clock = nullptr;  // null: the process clock
    // Signs the voucher of a granted reservation; null: reservations carry no voucher.
    std::function<Bytes(const Voucher&)> sealVoucher;
  };
  static std::shared_ptr<RelayService> create(Options opts);

  // Answers a RESERVE from `peer` whose connection has remote address `remote`; `relayedConn` is
  // true when that connection itself goes through a relay (refused). `selfAddrs` are the relay's
  // public addresses, returned to the peer with "/p2p/<relay>" appended. A peer that already holds
  // a reservation gets it renewed. The reservation carries a voucher when Options::sealVoucher is set.
  HopMessage reserve(const mf::PeerId& peer, const mf::Multiaddr& remote, bool relayedConn,
                     const std::vector<mf::Multiaddr>& selfAddrs);
  // Admits a circuit from `src` to `dst`: the target must hold a live reservation and neither
  // side may be at its circuit limit. On refusal, the status to send back.
  [[nodiscard]] std::expected<std::unique_ptr<CircuitSlot>, Status> admitCircuit(const mf::PeerId& src,
                                                                                 const mf::PeerId& dst,
                                                                                 bool relayedConn);
  bool hasReservation(const mf::PeerId& peer);
  // Drops the reservation of a peer that disconnected.
  void removeReservation(const mf::PeerId& peer);
  int activeReservations();
  int openCircuits(const mf::PeerId& peer);
  const Resources& resources() const { return opts_.resources; }

 private:
  friend class CircuitSlot;
  explicit RelayService(Options opts) : opts_(std::move(opts)) {}
  std::chrono::system_clock::time_point now() const;
  void expire(std::chrono::system_clock::time_point now);  // REQUIRES(mu_)
  void releaseCircuit(const mf::PeerId& src, const mf::PeerId& dst);

  Options opts_;
  std::mutex mu_;
  // GUARDED_BY(mu_): everything below.
  std::map<mf::PeerId, std::chrono::system_clock::time_point> reservations_;  // expiry by peer
  // Expiry times of the reservations granted, by peer, IP and AS number.
  std::map<mf::PeerId, std::deque<std::chrono::system_clock::time_point>> byPeer_;
  std::map<std::string, std::deque<std::chrono::system_clock::time_point>> byIP_;
  std::map<uint32_t, std::deque<std::chrono::system_clock::time_point>> byASN_;
  std::map<mf::PeerId, int> circuits_;
};

}  // namespace p2p::relay
