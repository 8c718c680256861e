/*
 * Swaps identify messages with connected peers and keeps the peer store up to date from them. For
 * a new connection the hook runs identifyConn, which asks over a fresh stream and hands the answer
 * to consume; handlePush feeds consume with messages peers send unasked. In the other direction
 * handleRequest answers with ourMessage, and a thread calls pushAll when our protocols or
 * addresses change. Handlers, hook and coroutines hold the service or host by plain pointer, so
 * both must outlive them.
 */
#include "lib/libp2p/identify/identify.h"

#include "lib/libp2p/pbwire/pbwire.h"
#include "lib/libp2p/core/timeout.h"
#include "lib/libp2p/record/record.h"

namespace p2p::identify {

namespace {
// (Built outside the coroutines: g++ 12 cannot keep braced lists in a coroutine frame.)
std::vector<std::string> only(std::string_view p) { return {std::string(p)}; }
}  // namespace

Bytes delimited(const Bytes& msg) {
  Bytes out;
  // A body of 300 bytes is preceded by AC 02: the low seven bits with the continuation bit set,
  // then the rest.
  pbwire::appendUvarint(out, msg.size());
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

Task<Result<Bytes>> readDelimited(Conn& c, size_t max) {
  uint8_t lenBuf[10];
  size_t have = 0;
  for (;;) {
    // Ten groups of seven bits are enough for a 64-bit length. A tenth byte that still has its top
    // bit set ends here, before lenBuf overflows.
    if (have == 10) co_return std::unexpected(Error::withCause("bad length prefix", ErrProtocol));
    // One byte at a time, so no byte of the body is taken with the prefix.
    if (auto r = co_await readFull(c, std::span(lenBuf + have, 1)); !r) co_return std::unexpected(r.error());
    if (!(lenBuf[have++] & 0x80)) break;
  }
  auto len = pbwire::readUvarint(std::span(lenBuf, have));
  if (!len) co_return std::unexpected(Error::withCause("bad length prefix", ErrProtocol));
  // Checked before the buffer is allocated, so a peer's claimed length cannot make us reserve more
  // than max.
  if (len->first > max) {
    co_return std::unexpected(Error::withCause("message of " + std::to_string(len->first) + " bytes exceeds " + std::to_string(max), ErrTooLarge));
  }
  Bytes msg(size_t(len->first));
  if (auto r = co_await readFull(c, msg); !r) co_return std::unexpected(r.error());
  co_return msg;
}

namespace {
Task<void> identifyDetached(Service* s, std::shared_ptr<Connection> c) { co_await s->identifyConn(std::move(c)); }

// (The coroutines run on the host's own threads, so they take the host by plain pointer: a
// shared one in a coroutine left waiting when the host stops would keep the host alive forever.)
Task<Result<Message>> requestIdentify(Host* host, std::shared_ptr<Connection> c) {
  auto s = co_await host->newStreamOn(c, only(kProtocolId));
  if (!s) co_return std::unexpected(s.error());
  auto raw = co_await readDelimited(**s, kMaxMessage);
  (*s)->close();
  if (!raw) co_return std::unexpected(raw.error());
  co_return Message::decode(*raw);
}

Task<void> pushTo(Host* host, std::shared_ptr<Connection> c, Bytes msg) {
  auto s = co_await host->newStreamOn(c, only(kPushProtocolId));
  if (!s) co_return;
  auto w = co_await (*s)->write(msg);
  if (w) co_await (*s)->closeWrite();
}
}  // namespace

Service::Service(std::shared_ptr<Host> host, Options opts) : host_(std::move(host)), opts_(std::move(opts)) {
  host_->setStreamHandler(std::string(kProtocolId), [this](std::shared_ptr<Stream> s) { return handleRequest(std::move(s)); });
  host_->setStreamHandler(std::string(kPushProtocolId), [this](std::shared_ptr<Stream> s) { return handlePush(std::move(s)); });
  host_->onConnected([this](std::shared_ptr<Connection> c) {
    asio::co_spawn(c->strand, identifyDetached(this, c), asio::detached);
  });
  auto sub = host_->eventBus().subscribe({eventKind<EvtLocalProtocolsUpdated>(), eventKind<EvtLocalAddressesUpdated>()});
  if (sub) {
    sub_ = *sub;
    pusher_ = std::jthread([this] {
      // next blocks until an event or until the subscription closes. Events dropped by the
      // draining lose nothing, as pushAll builds its message from the current state.
      while (sub_->next(base::Context::background())) {
        // Coalesce a burst of changes into one push.
        while (sub_->tryNext()) {
        }
        pushAll();
      }
    });
  }
}

Service::~Service() {
  // Closing comes first: it ends the pusher's wait in next, without which the join would never
  // return.
  if (sub_) sub_->close();
  if (pusher_.joinable()) pusher_.join();
}

Message Service::ourMessage(const Connection* c) const {
  Message m;
  m.publicKey = host_->key().publicKey().marshal();
  auto addrs = host_->addrs();
  for (auto& a : addrs) m.listenAddrs.push_back(a.bytes());
  m.protocols = host_->protocols();
  if (c) m.observedAddr = c->remoteAddr.bytes();
  m.protocolVersion = opts_.protocolVersion;
  m.agentVersion = opts_.agentVersion;
  // The clock in microseconds is the record's sequence number, so a later record normally outranks
  // an earlier one. It lists the same addrs as the plain field.
  PeerRecord rec{host_->id(), uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::system_clock::now().time_since_epoch()).count()),
                 addrs};
  if (auto signedRec = signPeerRecord(host_->key(), rec)) m.signedPeerRecord = *signedRec;
  return m;
}

void Service::consume(const Connection& c, const Message& m, bool push) {
  auto& ps = host_->peerStore();
  const auto& peer = c.remotePeer;
  if (m.publicKey) {
    auto k = crypto::PublicKey::unmarshal(*m.publicKey);
    // Kept only if the key yields the peer id that the handshake proved.
    if (k && k->peerId() == peer) ps.setPublicKey(peer, *k);
  }
  std::vector<mf::Multiaddr> addrs;
  bool certified = false;
  if (m.signedPeerRecord) {
    auto rec = consumePeerRecord(*m.signedPeerRecord);
    if (rec && rec->peer == peer) {
      certified = true;
      // A record that is not newer leaves the stored addresses as they are. It still counts as
      // certified, so the unsigned listenAddrs are not used in its place.
      if (ps.takeRecordSeq(peer, rec->seq)) addrs = rec->addrs;
      else addrs = ps.addrs(peer);
    }
  }
  // With no record, an unreadable one or another peer's, the plain list is used, skipping
  // addresses that do not parse.
  if (!certified) {
    for (auto& b : m.listenAddrs) {
      if (auto a = mf::Multiaddr::fromBytes(b)) addrs.push_back(*a);
    }
  }
  ps.setAddrs(peer, addrs);
  ps.setProtocols(peer, m.protocols);
  ps.setAgent(peer, m.agentVersion.value_or(""), m.protocolVersion.value_or(""));
  if (push) {
    host_->eventBus().emit(EvtPeerProtocolsUpdated{peer, m.protocols});
  } else {
    EvtPeerIdentificationCompleted done{peer, m.protocols, addrs, m.agentVersion.value_or(""), c.remoteAddr, std::nullopt};
    if (m.observedAddr) {
      if (auto o = mf::Multiaddr::fromBytes(*m.observedAddr)) done.observedAddr = *o;
    }
    host_->eventBus().emit(std::move(done));
  }
}

Task<Result<Message>> Service::identifyConn(std::shared_ptr<Connection> c) {
  auto m = co_await withTimeout(requestIdentify(host_.get(), c), std::chrono::seconds(30), "identify");
  if (!m) {
    host_->eventBus().emit(EvtPeerIdentificationFailed{c->remotePeer, m.error().text()});
    co_return m;
  }
  consume(*c, *m, false);
  co_return m;
}

Task<void> Service::handleRequest(std::shared_ptr<Stream> s) {
  auto msg = delimited(ourMessage(s->connection().get()).encode());
  auto w = co_await s->write(msg);
  if (w) co_await s->closeWrite();
}

Task<void> Service::handlePush(std::shared_ptr<Stream> s) {
  // A push is one message sent at once: a stream that holds it back is dropped.
  auto raw = co_await withTimeout(readDelimited(*s, kMaxMessage), std::chrono::seconds(30), "identify push");
  if (!raw) {
    s->close();
    co_return;
  }
  auto m = Message::decode(*raw);
  if (m) consume(*s->connection(), *m, true);
  co_await s->closeWrite();
}

void Service::pushAll() {
  for (auto& c : host_->connections()) {
    // Built for each connection, as observedAddr differs, and spawned so that a slow peer does not
    // hold up the rest.
    asio::co_spawn(c->strand, pushTo(host_.get(), c, delimited(ourMessage(c.get()).encode())), asio::detached);
  }
}

}  // namespace p2p::identify
