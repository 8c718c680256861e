/*
 * Makes the host's outgoing connections and streams. connectAsync reuses a live connection or
 * tries addresses one by one through dialAddr, while dialFromListenPort binds to a listening
 * address and goes through dialFrom; both routes finish in upgrade(), which takes over the socket
 * and its resource scope. newStreamOn then negotiates a protocol on the connection's strand.
 * connect and newStream are the blocking forms and need a thread that is not running the host's
 * io_contexts.
 */
#include <algorithm>

#include "lib/asio/run_on.h"
#include "lib/libp2p/core/blocking.h"
#include "lib/libp2p/core/timeout.h"
#include "lib/libp2p/host/host.h"
#include "lib/libp2p/host/scopes.h"
#include "lib/libp2p/multistream/multistream.h"
#include "lib/libp2p/transport/tcp.h"
#include "lib/multiformats/net/endpoint.h"

// Dialling: connections to a peer's addresses (and from our listening port, for hole punches),
// and the streams the host opens.
namespace p2p {

using detail::limitError;
using detail::releaseOnEnd;

Task<Result<std::shared_ptr<Connection>>> Host::dialAddr(mf::PeerId peer, mf::Multiaddr addr) {
  auto ep = mf::net::toTcpEndpoint(addr);
  if (!ep) co_return std::unexpected(ep.error());
  // The connection is charged to the resource manager before a socket is opened, so a host at its
  // limit sends nothing.
  auto scope = opts_.resourceManager->openConnection(rcmgr::Direction::Outbound, true);
  if (!scope) co_return std::unexpected(scope.error());
  // runOn started this coroutine on a fresh strand; the socket is created on that same strand.
  auto strand = co_await asio::this_coro::executor;
  // Connecting and handshaking have separate timeouts, so one address can take up to dialTimeout
  // plus handshakeTimeout.
  auto tcpConn = co_await withTimeout(dialTcp(strand, *ep), opts_.dialTimeout, "dial " + addr.toString());
  if (!tcpConn) co_return std::unexpected(tcpConn.error());
  // Both endpoints are read before the call below moves the socket away.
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
  // With asClient false the TCP connection is still dialled from here, but it is counted and
  // upgraded as inbound. Both peers dial in a hole punch, and the security handshake needs one
  // client and one server.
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

// Unlike connectAsync, this neither reuses an existing connection nor counts towards
// pendingDials_, since a punch is wanted exactly when a relayed connection already exists.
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
    // A socket bound to an IPv4 address cannot reach an IPv6 one, so the first listening address
    // of the target's family is taken. Listening on IPv4 port 4001 and IPv6 port 4002, an IPv6
    // target is dialled from 4002.
    if (l && l->address().is_v6() == ep->address().is_v6()) {
      local = *l;
      break;
    }
  }
  if (!local) co_return std::unexpected(Error::withCause("no listen address to dial " + addr.toString() + " from", ErrNoAddresses));
  co_return co_await asio_util::runOn(asio::make_strand(connectionContext()), dialFrom(peer, *local, addr, asClient));
}

// Records which handshake role to take with each of the peer's addresses. The entries last as long
// as the returned handle, so the caller must hold it for the whole punch.
std::shared_ptr<void> Host::expectPunch(const mf::PeerId& peer, const std::vector<mf::Multiaddr>& addrs, bool asClient) {
  std::vector<uint64_t> ids;
  {
    std::lock_guard l(mu_);
    for (const auto& a : addrs) {
      auto from = mf::tcpAddressOf(a);
      if (!from) continue;
      ids.push_back(nextPunchId_);
      // Entries are keyed by a fresh number rather than by address, so two overlapping punches to
      // one peer each erase only their own.
      punchRoles_[nextPunchId_++] = PunchRole{peer, *from, asClient};
    }
  }
  // The handle may outlive the host, so it holds a weak reference and does nothing once the host
  // is gone.
  std::weak_ptr<Host> weak = weak_from_this();
  // The byte only gives the shared_ptr something non-null to own; the work is in the deleter.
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
    // A relayed connection is only remembered here, because a direct one may follow later in the
    // list.
    if (!relayed) relayed = c;
  }
  if (relayed) co_return relayed;
  if (!opts_.gater->interceptPeerDial(peer)) co_return std::unexpected(Error::withCause("gater disallows connection to peer " + peer.toBase58(), ErrGated));
  std::vector<mf::Multiaddr> candidates;
  auto known = peerStore_.addrs(peer);
  // The caller's addresses go first and are therefore tried before the ones from the peer store.
  addrs.insert(addrs.end(), known.begin(), known.end());
  for (auto& a : addrs) {
    auto split = mf::splitPeerId(a);
    // An address naming another peer is skipped, while one naming no peer is kept. Duplicates are
    // found after the peer id is split off, so the same address with and without it is dialled
    // once.
    if (split.peer && *split.peer != peer) continue;
    if (!mf::tcpAddressOf(split.transport)) continue;
    if (std::find(candidates.begin(), candidates.end(), split.transport) == candidates.end()) candidates.push_back(split.transport);
  }
  if (candidates.empty()) co_return std::unexpected(Error::withCause("no good addresses for peer " + peer.toBase58(), ErrNoAddresses));
  {
    std::lock_guard l(mu_);
    if (closed_) co_return std::unexpected(ErrHostClosed);
    // The limit counts connectAsync calls that are dialling, not addresses. The lock is released
    // before the first co_await.
    if (pendingDials_ >= opts_.maxPendingDials) co_return std::unexpected(limitError("too many pending dials"));
    pendingDials_++;
  }
  Result<std::shared_ptr<Connection>> last = std::unexpected(ErrNoAddresses);
  bool anyAllowed = false;
  // Addresses are tried in turn, not in parallel: three that never answer cost three dialTimeouts,
  // and only the last error is reported.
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
    // No co_return lies between the increment and this line; one added to the loop would leave the
    // count raised for good.
    pendingDials_--;
  }
  // Checked before `last`, which still holds its initial ErrNoAddresses when the gater refused
  // every candidate.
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
  // Shared because both the end-of-stream hook and the Stream object built below hold the scope.
  std::shared_ptr<rcmgr::StreamScope> scope = std::move(*opened);
  auto s = co_await c->session->openStream();
  if (!s) co_return std::unexpected(s.error());
  // Attached before negotiation, so a stream that fails there gives its scope back as well.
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
  // This may yield a relayed connection when no direct one is open, so the new stream can run
  // through a relay.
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
    // Checked first because a closed host's io_contexts are stopped, and a coroutine started on
    // them would not run.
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

}  // namespace p2p
