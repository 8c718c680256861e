// GossipSub v1.1 router (with GossipSub v1.0 and floodsub peers), strict signing.
//
// The router is transport-free: the network side tells it of peers (addPeer/removePeer, each with
// a PeerSender that queues outgoing RPC frames without blocking), hands it every RPC frame a peer
// sends (handleRpc) and drives the heartbeat (start(), or heartbeat() from tests). The
// application side joins topics, subscribes, publishes and lists topic peers.
//
// Messages are signed with the host key ("libp2p-pubsub:" prefix); the public key travels in the
// message when the peer id does not inline it. Received messages must be signed by their author:
// unsigned or badly signed ones are dropped, as are messages above Options::maxMessageSize.
// Message ids are author bytes followed by sequence-number bytes.
//
// Scoring is off (all peers score 0), as with the default parameters; peer exchange is neither
// offered nor followed.
//
// Every method is thread-safe. Validators run outside the router's lock; a subscriber's queue is
// bounded (Options::subscriptionQueue) and a full queue drops messages for that subscriber only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/libp2p/crypto/keys.h"
#include "lib/multiformats/peer_id.h"
#include "lib/pubsub/wire.h"

namespace pubsub {

inline constexpr std::string_view kGossipSubV11 = "/meshsub/1.1.0";
inline constexpr std::string_view kGossipSubV10 = "/meshsub/1.0.0";
inline constexpr std::string_view kFloodSub = "/floodsub/1.0.0";

enum class Protocol { FloodSub, GossipSubV10, GossipSubV11 };
// The protocol of a negotiated id, or nullopt.
std::optional<Protocol> protocolOf(std::string_view id);

inline const Error ErrRouterClosed = Error::sentinel("pubsub: router closed");
inline const Error ErrTopicJoined = Error::sentinel("topic already exists");
inline const Error ErrSubscriptionCancelled = Error::sentinel("subscription cancelled");
inline const Error ErrMessageTooLarge = Error::sentinel("pubsub: message too large");

// The GossipSub parameters; the defaults are the protocol's.
struct Params {
  int D = 6, Dlo = 5, Dhi = 12, Dscore = 4, Dout = 2, Dlazy = 6;
  double gossipFactor = 0.25;
  int historyLength = 5, historyGossip = 3;
  int maxIHaveLength = 5000, maxIHaveMessages = 10;
  int gossipRetransmission = 3;
  std::chrono::milliseconds heartbeatInitialDelay{100};
  std::chrono::milliseconds heartbeatInterval{1000};
  std::chrono::seconds fanoutTTL{60};
  std::chrono::seconds pruneBackoff{60};
  std::chrono::seconds unsubscribeBackoff{10};
  std::chrono::seconds seenTTL{120};
};

struct Options {
  Params params;
  size_t maxMessageSize = 1 << 20;  // an RPC frame, and so any one message
  size_t subscriptionQueue = 32;    // messages waiting per subscriber
  size_t maxTopicsPerPeer = 1024;   // subscriptions of one peer that we track
  bool floodPublish = true;         // our own messages go to every topic peer
};

// Queues one encoded RPC for a peer. Must not block; returns false when the peer's queue is
// full (the RPC is then dropped).
class PeerSender {
 public:
  virtual ~PeerSender() = default;
  virtual bool send(Bytes rpc) = 0;
};

// A delivered message.
struct Received {
  Bytes data;
  std::string topic;
  mf::PeerId from;          // the signed author
  mf::PeerId receivedFrom;  // the peer that passed it to us (ourselves for our own)
  Bytes seqno;
  Bytes id;
};

enum class Validation { Accept, Reject, Ignore };
using Validator = std::function<Validation(const mf::PeerId& receivedFrom, const Received& msg)>;

class Router;

class Subscription {
 public:
  ~Subscription() { cancel(); }
  // The next message of the topic; waits until one comes, the context ends, or the
  // subscription is cancelled (ErrSubscriptionCancelled).
  Result<Received> next(const base::Context& ctx);
  // Ends the subscription; the router leaves the topic's mesh when it was the last one.
  void cancel();
  const std::string& topic() const { return topic_; }
  // Messages dropped because the queue was full.
  uint64_t dropped() const;

 private:
  friend class Router;
  Subscription(std::shared_ptr<Router> r, std::string topic, size_t cap) : router_(std::move(r)), topic_(std::move(topic)), cap_(cap) {}
  void push(const Received& m);  // never blocks
  void close();

  std::shared_ptr<Router> router_;
  std::string topic_;
  size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Received> queue_;  // guarded by mu_
  uint64_t dropped_ = 0;        // guarded by mu_
  bool closed_ = false;         // guarded by mu_
};

class Topic {
 public:
  Result<std::unique_ptr<Subscription>> subscribe();
  // Signs and sends `data` to the topic's peers (and to our own subscribers).
  Result<void> publish(const base::Context& ctx, std::span<const uint8_t> data);
  std::vector<mf::PeerId> listPeers() const;
  const std::string& name() const { return name_; }

 private:
  friend class Router;
  Topic(std::shared_ptr<Router> r, std::string name) : router_(std::move(r)), name_(std::move(name)) {}
  std::shared_ptr<Router> router_;
  std::string name_;
};

class Router : public std::enable_shared_from_this<Router> {
 public:
  // `key` is the host key: it names us and signs our messages.
  static std::shared_ptr<Router> create(p2p::crypto::PrivateKey key, Options opts = {});
  ~Router();

  const mf::PeerId& id() const { return self_; }
  size_t maxFrameSize() const { return opts_.maxMessageSize; }

  // Joins `topic` (once per topic: a second join fails with ErrTopicJoined, like the usual API).
  Result<std::shared_ptr<Topic>> join(const std::string& topic);
  // Peers known to be subscribed to `topic`.
  std::vector<mf::PeerId> listPeers(const std::string& topic) const;
  // Every peer speaking a pub-sub protocol with us.
  std::vector<mf::PeerId> peers() const;
  void registerValidator(const std::string& topic, Validator v);
  // The mesh of `topic` (tests and diagnostics).
  std::vector<mf::PeerId> meshPeers(const std::string& topic) const;

  // Network side. A null `sender` records a peer known only from its stream to us (what it
  // sends is taken; nothing goes to it until a sender is added).
  void addPeer(const mf::PeerId& peer, Protocol proto, std::shared_ptr<PeerSender> sender, bool outbound);
  void removePeer(const mf::PeerId& peer);
  // One RPC frame (without its length prefix) from `peer`. Returns false when the frame is
  // malformed or too large: the caller should drop the stream.
  bool handleRpc(const mf::PeerId& peer, std::span<const uint8_t> frame);
  void heartbeat();

  // Runs the heartbeat on a thread of the router until close().
  void start();
  void close();

 private:
  friend class Topic;
  friend class Subscription;
  Router(p2p::crypto::PrivateKey key, Options opts);

  struct PeerState {
    Protocol proto;
    std::shared_ptr<PeerSender> sender;
    bool outbound = false;
    std::set<std::string> topics;
    int ihavesThisBeat = 0;
    int askedThisBeat = 0;
  };
  struct Cached {
    Message msg;
    std::string topic;
    std::map<mf::PeerId, int> sentTo;  // IWANT answers per peer
  };
  using Clock = base::WallTime;

  Result<void> publishLocal(const std::string& topic, std::span<const uint8_t> data);
  Result<std::unique_ptr<Subscription>> subscribe(const std::string& topic);
  void unsubscribe(Subscription* s);

  // Everything below: mu_ held.
  Rpc& out(const mf::PeerId& p);
  void flush(std::vector<std::pair<std::shared_ptr<PeerSender>, Bytes>>& sends);
  void joinMesh(const std::string& topic);
  void leaveMesh(const std::string& topic);
  void forward(const Message& m, const std::string& topic, const mf::PeerId& src, const mf::PeerId& author, bool own);
  void deliver(const Received& r);
  void handleControl(const mf::PeerId& p, PeerState& ps, const ControlMessage& c);
  bool inBackoff(const std::string& topic, const mf::PeerId& p, Clock now) const;
  void addBackoff(const std::string& topic, const mf::PeerId& p, std::chrono::seconds d, Clock now);
  std::vector<mf::PeerId> gossipPeers(const std::string& topic, int n, const std::function<bool(const mf::PeerId&, const PeerState&)>& pred);
  void emitGossip(const std::string& topic, const std::set<mf::PeerId>& exclude);
  ControlPrune makePrune(const mf::PeerId& p, const std::string& topic, std::chrono::seconds backoff);
  bool seen(const Bytes& id, Clock now);
  void markSeen(const Bytes& id, Clock now);

  p2p::crypto::PrivateKey key_;
  Options opts_;
  mf::PeerId self_;
  Bytes selfBytes_;
  std::optional<Bytes> keyField_;  // our marshalled key when the peer id does not inline it

  mutable std::mutex mu_;
  std::mt19937_64 rng_;                                                  // guarded by mu_
  uint64_t seqno_;                                                       // guarded by mu_
  std::map<mf::PeerId, PeerState> peers_;                                // guarded by mu_
  std::map<std::string, std::set<mf::PeerId>> topicPeers_;               // guarded by mu_
  std::map<std::string, std::set<mf::PeerId>> mesh_;                     // guarded by mu_
  std::map<std::string, std::set<mf::PeerId>> fanout_;                   // guarded by mu_
  std::map<std::string, Clock> lastPublished_;                           // guarded by mu_
  std::map<std::string, std::map<mf::PeerId, Clock>> backoff_;           // guarded by mu_
  std::set<std::string> joined_;                                         // guarded by mu_
  std::map<std::string, std::vector<Subscription*>> subs_;               // guarded by mu_
  std::map<std::string, Validator> validators_;                          // guarded by mu_
  std::map<Bytes, Cached> cache_;                                        // guarded by mu_
  std::deque<std::vector<Bytes>> history_;                               // guarded by mu_; front is newest
  std::map<Bytes, Clock> seen_;                                          // guarded by mu_
  std::deque<std::pair<Clock, Bytes>> seenOrder_;                        // guarded by mu_
  std::map<mf::PeerId, Rpc> pending_;                                    // guarded by mu_
  bool closed_ = false;                                                  // guarded by mu_

  base::CancelScope scope_{base::Context::background()};
  std::thread heartbeatThread_;
};

// Strict-sign check of a received message: author, sequence number and signature present, the
// key (carried or inlined in the author's id) matching the author, and the signature valid.
Result<void> verifyMessage(const Message& m);
// Author bytes followed by sequence-number bytes.
Bytes messageId(const Message& m);

}  // namespace pubsub
