// The bitswap block exchange: a server that answers peers' wants from the block store, and a
// client that fetches blocks from connected peers and from providers found through content
// routing. The transport is abstract (`Network`), so the engine runs over the libp2p host in the
// node and over an in-memory network in tests.
//
// Client: `getBlock` asks every connected peer whether it has the block (want-have, asking for
// DONT_HAVE), asks the first peer that has it for the block (want-block), moves on when that peer
// says DONT_HAVE or does not answer soon (Options' patience), searches providers when no connected
// peer has it, and rebroadcasts periodically; it returns when the block arrives or the context
// ends (then the wants are cancelled). Only blocks that were wanted are taken, and only after
// their bytes are checked against the id. A peer that delivered blocks is asked for the next ones
// straight away, until it keeps one waiting past its patience: then it is asked first again only
// once it delivers, so a peer that went silent or claims blocks it never sends costs each fetch at
// most one patience.
// Server: keeps each peer's wantlist; answers want-block with the block, want-have with HAVE, and
// either with DONT_HAVE when asked; `notifyNewBlocks` serves wants still pending and announces the
// blocks through content routing in the background.
//
// Thread-safe: any thread may call any method; the network calls `receiveMessage`,
// `peerConnected` and `peerDisconnected` from its own threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/base/context.h"
#include "lib/ipfs/bitswap/buffers.h"
#include "lib/ipfs/bitswap/message.h"
#include "lib/ipfs/blockstore/blockstore.h"
#include "lib/multiformats/multiaddr.h"
#include "lib/multiformats/peer_id.h"

namespace ipfs::bitswap {

struct ProviderInfo {
  mf::PeerId id;
  std::vector<mf::Multiaddr> addrs;
};

// How bitswap reaches peers. `send` delivers one message, encoded for the protocol version the
// peer speaks, and may block until written; `sendMany` delivers several in order, as one send
// after the other would (a network may write them together), and fails at the first that fails.
class Network {
 public:
  virtual ~Network() = default;
  virtual base::Result<void> send(const base::Context& ctx, const mf::PeerId& peer, const Message& message) = 0;
  virtual base::Result<void> sendMany(const base::Context& ctx, const mf::PeerId& peer, std::span<const Message> messages) {
    for (auto& m : messages) {
      if (auto r = send(ctx, peer, m); !r) return r;
    }
    return base::ok();
  }
  virtual std::vector<mf::PeerId> connectedPeers() = 0;
  virtual base::Result<void> connect(const base::Context& ctx, const ProviderInfo& peer) = 0;
};

// Provider records: announcing and finding who holds a block.
class ContentRouting {
 public:
  virtual ~ContentRouting() = default;
  virtual base::Result<void> provide(const base::Context& ctx, const mf::Cid& cid) = 0;
  virtual base::Result<std::vector<ProviderInfo>> findProviders(const base::Context& ctx, const mf::Cid& cid,
                                                                size_t limit) = 0;
};

// Routing that announces nothing and finds nobody.
class NoContentRouting : public ContentRouting {
 public:
  base::Result<void> provide(const base::Context&, const mf::Cid&) override { return base::ok(); }
  base::Result<std::vector<ProviderInfo>> findProviders(const base::Context&, const mf::Cid&, size_t) override {
    return std::vector<ProviderInfo>{};
  }
};

struct Options {
  // Store blocks fetched by getBlock in the block store (the node's default; the agent stores
  // fetched blocks itself).
  bool storeFetched = true;
  // Announce blocks passed to notifyNewBlocks.
  bool provide = true;
  // Wait for a HAVE before searching providers, and between rebroadcasts.
  std::chrono::milliseconds providerSearchDelay{1000};
  std::chrono::milliseconds rebroadcastInterval{5000};
  size_t maxProviders = 10;
  // Largest total of block bytes in one outgoing message; more go in further messages (a block
  // larger than this goes alone). A peer takes a message's blocks only once the whole message has
  // arrived, so a message of about one 256 KiB block lets it check and hand on each block while
  // the next one is still on the way.
  size_t maxBlockBytesPerMessage = 256 * 1024;
  // Largest message the network (HostNetwork) reads from a peer or writes to one, its length
  // prefix aside. A block always travels whole in one message, so this bounds the blocks that can
  // be exchanged at all: a network whose peers all run this code and keep larger blocks raises it
  // to carry its largest block; standard peers refuse anything past kMaxMessageSize.
  size_t maxMessageSize = kMaxMessageSize;
  // How long a fetch waits for the peer it asked for a block before it asks another holder: a few
  // times the peer's usual answer time, within bounds (the upper one until it has answered). A
  // peer that has sent nothing at all since the ask (stopped, on a dead link) is given a fraction
  // of a second; one that is talking (busy with other blocks, or claiming blocks it does not send)
  // more, as it may be sending the block. A peer merely slow costs a second copy of the block.
  int patienceFactor = 4;
  std::chrono::milliseconds quietPatienceMin{150};
  std::chrono::milliseconds quietPatienceMax{500};
  std::chrono::milliseconds talkingPatienceMin{500};
  std::chrono::milliseconds talkingPatienceMax{2000};
};

// Buffers of blocks kept for serving: about the blocks a peer has in flight.
inline constexpr size_t kServedBuffers = 16;

struct Stats {
  uint64_t blocksReceived = 0;
  uint64_t blocksRefused = 0;  // unwanted, or bytes that did not match
  uint64_t blocksSent = 0;
  uint64_t dataReceived = 0;
  uint64_t dataSent = 0;
};

class Bitswap {
 public:
  Bitswap(std::shared_ptr<Network> network, std::shared_ptr<Blockstore> blockstore,
          std::shared_ptr<ContentRouting> routing = std::make_shared<NoContentRouting>(), Options options = {});
  ~Bitswap();
  Bitswap(const Bitswap&) = delete;
  Bitswap& operator=(const Bitswap&) = delete;

  // The block of `cid`, from the local store or from peers. Fails with the context's error when
  // it ends first.
  base::Result<Block> GetBlock(const base::Context& ctx, const mf::Cid& cid);
  // Blocks just added to the store: serves the peers that want them, hands them to local
  // getBlock calls waiting for them, and announces them.
  base::Result<void> NotifyNewBlocks(const base::Context& ctx, std::span<const Block> blocks);

  // From the network. The rvalue form takes the blocks' bytes without copying them.
  void receiveMessage(const mf::PeerId& from, const Message& message);
  void receiveMessage(const mf::PeerId& from, Message&& message);
  void peerConnected(const mf::PeerId& peer);
  void peerDisconnected(const mf::PeerId& peer);

  // What `peer` currently wants from us.
  std::vector<WantEntry> wantlistOf(const mf::PeerId& peer) const;
  // What we are waiting for.
  std::vector<mf::Cid> wantlist() const;
  Stats stats() const;
  // Ends the background announcer and wakes every getBlock with a failure. Idempotent.
  void close();

 private:
  struct Want;
  // What the client knows of a peer's answers.
  struct PeerTiming {
    std::chrono::steady_clock::time_point lastHeard{};  // its last message of any kind
    std::optional<double> answerMillis;                  // moving average of its block answers
  };
  struct Outgoing {
    mf::PeerId peer;
    Message message;
  };
  using HashKey = std::vector<uint8_t>;  // multihash bytes: v0 and v1 ids of one hash are one want

  // Queues the messages for their peers' senders and returns: a peer that does not take its
  // messages (stopped, on a dead link) holds up only its own queue, never a getBlock nor the
  // answers to the other peers. Each peer's messages go out in order, one at a time.
  void sendAll(std::vector<Outgoing> out);
  void senderLoop(std::stop_token stop);
  void serve(const mf::PeerId& peer, const std::vector<WantEntry>& entries, std::vector<Outgoing>& out);
  // Serves the peers waiting for `block`; the want still waiting for its bytes, if any.
  // `block` gives the bytes, made when first asked for.
  Want* deliverLocked(const mf::Cid& cid, const std::function<const MessageBlock&()>& block, std::vector<Outgoing>& out);
  void wakeAllLocked();
  void queueMessage(std::vector<Outgoing>& out, const mf::PeerId& peer, const std::function<void(Message&)>& fill);
  void providerLoop(std::stop_token stop);
  // How long a want-block sent to `peer` at `askedAt` may go unanswered (see Options::patienceFactor).
  std::chrono::steady_clock::duration answerPatienceLocked(const mf::PeerId& peer,
                                                            std::chrono::steady_clock::time_point askedAt) const;

  std::shared_ptr<Network> network_;
  std::shared_ptr<Blockstore> blockstore_;
  std::shared_ptr<ContentRouting> routing_;
  Options options_;

  mutable std::mutex mu_;
  std::map<HashKey, std::shared_ptr<Want>> wants_;                 // GUARDED_BY(mu_)
  // Peers that sent us a block and have not kept one waiting past their patience since: a
  // want-block goes straight to one of them, taken in turn, instead of waiting for a HAVE.
  std::set<mf::PeerId> answering_;                                 // GUARDED_BY(mu_)
  // Peers that kept a want-block waiting past their patience and have delivered nothing since:
  // their HAVEs are followed only when no other holder said HAVE.
  std::set<mf::PeerId> overdue_;                                   // GUARDED_BY(mu_)
  std::map<mf::PeerId, PeerTiming> timing_;                        // GUARDED_BY(mu_)
  size_t nextBlockPeer_ = 0;                                       // GUARDED_BY(mu_)
  std::map<mf::PeerId, std::map<HashKey, WantEntry>> ledgers_;     // GUARDED_BY(mu_)
  Stats stats_;                                                    // GUARDED_BY(mu_)
  std::deque<mf::Cid> toProvide_;                                  // GUARDED_BY(mu_)
  bool closed_ = false;                                            // GUARDED_BY(mu_)
  std::condition_variable provideCv_;
  std::jthread provider_;

  struct PeerQueue {
    std::deque<Message> messages;
    bool draining = false;  // a sender thread is sending them
  };
  std::mutex sendMu_;
  std::condition_variable sendCv_;
  std::map<mf::PeerId, PeerQueue> sendQueues_;  // GUARDED_BY(sendMu_)
  std::deque<mf::PeerId> readyPeers_;           // GUARDED_BY(sendMu_); messages waiting, no sender on them
  bool sendClosed_ = false;                     // GUARDED_BY(sendMu_)
  base::CancelScope sendScope_{base::Context::background()};  // ends the sends under way at close
  std::vector<std::jthread> senders_;
  // The buffers of blocks sent, for the next blocks read from the store to serve.
  std::shared_ptr<BufferPool> served_ = std::make_shared<BufferPool>(kServedBuffers);
};

}  // namespace ipfs::bitswap
