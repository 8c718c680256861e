// The host's event bus: connectedness changes, identify results, local address and protocol
// changes, and the reachability and NAT facts other services learn. A subscription is an ordered
// queue of the kinds it asked for, closed when the host closes; a slow subscriber loses the oldest
// events beyond its queue bound rather than holding the host up. Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "lib/base/context.h"
#include "lib/multiformats/multiaddr.h"

namespace p2p {

enum class Connectedness { NotConnected = 0, Connected = 1, CanConnect = 2, CannotConnect = 3 };
enum class Direction { Unknown = 0, Inbound = 1, Outbound = 2 };
std::string_view connectednessName(Connectedness c);
std::string_view directionName(Direction d);

struct EvtPeerConnectednessChanged {
  mf::PeerId peer;
  Connectedness connectedness;
};
struct EvtPeerIdentificationCompleted {
  mf::PeerId peer;
  std::vector<std::string> protocols;
  std::vector<mf::Multiaddr> listenAddrs;
  std::string agentVersion;
  mf::Multiaddr observerAddr;                // where the peer is, as our connection sees it
  std::optional<mf::Multiaddr> observedAddr;  // where the peer says it sees us
};
struct EvtPeerIdentificationFailed {
  mf::PeerId peer;
  std::string reason;
};
struct EvtPeerProtocolsUpdated {
  mf::PeerId peer;
  std::vector<std::string> protocols;
};
struct EvtLocalAddressesUpdated {
  std::vector<mf::Multiaddr> current;
};
struct EvtLocalProtocolsUpdated {
  std::vector<std::string> added, removed;
};
// 0 unknown, 1 public, 2 private.
struct EvtLocalReachabilityChanged {
  int reachability = 0;
};
// transportProtocol: 0 UDP, 1 TCP; natDeviceType: 0 unknown, 1 cone, 2 symmetric.
struct EvtNATDeviceTypeChanged {
  int transportProtocol = 0;
  int natDeviceType = 0;
};

using Event = std::variant<EvtPeerConnectednessChanged, EvtPeerIdentificationCompleted, EvtPeerIdentificationFailed,
                           EvtPeerProtocolsUpdated, EvtLocalAddressesUpdated, EvtLocalProtocolsUpdated,
                           EvtLocalReachabilityChanged, EvtNATDeviceTypeChanged>;
// The kind of an event: its index in Event.
using EventKind = size_t;
template <typename T>
constexpr EventKind eventKind() {
  return Event(T{}).index();
}

class Subscription {
 public:
  // The next event, or nothing once the subscription is closed (or `ctx` is done).
  std::optional<Event> next(const base::Context& ctx);
  // Like next without waiting.
  std::optional<Event> tryNext();
  void close();
  bool closed() const;

 private:
  friend class EventBus;
  void push(const Event& e);
  std::set<EventKind> kinds_;
  size_t bound_ = 1024;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> queue_;
  bool closed_ = false;
};

class EventBus {
 public:
  // A subscription to `kinds` (all kinds when empty). Fails once the bus is closed.
  base::Result<std::shared_ptr<Subscription>> subscribe(std::vector<EventKind> kinds, size_t bound = 1024);
  void emit(const Event& e);
  // Closes every subscription; later subscriptions fail.
  void close();

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<Subscription>> subs_;
  bool closed_ = false;
};

}  // namespace p2p
