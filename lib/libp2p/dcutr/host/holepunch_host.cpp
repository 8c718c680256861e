/*
 * Runs hole punches over relayed connections, starting them on inbound ones and answering them on
 * streams the peer opens. The constructor registers two callbacks that hand the blocking work to
 * workers_. Each job builds a PunchEnvironment whose closures lead back into punchAddrs, dialAll,
 * openOn and the host. Success is read from the host's connection table through directConn, not
 * from a dial's own result, because the connection that survives may be the one the peer dialled.
 */
#include "lib/libp2p/dcutr/host/holepunch_host.h"

#include <future>

#include "lib/base/log.h"
#include "lib/libp2p/identify/identify.h"
#include "lib/libp2p/relay/host/relay_host.h"
#include "lib/multiformats/ipnet.h"

namespace p2p::dcutr {

namespace {

base::Logger& log() { return base::logger("p2p-holepunch"); }

// A stream opened on `c`, waited for on this thread.
base::Result<std::shared_ptr<Stream>> openOn(Host& h, const std::shared_ptr<Connection>& c, std::string protocol) {
  // The coroutine runs on the connection's strand while this thread blocks, so call this from a
  // worker thread. A thread that has to run the strand would wait for itself.
  auto fut = asio::co_spawn(c->strand, h.newStreamOn(c, {std::move(protocol)}), asio::use_future);
  try {
    // get() rethrows what the coroutine threw, and throws if the coroutine is destroyed before it
    // ends. Both become an ordinary error here.
    return fut.get();
  } catch (const std::exception& e) {
    return base::fail(std::string("open stream: ") + e.what());
  }
}

// The address the peer on `c` sees us at, from its identify message.
std::optional<mf::Multiaddr> observedBy(const base::Context& ctx, Host& h, const std::shared_ptr<Connection>& c) {
  auto s = openOn(h, c, std::string(identify::kProtocolId));
  if (!s) return std::nullopt;
  relay::HostStream hs(*s);
  auto raw = pbwire::readMessage(ctx, hs, identify::kMaxMessage);
  hs.reset();
  if (!raw) return std::nullopt;
  auto m = identify::Message::decode(*raw);
  if (!m || !m->observedAddr) return std::nullopt;
  auto a = mf::Multiaddr::fromBytes(*m->observedAddr);
  if (!a) return std::nullopt;
  return *a;
}

}  // namespace

HolePunchHost::HolePunchHost(std::shared_ptr<Host> host, Options opts) : host_(std::move(host)), opts_(std::move(opts)) {
  // The host may call the handler after this object is gone, so workers is captured on its own and
  // the handler touches nothing else of this object. `this` is used only inside jobs, which
  // close() joins.
  host_->setStreamHandler(std::string(kProtocol), [this, workers = workers_](std::shared_ptr<Stream> s) -> Task<void> {
    // Hole punches are answered only over relayed connections.
    if (!s->connection()->transient) {
      s->close();
      co_return;
    }
    // The peer's first message must begin soon; until it does the stream holds no thread.
    if (!co_await firstBytes(*s, std::chrono::seconds(60))) co_return;
    workers->spawn([this, s](const base::Context& ctx) {
      relay::HostStream hs(s);
      // The minute starts with the job, separately from the wait above: a peer whose first byte
      // comes after 59 s still gets 60 s for the exchange.
      base::CancelScope exchange(ctx, std::chrono::seconds(60));
      if (auto r = serveHolePunch(exchange.ctx, hs, environment(s->connection())); !r) {
        log().debugf("answering a hole punch from %s: %s", s->remotePeer().toBase58(), r.error().text());
      }
      hs.reset();
    });
    co_return;
  });
  host_->onConnected([this, workers = workers_](std::shared_ptr<Connection> c) {
    if (!c->transient || c->direction != Direction::Inbound) return;
    workers->spawn([this, c](const base::Context& ctx) {
      auto r = holePunch(ctx, c);
      if (r) {
        log().debugf("direct connection to %s at %s", c->remotePeer.toBase58(), (*r)->remoteAddr.toString());
      } else {
        log().debugf("%s", r.error().text());
      }
    });
  });
}

HolePunchHost::~HolePunchHost() { close(); }

void HolePunchHost::close() {
  if (!workers_->cancel()) return;
  workers_->join();
}


std::shared_ptr<Connection> HolePunchHost::directConn(const mf::PeerId& peer) const {
  for (auto& c : host_->connsToPeer(peer)) {
    // The host's table can still list a connection whose session has closed, so the session is
    // asked too.
    if (!c->transient && !c->session->isClosed()) return c;
  }
  return nullptr;
}

std::vector<mf::Multiaddr> HolePunchHost::punchAddrs(const base::Context& ctx, const Connection& relayed) {
  std::vector<mf::Multiaddr> out;
  auto add = [&](const mf::Multiaddr& a) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  // The remote address of a relayed connection names the relay, which gives the peer id to look up
  // our own connections to it.
  if (auto ca = relay::parseCircuitAddr(relayed.remoteAddr)) {
    for (auto& c : host_->connsToPeer(ca->relay)) {
      if (c->transient) continue;
      auto seen = observedBy(ctx, *host_, c);
      auto ip = seen ? mf::leadingIp(*seen) : std::nullopt;
      // An unusable answer moves on to the next connection to the same relay; the first usable one
      // ends the search.
      if (!ip || !mf::tcpAddressOf(*seen)) continue;
      for (auto& l : host_->listenAddrs()) {
        auto la = mf::tcpAddressOf(l);
        // Pairs the IP the relay saw with our listening port, not the source port it saw: seen
        // from port 40112 while listening on 4001, we announce 4001.
        if (la && la->ip.v6 == ip->v6) add(mf::multiaddrOf(*ip, la->port));
      }
      break;
    }
  }
  for (auto& a : host_->addrs()) {
    if (!relay::isRelayedAddr(a)) add(a);
  }
  return out;
}

bool HolePunchHost::dialAll(const base::Context& ctx, const mf::PeerId& peer, const std::vector<mf::Multiaddr>& addrs,
                            bool asClient) {
  std::vector<std::future<Result<std::shared_ptr<Connection>>>> dials;
  for (const auto& a : addrs) {
    if (!mf::tcpAddressOf(a)) continue;
    // These futures are backed by promises, not std::async, so destroying them on return does not
    // wait for dials still running.
    dials.push_back(asio::co_spawn(host_->ioContext(), host_->dialFromListenPort(peer, a, asClient), asio::use_future));
  }
  // Done when a direct connection exists (ours, or the peer's arriving on our listener), every
  // dial has ended, or the round's time is up; dials still under way may finish later.
  const auto until = std::chrono::steady_clock::now() + opts_.dialWait;
  while (!ctx.done() && std::chrono::steady_clock::now() < until) {
    if (directConn(peer)) return true;
    bool pending = false;
    for (auto& d : dials) pending = pending || d.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
    if (!pending) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Looks once more, since a dial may register its connection and end between the check at the top
  // of the loop and the poll.
  return directConn(peer) != nullptr;
}

PunchEnvironment HolePunchHost::environment(const std::shared_ptr<Connection>& relayed) {
  PunchEnvironment env;
  env.filter = opts_.filter;
  // This closure is given no context by its caller, so the workers' context bounds the identify
  // exchange.
  env.ourAddrs = [this, relayed] { return punchAddrs(workers_->context(), *relayed); };
  env.dial = [this, peer = relayed->remotePeer](const base::Context& ctx, const std::vector<mf::Multiaddr>& addrs,
                                                bool asClient) { return dialAll(ctx, peer, addrs, asClient); };
  env.expect = [this, peer = relayed->remotePeer](const std::vector<mf::Multiaddr>& addrs, bool asClient) {
    return host_->expectPunch(peer, addrs, asClient);
  };
  env.openStream = [this, relayed](const base::Context&) -> base::Result<std::unique_ptr<pbwire::BlockingStream>> {
    auto s = openOn(*host_, relayed, std::string(kProtocol));
    if (!s) return std::unexpected(s.error());
    return std::unique_ptr<pbwire::BlockingStream>(std::make_unique<relay::HostStream>(*s));
  };
  return env;
}

base::Result<std::shared_ptr<Connection>> HolePunchHost::holePunch(const base::Context& ctx,
                                                                  std::shared_ptr<Connection> relayed) {
  const auto peer = relayed->remotePeer;
  if (auto d = directConn(peer)) return d;
  auto r = dcutr::holePunch(ctx, environment(relayed), opts_.maxAttempts);
  if (!r) return std::unexpected(r.error().wrap("hole punch to " + peer.toBase58()));
  // The procedure returns no connection, so it is looked up again, and it may have closed in the
  // meantime.
  auto direct = directConn(peer);
  if (!direct) return base::fail("hole punch to " + peer.toBase58() + ": the direct connection went away");
  // The relayed connection goes once streams on it have had time to finish.
  workers_->spawn([relayed, grace = opts_.relayGrace](const base::Context& c) {
    // If the sleep is cut short, as when the workers are cancelled, the relayed connection is left
    // open.
    if (base::clock().sleepFor(c, grace)) relayed->close();
  });
  return direct;
}

}  // namespace p2p::dcutr
