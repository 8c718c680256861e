// storage-probe against the fakes on loopback: two probes in limited connectivity, each with its
// own HOME; a folder DAG one puts and places is read by the other, and a chunk is encoded into
// shard files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lib/base/testing/files.h"
#include "tests/fakes/events/events.h"
#include "tests/fakes/helper/helper.h"
#include "tests/fakes/platform/platform.h"
#include "tests/storage-probe/probe_process_test.h"

namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using Probe = storageprobe::ProbeProcess;

// Talks to probe processes in JSON, one request and one answer at a time, and checks both the
// answers and the files under the data location that the ready line reports. The fakes must be up
// before `envFor` runs, as it copies their base URLs into the environment of each probe. A test
// makes a home directory, starts a probe on it, takes the ready line with `next()`, sends requests
// with `ask()`, and checks that `finish()` gives 0. GoogleTest builds a new fixture for each test,
// so nothing stored in the fakes passes from one test to the other.
class StorageProbe : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no probe is started against a
  // fake that is not running.
  void SetUp() override {
    ASSERT_TRUE(platform.start());
    ASSERT_TRUE(helperNode.start());
    ASSERT_TRUE(events.start());
  }
  // Sockets and data directory lie under `home` while the URLs are the same for all homes: two
  // probes share no local files and can meet only through the fakes.
  std::map<std::string, std::string> envFor(const base::testing::TempDir& home) const {
    // The platform variable gets this URL without its last four characters: a base URL of 25
    // characters is passed on as its first 21.
    std::string p = platform.baseUrl();
    return {{"HOME", home.path().string()},
            {"TOLM_HOME", (home.path() / ".tolm").string()},
            {"TOLM_PLATFORM_URL", p.substr(0, p.size() - 4)},
            {"TOLM_HELPER_URL", helperNode.baseUrl()},
            {"TOLM_EVENTS_URL", events.baseUrl()},
            {"TOLM_API_SOCKET", (home.path() / "api.sock").string()},
            {"TOLM_EVENTS_SOCKET", (home.path() / "events.sock").string()},
            {"TOLM_NAT_PORT_MAPPING", "off"}};
  }
  tolm::fakes::FakePlatform platform;
  tolm::fakes::FakeHelper helperNode;
  tolm::fakes::FakeEvents events;
};

TEST_F(StorageProbe, AFolderDagOneProbePutsAndPlacesIsReadByAnother) {
  // Declared before the probes, so the directories are removed only after the probe objects using
  // them are destroyed.
  base::testing::TempDir homeA("tolm-probe-a"), homeB("tolm-probe-b");
  Probe a({"--limited"}, envFor(homeA));
  Probe b({"--limited"}, envFor(homeB));
  auto readyA = a.next();
  auto readyB = b.next();
  ASSERT_TRUE(readyA && readyB) << "a probe did not print its ready line";
  EXPECT_EQ((*readyA)["event"], "ready");
  EXPECT_EQ((*readyA)["status"], "READY_LIMITED");
  const std::string dataA = (*readyA)["dataLocation"];
  EXPECT_EQ(dataA, (homeA.path() / ".tolm").string());

  // Has no "Type" on purpose: the reader below gets the same record back with "Type" set to
  // "Directory".
  const json folder = {{"Name", "Photos"},
                       {"Version", 1},
                       {"Content", {{{"Mid", "aa"}, {"Version", 1}, {"Size", 5}, {"Type", "File"}, {"Name", "a.jpg"}}}},
                       {"VolumeMid", "vol"}};
  const std::string dedupKey(64, '7');
  json put = a.ask({{"action", "put-dag"}, {"kind", "folder"}, {"record", folder}, {"dedupKey", dedupKey}});
  ASSERT_EQ(put["ok"], true) << put.dump();
  const std::string cid = put["cid"];
  // Until it is placed, the DAG waits in the writer's own directory as a file named by its cid.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dataA) / "tmpStorage" / cid));
  json again = a.ask({{"action", "put-dag"}, {"kind", "folder"}, {"record", folder}, {"dedupKey", dedupKey}});
  EXPECT_EQ(again["cid"], cid);  // convergent

  // The cid and key are right, so the 404 shows that putting alone does not make the DAG readable
  // elsewhere.
  json notPlaced = b.ask({{"action", "get-dag"}, {"kind", "folder"}, {"cid", cid}, {"key", put["key"]}});
  EXPECT_EQ(notPlaced["ok"], false);
  EXPECT_THAT(notPlaced.value("error", ""), HasSubstr("statusCode 404"));

  json placed = a.ask({{"action", "place"}, {"namespaceDags", {{{"Cid", cid}, {"Size", put["size"]}}}},
                       {"size", put["size"]}});
  ASSERT_EQ(placed["ok"], true) << placed.dump();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dataA) / "tmpStorage" / cid));

  json got = b.ask({{"action", "get-dag"}, {"kind", "folder"}, {"cid", cid}, {"key", put["key"]}});
  ASSERT_EQ(got["ok"], true) << got.dump();
  json expected = folder;
  expected["Type"] = "Directory";
  EXPECT_EQ(got["record"], expected);

  // Repeats the read that just worked with only the key changed, so the failure can come from
  // nothing else.
  json wrongKey = b.ask({{"action", "get-dag"}, {"kind", "folder"}, {"cid", cid}, {"key", std::string(64, '0')}});
  EXPECT_EQ(wrongKey["ok"], false);
  json unknown = b.ask({{"action", "fly"}});
  EXPECT_EQ(unknown, (json{{"ok", false}, {"error", "unknown action fly"}}));
  // A JSON string, valid JSON but not an object. The exit status 0 checked below also shows that
  // refused requests do not end the process.
  json notJson = b.ask(json("not an object"));
  EXPECT_EQ(notJson["ok"], false);

  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);
}

TEST_F(StorageProbe, EncodesAChunkIntoShardFiles) {
  base::testing::TempDir home("tolm-probe-chunk");
  Probe p({"--limited"}, envFor(home));
  auto ready = p.next();
  ASSERT_TRUE(ready) << "the probe did not print its ready line";
  const std::string file = (home.path() / "chunk.bin").string();
  // The temporary stream is destroyed at the end of this statement, so all 3003 bytes are written
  // and the file closed before the probe is asked to read it.
  std::ofstream(file) << std::string(3000, 'x') << "end";
  json encoded = p.ask({{"action", "encode-chunk"}, {"file", file}, {"dedupKey", std::string(64, '1')},
                        {"peers", 4}, {"mptr", "file-mid"}});
  ASSERT_EQ(encoded["ok"], true) << encoded.dump();
  EXPECT_EQ(encoded["key"].get<std::string>().size(), 64u);
  // Four peers give 4 data and 4 parity shards, 8 in all, the same split that "EccParam" must show
  // below.
  ASSERT_EQ(encoded["shards"].size(), 8u);
  const std::string dataLocation = (*ready)["dataLocation"];
  for (const auto& s : encoded["shards"]) {
    EXPECT_TRUE(s["Cid"].get<std::string>().starts_with("bafkrei"));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dataLocation) / "tmpStorage" / s["Cid"].get<std::string>()));
  }
  EXPECT_EQ(encoded["chunkDag"]["Type"], "ChunkDag");
  const std::string chunkDag = encoded["chunkDag"]["Cid"];
  // The chunk DAG is placed before it is read back by cid; unlike the folder reads, this request
  // carries no key.
  ASSERT_EQ(p.ask({{"action", "place"}, {"chunkDags", {encoded["chunkDag"]}}})["ok"], true);
  json dag = p.ask({{"action", "get-dag"}, {"kind", "chunk"}, {"cid", chunkDag}});
  ASSERT_EQ(dag["ok"], true) << dag.dump();
  EXPECT_EQ(dag["record"]["EccParam"], (json{{"Data", 4}, {"Parity", 4}}));
  EXPECT_EQ(p.finish(), 0);
}

}  // namespace
