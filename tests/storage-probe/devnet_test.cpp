// storage-probe on a local network of agents: two probes start both planes as configured user
// nodes from the network's "tolmconfig.yaml"; a folder DAG one of them puts and places on the
// metadata peers is read by the other through the data swarm.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "src/config/config.h"
#include "src/config/keys.h"
#include "tests/devnet/devnet.h"
#include "tests/storage-probe/probe_process_test.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// A user node's home beside the network's: its own keys and ports, the network's tolmconfig.yaml.
std::map<std::string, std::string> userHome(const devnet::Devnet& net, const fs::path& home) {
  fs::create_directories(home / ".tolm");
  tolm::config::AgentConfigStruct c;
  c.Class = "user";
  auto cp = tolm::config::generateControlPlanePrivKeyAndNodeId();
  auto dp = tolm::config::generateDataPlanePrivKeyAndNodeId();
  EXPECT_TRUE(cp && dp);
  c.ControlPlaneListenAddress = "127.0.0.1";
  c.ControlPlaneListenTcpPort1 = *devnet::freePort();
  c.ControlPlanePrivateKey = cp->privateKey;
  c.ControlPlaneNodeId = cp->nodeId;
  c.DataPlaneListenAddress = "127.0.0.1";
  c.DataPlaneListenTcpPort1 = *devnet::freePort();
  c.DataPlanePrivateKey = dp->privateKey;
  c.DataPlaneNodeId = dp->nodeId;
  std::ofstream(home / ".tolm" / "config.yaml") << tolm::config::serializeConfigYaml(c);
  const auto storage = net.nodesOf("storage");
  EXPECT_FALSE(storage.empty());
  fs::copy_file(fs::path(storage.front()->home) / ".tolm" / "tolmconfig.yaml", home / ".tolm" / "tolmconfig.yaml");
  std::string platform = net.fakes().platform;
  if (platform.ends_with("/v1/")) platform.resize(platform.size() - 4);
  return {{"HOME", home.string()},
          {"TOLM_HOME", (home / ".tolm").string()},
          {"TOLM_ALLOW_LOCAL_ADDRESSES", "1"},
          {"TOLM_NAT_PORT_MAPPING", "off"},
          {"TOLM_PLATFORM_URL", platform},
          {"TOLM_EVENTS_URL", net.fakes().events},
          {"TOLM_HELPER_URL", net.fakes().helper},
          {"TOLM_SPEEDTEST_URL", net.fakes().speedtest},
          {"TOLM_API_SOCKET", (home / "api.sock").string()},
          {"TOLM_EVENTS_SOCKET", (home / "events.sock").string()}};
}

TEST(StorageProbeOnDevnet, AFolderDagOneProbePutsAndPlacesIsReadByASecond) {
  devnet::Options o;
  // Metadata goes to super nodes: placement needs four of them.
  o.super = 4;
  o.storage = 2;
  o.agentBinary = TOLM_AGENT_BINARY;
  o.fakesBinary = TOLM_FAKES_BINARY;
  auto net = devnet::Devnet::start(o);
  ASSERT_TRUE(net) << net.error().text();
  ASSERT_TRUE((*net)->waitReady(180s)) << "the network did not get ready";

  const fs::path base = (*net)->baseDir();
  storageprobe::ProbeProcess a({}, userHome(**net, base / "probe-a"));
  storageprobe::ProbeProcess b({}, userHome(**net, base / "probe-b"));
  auto readyA = a.next(240s);
  auto readyB = b.next(240s);
  ASSERT_TRUE(readyA && readyB) << "a probe did not get ready";
  ASSERT_EQ((*readyA)["event"], "ready") << readyA->dump();
  ASSERT_EQ((*readyB)["event"], "ready") << readyB->dump();
  EXPECT_EQ((*readyA)["status"], "READY");

  const json folder = {{"Name", "Shared"},
                       {"Version", 1},
                       {"Content", {{{"Mid", "ab"}, {"Version", 1}, {"Size", 9}, {"Type", "File"}, {"Name", "x.bin"}}}},
                       {"VolumeMid", "vol"}};
  json put = a.ask({{"action", "put-dag"}, {"kind", "folder"}, {"record", folder}, {"dedupKey", std::string(64, 'a')}});
  ASSERT_EQ(put["ok"], true) << put.dump();
  json placed = a.ask({{"action", "place"}, {"namespaceDags", {{{"Cid", put["cid"]}, {"Size", put["size"]}}}},
                       {"size", put["size"]}});
  ASSERT_EQ(placed["ok"], true) << placed.dump();
  EXPECT_EQ(a.finish(), 0);  // the block now lives on the metadata peers only
  json got = b.ask({{"action", "get-dag"}, {"kind", "folder"}, {"cid", put["cid"]}, {"key", put["key"]}});
  ASSERT_EQ(got["ok"], true) << got.dump();
  json expected = folder;
  expected["Type"] = "Directory";
  EXPECT_EQ(got["record"], expected);
}

}  // namespace
