#include "lib/pubsub/router.h"

#include <algorithm>

#include "lib/base/log.h"
#include "lib/base/random.h"

namespace pubsub {

namespace {

base::Logger& log() {
  static auto& l = base::logger("pubsub");
  return l;
}

bool isGossip(Protocol p) { return p != Protocol::FloodSub; }

}  // namespace

std::optional<Protocol> protocolOf(std::string_view id) {
  if (id == kGossipSubV11) return Protocol::GossipSubV11;
  if (id == kGossipSubV10) return Protocol::GossipSubV10;
  if (id == kFloodSub) return Protocol::FloodSub;
  return std::nullopt;
}

Bytes messageId(const Message& m) {
  Bytes id = m.from.value_or(Bytes{});
  if (m.seqno) id.insert(id.end(), m.seqno->begin(), m.seqno->end());
  return id;
}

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
    if (!author->matchesPublicKey(*m.key)) return base::fail("pubsub: key does not match the author");
    key = std::move(*k);
  } else {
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
    if (dropped_++ % 100 == 0) log().warnf("subscriber of %s is too slow: message dropped", topic_);
    return;
  }
  queue_.push_back(m);
  cv_.notify_one();
}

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
    if (closed_ && !router_) return;
  }
  close();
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
  if (ctx.done()) return std::unexpected(*ctx.err());
  return router_->publishLocal(name_, data);
}

std::vector<mf::PeerId> Topic::listPeers() const { return router_->listPeers(name_); }

// ---- Router

std::shared_ptr<Router> Router::create(p2p::crypto::PrivateKey key, Options opts) {
  return std::shared_ptr<Router>(new Router(std::move(key), std::move(opts)));
}

Router::Router(p2p::crypto::PrivateKey key, Options opts) : key_(std::move(key)), opts_(std::move(opts)) {
  self_ = key_.peerId();
  selfBytes_ = self_.bytes();
  if (!self_.extractPublicKey()) keyField_ = key_.publicKey().marshal();
  Bytes seed = base::randomBytes(16);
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
  if (heartbeatThread_.joinable() || closed_) return;
  heartbeatThread_ = std::thread([this, ctx = scope_.ctx] {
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
  scope_.cancel();
  if (heartbeatThread_.joinable() && heartbeatThread_.get_id() != std::this_thread::get_id()) heartbeatThread_.join();
}

Result<std::shared_ptr<Topic>> Router::join(const std::string& topic) {
  if (topic.empty()) return base::fail("pubsub: empty topic name");
  std::lock_guard lock(mu_);
  if (closed_) return std::unexpected(ErrRouterClosed);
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
  validators_[topic] = std::move(v);
}

Rpc& Router::out(const mf::PeerId& p) { return pending_[p]; }

void Router::flush(std::vector<std::pair<std::shared_ptr<PeerSender>, Bytes>>& sends) {
  for (auto& [p, rpc] : pending_) {
    auto it = peers_.find(p);
    if (it == peers_.end() || !it->second.sender || rpc.empty()) continue;
    // Split oversized batches so that every frame stays within the peers' limit.
    Bytes frame = encodeRpc(rpc);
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

namespace {
void sendAll(std::vector<std::pair<std::shared_ptr<PeerSender>, Bytes>>& sends) {
  for (auto& [s, b] : sends) {
    if (!s->send(std::move(b))) log().debugf("outbound queue full: rpc dropped");
  }
}
}  // namespace

bool Router::seen(const Bytes& id, Clock now) {
  auto it = seen_.find(id);
  return it != seen_.end() && now - it->second < opts_.params.seenTTL;
}

void Router::markSeen(const Bytes& id, Clock now) {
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
  until = std::max(until, now + d);
}

ControlPrune Router::makePrune(const mf::PeerId& p, const std::string& topic, std::chrono::seconds backoff) {
  ControlPrune pr{topic, {}, std::nullopt};
  auto it = peers_.find(p);
  if (it != peers_.end() && it->second.proto == Protocol::GossipSubV11) pr.backoff = uint64_t(backoff.count());
  return pr;
}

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
    if (!sender && !fresh) return;
    it->second.proto = proto;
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

void Router::removePeer(const mf::PeerId& peer) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  for (const auto& t : it->second.topics) {
    topicPeers_[t].erase(peer);
    if (topicPeers_[t].empty()) topicPeers_.erase(t);
  }
  for (auto& [_, m] : mesh_) m.erase(peer);
  for (auto& [_, f] : fanout_) f.erase(peer);
  pending_.erase(peer);
  peers_.erase(it);
}

Result<std::unique_ptr<Subscription>> Router::subscribe(const std::string& topic) {
  std::vector<std::pair<std::shared_ptr<PeerSender>, Bytes>> sends;
  std::unique_ptr<Subscription> sub(new Subscription(shared_from_this(), topic, opts_.subscriptionQueue));
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(ErrRouterClosed);
    auto& list = subs_[topic];
    list.push_back(sub.get());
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
    if (!it->second.empty()) return;
    subs_.erase(it);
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
  if (mesh.size() < size_t(opts_.params.D)) {
    auto more = gossipPeers(topic, opts_.params.D - int(mesh.size()),
                            [&](const mf::PeerId& p, const PeerState&) { return !mesh.contains(p) && !inBackoff(topic, p, now); });
    mesh.insert(more.begin(), more.end());
  }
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
    addBackoff(topic, p, opts_.params.unsubscribeBackoff, now);
  }
  mesh_.erase(it);
}

void Router::deliver(const Received& r) {
  auto it = subs_.find(r.topic);
  if (it == subs_.end()) return;
  for (auto* s : it->second) s->push(r);
}

void Router::forward(const Message& m, const std::string& topic, const mf::PeerId& src, const mf::PeerId& author, bool own) {
  std::set<mf::PeerId> to;
  auto tp = topicPeers_.find(topic);
  if (tp != topicPeers_.end()) {
    for (const auto& p : tp->second) {
      auto it = peers_.find(p);
      if (it == peers_.end()) continue;
      if (it->second.proto == Protocol::FloodSub || (own && opts_.floodPublish)) to.insert(p);
    }
  }
  if (!(own && opts_.floodPublish)) {
    if (auto mesh = mesh_.find(topic); mesh != mesh_.end()) {
      to.insert(mesh->second.begin(), mesh->second.end());
    } else {
      auto& fan = fanout_[topic];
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
    for (int i = 7; i >= 0; --i, s >>= 8) seq[size_t(i)] = uint8_t(s);
    m.seqno = std::move(seq);
  }
  auto sig = key_.sign(signedBytes(m));
  if (!sig) return std::unexpected(sig.error().wrap("pubsub: signing"));
  m.signature = std::move(*sig);
  m.key = keyField_;
  if (encodeMessage(m).size() + 16 > opts_.maxMessageSize) return std::unexpected(ErrMessageTooLarge);
  Received rec{*m.data, topic, self_, self_, *m.seqno, messageId(m)};
  Validator v;
  {
    std::lock_guard lock(mu_);
    if (auto it = validators_.find(topic); it != validators_.end()) v = it->second;
  }
  if (v && v(self_, rec) != Validation::Accept) return base::fail("pubsub: validation failed");
  std::vector<std::pair<std::shared_ptr<PeerSender>, Bytes>> sends;
  {
    std::lock_guard lock(mu_);
    auto now = base::clock().now();
    markSeen(rec.id, now);
    cache_[rec.id] = Cached{m, topic, {}};
    if (history_.empty()) history_.emplace_front();
    history_.front().push_back(rec.id);
    deliver(rec);
    forward(m, topic, self_, self_, true);
    flush(sends);
  }
  sendAll(sends);
  return {};
}

bool Router::handleRpc(const mf::PeerId& peer, std::span<const uint8_t> frame) {
  if (frame.size() > opts_.maxMessageSize) return false;
  auto rpc = decodeRpc(frame);
  if (!rpc) {
    log().debugf("bad rpc from %s: %s", peer.toString(), rpc.error().text());
    return false;
  }
  std::vector<std::pair<std::shared_ptr<PeerSender>, Bytes>> sends;
  // Subscriptions, and which messages are new.
  struct Candidate {
    Message msg;
    Received rec;
    Validator validator;
  };
  std::vector<Candidate> candidates;
  {
    std::lock_guard lock(mu_);
    auto pit = peers_.find(peer);
    if (pit == peers_.end() || closed_) return true;
    auto& ps = pit->second;
    for (const auto& s : rpc->subscriptions) {
      if (!s.topic || s.topic->empty()) continue;
      const std::string& t = *s.topic;
      if (s.subscribe.value_or(false)) {
        if (ps.topics.size() >= opts_.maxTopicsPerPeer && !ps.topics.contains(t)) continue;
        ps.topics.insert(t);
        topicPeers_[t].insert(peer);
      } else {
        ps.topics.erase(t);
        if (auto tp = topicPeers_.find(t); tp != topicPeers_.end()) {
          tp->second.erase(peer);
          if (tp->second.empty()) topicPeers_.erase(tp);
        }
        if (auto m = mesh_.find(t); m != mesh_.end()) m->second.erase(peer);
        if (auto f = fanout_.find(t); f != fanout_.end()) f->second.erase(peer);
      }
    }
    auto now = base::clock().now();
    for (auto& m : rpc->publish) {
      if (!m.topic || (!subs_.contains(*m.topic) && !mesh_.contains(*m.topic))) continue;  // not ours to relay
      Bytes id = messageId(m);
      if (seen(id, now)) continue;
      Received rec{m.data.value_or(Bytes{}), *m.topic, {}, peer, m.seqno.value_or(Bytes{}), id};
      Validator v;
      if (auto it = validators_.find(*m.topic); it != validators_.end()) v = it->second;
      candidates.push_back({std::move(m), std::move(rec), std::move(v)});
    }
    if (rpc->control) handleControl(peer, ps, *rpc->control);
    flush(sends);
  }
  sendAll(sends);
  sends.clear();
  // Signatures and validators, outside the lock.
  std::vector<Candidate> accepted;
  for (auto& c : candidates) {
    if (auto v = verifyMessage(c.msg); !v) {
      log().debugf("message from %s refused: %s", peer.toString(), v.error().text());
      continue;
    }
    c.rec.from = *mf::PeerId::fromBytes(*c.msg.from);
    if (c.validator) {
      Validation r = c.validator(peer, c.rec);
      if (r != Validation::Accept) continue;
    }
    accepted.push_back(std::move(c));
  }
  if (accepted.empty()) return true;
  {
    std::lock_guard lock(mu_);
    auto now = base::clock().now();
    for (auto& c : accepted) {
      if (seen(c.rec.id, now)) continue;
      markSeen(c.rec.id, now);
      cache_[c.rec.id] = Cached{c.msg, c.rec.topic, {}};
      if (history_.empty()) history_.emplace_front();
      history_.front().push_back(c.rec.id);
      deliver(c.rec);
      forward(c.msg, c.rec.topic, peer, c.rec.from, false);
    }
    flush(sends);
  }
  sendAll(sends);
  return true;
}

void Router::handleControl(const mf::PeerId& p, PeerState& ps, const ControlMessage& c) {
  const auto& P = opts_.params;
  auto now = base::clock().now();
  ControlMessage reply;
  std::vector<Message> answers;
  // IHAVE: ask for what we have not seen, within the per-heartbeat budget.
  if (isGossip(ps.proto)) {
    std::vector<Bytes> want;
    for (const auto& ih : c.ihave) {
      if (ps.ihavesThisBeat >= P.maxIHaveMessages || ps.askedThisBeat >= P.maxIHaveLength) break;
      ++ps.ihavesThisBeat;
      if (!mesh_.contains(ih.topic)) continue;
      for (const auto& id : ih.messageIds) {
        if (ps.askedThisBeat + int(want.size()) >= P.maxIHaveLength) break;
        if (!seen(id, now) && !cache_.contains(id)) want.push_back(id);
      }
    }
    if (!want.empty()) {
      std::shuffle(want.begin(), want.end(), rng_);
      ps.askedThisBeat += int(want.size());
      reply.iwant.push_back({std::move(want)});
    }
    // IWANT: answer from the message cache, a few times per message and peer at most.
    for (const auto& iw : c.iwant) {
      for (const auto& id : iw.messageIds) {
        auto it = cache_.find(id);
        if (it == cache_.end()) continue;
        int& n = it->second.sentTo[p];
        if (n >= P.gossipRetransmission) continue;
        ++n;
        answers.push_back(it->second.msg);
      }
    }
    // GRAFT: join the peer to our mesh unless backing off or full.
    for (const auto& g : c.graft) {
      auto mesh = mesh_.find(g.topic);
      if (mesh == mesh_.end() || mesh->second.contains(p)) continue;
      bool refuse = inBackoff(g.topic, p, now) || (int(mesh->second.size()) >= P.Dhi && !ps.outbound);
      if (refuse) {
        addBackoff(g.topic, p, P.pruneBackoff, now);
        reply.prune.push_back(makePrune(p, g.topic, P.pruneBackoff));
        continue;
      }
      mesh->second.insert(p);
    }
    // PRUNE: leave the peer's mesh and back off for the time it asks (or the default).
    for (const auto& pr : c.prune) {
      if (auto mesh = mesh_.find(pr.topic); mesh != mesh_.end()) mesh->second.erase(p);
      auto secs = pr.backoff ? std::chrono::seconds(std::min<uint64_t>(*pr.backoff, 24 * 3600)) : P.pruneBackoff;
      addBackoff(pr.topic, p, secs, now);
    }
  }
  if (!reply.empty() || !answers.empty()) {
    Rpc& r = out(p);
    if (!reply.empty()) {
      if (!r.control) r.control.emplace();
      for (auto& e : reply.iwant) r.control->iwant.push_back(std::move(e));
      for (auto& e : reply.prune) r.control->prune.push_back(std::move(e));
    }
    for (auto& m : answers) r.publish.push_back(std::move(m));
  }
}

void Router::emitGossip(const std::string& topic, const std::set<mf::PeerId>& exclude) {
  const auto& P = opts_.params;
  std::vector<Bytes> ids;
  for (int i = 0; i < P.historyGossip && i < int(history_.size()); ++i)
    for (const auto& id : history_[size_t(i)]) {
      auto it = cache_.find(id);
      if (it != cache_.end() && it->second.topic == topic) ids.push_back(id);
    }
  if (ids.empty()) return;
  auto eligible = gossipPeers(topic, -1, [&](const mf::PeerId& p, const PeerState&) { return !exclude.contains(p); });
  size_t target = std::max<size_t>(size_t(P.Dlazy), size_t(P.gossipFactor * double(eligible.size())));
  if (eligible.size() > target) eligible.resize(target);
  for (const auto& p : eligible) {
    std::vector<Bytes> send = ids;
    if (send.size() > size_t(P.maxIHaveLength)) {
      std::shuffle(send.begin(), send.end(), rng_);
      send.resize(size_t(P.maxIHaveLength));
    }
    Rpc& r = out(p);
    if (!r.control) r.control.emplace();
    r.control->ihave.push_back({topic, std::move(send)});
  }
}

void Router::heartbeat() {
  std::vector<std::pair<std::shared_ptr<PeerSender>, Bytes>> sends;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    const auto& P = opts_.params;
    auto now = base::clock().now();
    for (auto& [_, ps] : peers_) ps.ihavesThisBeat = ps.askedThisBeat = 0;
    // Expired back-offs.
    for (auto t = backoff_.begin(); t != backoff_.end();) {
      std::erase_if(t->second, [&](const auto& e) { return e.second <= now; });
      t = t->second.empty() ? backoff_.erase(t) : std::next(t);
    }
    auto graft = [&](const mf::PeerId& p, const std::string& topic) {
      Rpc& r = out(p);
      if (!r.control) r.control.emplace();
      r.control->graft.push_back({topic});
    };
    // Mesh maintenance.
    for (auto& [topic, mesh] : mesh_) {
      std::erase_if(mesh, [&](const mf::PeerId& p) { return !peers_.contains(p) || !topicPeers_[topic].contains(p); });
      if (int(mesh.size()) < P.Dlo) {
        auto more = gossipPeers(topic, P.D - int(mesh.size()), [&](const mf::PeerId& p, const PeerState&) {
          return !mesh.contains(p) && !inBackoff(topic, p, now);
        });
        for (const auto& p : more) {
          mesh.insert(p);
          graft(p, topic);
        }
      }
      if (int(mesh.size()) > P.Dhi) {
        std::vector<mf::PeerId> members(mesh.begin(), mesh.end());
        std::shuffle(members.begin(), members.end(), rng_);
        // Keep D, among them at least Dout outbound peers where we have them.
        std::vector<mf::PeerId> keep(members.begin(), members.begin() + P.D);
        auto outboundIn = [&](const std::vector<mf::PeerId>& v) {
          return int(std::count_if(v.begin(), v.end(), [&](const mf::PeerId& p) { return peers_[p].outbound; }));
        };
        for (size_t i = size_t(P.D); i < members.size() && outboundIn(keep) < P.Dout; ++i) {
          if (!peers_[members[i]].outbound) continue;
          auto victim = std::find_if(keep.rbegin(), keep.rend(), [&](const mf::PeerId& p) { return !peers_[p].outbound; });
          if (victim == keep.rend()) break;
          *victim = members[i];
        }
        std::set<mf::PeerId> kept(keep.begin(), keep.end());
        for (const auto& p : members) {
          if (kept.contains(p)) continue;
          Rpc& r = out(p);
          if (!r.control) r.control.emplace();
          r.control->prune.push_back(makePrune(p, topic, P.pruneBackoff));
          addBackoff(topic, p, P.pruneBackoff, now);
        }
        mesh = std::move(kept);
      }
      // Outbound quota.
      int outbound = int(std::count_if(mesh.begin(), mesh.end(), [&](const mf::PeerId& p) { return peers_[p].outbound; }));
      if (int(mesh.size()) >= P.Dlo && outbound < P.Dout) {
        auto more = gossipPeers(topic, P.Dout - outbound, [&](const mf::PeerId& p, const PeerState& ps) {
          return ps.outbound && !mesh.contains(p) && !inBackoff(topic, p, now);
        });
        for (const auto& p : more) {
          mesh.insert(p);
          graft(p, topic);
        }
      }
      emitGossip(topic, mesh);
    }
    // Fan-out: forget idle topics, keep D peers in the others.
    for (auto it = fanout_.begin(); it != fanout_.end();) {
      auto lp = lastPublished_.find(it->first);
      if (lp == lastPublished_.end() || now - lp->second > P.fanoutTTL) {
        lastPublished_.erase(it->first);
        it = fanout_.erase(it);
        continue;
      }
      auto& fan = it->second;
      const std::string& topic = it->first;
      std::erase_if(fan, [&](const mf::PeerId& p) { return !peers_.contains(p) || !topicPeers_[topic].contains(p); });
      if (int(fan.size()) < P.D) {
        auto more = gossipPeers(topic, P.D - int(fan.size()), [&](const mf::PeerId& p, const PeerState&) { return !fan.contains(p); });
        fan.insert(more.begin(), more.end());
      }
      emitGossip(topic, fan);
      ++it;
    }
    std::erase_if(topicPeers_, [](const auto& e) { return e.second.empty(); });
    // Message cache windows.
    history_.emplace_front();
    while (int(history_.size()) > P.historyLength) {
      for (const auto& id : history_.back()) cache_.erase(id);
      history_.pop_back();
    }
    // Seen cache.
    while (!seenOrder_.empty() && now - seenOrder_.front().first >= P.seenTTL) {
      auto it = seen_.find(seenOrder_.front().second);
      if (it != seen_.end() && it->second == seenOrder_.front().first) seen_.erase(it);
      seenOrder_.pop_front();
    }
    flush(sends);
  }
  sendAll(sends);
}

}  // namespace pubsub
