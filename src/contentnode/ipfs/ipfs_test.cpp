// The content node in this process with real nodes and hosts on loopback.
#include "src/contentnode/ipfs/ipfs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "lib/base/clock.h"
#include "lib/base/testing/files.h"
#include "lib/libp2p/host/host.h"
#include "lib/multiformats/multibase.h"
#include "lib/libp2p/pnet/pnet.h"
#include "lib/libp2p/relay/host/relay_host.h"
#include "src/config/keys.h"
#include "src/config/state.h"
#include "src/monitoring/state.h"
#include "src/contentnode/shared/resource_watcher.h"
#include "src/contentnode/shared/state.h"
#include "src/contentnode/contribution/contribution.h"
#include "src/contentnode/ipfs/internal.h"
#include "src/contentnode/ipfs/timing.h"

namespace tolm::contentnode {
namespace {

namespace fs = std::filesystem;
namespace shared = tolm::p2p::shared;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Swarm key text in the form the node expects: two header lines, then 64 hex digits. The start
// test compares it byte for byte with the repository's "swarm.key", so it has no newline at the
// end.
constexpr const char* kSwarmKey =
    "/key/swarm/psk/1.0.0/\n/base16/\n0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
// Differs from kSwarmKey in its first hex digit alone, which is enough to keep its holder out of
// the swarm. It serves the stranger host and the second start request, whose key must not reach
// the disk.
constexpr const char* kOtherSwarmKey =
    "/key/swarm/psk/1.0.0/\n/base16/\nf102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";

// Generated on the first call and kept for the life of the test process, so repeated calls to
// configure() and later expectations on the node id agree on one identity.
const config::KeyAndNodeId& dataPlaneKey() {
  static const config::KeyAndNodeId pair = *config::generateDataPlanePrivKeyAndNodeId();
  return pair;
}

// Polls every 20 ms on the calling thread. The condition is tested before the deadline, so one
// that already holds succeeds even with a zero timeout. Time comes from the steady clock and a
// real sleep, so an installed ManualClock does not stall it.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 20s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Returns the permission bits without the file type. The structure starts zeroed and the result of
// stat is not looked at, so a file that does not exist gives 0 and fails a comparison with 0600 or
// 0750.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// A plain libp2p host on loopback in the private swarm of `key`.
std::shared_ptr<::p2p::Host> makeHost(const char* key = kSwarmKey) {
  ::p2p::HostOptions o;
  // Port 0 lets the system pick a free port, so several hosts can listen at once. The real port is
  // then read back from listenAddrs().
  o.listenAddrs = {mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()};
  o.psk = ::p2p::parseSwarmKey(key).value();
  return ::p2p::Host::create(std::move(o)).value();
}

// Builds the "/p2p/<peerId>" form that bootstrap lists and AttemptToConnectToIpfsPeer take. The
// host must be listening: at(0) throws on an empty list.
std::string addrOf(const ::p2p::Host& h) { return h.listenAddrs().at(0).toString() + "/p2p/" + h.id().toBase58(); }

// An IPFS node of another agent, over a repository of its own (blocks under "/blocks").
std::shared_ptr<::ipfs::node::Node> makePeerNode(const fs::path& dir) {
  ::ipfs::repo::Config c;
  // A fresh identity on each call, so two peer nodes in one test count as distinct peers.
  c.setIdentity(::p2p::crypto::PrivateKey::generateEd25519().value());
  // Two mounts: "/blocks" keeps one file per block, and "/" takes the other keys. The shard
  // function named here puts a block in a directory named after the two characters before the last
  // one of its key.
  c.datastoreSpec = {{"type", "mount"},
                     {"mounts",
                      {{{"mountpoint", "/"}, {"type", "levelds"}, {"path", "datastore"}, {"compression", "none"}},
                       {{"mountpoint", "/blocks"}, {"type", "flatfs"}, {"path", "blocks"}, {"sync", true},
                        {"shardFunc", "/repo/flatfs/shard/v1/next-to-last/2"}}}}};
  c.swarm = {"/ip4/127.0.0.1/tcp/0"};
  ::ipfs::repo::DatastoreRegistry registry;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so do not
  // compile in a function that returns a node.
  EXPECT_TRUE(::ipfs::repo::init(dir, c, registry));
  // Written after init has made the directory and before the node is created: nothing else here
  // gives this node the key of the private swarm.
  std::ofstream(dir / "swarm.key") << kSwarmKey;
  ::ipfs::node::NodeOptions options;
  options.autonatClient = false;
  return ::ipfs::node::Node::create(::ipfs::repo::Repo::open(dir, registry).value(), options).value();
}

// The counterpart of addrOf for a full node, with the same need for at least one listen address.
std::string nodeAddrOf(const ::ipfs::node::Node& n) {
  return n.host()->listenAddrs().at(0).toString() + "/p2p/" + n.id().toBase58();
}

// Fixture that gives each test a home directory of its own and a configured but unstarted content
// node. The package state is process-wide, so a test starts the node itself and TearDown has to
// bring everything back.
class ContentNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The whole test runs on 127.0.0.1. With this setting loopback stays out of the no-announce
    // list. Otherwise the node would have no local address left after that filter, and InitIpfs,
    // which waits for one, would not return.
    setenv("TOLM_ALLOW_LOCAL_ADDRESSES", "1", 1);
    // HOME and TOLM_HOME are settled before SetTolmPathVariable is called, so the values of the
    // shell that runs the tests do not decide where the agent's files go.
    setenv("HOME", home_.path().c_str(), 1);
    unsetenv("TOLM_HOME");
    config::resetStateForTesting();
    ASSERT_TRUE(config::SetTolmPathVariable());
    fs::create_directories(config::TolmPath());
    monitoring::resetForTesting();
    contribution::resetForTesting();
    // Stands in for the abort, so a fatal failure becomes an entry a test can inspect. The hook
    // can run on a background thread, hence the lock. It captures the fixture, so it must be
    // removed before the fixture dies.
    setExitForTesting([this](const base::Error& e) {
      std::lock_guard lock(exitMu_);
      exits_.push_back(e.text());
    });
    // The default class is the one that becomes ready without peers, which lets a test call
    // InitIpfs directly. Tests of other classes call configure() again before the start.
    configure("super");
  }

  void TearDown() override {
    // Comes first because it ends the background activities, which may still use the exit hook,
    // the timer factory and the manual clock. Removing those earlier would let a late failure
    // abort the test process or leave a sleeper on a clock no longer installed.
    resetForTesting();
    shared::resetForTesting();
    setExitForTesting(nullptr);
    installFunctionTimerFactory(nullptr);
    base::setClockForTesting(nullptr);
    monitoring::resetForTesting();
    unsetenv("TOLM_ALLOW_LOCAL_ADDRESSES");
  }

  // Builds a whole new configuration and replaces the old one, so nothing carries over from an
  // earlier call. It has to run before InitIpfs to affect the node.
  void configure(const std::string& nodeClass) {
    config::AgentConfigStruct c;
    c.Class = nodeClass;
    c.DataPlaneListenAddress = "127.0.0.1";
    c.DataPlaneListenTcpPort1 = 0;
    c.DataPlanePrivateKey = dataPlaneKey().privateKey;
    c.DataPlaneNodeId = dataPlaneKey().nodeId;
    c.DataLocation = dataLocation().string();
    config::setAgentConfig(c);
  }

  fs::path dataLocation() const { return home_.path() / "data"; }
  // Spells out the expected repository path by hand instead of calling repositoryPath(), so the
  // tests check the location independently of the code under test.
  fs::path repo() const { return dataLocation() / "storage" / "ipfs"; }

  std::vector<std::string> exits() {
    // Returns a copy made under the lock, so the caller can examine it while a background activity
    // adds another entry.
    std::lock_guard lock(exitMu_);
    return exits_;
  }

  // The file of a block in an area directory ("blocks", "cache", "proxy"), if there is one.
  bool hasBlockFile(const std::string& area, const mf::Cid& cid) const {
    // The name comes from the multihash alone, as in cidToKey, so a v0 and a v1 id of the same
    // digest lead to the same file.
    const std::string name = mf::base32Encode(cid.hash().bytes(), true) + ".data";
    std::error_code ec;
    // Walks the shard directories with the error-code overloads, so nothing is thrown. An area
    // directory that does not exist yet, or one that changes during the walk, ends the loop and
    // counts as no file.
    for (fs::recursive_directory_iterator it(repo() / area, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() == name) return true;
    }
    return false;
  }

  // The bytes of a block's file in an area directory (empty when there is none).
  std::vector<uint8_t> blockFileBytes(const std::string& area, const mf::Cid& cid) const {
    // Reads the file directly, not through the node, so a test sees what is on disk even when the
    // node would refuse or repair it. A missing file gives an empty vector, which differs from the
    // non-empty data the tests compare it with.
    const std::string name = mf::base32Encode(cid.hash().bytes(), true) + ".data";
    std::error_code ec;
    for (fs::recursive_directory_iterator it(repo() / area, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() != name) continue;
      std::ifstream in(it->path(), std::ios::binary);
      return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return {};
  }

  // Puts a block file into an area directory as another program would.
  void writeBlockFile(const std::string& area, const ::ipfs::Block& block) const {
    const std::string key = mf::base32Encode(block.cid().hash().bytes(), true);
    // Follows the next-to-last/2 sharding: for a key ending in "WXYZ", the two characters from the
    // third-last position are "XY". In another directory the store would not find the file under
    // its key.
    const fs::path dir = repo() / area / key.substr(key.size() - 3, 2);
    fs::create_directories(dir);
    // Writes the bytes without comparing them to the id, which is how the tests plant damaged
    // copies. The temporary stream closes at the end of the statement, so the file is complete
    // when the function returns.
    std::ofstream(dir / (key + ".data"), std::ios::binary)
        .write(reinterpret_cast<const char*>(block.data().data()), std::streamsize(block.data().size()));
  }

  // Declared first and therefore destroyed last, after the other members of the fixture.
  base::testing::TempDir home_{"tolm-contentnode"};
  // Outlives the activities that sleep on it: they end in TearDown.
  base::ManualClock manualClock_;
  std::mutex exitMu_;
  std::vector<std::string> exits_;  // guarded by exitMu_
  // Has no deadline. Calls that may wait on the network wrap it in a CancelScope to put a limit on
  // them.
  base::Context ctx_ = base::Context::background();
};

TEST_F(ContentNodeTest, SuperNodeStartsReadyAloneWithItsRepository) {
  // Returns once the node has a local address, with an empty bootstrap list, so the expectations
  // below need no waiting.
  IpfsService().InitIpfs({}, kSwarmKey);
  EXPECT_EQ(monitoring::DataPlaneStatus.get(), "READY");
  EXPECT_TRUE(IpfsRepoOpen());
  EXPECT_EQ(IpfsRepoPath(), repo().string());
  EXPECT_EQ(GetIpfsNodeKey(), dataPlaneKey().nodeId);
  EXPECT_TRUE(exits().empty());

  EXPECT_EQ(base::testing::readFile(repo() / "swarm.key"), kSwarmKey);
  // The swarm key and the config with the node's identity must be readable by their owner alone.
  EXPECT_EQ(modeOf(repo() / "swarm.key"), 0600u);
  EXPECT_EQ(modeOf(repo() / "config"), 0600u);
  EXPECT_EQ(base::testing::readFile(repo() / "version"), "12");
  EXPECT_EQ(modeOf(repo()), 0750u);
  EXPECT_TRUE(fs::exists(repo() / "libp2p-resource-limit-overrides.json"));
  EXPECT_TRUE(fs::exists(repo() / "repo.lock"));

  auto cfg = nlohmann::json::parse(base::testing::readFile(repo() / "config"));
  EXPECT_EQ(cfg["Datastore"]["Spec"], datastoreSpec());
  EXPECT_EQ(cfg["Identity"]["PeerID"], dataPlaneKey().nodeId);
  EXPECT_EQ(cfg["Addresses"]["Swarm"], nlohmann::json::array({"/ip4/127.0.0.1/tcp/0"}));
  EXPECT_EQ(cfg["Addresses"]["NoAnnounce"].size(), 16u) << "loopback left out by the test-only setting";
  // One list does both jobs: the ranges that are not announced are also the ones the swarm
  // filters.
  EXPECT_EQ(cfg["Swarm"]["AddrFilters"], cfg["Addresses"]["NoAnnounce"]);
  EXPECT_EQ(cfg["Discovery"]["MDNS"]["Enabled"], false);
  EXPECT_EQ(cfg["Swarm"]["RelayClient"]["Enabled"], true);
  EXPECT_EQ(cfg["Swarm"]["EnableHolePunching"], true);
  EXPECT_EQ(cfg["Swarm"]["RelayService"]["Enabled"], true);
  EXPECT_EQ(cfg["Swarm"]["RelayService"]["MaxReservations"], 2048);
  EXPECT_EQ(cfg["Swarm"]["RelayService"]["MaxCircuits"], 192);
  EXPECT_EQ(cfg["Swarm"]["RelayService"]["MaxReservationsPerPeer"], 32);
  EXPECT_EQ(cfg["Swarm"]["RelayService"]["MaxReservationsPerIP"], 32);
  EXPECT_EQ(cfg["Swarm"]["RelayService"]["MaxReservationsPerASN"], 128);

  // The shared holders follow the node.
  EXPECT_EQ(shared::DataPlaneNodeTotalReachableAdvertisedAddrs.Get(), 1);
  EXPECT_EQ(shared::DataPlaneNodeConfiguredDhtMode.Get(), "Auto");
  // The subscription starts in the background: an event raised before it is not seen, so the
  // event is raised again until the holder shows it.
  auto& bus = IpfsNode()->host()->eventBus();
  EXPECT_TRUE(waitFor([&] {
    bus.emit(::p2p::EvtLocalReachabilityChanged{2});
    return shared::DataPlaneNodeNetworkReachability.Get() == "Private";
  }));
  // Raised once, unlike the event before it: the test takes the wait above as proof that the
  // background subscription is running.
  bus.emit(::p2p::EvtNATDeviceTypeChanged{1, 2});
  EXPECT_TRUE(waitFor([] { return shared::DataPlaneNodeNatDeviceType.Get() == "Symmetric"; }));
  // Read without waiting, so the test relies on the protocol being stored no later than the device
  // type awaited just above.
  EXPECT_EQ(shared::DataPlaneNodeNatTransportProtocol.Get(), "TCP");

  // A second start request changes nothing.
  const auto node = IpfsNode();
  // Different bootstrap peers and a different swarm key make a second start visible if it went
  // through. The same node pointer and the unchanged key file show that it stopped before touching
  // either.
  IpfsService().InitIpfs({"/ip4/127.0.0.1/tcp/1/p2p/" + dataPlaneKey().nodeId}, kOtherSwarmKey);
  EXPECT_EQ(IpfsNode(), node);
  EXPECT_EQ(base::testing::readFile(repo() / "swarm.key"), kSwarmKey);

  IpfsService().ShutDown();
  EXPECT_FALSE(fs::exists(repo() / "repo.lock")) << "the stop closes the repository";
}

TEST_F(ContentNodeTest, OverrideFileOnlyOnStorageAndSuperNodes) {
  configure("user");
  fs::create_directories(repo());
  // Planted before the start to show that a class without the override file removes an old one,
  // rather than merely not writing it.
  std::ofstream(repo() / "libp2p-resource-limit-overrides.json") << "{}";
  std::ofstream(repo() / "version") << "12";
  // A user node waits for peers: the start runs on a thread of its own and is cancelled at the end.
  std::thread start([] { IpfsService().InitIpfs({}, kSwarmKey); });
  // Once the node is published, the start has finished preparing the repository, so the override
  // file can be checked while InitIpfs is still waiting for peers.
  ASSERT_TRUE(waitFor([] { return IpfsNode() != nullptr; }));
  EXPECT_FALSE(fs::exists(repo() / "libp2p-resource-limit-overrides.json")) << "left by an earlier start";
  EXPECT_EQ(monitoring::DataPlaneStatus.get(), "STARTING");
  // Must come before the join: with no peers in sight the start would go on waiting, and this is
  // what cancels it.
  resetForTesting();
  start.join();
  EXPECT_EQ(monitoring::DataPlaneStatus.get(), "IDLE");
}

TEST_F(ContentNodeTest, AnUnusableSwarmKeyFailsTheStartBeforeAnythingIsWritten) {
  // Each text breaks the expected form in another way. In the second, the header is right but
  // "abcd" is 4 hex digits, 2 bytes where a key has 32.
  for (const char* key : {"", "/key/swarm/psk/1.0.0/\n/base16/\nabcd", "0000000000000000000000000000000000000000000000000000000000000000"}) {
    SCOPED_TRACE(key);
    // A start takes place once per process state, so the state is reset before each key. The list
    // of exits is not cleared, which is why the newest entry is the one examined.
    resetForTesting();
    IpfsService().InitIpfs({}, key);
    auto e = exits();
    ASSERT_FALSE(e.empty());
    EXPECT_THAT(e.back(), HasSubstr("swarm key"));
    // Neither file may exist: the key has to be checked before the repository is created, or a bad
    // key would leave a half-made repository behind.
    EXPECT_FALSE(fs::exists(repo() / "swarm.key"));
    EXPECT_FALSE(fs::exists(repo() / "config"));
    EXPECT_EQ(IpfsNode(), nullptr);
  }
}

TEST_F(ContentNodeTest, StorageNodeWaitsForFourDistinctPeersAndIgnoresAnotherSwarm) {
  configure("storage");
  // Three hosts in the right swarm plus the stranger give four bootstrap addresses but only three
  // peers that can count, one short of the four needed.
  std::vector<std::shared_ptr<::p2p::Host>> peers = {makeHost(), makeHost(), makeHost()};
  auto stranger = makeHost(kOtherSwarmKey);
  std::vector<std::string> bootstrap;
  for (auto& p : peers) bootstrap.push_back(addrOf(*p));
  bootstrap.push_back(addrOf(*stranger));

  // A storage node's InitIpfs blocks until its peers are there, so it runs on another thread while
  // the test watches its progress.
  auto started = std::async(std::launch::async, [&] { IpfsService().InitIpfs(bootstrap, kSwarmKey); });
  ASSERT_TRUE(waitFor([] {
    auto ids = getPeersIdOnly();
    // Before the node exists getPeersIdOnly gives an error, so the result is tested before its
    // size is read.
    return ids && ids->size() == 3;
  })) << "the three peers of the swarm are dialled";
  // A wait of zero seconds just asks for the state: "timeout" means that InitIpfs has not returned
  // yet.
  EXPECT_EQ(started.wait_for(0s), std::future_status::timeout) << "three peers are not enough";
  EXPECT_EQ(monitoring::DataPlaneStatus.get(), "STARTING");

  auto node = IpfsNode();
  auto fourth = makeHost();
  // Dialled from the fourth host's side, so the node sees one inbound connection beside the three
  // it opened itself. The counters and the "Inbound" direction checked below depend on this.
  ASSERT_TRUE(fourth->connect(ctx_, node->id(), node->host()->listenAddrs()));
  ASSERT_EQ(started.wait_for(20s), std::future_status::ready) << "the start ends with four peers";
  EXPECT_EQ(monitoring::DataPlaneStatus.get(), "READY");
  auto ids = getPeersIdOnly();
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 4u);
  EXPECT_FALSE(ids->contains(stranger->id().toBase58()));
  EXPECT_TRUE(stranger->connsToPeer(node->id()).empty());

  // The data-plane resource watcher is refreshed from the live node.
  shared::UpdateResourceWatcher();
  {
    // The watcher is itself the lock for its maps, so it is held shared while they are read. The
    // enclosing block releases it before the test goes on.
    std::shared_lock lock(shared::DataPlaneResourceWatcher);
    const auto& system = shared::DataPlaneResourceWatcher.SystemStats;
    ASSERT_TRUE(system.contains("conn-stats"));
    EXPECT_GE(system.at("conn-stats").at("NumConnsOutbound"), 3);
    EXPECT_GE(system.at("conn-stats").at("NumConnsInbound"), 1);
    ASSERT_TRUE(system.contains("system-limits"));
    EXPECT_GT(system.at("system-limits").at("MaxConnsInbound"), 0);
    // The value under "conn-stats" can hold more than one type. std::get throws if it is not the
    // map keyed by peer id, so a change of shape fails the test.
    const auto& peerConns = std::get<shared::CountersByKey>(shared::DataPlaneResourceWatcher.PeerStats.at("conn-stats"));
    EXPECT_TRUE(peerConns.contains(fourth->id().toBase58()));
  }

  // The peer list of the local API: connections with their texts.
  auto list = GetDataPlanePeers();
  auto it = std::find_if(list.begin(), list.end(), [&](auto& p) { return p.Peer == fourth->id().toBase58(); });
  ASSERT_NE(it, list.end());
  EXPECT_EQ(it->Connected, "Connected");
  ASSERT_EQ(it->Cons.size(), 1u);
  EXPECT_EQ(it->Cons[0].Direction, "Inbound");
  EXPECT_FALSE(it->Cons[0].Relayed);
  // Accepts both forms of duration text, such as "250ms" with a single unit and "1m3.5s" with
  // minutes, since the age of the connection depends on the speed of the run.
  EXPECT_THAT(it->Cons[0].Opened, ::testing::MatchesRegex("[0-9.]+(ns|µs|ms|s)|[0-9]+m[0-9.]+s"));
  EXPECT_EQ(it->Cons[0].Latency, "0s");
  for (auto& p : list) EXPECT_NE(p.Peer, dataPlaneKey().nodeId);

  for (auto& p : peers) p->close();
  fourth->close();
  stranger->close();
}

// Covers known values and values past both ends: 9 is above the highest value and -1 below the
// lowest, and both must give the fallback text rather than index outside a table.
TEST_F(ContentNodeTest, EnumerationTexts) {
  EXPECT_EQ(connectednessText(0), "NotConnected");
  EXPECT_EQ(connectednessText(3), "CannotConnect");
  EXPECT_EQ(connectednessText(9), "(unrecognized)");
  EXPECT_EQ(directionText(2), "Outbound");
  EXPECT_EQ(directionText(-1), "(unrecognized)");
}

TEST_F(ContentNodeTest, BlockOperationsOverTheThreeAreas) {
  std::map<std::string, int> timed;
  std::mutex timedMu;
  // The factory is called when a timed function begins, and the callable it returns runs when that
  // function ends, so the map counts finished calls. The name is captured by value because the
  // reference is gone by then. The lock is there because calls may end on different threads.
  installFunctionTimerFactory([&](const std::string& name, const std::string&) -> FunctionTimer {
    return [&, name] {
      std::lock_guard lock(timedMu);
      ++timed[name];
    };
  });
  IpfsService().InitIpfs({}, kSwarmKey);
  auto& ipfs = IpfsService();

  // AddBlock: a v1 raw id; the same bytes twice give the same id and one file.
  auto id = ipfs.AddBlock(ctx_, bytesOf("cached bytes"));
  ASSERT_TRUE(id) << id.error().text();
  // "b" is the multibase prefix of lower-case base32, so the text is a v1 id. A v0 sha2-256 id
  // would begin with "Qm".
  EXPECT_EQ(id->front(), 'b');
  auto cid = mf::Cid::parse(*id).value();
  EXPECT_TRUE(hasBlockFile("cache", cid));
  EXPECT_EQ(ipfs.AddBlock(ctx_, bytesOf("cached bytes")).value(), *id);
  {
    std::lock_guard lock(timedMu);
    // Two AddBlock calls each pass through AddBlockTo, which makes 2 and 2. The second finds the
    // block in the cache, so writing and announcing stay at 1.
    EXPECT_EQ(timed["ipfs.AddBlock"], 2);
    EXPECT_EQ(timed["ipfs.AddBlockTo"], 2);
    EXPECT_EQ(timed["ipfs.putBlock"], 1) << "the second add writes nothing";
    EXPECT_EQ(timed["ipfs.notifyNewBlocks"], 1);
  }

  // Into "/pin" as well, though "/cache" holds it.
  ASSERT_TRUE(ipfs.AddBlockTo(ctx_, kPinLocation, *id, bytesOf("cached bytes")));
  EXPECT_TRUE(hasBlockFile("blocks", cid));

  // Bytes that do not match the id are refused, nothing written.
  auto forgedId = ::ipfs::Block::raw(bytesOf("the real bytes")).cid();
  auto forged = ipfs.AddBlockTo(ctx_, kProxyLocation, forgedId.toString(), bytesOf("other bytes"));
  ASSERT_FALSE(forged);
  // The bytes are checked before the write, so a mismatch leaves no file in the area.
  EXPECT_TRUE(forged.error().is(::ipfs::ErrHashMismatch));
  EXPECT_FALSE(hasBlockFile("proxy", forgedId));

  // A block only in "/proxy" is read from there, under its v0 id as well.
  auto proxied = ::ipfs::Block::raw(bytesOf("proxied"));
  ASSERT_TRUE(ipfs.AddBlockTo(ctx_, kProxyLocation, proxied.cid().toString(), proxied.data()));
  // Same digest, other id version. The lookup goes by multihash and finds the file, while the
  // returned block carries the id that was asked for, not the one it was stored under.
  auto v0 = mf::Cid::v0(proxied.cid().hash()).value();
  auto got = ipfs.GetBlock(ctx_, v0.toString());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->data(), proxied.data());
  EXPECT_EQ(got->cid(), v0);
  EXPECT_FALSE(hasBlockFile("cache", proxied.cid())) << "a local read is not copied";

  // Locations other than the three are refused.
  for (int bad : {3, -1}) {
    auto add = ipfs.AddBlockTo(ctx_, bad, *id, bytesOf("cached bytes"));
    ASSERT_FALSE(add);
    EXPECT_EQ(add.error().text(), "No, we have no other blockstore location");
    auto del = ipfs.DeleteBlockFrom(ctx_, bad, *id);
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().text(), "No, we have no other blockstore location");
  }
  EXPECT_FALSE(ipfs.GetBlock(ctx_, "not a cid"));

  // A file put into "cache" by hand is not indexed: the cache does not delete it.
  auto stray = ::ipfs::Block::raw(bytesOf("stray"));
  // Bypasses the cache's index, so the file exists although the cache does not know it. Deletion
  // goes by the index and reports not found.
  writeBlockFile("cache", stray);
  auto strayDelete = ipfs.DeleteBlockFrom(ctx_, kCacheLocation, stray.cid().toString());
  ASSERT_FALSE(strayDelete);
  EXPECT_TRUE(strayDelete.error().is(::ipfs::ds::ErrNotFound));

  // DeleteBlockFrom takes one area; DeleteBlock every area that holds the block.
  ASSERT_TRUE(ipfs.DeleteBlockFrom(ctx_, kPinLocation, *id));
  EXPECT_FALSE(hasBlockFile("blocks", cid));
  EXPECT_TRUE(hasBlockFile("cache", cid));
  // Puts the block into a second area, so that DeleteBlock has copies in both "/cache" and
  // "/proxy" to remove and cannot pass by stopping at the first.
  ASSERT_TRUE(ipfs.AddBlockTo(ctx_, kProxyLocation, *id, bytesOf("cached bytes")));
  ASSERT_TRUE(ipfs.DeleteBlock(ctx_, *id));
  EXPECT_FALSE(hasBlockFile("cache", cid));
  EXPECT_FALSE(hasBlockFile("proxy", cid));
  auto again = ipfs.DeleteBlock(ctx_, *id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(::ipfs::ds::ErrNotFound));
  {
    std::lock_guard lock(timedMu);
    // Both delete functions count under this one name, failures included: 2 refused locations, 1
    // stray file, 1 unpin and 2 calls of DeleteBlock make 6.
    EXPECT_EQ(timed["ipfs.DeleteBlock"], 6);
  }

  // The counter of operations in progress.
  ipfs.IncrementBlockStoreIoOperationCount();
  ipfs.IncrementBlockStoreIoOperationCount();
  ipfs.DecrementBlockStoreIoOperationCount();
  // Two increments and one decrement leave 1, which also shows that the block operations above
  // left the counter at 0.
  EXPECT_EQ(ipfs.GetCurrentBlockStoreIoOperationCount(), 1);
  EXPECT_TRUE(ipfs.FindProvider("not a cid").value().empty());
}

TEST_F(ContentNodeTest, BlockOperationsNeedAStartedNode) {
  auto& ipfs = IpfsService();
  // The id is a valid one, so the failure comes from the absent node and not from parsing the
  // text.
  EXPECT_TRUE(ipfs.GetBlock(ctx_, ::ipfs::Block::raw(bytesOf("x")).cid().toString()).error().is(ErrNoNode));
  EXPECT_TRUE(ipfs.AddBlock(ctx_, bytesOf("x")).error().is(ErrNoNode));
  EXPECT_TRUE(GetPeers().error().is(ErrNoNode));
  // This function has no way to return an error, so without a node it gives an empty list.
  EXPECT_TRUE(GetDataPlanePeers().empty());
  ipfs.ShutDown();  // only logs
}

TEST_F(ContentNodeTest, AMissIsFetchedFromTheSwarmIntoTheCacheAndForgedBytesAreRefused) {
  IpfsService().InitIpfs({}, kSwarmKey);
  auto peer = makePeerNode(home_.path() / "peer");
  auto block = ::ipfs::Block::raw(bytesOf("held by another agent"));
  ASSERT_TRUE(peer->blockstore()->put(block));
  // Bytes stored under the id of other bytes, as a dishonest peer would serve them.
  auto claimed = ::ipfs::Block::raw(bytesOf("what the id names")).cid();
  // Pairs an id with bytes that do not hash to it. The peer's store accepts the pair, so the
  // mismatch has to be caught by the receiving node.
  ASSERT_TRUE(peer->blockstore()->put(::ipfs::Block(claimed, bytesOf("something else"))));

  ASSERT_TRUE(AttemptToConnectToIpfsPeer(peer->id().toBase58(), {nodeAddrOf(*peer)}));
  // The request above returns before the connection exists, so the test polls for the peer. An
  // error from getPeersIdOnly counts as an empty set and the polling goes on.
  ASSERT_TRUE(waitFor([&] { return getPeersIdOnly().value_or(std::set<std::string>{}).contains(peer->id().toBase58()); }));

  // A fetch from the swarm may wait for a provider for as long as its context lives, so it gets 20
  // seconds instead of the unlimited ctx_.
  base::CancelScope scope(ctx_, 20s);
  auto got = IpfsService().GetBlock(scope.ctx, block.cid().toString());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->data(), block.data());
  EXPECT_TRUE(hasBlockFile("cache", block.cid()));

  // No peer holds correct bytes for this id, so the shorter limit keeps a fetch that cannot
  // succeed from holding up the test.
  base::CancelScope shortScope(ctx_, 3s);
  auto bad = IpfsService().GetBlock(shortScope.ctx, claimed.toString());
  EXPECT_FALSE(bad);
  EXPECT_FALSE(hasBlockFile("cache", claimed));
  // Shows that the forged bytes did arrive and were rejected. Without this, the failure above
  // could also mean that the peer had sent nothing.
  EXPECT_GE(IpfsNode()->bitswap()->stats().blocksRefused, 1u);

  // Later reads come from the cache, without the peer.
  peer->stop();
  // Waits until the connection is gone, so the read that follows cannot be answered by the swarm.
  ASSERT_TRUE(waitFor([] { return GetPeers().value().empty(); }));
  auto local = IpfsService().GetBlock(ctx_, block.cid().toString());
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_EQ(local->data(), block.data());
}

// A local copy whose bytes no longer match its id (a damaged file) is never served: it is dropped
// from its area and the block fetched from the network as if it had been missing; a block that
// was pinned is pinned again, not cached.
TEST_F(ContentNodeTest, ADamagedLocalCopyIsDroppedAndFetchedAgain) {
  IpfsService().InitIpfs({}, kSwarmKey);
  auto peer = makePeerNode(home_.path() / "peer");
  auto block = ::ipfs::Block::raw(bytesOf("a shard with a good copy on the network"));
  ASSERT_TRUE(peer->blockstore()->put(block));
  auto damaged = block.data();
  // Flips a single bit. The length stays the same, so the damage shows only when the bytes are
  // hashed against the id.
  damaged[3] ^= 0x01;
  // "blocks" is the directory of the "/pin" area. The file is written directly because AddBlockTo
  // would refuse bytes that do not match.
  writeBlockFile("blocks", ::ipfs::Block(block.cid(), damaged));
  auto alone = ::ipfs::Block::raw(bytesOf("no other copy anywhere"));
  auto aloneDamaged = alone.data();
  aloneDamaged[0] ^= 0x80;
  writeBlockFile("blocks", ::ipfs::Block(alone.cid(), aloneDamaged));

  ASSERT_TRUE(AttemptToConnectToIpfsPeer(peer->id().toBase58(), {nodeAddrOf(*peer)}));
  ASSERT_TRUE(waitFor([&] { return getPeersIdOnly().value_or(std::set<std::string>{}).contains(peer->id().toBase58()); }));

  base::CancelScope scope(ctx_, 20s);
  auto got = IpfsService().GetBlock(scope.ctx, block.cid().toString());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->data(), block.data());
  // The new copy must go back to the area the damaged one came from. If it went to the cache like
  // an ordinary miss, the block would lose its pin and could be evicted.
  EXPECT_EQ(blockFileBytes("blocks", block.cid()), block.data()) << "the repaired block lost its pin";
  EXPECT_FALSE(hasBlockFile("cache", block.cid()));

  base::CancelScope shortScope(ctx_, 3s);
  auto none = IpfsService().GetBlock(shortScope.ctx, alone.cid().toString());
  EXPECT_FALSE(none) << "damaged bytes were served";
  // The damaged file is dropped even though no replacement could be fetched: a missing block can
  // be looked for again, while a bad file would stand in its place.
  EXPECT_FALSE(hasBlockFile("blocks", alone.cid()));
}

// Pinning a block whose copy in the area is damaged replaces that copy; an intact one is kept.
TEST_F(ContentNodeTest, PinningOverADamagedCopyReplacesIt) {
  IpfsService().InitIpfs({}, kSwarmKey);
  auto block = ::ipfs::Block::raw(bytesOf("pinned again by a later upload"));
  auto damaged = block.data();
  damaged[2] ^= 0x04;
  writeBlockFile("blocks", ::ipfs::Block(block.cid(), damaged));
  // The good bytes are on hand here, so no peer is needed. A check for the file's existence alone
  // would skip the write and leave the damaged copy in place.
  ASSERT_TRUE(IpfsService().AddBlockTo(ctx_, kPinLocation, block.cid().toString(), block.data()));
  EXPECT_EQ(blockFileBytes("blocks", block.cid()), block.data()) << "the damaged copy stayed";
  // Pinning once more over the copy that is now intact must succeed and leave the same bytes.
  ASSERT_TRUE(IpfsService().AddBlockTo(ctx_, kPinLocation, block.cid().toString(), block.data()));
  EXPECT_EQ(blockFileBytes("blocks", block.cid()), block.data());
}

// A damaged pinned copy is noticed where peers fetch it: the node serves no damaged bytes, drops
// the copy, fetches the block from another holder and pins it again, and the peer gets it.
TEST_F(ContentNodeTest, ADamagedPinnedCopyAskedForByAPeerIsRepaired) {
  IpfsService().InitIpfs({}, kSwarmKey);
  // One peer has the good copy and the other has none, so the damage is met while serving a
  // request and the repair has a source to fetch from.
  auto holder = makePeerNode(home_.path() / "holder");
  auto fetcher = makePeerNode(home_.path() / "fetcher");
  auto block = ::ipfs::Block::raw(bytesOf("a pinned shard whose file went bad"));
  ASSERT_TRUE(holder->blockstore()->put(block));
  auto damaged = block.data();
  damaged[5] ^= 0x20;
  writeBlockFile("blocks", ::ipfs::Block(block.cid(), damaged));
  for (const auto* peer : {&holder, &fetcher}) {
    ASSERT_TRUE(AttemptToConnectToIpfsPeer((*peer)->id().toBase58(), {nodeAddrOf(**peer)}));
    ASSERT_TRUE(waitFor([&] { return getPeersIdOnly().value_or(std::set<std::string>{}).contains((*peer)->id().toBase58()); }));
  }

  base::CancelScope scope(ctx_, 30s);
  // Asks through the fetcher's own bitswap, so the node's damaged file is read on the serving path
  // and not by a GetBlock call of the agent.
  auto got = fetcher->bitswap()->GetBlock(scope.ctx, block.cid());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(std::move(*got).release(), block.data());
  // The repair runs in the background and may finish after the fetcher has its block, so the file
  // is polled. A missing or half-written file compares unequal and the wait continues.
  EXPECT_TRUE(waitFor([&] { return blockFileBytes("blocks", block.cid()) == block.data(); }))
      << "the damaged pinned copy was not repaired";
  EXPECT_FALSE(hasBlockFile("cache", block.cid()));
}

TEST_F(ContentNodeTest, StoredBlocksAreAnnouncedAgainAndFound) {
  auto early = ::ipfs::Block::raw(bytesOf("pinned before the start"));
  // Written before the start, so InitIpfs has to accept a repository directory that already
  // contains a block file and must not discard it.
  writeBlockFile("blocks", early);
  IpfsService().InitIpfs({}, kSwarmKey);
  // Served from the pin area as it was found on disk.
  auto got = IpfsService().GetBlock(ctx_, early.cid().toString());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->data(), early.data());

  auto peer = makePeerNode(home_.path() / "peer");
  ASSERT_TRUE(peer->connect(ctx_, IpfsNode()->id(), IpfsNode()->host()->listenAddrs()));
  // Both DHTs need each other in their routing tables (after identify).
  ASSERT_TRUE(waitFor([&] {
    return IpfsNode()->dht()->dual()->lan()->routingTable().size() > 0 && peer->dht()->dual()->lan()->routingTable().size() > 0;
  }));
  // Called directly because the regular loop first announces a minute after the start. The result
  // counts successful announcements, so at least 1 shows that the pinned block was accepted by a
  // peer.
  EXPECT_GE(detail::reprovideStoredBlocks(ctx_, *IpfsNode(), IpfsRepoPath()), 1u);
  base::CancelScope scope(ctx_, 20s);
  // Looks the block up from the other node, asking for up to 5 providers, and so tests that the
  // announcement really travelled. The 20-second scope ends the collection if the search does not.
  auto providers = peer->dht()->dual()->FindProvidersAsync(scope.ctx, early.cid(), 5)->collect(scope.ctx);
  ASSERT_FALSE(providers.empty());
  EXPECT_EQ(providers[0].id, IpfsNode()->id());
  peer->stop();
}

TEST_F(ContentNodeTest, PublicAddressesAndConnectionRequests) {
  IpfsService().InitIpfs({}, kSwarmKey);
  auto maddrs = IpfsService().GetNodePublicMaddrs();
  ASSERT_TRUE(maddrs);
  ASSERT_EQ(maddrs->size(), 1u);
  EXPECT_THAT(maddrs->at(0), ::testing::StartsWith("/ip4/127.0.0.1/tcp/"));
  EXPECT_THAT(maddrs->at(0), ::testing::EndsWith("/p2p/" + dataPlaneKey().nodeId));

  auto peer = makeHost();
  const std::string id = peer->id().toBase58();
  struct Case {
    std::vector<std::string> addrs;
    std::string error;
  };
  // One case for each reason to refuse: not a multiaddress, no peer named, and a second address
  // naming another peer. In the last case the first address is valid, so the list must be checked
  // in full before anything is dialled.
  const Case refused[] = {
      {{"nonsense"}, "Unable to construct multiaddr object from string nonsense, error: "},
      {{"/ip4/127.0.0.1/tcp/4001"}, "Unable to generate AddrInfo from mAddr string"},
      {{addrOf(*peer), "/ip4/127.0.0.1/tcp/1/p2p/" + dataPlaneKey().nodeId}, "does not belong to peer"},
  };
  for (const auto& c : refused) {
    auto r = AttemptToConnectToIpfsPeer(id, c.addrs);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr(c.error));
  }
  EXPECT_TRUE(peer->connections().empty()) << "a refused request dials nobody";
  ASSERT_TRUE(AttemptToConnectToIpfsPeer(id, {addrOf(*peer)}));
  // Watched from the peer's side, since the request returns before its dial has finished.
  EXPECT_TRUE(waitFor([&] { return !peer->connsToPeer(IpfsNode()->id()).empty(); }));
  peer->close();
}

TEST_F(ContentNodeTest, DirectConnectionCheckThroughARelay) {
  configure("storage");
  // A relay and two peers with reservations on it (neither punches holes).
  auto relayHost = makeHost();
  ::p2p::relay::RelayHost relay(relayHost, {.service = true, .resources = {}, .client = false});
  auto relayedOnly = makeHost();
  auto both = makeHost();
  ::p2p::relay::RelayHost relayedOnlyClient(relayedOnly, {.service = false, .resources = {}, .client = true});
  ::p2p::relay::RelayHost bothClient(both, {.service = false, .resources = {}, .client = true});
  // A relay passes connections on to peers that hold a reservation with it, so both targets need
  // theirs before the node dials them through it.
  ASSERT_TRUE(relayedOnlyClient.reserve(ctx_, relayHost->id(), relayHost->listenAddrs()));
  ASSERT_TRUE(bothClient.reserve(ctx_, relayHost->id(), relayHost->listenAddrs()));
  // Four peers let the storage node finish its start.
  std::vector<std::shared_ptr<::p2p::Host>> others = {makeHost(), makeHost(), makeHost()};
  // The relay and the three other hosts make exactly the 4 distinct peers a storage node needs, so
  // InitIpfs can be called without a thread of its own. The two relayed targets are left out so
  // that no direct connection to them exists yet.
  std::vector<std::string> bootstrap = {addrOf(*relayHost)};
  for (auto& o : others) bootstrap.push_back(addrOf(*o));
  IpfsService().InitIpfs(bootstrap, kSwarmKey);
  ASSERT_EQ(monitoring::DataPlaneStatus.get(), "READY");
  ASSERT_NE(IpfsNode()->relay(), nullptr);
  // Builds the address of a circuit: the relay's address and id, "/p2p-circuit", then the id of
  // the target.
  auto circuitTo = [&](const ::p2p::Host& h) {
    return mf::Multiaddr::parse(addrOf(*relayHost) + "/p2p-circuit/p2p/" + h.id().toBase58()).value();
  };

  const std::string peer = relayedOnly->id().toBase58();
  ASSERT_TRUE(IpfsNode()->relay()->dial(ctx_, circuitTo(*relayedOnly)));
  // The cut-off time has already passed, so the call fails with the exact text checked below
  // instead of waiting.
  auto late = CheckIfConnectionToPeerIsDirect(std::chrono::system_clock::now() - 1s, peer);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(),
            "cut-off time reached before direct connection to peer " + peer + " was found/established");
  // With polls 100 ms apart, half a second gives the check several looks at the relayed
  // connection, and none of them may accept it.
  EXPECT_FALSE(CheckIfConnectionToPeerIsDirect(std::chrono::system_clock::now() + 500ms, peer))
      << "a relayed connection is not direct";
  auto list = GetDataPlanePeers();
  auto it = std::find_if(list.begin(), list.end(), [&](auto& p) { return p.Peer == peer; });
  ASSERT_NE(it, list.end());
  ASSERT_EQ(it->Cons.size(), 1u);
  EXPECT_TRUE(it->Cons[0].Relayed);
  EXPECT_TRUE(it->Cons[0].Transient);

  // One direct and one relayed connection: direct.
  ASSERT_TRUE(both->connect(ctx_, IpfsNode()->id(), IpfsNode()->host()->listenAddrs()));
  ASSERT_TRUE(IpfsNode()->relay()->dial(ctx_, circuitTo(*both)));
  // The relayed connection must exist beside the direct one. Otherwise the next check would not
  // show that one direct connection among several is enough.
  EXPECT_EQ(IpfsNode()->host()->connsToPeer(both->id()).size(), 2u);
  EXPECT_TRUE(CheckIfConnectionToPeerIsDirect(std::chrono::system_clock::now() + 10s, both->id().toBase58()));

  // The relay parts are closed before the hosts they run on.
  relayedOnlyClient.close();
  bothClient.close();
  relay.close();
  for (auto& o : others) o->close();
  relayedOnly->close();
  both->close();
  relayHost->close();
}

TEST_F(ContentNodeTest, StatusLoopEndsTheProcessWhenTheDataLocationGoesWhileReady) {
  base::ManualClock& clock = manualClock_;
  // Installed before the start, so that the status loop sleeps on this clock and its 5-second
  // rounds pass when the test advances it.
  base::setClockForTesting(&clock);
  // Shared with the status inputs, which stay installed until TearDown.
  auto limited = std::make_shared<std::atomic<bool>>(true);
  monitoring::installStatusInputs({[limited] { return limited->load(); }, [] { return std::string(); }});
  // The other inputs of the node-wide status are set to "READY", which leaves the data-plane
  // status and the limited flag to decide it.
  monitoring::MutableLayerStatus.set("READY");
  monitoring::ControlPlaneStatus.set("READY");
  monitoring::SpeedtestStatus.set("READY");
  IpfsService().InitIpfs({}, kSwarmKey);
  ASSERT_EQ(monitoring::GetStorageStatus(), "READY_LIMITED");

  // One tick of the 5-second loop, which sets the super node's status back to "READY". The clock
  // moves on until it has come (the loop may not be asleep yet when the clock first moves).
  auto advanceUntil = [&](const std::function<bool()>& done) {
    // Both waits run in real time while the loop's time is moved by hand. After each step of 5
    // seconds the loop gets 200 ms to act, and the condition is tested before the clock moves
    // again, so no step is taken once it holds.
    return waitFor([&] {
      if (done()) return true;
      clock.advance(5s);
      return waitFor(done, 200ms);
    });
  };
  auto tick = [&] {
    // Serves as a marker: the status can return to "READY" only through the loop's own update,
    // which proves that a round has run.
    monitoring::DataPlaneStatus.set("STARTING");
    return advanceUntil([] { return monitoring::DataPlaneStatus.get() == "READY"; });
  };
  ASSERT_TRUE(tick()) << ::testing::PrintToString(exits());
  fs::remove_all(dataLocation());
  // Two rounds pass with the data location gone, so the absence of an exit does not hang on a
  // round that had begun before the removal.
  ASSERT_TRUE(tick());
  ASSERT_TRUE(tick());
  EXPECT_TRUE(exits().empty()) << "READY_LIMITED does not need the local data";

  *limited = false;
  // tick() first sets the status to "STARTING", and the missing directory does not count until the
  // node-wide status is "READY". This round therefore brings "READY" back, and the one after it
  // finds the location gone.
  ASSERT_TRUE(tick());
  EXPECT_EQ(monitoring::GetStorageStatus(), "READY");
  ASSERT_TRUE(advanceUntil([&] { return !exits().empty(); })) << "the next tick ends the process";
  EXPECT_THAT(exits().at(0), HasSubstr("path specified for Datalocation: '" + dataLocation().string() + "' does not exist"));
}

TEST_F(ContentNodeTest, LivenessCheckOfTheDataLocationAndTheLock) {
  IpfsService().InitIpfs({}, kSwarmKey);
  // The check applies under "READY" alone, so the status is set directly here instead of through
  // the layers it is derived from.
  monitoring::SetStorageStatus("READY");
  EXPECT_TRUE(checkDataLocationAndLockFile());
  // The lock file gone (the node keeps its lock on the removed file).
  fs::remove(repo() / "repo.lock");
  // The data location still exists, so this failure comes from the lock file alone. The function
  // is called directly, without waiting for the status loop.
  auto noLock = checkDataLocationAndLockFile();
  ASSERT_FALSE(noLock);
  EXPECT_THAT(noLock.error().text(), HasSubstr("cannot find '" + repo().string() + "/repo.lock': '"));
  // The lock file is still gone. The change of status by itself makes the check pass.
  monitoring::SetStorageStatus("READY_LIMITED");
  EXPECT_TRUE(checkDataLocationAndLockFile());
}

}  // namespace
}  // namespace tolm::contentnode
