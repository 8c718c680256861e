// Uploads of a plain user node on a local network of agents (four super and two storage nodes),
// black-box through its REST socket: 12, then 20 files of 4 MiB posted at once all end
// "SUCCESSFUL" and none is ever seen "FAILED" on the way (the node's calls to its peers take
// turns within what each peer admits of one caller); 20 folders made at once, one in each of 20
// folders, all land; with the outgoing-block directory on a file system too small for the file,
// the upload fails "local_disk_full" and leaves nothing of its attempts there; and with a super
// node frozen (SIGSTOP) the upload says what it waits for, fails RETRIABLE, and its retry
// completes the file once the node is back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <latch>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "tests/devnet/user_node.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

fs::path writeRandom(const fs::path& path, size_t size) {
  devnet::writeRandomFile(path.string(), int64_t(size));
  return path;
}

// Runs `calls` at one moment, each on a thread of its own; their results in order.
template <typename R>
std::vector<R> atOnce(size_t n, const std::function<R(size_t)>& call) {
  std::vector<R> out(n);
  std::latch start(static_cast<std::ptrdiff_t>(n));
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        out[i] = call(i);
      });
    }
  }
  return out;
}

class UploadsOnDevnet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    devnet::Options o;
    o.super = 4;  // metadata goes to four super nodes
    o.storage = 2;
    o.agentBinary = TOLM_AGENT_BINARY;
    o.fakesBinary = TOLM_FAKES_BINARY;
    auto net = devnet::Devnet::start(o);
    ASSERT_TRUE(net) << net.error().text();
    net_ = net->release();
    auto ready = net_->waitReady(6min);
    ASSERT_TRUE(ready) << ready.error().text();
    user_ = new devnet::UserNode(*net_, fs::path(net_->baseDir()) / "user");
    auto started = user_->start();
    ASSERT_TRUE(started) << started.error().text();
    auto w = user_->workspace("auth0|many", '4');
    ASSERT_TRUE(w) << w.error().text();
    workspace_ = new devnet::UserWorkspace(*w);
  }
  static void TearDownTestSuite() {
    delete workspace_;
    delete user_;
    delete net_;
    workspace_ = nullptr;
    user_ = nullptr;
    net_ = nullptr;
  }
  void SetUp() override {
    if (!workspace_) GTEST_SKIP() << "the network or the user node did not start";
  }

  static inline devnet::Devnet* net_ = nullptr;
  static inline devnet::UserNode* user_ = nullptr;
  static inline devnet::UserWorkspace* workspace_ = nullptr;
};

TEST_F(UploadsOnDevnet, UploadsPostedAtOnceAllSucceedAndNoneIsEverSeenFailed) {
  const devnet::UserWorkspace& w = *workspace_;
  for (size_t n : {12u, 20u}) {
    SCOPED_TRACE(std::to_string(n) + " uploads at once");
    std::vector<fs::path> files;
    for (size_t i = 0; i < n; ++i) {
      files.push_back(writeRandom(user_->home() / ("at-once-" + std::to_string(n) + "-" + std::to_string(i) + ".bin"), 4u << 20));
    }
    auto posted = atOnce<base::Result<std::string>>(n, [&](size_t i) { return user_->postUpload(w, files[i], w.volume); });
    std::vector<std::string> ids;
    for (const auto& p : posted) {
      ASSERT_TRUE(p) << p.error().text();
      ids.push_back(*p);
    }
    std::map<std::string, json> failedSeen, last;
    const bool ended = devnet::Devnet::waitUntil(
        [&] {
          size_t done = 0;
          for (const auto& id : ids) {
            const json t = user_->task(w, id);
            last[id] = t;
            const std::string status = t.value("status", "");
            if (status == "FAILED" && !failedSeen.contains(id)) failedSeen[id] = t;
            if (status == "SUCCESSFUL") done++;
          }
          return done == ids.size();
        },
        10min);
    for (const auto& [id, t] : failedSeen) ADD_FAILURE() << "task " << id << " was seen FAILED: " << t.dump();
    ASSERT_TRUE(ended) << "not every upload ended SUCCESSFUL";
  }
}

TEST_F(UploadsOnDevnet, FoldersMadeAtOnceInTwentyFoldersAllLand) {
  const devnet::UserWorkspace& w = *workspace_;
  std::vector<std::string> parents;
  for (int i = 0; i < 20; ++i) {
    auto made = user_->call("POST", "/directories", json{{"name", "parent-" + std::to_string(i)}, {"parent_mid", w.volume}}.dump(),
                            w.keyed);
    ASSERT_EQ(made.status, 201) << made.body;
    parents.push_back(json::parse(made.body).value("mid", ""));
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto answers = atOnce<harness::HttpAnswer>(parents.size(), [&](size_t i) {
      return user_->call("POST", "/directories", json{{"name", "child-" + std::to_string(round)}, {"parent_mid", parents[i]}}.dump(),
                         w.keyed);
    });
    for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i].status, 201) << "folder " << i << ": " << answers[i].body;
  }
  for (const auto& parent : parents) {
    auto listed = json::parse(user_->call("GET", "/directories/" + parent, "", w.keyed).body, nullptr, false);
    ASSERT_TRUE(listed.is_object());
    EXPECT_EQ(listed["children"].size(), 3u) << listed.dump();
  }
}

// The names in `dir` (none when it cannot be read).
std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// A tmpfs of `size` bytes mounted at a directory for as long as it lives.
struct SmallFileSystem {
  fs::path at;
  bool mounted = false;
  SmallFileSystem(fs::path where, size_t size) : at(std::move(where)) {
    std::error_code ec;
    fs::create_directories(at, ec);
    const std::string options = "size=" + std::to_string(size) + ",mode=0700";
    mounted = ::geteuid() == 0 && ::mount("tolm-test", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
};

TEST_F(UploadsOnDevnet, AFullOutgoingBlockDiskFailsTheUploadAndKeepsNothingOfItsAttempts) {
  // A node of its own, whose outgoing-block directory is a 24 MiB file system: a 48 MiB file
  // cannot wait there whole.
  const fs::path home = fs::path(net_->baseDir()) / "small-disk-user";
  SmallFileSystem disk(home / ".tolm" / "tmpStorage", 24u << 20);
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs at " << disk.at << " (needs root): the full-disk case is not run";
  devnet::UserNode node(*net_, home);
  auto started = node.start();
  ASSERT_TRUE(started) << started.error().text();
  auto w = node.workspace("auth0|small-disk", '5');
  ASSERT_TRUE(w) << w.error().text();
  const auto before = namesIn(disk.at);
  auto id = node.postUpload(*w, writeRandom(home / "large.bin", 48u << 20), w->volume);
  ASSERT_TRUE(id) << id.error().text();
  // Failed, and after the automatic retry (which meets the same disk) failed again: each time the
  // directory holds nothing the attempts wrote.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    json t;
    ASSERT_TRUE(devnet::Devnet::waitUntil(
        [&] {
          t = node.task(*w, *id);
          return t.value("status", "") == "FAILED" && t.value("nbTentatives", 0) >= run;
        },
        5min))
        << t.dump();
    EXPECT_EQ(t.value("failReason", ""), "RETRIABLE") << t.dump();
    EXPECT_EQ(t.value("errorMessage", ""), "local_disk_full") << t.dump();
    std::set<std::string> left;
    const bool emptied = devnet::Devnet::waitUntil(
        [&] {
          left.clear();
          for (const auto& n : namesIn(disk.at)) {
            if (!before.contains(n)) left.insert(n);
          }
          return left.empty();
        },
        30s);
    std::string names;
    for (const auto& n : left) names += " " + n;
    EXPECT_TRUE(emptied) << left.size() << " files of the attempts left:" << names;
  }
}

// Resumes a frozen process whatever way the test ends.
struct ThawOnExit {
  pid_t pid = -1;
  ~ThawOnExit() {
    if (pid > 0) ::kill(pid, SIGCONT);
  }
};

// Last: it freezes a super node. While the node is frozen the upload cannot place its metadata on
// four super nodes: the task says what it waits for within a bound, then fails RETRIABLE naming
// it; once the node is back, the automatic retry completes the file.
TEST_F(UploadsOnDevnet, AnUploadWithAFrozenSuperNodeSaysWhatItWaitsForAndFailsRetriably) {
  const devnet::UserWorkspace& w = *workspace_;
  auto id = user_->postUpload(w, writeRandom(user_->home() / "frozen.bin", 64u << 20), w.volume);
  ASSERT_TRUE(id) << id.error().text();
  json t;
  ASSERT_TRUE(devnet::Devnet::waitUntil(
      [&] {
        t = user_->task(w, *id);
        const std::string status = t.value("status", "");
        return t.value("progress", 0) >= 26 || (status != "IN_PROGRESS" && status != "PENDING" && !status.empty());
      },
      5min))
      << t.dump();
  ASSERT_EQ(t.value("status", ""), "IN_PROGRESS") << "the upload ended before a node could be frozen: " << t.dump();
  const auto supers = net_->nodesOf("super");
  ASSERT_FALSE(supers.empty());
  ThawOnExit thaw{supers.back()->pid()};
  ASSERT_EQ(::kill(thaw.pid, SIGSTOP), 0);
  const auto frozenAt = std::chrono::steady_clock::now();
  std::string said;
  // Within a minute the task names what it waits for.
  ASSERT_TRUE(devnet::Devnet::waitUntil(
      [&] {
        t = user_->task(w, *id);
        said = t.value("errorMessage", "");
        return !said.empty() || t.value("status", "") == "SUCCESSFUL";
      },
      60s))
      << "the task said nothing for a minute with a super node frozen: " << t.dump();
  ASSERT_NE(t.value("status", ""), "SUCCESSFUL") << "four super nodes were needed: " << t.dump();
  const double saidAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - frozenAt).count();
  ASSERT_TRUE(devnet::Devnet::waitUntil(
      [&] {
        t = user_->task(w, *id);
        return t.value("status", "") == "FAILED";
      },
      5min))
      << t.dump();
  EXPECT_EQ(t.value("failReason", ""), "RETRIABLE") << t.dump();
  EXPECT_NE(t.value("errorMessage", ""), "agent_context_cancellation") << t.dump();
  EXPECT_FALSE(t.value("errorMessage", "").empty()) << t.dump();
  std::printf("frozen super node: first word after %.0f s (\"%s\"), FAILED after %.0f s (\"%s\")\n", saidAfter, said.c_str(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - frozenAt).count(),
              t.value("errorMessage", "").c_str());
  ASSERT_EQ(::kill(thaw.pid, SIGCONT), 0);
  thaw.pid = -1;
  ASSERT_TRUE(devnet::Devnet::waitUntil(
      [&] {
        t = user_->task(w, *id);
        return t.value("status", "") == "SUCCESSFUL";
      },
      8min))
      << "the retry after the node came back did not complete the file: " << t.dump();
}

}  // namespace
