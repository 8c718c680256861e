// Reads and namespace changes on one local network of agents, shared by the cases below, which run
// in the order they are written (the last one needs no agent, and the one before it stops some):
//  - a workspace's folder and files go through the trash, a restore, a deletion and an emptying,
//    with the records' expiries, the volume size and the data accounting read back from the
//    platform, and a send record's payload opened with its key;
//  - a file rewritten all along its upload fails it retriably, and its next run stores it whole;
//    a storage node frozen (SIGSTOP) during an upload leaves every chunk's shards pinned on
//    distinct nodes; a read with as many storage nodes frozen as the parity allows rebuilds the
//    file within a limit far below what waiting on them would take;
//  - probe A creates a volume, uploads files of several sizes through the task queue, gives one a
//    thumbnail and changes the namespace; once A has stopped, a fresh probe B reads every file
//    whole and in windows, byte for byte, and the thumbnail of the renamed file; with the storage
//    nodes that hold half of each chunk's shards stopped, a third probe still reads the large
//    file identically; with more nodes stopped, a fourth fails with the coder's error and writes
//    no output file;
//  - the same uploads, changes and reads by probes in limited connectivity, through the helper
//    fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <nlohmann/json.hpp>

#include "lib/base/random.h"
#include "lib/multiformats/cid.h"
#include "lib/multiformats/multibase.h"
#include "src/crypto/aes.h"
#include "src/crypto/encoding.h"
#include "tests/devnet/devnet.h"
#include "tests/storage-probe/devnet_probe_test.h"
#include "tests/storage-probe/probe_process_test.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using Probe = storageprobe::ProbeProcess;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Asks again while the answer is a failed placement of the change's blocks on the metadata peers
// (the change writes no record then, so asking again is safe); a busy network refuses some. In
// limited connectivity no answer says so, and this asks once.
json askPlaced(Probe& p, const json& action) {
  return storageprobe::askRetryingWhile(p, action, "peers for metadata dissemination");
}

struct Upload {
  std::string name;
  size_t size;
  std::string content, mid;
};

// The files both connectivity modes upload and read back.
std::vector<Upload> sampleFiles() {
  return {{"empty.bin", 0, "", ""},
          {"one.bin", 1, "", ""},
          {"five.bin", 5u << 20, "", ""},
          {"forty.bin", (40u << 20) + 3, "", ""}};
}
constexpr size_t kEmpty = 0, kFive = 2, kForty = 3;

// How long a probe's action may take (the test waits 30 s longer for its answer).
constexpr std::chrono::seconds kActionLimit{240};

class OnDevnet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    devnet::Options o;
    o.super = 4;  // metadata placement needs four of them
    o.storage = 4;
    o.agentBinary = TOLM_AGENT_BINARY;
    o.fakesBinary = TOLM_FAKES_BINARY;
    auto started = devnet::Devnet::start(o);
    if (!started) {
      startError = started.error().text();
      return;
    }
    if (auto ready = (*started)->waitReady(180s); !ready) {
      startError = "the network did not get ready: " + ready.error().text();
      return;
    }
    net = std::move(*started);
  }
  static void TearDownTestSuite() {
    lingering.reset();
    net.reset();
  }
  void SetUp() override { ASSERT_TRUE(net) << startError; }

  static fs::path base() { return net->baseDir(); }
  // A probe as a user node of the network (or, with --limited, beside it on the fakes alone),
  // ready to answer.
  static std::unique_ptr<Probe> probe(const std::string& name, bool limited = false,
                                      std::chrono::seconds actionLimit = kActionLimit) {
    // Eight agents and their probes share the machine with other tests: peers answer the
    // selection's metrics requests late, and a profile's key pairs take long to make.
    auto env = storageprobe::userHome(*net, base() / name,
                                      [](tolm::config::AgentConfigStruct& c) { c.PeerSelectionTimeout = 20; });
    env["STORAGE_PROBE_ACTION_SECONDS"] = std::to_string(actionLimit.count());
    auto p = std::make_unique<Probe>(limited ? std::vector<std::string>{"--limited"} : std::vector<std::string>{}, env);
    p->setAnswerTimeout(actionLimit + std::chrono::seconds(30));
    auto ready = p->next(240s);
    if (!ready || (*ready)["event"] != "ready") {
      ADD_FAILURE() << "probe " << name << " did not get ready: " << (ready ? ready->dump() : "no line");
      return nullptr;  // a write to its closed input would end the test binary
    }
    return p;
  }

  // Uploads each file into `parentMid` through the probe's task queue and notes its MID.
  static void uploadAll(Probe& p, const std::string& parentMid, const std::string& readKey,
                        std::vector<Upload>& files) {
    for (auto& f : files) {
      const auto bytes = base::randomBytes(f.size);
      f.content.assign(bytes.begin(), bytes.end());
      std::ofstream(base() / f.name, std::ios::binary) << f.content;
      json created = p.ask({{"action", "upload"}, {"file", (base() / f.name).string()}, {"parentMid", parentMid},
                            {"readKey", readKey}});
      ASSERT_EQ(created["ok"], true) << created.dump();
      json done = storageprobe::waitForTask(p, created["taskId"], 400s);
      ASSERT_EQ(done["task"]["Status"], "SUCCESSFUL") << f.name << ": " << done.dump();
      f.mid = done["task"]["FileMid"];
    }
  }

  // On A: a directory by name and by path, a window of the volume, two moves of the 5 MiB file
  // (into the inner folder, then up into Docs), its thumbnail and its rename.
  static void changeNamespace(Probe& a, const std::string& volumeMid, const std::string& readKey,
                              const std::vector<Upload>& files, const std::string& preview) {
    json docs = askPlaced(a, {{"action", "mkdir"}, {"parent", volumeMid}, {"name", "Docs"}, {"readKey", readKey}});
    ASSERT_EQ(docs["ok"], true) << docs.dump();
    json inner =
        askPlaced(a, {{"action", "mkdir"}, {"parent", volumeMid}, {"name", "Docs/Inner"}, {"readKey", readKey}});
    ASSERT_EQ(inner["ok"], true) << inner.dump();
    json window = a.ask({{"action", "ls"}, {"mid", volumeMid}, {"readKey", readKey}, {"limit", 2}, {"offset", 1}});
    ASSERT_EQ(window["ok"], true) << window.dump();
    EXPECT_EQ(window["total"], files.size() + 1);
    ASSERT_EQ(window["entries"].size(), 2u);
    EXPECT_EQ(window["entries"][0]["Mid"], files[1].mid);
    EXPECT_EQ(window["entries"][1]["Mid"], files[2].mid);
    const std::string five = files[kFive].mid;
    ASSERT_EQ(askPlaced(a, {{"action", "move"}, {"item", five}, {"from", volumeMid}, {"to", inner["mid"]},
                            {"readKey", readKey}})["ok"],
              true);
    ASSERT_EQ(askPlaced(a, {{"action", "move"}, {"item", five}, {"from", inner["mid"]}, {"to", docs["mid"]},
                            {"readKey", readKey}})["ok"],
              true);
    const fs::path thumbnail = base() / "thumb.png";
    std::ofstream(thumbnail, std::ios::binary) << preview;
    json put = a.ask({{"action", "thumbnail-put"}, {"mid", five}, {"readKey", readKey}, {"file", thumbnail}});
    ASSERT_EQ(put["ok"], true) << put.dump();
    json renamed = askPlaced(a, {{"action", "rename"}, {"item", five}, {"parent", docs["mid"]},
                                 {"name", "five-renamed.bin"}, {"readKey", readKey}});
    ASSERT_EQ(renamed["ok"], true) << renamed.dump();
    json inDocs = a.ask({{"action", "ls"}, {"mid", docs["mid"]}, {"readKey", readKey}});
    ASSERT_EQ(inDocs["entries"].size(), 2u) << inDocs.dump();
    EXPECT_EQ(inDocs["entries"][1]["Name"], "five-renamed.bin");
    json described = a.ask({{"action", "get-volume"}, {"mid", volumeMid}, {"readKey", readKey}});
    ASSERT_EQ(described["ok"], true) << described.dump();
    EXPECT_EQ(described["volume"]["Content"].size(), files.size()) << "the 5 MiB file left, Docs came";
  }

  // On B: every file whole and, when it has several chunks, its last chunk by window, each byte
  // for byte; the renamed file's thumbnail.
  static void readBack(Probe& b, const std::string& readKey, const std::vector<Upload>& files,
                       const std::string& preview, const std::string& mode) {
    for (const auto& f : files) {
      SCOPED_TRACE(f.name + " in " + mode);
      const fs::path out = base() / ("read-" + mode + "-" + f.name);
      json got = b.ask({{"action", "download"}, {"mid", f.mid}, {"readKey", readKey}, {"output", out.string()}});
      ASSERT_EQ(got["ok"], true) << got.dump();
      if (f.size > 0) {
        EXPECT_EQ(got["event"]["connectivityMode"], mode);
      }
      ASSERT_TRUE(fs::exists(out)) << "no output file";
      EXPECT_EQ(got["size"], f.size);
      EXPECT_TRUE(slurp(out) == f.content) << "the bytes read differ from those uploaded";
      const int64_t chunks = got["event"]["nbChunks"];
      if (chunks >= 2) {
        const fs::path tail = base() / ("tail-" + mode + "-" + f.name);
        got = b.ask({{"action", "download"}, {"mid", f.mid}, {"readKey", readKey}, {"offset", chunks - 1},
                     {"limit", 5}, {"output", tail.string()}});
        ASSERT_EQ(got["ok"], true) << got.dump();
        EXPECT_EQ(got["event"]["nbChunks"], 1);
        EXPECT_FALSE(slurp(tail).empty());
        EXPECT_TRUE(f.content.ends_with(slurp(tail))) << "the last chunk's bytes differ";
      }
    }
    json thumbs = b.ask({{"action", "thumbnails"}, {"mids", {files[kFive].mid}}, {"readKey", readKey}});
    ASSERT_EQ(thumbs["ok"], true) << thumbs.dump();
    ASSERT_EQ(thumbs["thumbnails"].size(), 1u);
    EXPECT_EQ(thumbs["thumbnails"][0].value("thumbnail", ""),
              tolm::crypto::hexEncode(std::vector<uint8_t>(preview.begin(), preview.end())))
        << thumbs.dump();
  }

  // Right after the start the super nodes may not have published their records yet, so peer
  // selection finds too few; a refused placement stores nothing and is asked again.
  static void waitForPlacement(Probe& p) {
    const json folder = {{"Name", "warm-up"}, {"Version", 1}, {"Content", json::array()}, {"VolumeMid", "none"}};
    json put = p.ask({{"action", "put-dag"}, {"kind", "folder"}, {"record", folder},
                      {"dedupKey", tolm::crypto::hexEncode(base::randomBytes(32))}});
    ASSERT_EQ(put["ok"], true) << put.dump();
    json placed = storageprobe::askRetryingWhile(
        p, {{"action", "place"}, {"namespaceDags", {{{"Cid", put["cid"]}, {"Size", put["size"]}}}}, {"size", put["size"]}},
        "not_enough_peers", 180s);
    ASSERT_EQ(placed["ok"], true) << placed.dump();
  }

  static inline std::unique_ptr<devnet::Devnet> net;
  static inline std::unique_ptr<Probe> lingering;
  static inline std::string startError = "the network did not start";
};

TEST_F(OnDevnet, AWorkspaceFolderGoesThroughTheTrashAndItsFilesAreDeletedAndSent) {
  auto p = probe("probe-workspace");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->ask({{"action", "identity"}, {"userId", "workspace-user"}, {"accountId", "devnet-workspace-account"}})["ok"],
            true);
  ASSERT_NO_FATAL_FAILURE(waitForPlacement(*p));
  json made = p->ask({{"action", "workspace-create"}, {"userId", "workspace-user"},
                      {"masterKey", tolm::crypto::hexEncode(base::randomBytes(32))}, {"volumeName", "Default Volume"}});
  ASSERT_EQ(made["ok"], true) << made.dump();
  // The new profile's account has no quota on the platform fake: the uploads' quota is checked on
  // the test account, while their sizes are charged to the account that owns the workspace (whose
  // accounting is unknown until the first change, so it starts at 0).
  ASSERT_EQ(p->ask({{"action", "identity"}, {"userId", "workspace-user"}, {"accountId", "devnet-workspace-account"}})["ok"],
            true);
  const std::string readKey = made["workspace"]["ReadKey"];
  const std::string volume = made["workspace"]["Volumes"][0]["Mid"];
  const std::string trash = made["workspace"]["Trash"]["Mid"];
  auto ask = [&](json action) {
    action["readKey"] = readKey;
    return p->ask(action);
  };
  auto recordOf = [&](const std::string& mid) {
    json r = ask({{"action", "record"}, {"mid", mid}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r.value("record", json::object());
  };
  auto expiries = [&](const std::vector<std::string>& mids) {
    std::vector<int64_t> out;
    for (const auto& mid : mids) out.push_back(recordOf(mid).value("Expiry", int64_t{-99}));
    return out;
  };
  auto accounting = [&] {
    json a = p->ask({{"action", "accounting"}, {"readKey", readKey}});
    EXPECT_EQ(a["ok"], true) << a.dump();
    return a.value("storageSize", int64_t{-1});
  };
  auto trashEntries = [&] {
    json viewed = ask({{"action", "view-trash"}, {"trash", trash}});
    EXPECT_EQ(viewed["ok"], true) << viewed.dump();
    return viewed.value("entries", json::array());
  };
  const int64_t startSize = recordOf(volume).value("Size", int64_t{-1});
  const int64_t startAccounting = accounting();

  json docs = askPlaced(*p, {{"action", "mkdir"}, {"parent", volume}, {"name", "Docs"}, {"readKey", readKey}});
  ASSERT_EQ(docs["ok"], true) << docs.dump();
  std::vector<Upload> inDocs = {{"report.bin", (12u << 20) + 5, "", ""}};
  ASSERT_NO_FATAL_FAILURE(uploadAll(*p, docs["mid"], readKey, inDocs));
  const int64_t size = int64_t(inDocs[0].size);
  const std::vector<std::string> items = {docs["mid"], inDocs[0].mid};
  EXPECT_EQ(recordOf(volume)["Size"], startSize + size);
  EXPECT_EQ(accounting(), startAccounting + size);

  // The send record lists the file's chunks in its DAG's order, under the derived key.
  json layout = ask({{"action", "chunks"}, {"mid", inDocs[0].mid}});
  ASSERT_EQ(layout["ok"], true) << layout.dump();
  const std::string derived = tolm::crypto::hexEncode(base::randomBytes(32));
  json sent = ask({{"action", "send-create"}, {"mid", inDocs[0].mid}, {"derivedKey", derived}, {"zeroKnowledge", true}});
  ASSERT_EQ(sent["ok"], true) << sent.dump();
  auto raw = tolm::crypto::base64Decode(sent["record"]["encryptedPayload"].get<std::string>());
  ASSERT_TRUE(raw) << "the payload is not Base64";
  auto plain = tolm::crypto::DecryptCipherData(*tolm::crypto::hexDecode(derived), *raw);
  ASSERT_TRUE(plain) << plain.error().text();
  json expected = {{"ChunkCIDs", json::array()}, {"BlockKeys", json::array()}};
  for (const auto& c : layout["chunks"]) {
    expected["ChunkCIDs"].push_back(c["chunkDag"]);
    expected["BlockKeys"].push_back(c["key"]);
  }
  EXPECT_GE(expected["ChunkCIDs"].size(), 2u);
  EXPECT_EQ(json::parse(std::string(plain->begin(), plain->end())), expected);

  // Trashed, viewed, restored: the folder's records are -1, then live again.
  const json trashDocs = {{"action", "trash"}, {"trash", trash}, {"item", docs["mid"]}, {"parent", volume},
                          {"path", "/Docs"}, {"volume", volume}};
  json moved = ask(trashDocs);
  ASSERT_EQ(moved["ok"], true) << moved.dump();
  EXPECT_EQ(expiries(items), (std::vector<int64_t>{-1, -1}));
  json entries = trashEntries();
  ASSERT_EQ(entries.size(), 1u) << entries.dump();
  EXPECT_EQ(entries[0]["Mid"], docs["mid"]);
  EXPECT_EQ(entries[0]["OriginalPath"], "/Docs");
  json restored = ask({{"action", "restore"}, {"trash", trash}, {"item", docs["mid"]}});
  ASSERT_EQ(restored["ok"], true) << restored.dump();
  EXPECT_EQ(restored["intoOriginalParent"], true);
  EXPECT_EQ(restored["target"], volume);
  EXPECT_EQ(expiries(items), (std::vector<int64_t>{0, 0}));
  EXPECT_TRUE(trashEntries().empty());
  json listed = ask({{"action", "ls"}, {"mid", volume}});
  ASSERT_EQ(listed["entries"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["entries"][0]["Mid"], docs["mid"]);

  // Trashed again and deleted: the records carry the deletion time; size and accounting are back.
  moved = ask(trashDocs);
  ASSERT_EQ(moved["ok"], true) << moved.dump();
  int64_t before = unixSeconds();
  json deleted = ask({{"action", "delete"}, {"trash", trash}, {"item", docs["mid"]}});
  ASSERT_EQ(deleted["ok"], true) << deleted.dump();
  int64_t after = unixSeconds();
  for (int64_t expiry : expiries(items)) {
    EXPECT_GE(expiry, before);
    EXPECT_LE(expiry, after);
  }
  EXPECT_TRUE(trashEntries().empty());
  EXPECT_EQ(recordOf(volume)["Size"], startSize);
  EXPECT_EQ(accounting(), startAccounting);

  // A file uploaded into the volume, trashed, and the trash emptied.
  std::vector<Upload> loose = {{"loose.bin", (1u << 20) + 9, "", ""}};
  ASSERT_NO_FATAL_FAILURE(uploadAll(*p, volume, readKey, loose));
  EXPECT_EQ(recordOf(volume)["Size"], startSize + int64_t(loose[0].size));
  moved = ask({{"action", "trash"}, {"trash", trash}, {"item", loose[0].mid}, {"parent", volume},
               {"path", "/loose.bin"}, {"volume", volume}});
  ASSERT_EQ(moved["ok"], true) << moved.dump();
  EXPECT_EQ(expiries({loose[0].mid}), (std::vector<int64_t>{-1}));
  before = unixSeconds();
  json emptied = ask({{"action", "empty-trash"}, {"trash", trash}});
  ASSERT_EQ(emptied["ok"], true) << emptied.dump();
  after = unixSeconds();
  const int64_t expiry = expiries({loose[0].mid})[0];
  EXPECT_GE(expiry, before);
  EXPECT_LE(expiry, after);
  EXPECT_TRUE(trashEntries().empty());
  EXPECT_EQ(recordOf(volume)["Size"], startSize);
  EXPECT_EQ(accounting(), startAccounting);
  // A user node that left stays in the network's directory for a while, and the next uploads
  // would pick it as a peer: this one stays until the network goes.
  lingering = std::move(p);
}

// A node stopped with SIGSTOP for the scope's life (SIGCONT at its end, whatever happens).
struct Frozen {
  std::vector<pid_t> pids;
  explicit Frozen(std::vector<pid_t> p) : pids(std::move(p)) {
    for (pid_t pid : pids) ::kill(pid, SIGSTOP);
  }
  ~Frozen() { thaw(); }
  void thaw() {
    for (pid_t pid : pids) ::kill(pid, SIGCONT);
    pids.clear();
  }
};

// Which nodes hold each block durably, by block file name (the multihash of the shard): the
// "/pin" area is the "blocks" directory ("/proxy" and "/cache" have directories of their own).
std::map<std::string, std::set<size_t>> pinnedHolders(const std::vector<std::unique_ptr<devnet::Node>>& nodes) {
  std::map<std::string, std::set<size_t>> holders;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const fs::path blocks = fs::path(nodes[i]->home) / ".tolm" / "storage" / "ipfs" / "blocks";
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(blocks, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      holders[it->path().filename().string()].insert(i);
    }
  }
  return holders;
}

// Whether each shard can be counted on a node of its own among those that pin it (a matching of
// shards to distinct nodes; extra copies elsewhere do not matter).
bool onDistinctNodes(const std::vector<std::set<size_t>>& holdersOfShard) {
  std::map<size_t, size_t> shardOn;  // node -> the shard counted on it
  std::function<bool(size_t, std::set<size_t>&)> place = [&](size_t shard, std::set<size_t>& seen) {
    for (size_t node : holdersOfShard[shard]) {
      if (!seen.insert(node).second) continue;
      auto it = shardOn.find(node);
      if (it == shardOn.end() || place(it->second, seen)) {
        shardOn[node] = shard;
        return true;
      }
    }
    return false;
  };
  for (size_t i = 0; i < holdersOfShard.size(); ++i) {
    std::set<size_t> seen;
    if (!place(i, seen)) return false;
  }
  return true;
}

std::string blockFileOf(const std::string& cid) {
  return mf::base32Encode(mf::Cid::parse(cid)->hash().bytes(), true) + ".data";
}

TEST_F(OnDevnet, AFileRewrittenDuringItsUploadIsNeverStoredMixed) {
  const std::string readKey = tolm::crypto::hexEncode(base::randomBytes(32));
  auto p = probe("probe-rewritten");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->ask({{"action", "identity"}, {"userId", "rewrite-user"}, {"accountId", "devnet-account"}})["ok"], true);
  ASSERT_NO_FATAL_FAILURE(waitForPlacement(*p));
  json volume = askPlaced(*p, {{"action", "volume"}, {"name", "Volume 1"}, {"readKey", readKey}});
  ASSERT_EQ(volume["ok"], true) << volume.dump();
  // 24 MiB in four chunks; while the upload runs, its first and last MiB are rewritten with a
  // new version every 100 ms, as an application saving the file would.
  const fs::path file = base() / "rewritten.bin";
  const size_t size = 24u << 20;
  {
    const auto bytes = base::randomBytes(size);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(size));
  }
  std::atomic<bool> rewriting{true};
  std::atomic<int> version{0};
  std::thread writer([&] {
    while (rewriting) {
      const std::string mark(1u << 20, char('A' + ++version % 26));
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f.write(mark.data(), std::streamsize(mark.size()));
      f.seekp(std::streamoff(size - mark.size()));
      f.write(mark.data(), std::streamsize(mark.size()));
      f.close();
      std::this_thread::sleep_for(100ms);
    }
  });
  struct Stop {
    std::atomic<bool>& flag;
    std::thread& t;
    ~Stop() {
      flag = false;
      if (t.joinable()) t.join();
    }
  } stop{rewriting, writer};
  json created = p->ask({{"action", "upload"}, {"file", file.string()}, {"parentMid", volume["mid"]}, {"readKey", readKey}});
  ASSERT_EQ(created["ok"], true) << created.dump();
  json last;
  devnet::Devnet::waitUntil(
      [&] {
        last = p->ask({{"action", "task"}, {"taskId", created["taskId"]}});
        const std::string status = last["task"].value("Status", "");
        return status == "SUCCESSFUL" || status == "FAILED";
      },
      300s);
  EXPECT_EQ(last["task"]["Status"], "FAILED") << "a file rewritten all along its upload was stored: " << last.dump();
  EXPECT_EQ(last["task"]["FailReason"], "RETRIABLE") << last.dump();
  EXPECT_EQ(last["task"]["ErrorMessage"], "file_changed_during_upload") << last.dump();

  // Once the file stays as it is, the task's next run stores it whole.
  rewriting = false;
  writer.join();
  const std::string final = slurp(file);
  json done = storageprobe::waitForTask(*p, created["taskId"], 400s);
  ASSERT_EQ(done["task"]["Status"], "SUCCESSFUL") << done.dump();
  EXPECT_EQ(done["task"]["ErrorMessage"], "") << "the earlier run's reason stayed";
  const fs::path out = base() / "rewritten-read.bin";
  json got = p->ask({{"action", "download"}, {"mid", done["task"]["FileMid"]}, {"readKey", readKey}, {"output", out}});
  ASSERT_EQ(got["ok"], true) << got.dump();
  EXPECT_TRUE(slurp(out) == final) << "the stored file is not the file as it was left";
  EXPECT_EQ(p->finish(), 0);
}

TEST_F(OnDevnet, AStorageNodeFrozenDuringAnUploadLeavesEveryChunkSpreadOverDistinctPeers) {
  const std::string readKey = tolm::crypto::hexEncode(base::randomBytes(32));
  auto p = probe("probe-frozen-upload");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->ask({{"action", "identity"}, {"userId", "frozen-user"}, {"accountId", "devnet-account"}})["ok"], true);
  ASSERT_NO_FATAL_FAILURE(waitForPlacement(*p));
  json volume = askPlaced(*p, {{"action", "volume"}, {"name", "Volume 1"}, {"readKey", readKey}});
  ASSERT_EQ(volume["ok"], true) << volume.dump();
  const fs::path file = base() / "frozen-upload.bin";
  const auto bytes = base::randomBytes(40u << 20);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  const auto storage = net->nodesOf("storage");
  ASSERT_FALSE(storage.empty());
  json created = p->ask({{"action", "upload"}, {"file", file.string()}, {"parentMid", volume["mid"]}, {"readKey", readKey}});
  ASSERT_EQ(created["ok"], true) << created.dump();
  // Frozen once the chunks go out, thawed once the upload has ended.
  json done;
  {
    devnet::Devnet::waitUntil(
        [&] { return p->ask({{"action", "task"}, {"taskId", created["taskId"]}})["task"].value("Step", "") == "CHUNK_UPLOAD"; },
        120s);
    Frozen frozen({storage[0]->pid()});
    done = storageprobe::waitForTask(*p, created["taskId"], 600s);
  }
  ASSERT_EQ(done["task"]["Status"], "SUCCESSFUL") << done.dump();
  json layout = p->ask({{"action", "chunks"}, {"mid", done["task"]["FileMid"]}, {"readKey", readKey}});
  ASSERT_EQ(layout["ok"], true) << layout.dump();
  // Every shard is pinned (not only held by a proxy), the data shards of each chunk on distinct
  // nodes and its parity shards on distinct nodes, as the placement spreads them.
  const auto holders = pinnedHolders(net->nodes());
  for (const auto& chunk : layout["chunks"]) {
    SCOPED_TRACE(chunk["mid"].get<std::string>());
    const size_t data = chunk["data"];
    std::vector<std::set<size_t>> dataHolders, parityHolders;
    for (size_t i = 0; i < chunk["shards"].size(); ++i) {
      auto it = holders.find(blockFileOf(chunk["shards"][i]));
      ASSERT_TRUE(it != holders.end() && !it->second.empty()) << "shard " << i << " is pinned nowhere";
      (i < data ? dataHolders : parityHolders).push_back(it->second);
    }
    EXPECT_TRUE(onDistinctNodes(dataHolders)) << "two data shards of the chunk stand on one node only";
    EXPECT_TRUE(onDistinctNodes(parityHolders)) << "two parity shards of the chunk stand on one node only";
  }
  const fs::path out = base() / "frozen-upload-read.bin";
  json got = p->ask({{"action", "download"}, {"mid", done["task"]["FileMid"]}, {"readKey", readKey}, {"output", out}});
  ASSERT_EQ(got["ok"], true) << got.dump();
  EXPECT_TRUE(slurp(out) == std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(p->finish(), 0);
}

TEST_F(OnDevnet, AReadWithAsManyNodesFrozenAsTheParityAllowsDoesNotWaitForThem) {
  const std::string readKey = tolm::crypto::hexEncode(base::randomBytes(32));
  std::string mid;
  std::string content;
  std::string warmUpMid;
  json layout;
  {
    auto a = probe("probe-degraded-a");
    ASSERT_TRUE(a);
    ASSERT_EQ(a->ask({{"action", "identity"}, {"userId", "degraded-user"}, {"accountId", "devnet-account"}})["ok"], true);
    ASSERT_NO_FATAL_FAILURE(waitForPlacement(*a));
    json volume = askPlaced(*a, {{"action", "volume"}, {"name", "Volume 1"}, {"readKey", readKey}});
    ASSERT_EQ(volume["ok"], true) << volume.dump();
    std::vector<Upload> files = {{"degraded.bin", 4u << 20, "", ""}, {"degraded-warm-up.bin", 4u << 20, "", ""}};
    ASSERT_NO_FATAL_FAILURE(uploadAll(*a, volume["mid"], readKey, files));
    mid = files[0].mid;
    content = files[0].content;
    warmUpMid = files[1].mid;
    layout = a->ask({{"action", "chunks"}, {"mid", mid}, {"readKey", readKey}});
    ASSERT_EQ(layout["ok"], true) << layout.dump();
    EXPECT_EQ(a->finish(), 0);  // its cache must not serve the read below
  }
  // Storage nodes frozen (they keep their connections but answer nothing) while every chunk
  // keeps its data count of shards on the others.
  const auto holders = pinnedHolders(net->nodes());
  const auto& nodes = net->nodes();
  auto readable = [&](const std::set<size_t>& frozen) {
    for (const auto& chunk : layout["chunks"]) {
      int n = 0;
      for (const auto& shard : chunk["shards"]) {
        auto it = holders.find(blockFileOf(shard));
        if (it == holders.end()) continue;
        for (size_t h : it->second) {
          if (!frozen.count(h)) {
            ++n;
            break;
          }
        }
      }
      if (n < chunk["data"].get<int>()) return false;
    }
    return true;
  };
  std::set<size_t> chosen;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i]->nodeClass != "storage") continue;
    std::set<size_t> trial = chosen;
    trial.insert(i);
    if (readable(trial)) chosen = trial;
  }
  ASSERT_FALSE(chosen.empty()) << "no node can be frozen without losing a chunk";
  // The reading probes get ready first (their start needs the network), then the nodes freeze: a
  // fresh one, and one that has read another file from every node before, so that the frozen
  // nodes are peers it knew as answering. Their reads must not wait on them: the action's limit
  // is far below what waiting would take.
  auto c = probe("probe-degraded-c", false, 60s);
  ASSERT_TRUE(c);
  auto warm = probe("probe-degraded-warm", false, 60s);
  ASSERT_TRUE(warm);
  const fs::path warmUpOut = base() / "degraded-warm-up-read.bin";
  json warmed = warm->ask({{"action", "download"}, {"mid", warmUpMid}, {"readKey", readKey}, {"output", warmUpOut}});
  ASSERT_EQ(warmed["ok"], true) << warmed.dump();
  std::vector<pid_t> pids;
  for (size_t i : chosen) pids.push_back(nodes[i]->pid());
  Frozen frozen(pids);
  for (auto* reader : {c.get(), warm.get()}) {
    SCOPED_TRACE(reader == c.get() ? "fresh reader" : "reader that has read from the frozen nodes");
    const fs::path out = base() / (reader == c.get() ? "degraded-read.bin" : "degraded-warm-read.bin");
    json got = reader->ask({{"action", "download"}, {"mid", mid}, {"readKey", readKey}, {"output", out}});
    ASSERT_EQ(got["ok"], true) << got.dump();
    EXPECT_TRUE(slurp(out) == content) << "the bytes rebuilt with " << chosen.size() << " nodes frozen differ";
  }
  frozen.thaw();
  EXPECT_EQ(c->finish(), 0);
  EXPECT_EQ(warm->finish(), 0);
}

// Every copy of a block file on the nodes' disks (any area), overwritten with other bytes of the
// same length.
void damageEverywhere(const std::vector<std::unique_ptr<devnet::Node>>& nodes, const std::string& cid) {
  const std::string file = blockFileOf(cid);
  for (const auto& node : nodes) {
    const fs::path ipfs = fs::path(node->home) / ".tolm" / "storage" / "ipfs";
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(ipfs, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file() || it->path().filename() != file) continue;
      std::string bytes = slurp(it->path());
      for (auto& b : bytes) b = static_cast<char>(~b);
      std::ofstream(it->path(), std::ios::binary | std::ios::trunc) << bytes;
    }
  }
}

// Forty reads at once of a file with too few intact shards left (the others damaged on every
// disk) end with an error at the fetch deadline, and a read of an intact file beside them, whose
// shards the reader holds from an earlier read, is not held up: the action's limit (75 s) is far
// below what waiting behind the damaged reads' fetches took (144-195 s).
TEST_F(OnDevnet, ReadsOfAFileThatCannotBeRebuiltHoldUpNoOtherRead) {
  const std::string readKey = tolm::crypto::hexEncode(base::randomBytes(32));
  std::vector<Upload> files = {{"damaged.bin", 4u << 20, "", ""}, {"intact.bin", 4u << 20, "", ""}};
  json layout;
  {
    auto a = probe("probe-damaged-a");
    ASSERT_TRUE(a);
    ASSERT_EQ(a->ask({{"action", "identity"}, {"userId", "damaged-user"}, {"accountId", "devnet-account"}})["ok"], true);
    ASSERT_NO_FATAL_FAILURE(waitForPlacement(*a));
    json volume = askPlaced(*a, {{"action", "volume"}, {"name", "Volume 1"}, {"readKey", readKey}});
    ASSERT_EQ(volume["ok"], true) << volume.dump();
    ASSERT_NO_FATAL_FAILURE(uploadAll(*a, volume["mid"], readKey, files));
    layout = a->ask({{"action", "chunks"}, {"mid", files[0].mid}, {"readKey", readKey}});
    ASSERT_EQ(layout["ok"], true) << layout.dump();
    EXPECT_EQ(a->finish(), 0);  // its cache must not serve the reads below
  }
  for (const auto& chunk : layout["chunks"]) {
    const size_t parity = chunk["parity"];
    for (size_t i = 0; i <= parity && i < chunk["shards"].size(); ++i) damageEverywhere(net->nodes(), chunk["shards"][i]);
  }
  auto r = probe("probe-damaged-reader", false, 75s);
  ASSERT_TRUE(r);
  const fs::path first = base() / "intact-first-read.bin";
  json warmed = r->ask({{"action", "download"}, {"mid", files[1].mid}, {"readKey", readKey}, {"output", first}});
  ASSERT_EQ(warmed["ok"], true) << warmed.dump();
  json reads = json::array();
  for (int i = 0; i < 40; ++i) {
    reads.push_back({{"mid", files[0].mid}, {"output", (base() / ("damaged-read-" + std::to_string(i))).string()}});
  }
  const fs::path intactOut = base() / "intact-beside-damaged.bin";
  reads.push_back({{"mid", files[1].mid}, {"output", intactOut.string()}});
  json got = r->ask({{"action", "downloads"}, {"readKey", readKey}, {"reads", reads}});
  ASSERT_EQ(got["ok"], true) << got.dump();
  ASSERT_EQ(got["reads"].size(), reads.size());
  for (size_t i = 0; i + 1 < reads.size(); ++i) {
    EXPECT_EQ(got["reads"][i]["ok"], false) << "damaged read " << i << ": " << got["reads"][i].dump();
    EXPECT_THAT(got["reads"][i].value("error", ""), HasSubstr("too few shards")) << got["reads"][i].dump();
  }
  const json& intact = got["reads"].back();
  ASSERT_EQ(intact["ok"], true) << intact.dump();
  EXPECT_TRUE(slurp(intactOut) == files[1].content);
  EXPECT_EQ(r->finish(), 0);
}

// With every node that holds a file's blocks silent (SIGSTOP), the reads that need them besides
// the content (the metadata, the thumbnail, the folder listing) fail with an error within the
// bound of a content read, as the content read does, instead of waiting as long as the client
// does: the probe's action limit (150 s) is far above what the bound gives them.
TEST_F(OnDevnet, ReadsOfMetadataThumbnailsAndListingsEndAtTheFetchDeadlineWhenTheHoldersAreSilent) {
  const std::string readKey = tolm::crypto::hexEncode(base::randomBytes(32));
  std::vector<Upload> files = {{"silent.bin", 1u << 20, "", ""}};
  std::string folder;
  {
    auto a = probe("probe-silent-a");
    ASSERT_TRUE(a);
    ASSERT_EQ(a->ask({{"action", "identity"}, {"userId", "silent-user"}, {"accountId", "devnet-account"}})["ok"], true);
    ASSERT_NO_FATAL_FAILURE(waitForPlacement(*a));
    json volume = askPlaced(*a, {{"action", "volume"}, {"name", "Volume 1"}, {"readKey", readKey}});
    ASSERT_EQ(volume["ok"], true) << volume.dump();
    json docs = askPlaced(*a, {{"action", "mkdir"}, {"parent", volume["mid"]}, {"name", "Silent"}, {"readKey", readKey}});
    ASSERT_EQ(docs["ok"], true) << docs.dump();
    folder = docs["mid"];
    ASSERT_NO_FATAL_FAILURE(uploadAll(*a, folder, readKey, files));
    const fs::path thumbnail = base() / "silent-thumb.png";
    std::ofstream(thumbnail, std::ios::binary) << std::string(2000, 'p');
    json put = a->ask({{"action", "thumbnail-put"}, {"mid", files[0].mid}, {"readKey", readKey}, {"file", thumbnail}});
    ASSERT_EQ(put["ok"], true) << put.dump();
    EXPECT_EQ(a->finish(), 0);
  }
  auto r = probe("probe-silent-reader", false, 150s);
  ASSERT_TRUE(r);
  std::vector<pid_t> pids;
  for (const auto& node : net->nodes()) pids.push_back(node->pid());
  Frozen frozen(pids);
  const json asks[] = {
      {{"action", "file-dag"}, {"mid", files[0].mid}, {"readKey", readKey}},
      {{"action", "thumbnails"}, {"mids", {files[0].mid}}, {"readKey", readKey}},
      {{"action", "ls"}, {"mid", folder}, {"readKey", readKey}},
      {{"action", "download"}, {"mid", files[0].mid}, {"readKey", readKey}, {"output", (base() / "silent-read.bin").string()}},
  };
  for (const auto& ask : asks) {
    SCOPED_TRACE(ask["action"].get<std::string>());
    const auto start = std::chrono::steady_clock::now();
    json got = r->ask(ask);
    const auto took = std::chrono::steady_clock::now() - start;
    if (ask["action"] == "thumbnails") {
      ASSERT_EQ(got["ok"], true) << got.dump();
      ASSERT_EQ(got["thumbnails"].size(), 1u) << got.dump();
      EXPECT_NE(got["thumbnails"][0].value("error", ""), "") << got.dump();
    } else {
      EXPECT_EQ(got["ok"], false) << got.dump();
    }
    // Within two block fetch deadlines (a DAG, then the shards) and what the answer takes.
    EXPECT_LT(took, 100s) << "the read waited on the silent holders: " << got.dump();
  }
  frozen.thaw();
  EXPECT_EQ(r->finish(), 0);
}

TEST_F(OnDevnet, FilesOneProbeUploadsAreReadByAnotherWholeAndInWindowsUntilTooFewShardsAreLeft) {
  const std::string readKey = tolm::crypto::hexEncode(base::randomBytes(32));
  auto a = probe("probe-a");
  ASSERT_TRUE(a);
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
  std::vector<Upload> files = sampleFiles();
  ASSERT_NO_FATAL_FAILURE(uploadAll(*a, volumeMid, readKey, files));
  const std::string preview = "preview of the five MiB file";
  ASSERT_NO_FATAL_FAILURE(changeNamespace(*a, volumeMid, readKey, files, preview));
  EXPECT_EQ(a->finish(), 0);  // from now on the blocks live on the network only

  const json empty = files[kEmpty].mid;
  const Upload& forty = files[kForty];
  json layout;
  {
    auto b = probe("probe-b");
    ASSERT_TRUE(b);
    ASSERT_NO_FATAL_FAILURE(readBack(*b, readKey, files, preview, "READY"));
    layout = b->ask({{"action", "chunks"}, {"mid", forty.mid}, {"readKey", readKey}});
    ASSERT_EQ(layout["ok"], true) << layout.dump();
    EXPECT_EQ(b->finish(), 0);  // its cache must not serve the reads below
  }

  // Which nodes of the network hold each shard of the 40 MiB file (their block files are named by
  // the shard's multihash).
  const auto& nodes = net->nodes();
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
  auto readable = [&](const std::set<size_t>& stopped) {
    for (const auto& chunk : layout["chunks"]) {
      if (reachable(chunk, stopped) < chunk["data"].get<int>()) return false;
    }
    return true;
  };
  // Storage nodes only (the super nodes keep the network and the metadata): as many as can go
  // while every chunk keeps its data count of shards.
  std::set<size_t> stopped;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i]->nodeClass != "storage") continue;
    std::set<size_t> trial = stopped;
    trial.insert(i);
    if (readable(trial)) stopped = trial;
  }
  size_t lost = 0;
  for (const auto& chunk : layout["chunks"]) {
    lost = std::max(lost, chunk["shards"].size() - size_t(reachable(chunk, stopped)));
  }
  ASSERT_GT(lost, 0u) << "no node could be stopped without losing a chunk";
  for (size_t i : stopped) nodes[i]->process->stop();

  // A fresh probe (nothing cached) reads the file, and reads the empty file.
  {
    auto c = probe("probe-c");
    ASSERT_TRUE(c);
    const fs::path rebuilt = base() / "rebuilt.bin";
    json got = c->ask({{"action", "download"}, {"mid", forty.mid}, {"readKey", readKey}, {"output", rebuilt}});
    ASSERT_EQ(got["ok"], true) << got.dump();
    EXPECT_TRUE(slurp(rebuilt) == forty.content) << "the bytes rebuilt from " << lost << " missing shards differ";
    EXPECT_EQ(c->finish(), 0);
  }

  // One node more and a chunk is lost. A new probe cannot get ready once a super node has gone,
  // so the reading probe starts first and reads the file's and chunks' DAGs (which the super nodes
  // hold as metadata) into its cache; only the shards then come from the network.
  // Its read waits for the missing shards until the action's deadline.
  auto d = probe("probe-d", false, 60s);
  ASSERT_TRUE(d);
  json prefetched = d->ask({{"action", "chunks"}, {"mid", forty.mid}, {"readKey", readKey}});
  ASSERT_EQ(prefetched["ok"], true) << prefetched.dump();
  std::vector<size_t> rest;  // storage nodes first
  for (const char* nodeClass : {"storage", "super"}) {
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i]->nodeClass == nodeClass && !stopped.count(i)) rest.push_back(i);
    }
  }
  for (size_t i : rest) {
    if (!readable(stopped)) break;
    stopped.insert(i);
    nodes[i]->process->stop();
  }
  ASSERT_FALSE(readable(stopped)) << "every node is stopped and the chunks are still reachable";
  const fs::path lostFile = base() / "lost.bin";
  json got = d->ask({{"action", "download"}, {"mid", forty.mid}, {"readKey", readKey}, {"output", lostFile}});
  EXPECT_EQ(got["ok"], false) << got.dump();
  EXPECT_THAT(got.value("error", ""), HasSubstr("too few shards given"));
  EXPECT_LT(got["event"]["nbSuccessfulChunks"].get<int64_t>(), got["event"]["nbChunks"].get<int64_t>());
  EXPECT_FALSE(fs::exists(lostFile)) << "a failed read wrote its output file";
  EXPECT_FALSE(fs::exists(lostFile.string() + ".part"));
  // The empty file has no chunk to lose.
  const fs::path stillEmpty = base() / "still-empty.bin";
  got = d->ask({{"action", "download"}, {"mid", empty}, {"readKey", readKey}, {"output", stillEmpty}});
  ASSERT_EQ(got["ok"], true) << got.dump();
  EXPECT_TRUE(fs::exists(stillEmpty) && fs::file_size(stillEmpty) == 0);
  EXPECT_EQ(d->finish(), 0);
}

TEST_F(OnDevnet, TheSameFilesAndChangesInLimitedConnectivityGoThroughTheHelper) {
  const std::string readKey = tolm::crypto::hexEncode(base::randomBytes(32));
  auto a = probe("limited-a", true);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->ask({{"action", "identity"}, {"userId", "limited-user"}, {"accountId", "devnet-account"}})["ok"], true);
  json volume = a->ask({{"action", "volume"}, {"name", "Volume 1"}, {"readKey", readKey}});
  ASSERT_EQ(volume["ok"], true) << volume.dump();
  // The 40 MiB file's chunks (18 MiB) go through the helper fake whole, as the gateway takes them.
  std::vector<Upload> files = sampleFiles();
  ASSERT_NO_FATAL_FAILURE(uploadAll(*a, volume["mid"], readKey, files));
  const std::string preview = "preview of the five MiB file, limited";
  ASSERT_NO_FATAL_FAILURE(changeNamespace(*a, volume["mid"], readKey, files, preview));
  EXPECT_EQ(a->finish(), 0);

  auto b = probe("limited-b", true);
  ASSERT_TRUE(b);
  ASSERT_NO_FATAL_FAILURE(readBack(*b, readKey, files, preview, "READY_LIMITED"));
  EXPECT_EQ(b->finish(), 0);
}

}  // namespace
