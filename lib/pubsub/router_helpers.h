// What the router's files share: its logger, whether a peer's protocol takes part in gossip
// (every protocol but FloodSub), and the sending of a batch of RPCs gathered under the router's
// lock, once the lock is released (a full outbound queue drops the RPC, as a slow peer's sends
// must never hold the router up).
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "lib/base/log.h"
#include "lib/pubsub/router.h"

namespace pubsub::detail {

inline base::Logger& log() {
  static auto& l = base::logger("pubsub");
  return l;
}

inline bool isGossip(Protocol p) { return p != Protocol::FloodSub; }

inline void sendAll(std::vector<std::pair<std::shared_ptr<PeerSender>, Bytes>>& sends) {
  for (auto& [s, b] : sends) {
    if (!s->send(std::move(b))) log().debugf("outbound queue full: rpc dropped");
  }
}

}  // namespace pubsub::detail
