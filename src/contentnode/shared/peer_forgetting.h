// Forgets the peers of a host's peer store that have been disconnected for a while, so that the
// peers passing by do not pile up there. The watcher follows the host's connection events and
// notes when each peer's last connection closed; every period, each peer still disconnected after
// the delay leaves the peer store. Peers the store learned of without a connection (from the DHT)
// are left to it.
#pragma once

#include <chrono>

#include "lib/base/context.h"
#include "lib/libp2p/host/host.h"

namespace tolm::p2p::shared {

struct PeerForgettingOptions {
  std::chrono::milliseconds after{std::chrono::minutes(30)};  // disconnected this long: forgotten
  std::chrono::milliseconds period{std::chrono::minutes(1)};  // between two passes
};

// The watcher; runs on the calling thread until `ctx` is done or the host closes.
void ForgetDisconnectedPeers(const base::Context& ctx, ::p2p::Host& host, PeerForgettingOptions options = {});

}  // namespace tolm::p2p::shared
