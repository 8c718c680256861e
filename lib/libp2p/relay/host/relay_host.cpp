/*
 * Connects the blocking relay protocol code to the coroutine-based host. Stream handlers wait for
 * the first bytes as coroutines, then hand the exchange to a worker thread, where the stream is
 * wrapped in a HostStream. On the client side an accepted or dialled circuit stream becomes the
 * raw connection beneath a new secured connection, registered as transient. Both directions share
 * upgradeRelayed(), and close() must finish the jobs before the object goes, since they use it
 * through a plain pointer.
 */
#include "lib/libp2p/relay/host/relay_host.h"

#include <future>

#include "lib/libp2p/relay/host/voucher.h"

namespace p2p::relay {

base::Result<size_t> HostStream::read(const base::Context& ctx, std::span<uint8_t> buf) {
  auto n = s_->read(ctx, buf);
  // The host stream reports its end as an error, while relayCircuit() expects a read of zero bytes
  // and passes it on as a half-close; other errors stay errors.
  if (!n && n.error().is(ErrEof)) return size_t{0};
  return n;
}

base::Result<void> HostStream::write(const base::Context& ctx, std::span<const uint8_t> data) {
  return s_->write(ctx, data);
}

base::Result<void> HostStream::closeWrite(const base::Context& ctx) { return s_->closeWrite(ctx); }

namespace {

// A host stream as the raw connection under a relayed connection's security and muxer.
class StreamConn : public Conn {
 public:
  explicit StreamConn(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override { return s_->readSome(buf); }
  Task<Result<void>> write(std::span<const uint8_t> data) override { return s_->write(data); }
  Task<Result<void>> closeWrite() override { return s_->closeWrite(); }
  void close() override { s_->close(); }
  asio::any_io_executor executor() override { return s_->executor(); }

 private:
  std::shared_ptr<Stream> s_;
};

}  // namespace

RelayHost::RelayHost(std::shared_ptr<Host> host, Options opts) : host_(std::move(host)), opts_(std::move(opts)) {
  if (opts_.service) {
    RelayService::Options so{host_->id(), opts_.resources, nullptr, nullptr, nullptr};
    // The lambda holds its own copy of the key. If sealing fails the voucher is empty, and
    // reserve() on the client skips the voucher check for an empty one.
    so.sealVoucher = [key = host_->key()](const Voucher& v) { return sealVoucher(key, v).value_or(Bytes{}); };
    svc_ = RelayService::create(std::move(so));
    // The handler stays registered after close() and may outlive this object, so it shares
    // ownership of the workers. The plain this pointer is used only inside jobs, which close()
    // waits for.
    host_->setStreamHandler(std::string(kHopProtocol), [this, workers = workers_](std::shared_ptr<Stream> s) -> Task<void> {
      // Waiting here costs no thread: a peer that opens a stream and sends nothing just runs into
      // the timeout.
      if (!co_await firstBytes(*s, kRequestTimeout)) co_return;
      workers->spawn([this, s](const base::Context& ctx) {
        const auto& c = s->connection();
        HopEnvironment env;
        env.selfAddrs = [this] { return host_->addrs(); };
        env.openStop = [this](const base::Context& ctx2,
                              const mf::PeerId& target) -> base::Result<std::unique_ptr<BlockingStream>> {
          // A circuit is opened only to a target that already has a connection here; the relay
          // does not go looking for it.
          if (host_->connsToPeer(target).empty()) return base::fail("target not connected");
          auto st = host_->newStream(ctx2, target, {std::string(kStopProtocol)});
          if (!st) return std::unexpected(st.error());
          return std::unique_ptr<BlockingStream>(std::make_unique<HostStream>(*st));
        };
        // The last value marks a requester that itself arrived through a relay, by the
        // connection's flag or by its address.
        HopPeer from{c->remotePeer, c->remoteAddr, c->transient || isRelayedAddr(c->remoteAddr)};
        handleHop(ctx, *svc_, env, std::make_unique<HostStream>(s), from);
      });
      co_return;
    });
  }
  if (opts_.service) {
    // A peer that disconnects gives its reservation back.
    if (auto sub = host_->eventBus().subscribe({eventKind<EvtPeerConnectednessChanged>()})) {
      // This job occupies one worker for as long as the service runs and ends when next() yields
      // nothing more.
      workers_->spawn([this, sub = *sub](const base::Context& ctx) {
        while (auto e = sub->next(ctx)) {
          const auto* c = std::get_if<EvtPeerConnectednessChanged>(&*e);
          // Every state other than Connected counts as gone, not just a full disconnect.
          if (c && c->connectedness != Connectedness::Connected) svc_->removeReservation(c->peer);
        }
        sub->close();
      });
    }
  }
  if (opts_.client) {
    host_->setStreamHandler(std::string(kStopProtocol), [this, workers = workers_](std::shared_ptr<Stream> s) -> Task<void> {
      if (!co_await firstBytes(*s, kRequestTimeout)) co_return;
      workers->spawn([this, s](const base::Context& ctx) {
        // The wrapper is given away to the exchange, but s still holds the stream, which then
        // carries the upgraded connection.
        auto in = acceptStop(ctx, std::make_unique<HostStream>(s), [](const mf::PeerId&) { return true; });
        if (!in) return;
        (void)upgradeRelayed(s, Direction::Inbound, in->remote);
      });
      co_return;
    });
  }
}

RelayHost::~RelayHost() { close(); }

void RelayHost::close() {
  // Makes close() repeatable: the destructor calls it again after an explicit close and returns
  // here.
  if (!workers_->cancel()) return;
  // Relayed connections go first: they run over streams of the connections to the relays.
  for (const auto& c : host_->connections()) {
    // Direct connections belong to the host and are left open.
    if (c->transient) c->close();
  }
  // Give their coroutines a moment to finish while the host's threads still run.
  for (int i = 0; i < 100; i++) {
    bool left = false;
    for (const auto& c : host_->connections()) left = left || c->transient;
    // The wait ends early once no transient connection is left, and after 100 rounds of 10 ms,
    // about one second, in any case.
    if (!left) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Comes last: the jobs use this object and its host, so neither may go before they have ended.
  workers_->join();
}


// Runs the host's upgrade coroutine on the stream's executor and blocks for its result. It must
// therefore be called from a worker or another outside thread; on the executor's only thread it
// would wait for itself.
base::Result<std::shared_ptr<Connection>> RelayHost::upgradeRelayed(std::shared_ptr<Stream> s, Direction dir,
                                                                    const mf::PeerId& remote) {
  const auto& relayConn = s->connection();
  auto remoteAddr = relayConn->remoteAddr;
  if (!remoteAddr.hasProtocol(mf::proto::kP2p)) {
    if (auto p = mf::Multiaddr::parse("/p2p/" + relayConn->remotePeer.toBase58())) remoteAddr = remoteAddr.encapsulate(*p);
  }
  if (auto c = mf::Multiaddr::parse("/p2p-circuit")) remoteAddr = remoteAddr.encapsulate(*c);
  auto ex = s->executor();
  auto fut = asio::co_spawn(
      ex, host_->upgradeConn(std::make_unique<StreamConn>(s), dir, relayConn->localAddr, remoteAddr, remote, true),
      asio::use_future);
  // get() rethrows what the coroutine threw; callers here expect a Result, so it becomes an error.
  try {
    return fut.get();
  } catch (const std::exception& e) {
    return base::fail(std::string("relayed connection upgrade: ") + e.what());
  }
}

base::Result<ReservationResult> RelayHost::reserve(const base::Context& ctx, const mf::PeerId& relay,
                                                   const std::vector<mf::Multiaddr> addrs) {
  if (auto c = host_->connect(ctx, relay, addrs); !c) return std::unexpected(c.error());
  auto s = host_->newStream(ctx, relay, {std::string(kHopProtocol)});
  if (!s) return std::unexpected(s.error());
  HostStream hs(*s);
  auto r = relay::reserve(ctx, hs);
  // The stream served this one exchange and is dropped whether or not the relay agreed; the
  // reservation does not depend on it.
  hs.reset();
  if (!r) return r;
  if (!r->reservation.voucher.empty()) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(base::clock().now().time_since_epoch()).count();
    // The voucher is checked against this relay, our own id and the announced expiry, with the
    // current time in Unix seconds. A mismatch fails the whole reservation.
    auto v = openVoucher(r->reservation.voucher, relay, host_->id(), r->reservation.expire, static_cast<uint64_t>(now));
    if (!v) return std::unexpected(v.error().wrap("reservation on " + relay.toBase58()));
  }
  // Reached only after the checks, so a refused reservation leaves no protection on the
  // connection.
  host_->protect(relay, "relay-reservation");
  return r;
}

base::Result<std::shared_ptr<Connection>> RelayHost::dial(const base::Context& ctx, const mf::Multiaddr& circuit) {
  auto ca = parseCircuitAddr(circuit);
  if (!ca) return std::unexpected(ca.error());
  if (!ca->target) return base::fail("relayed address without a target: " + circuit.toString());
  auto split = mf::splitPeerId(ca->relayAddr);
  std::vector<mf::Multiaddr> relayAddrs;
  // An address of just /p2p/R/p2p-circuit/p2p/T has no transport part, so the list stays empty and
  // connect() gets only the relay's id.
  if (!split.transport.components().empty()) relayAddrs.push_back(split.transport);
  if (auto c = host_->connect(ctx, ca->relay, relayAddrs); !c) return std::unexpected(c.error().wrap("connect to relay"));
  auto s = host_->newStream(ctx, ca->relay, {std::string(kHopProtocol)});
  if (!s) return std::unexpected(s.error());
  auto hs = std::make_unique<HostStream>(*s);
  // connectVia() takes the wrapper, while *s keeps the stream alive for the upgrade that follows
  // on the same bytes.
  auto out = connectVia(ctx, std::move(hs), *ca->target);
  if (!out) return std::unexpected(out.error());
  return upgradeRelayed(*s, Direction::Outbound, *ca->target);
}

}  // namespace p2p::relay
