/*
 * Turns raw byte connections into authenticated, multiplexed ones and passes the streams that
 * peers open to their protocol handlers. acceptLoop takes sockets and spawns upgradeInbound for
 * each, upgradeConn takes connections made by another transport, and both run upgrade under the
 * handshake timeout. The steps of upgrade build on one another: the pre-shared key, security, the
 * peer's checks, the muxer, then the host's table and the session, whose callback starts
 * handleInbound. A resource scope opened before the handshake travels along and is ended with the
 * session. mu_ guards closed_, pendingInbound_, punchRoles_ and the hooks.
 */
#include <algorithm>

#include "lib/asio/run_on.h"
#include "lib/libp2p/core/blocking.h"
#include "lib/libp2p/core/crypto_pool.h"
#include "lib/libp2p/core/timeout.h"
#include "lib/libp2p/host/host.h"
#include "lib/libp2p/host/scopes.h"
#include "lib/libp2p/multistream/multistream.h"
#include "lib/libp2p/noise/noise.h"
#include "lib/libp2p/transport/tcp.h"
#include "lib/multiformats/ipnet.h"
#include "lib/multiformats/net/endpoint.h"

// A connection's upgrade: accepted connections, the secure channel and the multiplexer over a raw
// connection, and the streams the peer opens on it.
namespace p2p {

using detail::releaseOnEnd;

namespace {

rcmgr::Direction rcDir(Direction d) { return d == Direction::Inbound ? rcmgr::Direction::Inbound : rcmgr::Direction::Outbound; }

noise::Options noiseOptions(const crypto::PrivateKey& key, std::optional<mf::PeerId> expected) {
  noise::Options o;
  o.identity.publicKey = key.publicKey().marshal();
  o.identity.sign = [key](std::span<const uint8_t> data) { return key.sign(data); };
  // Checks the signature with the identity key the other side sent and returns the peer id derived
  // from that key; upgrade reads it back as remotePeer.
  o.verify = [](std::span<const uint8_t> pub, std::span<const uint8_t> data, std::span<const uint8_t> sig) -> Result<Bytes> {
    auto k = crypto::PublicKey::unmarshal(pub);
    if (!k) return std::unexpected(k.error());
    if (!k->verify(data, sig)) return std::unexpected(Error("invalid signature of the static key"));
    return k->peerId().bytes();
  };
  // Offered inside the handshake; when both sides agree there, upgrade skips the separate muxer
  // negotiation.
  o.muxers = {std::string(yamux::kProtocolId)};
  if (expected) o.expectedPeer = expected->bytes();
  return o;
}

}  // namespace

Task<void> Host::acceptLoop(std::shared_ptr<asio::ip::tcp::acceptor> acc) {
  for (;;) {
    // A strand for each connection: its socket and the coroutines spawned for it run one at a
    // time, even with several threads.
    auto strand = asio::make_strand(connectionContext());
    auto [ec, sock] = co_await acc->async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // A closed acceptor ends the loop. Other errors are taken as passing, and the pause keeps
      // them from spinning it.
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
      // Tested and raised under one lock. From here on each way out has to lower pendingInbound_
      // again: the two refusals below do it here, and upgradeInbound once the handshake is over.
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
        // unmapped() makes an IPv4 address seen through an IPv6 socket compare equal: the form
        // ::ffff:a.b.c.d matches a.b.c.d. With asClient set, the accepted socket is treated as
        // outbound and this side speaks first.
        if (r.from.port == from->port && r.from.ip.unmapped() == from->ip.unmapped()) {
          dir = r.asClient ? Direction::Outbound : Direction::Inbound;
          expected = r.peer;
          break;
        }
      }
    }
    // The true counts a descriptor for the socket. A punched connection is counted under the role
    // it was given, not as inbound by default.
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
  // The result is dropped, as there is no caller to tell; success, failure and timeout alike go on
  // to free the pending place.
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
  // Wraps the raw connection first, so the negotiations below already run inside the protected
  // one.
  if (opts_.psk) {
    auto p = co_await protectConn(std::move(cur), *opts_.psk);
    if (!p) co_return std::unexpected(p.error());
    cur = std::move(*p);
  }
  std::vector<std::string> security = {std::string(noise::kProtocolId)};
  // (if/else rather than ?: around co_await: g++ 12 mishandles temporaries there.)
  Result<std::string> sec = std::unexpected(ErrProtocol);
  // The outbound side proposes and the inbound side answers, so the two ends must hold opposite
  // directions; this is why a punch has to fix the roles.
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
  // The peer is known only now: the reservation moves from the transient scope to the peer's, and
  // a peer already at its limit is refused here.
  if (auto r = scope->setPeer(*peer); !r) {
    secured->conn->close();
    co_return std::unexpected(r.error());
  }
  // Empty when the handshake settled no muxer; it is then negotiated over the secured connection.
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
  // Has to precede start(): the callbacks hold the connection weakly, so the host's table must
  // already own it, and the end callback takes it out again.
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
    // Copied so that the hooks run without mu_ and may call back into the host.
    hooks = onConnected_;
  }
  for (auto& h : hooks) h(c);
  trimConnections();
  co_return c;
}

Task<void> Host::handleInbound(std::shared_ptr<Connection> c, std::shared_ptr<yamux::Stream> s) {
  // Counted by the source address too; a relayed connection's address is its relay's, which it
  // shares with every peer relayed there, so it counts by peer alone.
  auto opened = opts_.resourceManager->openStream(c->remotePeer, rcmgr::Direction::Inbound,
                                                  c->transient ? std::string() : mf::sourceAddressKey(c->remoteAddr));
  if (!opened) {
    s->reset();
    co_return;
  }
  std::shared_ptr<rcmgr::StreamScope> scope = std::move(*opened);
  // Set before negotiation, so that each reset below also gives the reservation back.
  releaseOnEnd(*s, scope);
  auto proto = co_await withTimeout(
      multistream::handle(*s, [this](const std::string& p) { return handlerFor(p).has_value(); }, protocols()),
      opts_.negotiationTimeout, "protocol negotiation");
  if (!proto) {
    s->reset();
    co_return;
  }
  // Looked up again, since the handler may have been removed while the negotiation was waiting.
  auto h = handlerFor(*proto);
  if (!h) {
    s->reset();
    co_return;
  }
  // Only an exceeded limit refuses the stream; another error from setProtocol lets it go on. With
  // a limit of 2 on a protocol, its third stream is reset here, after the protocol was agreed.
  if (auto r = scope->setProtocol(*proto); !r && r.error().is(rcmgr::ErrResourceLimitExceeded)) {
    s->reset();
    co_return;
  }
  auto stream = std::make_shared<Stream>(s, c, *proto, scope);
  try {
    co_await (*h)(stream);
  } catch (const std::exception&) {
    // The coroutine is detached, so the exception would reach nobody; the reset tells the peer the
    // stream is over.
    s->reset();
  }
}

}  // namespace p2p
