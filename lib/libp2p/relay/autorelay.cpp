/*
 * Keeps one state per static relay in a map under the mutex, and derives the announced addresses
 * from it on demand. A background thread waits out the boot delay and then runs rounds that drop,
 * renew or request reservations. Reachability is only stored when set and takes effect at the next
 * round. The reserve callback runs without the mutex, so addresses can be read while a relay is
 * slow to answer.
 */
#include "lib/libp2p/relay/autorelay.h"

namespace p2p::relay {

void withStaticRelays(AutoRelayOptions& opts, std::vector<RelayCandidate> relays) {
  // The count is taken before the move leaves the vector unspecified.
  const int n = static_cast<int>(relays.size());
  opts.staticRelays = std::move(relays);
  opts.numRelays = opts.minCandidates = opts.maxCandidates = n;
}

AutoRelay::AutoRelay(AutoRelayOptions opts, ReserveFn reserve, base::Clock* clock)
    : opts_(std::move(opts)), reserve_(std::move(reserve)), clock_(clock) {}

AutoRelay::~AutoRelay() { stop(); }

void AutoRelay::start() {
  std::lock_guard lock(mu_);
  if (run_) return;
  run_.emplace(base::Context::background());
  // The thread gets its own copy of the context, as run_ may only be read under the mutex.
  base::Context ctx = run_->ctx;
  thread_ = std::thread([this, ctx] {
    if (!clock().sleepFor(ctx, opts_.bootDelay)) return;
    while (!ctx.done()) {
      tick(ctx);
      if (!clock().sleepFor(ctx, opts_.checkInterval)) return;
    }
  });
}

void AutoRelay::stop() {
  {
    std::lock_guard lock(mu_);
    if (!run_) return;
    run_->cancel();
  }
  // Joined without the mutex: a running tick() locks it and could otherwise never finish.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  run_.reset();
}

void AutoRelay::setReachability(int reachability) { reachability_ = reachability; }

void AutoRelay::tick(const base::Context& ctx) {
  if (reachability_ != 2) {
    // Reachable (or not yet known): relayed addresses are not announced.
    std::lock_guard lock(mu_);
    for (auto& [id, st] : relays_) st.reservation.reset();
    return;
  }
  int live = 0;
  std::vector<RelayCandidate> todo;
  {
    std::lock_guard lock(mu_);
    const auto now = clock().now();
    for (const auto& c : opts_.staticRelays) {
      auto& st = relays_[c.id];
      // With the default two minutes, a one-hour reservation is left alone for 58 minutes and is
      // due for renewal after that.
      if (st.reservation && st.expires > now + opts_.renewBefore) {
        live++;
        continue;
      }
      // An expired reservation is dropped here, so the second loop treats the relay as new and not
      // as a renewal.
      if (st.reservation && st.expires <= now) st.reservation.reset();
      if (st.retryAt > now) continue;
      todo.push_back(c);
    }
  }
  for (const auto& c : todo) {
    if (ctx.done()) return;
    // Renewals always go ahead; new reservations only up to the wanted count.
    bool renewal;
    {
      // Looked up again because relayDisconnected() may have dropped the reservation since the
      // list was built.
      std::lock_guard lock(mu_);
      renewal = relays_[c.id].reservation.has_value();
    }
    if (!renewal && live >= opts_.numRelays) break;
    auto r = reserve_(ctx, c);
    std::lock_guard lock(mu_);
    auto& st = relays_[c.id];
    const auto now = clock().now();
    if (!r) {
      // A failed renewal keeps the old reservation, which stays announced until it expires.
      st.retryAt = now + opts_.retryDelay;
      continue;
    }
    st.expires = std::chrono::system_clock::time_point(std::chrono::seconds(r->reservation.expire));
    st.reservation = std::move(*r);
    if (!renewal) live++;
  }
}

std::vector<mf::Multiaddr> AutoRelay::relayAddrs() {
  std::lock_guard lock(mu_);
  std::vector<mf::Multiaddr> out;
  const auto now = clock().now();
  const auto circuit = mf::Multiaddr::parse("/p2p-circuit");
  for (const auto& c : opts_.staticRelays) {
    auto it = relays_.find(c.id);
    // Expiry is checked here too, since a reservation can run out between two rounds.
    if (it == relays_.end() || !it->second.reservation || it->second.expires <= now) continue;
    for (const auto& a : it->second.reservation->reservation.addrs) out.push_back(a.encapsulate(*circuit));
  }
  return out;
}

void AutoRelay::relayDisconnected(const mf::PeerId& relay) {
  std::lock_guard lock(mu_);
  auto it = relays_.find(relay);
  if (it != relays_.end()) it->second.reservation.reset();
}

}  // namespace p2p::relay
