// Reads on a local network of four super nodes and no storage node, black-box through user nodes'
// REST sockets: with four data peers each chunk is coded in four data shards, so a file of 72 MiB
// or more (four chunks of 18 MiB, the largest chunk) makes the largest shards the coder can make,
// past the 4 MiB of a standard bitswap message. A file uploaded through one user node is read back
// byte for byte through another, which holds none of its blocks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "lib/base/testing/files.h"
#include "src/misc/identity/jwt.h"
#include "tests/devnet/devnet.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using Headers = std::map<std::string, std::string>;

std::string b64(const std::string& s) { return tolm::misc::jwt::base64UrlEncode(s); }

// A user node checks no signature; the token names the user.
std::string tokenOf(const std::string& subject) {
  return b64(R"({"alg":"RS256","typ":"JWT"})") + "." + b64(json{{"sub", subject}, {"exp", 4102444800}}.dump()) + "." +
         b64("x");
}

// A plain user node of its own on the network, its planes started by a posted configuration.
class UserNode {
 public:
  UserNode(const devnet::Devnet& net, const std::string& name) : home_("tolm-shards-" + name) {
    auto written = devnet::writeUserNodeConfig((home_.path() / ".tolm").string());
    EXPECT_TRUE(written) << written.error().text();
    harness::AgentOptions o;
    o.binary = TOLM_AGENT_BINARY;
    o.home = home_.path().string();
    std::string platform = net.fakes().platform;
    if (platform.ends_with("/v1/")) platform.resize(platform.size() - 4);
    o.env = {{"TOLM_ALLOW_LOCAL_ADDRESSES", "1"},  {"TOLM_NAT_PORT_MAPPING", "off"},
             {"TOLM_PLATFORM_URL", platform},      {"TOLM_EVENTS_URL", net.fakes().events},
             {"TOLM_HELPER_URL", net.fakes().helper}, {"TOLM_SPEEDTEST_URL", net.fakes().speedtest},
             {"TOLM_API_PORT", "0"},               {"TOLM_METRICS_PORT", "0"}};
    auto agent = harness::AgentProcess::start(o);
    EXPECT_TRUE(agent) << agent.error().text();
    if (!agent) return;
    agent_ = std::move(*agent);
    auto serving = agent_->waitUntilServing(60s);
    EXPECT_TRUE(serving) << serving.error().text();
    EXPECT_EQ(call("PUT", "/token", "", {{"Authorization", "Bearer " + tokenOf("auth0|shards")}}).status, 204);
    auto posted = call("POST", "/configuration",
                       json{{"ipfsbootstrapNodes", net.dataPlaneSuperNodes()},
                            {"p2pbootstrapNodes", net.controlPlaneSuperNodes()},
                            {"swarm", net.swarmKeyText()}}
                           .dump());
    EXPECT_EQ(posted.status, 200) << posted.body;
    std::string status;
    ready_ = devnet::Devnet::waitUntil(
        [&] {
          auto j = json::parse(call("GET", "/health").body, nullptr, false);
          status = j.is_object() ? j.value("storageStatus", "") : "";
          return status == "READY";
        },
        5min);
    EXPECT_TRUE(ready_) << "the user node stayed " << status;
  }
  ~UserNode() {
    if (agent_) agent_->stop(SIGKILL);
  }

  bool ready() const { return agent_ && ready_; }
  const fs::path& home() const { return home_.path(); }

  harness::HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = "",
                           Headers headers = {}) const {
    if (!body.empty() && !headers.contains("Content-Type")) headers["Content-Type"] = "application/json";
    auto a = agent_->request(method, target, headers, body);
    return a ? *a : harness::HttpAnswer{};
  }

  // Asks again while the answer is a placement that found too few peers (the network still
  // filling its directory).
  harness::HttpAnswer placing(const std::string& method, const std::string& target, const std::string& body,
                              const Headers& headers) const {
    harness::HttpAnswer a;
    devnet::Devnet::waitUntil(
        [&] {
          a = call(method, target, body, headers);
          return a.body.find("not_enough_peers") == std::string::npos &&
                 a.body.find("not enough successful peers") == std::string::npos;
        },
        300s);
    return a;
  }

 private:
  base::testing::TempDir home_;
  std::unique_ptr<harness::AgentProcess> agent_;
  bool ready_ = false;
};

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
    writer_ = new UserNode(*net_, "writer");
    reader_ = new UserNode(*net_, "reader");
  }
  static void TearDownTestSuite() {
    delete reader_;
    delete writer_;
    delete net_;
  }
  void SetUp() override {
    if (!writer_ || !writer_->ready() || !reader_ || !reader_->ready()) {
      GTEST_SKIP() << "the network or a user node did not start";
    }
  }

  static inline devnet::Devnet* net_ = nullptr;
  static inline UserNode* writer_ = nullptr;
  static inline UserNode* reader_ = nullptr;
};

// An upload the task reports SUCCESSFUL is read back whole by another user node of the user,
// although every shard is larger than a standard bitswap message.
TEST_F(FewDataPeers, TheLargestShardsAreReadBackFromAnotherUserNode) {
  const std::string userId = "largest-shards";
  const std::string masterKey(64, '7');
  const Headers user = {{"Authorization", "Bearer " + tokenOf(userId)}, {"X-Tolm-User-ID", userId}};
  auto created = writer_->placing("POST", "/workspaces", json{{"user_key", masterKey}}.dump(), user);
  ASSERT_EQ(created.status, 201) << created.body;
  const json ws = json::parse(created.body);
  const std::string workspace = ws["workspace_mid"], readKey = ws["read_key"], volume = ws["volumes"][0]["volumeMID"];
  Headers opening = user;
  opening["X-Tolm-User-Key"] = masterKey;
  for (const UserNode* node : {writer_, reader_}) {
    auto opened = node->call("GET", "/workspaces/" + workspace, "", opening);
    ASSERT_EQ(opened.status, 201) << opened.body;
  }
  Headers keyed = user;
  keyed["X-Tolm-Read-Key"] = readKey;

  // 72 MiB: four chunks of 18 MiB, the largest chunk; a smaller file is cut into four smaller ones.
  const std::string content = randomText(72u << 20, 63);
  const fs::path file = writer_->home() / "largest.bin";
  std::ofstream(file, std::ios::binary) << content;
  const std::string meta = json{{"filePath", file.string()}, {"parentMid", volume}, {"filename", "largest.bin"}}.dump();
  std::string form;
  for (const auto& [n, v] : std::vector<std::pair<std::string, std::string>>{
           {"type", "FILE_UPLOAD"}, {"jsonMetadata", meta}, {"metadataVersion", "1.0.0"}}) {
    form += "--B\r\nContent-Disposition: form-data; name=\"" + n + "\"\r\n\r\n" + v + "\r\n";
  }
  form += "--B--\r\n";
  Headers multipart = keyed;
  multipart["Content-Type"] = "multipart/form-data; boundary=B";
  auto posted = writer_->call("POST", "/tasks", form, multipart);
  ASSERT_EQ(posted.status, 200) << posted.body;
  const std::string taskId = json::parse(posted.body)["id"];
  json task;
  devnet::Devnet::waitUntil(
      [&] {
        task = json::parse(writer_->call("GET", "/tasks/" + taskId, "", keyed).body, nullptr, false);
        const std::string status = task.value("status", "");
        if (status == "FAILED" && task.value("failReason", "") == "RETRIABLE") {
          (void)writer_->call("POST", "/tasks/" + taskId + "/retry", "", keyed);
        }
        return status == "SUCCESSFUL" || (status == "FAILED" && task.value("failReason", "") == "NOT_RETRIABLE");
      },
      300s);
  ASSERT_EQ(task.value("status", ""), "SUCCESSFUL") << task.dump();
  const std::string mid = task.value("resultMid", "");
  ASSERT_FALSE(mid.empty()) << task.dump();
  EXPECT_GT(largestStoredBlock(*net_), uintmax_t{4} << 20) << "the upload made no shard past a standard message";

  auto read = reader_->call("GET", "/files/" + mid, "", keyed);
  ASSERT_EQ(read.status, 200) << read.body.substr(0, 400);
  ASSERT_EQ(read.body.size(), content.size());
  EXPECT_TRUE(read.body == content) << "the bytes read back differ";
}

}  // namespace
