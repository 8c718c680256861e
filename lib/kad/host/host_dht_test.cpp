/*
 * Runs the DHT over real libp2p hosts that listen on loopback TCP. makeNode builds a host, then
 * identify and ping on it, then a started HostDht; the tests connect the hosts and poll with
 * waitFor, because the tables fill from identify events that arrive in their own time. One test
 * carries values, provider records and peer lookups through seven nodes, the other emits
 * reachability events by hand and checks where a dual DHT puts loopback peers. Both close the DHTs
 * before the hosts under them.
 */
#include "lib/kad/host/host_dht.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "lib/base/testing/wait.h"
#include "lib/kad/rendezvous.h"
#include "lib/libp2p/identify/identify.h"
#include "lib/libp2p/ping/ping.h"
#include "lib/multiformats/multihash.h"

namespace kad {
namespace {

using namespace std::chrono_literals;

// Accepts values of up to 64 bytes under whatever key and prefers the greatest in byte order, so
// "v2" beats "v1". Between equal values the strict comparison keeps the earlier index.
class SmallValues : public Validator {
  Result<void> Validate(std::string_view, std::span<const uint8_t> v) override {
    if (v.size() > 64) return base::fail("value too large");
    return base::ok();
  }
  Result<size_t> Select(std::string_view, const std::vector<Bytes>& vs) override {
    size_t best = 0;
    for (size_t i = 1; i < vs.size(); i++) {
      if (vs[i] > vs[best]) best = i;
    }
    return best;
  }
};

// Members are destroyed in reverse order, so the DHT goes first and the reference to the host
// last, after the services built on it.
struct Node {
  std::shared_ptr<p2p::Host> host;
  std::unique_ptr<p2p::identify::Service> id;
  std::unique_ptr<p2p::ping::Service> ping;
  std::shared_ptr<HostDht> dht;
};

Node makeNode(ModeOpt mode) {
  p2p::HostOptions ho;
  // Port 0 lets the system pick a free port, so several nodes can share the machine; the tests
  // read the real address back from host->addrs().
  ho.listenAddrs.push_back(*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  Node n;
  n.host = *p2p::Host::create(std::move(ho));
  n.id = std::make_unique<p2p::identify::Service>(n.host);
  n.ping = std::make_unique<p2p::ping::Service>(n.host);
  Options o;
  // Gives the protocol id "/tolmNet/swarm/0.1/kad/1.0.0", which the mode test looks up by its full
  // text.
  o.protocolPrefix = "/tolmNet/swarm/0.1";
  o.mode = mode;
  // An hour outlasts the test, so table contents come from identify and the explicit Bootstrap
  // calls, not from a periodic refresh.
  o.refreshPeriod = 1h;
  o.requestTimeout = 5s;
  o.validator->add("tolm", std::make_shared<SmallValues>());
  n.dht = *HostDht::create(n.host, std::move(o));
  return n;
}

bool waitFor(const std::function<bool()>& cond) { return base::testing::eventually(cond); }

// Closes every connection from both ends and waits until the hosts have let go of them, then
// closes the hosts: a host closed with live connections may stop before they finish closing.
void closeHosts(const std::vector<std::shared_ptr<p2p::Host>>& hosts) {
  for (auto& h : hosts) {
    for (auto& c : h->connections()) c->close();
  }
  bool idle = waitFor([&] {
    return std::all_of(hosts.begin(), hosts.end(), [](const auto& h) { return h->connections().empty(); });
  });
  // Only an EXPECT, so the hosts are still closed when the wait times out.
  EXPECT_TRUE(idle);
  std::this_thread::sleep_for(500ms);
  for (auto& h : hosts) h->close();
}

TEST(KadOnHost, NodesOnLoopbackFillTablesAndShareRecordsAndProviders) {
  std::vector<Node> nodes;
  // Indices 0 to 5 are servers and 6 is the client; the table sizes and node choices below depend
  // on this.
  for (int i = 0; i < 6; i++) nodes.push_back(makeNode(ModeOpt::Server));
  nodes.push_back(makeNode(ModeOpt::Client));
  auto ctx = base::Context::background();
  // Everyone dials node 0 only, so the other nodes can learn of each other only through the DHT.
  for (size_t i = 1; i < nodes.size(); i++) {
    ASSERT_TRUE(nodes[i].host->connect(ctx, nodes[0].host->id(), nodes[0].host->addrs()));
  }
  // Identify tells each side that the other serves the protocol (the client does not).
  ASSERT_TRUE(waitFor([&] { return nodes[0].dht->dht()->routingTable().size() == 5; }));
  ASSERT_TRUE(waitFor([&] { return nodes[6].dht->dht()->routingTable().size() == 1; }));
  for (auto& n : nodes) ASSERT_TRUE(n.dht->dht()->Bootstrap(ctx));
  // Six servers less the node itself make 5; the client is in nobody's table and so sees all 6.
  for (size_t i = 1; i < 6; i++) EXPECT_EQ(nodes[i].dht->dht()->routingTable().size(), 5u) << i;
  EXPECT_EQ(nodes[6].dht->dht()->routingTable().size(), 6u);
  // The test never connected nodes 2 and 4 directly, so a latency here comes from traffic that
  // followed the star-shaped setup.
  EXPECT_TRUE(nodes[2].host->peerStore().latency(nodes[4].host->id()).has_value());

  // The first path segment, "tolm", selects the SmallValues validator registered in makeNode.
  const std::string key = "/tolm/" + nodes[6].host->id().toBase58() + "/tolmagentmetrics";
  ASSERT_TRUE(nodes[6].dht->dht()->PutValue(ctx, key, Bytes{'v', '1'}));
  auto got = nodes[3].dht->dht()->GetValue(ctx, key);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (Bytes{'v', '1'}));
  // The writer keeps the record in its own store too, even though it is a client.
  EXPECT_TRUE(nodes[6].dht->dht()->records().get(Bytes(key.begin(), key.end())).has_value());

  RoutingDiscovery adv(nodes[5].dht->dht()), look(nodes[1].dht->dht());
  auto ttl = adv.Advertise(ctx, "Tolm-Upload-Network", 10s);
  ASSERT_TRUE(ttl) << ttl.error().text();
  auto peers = look.FindPeers(ctx, "Tolm-Upload-Network", 0)->collect(ctx);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].id, nodes[5].host->id());
  EXPECT_FALSE(peers[0].addrs.empty());

  auto found = nodes[6].dht->dht()->FindPeer(ctx, nodes[4].host->id());
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_FALSE(found->addrs.empty());

  for (auto& n : nodes) n.dht->close();
  std::vector<std::shared_ptr<p2p::Host>> hosts;
  for (auto& n : nodes) hosts.push_back(n.host);
  closeHosts(hosts);
}

TEST(KadOnHost, ReachabilityEventsSwitchAutomaticModeAndDualMembersAdmitByAddressClass) {
  Node a = makeNode(ModeOpt::Auto);
  EXPECT_EQ(a.dht->dht()->operatingMode(), OperatingMode::Client);
  // The emitted event takes the place of real reachability detection: 1 leads to Server, and 2
  // further down leads back to Client.
  a.host->eventBus().emit(p2p::EvtLocalReachabilityChanged{1});
  ASSERT_TRUE(waitFor([&] { return a.dht->dht()->operatingMode() == OperatingMode::Server; }));
  // Checked without a wait, so the protocol must already be listed once the mode reads Server, and
  // be gone once it reads Client.
  EXPECT_TRUE(std::ranges::count(a.host->protocols(), std::string("/tolmNet/swarm/0.1/kad/1.0.0")) == 1);
  a.host->eventBus().emit(p2p::EvtLocalReachabilityChanged{2});
  ASSERT_TRUE(waitFor([&] { return a.dht->dht()->operatingMode() == OperatingMode::Client; }));
  EXPECT_TRUE(std::ranges::count(a.host->protocols(), std::string("/tolmNet/swarm/0.1/kad/1.0.0")) == 0);
  a.dht->close();
  a.host->close();

  // Loopback peers are local: the LAN member takes them, the WAN member does not.
  std::vector<std::shared_ptr<p2p::Host>> hosts;
  std::vector<std::unique_ptr<p2p::identify::Service>> ids;
  std::vector<std::shared_ptr<HostDualDht>> duals;
  for (int i = 0; i < 2; i++) {
    p2p::HostOptions ho;
    ho.listenAddrs.push_back(*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    hosts.push_back(*p2p::Host::create(std::move(ho)));
    ids.push_back(std::make_unique<p2p::identify::Service>(hosts.back()));
    Options o;
    // With both members serving, an empty WAN table below is due to the peer's address class and
    // not to the mode.
    o.mode = ModeOpt::Server;
    o.refreshPeriod = 1h;
    duals.push_back(*HostDualDht::create(hosts.back(), std::move(o)));
  }
  auto ctx = base::Context::background();
  ASSERT_TRUE(hosts[1]->connect(ctx, hosts[0]->id(), hosts[0]->addrs()));
  // Each side learns the other's protocols from its own identify exchange, in its own time.
  ASSERT_TRUE(waitFor([&] { return duals[0]->dual()->lan()->routingTable().contains(hosts[1]->id()); }));
  EXPECT_TRUE(waitFor([&] { return duals[1]->dual()->lan()->routingTable().contains(hosts[0]->id()); }))
      << "the dialling side's LAN member never took the loopback peer";
  // Checked after both LAN members took their peer, so identify has already reported in both
  // directions.
  EXPECT_EQ(duals[0]->dual()->wan()->routingTable().size(), 0u);
  EXPECT_EQ(duals[1]->dual()->wan()->routingTable().size(), 0u);
  EXPECT_TRUE(hosts[0]->peerStore().supportsProtocol(hosts[1]->id(), "/ipfs/lan/kad/1.0.0"));
  for (auto& d : duals) d->close();
  closeHosts(hosts);
}

}  // namespace
}  // namespace kad
