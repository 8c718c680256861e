// Bitswap on the libp2p host and provider records on the DHT.
//
// HostNetwork serves "/ipfs/bitswap/1.2.0", "/ipfs/bitswap/1.1.0" and "/ipfs/bitswap/1.0.0" (and
// the bare "/ipfs/bitswap"): each message on a stream is a varint length and the protobuf, at
// most kMaxMessageSize bytes. Inbound messages are decoded on the host's threads and handed to
// the engine from one dispatcher thread of its own (the engine's calls block). Outbound, one
// stream per peer is kept open, negotiated to the newest version the peer takes, and messages are
// encoded for that version; a stream left idle for kOutboundIdle is closed and the next message
// opens a new one (peers drop inbound bitswap streams that stay silent for a few seconds, and a
// message written into a stream the peer is dropping would be lost). When a peer's last
// connection goes, the engine hears of it (its ledger and the peer's stream are dropped).
// Thread-safe; close() before the host is closed.
//
// DhtRouting announces and finds providers through a kad::Routing (single or dual DHT).
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/ipfs/bitswap/bitswap.h"
#include "lib/kad/routing.h"
#include "lib/libp2p/host/host.h"

namespace ipfs::bitswap {

class HostNetwork : public Network, public std::enable_shared_from_this<HostNetwork> {
 public:
  static std::shared_ptr<HostNetwork> create(std::shared_ptr<p2p::Host> host);
  ~HostNetwork() override;

  // Starts delivering inbound messages to `engine` (kept as a weak reference).
  void attach(std::shared_ptr<Bitswap> engine);

  base::Result<void> send(const base::Context& ctx, const mf::PeerId& peer, const Message& message) override;
  std::vector<mf::PeerId> connectedPeers() override;
  base::Result<void> connect(const base::Context& ctx, const ProviderInfo& peer) override;

  // Removes the protocol handlers, drops the streams and ends the dispatcher. Idempotent.
  void close();

 private:
  explicit HostNetwork(std::shared_ptr<p2p::Host> host) : host_(std::move(host)) {}
  void start();
  void dispatch(std::stop_token st);
  void enqueue(mf::PeerId from, Message m);
  void watch(std::shared_ptr<p2p::Subscription> sub);

  struct Outbound {
    std::mutex mu;  // one writer at a time
    std::shared_ptr<p2p::Stream> stream;
    Version version = Version::V120;
    std::chrono::steady_clock::time_point lastWrite;
  };
  std::shared_ptr<Outbound> outboundFor(const mf::PeerId& peer);

  std::shared_ptr<p2p::Host> host_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::weak_ptr<Bitswap> engine_;                          // GUARDED_BY(mu_)
  std::deque<std::pair<mf::PeerId, Message>> inbox_;       // GUARDED_BY(mu_)
  std::map<mf::PeerId, std::shared_ptr<Outbound>> out_;    // GUARDED_BY(mu_)
  bool closed_ = false;                                    // GUARDED_BY(mu_)
  std::shared_ptr<p2p::Subscription> events_;
  std::jthread dispatcher_;
  std::jthread watcher_;
};

// An outbound stream unused this long is closed before the next message.
inline constexpr std::chrono::seconds kOutboundIdle{3};

// Inbound messages waiting for the dispatcher beyond this are dropped (a peer cannot make us
// hold unbounded memory).
inline constexpr size_t kMaxInbox = 1024;

class DhtRouting : public ContentRouting {
 public:
  explicit DhtRouting(std::shared_ptr<kad::Routing> dht) : dht_(std::move(dht)) {}
  base::Result<void> provide(const base::Context& ctx, const mf::Cid& cid) override;
  base::Result<std::vector<ProviderInfo>> findProviders(const base::Context& ctx, const mf::Cid& cid, size_t limit) override;

 private:
  std::shared_ptr<kad::Routing> dht_;
};

}  // namespace ipfs::bitswap
