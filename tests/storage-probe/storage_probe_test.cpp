// storage-probe against the fakes on loopback: two probes in limited connectivity, each with its
// own HOME; a folder DAG one puts and places is read by the other, and a chunk is encoded into
// shard files.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

extern char** environ;

namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// One storage-probe child with pipes on its standard input and output.
class Probe {
 public:
  Probe(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> argStore{STORAGE_PROBE_BINARY};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> envStore;
    for (const auto& [k, v] : all) envStore.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, STORAGE_PROBE_BINARY, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  ~Probe() {
    if (toChild_ >= 0) ::close(toChild_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fromChild_ >= 0) ::close(fromChild_);
  }

  // The next line of output, or nothing when none came before the deadline.
  std::optional<json> next(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return json::parse(line);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fromChild_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fromChild_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  json ask(const json& action) {
    const std::string line = action.dump() + "\n";
    EXPECT_EQ(::write(toChild_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    auto answer = next();
    EXPECT_TRUE(answer) << "no answer to " << action.dump();
    return answer.value_or(json{{"ok", false}, {"error", "no answer"}});
  }
  // Closes standard input and waits for the exit status.
  int finish() {
    ::close(toChild_);
    toChild_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
  std::string buffer_;
};

class StorageProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform.start());
    ASSERT_TRUE(helperNode.start());
    ASSERT_TRUE(events.start());
  }
  std::map<std::string, std::string> envFor(const base::testing::TempDir& home) const {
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

  const json folder = {{"Name", "Photos"},
                       {"Version", 1},
                       {"Content", {{{"Mid", "aa"}, {"Version", 1}, {"Size", 5}, {"Type", "File"}, {"Name", "a.jpg"}}}},
                       {"VolumeMid", "vol"}};
  const std::string dedupKey(64, '7');
  json put = a.ask({{"action", "put-dag"}, {"kind", "folder"}, {"record", folder}, {"dedupKey", dedupKey}});
  ASSERT_EQ(put["ok"], true) << put.dump();
  const std::string cid = put["cid"];
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dataA) / "tmpStorage" / cid));
  json again = a.ask({{"action", "put-dag"}, {"kind", "folder"}, {"record", folder}, {"dedupKey", dedupKey}});
  EXPECT_EQ(again["cid"], cid);  // convergent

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

  json wrongKey = b.ask({{"action", "get-dag"}, {"kind", "folder"}, {"cid", cid}, {"key", std::string(64, '0')}});
  EXPECT_EQ(wrongKey["ok"], false);
  json unknown = b.ask({{"action", "fly"}});
  EXPECT_EQ(unknown, (json{{"ok", false}, {"error", "unknown action fly"}}));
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
  std::ofstream(file) << std::string(3000, 'x') << "end";
  json encoded = p.ask({{"action", "encode-chunk"}, {"file", file}, {"dedupKey", std::string(64, '1')},
                        {"peers", 4}, {"mptr", "file-mid"}});
  ASSERT_EQ(encoded["ok"], true) << encoded.dump();
  EXPECT_EQ(encoded["key"].get<std::string>().size(), 64u);
  ASSERT_EQ(encoded["shards"].size(), 8u);
  const std::string dataLocation = (*ready)["dataLocation"];
  for (const auto& s : encoded["shards"]) {
    EXPECT_TRUE(s["Cid"].get<std::string>().starts_with("bafkrei"));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dataLocation) / "tmpStorage" / s["Cid"].get<std::string>()));
  }
  EXPECT_EQ(encoded["chunkDag"]["Type"], "ChunkDag");
  const std::string chunkDag = encoded["chunkDag"]["Cid"];
  ASSERT_EQ(p.ask({{"action", "place"}, {"chunkDags", {encoded["chunkDag"]}}})["ok"], true);
  json dag = p.ask({{"action", "get-dag"}, {"kind", "chunk"}, {"cid", chunkDag}});
  ASSERT_EQ(dag["ok"], true) << dag.dump();
  EXPECT_EQ(dag["record"]["EccParam"], (json{{"Data", 4}, {"Parity", 4}}));
  EXPECT_EQ(p.finish(), 0);
}

}  // namespace
