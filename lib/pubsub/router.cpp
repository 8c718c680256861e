/*
 * Keeps the router's state under one mutex and turns each change into queued RPCs. Methods add to
 * a peer's pending RPC through out(), flush() encodes the pending ones while the lock is held, and
 * sendAll() hands the frames to the peers' senders after it is released. A topic is joined first
 * and then subscribed to; its first subscription builds the mesh and its last one takes it down.
 * Publishing signs and validates outside the lock, then records, delivers and forwards the message
 * in one locked step.
 */
#include "lib/pubsub/router.h"

#include <algorithm>

#include "lib/base/log.h"
#include "lib/base/random.h"
#include "lib/pubsub/router_helpers.h"

// Messages, subscriptions and topics, the router's peers and subscriptions, and the publishing,
// forwarding and delivery of messages. A peer's RPCs and the heartbeat are in gossip.cpp.
namespace pubsub {

using detail::isGossip;
using detail::log;
using detail::sendAll;

std::optional<Protocol> protocolOf(std::string_view id) {
  if (id == kGossipSubV11) return Protocol::GossipSubV11;
  if (id == kGossipSubV10) return Protocol::GossipSubV10;
  if (id == kFloodSub) return Protocol::FloodSub;
  return std::nullopt;
}

// An author of bytes 1, 2 with sequence number 0, 9 gives the id 1, 2, 0, 9. An absent field adds
// nothing; rejecting such messages is left to verifyMessage().
Bytes messageId(const Message& m) {
  Bytes id = m.from.value_or(Bytes{});
  if (m.seqno) id.insert(id.end(), m.seqno->begin(), m.seqno->end());
  return id;
}

// The presence checks come first, so an incomplete message is refused before any key is parsed or
// signature computed.
Result<void> verifyMessage(const Message& m) {
  if (!m.from || m.from->empty()) return base::fail("pubsub: message has no author");
  if (!m.seqno || m.seqno->empty()) return base::fail("pubsub: message has no sequence number");
  if (!m.signature || m.signature->empty()) return base::fail("pubsub: message is not signed");
  auto author = mf::PeerId::fromBytes(*m.from);
  if (!author) return base::fail("pubsub: bad author: " + author.error().text());
  std::optional<p2p::crypto::PublicKey> key;
  if (m.key && !m.key->empty()) {
    auto k = p2p::crypto::PublicKey::unmarshal(*m.key);
    if (!k) return base::fail("pubsub: bad key: " + k.error().text());
    // Without this check a sender could sign with its own key while naming another peer as the
    // author.
    if (!author->matchesPublicKey(*m.key)) return base::fail("pubsub: key does not match the author");
    key = std::move(*k);
  } else {
    // With no key in the message, or an empty one, the author's id itself has to contain it.
    auto k = p2p::crypto::PublicKey::fromPeerId(*author);
    if (!k) return base::fail("pubsub: no key for the author");
    key = std::move(*k);
  }
  if (!key->verify(signedBytes(m), *m.signature)) return base::fail("pubsub: invalid signature");
  return {};
}

// ---- Subscription

void Subscription::push(const Received& m) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (queue_.size() >= cap_) {
    // The new message is the one dropped; those already waiting stay. The first drop is logged and
    // then every hundredth after it, so the 1st, 101st and 201st.
    if (dropped_++ % 100 == 0) log().warnf("subscriber of %s is too slow: message dropped", topic_);
    return;
  }
  queue_.push_back(m);
  cv_.notify_one();
}

// Leaves the queue as it is, so messages already delivered can still be read. All waiters are
// woken because several threads may be in next().
void Subscription::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

Result<Received> Subscription::next(const base::Context& ctx) {
  // Registered before taking mu_ and dropped after releasing it: the callback takes mu_, and it
  // runs at once when the context is already done.
  auto reg = ctx.onDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !queue_.empty() || closed_ || ctx.done(); });
  // The queue is looked at before closed_ and the context, so waiting messages are handed out even
  // after a close or a timeout.
  if (!queue_.empty()) {
    Received r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }
  if (closed_) return std::unexpected(ErrSubscriptionCancelled);
  return std::unexpected(*ctx.err());
}

void Subscription::cancel() {
  {
    std::lock_guard lock(mu_);
    // A subscription closed by Router::close() still has router_ set and must go on to unregister
    // itself; only a finished cancel() returns here.
    if (closed_ && !router_) return;
  }
  close();
  // Called without this subscription's mu_. Router::close() and deliver() take the router's lock
  // first and then this one, so holding it here would reverse the order and could deadlock.
  if (router_) {
    router_->unsubscribe(this);
    router_.reset();
  }
}

uint64_t Subscription::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

// ---- Topic

Result<std::unique_ptr<Subscription>> Topic::subscribe() { return router_->subscribe(name_); }

Result<void> Topic::publish(const base::Context& ctx, std::span<const uint8_t> data) {
  // The context is checked only on entry; once publishing has started it is not interrupted.
  if (ctx.done()) return std::unexpected(*ctx.err());
  return router_->publishLocal(name_, data);
}

std::vector<mf::PeerId> Topic::listPeers() const { return router_->listPeers(name_); }

// ---- Router

std::shared_ptr<Router> Router::create(p2p::crypto::PrivateKey key, Options opts) {
  // Owned by a shared_ptr from the start, because join() and subscribe() call shared_from_this().
  // The private constructor rules out make_shared.
  return std::shared_ptr<Router>(new Router(std::move(key), std::move(opts)));
}

Router::Router(p2p::crypto::PrivateKey key, Options opts) : key_(std::move(key)), opts_(std::move(opts)) {
  self_ = key_.peerId();
  selfBytes_ = self_.bytes();
  // Stays unset when the peer id already contains the public key, since receivers can then take it
  // from the author field.
  if (!self_.extractPublicKey()) keyField_ = key_.publicKey().marshal();
  Bytes seed = base::randomBytes(16);
  // The 16 random bytes are split in two: the first eight seed the shuffling, the last eight give
  // the sequence number.
  uint64_t s = 0, q = 0;
  for (int i = 0; i < 8; ++i) s = (s << 8) | seed[i];
  for (int i = 8; i < 16; ++i) q = (q << 8) | seed[i];
  rng_.seed(s);
  // Sequence numbers start at a random point so that a restarted node does not repeat ids.
  seqno_ = q >> 1;
}

Router::~Router() { close(); }

void Router::start() {
  std::lock_guard lock(mu_);
  // A second start() does nothing, and neither does one after close().
  if (heartbeatThread_.joinable() || closed_) return;
  heartbeatThread_ = std::thread([this, ctx = scope_.ctx] {
    // sleepFor() returning false means close() has cancelled the scope, which is how the thread
    // ends.
    if (!base::clock().sleepFor(ctx, opts_.params.heartbeatInitialDelay)) return;
    for (;;) {
      heartbeat();
      if (!base::clock().sleepFor(ctx, opts_.params.heartbeatInterval)) return;
    }
  });
}

void Router::close() {
  {
    // Subscriptions are closed under mu_: one being destroyed on another thread leaves subs_
    // under mu_ too, so none is closed after it is gone.
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [t, list] : subs_)
      for (auto* s : list) s->close();
  }
  // Cancelling and joining happen after mu_ is released, so a heartbeat that needs the lock can
  // still finish. A thread cannot join itself, hence the id check.
  scope_.cancel();
  if (heartbeatThread_.joinable() && heartbeatThread_.get_id() != std::this_thread::get_id()) heartbeatThread_.join();
}

Result<std::shared_ptr<Topic>> Router::join(const std::string& topic) {
  if (topic.empty()) return base::fail("pubsub: empty topic name");
  std::lock_guard lock(mu_);
  if (closed_) return std::unexpected(ErrRouterClosed);
  // The insert both tests for and records the name, so of two concurrent joins exactly one
  // succeeds.
  if (!joined_.insert(topic).second) return std::unexpected(ErrTopicJoined);
  return std::shared_ptr<Topic>(new Topic(shared_from_this(), topic));
}

std::vector<mf::PeerId> Router::listPeers(const std::string& topic) const {
  std::lock_guard lock(mu_);
  auto it = topicPeers_.find(topic);
  if (it == topicPeers_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::vector<mf::PeerId> Router::peers() const {
  std::lock_guard lock(mu_);
  std::vector<mf::PeerId> out;
  for (const auto& [p, _] : peers_) out.push_back(p);
  return out;
}

std::vector<mf::PeerId> Router::meshPeers(const std::string& topic) const {
  std::lock_guard lock(mu_);
  auto it = mesh_.find(topic);
  if (it == mesh_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

void Router::registerValidator(const std::string& topic, Validator v) {
  std::lock_guard lock(mu_);
  // A topic has one validator; registering again replaces it, and an empty function counts as none
  // when publishing.
  validators_[topic] = std::move(v);
}

// Creates the peer's pending RPC on first use. The reference lasts until flush() or removePeer()
// drops the entry, so it must not be kept beyond either.
Rpc& Router::out(const mf::PeerId& p) { return pending_[p]; }

// Empties pending_ whatever happens: RPCs for unknown peers or peers without a sender are
// discarded, not kept for later.
void Router::flush(std::vector<std::pair<std::shared_ptr<PeerSender>, Bytes>>& sends) {
  for (auto& [p, rpc] : pending_) {
    auto it = peers_.find(p);
    if (it == peers_.end() || !it->second.sender || rpc.empty()) continue;
    // Split oversized batches so that every frame stays within the peers' limit.
    Bytes frame = encodeRpc(rpc);
    // Three messages of 500 KiB exceed the default limit of 1 MiB together, so they leave as three
    // frames, after one with the subscriptions and control parts if there are any. An RPC with at
    // most one message is not split.
    if (frame.size() <= opts_.maxMessageSize || rpc.publish.size() <= 1) {
      if (frame.size() <= opts_.maxMessageSize) sends.emplace_back(it->second.sender, std::move(frame));
      continue;
    }
    Rpc head = rpc;
    head.publish.clear();
    if (!head.empty()) sends.emplace_back(it->second.sender, encodeRpc(head));
    for (auto& m : rpc.publish) {
      Rpc one;
      one.publish.push_back(std::move(m));
      Bytes f = encodeRpc(one);
      if (f.size() <= opts_.maxMessageSize) sends.emplace_back(it->second.sender, std::move(f));
    }
  }
  pending_.clear();
}

// An entry older than seenTTL counts as unseen even while it is still in the map.
bool Router::seen(const Bytes& id, Clock now) {
  auto it = seen_.find(id);
  return it != seen_.end() && now - it->second < opts_.params.seenTTL;
}

void Router::markSeen(const Bytes& id, Clock now) {
  // A repeated id keeps its first time and adds nothing to seenOrder_, so that queue holds one
  // entry per new id in the order of arrival.
  if (seen_.emplace(id, now).second) seenOrder_.emplace_back(now, id);
}

bool Router::inBackoff(const std::string& topic, const mf::PeerId& p, Clock now) const {
  auto t = backoff_.find(topic);
  if (t == backoff_.end()) return false;
  auto it = t->second.find(p);
  return it != t->second.end() && now < it->second;
}

void Router::addBackoff(const std::string& topic, const mf::PeerId& p, std::chrono::seconds d, Clock now) {
  auto& until = backoff_[topic][p];
  // A backoff is never shortened: with 60 seconds set at time 0, another of 10 seconds at time 20
  // still leaves it ending at 60.
  until = std::max(until, now + d);
}

ControlPrune Router::makePrune(const mf::PeerId& p, const std::string& topic, std::chrono::seconds backoff) {
  ControlPrune pr{topic, {}, std::nullopt};
  auto it = peers_.find(p);
  // The backoff time is put in only for GossipSub v1.1 peers; for others the field stays empty.
  if (it != peers_.end() && it->second.proto == Protocol::GossipSubV11) pr.backoff = uint64_t(backoff.count());
  return pr;
}

// Picks up to n random topic peers that speak GossipSub and pass pred; a null pred accepts all and
// a negative n sets no limit. Shuffling comes before the cut, so with ten candidates and n = 6
// each has the same chance.
std::vector<mf::PeerId> Router::gossipPeers(const std::string& topic, int n,
                                            const std::function<bool(const mf::PeerId&, const PeerState&)>& pred) {
  std::vector<mf::PeerId> out;
  auto tp = topicPeers_.find(topic);
  if (tp == topicPeers_.end()) return out;
  for (const auto& p : tp->second) {
    auto it = peers_.find(p);
    if (it == peers_.end() || !isGossip(it->second.proto)) continue;
    if (pred && !pred(p, it->second)) continue;
    out.push_back(p);
  }
  std::shuffle(out.begin(), out.end(), rng_);
  if (n >= 0 && out.size() > size_t(n)) out.resize(size_t(n));
  return out;
}

void Router::addPeer(const mf::PeerId& peer, Protocol proto, std::shared_ptr<PeerSender> sender, bool outbound) {
  std::vector<std::pair<std::shared_ptr<PeerSender>, Bytes>> sends;
  {
    std::lock_guard lock(mu_);
    if (closed_ || peer == self_) return;
    auto [it, fresh] = peers_.try_emplace(peer);
    // A null sender only introduces an unknown peer. For a known one it changes nothing, so a late
    // inbound stream cannot overwrite the protocol or the sender.
    if (!sender && !fresh) return;
    it->second.proto = proto;
    // Once true it stays true for as long as the peer is known.
    it->second.outbound = it->second.outbound || outbound;
    if (!sender) return;  // known from its stream to us; our stream to it comes later
    it->second.sender = std::move(sender);
    // Hello: our subscriptions.
    Rpc& r = out(peer);
    for (const auto& [topic, list] : subs_)
      if (!list.empty()) r.subscriptions.push_back({true, topic});
    flush(sends);
  }
  sendAll(sends);
}

// Clears the peer from the topic, mesh, fan-out and pending maps together, so none refers to an
// unknown peer. Its backoffs are kept and still apply if it reconnects.
void Router::removePeer(const mf::PeerId& peer) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  for (const auto& t : it->second.topics) {
    topicPeers_[t].erase(peer);
    // Empty sets are erased, so the map holds only topics that some peer is subscribed to.
    if (topicPeers_[t].empty()) topicPeers_.erase(t);
  }
  for (auto& [_, m] : mesh_) m.erase(peer);
  for (auto& [_, f] : fanout_) f.erase(peer);
  pending_.erase(peer);
  peers_.erase(it);
}

Result<std::unique_ptr<Subscription>> Router::subscribe(const std::string& topic) {
  std::vector<std::pair<std::shared_ptr<PeerSender>, Bytes>> sends;
  // Declared outside the locked block on purpose: on the closed path its destructor calls
  // unsubscribe(), which takes mu_, and by then the lock has been released.
  std::unique_ptr<Subscription> sub(new Subscription(shared_from_this(), topic, opts_.subscriptionQueue));
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(ErrRouterClosed);
    auto& list = subs_[topic];
    list.push_back(sub.get());
    // Peers are told about a topic, not about single subscriptions, so further ones stay local.
    // Peers without a sender lose this notice in flush() and learn of the topic from the hello.
    if (list.size() == 1) {
      for (const auto& [p, _] : peers_) out(p).subscriptions.push_back({true, topic});
      joinMesh(topic);
    }
    flush(sends);
  }
  sendAll(sends);
  return sub;
}

void Router::unsubscribe(Subscription* s) {
  std::vector<std::pair<std::shared_ptr<PeerSender>, Bytes>> sends;
  {
    std::lock_guard lock(mu_);
    auto it = subs_.find(s->topic());
    if (it == subs_.end()) return;
    std::erase(it->second, s);
    // While others still subscribe to the topic, peers are told nothing and the mesh stays.
    if (!it->second.empty()) return;
    subs_.erase(it);
    // After close() the entry is still removed, but nothing more is queued for the peers.
    if (closed_) return;
    for (const auto& [p, _] : peers_) out(p).subscriptions.push_back({false, s->topic()});
    leaveMesh(s->topic());
    flush(sends);
  }
  sendAll(sends);
}

void Router::joinMesh(const std::string& topic) {
  if (mesh_.contains(topic)) return;
  auto now = base::clock().now();
  auto& mesh = mesh_[topic];
  // Fan-out peers of the topic become the first mesh members.
  if (auto f = fanout_.find(topic); f != fanout_.end()) {
    for (const auto& p : f->second)
      if (!inBackoff(topic, p, now) && mesh.size() < size_t(opts_.params.D)) mesh.insert(p);
    fanout_.erase(f);
    lastPublished_.erase(topic);
  }
  // With D = 6 and four peers taken from the fan-out, two more are picked here. The mesh may stay
  // smaller when too few peers qualify.
  if (mesh.size() < size_t(opts_.params.D)) {
    auto more = gossipPeers(topic, opts_.params.D - int(mesh.size()),
                            [&](const mf::PeerId& p, const PeerState&) { return !mesh.contains(p) && !inBackoff(topic, p, now); });
    mesh.insert(more.begin(), more.end());
  }
  // Each member gets a GRAFT, including those that came from the fan-out, which were not told of
  // their role before.
  for (const auto& p : mesh) {
    Rpc& r = out(p);
    if (!r.control) r.control.emplace();
    r.control->graft.push_back({topic});
  }
}

void Router::leaveMesh(const std::string& topic) {
  auto it = mesh_.find(topic);
  if (it == mesh_.end()) return;
  auto now = base::clock().now();
  for (const auto& p : it->second) {
    Rpc& r = out(p);
    if (!r.control) r.control.emplace();
    r.control->prune.push_back(makePrune(p, topic, opts_.params.unsubscribeBackoff));
    // The same backoff is kept on our side, so a quick resubscribe does not graft a peer that was
    // just told to stay away.
    addBackoff(topic, p, opts_.params.unsubscribeBackoff, now);
  }
  mesh_.erase(it);
}

// Runs under mu_, which keeps the raw pointers valid: a subscription has to take that lock to
// leave subs_ before it is destroyed. push() does not wait for readers, so a slow one cannot hold
// the router up.
void Router::deliver(const Received& r) {
  auto it = subs_.find(r.topic);
  if (it == subs_.end()) return;
  for (auto* s : it->second) s->push(r);
}

// Collects the targets in a set, so a peer chosen by several rules gets the message once. It only
// queues; the caller has to flush.
void Router::forward(const Message& m, const std::string& topic, const mf::PeerId& src, const mf::PeerId& author, bool own) {
  std::set<mf::PeerId> to;
  auto tp = topicPeers_.find(topic);
  if (tp != topicPeers_.end()) {
    for (const auto& p : tp->second) {
      auto it = peers_.find(p);
      if (it == peers_.end()) continue;
      // Floodsub peers have no mesh and are always included. Our own messages go to every topic
      // peer when floodPublish is on.
      if (it->second.proto == Protocol::FloodSub || (own && opts_.floodPublish)) to.insert(p);
    }
  }
  if (!(own && opts_.floodPublish)) {
    if (auto mesh = mesh_.find(topic); mesh != mesh_.end()) {
      to.insert(mesh->second.begin(), mesh->second.end());
    } else {
      auto& fan = fanout_[topic];
      // The fan-out is picked once and reused, so successive messages on an unsubscribed topic go
      // to the same peers.
      if (fan.empty()) {
        auto picked = gossipPeers(topic, opts_.params.D, nullptr);
        fan.insert(picked.begin(), picked.end());
      }
      to.insert(fan.begin(), fan.end());
      lastPublished_[topic] = base::clock().now();
    }
  } else if (!mesh_.contains(topic)) {
    // Keep a fan-out for gossip about our own messages on topics we are not subscribed to.
    auto& fan = fanout_[topic];
    if (fan.empty()) {
      auto picked = gossipPeers(topic, opts_.params.D, nullptr);
      fan.insert(picked.begin(), picked.end());
    }
    lastPublished_[topic] = base::clock().now();
  }
  // Neither the peer that passed the message on nor its author needs it back.
  to.erase(src);
  to.erase(author);
  to.erase(self_);
  for (const auto& p : to) out(p).publish.push_back(m);
}

Result<void> Router::publishLocal(const std::string& topic, std::span<const uint8_t> data) {
  Message m;
  m.from = selfBytes_;
  m.data = Bytes(data.begin(), data.end());
  m.topic = topic;
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(ErrRouterClosed);
    uint64_t s = ++seqno_;
    Bytes seq(8);
    // Written big-endian: the number 258 becomes six zero bytes, then 1 and 2.
    for (int i = 7; i >= 0; --i, s >>= 8) seq[size_t(i)] = uint8_t(s);
    m.seqno = std::move(seq);
  }
  // Signed after the lock is released, once the fields it covers are set; the signature and key
  // are added afterwards.
  auto sig = key_.sign(signedBytes(m));
  if (!sig) return std::unexpected(sig.error().wrap("pubsub: signing"));
  m.signature = std::move(*sig);
  m.key = keyField_;
  // Reported here because flush() would drop an oversized message without telling the caller.
  if (encodeMessage(m).size() + 16 > opts_.maxMessageSize) return std::unexpected(ErrMessageTooLarge);
  Received rec{*m.data, topic, self_, self_, *m.seqno, messageId(m)};
  Validator v;
  {
    std::lock_guard lock(mu_);
    // Copied so that it can run without mu_; a validator that calls back into the router would
    // otherwise deadlock.
    if (auto it = validators_.find(topic); it != validators_.end()) v = it->second;
  }
  // Ignore fails the publish just as Reject does.
  if (v && v(self_, rec) != Validation::Accept) return base::fail("pubsub: validation failed");
  std::vector<std::pair<std::shared_ptr<PeerSender>, Bytes>> sends;
  {
    std::lock_guard lock(mu_);
    auto now = base::clock().now();
    // Recorded before forwarding, so a copy that comes back from a peer is known as already seen.
    markSeen(rec.id, now);
    cache_[rec.id] = Cached{m, topic, {}};
    // The front slot may not exist yet if nothing has been recorded so far.
    if (history_.empty()) history_.emplace_front();
    history_.front().push_back(rec.id);
    deliver(rec);
    forward(m, topic, self_, self_, true);
    flush(sends);
  }
  sendAll(sends);
  return {};
}

}  // namespace pubsub
