#include "lib/libp2p/host/host.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "lib/asio/run_on.h"
#include "lib/libp2p/core/blocking.h"
#include "lib/libp2p/core/crypto_pool.h"
#include "lib/libp2p/core/timeout.h"
#include "lib/libp2p/multistream/multistream.h"
#include "lib/libp2p/noise/noise.h"
#include "lib/libp2p/transport/tcp.h"
#include "lib/multiformats/net/endpoint.h"

namespace p2p {

namespace {

Error limitError(std::string text) { return Error::withCause(std::move(text), ErrLimit); }

rcmgr::Direction rcDir(Direction d) { return d == Direction::Inbound ? rcmgr::Direction::Inbound : rcmgr::Direction::Outbound; }

// Hands the stream's scope to the yamux stream, which releases it when the stream ends.
void releaseOnEnd(yamux::Stream& s, const std::shared_ptr<rcmgr::StreamScope>& scope) {
  s.onEnd([scope] { scope->done(); });
}

noise::Options noiseOptions(const crypto::PrivateKey& key, std::optional<mf::PeerId> expected) {
  noise::Options o;
  o.identity.publicKey = key.publicKey().marshal();
  o.identity.sign = [key](std::span<const uint8_t> data) { return key.sign(data); };
  o.verify = [](std::span<const uint8_t> pub, std::span<const uint8_t> data, std::span<const uint8_t> sig) -> Result<Bytes> {
    auto k = crypto::PublicKey::unmarshal(pub);
    if (!k) return std::unexpected(k.error());
    if (!k->verify(data, sig)) return std::unexpected(Error("invalid signature of the static key"));
    return k->peerId().bytes();
  };
  o.muxers = {std::string(yamux::kProtocolId)};
  if (expected) o.expectedPeer = expected->bytes();
  return o;
}

}  // namespace

// ---- Stream ----

Stream::Stream(std::shared_ptr<yamux::Stream> s, std::shared_ptr<Connection> conn, std::string protocol,
               std::shared_ptr<rcmgr::StreamScope> scope)
    : s_(std::move(s)), conn_(std::move(conn)), protocol_(std::move(protocol)), scope_(std::move(scope)) {}

Stream::~Stream() {
  // A stream dropped while open is reset, so the peer does not wait on it; one whose write side
  // was closed ends gently, so the peer still reads all we wrote.
  if (!*conn_->hostClosed) asio::post(s_->executor(), [s = s_] { s->release(); });
}

const mf::PeerId& Stream::remotePeer() const { return conn_->remotePeer; }

Result<size_t> Stream::read(const base::Context& ctx, std::span<uint8_t> buf) {
  if (*conn_->hostClosed) return std::unexpected(ErrHostClosed);
  return runBlocking(ctx, s_->executor(), s_->readSome(buf));
}

Result<void> Stream::readFull(const base::Context& ctx, std::span<uint8_t> buf) {
  if (*conn_->hostClosed) return std::unexpected(ErrHostClosed);
  return runBlocking(ctx, s_->executor(), p2p::readFull(*s_, buf));
}

Result<void> Stream::write(const base::Context& ctx, std::span<const uint8_t> data) {
  if (*conn_->hostClosed) return std::unexpected(ErrHostClosed);
  return runBlocking(ctx, s_->executor(), s_->write(data));
}

Result<void> Stream::closeWrite(const base::Context& ctx) {
  if (*conn_->hostClosed) return std::unexpected(ErrHostClosed);
  return runBlocking(ctx, s_->executor(), s_->closeWrite());
}

void Stream::reset() {
  if (*conn_->hostClosed) return;
  asio::post(s_->executor(), [s = s_] { s->reset(); });
}

void Connection::close() {
  if (*hostClosed) return;
  asio::post(strand, [s = session] { s->close(); });
}

// ---- Host ----

Host::Host(HostOptions opts) : opts_(std::move(opts)), id_(opts_.identity->peerId()) {
  if (!opts_.gater) opts_.gater = std::make_shared<ConnectionGater>();
  if (!opts_.resourceManager) opts_.resourceManager = std::make_shared<rcmgr::ResourceManager>(rcmgr::ResourceManager::Options{});
}

Host::~Host() { close(); }

Result<std::shared_ptr<Host>> Host::create(HostOptions opts) {
  if (!opts.identity) {
    auto k = crypto::PrivateKey::generateEd25519();
    if (!k) return std::unexpected(k.error());
    opts.identity = std::move(*k);
  }
  std::shared_ptr<Host> h(new Host(std::move(opts)));
  h->work_.emplace(h->io_.get_executor());
  int n = std::max(1, h->opts_.threads);
  for (int i = 0; i < n; i++) {
    h->connIo_.push_back(std::make_unique<IoContext>(1));
    h->connWork_.emplace_back(h->connIo_.back()->get_executor());
  }
  if (auto r = h->listen(); !r) return std::unexpected(r.error());
  for (int i = 0; i < n; i++) h->threads_.emplace_back([io = &h->io_] { io->run(); });
  for (auto& io : h->connIo_) h->threads_.emplace_back([io = io.get()] { io->run(); });
  return h;
}

asio::io_context& Host::connectionContext() {
  return *connIo_[nextConnIo_.fetch_add(1, std::memory_order_relaxed) % connIo_.size()];
}

std::vector<Host::IoContext*> Host::contexts() {
  std::vector<IoContext*> all{&io_};
  for (auto& io : connIo_) all.push_back(io.get());
  return all;
}

Result<void> Host::listen() {
  for (auto& a : opts_.listenAddrs) {
    auto ep = mf::net::toTcpEndpoint(a);
    if (!ep) return std::unexpected(ep.error().wrap("listen address " + a.toString()));
    auto strand = asio::make_strand(io_);
    auto acc = listenTcp(strand, *ep);
    if (!acc) return std::unexpected(acc.error());
    auto shared = std::make_shared<asio::ip::tcp::acceptor>(std::move(*acc));
    {
      std::lock_guard l(mu_);
      acceptors_.push_back(shared);
      boundAddrs_.push_back(mf::net::fromEndpoint(shared->local_endpoint()));
    }
    asio::co_spawn(strand, acceptLoop(shared), asio::detached);
  }
  return base::ok();
}

std::vector<mf::Multiaddr> Host::listenAddrs() const {
  std::lock_guard l(mu_);
  return boundAddrs_;
}

std::vector<mf::Multiaddr> expandUnspecified(const mf::Multiaddr& a) {
  auto ip = mf::leadingIp(a);
  bool unspecified = ip && std::all_of(ip->bytes.begin(), ip->bytes.begin() + long(ip->size()), [](uint8_t b) { return b == 0; });
  if (!unspecified) return {a};
  auto tcp = mf::tcpAddressOf(a);
  if (!tcp) return {a};
  std::vector<mf::Multiaddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {a};
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    mf::IpAddress addr;
    if (i->ifa_addr->sa_family == AF_INET && !ip->v6) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      std::memcpy(addr.bytes.data(), &sin->sin_addr, 4);
    } else if (i->ifa_addr->sa_family == AF_INET6 && ip->v6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr)) continue;
      addr.v6 = true;
      std::memcpy(addr.bytes.data(), &sin6->sin6_addr, 16);
    } else {
      continue;
    }
    auto m = mf::multiaddrOf(addr, tcp->port);
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  }
  freeifaddrs(list);
  return out;
}

std::vector<mf::Multiaddr> Host::addrs() const {
  std::vector<mf::Multiaddr> out;
  for (auto& a : listenAddrs()) {
    for (auto& e : expandUnspecified(a)) out.push_back(e);
  }
  if (opts_.addrsFactory) return opts_.addrsFactory(std::move(out));
  return out;
}

Task<void> Host::acceptLoop(std::shared_ptr<asio::ip::tcp::acceptor> acc) {
  for (;;) {
    auto strand = asio::make_strand(connectionContext());
    auto [ec, sock] = co_await acc->async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!acc->is_open() || ec == asio::error::operation_aborted) break;
      {
        std::lock_guard l(mu_);
        if (closed_) break;
      }
      co_await sleepFor(std::chrono::milliseconds(50));  // out of descriptors, for example
      continue;
    }
    auto raw = std::make_unique<TcpConn>(std::move(sock));
    auto local = mf::net::fromEndpoint(raw->localEndpoint());
    auto remote = mf::net::fromEndpoint(raw->remoteEndpoint());
    {
      std::lock_guard l(mu_);
      if (closed_) break;
      if (pendingInbound_ >= opts_.maxPendingInbound) continue;  // dropped: too many handshakes at once
      pendingInbound_++;
    }
    if (!opts_.gater->interceptAccept(local, remote)) {
      std::lock_guard l(mu_);
      pendingInbound_--;
      continue;
    }
    // A hole punch's dial that reached our listener takes the role the punch fixed.
    Direction dir = Direction::Inbound;
    std::optional<mf::PeerId> expected;
    if (auto from = mf::tcpAddressOf(remote)) {
      std::lock_guard l(mu_);
      for (auto& [id, r] : punchRoles_) {
        if (r.from.port == from->port && r.from.ip.unmapped() == from->ip.unmapped()) {
          dir = r.asClient ? Direction::Outbound : Direction::Inbound;
          expected = r.peer;
          break;
        }
      }
    }
    auto scope = opts_.resourceManager->openConnection(rcDir(dir), true);
    if (!scope) {
      // Refused by the resource manager: the socket closes as `raw` goes.
      std::lock_guard l(mu_);
      pendingInbound_--;
      continue;
    }
    asio::co_spawn(strand, upgradeInbound(std::move(raw), local, remote, dir, expected, std::move(*scope)), asio::detached);
  }
}

Task<void> Host::upgradeInbound(std::unique_ptr<Conn> raw, mf::Multiaddr local, mf::Multiaddr remote, Direction dir,
                                std::optional<mf::PeerId> expected, std::shared_ptr<rcmgr::ConnScope> scope) {
  co_await withTimeout(upgrade(std::move(raw), dir, local, remote, expected, false, std::move(scope)), opts_.handshakeTimeout,
                       "inbound handshake");
  std::lock_guard l(mu_);
  pendingInbound_--;
}

Task<Result<std::shared_ptr<Connection>>> Host::upgradeConn(std::unique_ptr<Conn> raw, Direction dir,
                                                            mf::Multiaddr local, mf::Multiaddr remote,
                                                            std::optional<mf::PeerId> expected, bool transient) {
  // The other transport holds the descriptor (if any): this connection counts none.
  auto scope = opts_.resourceManager->openConnection(rcDir(dir), false);
  if (!scope) {
    raw->close();
    co_return std::unexpected(scope.error());
  }
  co_return co_await withTimeout(upgrade(std::move(raw), dir, local, remote, expected, transient, std::move(*scope)),
                                 opts_.handshakeTimeout, "upgrade");
}

Task<Result<std::shared_ptr<Connection>>> Host::upgrade(std::unique_ptr<Conn> raw, Direction dir, mf::Multiaddr local,
                                                        mf::Multiaddr remote, std::optional<mf::PeerId> expected,
                                                        bool transient, std::shared_ptr<rcmgr::ConnScope> scope) {
  bool outbound = dir == Direction::Outbound;
  std::unique_ptr<Conn> cur = std::move(raw);
  if (opts_.psk) {
    auto p = co_await protectConn(std::move(cur), *opts_.psk);
    if (!p) co_return std::unexpected(p.error());
    cur = std::move(*p);
  }
  std::vector<std::string> security = {std::string(noise::kProtocolId)};
  // (if/else rather than ?: around co_await: g++ 12 mishandles temporaries there.)
  Result<std::string> sec = std::unexpected(ErrProtocol);
  if (outbound) {
    sec = co_await multistream::select(*cur, security);
  } else {
    sec = co_await multistream::handle(*cur, [](const std::string& p) { return p == noise::kProtocolId; }, security);
  }
  if (!sec) co_return std::unexpected(sec.error().wrap("security negotiation"));
  auto nopts = noiseOptions(*opts_.identity, expected);
  Result<noise::Secured> secured = std::unexpected(ErrHandshake);
  if (outbound) {
    secured = co_await noise::secureOutbound(std::move(cur), nopts);
  } else {
    secured = co_await noise::secureInbound(std::move(cur), nopts);
  }
  if (!secured) co_return std::unexpected(secured.error());
  auto peer = mf::PeerId::fromBytes(secured->remotePeer);
  auto key = crypto::PublicKey::unmarshal(secured->remotePublicKey);
  if (!peer || !key) co_return std::unexpected(Error::withCause("peer's identity key unreadable", ErrHandshake));
  if (*peer == id_) {
    secured->conn->close();
    co_return std::unexpected(Error::withCause("connected to ourselves", ErrHandshake));
  }
  if (!opts_.gater->interceptSecured(dir, *peer, local, remote)) {
    secured->conn->close();
    co_return std::unexpected(Error::withCause("gater refused secured connection to " + peer->toBase58(), ErrGated));
  }
  if (auto r = scope->setPeer(*peer); !r) {
    secured->conn->close();
    co_return std::unexpected(r.error());
  }
  if (secured->muxer.empty()) {
    std::vector<std::string> muxers = {std::string(yamux::kProtocolId)};
    Result<std::string> m = std::unexpected(ErrProtocol);
    if (outbound) {
      m = co_await multistream::select(*secured->conn, muxers);
    } else {
      m = co_await multistream::handle(*secured->conn, [](const std::string& p) { return p == yamux::kProtocolId; }, muxers);
    }
    if (!m) co_return std::unexpected(m.error().wrap("muxer negotiation"));
  } else if (secured->muxer != yamux::kProtocolId) {
    co_return std::unexpected(Error::withCause("unsupported muxer " + secured->muxer, ErrProtocolNotSupported));
  }
  auto c = std::make_shared<Connection>();
  c->remotePeer = *peer;
  c->remoteKey = *key;
  c->localAddr = local;
  c->remoteAddr = remote;
  c->direction = dir;
  c->transient = transient;
  c->opened = std::chrono::system_clock::now();
  c->strand = co_await asio::this_coro::executor;
  c->hostClosed = closedFlag_;
  c->scope = scope;
  c->session = yamux::Session::create(std::move(secured->conn), outbound, opts_.yamux);
  if (!opts_.gater->interceptUpgraded(*c)) {
    c->session->close();
    co_return std::unexpected(Error::withCause("gater refused upgraded connection to " + peer->toBase58(), ErrGated));
  }
  if (auto r = addConnection(c); !r) {
    c->session->close();
    co_return std::unexpected(r.error());
  }
  peerStore_.setPublicKey(*peer, *key);
  std::weak_ptr<Connection> weak = c;
  c->session->start(
      [this, weak](std::shared_ptr<yamux::Stream> s) {
        if (auto conn = weak.lock()) asio::co_spawn(conn->strand, handleInbound(conn, std::move(s)), asio::detached);
      },
      // (Weak: the session must not keep its own connection alive; the host's table holds it.)
      [this, weak](const Error&) {
        if (auto conn = weak.lock()) {
          removeConnection(conn);
          conn->scope->done();
        }
      });
  std::vector<std::function<void(std::shared_ptr<Connection>)>> hooks;
  {
    std::lock_guard l(mu_);
    hooks = onConnected_;
  }
  for (auto& h : hooks) h(c);
  trimConnections();
  co_return c;
}

Result<void> Host::addConnection(const std::shared_ptr<Connection>& c) {
  bool first = false;
  {
    std::lock_guard l(mu_);
    if (closed_) return std::unexpected(ErrHostClosed);
    size_t total = 0;
    for (auto& [p, v] : conns_) total += v.size();
    if (total >= opts_.maxConnections) return std::unexpected(limitError("too many connections (" + std::to_string(total) + ")"));
    auto& v = conns_[c->remotePeer];
    if (v.size() >= opts_.maxConnectionsPerPeer) {
      return std::unexpected(limitError("too many connections to peer " + c->remotePeer.toBase58()));
    }
    c->id = nextConnId_++;
    first = v.empty();
    v.push_back(c);
  }
  if (first) bus_.emit(EvtPeerConnectednessChanged{c->remotePeer, Connectedness::Connected});
  return base::ok();
}

void Host::removeConnection(const std::shared_ptr<Connection>& c) {
  bool last = false;
  {
    std::lock_guard l(mu_);
    auto it = conns_.find(c->remotePeer);
    if (it == conns_.end()) return;
    auto& v = it->second;
    auto before = v.size();
    v.erase(std::remove(v.begin(), v.end(), c), v.end());
    if (v.size() == before) return;
    if (v.empty()) {
      conns_.erase(it);
      last = true;
    }
  }
  if (last) bus_.emit(EvtPeerConnectednessChanged{c->remotePeer, Connectedness::NotConnected});
}

void Host::trimConnections() {
  std::vector<std::shared_ptr<Connection>> victims;
  {
    std::lock_guard l(mu_);
    size_t total = 0;
    for (auto& [p, v] : conns_) total += v.size();
    if (total <= opts_.connManager.highWater) return;
    auto now = std::chrono::system_clock::now();
    std::vector<std::shared_ptr<Connection>> candidates;
    for (auto& [p, v] : conns_) {
      if (protected_.count(p)) continue;
      for (auto& c : v) {
        if (now - c->opened >= opts_.connManager.gracePeriod) candidates.push_back(c);
      }
    }
    std::sort(candidates.begin(), candidates.end(), [](auto& a, auto& b) { return a->opened < b->opened; });
    for (auto& c : candidates) {
      if (total <= opts_.connManager.lowWater) break;
      victims.push_back(c);
      total--;
    }
  }
  for (auto& c : victims) c->close();
}

void Host::protect(const mf::PeerId& peer, const std::string& tag) {
  std::lock_guard l(mu_);
  protected_[peer].insert(tag);
}

bool Host::unprotect(const mf::PeerId& peer, const std::string& tag) {
  std::lock_guard l(mu_);
  auto it = protected_.find(peer);
  if (it == protected_.end()) return false;
  it->second.erase(tag);
  if (it->second.empty()) {
    protected_.erase(it);
    return false;
  }
  return true;
}

std::optional<StreamHandler> Host::handlerFor(const std::string& protocol) const {
  std::lock_guard l(mu_);
  auto it = handlers_.find(protocol);
  if (it == handlers_.end()) return std::nullopt;
  return it->second;
}

Task<void> Host::handleInbound(std::shared_ptr<Connection> c, std::shared_ptr<yamux::Stream> s) {
  auto opened = opts_.resourceManager->openStream(c->remotePeer, rcmgr::Direction::Inbound);
  if (!opened) {
    s->reset();
    co_return;
  }
  std::shared_ptr<rcmgr::StreamScope> scope = std::move(*opened);
  releaseOnEnd(*s, scope);
  auto proto = co_await withTimeout(
      multistream::handle(*s, [this](const std::string& p) { return handlerFor(p).has_value(); }, protocols()),
      opts_.negotiationTimeout, "protocol negotiation");
  if (!proto) {
    s->reset();
    co_return;
  }
  auto h = handlerFor(*proto);
  if (!h) {
    s->reset();
    co_return;
  }
  if (auto r = scope->setProtocol(*proto); !r && r.error().is(rcmgr::ErrResourceLimitExceeded)) {
    s->reset();
    co_return;
  }
  auto stream = std::make_shared<Stream>(s, c, *proto, scope);
  try {
    co_await (*h)(stream);
  } catch (const std::exception&) {
    s->reset();
  }
}

void Host::setStreamHandler(const std::string& protocol, StreamHandler handler) {
  {
    std::lock_guard l(mu_);
    handlers_[protocol] = std::move(handler);
  }
  bus_.emit(EvtLocalProtocolsUpdated{{protocol}, {}});
}

void Host::removeStreamHandler(const std::string& protocol) {
  {
    std::lock_guard l(mu_);
    if (!handlers_.erase(protocol)) return;
  }
  bus_.emit(EvtLocalProtocolsUpdated{{}, {protocol}});
}

std::vector<std::string> Host::protocols() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (auto& [p, _] : handlers_) out.push_back(p);
  return out;
}

std::vector<std::shared_ptr<Connection>> Host::connections() const {
  std::lock_guard l(mu_);
  std::vector<std::shared_ptr<Connection>> out;
  for (auto& [p, v] : conns_) out.insert(out.end(), v.begin(), v.end());
  return out;
}

std::vector<std::shared_ptr<Connection>> Host::connsToPeer(const mf::PeerId& peer) const {
  std::lock_guard l(mu_);
  auto it = conns_.find(peer);
  return it == conns_.end() ? std::vector<std::shared_ptr<Connection>>{} : it->second;
}

Connectedness Host::connectedness(const mf::PeerId& peer) const {
  return connsToPeer(peer).empty() ? Connectedness::NotConnected : Connectedness::Connected;
}

void Host::closePeer(const mf::PeerId& peer) {
  for (auto& c : connsToPeer(peer)) c->close();
}

void Host::onConnected(std::function<void(std::shared_ptr<Connection>)> fn) {
  std::lock_guard l(mu_);
  onConnected_.push_back(std::move(fn));
}

Task<Result<std::shared_ptr<Connection>>> Host::dialAddr(mf::PeerId peer, mf::Multiaddr addr) {
  auto ep = mf::net::toTcpEndpoint(addr);
  if (!ep) co_return std::unexpected(ep.error());
  auto scope = opts_.resourceManager->openConnection(rcmgr::Direction::Outbound, true);
  if (!scope) co_return std::unexpected(scope.error());
  auto strand = co_await asio::this_coro::executor;
  auto tcpConn = co_await withTimeout(dialTcp(strand, *ep), opts_.dialTimeout, "dial " + addr.toString());
  if (!tcpConn) co_return std::unexpected(tcpConn.error());
  auto local = mf::net::fromEndpoint((*tcpConn)->localEndpoint());
  auto remote = mf::net::fromEndpoint((*tcpConn)->remoteEndpoint());
  co_return co_await withTimeout(
      upgrade(std::move(*tcpConn), Direction::Outbound, local, remote, peer, false, std::move(*scope)),
      opts_.handshakeTimeout, "handshake with " + addr.toString());
}

Task<Result<std::shared_ptr<Connection>>> Host::dialFrom(mf::PeerId peer, asio::ip::tcp::endpoint local, mf::Multiaddr addr,
                                                        bool asClient) {
  auto ep = mf::net::toTcpEndpoint(addr);
  if (!ep) co_return std::unexpected(ep.error());
  auto scope = opts_.resourceManager->openConnection(asClient ? rcmgr::Direction::Outbound : rcmgr::Direction::Inbound, true);
  if (!scope) co_return std::unexpected(scope.error());
  auto strand = co_await asio::this_coro::executor;
  auto tcpConn = co_await withTimeout(dialTcpFrom(strand, local, *ep), opts_.dialTimeout, "dial " + addr.toString());
  if (!tcpConn) co_return std::unexpected(tcpConn.error());
  auto localAddr = mf::net::fromEndpoint((*tcpConn)->localEndpoint());
  auto remote = mf::net::fromEndpoint((*tcpConn)->remoteEndpoint());
  co_return co_await withTimeout(upgrade(std::move(*tcpConn), asClient ? Direction::Outbound : Direction::Inbound, localAddr,
                                         remote, peer, false, std::move(*scope)),
                                 opts_.handshakeTimeout, "handshake with " + addr.toString());
}

Task<Result<std::shared_ptr<Connection>>> Host::dialFromListenPort(mf::PeerId peer, mf::Multiaddr addr, bool asClient) {
  if (peer == id_) co_return std::unexpected(Error("dial to self attempted"));
  auto ep = mf::net::toTcpEndpoint(addr);
  if (!ep) co_return std::unexpected(ep.error());
  if (!opts_.gater->interceptPeerDial(peer) || !opts_.gater->interceptAddrDial(peer, addr)) {
    co_return std::unexpected(Error::withCause("gater disallows dialling " + addr.toString(), ErrGated));
  }
  std::optional<asio::ip::tcp::endpoint> local;
  for (auto& a : listenAddrs()) {
    auto l = mf::net::toTcpEndpoint(a);
    if (l && l->address().is_v6() == ep->address().is_v6()) {
      local = *l;
      break;
    }
  }
  if (!local) co_return std::unexpected(Error::withCause("no listen address to dial " + addr.toString() + " from", ErrNoAddresses));
  co_return co_await asio_util::runOn(asio::make_strand(connectionContext()), dialFrom(peer, *local, addr, asClient));
}

std::shared_ptr<void> Host::expectPunch(const mf::PeerId& peer, const std::vector<mf::Multiaddr>& addrs, bool asClient) {
  std::vector<uint64_t> ids;
  {
    std::lock_guard l(mu_);
    for (const auto& a : addrs) {
      auto from = mf::tcpAddressOf(a);
      if (!from) continue;
      ids.push_back(nextPunchId_);
      punchRoles_[nextPunchId_++] = PunchRole{peer, *from, asClient};
    }
  }
  std::weak_ptr<Host> weak = weak_from_this();
  return std::shared_ptr<void>(new char(0), [weak, ids](void* p) {
    delete static_cast<char*>(p);
    if (auto h = weak.lock()) {
      std::lock_guard l(h->mu_);
      for (auto id : ids) h->punchRoles_.erase(id);
    }
  });
}

Task<Result<std::shared_ptr<Connection>>> Host::connectAsync(mf::PeerId peer, std::vector<mf::Multiaddr> addrs) {
  if (peer == id_) co_return std::unexpected(Error("dial to self attempted"));
  std::shared_ptr<Connection> relayed;
  for (auto& c : connsToPeer(peer)) {
    if (c->session->isClosed()) continue;
    if (!c->transient) co_return c;
    if (!relayed) relayed = c;
  }
  if (relayed) co_return relayed;
  if (!opts_.gater->interceptPeerDial(peer)) co_return std::unexpected(Error::withCause("gater disallows connection to peer " + peer.toBase58(), ErrGated));
  std::vector<mf::Multiaddr> candidates;
  auto known = peerStore_.addrs(peer);
  addrs.insert(addrs.end(), known.begin(), known.end());
  for (auto& a : addrs) {
    auto split = mf::splitPeerId(a);
    if (split.peer && *split.peer != peer) continue;
    if (!mf::tcpAddressOf(split.transport)) continue;
    if (std::find(candidates.begin(), candidates.end(), split.transport) == candidates.end()) candidates.push_back(split.transport);
  }
  if (candidates.empty()) co_return std::unexpected(Error::withCause("no good addresses for peer " + peer.toBase58(), ErrNoAddresses));
  {
    std::lock_guard l(mu_);
    if (closed_) co_return std::unexpected(ErrHostClosed);
    if (pendingDials_ >= opts_.maxPendingDials) co_return std::unexpected(limitError("too many pending dials"));
    pendingDials_++;
  }
  Result<std::shared_ptr<Connection>> last = std::unexpected(ErrNoAddresses);
  bool anyAllowed = false;
  for (auto& a : candidates) {
    if (!opts_.gater->interceptAddrDial(peer, a)) continue;
    anyAllowed = true;
    last = co_await asio_util::runOn(asio::make_strand(connectionContext()), dialAddr(peer, a));
    if (last) {
      peerStore_.addAddrs(peer, {a});
      break;
    }
  }
  {
    std::lock_guard l(mu_);
    pendingDials_--;
  }
  if (!anyAllowed) co_return std::unexpected(Error::withCause("gater disallows every address of peer " + peer.toBase58(), ErrGated));
  if (!last) co_return std::unexpected(last.error().wrap("failed to dial " + peer.toBase58()));
  co_return last;
}

namespace {
// (Coroutines take their inputs as value parameters, never as lambda captures: g++ 12 destroys
// captured state of coroutine lambdas too early.)
Task<Result<std::shared_ptr<Stream>>> openOn(std::shared_ptr<Connection> c, std::vector<std::string> protocols,
                                             std::chrono::seconds negotiation, rcmgr::ResourceManager* rm) {
  auto opened = rm->openStream(c->remotePeer, rcmgr::Direction::Outbound);
  if (!opened) co_return std::unexpected(opened.error());
  std::shared_ptr<rcmgr::StreamScope> scope = std::move(*opened);
  auto s = co_await c->session->openStream();
  if (!s) co_return std::unexpected(s.error());
  releaseOnEnd(**s, scope);
  auto p = co_await withTimeout(multistream::select(**s, std::move(protocols)), negotiation, "protocol negotiation");
  if (!p) {
    (*s)->reset();
    co_return std::unexpected(p.error());
  }
  // (A stream that has already ended, such as one the peer answered and reset at once, has
  // released its scope; its buffered data stays readable.)
  if (auto r = scope->setProtocol(*p); !r && r.error().is(rcmgr::ErrResourceLimitExceeded)) {
    (*s)->reset();
    co_return std::unexpected(r.error());
  }
  co_return std::make_shared<Stream>(*s, c, *p, scope);
}
}  // namespace

Task<Result<std::shared_ptr<Stream>>> Host::newStreamOn(std::shared_ptr<Connection> c, std::vector<std::string> protocols) {
  co_return co_await asio_util::runOn(c->strand,
                                      openOn(c, std::move(protocols), opts_.negotiationTimeout, opts_.resourceManager.get()));
}

Task<Result<std::shared_ptr<Stream>>> Host::newStreamAsync(mf::PeerId peer, std::vector<std::string> protocols) {
  auto c = co_await connectAsync(peer);
  if (!c) co_return std::unexpected(c.error());
  co_return co_await newStreamOn(*c, std::move(protocols));
}

namespace {
Task<Result<bool>> connectOnly(Host* h, mf::PeerId p, std::vector<mf::Multiaddr> a) {
  auto c = co_await h->connectAsync(std::move(p), std::move(a));
  if (!c) co_return std::unexpected(c.error());
  co_return true;
}
}  // namespace

Result<void> Host::connect(const base::Context& ctx, const mf::PeerId& peer, std::vector<mf::Multiaddr> addrs) {
  {
    std::lock_guard l(mu_);
    if (closed_) return std::unexpected(ErrHostClosed);
  }
  auto r = runBlocking(ctx, asio::make_strand(io_), connectOnly(this, peer, std::move(addrs)));
  if (!r) return std::unexpected(r.error());
  return base::ok();
}

Result<std::shared_ptr<Stream>> Host::newStream(const base::Context& ctx, const mf::PeerId& peer, std::vector<std::string> protocols) {
  {
    std::lock_guard l(mu_);
    if (closed_) return std::unexpected(ErrHostClosed);
  }
  return runBlocking(ctx, asio::make_strand(io_), newStreamAsync(peer, std::move(protocols)));
}

void Host::close() {
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors;
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    acceptors.swap(acceptors_);
    for (auto& [p, v] : conns_) conns.insert(conns.end(), v.begin(), v.end());
  }
  for (auto& a : acceptors) {
    asio::post(a->get_executor(), [a] {
      boost::system::error_code ec;
      a->close(ec);
    });
  }
  for (auto& c : conns) c->close();
  bus_.close();
  work_.reset();
  connWork_.clear();
  // Give the connections a moment to send their GoAway, then stop.
  auto all = contexts();
  auto stopped = [&] { return std::all_of(all.begin(), all.end(), [](IoContext* io) { return io->stopped(); }); };
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (!stopped() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  closedFlag_->store(true);
  for (auto* io : all) io->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // A connection's cipher work still running on the crypto pool resumes its coroutine through
  // its io_context: let it hand that over before the io_contexts are shut down and go.
  CryptoPool::shared().quiesce();
  // Sessions that did not get to close in time end here (nothing else runs on their strands any
  // more), releasing their streams; the host has no connections from now on.
  std::map<mf::PeerId, std::vector<std::shared_ptr<Connection>>> dropped;
  {
    std::lock_guard l(mu_);
    dropped.swap(conns_);
  }
  for (auto& [p, v] : dropped) {
    for (auto& c : v) {
      c->session->abort();
      c->scope->done();
    }
  }
  conns.clear();
  dropped.clear();
  // Destroy what is still queued or waiting in the io_context (suspended coroutines and their
  // frames) now rather than with the host: those frames may hold the last references to the
  // objects that hold the host.
  for (auto* io : all) io->shutdown();
}

}  // namespace p2p
