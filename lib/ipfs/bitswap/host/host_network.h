// Bitswap on the libp2p host and provider records on the DHT.
//
// HostNetwork serves "/ipfs/bitswap/1.2.0", "/ipfs/bitswap/1.1.0" and "/ipfs/bitswap/1.0.0" (and
// the bare "/ipfs/bitswap"): each message on a stream is a varint length and the protobuf, at
// most `maxMessageSize` bytes (kMaxMessageSize unless the owner raises it; the same bound holds for
// what it reads and what it writes). Inbound messages are read on the host's threads into shared
// read buffers (the blocks decoded from them are views of those), then decoded and handed to the
// engine by kDispatchers threads of our own (the engine's calls block): each peer's messages in
// the order they came, one at a time, different peers' side by side. Outbound, one stream per
// peer is kept open, negotiated to the newest version the peer takes, and messages are encoded
// for that version and written from their blocks' own buffers (several queued ones in one write);
// a stream left idle for kOutboundIdle is closed and the next message opens a new one (peers drop
// inbound bitswap streams that stay silent for a few seconds, and a message written into a stream
// the peer is dropping would be lost). When a peer's last connection goes, the engine hears of it
// (its ledger and the peer's stream are dropped).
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
#include "lib/ipfs/bitswap/buffers.h"
#include "lib/kad/routing.h"
#include "lib/libp2p/host/host.h"

namespace ipfs::bitswap {

// A message read from a peer: its bytes within the read buffer they arrived in.
struct Inbound {
  SharedBytes buffer;
  std::span<const uint8_t> message;
};

class HostNetwork : public Network, public std::enable_shared_from_this<HostNetwork> {
 public:
  static std::shared_ptr<HostNetwork> create(std::shared_ptr<p2p::Host> host, size_t maxMessageSize = kMaxMessageSize);
  ~HostNetwork() override;

  // Starts delivering inbound messages to `engine` (kept as a weak reference).
  void attach(std::shared_ptr<Bitswap> engine);

  base::Result<void> send(const base::Context& ctx, const mf::PeerId& peer, const Message& message) override;
  // The messages in one write: what they would be on the stream one by one.
  base::Result<void> sendMany(const base::Context& ctx, const mf::PeerId& peer, std::span<const Message> messages) override;
  std::vector<mf::PeerId> connectedPeers() override;
  base::Result<void> connect(const base::Context& ctx, const ProviderInfo& peer) override;

  // Removes the protocol handlers, drops the streams and ends the dispatcher. Idempotent.
  void close();

 private:
  HostNetwork(std::shared_ptr<p2p::Host> host, size_t maxMessageSize)
      : host_(std::move(host)), maxMessageSize_(maxMessageSize) {}
  void start();
  void dispatch(std::stop_token st);
  void enqueue(mf::PeerId from, Inbound message);
  void watch(std::shared_ptr<p2p::Subscription> sub);

  struct Outbound {
    std::mutex mu;  // one writer at a time
    std::shared_ptr<p2p::Stream> stream;
    Version version = Version::V120;
    std::chrono::steady_clock::time_point lastWrite;
    FramedParts framed;  // the messages being written
  };
  std::shared_ptr<Outbound> outboundFor(const mf::PeerId& peer);

  std::shared_ptr<p2p::Host> host_;
  const size_t maxMessageSize_;
  std::shared_ptr<BufferPool> buffers_ = std::make_shared<BufferPool>();
  std::mutex mu_;
  std::condition_variable cv_;
  std::weak_ptr<Bitswap> engine_;                          // GUARDED_BY(mu_)
  struct Inbox {
    std::deque<Inbound> messages;
    bool ready = false;     // listed in readyPeers_
    bool draining = false;  // a dispatcher is on them
  };
  std::map<mf::PeerId, Inbox> inbox_;                      // GUARDED_BY(mu_)
  std::deque<mf::PeerId> readyPeers_;                      // GUARDED_BY(mu_)
  size_t inboxSize_ = 0;                                   // GUARDED_BY(mu_); messages in inbox_
  std::map<mf::PeerId, std::shared_ptr<Outbound>> out_;    // GUARDED_BY(mu_)
  bool closed_ = false;                                    // GUARDED_BY(mu_)
  std::shared_ptr<p2p::Subscription> events_;
  std::jthread watcher_;
  std::vector<std::jthread> dispatchers_;
};

// An outbound stream unused this long is closed before the next message.
inline constexpr std::chrono::seconds kOutboundIdle{3};

// Inbound messages waiting for the dispatcher beyond this are dropped (a peer cannot make us
// hold unbounded memory).
inline constexpr size_t kMaxInbox = 1024;

// Threads that decode inbound messages and hand them to the engine.
inline constexpr size_t kDispatchers = 4;

class DhtRouting : public ContentRouting {
 public:
  explicit DhtRouting(std::shared_ptr<kad::Routing> dht) : dht_(std::move(dht)) {}
  base::Result<void> provide(const base::Context& ctx, const mf::Cid& cid) override;
  base::Result<std::vector<ProviderInfo>> findProviders(const base::Context& ctx, const mf::Cid& cid, size_t limit) override;

 private:
  std::shared_ptr<kad::Routing> dht_;
};

}  // namespace ipfs::bitswap
