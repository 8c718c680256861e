// Downloads and namespace changes on a local network of agents: probe A creates a volume and
// uploads files of several sizes through the task queue, gives one a thumbnail, and changes the
// namespace (directories by name and path, listings by window, moves, a rename); once A has
// stopped, a fresh probe B reads every file whole and in windows, byte for byte, and the
// thumbnail of the renamed file, from the blocks the network holds; with the storage nodes that
// hold half of each chunk's shards stopped, a third probe still reads the large file identically.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <nlohmann/json.hpp>

#include "lib/base/random.h"
#include "src/config/config.h"
#include "src/config/keys.h"
#include "src/crypto/encoding.h"
#include "lib/multiformats/cid.h"
#include "lib/multiformats/multibase.h"
#include "tests/devnet/devnet.h"
#include "tests/storage-probe/devnet_probe_test.h"
#include "tests/storage-probe/probe_process_test.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using Probe = storageprobe::ProbeProcess;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Asks again while the answer is a failed placement of the change's blocks on the metadata peers
// (the change writes no record then, so asking again is safe); a busy network refuses some.
json askPlaced(Probe& p, const json& action) {
  return storageprobe::askRetryingWhile(p, action, "peers for metadata dissemination");
}

TEST(DownloadOnDevnet, FilesOneProbeUploadsAreReadByAnotherWholeAndInWindows) {
  devnet::Options o;
  o.super = 4;
  o.storage = 4;
  o.agentBinary = TOLM_AGENT_BINARY;
  o.fakesBinary = TOLM_FAKES_BINARY;
  auto net = devnet::Devnet::start(o);
  ASSERT_TRUE(net) << net.error().text();
  ASSERT_TRUE((*net)->waitReady(180s)) << "the network did not get ready";
  const fs::path base = (*net)->baseDir();
  const std::string readKey = tolm::crypto::hexEncode(base::randomBytes(32));

  auto a = std::make_unique<Probe>(std::vector<std::string>{}, storageprobe::userHome(**net, base / "probe-a"));
  auto readyA = a->next(240s);
  ASSERT_TRUE(readyA && (*readyA)["event"] == "ready") << "probe A did not get ready";
  ASSERT_EQ(a->ask({{"action", "identity"}, {"userId", "devnet-user"}, {"accountId", "devnet-account"}})["ok"], true);
  // The first placement waits until the control plane knows enough metadata peers.
  json volume;
  devnet::Devnet::waitUntil(
      [&] {
        volume = a->ask({{"action", "volume"}, {"name", "Volume 1"}, {"readKey", readKey}});
        return volume.value("ok", false);
      },
      120s);
  ASSERT_EQ(volume["ok"], true) << volume.dump();
  const std::string volumeMid = volume["mid"];

  struct Upload {
    std::string name;
    size_t size;
    std::string content, mid;
  };
  std::vector<Upload> files = {{"one.bin", 1, "", ""}, {"five.bin", 5u << 20, "", ""},
                               {"forty.bin", (40u << 20) + 3, "", ""}};
  for (auto& f : files) {
    const auto bytes = base::randomBytes(f.size);
    f.content.assign(bytes.begin(), bytes.end());
    std::ofstream(base / f.name, std::ios::binary) << f.content;
    json created = a->ask({{"action", "upload"}, {"file", (base / f.name).string()}, {"parentMid", volumeMid},
                           {"readKey", readKey}});
    ASSERT_EQ(created["ok"], true) << created.dump();
    json done = storageprobe::waitForTask(*a, created["taskId"], 400s);
    ASSERT_EQ(done["task"]["Status"], "SUCCESSFUL") << f.name << ": " << done.dump();
    f.mid = done["task"]["FileMid"];
  }

  // The namespace on A: a directory by name and by path, windows, moves and a rename.
  json docs = askPlaced(*a, {{"action", "mkdir"}, {"parent", volumeMid}, {"name", "Docs"}, {"readKey", readKey}});
  ASSERT_EQ(docs["ok"], true) << docs.dump();
  json inner = askPlaced(*a, {{"action", "mkdir"}, {"parent", volumeMid}, {"name", "Docs/Inner"}, {"readKey", readKey}});
  ASSERT_EQ(inner["ok"], true) << inner.dump();
  json window = a->ask({{"action", "ls"}, {"mid", volumeMid}, {"readKey", readKey}, {"limit", 2}, {"offset", 1}});
  ASSERT_EQ(window["ok"], true) << window.dump();
  EXPECT_EQ(window["total"], 4);
  ASSERT_EQ(window["entries"].size(), 2u);
  EXPECT_EQ(window["entries"][0]["Mid"], files[1].mid);
  ASSERT_EQ(askPlaced(*a, {{"action", "move"}, {"item", files[1].mid}, {"from", volumeMid}, {"to", inner["mid"]},
                    {"readKey", readKey}})["ok"],
            true);
  ASSERT_EQ(askPlaced(*a, {{"action", "move"}, {"item", files[1].mid}, {"from", inner["mid"]}, {"to", docs["mid"]},
                    {"readKey", readKey}})["ok"],
            true);
  const fs::path thumbnail = base / "thumb.png";
  const std::string preview = "preview of the five MiB file";
  std::ofstream(thumbnail, std::ios::binary) << preview;
  json put = a->ask({{"action", "thumbnail-put"}, {"mid", files[1].mid}, {"readKey", readKey}, {"file", thumbnail}});
  ASSERT_EQ(put["ok"], true) << put.dump();
  json renamed = askPlaced(*a, {{"action", "rename"}, {"item", files[1].mid}, {"parent", docs["mid"]},
                         {"name", "five-renamed.bin"}, {"readKey", readKey}});
  ASSERT_EQ(renamed["ok"], true) << renamed.dump();
  json inDocs = a->ask({{"action", "ls"}, {"mid", docs["mid"]}, {"readKey", readKey}});
  ASSERT_EQ(inDocs["entries"].size(), 2u) << inDocs.dump();
  EXPECT_EQ(inDocs["entries"][1]["Name"], "five-renamed.bin");
  json described = a->ask({{"action", "get-volume"}, {"mid", volumeMid}, {"readKey", readKey}});
  ASSERT_EQ(described["ok"], true) << described.dump();
  EXPECT_EQ(described["volume"]["Content"].size(), 3u);
  EXPECT_EQ(a->finish(), 0);  // from now on the blocks live on the network only

  Probe b({}, storageprobe::userHome(**net, base / "probe-b"));
  auto readyB = b.next(240s);
  ASSERT_TRUE(readyB && (*readyB)["event"] == "ready") << "probe B did not get ready";
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const fs::path out = base / ("read-" + f.name);
    json got = b.ask({{"action", "download"}, {"mid", f.mid}, {"readKey", readKey}, {"output", out.string()}});
    ASSERT_EQ(got["ok"], true) << got.dump();
    EXPECT_EQ(got["event"]["connectivityMode"], "READY");
    EXPECT_TRUE(slurp(out) == f.content) << "the bytes read differ from those uploaded";
    const int64_t chunks = got["event"]["nbChunks"];
    if (chunks >= 2) {
      const fs::path tail = base / ("tail-" + f.name);
      got = b.ask({{"action", "download"}, {"mid", f.mid}, {"readKey", readKey}, {"offset", chunks - 1},
                   {"limit", 5}, {"output", tail.string()}});
      ASSERT_EQ(got["ok"], true) << got.dump();
      EXPECT_TRUE(f.content.ends_with(slurp(tail))) << "the last chunk's bytes differ";
      EXPECT_FALSE(slurp(tail).empty());
    }
  }
  json thumbs = b.ask({{"action", "thumbnails"}, {"mids", {files[1].mid}}, {"readKey", readKey}});
  ASSERT_EQ(thumbs["ok"], true) << thumbs.dump();
  ASSERT_EQ(thumbs["thumbnails"].size(), 1u);
  EXPECT_EQ(thumbs["thumbnails"][0].value("thumbnail", ""),
            tolm::crypto::hexEncode(std::vector<uint8_t>(preview.begin(), preview.end())))
      << thumbs.dump();
  json layout = b.ask({{"action", "chunks"}, {"mid", files[2].mid}, {"readKey", readKey}});
  ASSERT_EQ(layout["ok"], true) << layout.dump();
  EXPECT_EQ(b.finish(), 0);  // its cache must not serve the reads below

  // Which nodes of the network hold each shard of the 40 MiB file (their block files are named by
  // the shard's multihash).
  const auto& nodes = (*net)->nodes();
  std::map<std::string, std::set<size_t>> holders;  // shard block file name -> node positions
  for (size_t i = 0; i < nodes.size(); ++i) {
    const fs::path blocks = fs::path(nodes[i]->home) / ".tolm" / "storage" / "ipfs" / "blocks";
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(blocks, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      holders[it->path().filename().string()].insert(i);
    }
  }
  auto fileOf = [](const std::string& cid) {
    return mf::base32Encode(mf::Cid::parse(cid)->hash().bytes(), true) + ".data";
  };
  // Shards of each chunk still held by a running node once `stopped` are down.
  auto reachable = [&](const json& chunk, const std::set<size_t>& stopped) {
    int n = 0;
    for (const auto& shard : chunk["shards"]) {
      for (size_t holder : holders[fileOf(shard)]) {
        if (!stopped.count(holder)) {
          ++n;
          break;
        }
      }
    }
    return n;
  };
  // Storage nodes only (the super nodes keep the network and the metadata): as many as can go
  // while every chunk keeps its data count of shards.
  std::vector<size_t> order;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i]->nodeClass == "storage") order.push_back(i);
  }
  std::set<size_t> stopped;
  size_t lost = 0;
  for (size_t candidate : order) {
    std::set<size_t> trial = stopped;
    trial.insert(candidate);
    bool readable = true;
    for (const auto& chunk : layout["chunks"]) readable = readable && reachable(chunk, trial) >= chunk["data"].get<int>();
    if (!readable) continue;
    stopped = trial;
  }
  for (const auto& chunk : layout["chunks"]) {
    lost = std::max(lost, chunk["shards"].size() - size_t(reachable(chunk, stopped)));
  }
  ASSERT_GT(lost, 0u) << "no node could be stopped without losing a chunk";
  for (size_t i : stopped) nodes[i]->process->stop();

  // A fresh probe (nothing cached) reads the file.
  auto readWith = [&](const std::string& name, const fs::path& out) {
    Probe c({}, storageprobe::userHome(**net, base / name));
    auto ready = c.next(240s);
    EXPECT_TRUE(ready && (*ready)["event"] == "ready") << "probe " << name << " did not get ready";
    json got = c.ask({{"action", "download"}, {"mid", files[2].mid}, {"readKey", readKey}, {"output", out.string()}});
    EXPECT_EQ(c.finish(), 0);
    return got;
  };
  const fs::path rebuilt = base / "rebuilt.bin";
  json got = readWith("probe-c", rebuilt);
  ASSERT_EQ(got["ok"], true) << got.dump();
  EXPECT_TRUE(slurp(rebuilt) == files[2].content) << "the bytes rebuilt from " << lost << " missing shards differ";
}

}  // namespace
