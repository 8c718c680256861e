#include "lib/ipfs/bitswap/host/host_network.h"

#include <algorithm>
#include <set>

#include "lib/base/log.h"
#include "lib/libp2p/core/blocking.h"

namespace ipfs::bitswap {
namespace {

const std::vector<std::string>& protocols() {
  static const std::vector<std::string> p = {std::string(kProtocol120), std::string(kProtocol110),
                                             std::string(kProtocol100), std::string(kProtocol)};
  return p;
}

// The read buffer of a stream that carries blocks: several messages of a quarter of it share one.
constexpr size_t kReadBuffer = 1024 * 1024;
// The read buffer of a stream whose last message was small (wants, presences), so that a peer that
// only asks costs little while its stream is open.
constexpr size_t kSmallReadBuffer = kMinPooledBuffer;
// The longest length prefix taken (padded ones included): lengths up to 2^42.
constexpr size_t kMaxPrefix = 6;

// Reads one stream's messages into buffers of `pool`, several messages to a buffer: each read
// offers the stream all the room left, so what the connection delivers lands once, straight
// where the messages will be decoded from and their blocks read; a message is handed on as a view
// of its buffer, which goes back to the pool once the last view of it is dropped. Only the start
// of a message that does not fit in what is left of a buffer is moved to the next one.
class MessageReader {
 public:
  MessageReader(std::shared_ptr<BufferPool> pool, size_t maxSize) : pool_(std::move(pool)), maxSize_(maxSize) {}

  // The next message's protobuf bytes (without the length prefix); decoding (which hashes every
  // block) is left to the dispatchers, so that the connection goes on reading meanwhile.
  p2p::Task<base::Result<Inbound>> next(p2p::Stream& s) {
    for (;;) {
      const std::span<const uint8_t> pending(data_ + start_, filled_ - start_);
      uint64_t len = 0;
      size_t head = 0;  // bytes of the length prefix, once all are here (at most kMaxPrefix)
      for (size_t i = 0; i < pending.size(); ++i) {
        if (i >= kMaxPrefix) co_return std::unexpected(ErrBadMessage);
        len |= uint64_t(pending[i] & 0x7f) << (7 * i);
        if (!(pending[i] & 0x80)) {
          head = i + 1;
          break;
        }
      }
      if (head == 0 && pending.size() >= kMaxPrefix) co_return std::unexpected(ErrBadMessage);
      if (head > 0 && len > maxSize_) co_return std::unexpected(p2p::ErrTooLarge);
      if (head > 0 && head + len <= pending.size()) {
        Inbound m{buffer_, pending.subspan(head, len)};
        start_ += head + len;
        bulk_ = len > kSmallReadBuffer / 4;
        co_return m;
      }
      // A message that needs more than this buffer's room goes on in one that takes it whole; a
      // buffer with little room left is not read into by little reads.
      const size_t needed = head > 0 ? head + len : 0;
      if (!buffer_ || start_ + needed > capacity_ || (needed == 0 && capacity_ - filled_ < capacity_ / 16)) {
        renew(std::max({needed, bulk_ || needed > kSmallReadBuffer ? kReadBuffer : kSmallReadBuffer, pending.size() + 16}), pending);
      }
      auto n = co_await s.readSome(std::span(data_ + filled_, capacity_ - filled_));
      if (!n) co_return std::unexpected(n.error());
      filled_ += *n;
    }
  }

 private:
  // Goes on in a new buffer of `size` bytes, with `pending` moved to its start.
  void renew(size_t size, std::span<const uint8_t> pending) {
    std::vector<uint8_t> next = pool_->take(size);
    if (next.size() < size) next.resize(size);
    std::copy(pending.begin(), pending.end(), next.begin());
    capacity_ = next.size();
    buffer_ = shareFrom(pool_, std::move(next));
    // Written while shared: only past what any message handed on covers (made here, not const).
    data_ = const_cast<uint8_t*>(buffer_->data());
    start_ = 0;
    filled_ = pending.size();
  }

  std::shared_ptr<BufferPool> pool_;
  const size_t maxSize_;
  SharedBytes buffer_;
  uint8_t* data_ = nullptr;
  size_t capacity_ = 0, start_ = 0, filled_ = 0;  // messages not handed on yet: [start_, filled_)
  bool bulk_ = false;                              // the last message was large
};

}  // namespace

std::shared_ptr<HostNetwork> HostNetwork::create(std::shared_ptr<p2p::Host> host, size_t maxMessageSize) {
  std::shared_ptr<HostNetwork> n(new HostNetwork(std::move(host), maxMessageSize));
  n->start();
  return n;
}

HostNetwork::~HostNetwork() { close(); }

void HostNetwork::start() {
  std::weak_ptr<HostNetwork> weak = shared_from_this();
  for (auto& p : protocols()) {
    host_->setStreamHandler(p, [weak, pool = buffers_, limit = maxMessageSize_](std::shared_ptr<p2p::Stream> s) -> p2p::Task<void> {
      MessageReader reader(pool, limit);
      for (;;) {
        auto m = co_await reader.next(*s);
        if (!m) break;
        auto self = weak.lock();
        if (!self) break;
        self->enqueue(s->remotePeer(), std::move(*m));
      }
      s->close();
    });
  }
  host_->onConnected([weak](std::shared_ptr<p2p::Connection> c) {
    if (auto self = weak.lock()) {
      std::shared_ptr<Bitswap> engine;
      {
        std::lock_guard lock(self->mu_);
        engine = self->engine_.lock();
      }
      if (engine) engine->peerConnected(c->remotePeer);
    }
  });
  for (size_t i = 0; i < kDispatchers; ++i) dispatchers_.emplace_back([this](std::stop_token st) { dispatch(st); });
  if (auto sub = host_->eventBus().subscribe({p2p::eventKind<p2p::EvtPeerConnectednessChanged>()})) {
    events_ = *sub;
    watcher_ = std::jthread([this, sub = *sub] { watch(sub); });
  }
}

void HostNetwork::watch(std::shared_ptr<p2p::Subscription> sub) {
  while (auto e = sub->next(base::Context::background())) {
    auto* c = std::get_if<p2p::EvtPeerConnectednessChanged>(&*e);
    if (!c || c->connectedness == p2p::Connectedness::Connected) continue;
    std::shared_ptr<Outbound> out;
    std::shared_ptr<Bitswap> engine;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      if (auto it = out_.find(c->peer); it != out_.end()) {
        out = it->second;
        out_.erase(it);
      }
      engine = engine_.lock();
    }
    if (out) {
      std::lock_guard lock(out->mu);
      if (out->stream) out->stream->reset();
      out->stream.reset();
    }
    if (engine) engine->peerDisconnected(c->peer);
  }
}

void HostNetwork::attach(std::shared_ptr<Bitswap> engine) {
  std::lock_guard lock(mu_);
  engine_ = engine;
  cv_.notify_all();
}

void HostNetwork::enqueue(mf::PeerId from, Inbound message) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (inboxSize_ >= kMaxInbox) {
    base::logger("ipfs:bitswap").debugf("dropping a message from %s: inbox full", from.toString());
    return;
  }
  auto& queue = inbox_[from];
  queue.messages.push_back(std::move(message));
  ++inboxSize_;
  if (!queue.draining && !queue.ready) {
    queue.ready = true;
    readyPeers_.push_back(std::move(from));
    cv_.notify_one();
  }
}

void HostNetwork::dispatch(std::stop_token st) {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return closed_ || st.stop_requested() || (!readyPeers_.empty() && !engine_.expired()); });
    if (closed_ || st.stop_requested()) return;
    const mf::PeerId peer = std::move(readyPeers_.front());
    readyPeers_.pop_front();
    auto* queue = &inbox_[peer];
    queue->ready = false;
    queue->draining = true;
    while (!queue->messages.empty() && !closed_) {
      Inbound bytes = std::move(queue->messages.front());
      queue->messages.pop_front();
      --inboxSize_;
      auto engine = engine_.lock();
      lock.unlock();
      // The blocks are views of the message's buffer, which goes back to the pool once the last
      // of them is dropped.
      auto m = decode(std::move(bytes.buffer), bytes.message, maxMessageSize_);
      if (!m) base::logger("ipfs:bitswap").debugf("dropping a message from %s: %s", peer.toString(), m.error().text());
      else if (engine) engine->receiveMessage(peer, std::move(*m));
      engine.reset();
      lock.lock();
      queue = &inbox_[peer];
    }
    inbox_.erase(peer);
  }
}

std::shared_ptr<HostNetwork::Outbound> HostNetwork::outboundFor(const mf::PeerId& peer) {
  std::lock_guard lock(mu_);
  auto& slot = out_[peer];
  if (!slot) slot = std::make_shared<Outbound>();
  return slot;
}

base::Result<void> HostNetwork::send(const base::Context& ctx, const mf::PeerId& peer, const Message& message) {
  return sendMany(ctx, peer, std::span(&message, 1));
}

base::Result<void> HostNetwork::sendMany(const base::Context& ctx, const mf::PeerId& peer, std::span<const Message> messages) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(p2p::ErrHostClosed);
  }
  auto out = outboundFor(peer);
  std::lock_guard lock(out->mu);
  if (out->stream && std::chrono::steady_clock::now() - out->lastWrite >= kOutboundIdle) {
    (void)out->stream->closeWrite(ctx);
    out->stream.reset();
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!out->stream) {
      auto s = host_->newStream(ctx, peer, protocols());
      if (!s) return std::unexpected(s.error());
      out->stream = *s;
      out->version = versionOf((*s)->protocol()).value_or(Version::V100);
    }
    // Written straight from the blocks' buffers: only the messages' own bytes are put together.
    // The messages before one too large to send still go.
    base::Result<void> tooLarge = base::ok();
    out->framed.clear();
    for (auto& m : messages) {
      // The length prefix takes at most 5 bytes of a message this size.
      if (framedSize(m, out->version) > maxMessageSize_ + 5) {
        tooLarge = base::fail("bitswap: message too large to send");
        break;
      }
      out->framed.add(m, out->version);
    }
    auto w = out->framed.size() ? out->stream->writeParts(ctx, out->framed.parts()) : base::Result<void>(base::ok());
    out->framed.clear();
    if (w) {
      out->lastWrite = std::chrono::steady_clock::now();
      return tooLarge;
    }
    out->stream->reset();
    out->stream.reset();
    if (ctx.done()) return w;
  }
  return base::fail("bitswap: cannot write to " + peer.toString());
}

std::vector<mf::PeerId> HostNetwork::connectedPeers() {
  std::set<mf::PeerId> seen;
  for (auto& c : host_->connections()) seen.insert(c->remotePeer);
  return {seen.begin(), seen.end()};
}

base::Result<void> HostNetwork::connect(const base::Context& ctx, const ProviderInfo& peer) {
  return host_->connect(ctx, peer.id, peer.addrs);
}

void HostNetwork::close() {
  std::map<mf::PeerId, std::shared_ptr<Outbound>> streams;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    streams.swap(out_);
    cv_.notify_all();
  }
  if (events_) events_->close();
  for (auto& p : protocols()) host_->removeStreamHandler(p);
  for (auto& [peer, o] : streams) {
    std::lock_guard lock(o->mu);
    if (o->stream) o->stream->reset();
  }
  dispatchers_.clear();  // joins
  if (watcher_.joinable()) watcher_.join();
}

base::Result<void> DhtRouting::provide(const base::Context& ctx, const mf::Cid& cid) { return dht_->Provide(ctx, cid, true); }

base::Result<std::vector<ProviderInfo>> DhtRouting::findProviders(const base::Context& ctx, const mf::Cid& cid, size_t limit) {
  auto stream = dht_->FindProvidersAsync(ctx, cid, limit);
  std::vector<ProviderInfo> out;
  for (auto& p : stream->collect(ctx)) out.push_back({p.id, p.addrs});
  return out;
}

}  // namespace ipfs::bitswap
