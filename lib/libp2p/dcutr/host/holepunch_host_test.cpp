// Hole punching between our hosts on loopback (no NAT, so every address is let through): B reaches
// A through the relay R, A punches over the relayed connection, and the direct connection that
// results carries the traffic once the relayed one is closed.
#include "lib/libp2p/dcutr/host/holepunch_host.h"

#include <gtest/gtest.h>

#include "lib/libp2p/identify/identify.h"
#include "lib/libp2p/relay/host/relay_host.h"

namespace p2p::dcutr {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Host> makeHost() {
  HostOptions o;
  o.listenAddrs = {*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  auto h = Host::create(std::move(o));
  if (!h) throw std::runtime_error(h.error().text());
  return *h;
}

Task<void> echo(std::shared_ptr<Stream> s) {
  Bytes buf(4096);
  for (;;) {
    auto n = co_await s->readSome(buf);
    if (!n) break;
    auto w = co_await s->write(std::span(buf).first(*n));
    if (!w) break;
  }
  co_await s->closeWrite();
}

template <typename P>
bool eventually(P done, std::chrono::milliseconds timeout = 10s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::shared_ptr<Connection> directTo(Host& h, const mf::PeerId& peer) {
  for (auto& c : h.connsToPeer(peer)) {
    if (!c->transient && !c->session->isClosed()) return c;
  }
  return nullptr;
}

bool anyRelayed(Host& h, const mf::PeerId& peer) {
  for (auto& c : h.connsToPeer(peer)) {
    if (c->transient) return true;
  }
  return false;
}

TEST(HolePunchHost, RelayedPeersEndUpOnADirectConnectionInTheAgreedRoles) {
  auto r = makeHost(), a = makeHost(), b = makeHost();
  {
    identify::Service rid(r);
    relay::RelayHost::Options ro;
    ro.service = true;
    relay::RelayHost relay(r, ro), ra(a, {}), rb(b, {});
    HolePunchHost::Options po;
    po.filter = [](const std::vector<mf::Multiaddr>& addrs) { return addrs; };
    po.relayGrace = 100ms;
    HolePunchHost pa(a, po), pb(b, po);
    a->setStreamHandler("/tolm/echo/1.0.0", echo);

    base::CancelScope scope(base::Context::background(), 20s);
    ASSERT_TRUE(ra.reserve(scope.ctx, r->id(), r->listenAddrs()));
    // A's addresses for the punch: the listening port at the IP the relay sees.
    auto relayAddr = r->listenAddrs().front().encapsulate(*mf::Multiaddr::parse("/p2p/" + r->id().toBase58()));
    auto relayed = rb.dial(scope.ctx, relay::circuitAddr(relayAddr, a->id()));
    ASSERT_TRUE(relayed) << relayed.error().text();
    EXPECT_TRUE((*relayed)->transient);

    // A accepted the relayed connection, so A punches as the handshake's client, B as its server.
    ASSERT_TRUE(eventually([&] { return directTo(*b, a->id()) && directTo(*a, b->id()); }));
    EXPECT_EQ(directTo(*b, a->id())->direction, Direction::Inbound);
    EXPECT_EQ(directTo(*a, b->id())->direction, Direction::Outbound);
    EXPECT_EQ(directTo(*a, b->id())->remoteAddr, b->listenAddrs().front());
    EXPECT_EQ(directTo(*b, a->id())->remoteAddr, a->listenAddrs().front());
    // After the grace period the relayed connection is gone on both sides.
    EXPECT_TRUE(eventually([&] { return !anyRelayed(*a, b->id()) && !anyRelayed(*b, a->id()); }));
    EXPECT_TRUE(eventually([&] { return relay.service()->openCircuits(a->id()) == 0; }));

    auto s = b->newStream(scope.ctx, a->id(), {"/tolm/echo/1.0.0"});
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_FALSE((*s)->connection()->transient);
    const std::string msg = "straight through";
    ASSERT_TRUE((*s)->write(scope.ctx, std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())));
    ASSERT_TRUE((*s)->closeWrite(scope.ctx));
    std::string got;
    Bytes buf(64);
    while (auto n = (*s)->read(scope.ctx, buf)) got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    EXPECT_EQ(got, msg);

    // Over a direct connection a hole punch is refused.
    auto hp = b->newStream(scope.ctx, a->id(), {std::string(kProtocol)});
    ASSERT_TRUE(hp) << hp.error().text();
    EXPECT_FALSE((*hp)->read(scope.ctx, buf));
    s->reset();
    hp->reset();
    for (auto* p : {&pa, &pb}) p->close();
    for (auto* x : {&ra, &rb, &relay}) x->close();
  }
  for (auto& h : {a, b, r}) h->close();
}

}  // namespace
}  // namespace p2p::dcutr
