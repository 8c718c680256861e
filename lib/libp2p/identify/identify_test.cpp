// Two of our hosts on loopback: the whole stack, identify, ping, the blocking face, the gater and
// the limits.
#include "lib/libp2p/identify/identify.h"

#include <gtest/gtest.h>

#include "lib/libp2p/ping/ping.h"
#include "lib/libp2p/record/record.h"

namespace p2p {
namespace {

using namespace std::chrono_literals;

struct Node {
  std::shared_ptr<Host> host;
  std::unique_ptr<identify::Service> ids;
  std::unique_ptr<ping::Service> pings;
  std::shared_ptr<Subscription> events;

  explicit Node(HostOptions o = {}) {
    if (o.listenAddrs.empty()) o.listenAddrs = {*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
    if (!o.psk) {
      Psk psk{};
      psk[0] = 42;
      o.psk = psk;
    }
    auto h = Host::create(std::move(o));
    if (!h) throw std::runtime_error(h.error().text());
    host = *h;
    events = *host->eventBus().subscribe({});
    ids = std::make_unique<identify::Service>(host);
    pings = std::make_unique<ping::Service>(host);
  }
  ~Node() {
    host->close();  // before the services, whose coroutines run on the host
    ids.reset();
  }
  template <typename T>
  std::optional<T> waitEvent(std::function<bool(const T&)> pred = nullptr) {
    base::CancelScope scope(base::Context::background(), 10s);
    while (auto e = events->next(scope.ctx)) {
      if (auto* t = std::get_if<T>(&*e); t && (!pred || pred(*t))) return *t;
    }
    return std::nullopt;
  }
};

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

TEST(Host, ConnectsIdentifiesPingsAndEchoes) {
  Node a, b;
  b.host->setStreamHandler("/test/echo/1", echo);
  base::CancelScope scope(base::Context::background(), 10s);
  ASSERT_TRUE(a.host->connect(scope.ctx, b.host->id(), b.host->addrs()));
  EXPECT_EQ(a.host->connectedness(b.host->id()), Connectedness::Connected);

  // Identify runs both ways; the dialer learns the listener's signed addresses and protocols.
  auto idB = a.waitEvent<EvtPeerIdentificationCompleted>([&](auto& e) { return e.peer == b.host->id(); });
  ASSERT_TRUE(idB);
  EXPECT_EQ(idB->listenAddrs, b.host->addrs());
  // b tells where it sees us; the event also says where b is as our connection sees it.
  ASSERT_TRUE(idB->observedAddr);
  EXPECT_EQ(idB->observedAddr->toString().rfind("/ip4/127.0.0.1/tcp/", 0), 0u) << idB->observedAddr->toString();
  EXPECT_EQ(idB->observerAddr, b.host->addrs().front());
  EXPECT_TRUE(a.host->peerStore().supportsProtocol(b.host->id(), "/test/echo/1"));
  EXPECT_TRUE(b.waitEvent<EvtPeerIdentificationCompleted>([&](auto& e) { return e.peer == a.host->id(); }));
  ASSERT_TRUE(a.host->peerStore().publicKey(b.host->id()));

  auto rtt = a.pings->ping(scope.ctx, b.host->id());
  ASSERT_TRUE(rtt) << rtt.error().text();
  EXPECT_TRUE(a.host->peerStore().latency(b.host->id()));

  // The blocking face: write, half-close, read the echo to its end.
  auto s = a.host->newStream(scope.ctx, b.host->id(), {"/nope/1", "/test/echo/1"});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)->protocol(), "/test/echo/1");
  Bytes msg(100000);
  for (size_t i = 0; i < msg.size(); i++) msg[i] = uint8_t(i * 13);
  std::thread writer([&] {
    EXPECT_TRUE((*s)->write(scope.ctx, msg));
    EXPECT_TRUE((*s)->closeWrite(scope.ctx));
  });
  Bytes got, buf(7000);
  for (;;) {
    auto n = (*s)->read(scope.ctx, buf);
    if (!n) {
      EXPECT_TRUE(n.error().is(ErrEof)) << n.error().text();
      break;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + long(*n));
  }
  writer.join();
  EXPECT_EQ(got, msg);

  // A protocol nobody serves.
  auto none = a.host->newStream(scope.ctx, b.host->id(), {"/nope/1"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrProtocolNotSupported));

  // Closing the peer: the other side sees it go.
  b.host->closePeer(a.host->id());
  EXPECT_TRUE(a.waitEvent<EvtPeerConnectednessChanged>([&](auto& e) { return e.connectedness == Connectedness::NotConnected; }));
}

TEST(Host, ListensAndDialsOverIpv6) {
  HostOptions o;
  o.listenAddrs = {*mf::Multiaddr::parse("/ip6/::1/tcp/0")};
  std::unique_ptr<Node> b;
  try {
    b = std::make_unique<Node>(o);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  Node a;
  ASSERT_EQ(b->host->addrs().size(), 1u);
  EXPECT_TRUE(b->host->addrs()[0].hasProtocol(mf::proto::kIp6));
  base::CancelScope scope(base::Context::background(), 10s);
  ASSERT_TRUE(a.host->connect(scope.ctx, b->host->id(), b->host->addrs()));
  EXPECT_TRUE(a.pings->ping(scope.ctx, b->host->id()));
}

TEST(Host, ReadHonoursTheContext) {
  Node a, b;
  b.host->setStreamHandler("/test/silent/1", [](std::shared_ptr<Stream> s) -> Task<void> {
    Bytes buf(10);
    co_await s->readSome(buf);  // holds the stream open, never answers
  });
  base::CancelScope scope(base::Context::background(), 10s);
  auto s = a.host->newStream(scope.ctx, b.host->id(), {"/test/silent/1"});
  ASSERT_FALSE(s);  // no address known yet
  EXPECT_TRUE(s.error().is(ErrNoAddresses));
  a.host->peerStore().addAddrs(b.host->id(), b.host->addrs());
  s = a.host->newStream(scope.ctx, b.host->id(), {"/test/silent/1"});
  ASSERT_TRUE(s) << s.error().text();
  base::CancelScope shortScope(base::Context::background(), 200ms);
  Bytes buf(10);
  auto start = std::chrono::steady_clock::now();
  auto r = (*s)->read(shortScope.ctx, buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrDeadlineExceeded)) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The stream still works after a cancelled read.
  Bytes one = {1};
  EXPECT_TRUE((*s)->write(scope.ctx, one));
  // Once the host is closed, blocking calls fail at once instead of waiting on stopped threads.
  a.host->close();
  auto afterClose = (*s)->read(scope.ctx, buf);
  ASSERT_FALSE(afterClose);
  EXPECT_TRUE(afterClose.error().is(ErrHostClosed));
}

TEST(Host, RefusesWrongKeyWrongPeerAndGatedAddresses) {
  Node b;
  {
    Psk other{};
    other[0] = 7;
    HostOptions o;
    o.psk = other;
    o.handshakeTimeout = std::chrono::seconds(2);  // garbage may look like a message still arriving
    Node a(o);
    base::CancelScope scope(base::Context::background(), 10s);
    auto r = a.host->connect(scope.ctx, b.host->id(), b.host->addrs());
    ASSERT_FALSE(r);
  }
  {
    Node a;
    base::CancelScope scope(base::Context::background(), 10s);
    // The address answers with another identity than the one dialled.
    auto stranger = crypto::PrivateKey::generateEd25519()->peerId();
    auto r = a.host->connect(scope.ctx, stranger, b.host->addrs());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrHandshake)) << r.error().text();
  }
  {
    auto filters = std::make_shared<mf::Filters>();
    filters->addFilter(*mf::IpNet::parse("127.0.0.0/8"), mf::FilterAction::Deny);
    HostOptions o;
    o.gater = std::make_shared<FiltersGater>(filters);
    Node a(o);
    base::CancelScope scope(base::Context::background(), 10s);
    auto r = a.host->connect(scope.ctx, b.host->id(), b.host->addrs());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrGated)) << r.error().text();
  }
  EXPECT_TRUE(b.host->connections().empty());
}

TEST(Host, LimitsStreamsPerConnectionAndTrimsConnections) {
  HostOptions lo;
  lo.yamux.maxStreams = 4;
  lo.connManager = {1, 1, std::chrono::seconds(0)};
  Node b(lo);
  b.host->setStreamHandler("/test/echo/1", echo);
  Node a;
  base::CancelScope scope(base::Context::background(), 10s);
  std::vector<std::shared_ptr<Stream>> held;
  ASSERT_TRUE(a.host->connect(scope.ctx, b.host->id(), b.host->addrs()));
  // Let identify finish so its streams are gone.
  ASSERT_TRUE(a.waitEvent<EvtPeerIdentificationCompleted>());
  ASSERT_TRUE(b.waitEvent<EvtPeerIdentificationCompleted>());
  int refused = 0;
  for (int i = 0; i < 8; i++) {
    auto s = a.host->newStream(scope.ctx, b.host->id(), {"/test/echo/1"});
    if (s) held.push_back(*s);
    else refused++;
  }
  EXPECT_GE(refused, 4);
  EXPECT_LE(held.size(), 4u);
  held.clear();

  // A second peer pushes b above its high-water mark of one connection: the oldest goes.
  Node c;
  ASSERT_TRUE(c.host->connect(scope.ctx, b.host->id(), b.host->addrs()));
  EXPECT_TRUE(a.waitEvent<EvtPeerConnectednessChanged>([&](auto& e) { return e.connectedness == Connectedness::NotConnected; }));
}

TEST(IdentifyMessage, RoundTripsAndBoundsLength) {
  identify::Message m;
  m.publicKey = Bytes{8, 1};
  m.listenAddrs = {mf::Multiaddr::parse("/ip4/1.2.3.4/tcp/1")->bytes()};
  m.protocols = {"/a", "/b"};
  m.agentVersion = "x";
  auto back = identify::Message::decode(m.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->protocols, m.protocols);
  EXPECT_EQ(back->listenAddrs, m.listenAddrs);
  EXPECT_EQ(back->agentVersion, "x");
  EXPECT_FALSE(back->signedPeerRecord);
  Bytes garbage = {0x0a, 0xff, 0x01};
  EXPECT_FALSE(identify::Message::decode(garbage));
}

}  // namespace
}  // namespace p2p
