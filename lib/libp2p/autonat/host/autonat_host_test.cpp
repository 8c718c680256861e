// Our hosts on loopback: a client learns from our AutoNAT service whether it can be dialled back.
#include "lib/libp2p/autonat/host/autonat_host.h"
#include "lib/base/testing/wait.h"

#include <gmock/gmock.h>
#include "lib/libp2p/identify/identify.h"
#include <gtest/gtest.h>

namespace p2p::autonat {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the system pick a free port, so several hosts can run side by side. A failure
// throws, because gtest's ASSERT macros work only in functions that return void.
std::shared_ptr<Host> makeHost(bool listen) {
  HostOptions o;
  if (listen) o.listenAddrs = {*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  auto h = Host::create(std::move(o));
  if (!h) throw std::runtime_error(h.error().text());
  return *h;
}

TEST(AutoNATHost, ReachableClientIsToldPublicAndTheEventIsRaised) {
  auto server = makeHost(true), client = makeHost(true);
  AutoNATHost svc(server, {});
  // With threshold 1 the single probe below is enough to move reachability away from unknown.
  AutoNATHost cli(client, {.service = false, .threshold = 1});
  // The subscription must exist before the probe, or the event it raises would be missed.
  auto sub = client->eventBus().subscribe({eventKind<EvtLocalReachabilityChanged>()});
  ASSERT_TRUE(sub);
  // One deadline covers connecting, probing and waiting for the event, so a lost event fails the
  // test instead of hanging it.
  base::CancelScope scope(base::Context::background(), 20s);
  ASSERT_TRUE(client->connect(scope.ctx, server->id(), server->listenAddrs()));
  auto r = cli.probe(scope.ctx, server->id());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, ResponseStatus::Ok) << r->statusText;
  ASSERT_TRUE(r->addr);
  // The address reported back is the one the client listens on, not the temporary source port of
  // its outgoing connection.
  EXPECT_EQ(r->addr->toString(), client->listenAddrs().front().toString());
  // Reachability is 0 for unknown, 1 for public and 2 for private.
  EXPECT_EQ(cli.reachability().current(), 1);
  auto e = (*sub)->next(scope.ctx);
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<EvtLocalReachabilityChanged>(*e).reachability, 1);
  // The AutoNAT objects are closed before the hosts they were built on.
  cli.close();
  svc.close();
  client->close();
  server->close();
}

TEST(AutoNATHost, IdentifysObservedAddressesRaiseTheNatDeviceType) {
  auto host = makeHost(false);
  AutoNATHost nat(host, {.service = false});
  auto sub = host->eventBus().subscribe({eventKind<EvtNATDeviceTypeChanged>()});
  ASSERT_TRUE(sub);
  // Four public observers see us at the same address and port: a cone NAT for TCP.
  for (int i = 1; i <= 4; i++) {
    // No peer is connected here: the completed identifications are put on the bus by hand.
    EvtPeerIdentificationCompleted done;
    done.peer = host->id();
    done.observerAddr = *mf::Multiaddr::parse("/ip4/8.8.8." + std::to_string(i) + "/tcp/4001");
    done.observedAddr = *mf::Multiaddr::parse("/ip4/5.5.5.5/tcp/4001");
    host->eventBus().emit(done);
  }
  base::CancelScope scope(base::Context::background(), 10s);
  auto e = (*sub)->next(scope.ctx);
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<EvtNATDeviceTypeChanged>(*e).transportProtocol, 1);
  EXPECT_EQ(std::get<EvtNATDeviceTypeChanged>(*e).natDeviceType, 1);
  nat.close();
  host->close();
}

TEST(AutoNATHost, ClientWithoutListenerIsRefusedOrUnreachable) {
  auto server = makeHost(true), client = makeHost(false);
  AutoNATHost svc(server, {});
  AutoNATHost cli(client, {.service = false, .threshold = 1});
  base::CancelScope scope(base::Context::background(), 20s);
  ASSERT_TRUE(client->connect(scope.ctx, server->id(), server->listenAddrs()));
  auto r = cli.probe(scope.ctx, server->id());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, ResponseStatus::DialRefused);
  // A refusal is no evidence either way, so even with threshold 1 the verdict stays unknown;
  // compare DialError, which counts as private.
  EXPECT_EQ(cli.reachability().current(), 0);
  cli.close();
  svc.close();
  client->close();
  server->close();
}

TEST(AutoNATHost, FailedDialBackCountsAsPrivate) {
  auto server = makeHost(true);
  HostOptions o;
  // The client really listens on a port of its own. Only the announced address is replaced, so
  // connecting out works while the dial-back goes to port 1 and fails.
  o.listenAddrs = {*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  // The client announces a port where nothing listens.
  o.addrsFactory = [](std::vector<mf::Multiaddr>) { return std::vector{*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/1")}; };
  auto client = *Host::create(std::move(o));
  AutoNATHost svc(server, {});
  AutoNATHost cli(client, {.service = false, .threshold = 1});
  base::CancelScope scope(base::Context::background(), 20s);
  ASSERT_TRUE(client->connect(scope.ctx, server->id(), server->listenAddrs()));
  auto r = cli.probe(scope.ctx, server->id());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, ResponseStatus::DialError);
  EXPECT_EQ(cli.reachability().current(), 2);
  cli.close();
  svc.close();
  client->close();
  server->close();
}

// A server that reads the request and hangs up without an answer (as some standard peers do
// when they resolve the dial-back to the asking connection and close it) proves nothing.
TEST(AutoNATHost, ServerThatHangsUpLeavesReachabilityUnknown) {
  auto server = makeHost(true), client = makeHost(true);
  // The server has no AutoNATHost; this handler takes the protocol's place and must be set before
  // the client probes.
  server->setStreamHandler(std::string(kProtocol), [](std::shared_ptr<Stream> s) -> Task<void> {
    // One read is enough even if it returns only part of the request, as the content is not used.
    Bytes buf(kMaxMessageSize);
    (void)co_await s->readSome(buf);
    co_await s->closeWrite();
  });
  AutoNATHost cli(client, {.service = false, .threshold = 1});
  base::CancelScope scope(base::Context::background(), 20s);
  ASSERT_TRUE(client->connect(scope.ctx, server->id(), server->listenAddrs()));
  auto r = cli.probe(scope.ctx, server->id());
  // The missing answer surfaces as an error of probe(), not as a response status, and must not be
  // counted as a failed dial-back.
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), ::testing::HasSubstr("no answer"));
  EXPECT_EQ(cli.reachability().current(), 0);
  cli.close();
  client->close();
  server->close();
}

// A host with identify (so peers learn which protocols it speaks) and, optionally, our AutoNAT
// service.
struct Peer {
  explicit Peer(bool service, HostOptions o = {}) {
    // Options that set only addrsFactory still get a loopback listener, so such a peer can be
    // connected to.
    if (o.listenAddrs.empty()) o.listenAddrs = {*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
    host = *Host::create(std::move(o));
    ids = std::make_unique<identify::Service>(host);
    if (service) nat = std::make_unique<AutoNATHost>(host, AutoNATHost::Options{});
  }
  // The service is closed while its host is still open. The members then go in reverse order of
  // declaration, so the host pointer is released last.
  ~Peer() {
    if (nat) nat->close();
    host->close();
  }
  std::shared_ptr<Host> host;
  std::unique_ptr<identify::Service> ids;
  std::unique_ptr<AutoNATHost> nat;
};

// The short intervals fit many rounds into a test's waiting time. The threshold keeps its default,
// which three agreeing servers do not meet and four do.
AutoNATHost::Options fastLoop() {
  AutoNATHost::Options o;
  o.service = false;
  o.client = true;
  o.clientOptions.bootDelay = 20ms;
  o.clientOptions.retryInterval = 50ms;
  o.clientOptions.refreshInterval = 50ms;
  o.clientOptions.requestTimeout = 5s;
  return o;
}

// Connects `client` to every server and waits until identify has told it their protocols.
void connectAll(Peer& client, std::vector<std::unique_ptr<Peer>>& servers, bool expectAutonat) {
  // A failed ASSERT leaves only this helper, not the calling test, which goes on with the peers
  // connected so far.
  base::CancelScope scope(base::Context::background(), 20s);
  for (auto& s : servers) ASSERT_TRUE(client.host->connect(scope.ctx, s->host->id(), s->host->listenAddrs()));
  for (auto& s : servers) {
    // Protocols are unknown until identify finishes, so checking too early would make a peer
    // without AutoNAT look the same as one not yet identified.
    EXPECT_TRUE(base::testing::eventually([&] { return !client.host->peerStore().protocols(s->host->id()).empty(); }))
        << "identify never told the client a server's protocols";
    EXPECT_EQ(client.host->peerStore().supportsProtocol(s->host->id(), kProtocol), expectAutonat);
  }
}

// Collects events in order until next() fails, normally at the deadline. A call therefore lasts
// the whole of `within`, which is what lets callers show that no further event followed.
std::vector<int> reachabilityEvents(Subscription& sub, std::chrono::milliseconds within) {
  std::vector<int> out;
  base::CancelScope scope(base::Context::background(), within);
  while (auto e = sub.next(scope.ctx)) out.push_back(std::get<EvtLocalReachabilityChanged>(*e).reachability);
  return out;
}

// The peers are held by pointer because Peer can be neither copied nor moved, which a vector needs
// in order to grow.
std::vector<std::unique_ptr<Peer>> services(int n) {
  std::vector<std::unique_ptr<Peer>> out;
  for (int i = 0; i < n; i++) out.push_back(std::make_unique<Peer>(true));
  return out;
}

TEST(AutoNATLoop, AgreeingServicesMakeTheHostPublicOnce) {
  auto servers = services(4);
  Peer client(false);
  auto sub = *client.host->eventBus().subscribe({eventKind<EvtLocalReachabilityChanged>()});
  // The loop starts before any server is connected, so its first rounds may find too few of them;
  // later rounds make up for it.
  AutoNATHost loop(client.host, fastLoop());
  connectAll(client, servers, true);
  // Agreeing rounds raise the confidence to its top; only the first verdict is an event.
  EXPECT_TRUE(base::testing::eventually([&] { return loop.reachability().confidence() == 3; }))
      << "the confidence never reached 3; it is " << loop.reachability().confidence();
  EXPECT_EQ(loop.reachability().current(), 1);
  // The subscription has been queuing since before the loop began, so this list holds the whole
  // history: one event, although several rounds agreed.
  EXPECT_EQ(reachabilityEvents(*sub, 500ms), (std::vector<int>{1}));
  loop.close();
}

TEST(AutoNATLoop, FailedDialBacksMakeTheHostPrivate) {
  auto servers = services(4);
  HostOptions o;
  // The client announces a port where nothing listens.
  o.addrsFactory = [](std::vector<mf::Multiaddr>) { return std::vector{*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/1")}; };
  Peer client(false, std::move(o));
  auto sub = *client.host->eventBus().subscribe({eventKind<EvtLocalReachabilityChanged>()});
  AutoNATHost loop(client.host, fastLoop());
  connectAll(client, servers, true);
  // Two seconds leave room for many 50ms rounds after the verdict, so a repeated event would show
  // up as a second 2.
  EXPECT_EQ(reachabilityEvents(*sub, 2s), (std::vector<int>{2}));
  loop.close();
}

// Fewer agreeing servers than the threshold, or peers without the protocol, give no verdict.
TEST(AutoNATLoop, TooFewOrNoServicesLeaveReachabilityUnknown) {
  for (bool withService : {true, false}) {
    SCOPED_TRACE(withService ? "three services" : "no services");
    std::vector<std::unique_ptr<Peer>> servers;
    for (int i = 0; i < 3; i++) servers.push_back(std::make_unique<Peer>(withService));
    Peer client(false);
    auto sub = *client.host->eventBus().subscribe({eventKind<EvtLocalReachabilityChanged>()});
    AutoNATHost loop(client.host, fastLoop());
    connectAll(client, servers, withService);
    EXPECT_TRUE(reachabilityEvents(*sub, 1s).empty());
    EXPECT_EQ(loop.reachability().current(), 0);
    // The count tells the cases apart: with services a round does get through to three servers and
    // still yields no verdict, without them there is nobody to ask.
    EXPECT_EQ(loop.probeRound(base::Context::background()), withService ? 3u : 0u);
    loop.close();
  }
}

// close() ends a loop that is still waiting out its boot delay.
TEST(AutoNATLoop, CloseStopsAWaitingLoop) {
  Peer client(false);
  auto o = fastLoop();
  // An hour is far beyond the 10s limit below, so the test passes only if close() interrupts the
  // wait.
  o.clientOptions.bootDelay = std::chrono::hours(1);
  AutoNATHost loop(client.host, o);
  auto start = std::chrono::steady_clock::now();
  loop.close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace p2p::autonat
