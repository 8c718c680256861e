// Attaches a pub-sub Router to a libp2p host: takes the peers' pub-sub streams (length-prefixed
// RPC frames) for "/meshsub/1.1.0", "/meshsub/1.0.0" and "/floodsub/1.0.0", opens one outgoing
// stream to every connected peer that speaks one of them, queues outgoing frames per peer
// (bounded: a full queue drops frames rather than stalling the router), removes peers when
// they disconnect, and runs the router's heartbeat.
//
// The stream coroutines run on the host's connection strands; close() (also from the
// destructor) stops taking streams and resets the open ones. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/libp2p/host/host.h"
#include "lib/pubsub/router.h"

namespace pubsub {

struct NetworkOptions {
  // Protocols offered and accepted, most preferred first.
  std::vector<std::string> protocols{std::string(kGossipSubV11), std::string(kGossipSubV10), std::string(kFloodSub)};
  size_t outboundQueue = 128;  // frames waiting per peer
};

class HostNetwork {
 public:
  static Result<std::unique_ptr<HostNetwork>> attach(std::shared_ptr<p2p::Host> host, std::shared_ptr<Router> router,
                                                     NetworkOptions opts = {});
  ~HostNetwork();
  void close();

  class Sender;

 private:
  HostNetwork(std::shared_ptr<p2p::Host> host, std::shared_ptr<Router> router, NetworkOptions opts);
  p2p::Task<void> readLoop(std::shared_ptr<p2p::Stream> s);
  p2p::Task<void> openTo(std::shared_ptr<p2p::Connection> c);
  void watchDisconnects();

  std::shared_ptr<p2p::Host> host_;
  std::shared_ptr<Router> router_;
  NetworkOptions opts_;
  std::shared_ptr<p2p::Subscription> events_;
  std::thread watcher_;

  std::mutex mu_;
  std::map<mf::PeerId, std::shared_ptr<Sender>> senders_;  // guarded by mu_; nullptr while opening
  std::vector<std::weak_ptr<p2p::Stream>> inbound_;       // guarded by mu_
  bool closed_ = false;                                   // guarded by mu_
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace pubsub
