// Reads on a local network of four super nodes and no storage node, black-box through user nodes'
// REST sockets: with four data peers each chunk is coded in four data shards, so a file of 72 MiB
// or more (four chunks of 18 MiB, the largest chunk) makes the largest shards the coder can make,
// past the 4 MiB of a standard bitswap message. A file uploaded through one user node is read back
// byte for byte through another, which holds none of its blocks; forty reads of a file whose
// shards are damaged on every disk, waiting on the network, keep no read of another file waiting;
// and once such reads hold every place the socket keeps for reads that wait on the network, the
// reads the node serves from its own blocks are still answered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "tests/devnet/devnet.h"
#include "tests/devnet/user_node_test.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using Headers = std::map<std::string, std::string>;

using UserNode = devnet::TestUserNode;

std::string tokenOf(const std::string& subject) { return devnet::unsignedUserToken(subject); }

// Asks again while the answer is a placement that found too few peers (the network still filling
// its directory).
harness::HttpAnswer placing(const UserNode& node, const std::string& method, const std::string& target,
                            const std::string& body, const Headers& headers) {
  harness::HttpAnswer a;
  devnet::Devnet::waitUntil(
      [&] {
        a = node.call(method, target, body, headers);
        return a.body.find("not_enough_peers") == std::string::npos &&
               a.body.find("not enough successful peers") == std::string::npos;
      },
      300s);
  return a;
}

// Random bytes: they do not compress, so each chunk keeps its full size through the coder.
std::string randomText(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  for (size_t i = size - size % 8; i < size; ++i) out[i] = static_cast<char>(rng());
  return out;
}

// The largest block file on the super nodes' disks.
uintmax_t largestStoredBlock(const devnet::Devnet& net) {
  uintmax_t largest = 0;
  for (const auto* node : net.nodesOf("super")) {
    std::error_code ec;
    const fs::path ipfs = fs::path(node->home) / ".tolm" / "storage" / "ipfs";
    for (auto it = fs::recursive_directory_iterator(ipfs, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file(ec)) largest = std::max(largest, it->file_size(ec));
    }
  }
  return largest;
}

class FewDataPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    devnet::Options o;
    o.super = 4;  // the fewest peers a selection takes: every chunk in four data shards
    o.storage = 0;
    o.agentBinary = TOLM_AGENT_BINARY;
    o.fakesBinary = TOLM_FAKES_BINARY;
    auto net = devnet::Devnet::start(o);
    ASSERT_TRUE(net) << net.error().text();
    net_ = net->release();
    auto ready = net_->waitReady(6min);
    ASSERT_TRUE(ready) << ready.error().text();
    writer_ = new UserNode(*net_, "tolm-shards-writer");
    writer_->start();
    reader_ = new UserNode(*net_, "tolm-shards-reader");
    reader_->start();
  }
  static void TearDownTestSuite() {
    delete reader_;
    delete writer_;
    delete net_;
  }
  void SetUp() override {
    if (!writer_ || !writer_->agent() || !reader_ || !reader_->agent()) {
      GTEST_SKIP() << "the network or a user node did not start";
    }
  }

  // A user's workspace, created through the writer and opened on both nodes; the headers of
  // its reads and writes.
  struct Workspace {
    std::string volume;
    Headers keyed;
  };
  static Workspace openWorkspace(const std::string& userId, char keyDigit) {
    Workspace w;
    const std::string masterKey(64, keyDigit);
    const Headers user = {{"Authorization", "Bearer " + tokenOf(userId)}, {"X-Tolm-User-ID", userId}};
    auto created = placing(*writer_, "POST", "/workspaces", json{{"user_key", masterKey}}.dump(), user);
    EXPECT_EQ(created.status, 201) << created.body;
    const json ws = json::parse(created.body, nullptr, false);
    if (!ws.is_object()) return w;
    Headers opening = user;
    opening["X-Tolm-User-Key"] = masterKey;
    for (const UserNode* node : {writer_, reader_}) {
      auto opened = node->call("GET", "/workspaces/" + ws["workspace_mid"].get<std::string>(), "", opening);
      EXPECT_EQ(opened.status, 201) << opened.body;
    }
    w.volume = ws["volumes"][0]["volumeMID"];
    w.keyed = user;
    w.keyed["X-Tolm-Read-Key"] = ws["read_key"].get<std::string>();
    return w;
  }

  // Uploads `content` through the writer's task queue into the volume; the file's MID once the
  // task is SUCCESSFUL ("" and a failure otherwise).
  static std::string upload(const Workspace& w, const std::string& name, const std::string& content) {
    const fs::path file = writer_->home() / name;
    std::ofstream(file, std::ios::binary) << content;
    const json task = writer_->uploadTask(w.keyed, file.string(), w.volume, name, 300s);
    EXPECT_EQ(task.value("status", ""), "SUCCESSFUL") << task.dump();
    return task.value("status", "") == "SUCCESSFUL" ? task.value("resultMid", "") : "";
  }

  static inline devnet::Devnet* net_ = nullptr;
  static inline UserNode* writer_ = nullptr;
  static inline UserNode* reader_ = nullptr;
};

// An upload the task reports SUCCESSFUL is read back whole by another user node of the user,
// although every shard is larger than a standard bitswap message.
TEST_F(FewDataPeers, TheLargestShardsAreReadBackFromAnotherUserNode) {
  const Workspace w = openWorkspace("largest-shards", '7');
  ASSERT_FALSE(w.volume.empty());
  // 72 MiB: four chunks of 18 MiB, the largest chunk; a smaller file is cut into four smaller ones.
  const std::string content = randomText(72u << 20, 63);
  const std::string mid = upload(w, "largest.bin", content);
  ASSERT_FALSE(mid.empty());
  EXPECT_GT(largestStoredBlock(*net_), uintmax_t{4} << 20) << "the upload made no shard past a standard message";

  auto read = reader_->call("GET", "/files/" + mid, "", w.keyed);
  ASSERT_EQ(read.status, 200) << read.body.substr(0, 400);
  ASSERT_EQ(read.body.size(), content.size());
  EXPECT_TRUE(read.body == content) << "the bytes read back differ";
}

// Forty reads of a file of four chunks whose shards are damaged on every disk wait on the network
// until their deadline; a read of a file the node has never read, started while they wait, ends
// before any of them.
TEST_F(FewDataPeers, ReadsOfADamagedFileOfSeveralChunksHoldUpNoNewRead) {
  const Workspace w = openWorkspace("damaged-reads", '8');
  ASSERT_FALSE(w.volume.empty());
  // 48 MiB: four chunks of 12 MiB, shards of about 3.1 MB; 16 MiB: shards of about 1 MB.
  const std::string damagedContent = randomText(48u << 20, 64);
  const std::string freshContent = randomText(16u << 20, 65);
  const std::string damaged = upload(w, "damaged.bin", damagedContent);
  const std::string fresh = upload(w, "fresh.bin", freshContent);
  ASSERT_FALSE(damaged.empty());
  ASSERT_FALSE(fresh.empty());
  // All eight shards of each of the four chunks, on every disk that holds one.
  ASSERT_GE(devnet::damageStoredBlocks(*net_, 3'000'000, 3'300'000), 32u);

  constexpr int kReads = 40;
  const std::string logPath = (reader_->home() / ".tolm" / "logs" / "agent.log").string();
  const size_t chunkReadsBefore = devnet::countInFile(logPath, "Retrieving chunk data with MID");
  std::atomic<int> answered{0};
  std::vector<int> statuses(kReads, 0);
  std::vector<std::jthread> reads;
  for (int i = 0; i < kReads; ++i) {
    reads.emplace_back([&, i] {
      statuses[i] = reader_->call("GET", "/files/" + damaged, "", w.keyed).status;
      ++answered;
    });
  }
  // Every read fetches its four chunks at once (48 MiB is within a download's budget).
  ASSERT_TRUE(devnet::Devnet::waitUntil(
      [&] {
        return devnet::countInFile(logPath, "Retrieving chunk data with MID") >= chunkReadsBefore + 4 * kReads;
      },
      60s))
      << "the damaged reads did not start";
  const auto started = std::chrono::steady_clock::now();
  auto read = reader_->call("GET", "/files/" + fresh, "", w.keyed);
  const int answeredBefore = answered.load();
  std::cout << "the new read took " << std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started).count()
            << " ms beside " << kReads << " waiting reads\n";
  ASSERT_EQ(read.status, 200) << read.body.substr(0, 400);
  EXPECT_TRUE(read.body == freshContent) << "the bytes read back differ";
  EXPECT_EQ(answeredBefore, 0) << "the new read ended after damaged reads that wait until their deadline";
  reads.clear();  // joins
  for (int i = 0; i < kReads; ++i) EXPECT_NE(statuses[i], 200) << "damaged read " << i;
}

// More reads of a damaged file than the socket has places for reads that wait on the network: the
// places fill (the reads beyond them answer 429 at once), and meanwhile a 4 MiB file and a
// listing that the node already read, and so holds, are answered 200 and whole.
TEST_F(FewDataPeers, ReadsWaitingOnTheNetworkRefuseNoReadOfHeldBlocks) {
  const Workspace w = openWorkspace("held-reads", '9');
  ASSERT_FALSE(w.volume.empty());
  // 24 MiB: four chunks of 6 MiB, shards of about 1.6 MB, a size no other file here has.
  const std::string damaged = upload(w, "damaged-24.bin", randomText(24u << 20, 66));
  const std::string heldContent = randomText(4u << 20, 67);
  const std::string held = upload(w, "held.bin", heldContent);
  ASSERT_FALSE(damaged.empty());
  ASSERT_FALSE(held.empty());
  // The reader reads the small file and the listing once: from then on it holds their blocks.
  const std::string listing = "/directories/" + w.volume;
  auto first = reader_->call("GET", "/files/" + held, "", w.keyed);
  ASSERT_EQ(first.status, 200) << first.body.substr(0, 400);
  auto listed = reader_->call("GET", listing, "", w.keyed);
  ASSERT_EQ(listed.status, 200) << listed.body.substr(0, 400);
  ASSERT_GE(devnet::damageStoredBlocks(*net_, 1'500'000, 1'700'000), 32u);

  constexpr int kReads = 60;  // past the 48 places
  std::atomic<int> refused{0}, ended{0};
  std::vector<int> statuses(kReads, 0);
  std::vector<std::jthread> reads;
  for (int i = 0; i < kReads; ++i) {
    reads.emplace_back([&, i] {
      auto a = reader_->call("GET", "/files/" + damaged, "", w.keyed);
      statuses[i] = a.status;
      if (a.status == 429 && a.body.find("Too many reads in progress, please retry later") != std::string::npos) ++refused;
      else ++ended;
    });
  }
  // A refusal shows the places full; the reads that hold them wait out their fetch deadline.
  ASSERT_TRUE(devnet::Devnet::waitUntil([&] { return refused.load() > 0; }, 120s)) << "no read was refused";
  const int endedBefore = ended.load();
  const auto started = std::chrono::steady_clock::now();
  auto cached = reader_->call("GET", "/files/" + held, "", w.keyed);
  auto again = reader_->call("GET", listing, "", w.keyed);
  const int endedAfter = ended.load();
  std::cout << "a held 4 MiB read and a listing took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
            << " ms beside " << kReads - refused.load() << " reads waiting on the network\n";
  EXPECT_EQ(cached.status, 200) << cached.body.substr(0, 400);
  EXPECT_TRUE(cached.body == heldContent) << "the bytes read back differ";
  EXPECT_EQ(again.status, 200) << again.body.substr(0, 400);
  EXPECT_EQ(again.body, listed.body);
  EXPECT_EQ(endedAfter, endedBefore) << "the waiting reads ended before the held reads were answered";
  reads.clear();  // joins
  for (int i = 0; i < kReads; ++i) EXPECT_NE(statuses[i], 200) << "damaged read " << i;
  EXPECT_LE(kReads - refused.load(), 48) << "more reads waited on the network than the socket has places for";
}

}  // namespace
