// Three of our hosts on loopback: A reserves a slot on the relay R, B reaches A through R.
#include "lib/libp2p/relay/host/relay_host.h"
#include "lib/base/testing/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/libp2p/relay/host/voucher.h"

namespace p2p::relay {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::shared_ptr<Host> makeHost() {
  HostOptions o;
  // Port 0 lets the system pick a free port, so several hosts can run side by side.
  o.listenAddrs = {*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  auto h = Host::create(std::move(o));
  if (!h) throw std::runtime_error(h.error().text());
  return *h;
}

Task<void> echo(std::shared_ptr<Stream> s) {
  Bytes buf(4096);
  for (;;) {
    auto n = co_await s->readSome(buf);
    // The end of the stream arrives as an error too, so a finished sender leads to the closeWrite
    // below.
    if (!n) break;
    auto w = co_await s->write(std::span(buf).first(*n));
    if (!w) break;
  }
  co_await s->closeWrite();
}

// Sets up the relay service on R and plain clients on A and B, with an echo handler on A. Nothing
// is connected or reserved yet; each test does that itself.
struct World {
  explicit World(Resources res = Resources{}) {
    r = makeHost();
    a = makeHost();
    b = makeHost();
    RelayHost::Options ro;
    ro.service = true;
    ro.resources = res;
    relay = std::make_unique<RelayHost>(r, ro);
    ca = std::make_unique<RelayHost>(a, RelayHost::Options{});
    cb = std::make_unique<RelayHost>(b, RelayHost::Options{});
    a->setStreamHandler("/tolm/echo/1.0.0", echo);
  }
  ~World() {
    // The relay objects close first: they shut relayed connections and wait for them, which needs
    // the hosts' threads still running.
    for (auto* h : {&ca, &cb, &relay}) (*h)->close();
    for (auto* h : {&a, &b, &r}) (*h)->close();
  }
  mf::Multiaddr circuitToA() {
    auto relayAddr = r->listenAddrs().front().encapsulate(*mf::Multiaddr::parse("/p2p/" + r->id().toBase58()));
    return circuitAddr(relayAddr, a->id());
  }
  std::shared_ptr<Host> r, a, b;
  // Declared after the hosts, so these are destroyed before them.
  std::unique_ptr<RelayHost> relay, ca, cb;
};

TEST(RelayHost, PeerReachesAReservedPeerThroughTheRelay) {
  World w;
  base::CancelScope scope(base::Context::background(), 20s);
  auto rsv = w.ca->reserve(scope.ctx, w.r->id(), w.r->listenAddrs());
  ASSERT_TRUE(rsv) << rsv.error().text();
  EXPECT_FALSE(rsv->reservation.addrs.empty());
  // The time passed is 0, so this checks signer, peer and expiry value but cannot fail for
  // lateness.
  EXPECT_TRUE(openVoucher(rsv->reservation.voucher, w.r->id(), w.a->id(), rsv->reservation.expire, 0));

  auto conn = w.cb->dial(scope.ctx, w.circuitToA());
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_TRUE((*conn)->transient);
  EXPECT_EQ((*conn)->remotePeer, w.a->id());
  EXPECT_TRUE(isRelayedAddr((*conn)->remoteAddr));

  // Opens the stream on exactly this connection, so the echo is sure to travel through the relay.
  auto fut = asio::co_spawn((*conn)->strand, w.b->newStreamOn(*conn, {"/tolm/echo/1.0.0"}), asio::use_future);
  auto s = fut.get();
  ASSERT_TRUE(s) << s.error().text();
  const std::string msg = "hello through the relay";
  ASSERT_TRUE((*s)->write(scope.ctx, std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())));
  // The half-close has to cross the circuit for A's echo loop to end and close its side, which in
  // turn ends the read loop below.
  ASSERT_TRUE((*s)->closeWrite(scope.ctx));
  std::string got;
  Bytes buf(64);
  while (true) {
    auto n = (*s)->read(scope.ctx, buf);
    // These are plain host streams, not HostStream, so the end shows up as an error and not as
    // zero bytes.
    if (!n) break;
    got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(got, msg);
  // A sees the relayed connection too, as limited.
  EXPECT_TRUE(base::testing::eventually([&] {
    for (const auto& c : w.a->connsToPeer(w.b->id()))
      if (c->transient) return true;
    return false;
  })) << "A never saw the relayed connection";
  // The circuit stays open although the echo stream is finished, because the relayed connection
  // still runs over it.
  EXPECT_EQ(w.relay->service()->openCircuits(w.a->id()), 1);

  // When A goes away, so does its reservation.
  w.ca->close();
  w.a->close();
  // Polled, because the relay learns of the disconnect through an event that a worker thread
  // handles.
  EXPECT_TRUE(base::testing::eventually([&] { return !w.relay->service()->hasReservation(w.a->id()); }))
      << "the reservation outlived its peer";
}

TEST(RelayHost, DialWithoutReservationIsRefused) {
  World w;
  base::CancelScope scope(base::Context::background(), 20s);
  // A never reserved a slot, so the relay's refusal reaches the caller as the status name in the
  // error text.
  auto conn = w.cb->dial(scope.ctx, w.circuitToA());
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().text(), HasSubstr("NO_RESERVATION"));
}

// A relay whose vouchers are signed by a key other than its own.
TEST(RelayHost, ReservationWithABadVoucherIsRefused) {
  auto r = makeHost(), a = makeHost();
  const auto otherKey = *crypto::PrivateKey::generateEd25519();
  // The service is built by hand because RelayHost would seal vouchers with the host's own key.
  RelayService::Options so{r->id(), Resources{}, nullptr, nullptr,
                           [otherKey](const Voucher& v) { return sealVoucher(otherKey, v).value_or(Bytes{}); }};
  auto svc = RelayService::create(std::move(so));
  std::mutex mu;
  std::vector<std::thread> hops;
  r->setStreamHandler(std::string(kHopProtocol), [&](std::shared_ptr<Stream> s) -> Task<void> {
    // Guards the thread list, as the handler runs on the host's threads while the test thread
    // joins.
    std::lock_guard l(mu);
    hops.emplace_back([&, s] {
      // There is no function for opening stop streams, since this test only reserves and never
      // connects to a target.
      handleHop(base::Context::background(), *svc, HopEnvironment{[&] { return r->addrs(); }, nullptr},
                std::make_unique<HostStream>(s), HopPeer{s->remotePeer(), s->connection()->remoteAddr, false});
    });
    co_return;
  });
  {
    RelayHost ca(a, RelayHost::Options{});
    base::CancelScope scope(base::Context::background(), 20s);
    auto rsv = ca.reserve(scope.ctx, r->id(), r->listenAddrs());
    ASSERT_FALSE(rsv);
    EXPECT_THAT(rsv.error().text(), HasSubstr("not signed by the relay"));
    ca.close();
  }
  a->close();
  {
    std::lock_guard l(mu);
    // The hop threads refer to the service and to R, so they are joined before R closes and the
    // locals go.
    for (auto& t : hops) t.join();
  }
  r->close();
}

}  // namespace
}  // namespace p2p::relay
