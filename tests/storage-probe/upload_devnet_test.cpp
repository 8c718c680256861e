// Many uploads on a local network of agents, through a user node's task queue: files posted at
// once run side by side and all end "SUCCESSFUL"; with a storage node frozen (SIGSTOP) while a
// file goes up, the chunks that fail and are cut again leave no shard file in the uploader's
// outgoing-block directory, and neither do the uploads before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "lib/base/random.h"
#include "tests/devnet/devnet.h"
#include "tests/storage-probe/devnet_probe_test.h"
#include "tests/storage-probe/probe_process_test.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

std::string writeRandomUploadFile(const fs::path& path, size_t size) {
  auto bytes = base::randomBytes(size);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return path.string();
}

// The shard files (CIDv1 raw, "bafk...") of the outgoing-block directory.
std::vector<std::string> outgoingShardFiles(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("bafk")) out.push_back(name);
  }
  return out;
}

// Resumes a frozen process whatever way the test ends.
struct ThawOnExit {
  pid_t pid = -1;
  ~ThawOnExit() {
    if (pid > 0) ::kill(pid, SIGCONT);
  }
};

TEST(UploadsOnDevnet, FilesPostedAtOnceRunSideBySideAndAFrozenNodeLeavesNoShardFiles) {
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

  storageprobe::ProbeProcess probe({}, env);
  auto ready = probe.next(240s);
  ASSERT_TRUE(ready && (*ready)["event"] == "ready") << "the probe did not get ready";
  const fs::path dataLocation = (*ready)["dataLocation"].get<std::string>();
  ASSERT_EQ(probe.ask({{"action", "identity"}, {"userId", "devnet-user"}, {"accountId", "devnet-account"}})["ok"], true);
  json volume;
  devnet::Devnet::waitUntil(
      [&] {
        volume = probe.ask({{"action", "volume"}, {"name", "Many"}, {"readKey", readKey}});
        return volume["ok"] == true;
      },
      180s);
  ASSERT_EQ(volume["ok"], true) << volume.dump();

  // Eight files at once, into one volume: more than one runs at a time, and every one ends
  // "SUCCESSFUL" (their commits take turns on the volume instead of failing on its lock).
  std::vector<std::string> ids;
  for (int i = 0; i < 8; i++) {
    const std::string file = writeRandomUploadFile(base / ("many-" + std::to_string(i) + ".bin"), 1u << 20);
    json created = probe.ask({{"action", "upload"}, {"file", file}, {"parentMid", volume["mid"]}, {"readKey", readKey}});
    ASSERT_EQ(created["ok"], true) << created.dump();
    ids.push_back(created["taskId"]);
  }
  size_t mostAtOnce = 0;
  std::set<std::string> ended;
  ASSERT_TRUE(devnet::Devnet::waitUntil(
      [&] {
        size_t running = 0;
        for (const auto& id : ids) {
          const json t = probe.ask({{"action", "task"}, {"taskId", id}});
          const std::string status = t.value("task", json::object()).value("Status", "");
          if (status == "IN_PROGRESS") running++;
          if (status == "SUCCESSFUL" || status == "FAILED") ended.insert(id);
        }
        mostAtOnce = std::max(mostAtOnce, running);
        return ended.size() == ids.size();
      },
      400s))
      << ended.size() << " of " << ids.size() << " uploads ended";
  for (const auto& id : ids) {
    const json t = probe.ask({{"action", "task"}, {"taskId", id}});
    EXPECT_EQ(t["task"]["Status"], "SUCCESSFUL") << t.dump();
  }
  EXPECT_GT(mostAtOnce, 1u) << "the uploads ran one after another";
  EXPECT_TRUE(devnet::Devnet::waitUntil([&] { return outgoingShardFiles(dataLocation / "tmpStorage").empty(); }, 30s))
      << outgoingShardFiles(dataLocation / "tmpStorage").size() << " shard files left by the uploads";

  // A storage node frozen while a file goes up: its shards only travel through proxies, the
  // chunks fail and are cut again for the peers left, and the file still ends "SUCCESSFUL".
  const std::string large = writeRandomUploadFile(base / "large.bin", 24u << 20);
  json created = probe.ask({{"action", "upload"}, {"file", large}, {"parentMid", volume["mid"]}, {"readKey", readKey}});
  ASSERT_EQ(created["ok"], true) << created.dump();
  const std::string frozenRun = created["taskId"];
  ASSERT_TRUE(devnet::Devnet::waitUntil([&] { return fs::exists(dataLocation / "uploadpoller" / frozenRun); }, 240s))
      << "the upload did not reach its chunk phase";
  const auto storageNodes = (*net)->nodesOf("storage");
  ASSERT_FALSE(storageNodes.empty());
  ThawOnExit thaw{storageNodes.front()->pid()};
  ASSERT_EQ(::kill(thaw.pid, SIGSTOP), 0);
  const json done = storageprobe::waitForTask(probe, frozenRun, 360s);
  ASSERT_EQ(done["task"]["Status"], "SUCCESSFUL") << done.dump();
  EXPECT_TRUE(devnet::Devnet::waitUntil([&] { return outgoingShardFiles(dataLocation / "tmpStorage").empty(); }, 30s))
      << outgoingShardFiles(dataLocation / "tmpStorage").size() << " shard files left after the frozen node's upload";
}

}  // namespace
