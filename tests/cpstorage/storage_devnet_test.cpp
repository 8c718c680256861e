// The storage side of the control plane on a local network of agents (4 super and 2 storage
// nodes), driven from outside by p2p-probe: pin frames are acknowledged and pinned, forged and
// path-like blocks are refused without a trace on disk, a proxy frame reaches its destination,
// a frame claiming 4 GiB closes its stream without the agent's memory growing, storage requests
// are answered only for their signed author, an answer filed under another peer's key is
// ignored, and blocks left in the intake directory are pinned after a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "lib/base/format.h"
#include "lib/base/testing/files.h"
#include "lib/base/testing/hex.h"
#include "lib/ipfs/blockstore/blockstore.h"
#include "lib/multiformats/multibase.h"
#include "lib/multiformats/peer_id.h"
#include "src/tolmtypes/metrics.h"
#include "tests/devnet/devnet.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

std::vector<json> jsonLines(const std::string& text) {
  std::vector<json> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) lines.push_back(j);
  }
  return lines;
}

// A p2p-probe running in the background; null (with a failure added) when it cannot start.
std::unique_ptr<harness::AgentProcess> startProbe(const std::vector<std::string>& args, const fs::path& home) {
  harness::AgentOptions o;
  o.binary = P2P_PROBE_BINARY;
  o.args = args;
  o.home = home.string();
  fs::create_directories(home);
  auto probe = harness::AgentProcess::start(std::move(o));
  if (!probe) {
    ADD_FAILURE() << probe.error().text();
    return nullptr;
  }
  return std::move(*probe);
}

std::vector<json> runProbe(const std::vector<std::string>& args, const fs::path& home) {
  auto probe = startProbe(args, home);
  if (!probe) return {};
  if (!probe->wait(180s)) {
    ADD_FAILURE() << "p2p-probe did not finish: " << probe->stdoutText();
    probe->stop(9);
    return {};
  }
  return jsonLines(probe->stdoutText());
}

std::vector<json> eventsOf(const std::vector<json>& lines, std::string_view event) {
  std::vector<json> out;
  for (const auto& l : lines) {
    if (l.value("event", "") == event) out.push_back(l);
  }
  return out;
}

std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

// Whether a block area of the content node (flat files under "storage/ipfs/<dir>") holds `cid`.
bool inArea(const devnet::Node& n, const std::string& dir, const std::string& cid) {
  auto id = mf::Cid::parse(cid);
  if (!id) return false;
  const std::string name = mf::base32Encode(id->hash().bytes(), true) + ".data";
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(n.home + "/.tolm/storage/ipfs/" + dir, ec)) {
    if (e.path().filename() == name) return true;
  }
  return false;
}

// The file of `cid` in a block area of the content node; empty when there is none.
fs::path blockFile(const devnet::Node& n, const std::string& dir, const std::string& cid) {
  auto id = mf::Cid::parse(cid);
  if (!id) return {};
  const std::string name = mf::base32Encode(id->hash().bytes(), true) + ".data";
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(n.home + "/.tolm/storage/ipfs/" + dir, ec)) {
    if (e.path().filename() == name) return e.path();
  }
  return {};
}

// Whether the content node's "/pin" area holds `cid`.
bool pinned(const devnet::Node& n, const std::string& cid) { return inArea(n, "blocks", cid); }

int64_t rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

int threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

std::vector<std::string> nulSeparated(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

// The node-wide status line of a node that takes blocks.
constexpr std::string_view kNodeReadyLine = "StorageStatus is READY, ";

class StorageDevnet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    devnet::Options o;
    o.super = 4;
    o.storage = 2;
    o.agentBinary = TOLM_AGENT_BINARY;
    o.fakesBinary = TOLM_FAKES_BINARY;
    auto started = devnet::Devnet::start(std::move(o));
    if (!started) {
      setUpError = new std::string("devnet did not start: " + started.error().text());
      return;
    }
    net = started->release();
    if (auto ready = net->waitReady(8min); !ready) {
      setUpError = new std::string(ready.error().text());
    } else if (!devnet::Devnet::waitUntil(
                   [] {
                     for (const auto* n : net->nodesOf("storage")) {
                       if (!n->logContains(kNodeReadyLine)) return false;
                     }
                     return true;
                   },
                   5min)) {
      // Blocks are taken only once the node-wide status is READY (after the first speed test).
      setUpError = new std::string("the storage nodes never became READY");
    }
    work = new base::testing::TempDir("tolm-cpstorage");
  }
  static void TearDownTestSuite() {
    if (restarted) {
      restarted->stop();
      delete restarted;
      restarted = nullptr;
    }
    delete net;
    net = nullptr;
    delete work;
    work = nullptr;
  }
  void SetUp() override {
    if (setUpError) GTEST_SKIP() << *setUpError;
    ASSERT_TRUE(net);
  }

  const devnet::Node& storage(int i) const { return *net->nodesOf("storage").at(size_t(i)); }
  fs::path intakeDir(const devnet::Node& n) const { return n.home + "/.tolm/tmpStorageBs"; }
  // A file of the work directory holding `text`.
  std::string file(const std::string& name, const std::string& text) const {
    const fs::path p = work->path() / name;
    std::ofstream(p) << text;
    return p.string();
  }
  static fs::path probeHome() {
    static int runs = 0;
    return work->path() / ("probe-" + std::to_string(runs++));
  }
  std::vector<json> probe(std::vector<std::string> args) const {
    args.insert(args.begin(), {"dial", storage(0).controlPlaneAddr});
    return runProbe(args, probeHome());
  }
  static std::string cidOf(const std::string& text) {
    return ipfs::Block::raw(std::vector<uint8_t>(text.begin(), text.end())).cid().toString();
  }

  static inline devnet::Devnet* net = nullptr;
  static inline base::testing::TempDir* work = nullptr;
  static inline std::string* setUpError = nullptr;
  static inline harness::AgentProcess* restarted = nullptr;
};

TEST_F(StorageDevnet, PinFrameIsAcknowledgedAndPinned) {
  auto lines = probe({"--upload-pin", file("pin1", "a pinned block"), "--upload-pin", file("pin1", "a pinned block")});
  auto acks = eventsOf(lines, "ack");
  ASSERT_EQ(acks.size(), 2u) << json(lines).dump();
  for (const auto& a : acks) {
    EXPECT_TRUE(a.value("accepted", false)) << a.dump();
    EXPECT_EQ(a.value("cid", ""), cidOf("a pinned block"));
  }
  EXPECT_TRUE(devnet::Devnet::waitUntil([&] { return pinned(storage(0), cidOf("a pinned block")); }, 60s))
      << "the block never reached the /pin area";
  EXPECT_TRUE(devnet::Devnet::waitUntil([&] { return filesIn(intakeDir(storage(0))).empty(); }, 60s))
      << "tmpStorageBs/ still holds " << json(filesIn(intakeDir(storage(0)))).dump();
}

// A damaged pinned copy is noticed where a peer asks for it: no damaged bytes leave the holder,
// which fetches the block from another holder and pins it again (not in its evicting cache).
TEST_F(StorageDevnet, DamagedPinnedCopyIsRepairedWhenAskedFor) {
  const std::string text = "a pinned block whose file goes bad";
  const std::string cid = cidOf(text);
  for (int i : {0, 1}) {
    auto lines = runProbe({"dial", storage(i).controlPlaneAddr, "--upload-pin", file("repair", text)}, probeHome());
    auto acks = eventsOf(lines, "ack");
    ASSERT_EQ(acks.size(), 1u) << json(lines).dump();
    ASSERT_TRUE(acks[0].value("accepted", false)) << acks[0].dump();
  }
  ASSERT_TRUE(devnet::Devnet::waitUntil([&] { return pinned(storage(0), cid) && pinned(storage(1), cid); }, 60s));
  const fs::path path = blockFile(storage(0), "blocks", cid);
  std::string damaged = text;
  damaged[0] ^= 0x20;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged;

  const std::string swarmKey = storage(0).home + "/.tolm/storage/ipfs/swarm.key";
  auto lines = runProbe({"dial", storage(0).dataPlaneAddr, "--swarm-key", swarmKey, "--want", cid, "--want-timeout", "40"},
                        probeHome());
  auto wants = eventsOf(lines, "want");
  ASSERT_EQ(wants.size(), 1u) << json(lines).dump();
  EXPECT_EQ(wants[0].value("refused", -1), 0) << "damaged bytes were served: " << wants[0].dump();
  EXPECT_TRUE(devnet::Devnet::waitUntil([&] { return base::testing::readFile(blockFile(storage(0), "blocks", cid)) == text; },
                                        60s))
      << "the damaged pinned copy was not pinned again";
  EXPECT_FALSE(inArea(storage(0), "cache", cid));
  EXPECT_TRUE(wants[0].value("ok", false)) << "the repaired block never reached the peer: " << wants[0].dump();
}

TEST_F(StorageDevnet, ForgedBytesAndPathLikeIdsGetZero) {
  const std::string other = cidOf("the bytes this id names");
  auto lines = probe({"--cid", other, "--upload-pin", file("forged", "other bytes"), "--cid", "../../../escaped",
                      "--upload-pin", file("forged", "other bytes")});
  auto acks = eventsOf(lines, "ack");
  ASSERT_EQ(acks.size(), 2u) << json(lines).dump();
  for (const auto& a : acks) {
    EXPECT_TRUE(a.value("ok", false)) << a.dump();
    EXPECT_FALSE(a.value("accepted", true)) << a.dump();
  }
  EXPECT_TRUE(storage(0).logContains("block bytes do not match content id " + other));
  EXPECT_TRUE(filesIn(intakeDir(storage(0))).empty());
  EXPECT_FALSE(fs::exists(fs::path(storage(0).home) / "escaped"));
  EXPECT_FALSE(fs::exists(fs::path(storage(0).home).parent_path() / "escaped"));
  EXPECT_FALSE(pinned(storage(0), other));
}

TEST_F(StorageDevnet, ProxyFrameReachesItsDestination) {
  const std::string text = "a block for the other storage node";
  auto lines = probe({"--upload-proxy", file("proxied", text), "--to", storage(1).controlPlanePeerId});
  auto acks = eventsOf(lines, "ack");
  ASSERT_EQ(acks.size(), 1u) << json(lines).dump();
  EXPECT_TRUE(acks[0].value("accepted", false));
  EXPECT_TRUE(devnet::Devnet::waitUntil([&] { return pinned(storage(1), cidOf(text)); }, 60s))
      << "the destination never pinned the forwarded block";
}

// A proxy frame naming the node itself is refused; one naming a peer nobody reaches is taken,
// and its block leaves "/proxy" once the forward has failed.
TEST_F(StorageDevnet, ForwardsThatCannotBeMadeLeaveNothingInProxy) {
  std::vector<uint8_t> key = {0x08, 0x01, 0x12, 0x20};
  for (int i = 0; i < 32; ++i) key.push_back(uint8_t(0x5a + i));
  const std::string nobody = mf::PeerId::fromPublicKey(key).toBase58();
  const std::string toSelf = "a block proxied to its own proxy", lost = "a block for a peer nobody reaches";
  auto lines = probe({"--upload-proxy", file("self", toSelf), "--to", storage(0).controlPlanePeerId, "--upload-proxy",
                      file("lost", lost), "--to", nobody});
  auto acks = eventsOf(lines, "ack");
  ASSERT_EQ(acks.size(), 2u) << json(lines).dump();
  EXPECT_FALSE(acks[0].value("accepted", true)) << "a forward to the proxy itself was acknowledged";
  EXPECT_TRUE(acks[1].value("accepted", false));
  EXPECT_FALSE(inArea(storage(0), "proxy", cidOf(toSelf)));
  ASSERT_TRUE(devnet::Devnet::waitUntil([&] { return storage(0).logContains("Error while proxying CID") &&
                                                     storage(0).logContains(cidOf(lost) + " (size="); },
                                        150s))
      << "the forward to an unreachable peer never ended";
  EXPECT_TRUE(devnet::Devnet::waitUntil([&] { return !inArea(storage(0), "proxy", cidOf(lost)); }, 30s))
      << "the block of a failed forward stayed in /proxy";
}

TEST_F(StorageDevnet, HugeLengthClosesTheStreamWithMemoryFlat) {
  const pid_t pid = storage(0).pid();
  const int64_t before = rssKiB(pid);
  auto lines = probe({"--declare-length", "4294967295", "--upload-pin", file("huge", "small payload")});
  auto acks = eventsOf(lines, "ack");
  ASSERT_EQ(acks.size(), 1u) << json(lines).dump();
  EXPECT_FALSE(acks[0].value("ok", true)) << "the stream stayed open: " << acks[0].dump();
  const int64_t after = rssKiB(pid);
  EXPECT_LT(after - before, 128 * 1024) << "RSS grew from " << before << " KiB to " << after << " KiB";
  EXPECT_TRUE(storage(0).logContains("is larger than 67108864 bytes, closing the stream"));
  // The agent still takes blocks on a new stream.
  auto again = eventsOf(probe({"--upload-pin", file("after", "after the huge frame")}), "ack");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].value("accepted", false));
}

// One peer's upload streams are bounded: of 40 streams it opens and leaves idle, at most 16 are
// read (each by a thread of its own); the others are refused at once.
TEST_F(StorageDevnet, IdleUploadStreamsOfOnePeerAreBounded) {
  const pid_t pid = storage(0).pid();
  const int before = threadsOf(pid);
  auto p = startProbe({"dial", storage(0).controlPlaneAddr, "--idle-upload-streams", "40", "--collect", "6"}, probeHome());
  ASSERT_TRUE(p);
  ASSERT_TRUE(devnet::Devnet::waitUntil([&] { return p->stdoutText().find("idleStreamsOpened") != std::string::npos; }, 90s))
      << p->stdoutText();
  const int during = threadsOf(pid);
  ASSERT_TRUE(p->wait(120s)) << p->stdoutText();
  auto done = eventsOf(jsonLines(p->stdoutText()), "idleStreams");
  ASSERT_EQ(done.size(), 1u) << p->stdoutText();
  EXPECT_LE(done[0].value("answered", 99), 16) << done[0].dump();
  EXPECT_GT(done[0].value("answered", 0), 0) << "no stream took a frame: " << done[0].dump();
  EXPECT_LT(during - before, 30) << "threads went from " << before << " to " << during;
}

// RFC 3339 text of `t` in UTC, to the second.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Built `age` ago, answerable for a minute after that (the probe may take a while to publish).
const char* kRequest =
    R"({"MessageType":"StorageRequest","MessageVersion":"1.0.0","Timestamp":"%TS%",)"
    R"("AnswerBefore":"%AB%","ID":"%ID%","CutOffDuration":10000000000,"Size":1000,"NodeClass":"user",)"
    R"("ControlPlaneNodeId":"%CP%","DataPlaneNodeId":"$DATAPLANE_ID","DataPlaneMaddrs":"$DATAPLANE_MADDRS",)"
    R"("TolmAgentMetrics":null,"UploadPlaneNodeId":"%CP%","IpfsNodeId":"$DATAPLANE_ID","IpfsMaddrs":"$DATAPLANE_MADDRS"})";

std::string requestText(const std::string& id, const std::string& controlPlane, std::chrono::seconds age = 0s) {
  std::string s = kRequest;
  const auto built = std::chrono::system_clock::now() - age;
  for (auto [from, to] : {std::pair<std::string, std::string>{"%ID%", id}, {"%CP%", controlPlane}, {"%TS%", rfc3339(built)},
                          {"%AB%", rfc3339(built + 60s)}}) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from)) s.replace(at, from.size(), to);
  }
  return s;
}

TEST_F(StorageDevnet, StorageRequestsAreAnsweredOnlyForTheirAuthor) {
  const std::string swarmKey = storage(0).home + "/.tolm/storage/ipfs/swarm.key";
  // Naming another peer: nobody dials it, nor the addresses named, nor answers.
  const std::string forgedId = "aaaaaaaa-2222-4333-8444-555555555555";
  auto forged = probe({"--storage-request", requestText(forgedId, storage(1).controlPlanePeerId), "--data-swarm-key", swarmKey,
                       "--collect", "8"});
  ASSERT_EQ(eventsOf(forged, "published").size(), 1u) << json(forged).dump();
  EXPECT_TRUE(eventsOf(forged, "answer").empty()) << json(forged).dump();
  EXPECT_TRUE(eventsOf(forged, "dataPlaneConnection").empty()) << "an agent dialled the addresses of a forged request";
  EXPECT_TRUE(storage(0).logContains("Dropping StorageRequest (ID: " + forgedId));
  EXPECT_FALSE(storage(0).logContains("Processing storage request " + forgedId));

  // Our own request: the agent reaches our content node directly and answers over RPC.
  const std::string id = "bbbbbbbb-2222-4333-8444-555555555555";
  auto own = probe({"--storage-request", requestText(id, "$SELF"), "--data-swarm-key", swarmKey, "--collect", "15"});
  auto answers = eventsOf(own, "answer");
  ASSERT_FALSE(answers.empty()) << json(own).dump();
  const json& a = answers[0]["answer"];
  EXPECT_EQ(a.value("ID", ""), id);
  EXPECT_EQ(a.value("MessageType", ""), "StorageRequestResponse");
  EXPECT_EQ(a.value("Size", 0), 1000);
  EXPECT_EQ(a.value("ControlPlaneNodeId", ""), answers[0].value("from", "")) << "an answer speaks for its sender";
  EXPECT_FALSE(eventsOf(own, "dataPlaneConnection").empty());
}

// A request whose requester's content node is never reached, with the largest cut-off, holds one
// answer open for the longest wait; a valid request of another peer published meanwhile is still
// answered well within its own cut-off.
TEST_F(StorageDevnet, StalledStorageRequestDelaysNoOther) {
  const std::string swarmKey = storage(0).home + "/.tolm/storage/ipfs/swarm.key";
  const std::string stalledId = "dddddddd-2222-4333-8444-555555555555";
  json stalled = json::parse(requestText(stalledId, "$SELF"));
  stalled["CutOffDuration"] = int64_t(1'000'000'000'000'000'000);
  // A content node nobody can reach: no address, and an id no host has.
  stalled["DataPlaneNodeId"] = stalled["IpfsNodeId"] = storage(1).controlPlanePeerId;
  stalled["DataPlaneMaddrs"] = stalled["IpfsMaddrs"] = json::array();
  auto first = startProbe({"dial", storage(0).controlPlaneAddr, "--storage-request", stalled.dump(), "--collect", "60"},
                          probeHome());
  ASSERT_TRUE(first);
  ASSERT_TRUE(devnet::Devnet::waitUntil(
      [&] {
        return storage(0).logContains("Processing storage request " + stalledId +
                                      ", checking that at least one of the connection to the IPFS peer is direct...");
      },
      60s))
      << "the stalling request was never taken: " << first->stdoutText();

  const std::string id = "eeeeeeee-2222-4333-8444-555555555555";
  auto own = probe({"--storage-request", requestText(id, "$SELF"), "--data-swarm-key", swarmKey, "--collect", "12"});
  first->stop();
  auto answers = eventsOf(own, "answer");
  ASSERT_FALSE(answers.empty()) << "no answer while another request stalled: " << json(own).dump();
  EXPECT_EQ(answers[0]["answer"].value("ID", ""), id);
  EXPECT_FALSE(storage(0).logContains("Sucessfully answered StorageRequest (ID: " + stalledId));
}

// A request whose AnswerBefore is long past is dropped on arrival, however long its cut-off.
TEST_F(StorageDevnet, StaleStorageRequestIsDropped) {
  const std::string swarmKey = storage(0).home + "/.tolm/storage/ipfs/swarm.key";
  const std::string id = "f1f1f1f1-2222-4333-8444-555555555555";
  json stale = json::parse(requestText(id, "$SELF", 3600s));
  stale["CutOffDuration"] = int64_t(1'000'000'000'000'000'000);
  auto lines = probe({"--storage-request", stale.dump(), "--data-swarm-key", swarmKey, "--collect", "8"});
  ASSERT_EQ(eventsOf(lines, "published").size(), 1u) << json(lines).dump();
  EXPECT_TRUE(eventsOf(lines, "answer").empty()) << json(lines).dump();
  EXPECT_TRUE(eventsOf(lines, "dataPlaneConnection").empty());
  EXPECT_TRUE(devnet::Devnet::waitUntil([&] { return storage(0).logContains("Dropping StorageRequest (ID: " + id + ")"); }, 10s));
  EXPECT_TRUE(storage(0).logContains("its AnswerBefore time"));
  EXPECT_FALSE(storage(0).logContains("Processing storage request " + id));
}

// Eight identities on 127.0.0.2, four requests each that are never answerable (an unreachable
// content node, the largest cut-off, an AnswerBefore an hour away), take their address's share of
// the answers and no more: a valid request from 127.0.0.1 published meanwhile is answered.
TEST_F(StorageDevnet, EightIdentitiesOnOneAddressLeaveRoomForOthers) {
  const std::string swarmKey = storage(0).home + "/.tolm/storage/ipfs/swarm.key";
  std::vector<std::unique_ptr<harness::AgentProcess>> attackers;
  for (int p = 0; p < 8; p++) {
    json stalled = json::parse(requestText(base::sprintf("a0a0a0a%d-2222-4333-8444-555555555500", p), "$SELF"));
    stalled["CutOffDuration"] = int64_t(1'000'000'000'000'000'000);
    stalled["AnswerBefore"] = rfc3339(std::chrono::system_clock::now() + 3600s);
    stalled["DataPlaneNodeId"] = stalled["IpfsNodeId"] = storage(1).controlPlanePeerId;
    stalled["DataPlaneMaddrs"] = stalled["IpfsMaddrs"] = json::array();
    attackers.push_back(startProbe({"dial", storage(0).controlPlaneAddr, "--listen", "/ip4/127.0.0.2/tcp/0", "--dial-from-listen",
                                    "--storage-request-copies", "4", "--storage-request", stalled.dump(), "--collect", "60"},
                                   probeHome()));
    ASSERT_TRUE(attackers.back());
  }
  const bool bounded = devnet::Devnet::waitUntil(
      [&] { return storage(0).logContains("requests from its address ip4/127.0.0.2 are being answered already"); }, 90s);
  std::string out;
  for (auto& a : attackers) out += a->stdoutText();
  ASSERT_TRUE(bounded) << "the attackers' requests were not counted under 127.0.0.2: " << out;

  const std::string id = "f2f2f2f2-2222-4333-8444-555555555555";
  auto own = probe({"--storage-request", requestText(id, "$SELF"), "--data-swarm-key", swarmKey, "--collect", "12"});
  for (auto& a : attackers) a->stop();
  bool fromAttacked = false;
  for (const auto& a : eventsOf(own, "answer")) {
    EXPECT_EQ(a["answer"].value("ID", ""), id);
    fromAttacked |= a.value("from", "") == storage(0).controlPlanePeerId;
  }
  EXPECT_TRUE(fromAttacked) << "the attacked agent did not answer: " << json(own).dump();
}

// A peer that is not a configured super node cannot pass for one in an answer.
TEST_F(StorageDevnet, AnswerClaimingSuperFromAStrangerIsRefused) {
  auto lines = probe({"--rpc", "ReceiveStorageRequestResponses",
                      R"({"ID":"c1c1c1c1-2222-4333-8444-555555555555","NodeClass":"super","ControlPlaneNodeId":"$SELF"})"});
  auto rpcs = eventsOf(lines, "rpc");
  ASSERT_EQ(rpcs.size(), 1u) << json(lines).dump();
  EXPECT_TRUE(rpcs[0].value("ok", false)) << "the call itself succeeds";
  auto ready = eventsOf(lines, "ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_TRUE(storage(0).logContains("Refusing storage request response from peer " + ready[0].value("peerId", "?") +
                                     " for request ID c1c1c1c1-2222-4333-8444-555555555555: it claims the class super"));
}

TEST_F(StorageDevnet, AnswerUnderAnotherKeyIsIgnored) {
  const std::string answer = R"({"ID":"cccccccc-2222-4333-8444-555555555555","NodeClass":"storage","ControlPlaneNodeId":")" +
                             storage(1).controlPlanePeerId + R"("})";
  auto lines = probe({"--rpc", "ReceiveStorageRequestResponses", answer, "--rpc", "Heal",
                      R"({"CidDescList":[{"Cid":")" + cidOf("x") + R"(","Type":"Shard"}]})"});
  auto rpcs = eventsOf(lines, "rpc");
  ASSERT_EQ(rpcs.size(), 2u) << json(lines).dump();
  EXPECT_TRUE(rpcs[0].value("ok", false)) << "the call itself succeeds";
  EXPECT_EQ(rpcs[0]["reply"].value("ID", "x"), "") << "the reply is an empty answer";
  EXPECT_TRUE(storage(0).logContains("under the peer key " + storage(1).controlPlanePeerId +
                                     " for request ID cccccccc-2222-4333-8444-555555555555, ignoring..."));
  EXPECT_TRUE(rpcs[1].value("ok", false));
}

// A peer that provides the lookup-service name without being a configured super node is not
// taken for a lookup server; the super nodes still are.
TEST_F(StorageDevnet, RogueLookupProviderIsIgnored) {
  harness::AgentOptions o;
  o.binary = KAD_PROBE_BINARY;
  o.args = {"--dht-mode", "server", "--connect", storage(0).controlPlaneAddr, "--bootstrap", "--provide", "Tolm-DHT-Lookup"};
  o.home = probeHome().string();
  fs::create_directories(o.home);
  auto started = harness::AgentProcess::start(std::move(o));
  ASSERT_TRUE(started) << started.error().text();
  auto& kad = **started;
  ASSERT_TRUE(kad.wait(120s)) << "kad-probe did not finish: " << kad.stdoutText();
  std::string rogue;
  bool provided = false;
  for (const auto& l : jsonLines(kad.stdoutText())) {
    if (l.value("event", "") == "ready") rogue = l.value("peerId", "");
    if (l.value("event", "") == "result" && l.value("cmd", "") == "provide") provided = l.value("ok", false);
  }
  ASSERT_FALSE(rogue.empty()) << kad.stdoutText();
  ASSERT_TRUE(provided) << kad.stdoutText();
  // The lookup-server watch runs every 60 s.
  EXPECT_TRUE(devnet::Devnet::waitUntil(
      [&] { return storage(0).logContains("Ignoring DHT lookup service provider " + rogue + ": it is not a configured super node"); },
      150s))
      << "the storage node never looked at the rogue provider";
  for (const auto* super : net->nodesOf("super")) {
    EXPECT_FALSE(storage(0).logContains("Ignoring DHT lookup service provider " + super->controlPlanePeerId)) << "a super node was ignored";
  }
}

// A peer that signs a directory record naming another node (and the class super) under its own
// key is refused by the super nodes that read it; the entries of honest agents stay.
TEST_F(StorageDevnet, ForgedDirectoryEntryIsRefused) {
  const auto* super = net->nodesOf("super").at(0);
  std::string platform = net->fakes().platform;
  if (platform.ends_with("/v1/")) platform.resize(platform.size() - 4);
  tolm::tolmtypes::TolmAgentMetrics m;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  m.set_timestamp(now);
  auto* app = m.mutable_application_metrics();
  app->set_timestamp(now);
  app->set_class_("super");
  app->set_tolm_platform_root_api(platform);
  app->set_control_plane_node_id(storage(1).controlPlanePeerId);
  auto payload = tolm::tolmtypes::encodeMetricsMessage(m);
  ASSERT_TRUE(payload);
  harness::AgentOptions o;
  o.binary = KAD_PROBE_BINARY;
  o.args = {"--tolm-records", "--dht-mode", "server", "--connect", super->controlPlaneAddr, "--bootstrap", "--put-signed",
            "/tolmagentmetrics=" + base::testing::hex(std::vector<uint8_t>(payload->begin(), payload->end())), "--provide",
            "Tolm-Upload-Network"};
  o.home = probeHome().string();
  fs::create_directories(o.home);
  auto started = harness::AgentProcess::start(std::move(o));
  ASSERT_TRUE(started) << started.error().text();
  auto& kad = **started;
  ASSERT_TRUE(kad.wait(120s)) << "kad-probe did not finish: " << kad.stdoutText();
  std::string forger;
  int done = 0;
  for (const auto& l : jsonLines(kad.stdoutText())) {
    if (l.value("event", "") == "ready") forger = l.value("peerId", "");
    if (l.value("event", "") == "result" && l.value("ok", false)) done++;
  }
  ASSERT_FALSE(forger.empty());
  ASSERT_GE(done, 4) << kad.stdoutText();
  // The super nodes read the directory every 15 s.
  const std::string refused = "Refusing TolmAgentMetrics of peer " + forger + ": they name the control plane node";
  EXPECT_TRUE(devnet::Devnet::waitUntil(
      [&] {
        for (const auto* n : net->nodesOf("super")) {
          if (n->logContains(refused)) return true;
        }
        return false;
      },
      120s))
      << "no super node examined the forged record";
  for (const auto* n : net->nodesOf("super")) {
    EXPECT_FALSE(n->logContains("Refusing TolmAgentMetrics of peer " + storage(1).controlPlanePeerId))
        << "an honest agent's record was refused";
  }
}

// Last: it restarts the second storage node.
TEST_F(StorageDevnet, LeftoversArePinnedAfterARestart) {
  const devnet::Node& n = storage(1);
  const std::string pidDir = "/proc/" + std::to_string(n.pid());
  auto args = nulSeparated(pidDir + "/cmdline");
  auto envList = nulSeparated(pidDir + "/environ");
  ASSERT_GE(args.size(), 2u);
  ASSERT_EQ(n.process->stop(), 0);

  std::vector<std::string> texts = {"left over one", "left over two", "left over three"};
  fs::create_directories(intakeDir(n));
  for (const auto& t : texts) std::ofstream(intakeDir(n) / cidOf(t)) << t;
  std::ofstream(intakeDir(n) / ".tmp-half-written-0001") << "partial";

  harness::AgentOptions o;
  o.binary = args[0];
  o.args.assign(args.begin() + 1, args.end());
  o.home = n.home;
  for (const auto& e : envList) {
    auto eq = e.find('=');
    if (eq != std::string::npos) o.env[e.substr(0, eq)] = e.substr(eq + 1);
  }
  auto again = harness::AgentProcess::start(std::move(o));
  ASSERT_TRUE(again) << again.error().text();
  restarted = again->release();
  EXPECT_TRUE(devnet::Devnet::waitUntil(
      [&] {
        for (const auto& t : texts) {
          if (!pinned(n, cidOf(t))) return false;
        }
        return filesIn(intakeDir(n)).empty();
      },
      6min))
      << "left in tmpStorageBs/: " << json(filesIn(intakeDir(n))).dump();
}

}  // namespace
