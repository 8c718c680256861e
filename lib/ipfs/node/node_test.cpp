#include "lib/ipfs/node/node.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace ipfs::node {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ipfs-node-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

constexpr const char* kSwarmKey =
    "/key/swarm/psk/1.0.0/\n/base16/\n0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";

std::unique_ptr<repo::Repo> makeRepo(const fs::path& dir, std::vector<std::string> bootstrap, std::vector<std::string> noAnnounce) {
  repo::Config c;
  c.setIdentity(p2p::crypto::PrivateKey::generateEd25519().value());
  c.datastoreSpec = {{"type", "mount"},
                     {"mounts",
                      {{{"mountpoint", "/"}, {"type", "levelds"}, {"path", "datastore"}, {"compression", "none"}},
                       {{"mountpoint", "/blocks"}, {"type", "flatfs"}, {"path", "blocks"}, {"sync", true},
                        {"shardFunc", "/repo/flatfs/shard/v1/next-to-last/2"}}}}};
  c.swarm = {"/ip4/127.0.0.1/tcp/0"};
  c.bootstrap = std::move(bootstrap);
  c.noAnnounce = std::move(noAnnounce);
  repo::DatastoreRegistry registry;
  EXPECT_TRUE(repo::init(dir, c, registry));
  std::ofstream(dir / "swarm.key") << kSwarmKey;
  return repo::Repo::open(dir, registry).value();
}

bool waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 300; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

TEST(Node, BootstrapsToItsPeersAndFetchesBlocksOverThePrivateSwarm) {
  auto saved = bootstrapConfig();
  BootstrapConfig fast = saved;
  fast.period = 100ms;
  setBootstrapConfig(fast);
  TempDir dir;
  auto a = Node::create(makeRepo(dir.path / "a", {}, {"/ip4/127.0.0.1/ipcidr/8"})).value();
  EXPECT_TRUE(a->localAddrs().empty()) << "loopback is in the no-announce ranges";
  auto listen = a->host()->listenAddrs().at(0).toString() + "/p2p/" + a->id().toString();
  auto b = Node::create(makeRepo(dir.path / "b", {listen}, {})).value();
  EXPECT_FALSE(b->localAddrs().empty());

  ASSERT_TRUE(waitFor([&] { return !b->swarmPeers().empty(); })) << "the bootstrap routine dials the bootstrap peer";
  EXPECT_EQ(b->swarmPeers()[0].peer, a->id());

  auto block = Block::raw({'n', 'o', 'd', 'e'});
  ASSERT_TRUE(a->blockstore()->put(block));
  EXPECT_TRUE(fs::exists(dir.path / "a" / "blocks"));
  base::CancelScope scope(base::Context::background(), 20s);
  auto cid = b->resolve("/ipfs/" + block.cid().toString());
  ASSERT_TRUE(cid);
  auto got = b->bitswap()->GetBlock(scope.ctx, *cid);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->data(), block.data());
  EXPECT_TRUE(b->blockstore()->has(block.cid()).value());

  EXPECT_FALSE(b->resolve("/ipns/example"));
  EXPECT_FALSE(b->resolve("/ipfs/notacid"));
  b->stop();
  EXPECT_FALSE(fs::exists(dir.path / "b" / "repo.lock")) << "stop closes the repository";
  a->stop();
  setBootstrapConfig(saved);
}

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
