/*
 * Runs whole nodes on temporary repositories, listening on loopback, and checks what create()
 * makes of the configuration. makeRepo writes and opens a repository, and its tweak callback
 * changes single settings before that. The tests then look at the result from outside: connections
 * and fetched blocks, the protocols the host offers, the limits in its resource manager and the
 * events on its bus. Bootstrap settings are process-wide, so a test that changes them puts the old
 * ones back.
 */
#include "lib/ipfs/node/node.h"

#include <gtest/gtest.h>

#include "lib/base/testing/files.h"
#include "lib/base/testing/wait.h"
#include "lib/libp2p/autonat/autonat.h"
#include "lib/libp2p/dcutr/dcutr.h"
#include "lib/libp2p/rcmgr/rcmgr.h"
#include "lib/libp2p/relay/host/relay_host.h"

#include <filesystem>
#include <fstream>

namespace ipfs::node {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A temporary directory of its own for each test.
struct TempDir : base::testing::TempDir {
  TempDir() : base::testing::TempDir("ipfs-node") {}
};

// Each repository from makeRepo gets this same key, so the nodes of a test belong to one private
// network and can connect to each other.
constexpr const char* kSwarmKey =
    "/key/swarm/psk/1.0.0/\n/base16/\n0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";

// The tweak runs after the other settings and so has the last word on them. The swarm key is
// written once init has made the repository and before it is opened, so a node built on it finds
// the key in place.
std::unique_ptr<repo::Repo> makeRepo(const fs::path& dir, std::vector<std::string> bootstrap, std::vector<std::string> noAnnounce,
                                     const std::function<void(repo::Config&)>& tweak = {}) {
  repo::Config c;
  c.setIdentity(p2p::crypto::PrivateKey::generateEd25519().value());
  // Keys under /blocks go to flat files in "blocks" and the rest to the LevelDB store in
  // "datastore"; the first test looks for that "blocks" directory.
  c.datastoreSpec = {{"type", "mount"},
                     {"mounts",
                      {{{"mountpoint", "/"}, {"type", "levelds"}, {"path", "datastore"}, {"compression", "none"}},
                       {{"mountpoint", "/blocks"}, {"type", "flatfs"}, {"path", "blocks"}, {"sync", true},
                        {"shardFunc", "/repo/flatfs/shard/v1/next-to-last/2"}}}}};
  // Port 0 lets the system pick a free port, so several nodes can run side by side. Tests
  // therefore ask listenAddrs() for the real address.
  c.swarm = {"/ip4/127.0.0.1/tcp/0"};
  c.bootstrap = std::move(bootstrap);
  c.noAnnounce = std::move(noAnnounce);
  if (tweak) tweak(c);
  repo::DatastoreRegistry registry;
  EXPECT_TRUE(repo::init(dir, c, registry));
  std::ofstream(dir / "swarm.key") << kSwarmKey;
  return repo::Repo::open(dir, registry).value();
}

bool waitFor(const std::function<bool()>& cond) { return base::testing::eventually(cond); }

TEST(Node, BootstrapsToItsPeersAndFetchesBlocksOverThePrivateSwarm) {
  auto saved = bootstrapConfig();
  BootstrapConfig fast = saved;
  fast.period = 100ms;
  // Has to happen before the nodes are created, since a loop that has begun its pause keeps the
  // old 10 s period until the next round.
  setBootstrapConfig(fast);
  TempDir dir;
  auto a = Node::create(makeRepo(dir.path() / "a", {}, {"/ip4/127.0.0.1/ipcidr/8"})).value();
  EXPECT_TRUE(a->localAddrs().empty()) << "loopback is in the no-announce ranges";
  // Built from listenAddrs(), as the announced list is empty here. The /p2p/ part is required,
  // because create() refuses a bootstrap address without a peer id.
  auto listen = a->host()->listenAddrs().at(0).toString() + "/p2p/" + a->id().toString();
  auto b = Node::create(makeRepo(dir.path() / "b", {listen}, {})).value();
  EXPECT_FALSE(b->localAddrs().empty());

  ASSERT_TRUE(waitFor([&] { return !b->swarmPeers().empty(); })) << "the bootstrap routine dials the bootstrap peer";
  EXPECT_EQ(b->swarmPeers()[0].peer, a->id());

  auto block = Block::raw({'n', 'o', 'd', 'e'});
  // Stored on the first node only, so the second can get the block in no other way than through
  // the exchange.
  ASSERT_TRUE(a->blockstore()->put(block));
  EXPECT_TRUE(fs::exists(dir.path() / "a" / "blocks"));
  base::CancelScope scope(base::Context::background(), 20s);
  auto cid = b->resolve("/ipfs/" + block.cid().toString());
  ASSERT_TRUE(cid);
  auto got = b->bitswap()->GetBlock(scope.ctx, *cid);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->data(), block.data());
  // With the default options a fetched block is also stored locally.
  EXPECT_TRUE(b->blockstore()->has(block.cid()).value());

  EXPECT_FALSE(b->resolve("/ipns/example"));
  EXPECT_FALSE(b->resolve("/ipfs/notacid"));
  b->stop();
  EXPECT_FALSE(fs::exists(dir.path() / "b" / "repo.lock")) << "stop closes the repository";
  a->stop();
  setBootstrapConfig(saved);
}

// Three configurations: everything on, relay client only, and relay off. The hop protocol goes
// with the relay service and the stop protocol with the client, so the protocol list shows which
// halves are running.
TEST(Node, AppliesTheRelayAndAutoNatSwitchesOfTheConfiguration) {
  TempDir dir;
  auto has = [](const std::vector<std::string>& all, std::string_view p) {
    return std::find(all.begin(), all.end(), p) != all.end();
  };
  const std::string hop(p2p::relay::kHopProtocol), stop(p2p::relay::kStopProtocol), autonat(p2p::autonat::kProtocol),
      dcutr(p2p::dcutr::kProtocol);
  {
    auto n = Node::create(makeRepo(dir.path() / "super", {}, {}, [](repo::Config& c) {
               c.relayClientEnabled = true;
               c.enableHolePunching = true;
               // The values are the enabled flag, reservations, circuits, and reservations per
               // peer, per IP and per ASN. The last is 0, so relayResources leaves that field
               // alone.
               c.relayService = {true, 2048, 192, 32, 32, 0};
               c.autoNatServiceMode = "enabled";
             })).value();
    auto protocols = n->host()->protocols();
    EXPECT_TRUE(has(protocols, dcutr));
    EXPECT_NE(n->holePunch(), nullptr);
    EXPECT_TRUE(has(protocols, hop));
    EXPECT_TRUE(has(protocols, stop));
    EXPECT_TRUE(has(protocols, autonat));
    ASSERT_NE(n->relay(), nullptr);
    ASSERT_NE(n->relay()->service(), nullptr);
    const auto& r = n->relay()->service()->resources();
    EXPECT_EQ(r.maxReservations, 2048);
    EXPECT_EQ(r.maxCircuits, 192);
    EXPECT_EQ(r.maxReservationsPerPeer, 32);
    EXPECT_EQ(r.maxReservationsPerIP, 32);
    EXPECT_EQ(r.maxReservationsPerASN, p2p::relay::Resources{}.maxReservationsPerASN) << "zero keeps the default";
    n->stop();
  }
  {
    auto n = Node::create(makeRepo(dir.path() / "client", {}, {}, [](repo::Config& c) {
               c.relayClientEnabled = true;
               c.relayService.enabled = false;
               c.autoNatServiceMode = "disabled";
             })).value();
    auto protocols = n->host()->protocols();
    EXPECT_FALSE(has(protocols, hop));
    EXPECT_TRUE(has(protocols, stop));
    EXPECT_FALSE(has(protocols, autonat));
    n->stop();
  }
  {
    auto n = Node::create(makeRepo(dir.path() / "off", {}, {}, [](repo::Config& c) {
               c.relayClientEnabled = false;
               c.enableHolePunching = false;
               c.relayService.enabled = false;
             })).value();
    auto protocols = n->host()->protocols();
    EXPECT_EQ(n->relay(), nullptr);
    EXPECT_EQ(n->holePunch(), nullptr);
    EXPECT_FALSE(has(protocols, dcutr));
    EXPECT_FALSE(has(protocols, hop));
    EXPECT_FALSE(has(protocols, stop));
    n->stop();
  }
}

// Covers four cases: no override file, one that lifts all limits, one that sets a single limit,
// and a malformed one.
TEST(Node, ReadsTheResourceLimitOverridesOfTheRepository) {
  TempDir dir;
  auto plain = resourceLimits(dir.path()).value();
  EXPECT_LT(plain.system.conns, p2p::rcmgr::kUnlimited) << "no file: the scaled defaults";

  std::ofstream(dir.path() / "libp2p-resource-limit-overrides.json") << p2p::rcmgr::encodeOverrides(p2p::rcmgr::PartialLimitConfig::allUnlimited());
  auto open = resourceLimits(dir.path()).value();
  // The system and address scopes are left out of this loop because boundInboundStreamsByAddress()
  // runs after the overrides and still caps their inbound streams.
  for (auto* l : {&open.transient, &open.peerDefault, &open.protocolDefault, &open.serviceDefault, &open.conn, &open.stream}) {
    EXPECT_EQ(*l, p2p::rcmgr::BaseLimit::unlimited());
  }
  // No override lifts the bounds of inbound streams by source address and in all.
  auto system = p2p::rcmgr::BaseLimit::unlimited();
  system.streamsInbound = p2p::rcmgr::kInboundStreamsInAll;
  EXPECT_EQ(open.system, system);
  EXPECT_EQ(open.address.streamsInbound, p2p::rcmgr::kInboundStreamsPerAddress);

  auto r = makeRepo(dir.path() / "repo", {}, {});
  // Written before create(), which reads the file while it builds the resource manager. Only the
  // connection limit is named, so the system's stream limit must equal the scaled default found
  // above.
  std::ofstream(dir.path() / "repo" / "libp2p-resource-limit-overrides.json") << R"({"System": {"Conns": 7}})";
  auto n = Node::create(std::move(r)).value();
  EXPECT_EQ(n->resourceManager()->limits().system.conns, 7);
  EXPECT_EQ(n->resourceManager()->limits().system.streams, plain.system.streams);
  n->stop();

  auto bad = makeRepo(dir.path() / "bad", {}, {});
  std::ofstream(dir.path() / "bad" / "libp2p-resource-limit-overrides.json") << R"({"System": {"Conns": "many"}})";
  auto failed = Node::create(std::move(bad));
  ASSERT_FALSE(failed);
  // The file name comes from the wrap in resourceLimits() and tells the user which document to
  // mend.
  EXPECT_NE(failed.error().text().find("libp2p-resource-limit-overrides.json"), std::string::npos) << failed.error().text();
}

// The node's probing loop asks the peers it is connected to (other nodes, whose AutoNAT service
// is on by default) and raises the public verdict on its host's event bus; with the loop switched
// off nothing is asked.
TEST(Node, AutoNATLoopTellsTheHostItIsPublic) {
  TempDir dir;
  std::vector<std::shared_ptr<Node>> servers;
  for (int i = 0; i < 4; i++) servers.push_back(Node::create(makeRepo(dir.path() / ("s" + std::to_string(i)), {}, {})).value());
  for (bool loopOn : {true, false}) {
    SCOPED_TRACE(loopOn ? "loop on" : "loop off");
    NodeOptions o;
    o.autonatClient = loopOn;
    o.autonat.bootDelay = 20ms;
    o.autonat.retryInterval = 50ms;
    // Longer than the test can last, so a refresh plays no part in the result.
    o.autonat.refreshInterval = 1h;
    auto n = Node::create(makeRepo(dir.path() / (loopOn ? "on" : "off"), {}, {}), o).value();
    // Subscribed before the first connect, so the verdict cannot be raised before someone listens.
    auto sub = n->host()->eventBus().subscribe({p2p::eventKind<p2p::EvtLocalReachabilityChanged>()}).value();
    base::CancelScope scope(base::Context::background(), 20s);
    for (auto& s : servers) ASSERT_TRUE(n->connect(scope.ctx, s->id(), s->host()->listenAddrs()));
    if (loopOn) {
      auto e = sub->next(scope.ctx);
      ASSERT_TRUE(e);
      EXPECT_EQ(std::get<p2p::EvtLocalReachabilityChanged>(*e).reachability, 1);
      EXPECT_EQ(n->autonat().reachability().current(), 1);
    } else {
      // That nothing happens can only be shown by waiting. One second is 50 times the boot delay
      // and 20 retry intervals, ample for a running loop to have acted.
      base::CancelScope shortWait(base::Context::background(), 1s);
      EXPECT_FALSE(sub->next(shortWait.ctx));
      EXPECT_EQ(n->autonat().reachability().current(), 0);
    }
    n->stop();
  }
  for (auto& s : servers) s->stop();
}

// Reads a fresh struct and not bootstrapConfig(), so settings made by other tests have no effect.
// The timeout is a third of the 10 s period, in whole nanoseconds.
TEST(Node, DefaultBootstrapSettings) {
  BootstrapConfig c;
  EXPECT_EQ(c.minPeerThreshold, 4u);
  EXPECT_EQ(c.period, 10s);
  EXPECT_EQ(c.connectionTimeout.count(), 3'333'333'333);
  EXPECT_EQ(c.backupBootstrapInterval, 1h);
  EXPECT_EQ(c.maxBackupBootstrapSize, 0u);
}

}  // namespace
}  // namespace ipfs::node
