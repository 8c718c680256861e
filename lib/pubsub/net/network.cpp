/*
 * Joins each peer's streams to the router in both directions. Inbound, a stream handler runs
 * readLoop(), which cuts the bytes into frames and passes them to the router. Outbound, openTo()
 * opens a stream, wraps it in a Sender, registers that with the router and then stays in the
 * Sender's write loop until it ends. The senders_ map settles who owns a peer: a null entry
 * reserves it while a stream opens, and whoever takes the live entry out also removes the peer
 * from the router. close() empties the shared collections under mu_ and does the resetting and
 * joining after releasing it.
 */
#include "lib/pubsub/net/network.h"

#include <deque>

#include "lib/libp2p/pbwire/pbwire.h"

namespace pubsub {

// The outgoing queue of one peer, drained by a writer coroutine on the stream's strand.
class HostNetwork::Sender final : public PeerSender {
 public:
  Sender(std::shared_ptr<p2p::Stream> s, size_t cap) : stream_(std::move(s)), cap_(cap), wake_(stream_->executor()) {}

  // Only touches the queue under mu_ and leaves the writing to run(), so the router is never held
  // up by the stream. Frames that run() has already swapped out no longer count towards cap_.
  bool send(Bytes rpc) override {
    {
      std::lock_guard lock(mu_);
      if (closed_ || queue_.size() >= cap_) return false;
      queue_.push_back(std::move(rpc));
    }
    poke();
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      // Set before the reset, so that run() finds the flag when the failed write or the wake
      // resumes it.
      closed_ = true;
    }
    stream_->reset();
    poke();
  }

  p2p::Task<void> run() {
    for (;;) {
      std::deque<Bytes> batch;
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return;
        // Takes the whole queue at once, so mu_ is not held across a co_await and send() can
        // refill the queue during the writes.
        batch.swap(queue_);
      }
      if (batch.empty()) {
        // The timeout makes the loop look at the queue and closed_ again after a second even if no
        // wake arrives.
        co_await wake_.waitFor(std::chrono::seconds(1));
        continue;
      }
      for (auto& f : batch) {
        auto w = co_await stream_->write(p2p::pbwire::delimit(f));
        // A failed write gives up the rest of the batch; close() then makes later send() calls
        // return false.
        if (!w) {
          close();
          co_return;
        }
      }
    }
  }

 private:
  void poke() {
    // Posted because send() and close() may run on other threads. The weak pointer keeps a pending
    // wake from prolonging the Sender's life.
    asio::post(stream_->executor(), [self = weak(), this] {
      if (self.lock()) wake_.notify();
    });
  }
  std::weak_ptr<Sender> weak() { return std::static_pointer_cast<Sender>(self_.lock()); }

 public:
  // Set by openTo() right after construction; until then lock() yields null and poke() wakes
  // nobody.
  std::weak_ptr<PeerSender> self_;

 private:
  std::shared_ptr<p2p::Stream> stream_;
  size_t cap_;
  p2p::Notifier wake_;  // used on the stream's strand only
  std::mutex mu_;
  std::deque<Bytes> queue_;  // guarded by mu_
  bool closed_ = false;      // guarded by mu_
};

HostNetwork::HostNetwork(std::shared_ptr<p2p::Host> host, std::shared_ptr<Router> router, NetworkOptions opts)
    : host_(std::move(host)), router_(std::move(router)), opts_(std::move(opts)) {}

Result<std::unique_ptr<HostNetwork>> HostNetwork::attach(std::shared_ptr<p2p::Host> host, std::shared_ptr<Router> router,
                                                         NetworkOptions opts) {
  std::unique_ptr<HostNetwork> n(new HostNetwork(std::move(host), std::move(router), std::move(opts)));
  auto sub = n->host_->eventBus().subscribe({p2p::eventKind<p2p::EvtPeerConnectednessChanged>()});
  // Returning here destroys the half-built network, whose destructor runs close() and so closes
  // the router as well.
  if (!sub) return std::unexpected(sub.error());
  n->events_ = *sub;
  HostNetwork* self = n.get();
  for (const auto& p : n->opts_.protocols)
    n->host_->setStreamHandler(p, [self, alive = std::weak_ptr<bool>(n->alive_)](std::shared_ptr<p2p::Stream> s) -> p2p::Task<void> {
      if (!alive.lock()) co_return;
      co_await self->readLoop(std::move(s));
    });
  // close() does not unregister this hook; it resets alive_, which turns later calls into no-ops.
  // The hook is installed before the existing connections are walked, so none falls in between,
  // and openTo() ignores a peer seen by both.
  n->host_->onConnected([self, alive = std::weak_ptr<bool>(n->alive_)](std::shared_ptr<p2p::Connection> c) {
    if (!alive.lock()) return;
    asio::co_spawn(c->strand, self->openTo(c), asio::detached);
  });
  // Peers connected before we attached.
  for (auto& c : n->host_->connections()) asio::co_spawn(c->strand, self->openTo(c), asio::detached);
  n->watcher_ = std::thread([self] { self->watchDisconnects(); });
  n->router_->start();
  return n;
}

HostNetwork::~HostNetwork() { close(); }

void HostNetwork::close() {
  std::map<mf::PeerId, std::shared_ptr<Sender>> senders;
  std::vector<std::weak_ptr<p2p::Stream>> inbound;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // From here on openTo() and readLoop() turn new streams away, and a second close() returns at
    // once.
    closed_ = true;
    senders.swap(senders_);
    inbound.swap(inbound_);
  }
  for (const auto& p : opts_.protocols) host_->removeStreamHandler(p);
  for (auto& [_, s] : senders)
    if (s) s->close();
  for (auto& w : inbound)
    if (auto s = w.lock()) s->reset();
  // Must come before the join: closing the subscription is what ends the watcher's wait in next().
  if (events_) events_->close();
  if (watcher_.joinable()) watcher_.join();
  router_->close();
  alive_.reset();
}

void HostNetwork::watchDisconnects() {
  for (;;) {
    auto e = events_->next(base::Context::background());
    if (!e) return;
    auto* ev = std::get_if<p2p::EvtPeerConnectednessChanged>(&*e);
    if (!ev || ev->connectedness == p2p::Connectedness::Connected) continue;
    std::shared_ptr<Sender> s;
    {
      std::lock_guard lock(mu_);
      auto it = senders_.find(ev->peer);
      if (it != senders_.end()) {
        s = it->second;
        // Erased before the Sender is closed, so openTo() finds its entry gone when run() returns
        // and leaves the removal to this thread.
        senders_.erase(it);
      }
    }
    if (s) s->close();
    router_->removePeer(ev->peer);
  }
}

p2p::Task<void> HostNetwork::openTo(std::shared_ptr<p2p::Connection> c) {
  mf::PeerId peer = c->remotePeer;
  {
    std::lock_guard lock(mu_);
    if (closed_ || senders_.contains(peer)) co_return;
    // The null entry reserves the peer while the lock is released for the handshake. The
    // connection hook, the initial walk and readLoop() can all call this for one peer, and only
    // the first goes on.
    senders_[peer] = nullptr;
  }
  auto s = co_await host_->newStreamOn(c, opts_.protocols);
  auto proto = s ? protocolOf((*s)->protocol()) : std::nullopt;
  if (!s || !proto) {
    std::lock_guard lock(mu_);
    // Gives up only a reservation, so a later attempt can try again while a live sender stays in
    // place.
    if (auto it = senders_.find(peer); it != senders_.end() && !it->second) senders_.erase(it);
    co_return;
  }
  auto sender = std::make_shared<Sender>(*s, opts_.outboundQueue);
  sender->self_ = sender;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      sender->close();
      co_return;
    }
    senders_[peer] = sender;
  }
  // The router queues its hello during this call; it waits in the Sender until run() starts below.
  router_->addPeer(peer, *proto, sender, c->direction == p2p::Direction::Outbound);
  co_await sender->run();
  bool current = false;
  {
    std::lock_guard lock(mu_);
    auto it = senders_.find(peer);
    // A different or absent entry means the watcher has already removed the peer or a newer stream
    // has taken over, and the newer stream's router entry must survive.
    if (it != senders_.end() && it->second == sender) {
      senders_.erase(it);
      current = true;
    }
  }
  if (current) router_->removePeer(peer);
}

p2p::Task<void> HostNetwork::readLoop(std::shared_ptr<p2p::Stream> s) {
  mf::PeerId peer = s->remotePeer();
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return;
    // Drops entries of finished streams whenever a new one arrives, so the list does not grow with
    // every stream ever opened.
    std::erase_if(inbound_, [](const auto& w) { return w.expired(); });
    inbound_.push_back(s);
  }
  if (auto proto = protocolOf(s->protocol()))
    router_->addPeer(peer, *proto, nullptr, s->connection() && s->connection()->direction == p2p::Direction::Outbound);
  // A peer that opened a stream to us gets one back, if its connection's hook has not done so.
  asio::co_spawn(s->executor(), openTo(s->connection()), asio::detached);
  p2p::pbwire::DelimitedReader reader(router_->maxFrameSize());
  Bytes buf(64 * 1024);
  for (;;) {
    auto n = co_await s->readSome(buf);
    // The end of the stream does not remove the peer; that is left to the watcher and openTo().
    if (!n) break;
    reader.feed(std::span(buf).first(*n));
    // One read may hold several frames or only part of one, so frames are taken until the reader
    // has none complete. An error from the reader or a frame the router refuses resets the stream.
    for (;;) {
      auto frame = reader.next();
      if (!frame) {
        s->reset();
        co_return;
      }
      if (!*frame) break;
      if (!router_->handleRpc(peer, **frame)) {
        s->reset();
        co_return;
      }
    }
  }
}

}  // namespace pubsub
