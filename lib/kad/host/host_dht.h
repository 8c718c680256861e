// The DHT on the libp2p host: its messages travel on streams of the DHT's protocol id, each a
// varint length followed by the protobuf, one request and its reply per exchange (a peer may send
// several requests on one stream). A connected peer enters the routing table once identify
// reports that it serves the protocol; the host's reachability events switch an automatic DHT
// between client and server; round-trip times go into the host's peer store.
//
// Inbound streams are bounded by Options::maxInboundRequests and each message by
// Options::maxMessageSize; a stream idle for longer than the request timeout is closed.
// Thread-safe; close() before the host is closed.
#pragma once

#include <memory>
#include <thread>

#include "lib/kad/dht.h"
#include "lib/kad/dual.h"
#include "lib/libp2p/host/host.h"

namespace kad {

// One message on a stream, on the stream's strand.
Task<Result<Message>> readMessage(p2p::Stream& s, size_t maxSize);
Task<Result<void>> writeMessage(p2p::Stream& s, const Message& m);

// The Network of one protocol id over `host`.
std::shared_ptr<Network> hostNetwork(std::shared_ptr<p2p::Host> host, std::string protocolId, size_t maxMessageSize,
                                     std::chrono::milliseconds requestTimeout);

// Feeds identify and reachability events of `host` to DHTs, from one thread of its own.
class HostEvents {
 public:
  HostEvents(std::shared_ptr<p2p::Host> host, std::vector<std::shared_ptr<Dht>> dhts);
  ~HostEvents();
  void close();

 private:
  void run(std::stop_token st);
  std::shared_ptr<p2p::Host> host_;
  std::vector<std::shared_ptr<Dht>> dhts_;
  std::shared_ptr<p2p::Subscription> sub_;
  std::jthread thread_;
};

// A started Dht on `host` with its event feed.
class HostDht {
 public:
  static Result<std::shared_ptr<HostDht>> create(std::shared_ptr<p2p::Host> host, Options opts);
  ~HostDht();
  const std::shared_ptr<Dht>& dht() const { return dht_; }
  void close();

 private:
  HostDht() = default;
  std::shared_ptr<Dht> dht_;
  std::unique_ptr<HostEvents> events_;
};

// A started dual DHT (WAN "<prefix>/kad/1.0.0", LAN "<prefix>/lan/kad/1.0.0") on `host`. With an
// automatic mode the WAN member follows the reachability and the LAN member serves.
class HostDualDht {
 public:
  static Result<std::shared_ptr<HostDualDht>> create(std::shared_ptr<p2p::Host> host, Options opts);
  ~HostDualDht();
  const std::shared_ptr<DualDht>& dual() const { return dual_; }
  void close();

 private:
  HostDualDht() = default;
  std::shared_ptr<DualDht> dual_;
  std::unique_ptr<HostEvents> events_;
};

}  // namespace kad
