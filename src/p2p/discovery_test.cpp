// Peer discovery among control-plane nodes of this process on loopback: the bootstrap connection
// rules, the announcements, the scan's readiness count and its hand-over, the lookup-server watch
// and the peer listings.
#include "src/p2p/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "src/config/ranges.h"
#include "src/p2p/host.h"

namespace tolm::p2p {
namespace {

using namespace std::chrono_literals;

template <typename P>
bool waitUntil(P pred, std::chrono::milliseconds timeout = 20s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One control-plane node on 127.0.0.1 with its discovery.
struct TestNode {
  std::shared_ptr<ControlPlaneNode> node;
  std::unique_ptr<Discovery> discovery;

  TestNode(bool bootstrap, std::vector<mf::Multiaddr> bootstrapAddrs) {
    ::setenv("TOLM_ALLOW_LOCAL_ADDRESSES", "1", 1);
    ControlPlaneNodeOptions o{.identity = *::p2p::crypto::PrivateKey::generateEd25519(),
                              .listenAddr = *mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
    o.tolmNodeClass = true;
    o.isBootstrap = bootstrap;
    o.bootstrapPeers = convertMultiAdressesToAddressInfos(bootstrapAddrs);
    (void)InitNoAnnounceFilter(config::NoAnnounceAddressRanges(), o.noAnnounce);
    ::unsetenv("TOLM_ALLOW_LOCAL_ADDRESSES");
    o.natmap.enabled = false;
    o.autonat.bootDelay = std::chrono::hours(1);
    o.autorelay.bootDelay = std::chrono::hours(1);
    o.hostThreads = 1;
    auto made = ControlPlaneNode::create(std::move(o));
    if (!made) throw std::runtime_error(made.error().text());
    node = *made;
    DiscoveryOptions d;
    d.host = node->host();
    d.dht = node->dht();
    d.isBootstrap = bootstrap;
    d.bootstrapAddrs = std::move(bootstrapAddrs);
    discovery = std::make_unique<Discovery>(std::move(d));
  }
  ~TestNode() { node->close(); }

  mf::Multiaddr addr() const {
    return node->host()->listenAddrs()[0].encapsulate(*mf::Multiaddr::parse("/p2p/" + node->host()->id().toBase58()));
  }
  bool connectedTo(const TestNode& other) const {
    return node->host()->connectedness(other.node->host()->id()) == ::p2p::Connectedness::Connected;
  }
  // Announces itself once under the upload rendezvous name.
  void advertiseUpload(const base::Context& ctx) {
    auto pause = discovery->advertise(ctx, "ourselves", kUploadNetworkRendezvous);
    ASSERT_EQ(pause, std::chrono::nanoseconds(8750ms)) << "the announcement failed";
  }
};

// A super node and `others` nodes bootstrapped on it, each connected to it and announced.
struct Network {
  std::unique_ptr<TestNode> super;
  std::vector<std::unique_ptr<TestNode>> others;
  base::CancelScope scope{base::Context::background(), 60s};

  explicit Network(int n) {
    super = std::make_unique<TestNode>(true, std::vector<mf::Multiaddr>{});
    // The super node serves the only DHT of the test (the others run client until they know
    // themselves reachable): its announcement stays in its own provider store.
    (void)super->discovery->advertise(scope.ctx, "ourselves", kUploadNetworkRendezvous);
    for (int i = 0; i < n; i++) addNode();
  }
  TestNode& addNode() {
    others.push_back(std::make_unique<TestNode>(false, std::vector<mf::Multiaddr>{super->addr()}));
    auto& t = *others.back();
    t.discovery->blockUntilConnectedToAtLeastOneBootstrapPeer(scope.ctx);
    // The DHT learns the super node once identify has run.
    EXPECT_TRUE(waitUntil([&] { return t.node->dht()->routingTable().contains(super->node->host()->id()); }));
    t.advertiseUpload(scope.ctx);
    return t;
  }
};

TEST(Handover, PutWaitsUntilTheValueIsTaken) {
  Handover<int> h;
  std::atomic<bool> returned{false};
  std::jthread giver([&] {
    EXPECT_TRUE(h.put(base::Context::background(), 7));
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load()) << "put returned before anyone took the value";
  base::CancelScope s(base::Context::background(), 10s);
  EXPECT_EQ(h.take(s.ctx), 7);
  giver.join();
  EXPECT_TRUE(returned.load());

  base::CancelScope done(base::Context::background(), 50ms);
  EXPECT_FALSE(h.put(done.ctx, 8));
  base::CancelScope empty(base::Context::background(), 50ms);
  EXPECT_FALSE(h.take(empty.ctx).has_value()) << "a withdrawn value was handed over";
}

TEST(Discovery, BootstrapConnectionRules) {
  base::CancelScope s(base::Context::background(), 60s);
  TestNode super(true, {});
  // A bootstrap node with no list, or only itself, carries on without a connection.
  EXPECT_FALSE(super.discovery->connectToBootstrapNodes(s.ctx));
  TestNode selfOnly(true, {});
  selfOnly.discovery = std::make_unique<Discovery>(DiscoveryOptions{
      .host = selfOnly.node->host(), .dht = selfOnly.node->dht(), .isBootstrap = true, .bootstrapAddrs = {selfOnly.addr()}});
  EXPECT_FALSE(selfOnly.discovery->connectToBootstrapNodes(s.ctx));
  EXPECT_TRUE(selfOnly.node->host()->connections().empty());

  // Its own address among others is skipped, the others are tried; an address without peer id
  // is left out.
  TestNode other(false, {});
  auto noId = *mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/1");
  other.discovery = std::make_unique<Discovery>(DiscoveryOptions{
      .host = other.node->host(), .dht = other.node->dht(), .bootstrapAddrs = {other.addr(), noId, super.addr()}});
  EXPECT_TRUE(other.discovery->connectToBootstrapNodes(s.ctx));
  EXPECT_TRUE(other.connectedTo(super));
  // Already connected counts without a new dial.
  EXPECT_TRUE(other.discovery->connectToBootstrapNodes(s.ctx));
  EXPECT_EQ(other.node->host()->connsToPeer(super.node->host()->id()).size(), 1u);

  // Unreachable bootstrap peers: false (a blocking wait would retry).
  TestNode lonely(false, {});
  auto gone = *mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/1/p2p/" + super.node->host()->id().toBase58());
  lonely.discovery = std::make_unique<Discovery>(
      DiscoveryOptions{.host = lonely.node->host(), .dht = lonely.node->dht(), .bootstrapAddrs = {gone}});
  EXPECT_FALSE(lonely.discovery->connectToBootstrapNodes(s.ctx));
}

TEST(Discovery, AFailedAnnouncementIsRetriedSooner) {
  base::CancelScope s(base::Context::background(), 60s);
  TestNode alone(false, {});
  EXPECT_EQ(alone.discovery->advertise(s.ctx, "ourselves", kUploadNetworkRendezvous), std::chrono::nanoseconds(2625ms));
}

TEST(Discovery, ScanSignalsReadinessAtTheFourthConnectedPeer) {
  Network net(3);
  auto& a = *net.others[0];
  // Three other agents (the super node and two nodes) found, and itself: not ready.
  ControlPlaneReadiness readiness;
  EXPECT_EQ(a.discovery->scanAndConnectToPeers(net.scope.ctx, readiness), 3);
  EXPECT_FALSE(readiness.ControlPlaneReady.load());
  for (auto& o : net.others) {
    if (o.get() != &a) {
      EXPECT_TRUE(a.connectedTo(*o));
    }
  }

  // A fourth: the scan sets the flag and waits until the count is taken.
  net.addNode();
  std::jthread scan([&] { a.discovery->scanAndConnectToPeers(net.scope.ctx, readiness); });
  EXPECT_EQ(readiness.signal.take(net.scope.ctx), 4);
  EXPECT_TRUE(readiness.ControlPlaneReady.load());
  scan.join();
  // Readiness is handed over once: a later scan does not wait for a taker.
  EXPECT_EQ(a.discovery->scanAndConnectToPeers(net.scope.ctx, readiness), 4);
}

TEST(Discovery, SuperNodeIsReadyAtTheEndOfItsFirstScanEvenAlone) {
  base::CancelScope s(base::Context::background(), 60s);
  TestNode super(true, {});
  ControlPlaneReadiness readiness;
  std::jthread scan([&] { super.discovery->scanAndConnectToPeers(s.ctx, readiness); });
  EXPECT_EQ(readiness.signal.take(s.ctx), 0);
}

// Only a configured super node is noted as a lookup server; any other provider of the lookup
// name is left out.
TEST(Discovery, LookupServersAreNoted) {
  Network net(2);
  auto& rogue = *net.others[1];
  const std::string superId = net.super->node->host()->id().toBase58();
  const std::string rogueId = rogue.node->host()->id().toBase58();
  net.super->discovery->advertise(net.scope.ctx, "DHT lookup service", kDhtLookupRendezvous);
  ASSERT_EQ(rogue.discovery->advertise(net.scope.ctx, "DHT lookup service", kDhtLookupRendezvous),
            std::chrono::nanoseconds(8750ms));
  auto& a = *net.others[0];
  DiscoveryOptions o;
  o.host = a.node->host();
  o.dht = a.node->dht();
  o.lookupServers = {superId};
  Discovery watch(std::move(o));
  watch.checkDHTLookupServiceAdvertisement(net.scope.ctx);
  auto& table = DHTLookupServiceAdvertisements();
  std::shared_lock lock(table.mu);
  ASSERT_TRUE(table.entries.contains(superId));
  EXPECT_EQ(table.entries.at(superId).ControlPlaneNodeId, superId);
  EXPECT_EQ(table.entries.at(superId).ID.size(), 36u);
  EXPECT_FALSE(table.entries.contains(rogueId)) << "a provider that is no configured super node serves lookups";
}

TEST(Discovery, PeerListings) {
  Network net(1);
  auto& a = *net.others[0];
  auto& host = *a.node->host();
  // A peer the peer store knows without a connection.
  auto stranger = ::p2p::crypto::PrivateKey::generateEd25519()->peerId();
  host.peerStore().addAddrs(stranger, {*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/9")});

  auto connected = GetPeers(host, true);
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].ID, net.super->node->host()->id());
  EXPECT_EQ(GetPeers(host, false).size(), 2u);

  auto peers = GetCtrlPlanePeers(host, host.id().toBase58());
  ASSERT_EQ(peers.size(), 2u);
  auto json = nlohmann::ordered_json::parse(ctrlPlanePeersJson(peers));
  for (const auto& p : json) {
    if (p["peerId"] == stranger.toBase58()) {
      EXPECT_EQ(p["connectionStatus"], "NotConnected");
      EXPECT_TRUE(p["connections"].empty());
      EXPECT_EQ(p["addresses"], nlohmann::ordered_json::array({"/ip4/127.0.0.1/tcp/9"}));
    } else {
      EXPECT_EQ(p["peerId"], net.super->node->host()->id().toBase58());
      EXPECT_EQ(p["connectionStatus"], "Connected");
      ASSERT_EQ(p["connections"].size(), 1u);
      const auto& c = p["connections"][0];
      EXPECT_EQ(c["direction"], "Outbound");
      EXPECT_EQ(c["relayed"], false);
      EXPECT_EQ(c["transient"], false);
      EXPECT_TRUE(c["duration"].get<std::string>().ends_with("s")) << c;
      EXPECT_EQ(std::vector<std::string>({"peerId", "connectionStatus", "addresses", "connections"}),
                [&] {
                  std::vector<std::string> keys;
                  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
                  return keys;
                }())
          << "keys in their order";
    }
  }
  EXPECT_TRUE(connectToControlPlanePeer(net.scope.ctx, host, "not-a-peer-id").has_value() == false);
}

}  // namespace
}  // namespace tolm::p2p
