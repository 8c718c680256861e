/*
 * Connects the DHT to a real libp2p host. Outgoing requests open a stream, write a length-prefixed
 * message and may read a reply; incoming streams are served in a loop under the DHT's limit on
 * inbound work. A separate thread turns host events into changes of the routing tables and the
 * mode. The create functions depend on order: build the DHT, bind it to its network, start it,
 * then begin listening for events, and closing goes the other way round.
 */
#include "lib/kad/host/host_dht.h"

#include "lib/asio/run_on.h"
#include "lib/libp2p/core/timeout.h"
#include "lib/multiformats/varint.h"

namespace kad {

Task<Result<Message>> readMessage(p2p::Stream& s, size_t maxSize) {
  uint64_t len = 0;
  // Reads the length seven bits at a time, lowest group first, until a byte without the top bit.
  // The bytes 0xAC 0x02 give 0x2C + (2 << 7) = 300. Shifts 0 to 35 allow six bytes; a seventh is
  // refused before it is read.
  for (int shift = 0;; shift += 7) {
    if (shift > 35) co_return std::unexpected(Error::withCause("message length too long", ErrMalformedMessage));
    uint8_t b = 0;
    auto r = co_await p2p::readFull(s, std::span(&b, 1));
    if (!r) co_return std::unexpected(r.error());
    len |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
  }
  // Checked before the buffer is allocated, so a peer cannot make us reserve more than maxSize by
  // announcing a large length.
  if (len > maxSize) co_return std::unexpected(p2p::ErrTooLarge);
  Bytes body(len);
  // A length of zero is valid framing: nothing is read and the empty body goes to the decoder.
  if (len) {
    auto r = co_await p2p::readFull(s, body);
    if (!r) co_return std::unexpected(r.error());
  }
  co_return decodeMessage(body);
}

Task<Result<void>> writeMessage(p2p::Stream& s, const Message& m) {
  // A named local keeps the bytes in the coroutine frame until the write has completed.
  Bytes framed = frameMessage(m);
  co_return co_await s.write(framed);
}

namespace {

// Takes the stream and the message by value, so the coroutine frame owns them across every
// suspension. The stream is closed on failure and on success alike.
Task<Result<Message>> exchange(std::shared_ptr<p2p::Stream> st, Message m, size_t maxSize) {
  if (auto w = co_await writeMessage(*st, m); !w) {
    st->close();
    co_return std::unexpected(w.error());
  }
  auto reply = co_await readMessage(*st, maxSize);
  st->close();
  co_return reply;
}

Task<Result<void>> sendOnce(std::shared_ptr<p2p::Stream> st, Message m) {
  auto w = co_await writeMessage(*st, m);
  // Ends our side after a successful write, so that the peer sees the end of the message. A
  // failure here becomes the result.
  if (w) w = co_await st->closeWrite();
  // Give the peer the time to read before the stream goes away: it closes once done.
  Bytes sink(64);
  // Waits for the peer to close, for at most 2 seconds. The outcome of this read is dropped, and
  // the caller gets the result of the write.
  auto tail = p2p::withTimeout<size_t>(st->readSome(sink), std::chrono::seconds(2), "provider announcement");
  co_await std::move(tail);
  st->close();
  co_return w;
}

class HostNetwork final : public Network {
 public:
  // Holds the host weakly: the DHT's coroutines run on the host's io_context, so a strong
  // reference would keep the host (and the coroutines) alive in a cycle.
  HostNetwork(const std::shared_ptr<p2p::Host>& host, std::string protocol, size_t maxSize,
              std::chrono::milliseconds timeout)
      : host_(host), protocol_(std::move(protocol)), maxSize_(maxSize), timeout_(timeout) {}

  // Must run before setServing(true), which copies this pointer into the stream handler. It is
  // separate from the constructor because the Dht needs its network first.
  void bind(std::weak_ptr<Dht> dht) { dht_ = std::move(dht); }

  Task<Result<Message>> request(mf::PeerId peer, Message req) override {
    auto host = host_.lock();
    if (!host) co_return std::unexpected(p2p::ErrHostClosed);
    std::vector<std::string> protocols{protocol_};
    auto s = co_await host->newStreamAsync(peer, std::move(protocols));
    if (!s) co_return std::unexpected(s.error());
    auto stream = *s;
    // The host is held only while the stream is being opened; a slow exchange must not keep it
    // alive.
    host.reset();
    auto run = exchange(stream, std::move(req), maxSize_);
    // Stream operations run on the stream's own executor, and the result comes back to the
    // caller's coroutine.
    auto r = co_await asio_util::runOn(stream->executor(), std::move(run));
    co_return r;
  }

  Task<Result<void>> send(mf::PeerId peer, Message msg) override {
    auto host = host_.lock();
    if (!host) co_return std::unexpected(p2p::ErrHostClosed);
    std::vector<std::string> protocols{protocol_};
    auto s = co_await host->newStreamAsync(peer, std::move(protocols));
    if (!s) co_return std::unexpected(s.error());
    auto stream = *s;
    host.reset();
    auto run = sendOnce(stream, std::move(msg));
    auto r = co_await asio_util::runOn(stream->executor(), std::move(run));
    co_return r;
  }

  std::vector<mf::Multiaddr> peerAddrs(const mf::PeerId& peer) override {
    auto host = host_.lock();
    // Once the host is gone, the queries here answer with nothing and the updates do nothing.
    return host ? host->peerStore().addrs(peer) : std::vector<mf::Multiaddr>{};
  }
  void addPeerAddrs(const mf::PeerId& peer, const std::vector<mf::Multiaddr>& addrs) override {
    auto host = host_.lock();
    // Our own id is skipped, so a peer cannot add addresses for us to our peer store.
    if (host && peer != host->id()) host->peerStore().addAddrs(peer, addrs);
  }
  std::vector<mf::Multiaddr> selfAddrs() override {
    auto host = host_.lock();
    return host ? host->addrs() : std::vector<mf::Multiaddr>{};
  }
  bool connected(const mf::PeerId& peer) override {
    auto host = host_.lock();
    return host && host->connectedness(peer) == p2p::Connectedness::Connected;
  }
  void recordLatency(const mf::PeerId& peer, std::chrono::nanoseconds rtt) override {
    if (auto host = host_.lock()) host->peerStore().recordLatency(peer, rtt);
  }

  void setServing(bool serving) override {
    auto host = host_.lock();
    if (!host) return;
    if (!serving) {
      host->removeStreamHandler(protocol_);
      return;
    }
    // The handler captures copies and a weak pointer instead of this, so it depends neither on the
    // lifetime of this object nor keeps the Dht alive.
    std::weak_ptr<Dht> weak = dht_;
    size_t maxSize = maxSize_;
    auto timeout = timeout_;
    host->setStreamHandler(protocol_, [weak, maxSize, timeout](std::shared_ptr<p2p::Stream> s) -> Task<void> {
      auto d = weak.lock();
      // A slot is taken before anything is read, so streams over the limit cost no more than this
      // check.
      if (!d || !d->tryBeginInbound()) {
        s->close();
        co_return;
      }
      // The destructor gives the slot back on every way out, including when the suspended
      // coroutine is destroyed.
      struct Slot {
        std::shared_ptr<Dht> d;
        ~Slot() { d->endInbound(); }
      } slot{d};
      d.reset();
      // One stream can carry several requests in turn. The loop ends when a read fails, times out
      // or a reply cannot be written.
      for (;;) {
        // The wait covers idle time between requests and is therefore longer than a single
        // request: a timeout of 2 s gives 12 s.
        auto read = p2p::withTimeout<Message>(readMessage(*s, maxSize), timeout * 6, "dht request");
        auto m = co_await std::move(read);
        if (!m) break;
        auto r = slot.d->handleRequest(s->remotePeer(), *m);
        // A refused request gets no reply; the peer just sees the stream close.
        if (!r) {
          s->close();
          co_return;
        }
        // An empty optional means that the message type has no reply, as with AddProvider, and the
        // loop reads the next request.
        if (*r) {
          if (auto w = co_await writeMessage(*s, **r); !w) break;
        }
      }
      co_await s->closeWrite();
      s->close();
    });
  }

 private:
  std::weak_ptr<p2p::Host> host_;
  std::string protocol_;
  size_t maxSize_;
  std::chrono::milliseconds timeout_;
  std::weak_ptr<Dht> dht_;
};

}  // namespace

std::shared_ptr<Network> hostNetwork(std::shared_ptr<p2p::Host> host, std::string protocolId, size_t maxMessageSize,
                                     std::chrono::milliseconds requestTimeout) {
  // Callers in this file cast the result back to HostNetwork to reach bind, so the concrete type
  // must stay the same.
  return std::make_shared<HostNetwork>(std::move(host), std::move(protocolId), maxMessageSize, requestTimeout);
}

HostEvents::HostEvents(std::shared_ptr<p2p::Host> host, std::vector<std::shared_ptr<Dht>> dhts)
    : host_(std::move(host)), dhts_(std::move(dhts)) {
  // Subscribes before the connections are scanned. A peer identified in between may be offered
  // twice, but it is not missed.
  auto sub = host_->eventBus().subscribe({p2p::eventKind<p2p::EvtPeerIdentificationCompleted>(),
                                          p2p::eventKind<p2p::EvtPeerProtocolsUpdated>(),
                                          p2p::eventKind<p2p::EvtLocalReachabilityChanged>()});
  // Without a subscription no thread starts, and the scan below is the only source of peers.
  if (sub) sub_ = *sub;
  // Peers identified before we subscribed.
  for (const auto& c : host_->connections()) {
    for (auto& d : dhts_) {
      if (host_->peerStore().supportsProtocol(c->remotePeer, d->protocolId())) d->peerDiscovered(c->remotePeer);
    }
  }
  // Started last, because run uses sub_ and dhts_ from its first step.
  if (sub_) thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

HostEvents::~HostEvents() { close(); }

// Can be called again, as the destructor does after an explicit close: after the join the thread
// is no longer joinable.
void HostEvents::close() {
  if (sub_) sub_->close();
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void HostEvents::run(std::stop_token st) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  // Turns the stop request of the jthread into a cancelled context, which wakes a blocked next().
  std::stop_callback onStop(st, cancel);
  // Ends when next returns no event, as after cancellation.
  while (auto e = sub_->next(ctx)) {
    // A peer that lists the protocol serves it; one that stopped listing it went client-only.
    auto offer = [&](const mf::PeerId& peer, const std::vector<std::string>& protocols) {
      // Each DHT is judged by its own protocol id. A peer that lists only "/ipfs/lan/kad/1.0.0" is
      // offered to the LAN member and removed from the WAN table.
      for (auto& d : dhts_) {
        if (std::find(protocols.begin(), protocols.end(), d->protocolId()) != protocols.end()) {
          d->peerDiscovered(peer);
        } else {
          d->routingTable().remove(peer);
        }
      }
    };
    if (auto* id = std::get_if<p2p::EvtPeerIdentificationCompleted>(&*e)) {
      offer(id->peer, id->protocols);
    } else if (auto* up = std::get_if<p2p::EvtPeerProtocolsUpdated>(&*e)) {
      offer(up->peer, up->protocols);
    } else if (auto* r = std::get_if<p2p::EvtLocalReachabilityChanged>(&*e)) {
      for (auto& d : dhts_) d->setReachability(r->reachability);
    }
  }
}

Result<std::shared_ptr<HostDht>> HostDht::create(std::shared_ptr<p2p::Host> host, Options opts) {
  // Reads the protocol id and limits from opts before the next step moves it away.
  auto net = std::static_pointer_cast<HostNetwork>(
      hostNetwork(host, opts.protocolId(), opts.maxMessageSize, opts.requestTimeout));
  auto out = std::shared_ptr<HostDht>(new HostDht());
  out->dht_ = Dht::create(host->id(), std::move(opts), net, host->ioContext().get_executor());
  // Comes before start, so that a handler registered from then on finds the Dht and not an empty
  // pointer.
  net->bind(out->dht_);
  out->dht_->start();
  // Created after start, so events and already connected peers reach a running DHT.
  out->events_ = std::make_unique<HostEvents>(host, std::vector<std::shared_ptr<Dht>>{out->dht_});
  return out;
}

HostDht::~HostDht() { close(); }

void HostDht::close() {
  // The event thread is joined first, so it cannot call into a DHT that is closing. The null
  // checks let the destructor handle an object that create did not complete.
  if (events_) events_->close();
  if (dht_) dht_->close();
}

Result<std::shared_ptr<HostDualDht>> HostDualDht::create(std::shared_ptr<p2p::Host> host, Options opts) {
  std::vector<std::shared_ptr<HostNetwork>> nets;
  // Keeps each network with its concrete type for the bind calls below, since DualDht sees only
  // the Network interface.
  auto make = [&](const std::string& proto) -> std::shared_ptr<Network> {
    auto n = std::static_pointer_cast<HostNetwork>(hostNetwork(host, proto, opts.maxMessageSize, opts.requestTimeout));
    nets.push_back(n);
    return n;
  };
  auto out = std::shared_ptr<HostDualDht>(new HostDualDht());
  // Local peers reach each other directly whatever the public reachability: an automatic LAN member serves.
  std::optional<ModeOpt> lanMode;
  // An explicit Client or Server mode leaves lanMode empty, and the LAN member then keeps the mode
  // from opts.
  if (opts.mode == ModeOpt::Auto || opts.mode == ModeOpt::AutoServer) lanMode = ModeOpt::Server;
  // opts is passed without a move, because make reads its limits by reference during this call.
  out->dual_ = DualDht::create(host->id(), opts, make, host->ioContext().get_executor(), lanMode);
  // DualDht::create asks for the WAN network first, so index 0 is WAN and 1 is LAN. Both are bound
  // before start.
  nets[0]->bind(out->dual_->wan());
  nets[1]->bind(out->dual_->lan());
  out->dual_->start();
  out->events_ = std::make_unique<HostEvents>(host, std::vector<std::shared_ptr<Dht>>{out->dual_->wan(), out->dual_->lan()});
  return out;
}

HostDualDht::~HostDualDht() { close(); }

void HostDualDht::close() {
  // Same order as in HostDht: the event thread stops before the members it calls close.
  if (events_) events_->close();
  if (dual_) dual_->close();
}

}  // namespace kad
