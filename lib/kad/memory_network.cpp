/*
 * Joins Dht objects within one process by passing each request straight to the target's
 * handleRequest. A MemoryNetwork holds just its own id and the shared hub; address books, links
 * and serving flags live in the hub under mu_. That lock is released before peerDiscovered or
 * handleRequest runs, since a Dht may call back into its Network and the mutex is not recursive. A
 * node is set up with network(), then attach(), and answers requests once setServing(true) has
 * been called for it.
 */
#include "lib/kad/memory_network.h"

#include "lib/base/random.h"
#include "lib/multiformats/multihash.h"

namespace kad {

mf::PeerId randomPeerId() {
  // 0x12 labels the 32 random bytes as a SHA-256 digest, so no key pair stands behind the id.
  auto mh = mf::Multihash::fromDigest(0x12, base::randomBytes(32));
  return *mf::PeerId::fromMultihash(*mh);
}

class MemoryNetwork final : public Network {
 public:
  MemoryNetwork(std::shared_ptr<MemoryHub> hub, mf::PeerId self) : hub_(std::move(hub)), self_(std::move(self)) {}

  Task<Result<Message>> request(mf::PeerId peer, Message req) override {
    auto r = co_await deliver(peer, req);
    if (!r) co_return std::unexpected(r.error());
    // An empty inner optional means the handler produced no reply: an error here, but a success
    // for send.
    if (!*r) co_return std::unexpected(Error("stream closed without a reply"));
    co_return std::move(**r);
  }

  Task<Result<void>> send(mf::PeerId peer, Message msg) override {
    auto r = co_await deliver(peer, msg);
    if (!r) co_return std::unexpected(r.error());
    co_return base::ok();
  }

  std::vector<mf::Multiaddr> peerAddrs(const mf::PeerId& peer) override {
    std::lock_guard l(hub_->mu_);
    auto& ps = hub_->peerStores_[self_];
    auto it = ps.find(peer);
    return it == ps.end() ? std::vector<mf::Multiaddr>{} : it->second;
  }
  void addPeerAddrs(const mf::PeerId& peer, const std::vector<mf::Multiaddr>& addrs) override {
    std::lock_guard l(hub_->mu_);
    auto& list = hub_->peerStores_[self_][peer];
    for (const auto& a : addrs) {
      if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
    }
  }
  std::vector<mf::Multiaddr> selfAddrs() override {
    std::lock_guard l(hub_->mu_);
    return hub_->nodes_[self_].addrs;
  }
  bool connected(const mf::PeerId& peer) override {
    std::lock_guard l(hub_->mu_);
    // Links are stored with the smaller id first, so one entry covers both directions; each insert
    // and lookup has to order the pair this way.
    return hub_->links_.count({std::min(self_, peer), std::max(self_, peer)}) > 0;
  }
  void recordLatency(const mf::PeerId&, std::chrono::nanoseconds) override {}
  void setServing(bool serving) override {
    std::vector<std::shared_ptr<Dht>> tell;
    {
      std::lock_guard l(hub_->mu_);
      hub_->nodes_[self_].serving = serving;
      // Ceasing to serve is announced to nobody; peers notice when their requests fail.
      if (!serving) return;
      for (const auto& [a, b] : hub_->links_) {
        const mf::PeerId* other = a == self_ ? &b : b == self_ ? &a : nullptr;
        if (!other) continue;
        if (auto d = hub_->nodes_[*other].dht.lock()) tell.push_back(d);
      }
    }
    for (auto& d : tell) d->peerDiscovered(self_);
  }

 private:
  // Hands `req` to the target through the wire encoding.
  Task<Result<std::optional<Message>>> deliver(const mf::PeerId& peer, const Message& req) {
    // Suspends once, so the handler does not run inline on the caller's stack. The reference
    // parameters stay valid because request and send own both objects in their coroutine frames.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    std::shared_ptr<Dht> target;
    {
      std::lock_guard l(hub_->mu_);
      // Counts attempts, including those refused below.
      hub_->requests_++;
      auto it = hub_->nodes_.find(peer);
      if (it == hub_->nodes_.end() || it->second.down || !it->second.serving) {
        co_return std::unexpected(Error("protocol not supported by peer"));
      }
      target = it->second.dht.lock();
      // A request links the two nodes and replaces the sender's addresses in the target's book,
      // but does not call peerDiscovered.
      hub_->links_.insert({std::min(self_, peer), std::max(self_, peer)});
      hub_->peerStores_[peer][self_] = hub_->nodes_[self_].addrs;
    }
    if (!target) co_return std::unexpected(Error("peer gone"));
    auto wire = decodeMessage(encodeMessage(req));
    if (!wire) co_return std::unexpected(wire.error());
    if (!target->tryBeginInbound()) co_return std::unexpected(Error("too many requests"));
    auto r = target->handleRequest(self_, *wire);
    // Releases the slot before the result is checked, so a failed request gives it back too.
    target->endInbound();
    if (!r) co_return std::unexpected(r.error());
    if (!*r) co_return std::optional<Message>{};
    auto back = decodeMessage(encodeMessage(**r));
    if (!back) co_return std::unexpected(back.error());
    co_return std::optional<Message>(std::move(*back));
  }

  std::shared_ptr<MemoryHub> hub_;
  mf::PeerId self_;
};

std::shared_ptr<Network> MemoryHub::network(const mf::PeerId& self, std::vector<mf::Multiaddr> addrs) {
  {
    std::lock_guard l(mu_);
    nodes_[self].addrs = std::move(addrs);
  }
  return std::make_shared<MemoryNetwork>(shared_from_this(), self);
}

void MemoryHub::attach(const std::shared_ptr<Dht>& dht) {
  std::lock_guard l(mu_);
  // The weak pointer keeps the hub from prolonging a Dht's life; deliver then reports "peer gone".
  nodes_[dht->self()].dht = dht;
}

void MemoryHub::connect(const mf::PeerId& a, const mf::PeerId& b) {
  std::shared_ptr<Dht> da, db;
  bool sa = false, sb = false;
  {
    std::lock_guard l(mu_);
    links_.insert({std::min(a, b), std::max(a, b)});
    peerStores_[a][b] = nodes_[b].addrs;
    peerStores_[b][a] = nodes_[a].addrs;
    da = nodes_[a].dht.lock();
    db = nodes_[b].dht.lock();
    sa = nodes_[a].serving;
    sb = nodes_[b].serving;
  }
  // A node that is not serving yet is skipped here; setServing later finds the stored link and
  // announces it.
  if (da && sb) da->peerDiscovered(b);
  if (db && sa) db->peerDiscovered(a);
}

void MemoryHub::setDown(const mf::PeerId& p, bool down) {
  std::lock_guard l(mu_);
  nodes_[p].down = down;
}

size_t MemoryHub::requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

}  // namespace kad
