/*
 * Takes in peers' frames and runs the periodic upkeep, both on router state guarded by mu_.
 * Outgoing RPCs are gathered per peer through out() while the lock is held, moved into a local
 * list by flush() and sent by sendAll() once it is released. handleRpc() locks twice, with
 * signature checks and validators running in between. Accepted messages enter cache_ and the
 * newest window of history_, from which handleControl() answers requests and emitGossip() picks
 * the ids to announce; heartbeat() shifts the windows and renews the per-peer budgets.
 */
#include <algorithm>

#include "lib/base/log.h"
#include "lib/base/random.h"
#include "lib/pubsub/router.h"
#include "lib/pubsub/router_helpers.h"

// A peer's RPCs (subscriptions, messages, control), the gossip of recent message ids, and the
// heartbeat's upkeep of the meshes.
namespace pubsub {

using detail::isGossip;
using detail::log;
using detail::sendAll;

// Returns false just for a frame that is too large or does not decode. An unknown peer, a closed
// router or a message that fails its checks still gives true.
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
    // A copy taken under the lock, so it can be called later without it.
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
        // At the limit a topic the peer already has still passes, since inserting it again adds
        // nothing.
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
      // Not marked as seen yet: a message that fails its checks must not block a good one with the
      // same id. Two copies in one frame can therefore both become candidates.
      if (seen(id, now)) continue;
      // Built before m is moved into the candidate. The empty field is the sender, filled in once
      // the message has been verified.
      Received rec{m.data.value_or(Bytes{}), *m.topic, {}, peer, m.seqno.value_or(Bytes{}), id};
      Validator v;
      if (auto it = validators_.find(*m.topic); it != validators_.end()) v = it->second;
      candidates.push_back({std::move(m), std::move(rec), std::move(v)});
    }
    if (rpc->control) handleControl(peer, ps, *rpc->control);
    flush(sends);
  }
  sendAll(sends);
  // Emptied so that the second flush does not send the first batch again.
  sends.clear();
  // Signatures and validators, outside the lock.
  std::vector<Candidate> accepted;
  for (auto& c : candidates) {
    if (auto v = verifyMessage(c.msg); !v) {
      log().debugf("message from %s refused: %s", peer.toString(), v.error().text());
      continue;
    }
    // Both dereferences are unchecked and need a present, well-formed sender, so this has to stay
    // after verifyMessage().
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
      // Checked again because the lock was released: another thread may have accepted the same
      // message, or an earlier candidate of this frame may carry the same id.
      if (seen(c.rec.id, now)) continue;
      markSeen(c.rec.id, now);
      cache_[c.rec.id] = Cached{c.msg, c.rec.topic, {}};
      // Before the first heartbeat there may be no window to record the id in.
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

// Runs with mu_ held by handleRpc(), and leaves its replies in out(p) for that caller to flush.
void Router::handleControl(const mf::PeerId& p, PeerState& ps, const ControlMessage& c) {
  const auto& P = opts_.params;
  auto now = base::clock().now();
  ControlMessage reply;
  std::vector<Message> answers;
  // IHAVE: ask for what we have not seen, within the per-heartbeat budget.
  if (isGossip(ps.proto)) {
    std::vector<Bytes> want;
    for (const auto& ih : c.ihave) {
      // Both counters last until the next heartbeat resets them, so splitting announcements over
      // many frames gains a peer nothing. An entry for a topic without a mesh still uses up one
      // announcement.
      if (ps.ihavesThisBeat >= P.maxIHaveMessages || ps.askedThisBeat >= P.maxIHaveLength) break;
      ++ps.ihavesThisBeat;
      if (!mesh_.contains(ih.topic)) continue;
      for (const auto& id : ih.messageIds) {
        // want is not yet part of askedThisBeat, so both are added: with a limit of 100 and 90
        // already asked, at most 10 more ids are taken.
        if (ps.askedThisBeat + int(want.size()) >= P.maxIHaveLength) break;
        if (!seen(id, now) && !cache_.contains(id)) want.push_back(id);
      }
    }
    if (!want.empty()) {
      std::shuffle(want.begin(), want.end(), rng_);
      // Counted before want is moved away below.
      ps.askedThisBeat += int(want.size());
      reply.iwant.push_back({std::move(want)});
    }
    // IWANT: answer from the message cache, a few times per message and peer at most.
    for (const auto& iw : c.iwant) {
      for (const auto& id : iw.messageIds) {
        auto it = cache_.find(id);
        if (it == cache_.end()) continue;
        // A missing entry starts at 0. With a limit of 3 the counts 0, 1 and 2 are answered and a
        // fourth request is skipped. The count goes away with the cache entry.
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
      // An outbound peer may join a full mesh: with Dhi 12 and 12 members an inbound peer is
      // refused, while an outbound one becomes the 13th. The heartbeat trims the excess.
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
      // The cap of 86400 seconds, one day, keeps a peer from imposing a huge back-off; a request
      // for 100000 becomes 86400.
      auto secs = pr.backoff ? std::chrono::seconds(std::min<uint64_t>(*pr.backoff, 24 * 3600)) : P.pruneBackoff;
      addBackoff(pr.topic, p, secs, now);
    }
  }
  if (!reply.empty() || !answers.empty()) {
    Rpc& r = out(p);
    if (!reply.empty()) {
      // The pending RPC may already hold control entries, so the new ones are appended rather than
      // replacing them.
      if (!r.control) r.control.emplace();
      for (auto& e : reply.iwant) r.control->iwant.push_back(std::move(e));
      for (auto& e : reply.prune) r.control->prune.push_back(std::move(e));
    }
    for (auto& m : answers) r.publish.push_back(std::move(m));
  }
}

// Needs mu_ held. The ids come from the newest historyGossip windows, and those of other topics
// are skipped because a window mixes topics.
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
  // With Dlazy 6 and a factor of 0.25, 40 eligible peers give 10 targets, while 12 give 6, as the
  // quarter would be just 3.
  size_t target = std::max<size_t>(size_t(P.Dlazy), size_t(P.gossipFactor * double(eligible.size())));
  if (eligible.size() > target) eligible.resize(target);
  for (const auto& p : eligible) {
    // A fresh copy per peer, so that when the list is too long each peer gets its own random
    // selection and together they cover more ids.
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
    // Only queues the GRAFT; the caller adds the peer to the mesh itself.
    auto graft = [&](const mf::PeerId& p, const std::string& topic) {
      Rpc& r = out(p);
      if (!r.control) r.control.emplace();
      r.control->graft.push_back({topic});
    };
    // Mesh maintenance.
    for (auto& [topic, mesh] : mesh_) {
      // Done first, because the peers_[p] lookups below would otherwise create entries for peers
      // that are gone.
      std::erase_if(mesh, [&](const mf::PeerId& p) { return !peers_.contains(p) || !topicPeers_[topic].contains(p); });
      if (int(mesh.size()) < P.Dlo) {
        // Refills up to D, not merely to Dlo: with D 6, Dlo 5 and 4 members it asks for 2 more.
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
          // Replaces an inbound peer in place, so keep stays at D members while its outbound count
          // rises by one.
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
          // Our own back-off too: it stops the refill from grafting the peer again and makes
          // handleControl() refuse its GRAFT.
          addBackoff(topic, p, P.pruneBackoff, now);
        }
        mesh = std::move(kept);
      }
      // Outbound quota.
      int outbound = int(std::count_if(mesh.begin(), mesh.end(), [&](const mf::PeerId& p) { return peers_[p].outbound; }));
      // This only adds peers, so the mesh may end up above Dhi until the next heartbeat trims it.
      if (int(mesh.size()) >= P.Dlo && outbound < P.Dout) {
        auto more = gossipPeers(topic, P.Dout - outbound, [&](const mf::PeerId& p, const PeerState& ps) {
          return ps.outbound && !mesh.contains(p) && !inBackoff(topic, p, now);
        });
        for (const auto& p : more) {
          mesh.insert(p);
          graft(p, topic);
        }
      }
      // Comes after all mesh changes, so peers just pruned can be gossiped to and those just
      // grafted are left out.
      emitGossip(topic, mesh);
    }
    // Fan-out: forget idle topics, keep D peers in the others.
    for (auto it = fanout_.begin(); it != fanout_.end();) {
      auto lp = lastPublished_.find(it->first);
      if (lp == lastPublished_.end() || now - lp->second > P.fanoutTTL) {
        // Must precede the fanout_ erase, which destroys the key that it refers to.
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
    // Also clears the empty sets that the topicPeers_[topic] lookups above may have created.
    std::erase_if(topicPeers_, [](const auto& e) { return e.second.empty(); });
    // Message cache windows.
    history_.emplace_front();
    // With a length of 5, the new window makes six and the oldest is dropped, along with its
    // cached messages. Since gossip was emitted before this shift, it included the window just
    // filled.
    while (int(history_.size()) > P.historyLength) {
      for (const auto& id : history_.back()) cache_.erase(id);
      history_.pop_back();
    }
    // Seen cache.
    while (!seenOrder_.empty() && now - seenOrder_.front().first >= P.seenTTL) {
      auto it = seen_.find(seenOrder_.front().second);
      // An id marked again later has a newer time in seen_, so this older order entry must not
      // remove it.
      if (it != seen_.end() && it->second == seenOrder_.front().first) seen_.erase(it);
      seenOrder_.pop_front();
    }
    flush(sends);
  }
  sendAll(sends);
}

}  // namespace pubsub
