// storage-probe on a local network of agents: two probes start both planes as configured user
// nodes from the network's "tolmconfig.yaml"; a folder DAG one of them puts and places on the
// metadata peers is read by the other through the data swarm. A probe uploading files through the
// task queue sees its task reach "SUCCESSFUL" with its progress events, and, killed part-way and
// started again on its home, resumes the task from its checkpoint; a storage node killed while a
// file goes up is left out and the file still ends "SUCCESSFUL" and reads back whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "src/config/config.h"
#include "src/config/keys.h"
#include "lib/base/random.h"
#include "tests/devnet/devnet.h"
#include "tests/storage-probe/devnet_probe_test.h"
#include "tests/storage-probe/probe_process_test.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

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
  storageprobe::ProbeProcess a({}, storageprobe::userHome(**net, base / "probe-a"));
  storageprobe::ProbeProcess b({}, storageprobe::userHome(**net, base / "probe-b"));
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
  // Right after the start the super nodes may not have published their metrics records yet, so
  // selection finds too few peers; a refused placement stores nothing and is asked again.
  json placed = storageprobe::askRetryingWhile(
      a, {{"action", "place"}, {"namespaceDags", {{{"Cid", put["cid"]}, {"Size", put["size"]}}}}, {"size", put["size"]}},
      "not_enough_peers");
  ASSERT_EQ(placed["ok"], true) << placed.dump();
  EXPECT_EQ(a.finish(), 0);  // the block now lives on the metadata peers only
  json got = b.ask({{"action", "get-dag"}, {"kind", "folder"}, {"cid", put["cid"]}, {"key", put["key"]}});
  ASSERT_EQ(got["ok"], true) << got.dump();
  json expected = folder;
  expected["Type"] = "Directory";
  EXPECT_EQ(got["record"], expected);
}

std::string writeRandomFile(const fs::path& path, size_t size) {
  auto bytes = base::randomBytes(size);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return path.string();
}

TEST(StorageProbeOnDevnet, AnUploadTaskEndsSuccessfulResumesAfterAKillAndOutlivesALostStorageNode) {
  devnet::Options o;
  o.super = 4;
  o.storage = 2;
  o.agentBinary = TOLM_AGENT_BINARY;
  o.fakesBinary = TOLM_FAKES_BINARY;
  auto net = devnet::Devnet::start(o);
  ASSERT_TRUE(net) << net.error().text();
  ASSERT_TRUE((*net)->waitReady(180s)) << "the network did not get ready";
  const fs::path base = (*net)->baseDir();
  const auto env = storageprobe::userHome(**net, base / "uploader");
  const std::string readKey(64, '7');
  const json identity = {{"action", "identity"}, {"userId", "devnet-user"}, {"accountId", "devnet-account"}};

  auto probe = std::make_unique<storageprobe::ProbeProcess>(std::vector<std::string>{}, env);
  auto ready = probe->next(240s);
  ASSERT_TRUE(ready) << "the probe did not get ready";
  ASSERT_EQ((*ready)["event"], "ready") << ready->dump();
  const fs::path dataLocation = (*ready)["dataLocation"].get<std::string>();
  // A task shows "SUCCESSFUL" just before its job closes and removes the checkpoint and the
  // outgoing blocks.
  auto checkpointAndBlocksCleared = [&](const std::string& task) {
    return devnet::Devnet::waitUntil(
        [&] {
          std::error_code ec;
          return !fs::exists(dataLocation / "uploadpoller" / task) && fs::is_empty(dataLocation / "tmpStorage", ec);
        },
        30s);
  };
  storageprobe::EventClient events(env.at("TOLM_EVENTS_SOCKET"));
  ASSERT_TRUE(events.connected()) << "the task-event socket does not accept";
  ASSERT_EQ(probe->ask(identity)["ok"], true);
  // Placement needs the network's peers to be known; until then the volume is asked for again.
  json volume;
  devnet::Devnet::waitUntil(
      [&] {
        volume = probe->ask({{"action", "volume"}, {"name", "Volume 1"}, {"readKey", readKey}});
        return volume["ok"] == true;
      },
      180s);
  ASSERT_EQ(volume["ok"], true) << volume.dump();

  // A few MiB end "SUCCESSFUL", every step shown on the event stream.
  const std::string small = writeRandomFile(base / "small.bin", 3u << 20);
  json created = probe->ask({{"action", "upload"}, {"file", small}, {"parentMid", volume["mid"]}, {"readKey", readKey}});
  ASSERT_EQ(created["ok"], true) << created.dump();
  const std::string id = created["taskId"];
  std::vector<json> seen;
  json done = storageprobe::waitForTask(*probe, id, 240s, [&] {
    for (auto& e : events.drain()) seen.push_back(e);
  });
  ASSERT_EQ(done["task"]["Status"], "SUCCESSFUL") << done.dump();
  EXPECT_EQ(done["task"]["Progress"], 100);
  ASSERT_TRUE(devnet::Devnet::waitUntil(
      [&] {
        for (auto& e : events.drain()) seen.push_back(e);
        return !seen.empty() && seen.back().value("Progress", 0) == 100;
      },
      30s))
      << "the last event did not show 100";
  std::vector<int> progress;
  for (const auto& e : seen) {
    if (e.value("Id", "") != id) continue;
    const int value = e.value("Progress", 0);
    if (progress.empty() || progress.back() != value) progress.push_back(value);
  }
  for (int step : {1, 2, 3, 98, 99, 100}) {
    EXPECT_NE(std::find(progress.begin(), progress.end(), step), progress.end()) << "no event with progress " << step;
  }
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << json(progress).dump();
  json record = probe->ask({{"action", "record"}, {"mid", done["task"]["FileMid"]}, {"readKey", readKey}});
  ASSERT_EQ(record["ok"], true) << record.dump();
  EXPECT_EQ(record["record"]["Type"], "FILE");
  EXPECT_EQ(record["record"]["Expiry"], 0) << "the final record has no expiry";
  EXPECT_TRUE(checkpointAndBlocksCleared(id)) << "the checkpoint or outgoing blocks of " << id << " were left";

  // Killed once its checkpoint is written, started again on its home: the task resumes.
  const std::string large = writeRandomFile(base / "large.bin", 24u << 20);
  created = probe->ask({{"action", "upload"}, {"file", large}, {"parentMid", volume["mid"]}, {"readKey", readKey}});
  ASSERT_EQ(created["ok"], true) << created.dump();
  const std::string second = created["taskId"];
  ASSERT_TRUE(devnet::Devnet::waitUntil([&] { return fs::exists(dataLocation / "uploadpoller" / second); }, 240s))
      << "no checkpoint was written";
  json before = probe->ask({{"action", "task"}, {"taskId", second}});
  const std::string fileMid = before["task"].value("FileMid", "");
  EXPECT_FALSE(fileMid.empty()) << before.dump();
  probe.reset();  // SIGKILL

  probe = std::make_unique<storageprobe::ProbeProcess>(std::vector<std::string>{}, env);
  ready = probe->next(240s);
  ASSERT_TRUE(ready && (*ready)["event"] == "ready") << "the restarted probe did not get ready";
  ASSERT_EQ(probe->ask(identity)["ok"], true);
  done = storageprobe::waitForTask(*probe, second, 400s);
  ASSERT_EQ(done["task"]["Status"], "SUCCESSFUL") << done.dump();
  EXPECT_EQ(done["task"]["FileMid"], fileMid) << "the resumed task kept its file record";
  EXPECT_TRUE(checkpointAndBlocksCleared(second)) << "the checkpoint or outgoing blocks of " << second << " were left";

  // A storage node killed once the chunks start moving: it leaves the upload, the shards it was
  // given go to the others, and the file reads back whole from the nodes left.
  const std::string third = writeRandomFile(base / "third.bin", 24u << 20);
  created = probe->ask({{"action", "upload"}, {"file", third}, {"parentMid", volume["mid"]}, {"readKey", readKey}});
  ASSERT_EQ(created["ok"], true) << created.dump();
  const std::string lost = created["taskId"];
  ASSERT_TRUE(devnet::Devnet::waitUntil([&] { return fs::exists(dataLocation / "uploadpoller" / lost); }, 240s))
      << "the upload did not reach its chunk phase";
  const auto storageNodes = (*net)->nodesOf("storage");
  ASSERT_FALSE(storageNodes.empty());
  ASSERT_EQ(::kill(storageNodes.front()->pid(), SIGKILL), 0);
  done = storageprobe::waitForTask(*probe, lost, 400s);
  ASSERT_EQ(done["task"]["Status"], "SUCCESSFUL") << done.dump();
  EXPECT_TRUE(checkpointAndBlocksCleared(lost)) << "the checkpoint or outgoing blocks of " << lost << " were left";
  const fs::path readBack = base / "third.read";
  json got = probe->ask({{"action", "download"}, {"mid", done["task"]["FileMid"]}, {"readKey", readKey},
                         {"output", readBack.string()}});
  ASSERT_EQ(got["ok"], true) << got.dump();
  std::ifstream a(third, std::ios::binary), b(readBack, std::ios::binary);
  const std::string original((std::istreambuf_iterator<char>(a)), {}), back((std::istreambuf_iterator<char>(b)), {});
  EXPECT_EQ(back.size(), original.size());
  EXPECT_TRUE(back == original) << "the file read back differs from the one uploaded";
}

}  // namespace
