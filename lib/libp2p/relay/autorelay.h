// AutoRelay: while the host knows itself unreachable from outside, it keeps a reservation with
// its relays and announces the relayed addresses they give ("<relay addr>/p2p-circuit"). With
// static relays, the candidates are exactly those relays and the node seeks a reservation with
// each of them. Work starts after the boot delay; reservations are renewed before they expire; a
// relay that refused or could not be reached is tried again after `retryDelay`.
//
// Thread-safety: every method may be called from any thread. start() runs one background thread,
// which stop() (or the destructor) ends.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/libp2p/relay/protocol.h"

namespace p2p::relay {

struct RelayCandidate {
  mf::PeerId id;
  std::vector<mf::Multiaddr> addrs;
};

struct AutoRelayOptions {
  std::chrono::milliseconds bootDelay{std::chrono::seconds(3)};
  int numRelays = 4;       // reservations wanted at once
  int minCandidates = 4;   // candidates looked for before choosing
  int maxCandidates = 20;  // candidates kept
  std::vector<RelayCandidate> staticRelays;
  std::chrono::milliseconds retryDelay{std::chrono::minutes(1)};
  std::chrono::milliseconds checkInterval{std::chrono::seconds(1)};
  // Renew a reservation once less than this is left of it.
  std::chrono::seconds renewBefore{std::chrono::minutes(2)};
};

// Sets the static relays, and the wanted count and both candidate bounds to their number.
void withStaticRelays(AutoRelayOptions& opts, std::vector<RelayCandidate> relays);

class AutoRelay {
 public:
  // Opens a hop stream to the relay (connecting first) and reserves a slot.
  using ReserveFn = std::function<base::Result<ReservationResult>(const base::Context&, const RelayCandidate&)>;

  AutoRelay(AutoRelayOptions opts, ReserveFn reserve, base::Clock* clock = nullptr);
  ~AutoRelay();

  void start();
  void stop();
  // The host's reachability (0 unknown, 1 public, 2 private): only a private host seeks relays.
  void setReachability(int reachability);
  // One round: reserve with or renew every static relay that needs it (the loop calls this after
  // the boot delay and then every checkInterval).
  void tick(const base::Context& ctx);
  // The relayed addresses of the live reservations, to be announced.
  std::vector<mf::Multiaddr> relayAddrs();
  // Called when the connection to a relay is lost: its reservation is gone.
  void relayDisconnected(const mf::PeerId& relay);
  const AutoRelayOptions& options() const { return opts_; }

 private:
  struct State {
    std::optional<ReservationResult> reservation;
    std::chrono::system_clock::time_point expires{}, retryAt{};
  };
  base::Clock& clock() { return clock_ ? *clock_ : base::clock(); }

  AutoRelayOptions opts_;
  ReserveFn reserve_;
  base::Clock* clock_;
  std::mutex mu_;
  std::map<mf::PeerId, State> relays_;  // GUARDED_BY(mu_)
  std::atomic<int> reachability_{0};
  std::optional<base::CancelScope> run_;  // GUARDED_BY(mu_)
  std::thread thread_;
};

}  // namespace p2p::relay
