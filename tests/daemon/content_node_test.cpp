// The content node of storage and super nodes as a whole: agents started as child processes on
// 127.0.0.1 (local addresses allowed, port mapping off) join a private swarm of p2p-probe peers
// named in "tolmconfig.yaml", report their data-plane status, serve stored blocks and stop on
// SIGTERM.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/testing/files.h"
#include "lib/multiformats/cid.h"
#include "lib/multiformats/multibase.h"
#include "tests/daemon/content_node.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace daemontest;
using nlohmann::json;

// Passed both as the "--token" argument and as TOLM_NODE_CLASS_TOKEN; one constant keeps the two
// equal.
const std::string kToken(64, 'a');
// Awaited by some tests and required to be absent by others. If the agent's wording changes, only
// the tests that wait for it fail; the absence checks would go on passing without testing
// anything.
const std::string kReady = "Self monitoring -- DataPlaneStatus is 'READY'!";

// Each test runs on its own fixture object, hence with a fresh agent home and probe directory. The
// agent reads its set-up from files under that home, so a test writes "config.yaml" and
// "tolmconfig.yaml" first and starts the agent afterwards.
class ContentNodeDaemon : public ::testing::Test {
 protected:
  harness::AgentOptions options(const std::string& nodeClass, bool allowLocal = true) const {
    harness::AgentOptions o;
    o.binary = TOLM_AGENT_BINARY;
    o.args = {"daemon", "--class", nodeClass, "--token", kToken};
    o.home = home_.path().string();
    o.env["TOLM_NODE_CLASS_TOKEN"] = kToken;
    o.env["TOLM_API_PORT"] = "0";
    o.env["TOLM_METRICS_PORT"] = "0";
    o.env["TOLM_NAT_PORT_MAPPING"] = "off";
    // No test here starts an identity provider; the address only has to be well formed and local.
    o.env["TOLM_IDENTITY_PROVIDER_HOST"] = "127.0.0.1:1";
    o.env["TOLM_PLATFORM_AUDIENCE"] = "https://platform.test";
    // When local addresses are not allowed the variable stays unset instead of being set to "0".
    if (allowLocal) o.env["TOLM_ALLOW_LOCAL_ADDRESSES"] = "1";
    return o;
  }
  std::string tolmPath() const { return (home_.path() / ".tolm").string(); }
  fs::path repo() const { return home_.path() / ".tolm" / "storage" / "ipfs"; }

  // The poll also ends when the agent has exited, so a crash fails the test at once and not after
  // the full timeout. The second search then decides: an exit without the text gives false, while
  // a text printed just before the exit still counts.
  static bool waitForOutput(harness::AgentProcess& a, const std::string& text, std::chrono::milliseconds timeout = 60s) {
    return waitUntil([&] { return a.stdoutText().find(text) != std::string::npos || a.wait(0ms).has_value(); }, timeout) &&
           a.stdoutText().find(text) != std::string::npos;
  }
  // ASSERT_TRUE needs a void function, so a missing line is recorded as a failure here and the
  // caller goes on with an empty ID.
  static std::string peerIdOf(harness::AgentProcess& a) {
    EXPECT_TRUE(waitForOutput(a, "IPFS node peer ID: ")) << a.stdoutText();
    return lineRest(a.stdoutText(), "IPFS node peer ID: ").value_or("");
  }

  // SIGTERM runs the clean-up once the agent serves; sent earlier, the default action ends it.
  static int stopCleanly(harness::AgentProcess& a) {
    // A node that never serves is recorded as a failure, yet the signal is still sent and the exit
    // status returned.
    if (auto serving = a.waitUntilServing(60s); !serving) ADD_FAILURE() << serving.error().text();
    return a.stop(SIGTERM);
  }

  // Fixture members outlive the locals of a test body, so both directory objects still exist while
  // the process handles are destroyed.
  base::testing::TempDir home_{"tolm-content-node"};
  // Kept apart from the agent's home, because every probe gets a home and a "swarm.key" of its
  // own.
  base::testing::TempDir probes_{"tolm-content-probes"};
};

mode_t modeOf(const fs::path& p) {
  // Zeroed so that a failed stat yields mode 0, which makes a comparison with 0600 fail for a
  // missing file.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Drops the file type bits: a regular file's 0100600 becomes 0600.
  return st.st_mode & 0777;
}

// The datastore specification every repository holds, written out here on its own.
json expectedSpec() {
  // The shard function names a block's directory after the two characters before the last one of
  // its key.
  auto flatfs = [](const char* path) {
    return json{{"type", "flatfs"}, {"path", path}, {"sync", true}, {"shardFunc", "/repo/flatfs/shard/v1/next-to-last/2"}};
  };
  // nlohmann::json turns a braced list into an object when every element is a pair starting with a
  // string, and into an array otherwise; so "mappings" is an object and "mounts" an array. The
  // order of the mounts therefore counts in the comparison, and "spaceAllowed" must be a string,
  // since a number would not compare equal.
  return json{
      {"type", "composite"},
      {"mappings", {{"/blocks", {"/pin", "/cache", "/proxy"}}}},
      {"child",
       {{"type", "mount"},
        {"mounts",
         {{{"mountpoint", "/"},
           {"type", "measure"},
           {"prefix", "leveldb.datastore"},
           {"child", {{"type", "levelds"}, {"path", "datastore"}, {"compression", "none"}}}},
          {{"mountpoint", "/pin"}, {"type", "measure"}, {"prefix", "blocks.pin"}, {"child", flatfs("blocks")}},
          {{"mountpoint", "/cache"},
           {"type", "measure"},
           {"prefix", "blocks.cache"},
           {"child", {{"type", "cache"}, {"spaceAllowed", "1000000000"}, {"child", flatfs("cache")}}}},
          {{"mountpoint", "/proxy"}, {"type", "measure"}, {"prefix", "blocks.proxy"}, {"child", flatfs("proxy")}}}}}}};
}

TEST_F(ContentNodeDaemon, StorageNodeWithFourPeersIsReadyAndServesItsPinnedBlocks) {
  auto peers = listeningProbes(probes_.path(), 4);
  ASSERT_TRUE(peers) << peers.error().text();
  // Kept for later: the port must turn up in the repository's swarm address, and the fetching
  // probe dials it.
  const int port = writeAgentConfig(tolmPath());
  writeTolmConfig(tolmPath(), peers->addrs);

  // A block pinned by an earlier run: a file in the "blocks" area.
  const std::string text = "pinned before this start";
  const auto cid = mf::Cid::v1(mf::codec::kRaw, mf::Multihash::sha2_256(std::vector<uint8_t>(text.begin(), text.end())));
  // The file name comes from the multihash alone, without the CID's version and codec.
  const std::string key = mf::base32Encode(cid.hash().bytes(), true);
  // Start at size - 3 and take two characters: a key ending in "WXYZ" goes into directory "XY", as
  // next-to-last/2 demands.
  fs::create_directories(repo() / "blocks" / key.substr(key.size() - 3, 2));
  // The temporary stream closes at the end of this statement, so the block is on file before the
  // agent starts.
  std::ofstream(repo() / "blocks" / key.substr(key.size() - 3, 2) / (key + ".data")) << text;
  // Left by an older start: the repository is initialised afresh all the same.
  std::ofstream(repo() / "version") << "12";

  auto agent = harness::AgentProcess::start(options("storage"));
  ASSERT_TRUE(agent) << agent.error().text();
  auto& a = **agent;
  ASSERT_TRUE(waitForOutput(a, kReady)) << a.stdoutText() << a.stderrText();
  const std::string out = a.stdoutText();
  for (const char* line :
       {"Starting IpfsService", "Initializing local IPFS repository and node...",
        "Local IPFS repository path: ", "Connecting to IPFS peers...",
        "At least 4 IPFS peers are connected! (currently connected: 4)",
        "IPFS node has at least 1 reachable advertised address! (currently: 1)",
        "Self monitoring -- Total Data Plane Peers: 4"}) {
    EXPECT_THAT(out, HasSubstr(line));
  }
  EXPECT_THAT(out, HasSubstr("Local IPFS repository path: " + repo().string()));
  const std::string peerId = peerIdOf(a);
  // The test wrote no such entry, so the agent must have added its own peer ID to the file.
  EXPECT_THAT(base::testing::readFile(tolmPath() + "/config.yaml"), HasSubstr("dataplanenodeid: " + peerId));
  // Checked from the probes' side. connectedTo looks once and does not wait, so this has to follow
  // the ready line.
  for (auto& p : peers->probes) EXPECT_TRUE(p->connectedTo(peerId)) << p->text();

  // The repository.
  auto config = json::parse(base::testing::readFile(repo() / "config"));
  EXPECT_EQ(config["Datastore"]["Spec"], expectedSpec());
  EXPECT_EQ(config["Bootstrap"], json(peers->addrs));
  EXPECT_EQ(config["Addresses"]["Swarm"], json::array({"/ip4/127.0.0.1/tcp/" + std::to_string(port)}));
  EXPECT_EQ(config["Swarm"]["RelayService"]["Enabled"], false);
  EXPECT_EQ(modeOf(repo() / "config"), 0600u);
  EXPECT_EQ(base::testing::readFile(repo() / "version"), "12");
  // An exact match, which also shows that the YAML escapes came out as real line breaks.
  EXPECT_EQ(base::testing::readFile(repo() / "swarm.key"), swarmKeyText());
  EXPECT_EQ(modeOf(repo() / "swarm.key"), 0600u);
  EXPECT_TRUE(fs::exists(repo() / "libp2p-resource-limit-overrides.json"));
  EXPECT_TRUE(fs::exists(repo() / "repo.lock"));

  // Another peer of the swarm fetches the pinned block.
  auto want = Probe::start(probes_.path() / "want",
                           {"dial", "/ip4/127.0.0.1/tcp/" + std::to_string(port) + "/p2p/" + peerId, "--want",
                            cid.toString()});
  ASSERT_TRUE(want) << want.error().text();
  // Accepts the event whatever its outcome, so a failed fetch ends the wait and is reported by the
  // check of "ok" below.
  auto got = (*want)->waitFor([](const json& e) { return e.value("event", "") == "want"; }, 60s);
  ASSERT_TRUE(got) << (*want)->text();
  EXPECT_TRUE(got->value("ok", false)) << got->dump();
  EXPECT_EQ(got->value("text", ""), text);

  EXPECT_EQ(stopCleanly(a), 0);
  // Other threads may still log between the exit handler's lines: they come in this order.
  const std::string stopped = a.stdoutText();
  const size_t shutting = stopped.find("Shutting down IPFS service...\n");
  ASSERT_NE(shutting, std::string::npos) << stopped;
  EXPECT_NE(stopped.find("IPFS service shut down successfully.\n", shutting), std::string::npos) << stopped;
}

TEST_F(ContentNodeDaemon, StorageNodeWithThreePeersKeepsWaitingAndAnotherSwarmNeverConnects) {
  auto peers = listeningProbes(probes_.path(), 3);
  ASSERT_TRUE(peers) << peers.error().text();
  // A directory of its own is needed: both sets number their probes from "probe0", and a shared
  // one would overwrite the first set's swarm key.
  auto stranger = listeningProbes(probes_.path() / "other", 1, kOtherSwarmKeyHex);
  ASSERT_TRUE(stranger) << stranger.error().text();
  writeAgentConfig(tolmPath());
  auto bootstrap = peers->addrs;
  // Four bootstrap entries now match the threshold of four, so the node could only get there by
  // counting the stranger.
  bootstrap.push_back(stranger->addrs[0]);
  writeTolmConfig(tolmPath(), bootstrap);

  auto agent = harness::AgentProcess::start(options("storage"));
  ASSERT_TRUE(agent) << agent.error().text();
  auto& a = **agent;
  const std::string waiting = "Waiting until at least 4 IPFS peers are connected... (currently connected: 3)";
  ASSERT_TRUE(waitForOutput(a, waiting)) << a.stdoutText();
  // The start keeps looking once a second; the stranger is dialled at every bootstrap round.
  ASSERT_TRUE(waitUntil([&] { return countOf(a.stdoutText(), waiting) >= 5; }, 60s)) << a.stdoutText();
  const std::string out = a.stdoutText();
  EXPECT_THAT(out, Not(HasSubstr("At least 4 IPFS peers are connected!")));
  EXPECT_THAT(out, Not(HasSubstr("(currently connected: 4)")));
  EXPECT_THAT(out, Not(HasSubstr(kReady)));
  EXPECT_FALSE(stranger->probes[0]->connectedTo(peerIdOf(a))) << stranger->probes[0]->text();

  // The exit must be clean even though the data plane never became ready.
  EXPECT_EQ(stopCleanly(a), 0);
  EXPECT_THAT(a.stdoutText(), HasSubstr("IPFS service shut down successfully.\n"));
}

TEST_F(ContentNodeDaemon, SuperNodeIsReadyAlone) {
  const int port = writeAgentConfig(tolmPath());
  writeTolmConfig(tolmPath(), {});
  auto agent = harness::AgentProcess::start(options("super"));
  ASSERT_TRUE(agent) << agent.error().text();
  auto& a = **agent;
  ASSERT_TRUE(waitForOutput(a, kReady)) << a.stdoutText() << a.stderrText();
  const std::string peerId = peerIdOf(a);
  // "{public_node_ip}" is literal text in the agent's output; only the port and the peer ID are
  // filled in.
  EXPECT_THAT(a.stdoutText(),
              HasSubstr("This node is a P2P IPFS bootstrap node, add the following bootstrap address in other node "
                        "configuration (IpfsBootstrapNodes key) to connect to it at agent startup: \"/ip4/{public_node_ip}/tcp/" +
                        std::to_string(port) + "/p2p/" + peerId + "\""));
  EXPECT_THAT(a.stdoutText(), Not(HasSubstr("Connecting to IPFS peers...")));
  EXPECT_THAT(a.stdoutText(), HasSubstr("Self monitoring -- Total Data Plane Peers: 0"));
  EXPECT_TRUE(fs::exists(repo() / "libp2p-resource-limit-overrides.json"));
  auto config = json::parse(base::testing::readFile(repo() / "config"));
  // The storage node's configuration has this switched off; the class decides.
  EXPECT_EQ(config["Swarm"]["RelayService"]["Enabled"], true);
  EXPECT_EQ(stopCleanly(a), 0);
  EXPECT_THAT(a.stdoutText(), HasSubstr("IPFS service shut down successfully.\n"));
}

TEST_F(ContentNodeDaemon, WithoutLocalAddressesASuperNodeKeepsWaitingForAnAddress) {
  writeAgentConfig(tolmPath());
  writeTolmConfig(tolmPath(), {});
  auto agent = harness::AgentProcess::start(options("super", /*allowLocal=*/false));
  ASSERT_TRUE(agent) << agent.error().text();
  auto& a = **agent;
  const std::string waiting = "Waiting until IPFS node has at least 1 reachable advertised address... (currently: 0)";
  // An agent that exits early ends the wait too; the count below then fails the test.
  ASSERT_TRUE(waitUntil([&] { return countOf(a.stdoutText(), waiting) >= 3 || a.wait(0ms); }, 60s)) << a.stdoutText();
  EXPECT_GE(countOf(a.stdoutText(), waiting), 3u) << a.stdoutText();
  EXPECT_THAT(a.stdoutText(), Not(HasSubstr(kReady)));
  // Readable although the node is still waiting: the configuration is written before an address is
  // found.
  auto config = json::parse(base::testing::readFile(repo() / "config"));
  EXPECT_EQ(config["Addresses"]["NoAnnounce"].size(), 18u);
  EXPECT_EQ(config["Addresses"]["NoAnnounce"][0], "/ip4/127.0.0.1/ipcidr/8");
  EXPECT_EQ(stopCleanly(a), 0);
}

TEST_F(ContentNodeDaemon, AnUnusableSwarmKeyEndsTheStart) {
  writeAgentConfig(tolmPath());
  fs::create_directories(tolmPath());
  // Written by hand because writeTolmConfig puts the "/key/swarm/psk/1.0.0/" header before any
  // key, and this value has to come without it.
  std::ofstream(tolmPath() + "/tolmconfig.yaml")
      << "controlplanesupernodes: []\ndataplanesupernodes: []\ndataplaneswarmkey: \"" << std::string(64, '0') << "\"\n";
  auto agent = harness::AgentProcess::start(options("storage"));
  ASSERT_TRUE(agent) << agent.error().text();
  // No signal is sent: the agent has to end by itself, with a status other than 0.
  auto status = (*agent)->wait(60s);
  ASSERT_TRUE(status) << (*agent)->stdoutText();
  EXPECT_NE(*status, 0);
  EXPECT_THAT((*agent)->stdoutText(), HasSubstr("ERROR"));
  EXPECT_THAT((*agent)->stdoutText(), HasSubstr("swarm key"));
  // The start must fail before it leaves a key or a configuration in the repository.
  EXPECT_FALSE(fs::exists(repo() / "swarm.key"));
  EXPECT_FALSE(fs::exists(repo() / "config"));
}

}  // namespace
