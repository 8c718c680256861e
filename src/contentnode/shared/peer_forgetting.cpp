/*
 * Alternates, on the caller's thread, between taking connection events and sweeping a map of
 * disconnect times. Events add, refresh or drop a peer's entry; a sweep removes from the host's
 * store the peers whose entry is old enough, unless they are connected again. The map is local to
 * the call and starts empty, so disconnects from before the subscription are not known here.
 */
#include "src/contentnode/shared/peer_forgetting.h"

#include <algorithm>
#include <map>

#include "lib/base/format.h"
#include "lib/base/log.h"

namespace tolm::p2p::shared {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Both planes' hosts forget their peers through this; its lines go to the control plane's logger
// ("agent:p2p"), with the other lines about the peer store.
base::Logger& peersLog() {
  static base::Logger& l = base::logger("agent:p2p");
  return l;
}

}  // namespace

void ForgetDisconnectedPeers(const base::Context& ctx, ::p2p::Host& host, PeerForgettingOptions options) {
  auto events = host.eventBus().subscribe({::p2p::eventKind<::p2p::EvtPeerConnectednessChanged>()});
  if (!events) {
    peersLog().errorf("Unable to follow the connections of the peer store: %s", events.error());
    return;
  }
  std::map<mf::PeerId, SteadyTime> disconnectedSince;
  auto forget = [&] {
    // With a delay of 30 minutes, a pass at 12:00 handles an entry from 11:29 and leaves one from
    // 11:31.
    const SteadyTime limit = std::chrono::steady_clock::now() - options.after;
    size_t forgotten = 0;
    for (auto it = disconnectedSince.begin(); it != disconnectedSince.end();) {
      if (it->second > limit) {
        ++it;
        continue;
      }
      // Connected again without our having seen the event yet: kept.
      if (host.connectedness(it->first) != ::p2p::Connectedness::Connected) {
        host.peerStore().remove(it->first);
        forgotten++;
      }
      // Dropped in both cases: a peer kept as connected gets a new entry at its next disconnect.
      it = disconnectedSince.erase(it);
    }
    if (forgotten > 0) peersLog().debugf("Forgot %d peers disconnected for more than %s", forgotten, base::durationText(options.after));
  };
  SteadyTime nextPass = std::chrono::steady_clock::now() + options.period;
  while (!ctx.done() && !(*events)->closed()) {
    // Clamped at zero, as handling an event can run past the due time.
    const auto left = std::max<std::chrono::steady_clock::duration>(nextPass - std::chrono::steady_clock::now(), {});
    base::CancelScope wait(ctx, left);
    if (auto e = (*events)->next(wait.ctx)) {
      if (auto* c = std::get_if<::p2p::EvtPeerConnectednessChanged>(&*e)) {
        if (c->connectedness == ::p2p::Connectedness::Connected) {
          disconnectedSince.erase(c->peer);
        } else {
          disconnectedSince[c->peer] = std::chrono::steady_clock::now();
        }
      }
    }
    // Checked after events as well as after a timeout, so a steady flow of events cannot postpone
    // the pass.
    if (std::chrono::steady_clock::now() >= nextPass) {
      forget();
      nextPass = std::chrono::steady_clock::now() + options.period;
    }
  }
  (*events)->close();
}

}  // namespace tolm::p2p::shared
