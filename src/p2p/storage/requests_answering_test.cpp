// The answering side of storage requests against a requester reached over an in-process RPC
// network: what it answers and ignores, its refusals, the direct connection's deadline, and the
// workers and address shares that keep a stalled request or many strangers from keeping anyone
// else out.
#include "src/p2p/storage/requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <regex>
#include <set>
#include <thread>

#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/base/testing/files.h"
#include "src/config/state.h"
#include "src/monitoring/state.h"
#include "src/p2p/storage/testing.h"

namespace tolm::p2p::storage {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using storage::testsupport::peerOf;

// An unsigned token carrying only an expiry.
std::string tokenExpiringAt(base::WallTime t) {
  auto b64 = [](std::string_view s) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : s) {
      acc = (acc << 8) | c;
      bits += 8;
      while (bits >= 6) {
        out += abc[(acc >> (bits - 6)) & 63];
        bits -= 6;
      }
    }
    if (bits > 0) out += abc[(acc << (6 - bits)) & 63];
    return out;
  };
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return b64(R"({"alg":"none"})") + "." + b64(base::sprintf(R"({"exp":%d})", exp)) + ".sig";
}

// A requester reachable over the in-process network, and an answering agent with every
// dependency replaced by a recording fake.
struct AnsweringFixture : ::testing::Test {
  std::shared_ptr<storage::testsupport::PipeNetwork> net = std::make_shared<storage::testsupport::PipeNetwork>();
  mf::PeerId requester = peerOf(10), answerer = peerOf(20), stranger = peerOf(30);
  p2prpc::Server requesterServer;
  StorageRequestTables requesterTables;
  base::ManualClock clock;

  std::string status = "READY";
  bool repoOpen = true, canPin = true;
  std::string nodeClass = "storage", jwt;
  std::vector<std::string> dialled;  // what the answerer dialled: "cp:<id>", "dp:<id>"
  std::optional<base::WallTime> deadline;
  std::chrono::nanoseconds directTakes{0};
  // Data-plane peers whose direct-connection wait lasts until `released` (answers on workers).
  std::mutex waitMu;
  std::condition_variable waitCv;
  std::set<std::string> stalled;  // guarded by waitMu
  int waiting = 0;                // guarded by waitMu
  bool released = false;          // guarded by waitMu
  int cancelled = 0;              // stalled waits ended by their context; guarded by waitMu
  // Source addresses by sender; others come from 127.0.0.1.
  std::map<mf::PeerId, std::string> addressOf;  // guarded by waitMu
  std::set<std::string> superNodes;              // guarded by waitMu
  // Senders whose source address becomes this once the answerer has reached them.
  std::map<mf::PeerId, std::string> addressOnceReached;  // guarded by waitMu

  void SetUp() override {
    ASSERT_TRUE(requesterServer.registerService("StorageService", {{"ReceiveStorageRequestResponses",
                                                                    receiveStorageRequestResponsesMethod(requesterTables)}}));
    net->add(requester, &requesterServer);
  }
  void TearDown() override {
    net->remove(requester);
    requesterServer.close();
  }

  StorageRequestAnswerer answererFor() {
    AnswererOptions o;
    o.self = answerer;
    o.client = net->client(answerer);
    o.storageStatus = [this] { return status; };
    o.repoOpen = [this] { return repoOpen; };
    o.userCanPin = [this](int64_t) { return canPin; };
    o.userJwt = [this] { return jwt; };
    o.connectControlPlane = [this](const base::Context&, const mf::PeerId& p) {
      std::lock_guard lock(waitMu);
      dialled.push_back("cp:" + p.toBase58());
      if (auto it = addressOnceReached.find(p); it != addressOnceReached.end()) addressOf[p] = it->second;
      return base::ok();
    };
    o.connectDataPlane = [this](const std::string& p, const std::vector<std::string>&) {
      std::lock_guard lock(waitMu);
      dialled.push_back("dp:" + p);
      return base::ok();
    };
    o.waitForDirectConnection = [this](const base::Context& ctx, base::WallTime d, const std::string& peer) -> base::Result<void> {
      std::unique_lock lock(waitMu);
      if (stalled.contains(peer)) {
        waiting++;
        waitCv.notify_all();
        while (!released && !ctx.done()) waitCv.wait_for(lock, 5ms);
        waiting--;
        if (!released) cancelled++;
        waitCv.notify_all();
        return base::fail("cut-off time reached before direct connection to peer " + peer + " was found/established");
      }
      deadline = d;
      clock.advance(directTakes);
      return base::ok();
    };
    o.snapshot = [] { return base::Result<TolmAgentMetrics>(TolmAgentMetrics()); };
    o.nodeClass = [this] { return nodeClass; };
    o.dataPlaneNodeId = [] { return std::string("dp-answerer"); };
    o.sourceAddress = [this](const pubsub::Received& m) {
      std::lock_guard lock(waitMu);
      auto it = addressOf.find(m.from);
      return it == addressOf.end() ? std::string("ip4/127.0.0.1") : it->second;
    };
    o.isSuperNode = [this](const std::string& id) {
      std::lock_guard lock(waitMu);
      return superNodes.contains(id);
    };
    o.clock = &clock;
    return StorageRequestAnswerer(std::move(o));
  }

  StorageRequest request(const std::string& id) {
    StorageRequest q;
    q.ID = id;
    q.Size = 100;
    q.Timestamp = clock.now();
    q.AnswerBefore = q.Timestamp + 2s;
    q.CutOffDuration = 2'000'000'000;
    q.ControlPlaneNodeId = requester.toBase58();
    q.DataPlaneNodeId = "dp-requester";
    q.DataPlaneMaddrs = {"/ip4/1.2.3.4/tcp/1/p2p/dp-requester"};
    return q;
  }

  pubsub::Received message(const StorageRequest& q, const mf::PeerId& from) {
    pubsub::Received m;
    auto text = encodeStorageRequest(q);
    m.data.assign(text->begin(), text->end());
    m.from = from;
    m.receivedFrom = from;
    return m;
  }

};

TEST_F(AnsweringFixture, AnswersTheSignedAuthorOverRpc) {
  auto answering = answererFor();
  registerStorageRequest("r1", base::clock().now() + 1h, requesterTables);
  EXPECT_TRUE(answering.handleMessage(base::Context::background(), message(request("r1"), requester)));
  EXPECT_EQ(dialled, (std::vector<std::string>{"cp:" + requester.toBase58(), "dp:dp-requester"}));
  auto [users, tolms] = getStorageRequestResponses("r1", requesterTables);
  ASSERT_EQ(tolms.size(), 1u);
  const auto& a = tolms.at(answerer.toBase58());
  EXPECT_EQ(a.ID, "r1");
  EXPECT_EQ(a.Size, 100);
  EXPECT_EQ(a.NodeClass, "storage");
  EXPECT_EQ(a.DataPlaneNodeId, "dp-answerer");
  EXPECT_EQ(a.IpfsNodeId, "dp-answerer");
  EXPECT_EQ(a.UploadPlaneNodeId, answerer.toBase58());
  EXPECT_EQ(a.ValidUntil - a.Timestamp, 5s);
}

TEST_F(AnsweringFixture, IgnoresWhatItMustNotAnswer) {
  auto answering = answererFor();
  const base::Context ctx = base::Context::background();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<pubsub::Received()> msg;
  };
  const Case cases[] = {
      {"not READY", [&] { status = "READY_LIMITED"; }, [&] { return message(request("x"), requester); }},
      {"repository closed", [&] { repoOpen = false; }, [&] { return message(request("x"), requester); }},
      {"own message", [] {}, [&] {
         auto q = request("x");
         q.ControlPlaneNodeId = answerer.toBase58();
         return message(q, answerer);
       }},
      {"another peer's id", [] {}, [&] { return message(request("x"), stranger); }},
      {"legacy id of another peer", [] {}, [&] {
         auto q = request("x");
         q.ControlPlaneNodeId.clear();
         q.UploadPlaneNodeId = requester.toBase58();
         return message(q, stranger);
       }},
      {"not JSON", [] {}, [&] {
         auto m = message(request("x"), requester);
         m.data = {'{', '{'};
         return m;
       }},
      {"past its AnswerBefore", [] {}, [&] {
         auto q = request("x");
         q.Timestamp -= 1h;
         q.AnswerBefore = clock.now();
         q.CutOffDuration = 1'000'000'000'000'000'000;
         return message(q, requester);
       }},
      {"over 64 KiB", [] {}, [&] {
         auto q = request("x");
         q.DataPlaneMaddrs.assign(2000, std::string(40, 'a'));
         return message(q, requester);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status = "READY";
    repoOpen = true;
    dialled.clear();
    c.arrange();
    EXPECT_FALSE(answering.handleMessage(ctx, c.msg()));
    EXPECT_FALSE(answering.dispatch(c.msg()));
    EXPECT_TRUE(dialled.empty()) << "dialled " << dialled.front();
  }
}

TEST_F(AnsweringFixture, RefusalsAndTheirTexts) {
  const base::Context ctx = base::Context::background();
  {
    nodeClass = "user";
    jwt = tokenExpiringAt(clock.now() + 59min);
    auto r = answererFor().ProcessStorageRequests1_0_0(ctx, request("a"));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr("JWT would expire at "));
    EXPECT_TRUE(dialled.empty());
    jwt = "not a token";
    EXPECT_FALSE(answererFor().ProcessStorageRequests1_0_0(ctx, request("a")));
    jwt = tokenExpiringAt(clock.now() + 2h);
    registerStorageRequest("a", base::clock().now() + 1h, requesterTables);
    EXPECT_TRUE(answererFor().ProcessStorageRequests1_0_0(ctx, request("a")));
    nodeClass = "storage";
    jwt.clear();  // storage and super nodes need no token
  }
  {
    auto q = request("b");
    q.Size = -5;
    auto r = answererFor().ProcessStorageRequests1_0_0(ctx, q);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "no available contribution to store -5 bytes");
    canPin = false;
    r = answererFor().ProcessStorageRequests1_0_0(ctx, request("b"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "no available contribution to store 100 bytes");
    canPin = true;
  }
  {
    auto q = request("late");
    clock.advance(2s);  // at its AnswerBefore
    dialled.clear();
    auto r = answererFor().ProcessStorageRequests1_0_0(ctx, q);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr("did not answer StorageRequest (ID: late) as AnswerBefore time"));
    EXPECT_TRUE(dialled.empty());
  }
  {
    directTakes = 3s;  // the deadline passes while waiting for the direct connection
    auto r = answererFor().ProcessStorageRequests1_0_0(ctx, request("c"));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr("did not answer StorageRequest (ID: c) as AnswerBefore time"));
    directTakes = 0s;
  }
}

TEST_F(AnsweringFixture, DeadlineOfTheDirectConnectionWait) {
  const base::Context ctx = base::Context::background();
  struct Case {
    int64_t cutOff;
    std::chrono::nanoseconds answerWindow, want;
  };
  const Case cases[] = {
      {2'000'000'000, 9s, 2s},                    // the cut-off duration when set
      {0, 7s, 7s},                                // else AnswerBefore - Timestamp
      {int64_t(3600e9), 1s, 1s},                  // never past AnswerBefore
      {1'000'000'000'000'000'000, 1h, 10s},       // nor more than 10 s
      {0, 1h, 10s},
  };
  for (const auto& c : cases) {
    auto q = request("d");
    q.CutOffDuration = c.cutOff;
    q.AnswerBefore = q.Timestamp + std::chrono::duration_cast<base::WallTime::duration>(c.answerWindow);
    deadline.reset();
    const base::WallTime start = clock.now();
    (void)answererFor().ProcessStorageRequests1_0_0(ctx, q);
    ASSERT_TRUE(deadline);
    EXPECT_EQ(*deadline - start, c.want) << c.cutOff;
  }
}

// A request whose requester is never reached holds its own worker only: a later request of
// another peer is answered meanwhile, and one sender gets at most its share of the workers.
TEST_F(AnsweringFixture, AStalledRequestDelaysNoOther) {
  StorageRequestAnswerer answering = answererFor();
  auto stalling = [&](std::string id) {
    auto q = request(id);
    q.ControlPlaneNodeId = stranger.toBase58();
    q.DataPlaneNodeId = "dp-unreachable";
    q.CutOffDuration = 1'000'000'000'000'000'000;
    return message(q, stranger);
  };
  {
    std::lock_guard lock(waitMu);
    stalled = {"dp-unreachable"};
  }
  auto waitFor = [&](auto pred) {
    std::unique_lock lock(waitMu);
    return waitCv.wait_for(lock, 20s, pred);
  };
  ASSERT_TRUE(answering.dispatch(stalling("stalled-1")));
  ASSERT_TRUE(waitFor([&] { return waiting == 1; }));

  registerStorageRequest("good", base::clock().now() + 1h, requesterTables);
  ASSERT_TRUE(answering.dispatch(message(request("good"), requester)));
  bool answered = false;
  for (auto until = std::chrono::steady_clock::now() + 20s; !answered && std::chrono::steady_clock::now() < until;) {
    {
      std::shared_lock lock(requesterTables.mu);
      answered = !requesterTables.StorageRequestAnswers.at("Tolm").at("good").empty();
    }
    if (!answered) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(answered) << "the good request waited for the stalled one";

  // The stalling sender's requests are taken up to its share; the next is dropped before any dial.
  for (size_t i = 2; i <= kMaxStorageRequestsAnsweredPerPeer; i++) {
    ASSERT_TRUE(answering.dispatch(stalling("stalled-" + std::to_string(i))));
  }
  ASSERT_TRUE(waitFor([&] { return waiting == int(kMaxStorageRequestsAnsweredPerPeer); }));
  EXPECT_FALSE(answering.dispatch(stalling("one too many")));
  {
    std::lock_guard lock(waitMu);
    EXPECT_EQ(size_t(std::count(dialled.begin(), dialled.end(), "cp:" + stranger.toBase58())), kMaxStorageRequestsAnsweredPerPeer);
    released = true;
    waitCv.notify_all();
  }
  answering.close();
  EXPECT_FALSE(answering.dispatch(message(request("late"), requester))) << "a closed answerer takes nothing";
}

TEST_F(AnsweringFixture, LegacyFieldsNameTheRequester) {
  auto q = request("l");
  q.ControlPlaneNodeId.clear();
  q.DataPlaneNodeId.clear();
  q.DataPlaneMaddrs.clear();
  q.UploadPlaneNodeId = requester.toBase58();
  q.IpfsNodeId = "dp-legacy";
  q.IpfsMaddrs = {"/ip4/1.2.3.4/tcp/1/p2p/dp-legacy"};
  registerStorageRequest("l", base::clock().now() + 1h, requesterTables);
  EXPECT_TRUE(answererFor().handleMessage(base::Context::background(), message(q, requester)));
  EXPECT_EQ(dialled, (std::vector<std::string>{"cp:" + requester.toBase58(), "dp:dp-legacy"}));
  EXPECT_EQ(getStorageRequestResponses("l", requesterTables).second.size(), 1u);
}

bool eventually(const std::function<bool()>& pred) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Eight identities on one address, then strangers on four addresses with every shared answer
// stalled: an honest request from another address is still answered, a configured super node
// still has room, and no address holds more than its share.
TEST_F(AnsweringFixture, StrangersOnFewAddressesKeepNoOneOut) {
  StorageRequestAnswerer answering = answererFor();
  {
    std::lock_guard lock(waitMu);
    stalled = {"dp-unreachable"};
  }
  auto stalling = [&](const mf::PeerId& from, const std::string& id) {
    auto q = request(id);
    q.ControlPlaneNodeId = from.toBase58();
    q.DataPlaneNodeId = "dp-unreachable";
    q.CutOffDuration = 1'000'000'000'000'000'000;
    q.AnswerBefore = q.Timestamp + 1h;
    return message(q, from);
  };
  auto waitFor = [&](auto pred) {
    std::unique_lock lock(waitMu);
    return waitCv.wait_for(lock, 20s, pred);
  };
  auto answeredGood = [&](const std::string& id) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      {
        std::shared_lock lock(requesterTables.mu);
        if (!requesterTables.StorageRequestAnswers.at("Tolm").at(id).empty()) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };

  // 8 x 4 from 127.0.0.2: the address's share is taken, the rest dropped before any dial.
  size_t taken = 0;
  for (uint8_t p = 0; p < 8; p++) {
    const mf::PeerId from = peerOf(uint8_t(40 + p));
    {
      std::lock_guard lock(waitMu);
      addressOf[from] = "ip4/127.0.0.2";
    }
    for (int i = 0; i < 4; i++) taken += answering.dispatch(stalling(from, base::sprintf("a%d-%d", p, i)));
  }
  EXPECT_EQ(taken, kMaxStorageRequestsAnsweredPerAddress);
  // Three more addresses fill the shared answers.
  for (uint8_t a = 3; a <= 5; a++) {
    for (uint8_t p = 0; p < 2; p++) {
      const mf::PeerId from = peerOf(uint8_t(60 + 10 * a + p));
      {
        std::lock_guard lock(waitMu);
        addressOf[from] = base::sprintf("ip4/127.0.0.%d", a);
      }
      for (int i = 0; i < 4; i++) taken += answering.dispatch(stalling(from, base::sprintf("b%d-%d-%d", a, p, i)));
    }
  }
  ASSERT_EQ(taken, kMaxStorageRequestsAnswered);
  ASSERT_TRUE(waitFor([&] { return waiting == int(kMaxStorageRequestsAnswered); }));
  {
    std::lock_guard lock(waitMu);
    EXPECT_EQ(dialled.size(), 2 * kMaxStorageRequestsAnswered);
  }

  // An honest request from 127.0.0.1 takes the place of the oldest answer of a busiest address.
  registerStorageRequest("good", base::clock().now() + 1h, requesterTables);
  ASSERT_TRUE(answering.dispatch(message(request("good"), requester)));
  EXPECT_TRUE(answeredGood("good")) << "the honest request found no room";
  ASSERT_TRUE(waitFor([&] { return cancelled == 1; }));
  {
    std::lock_guard lock(waitMu);
    EXPECT_EQ(waiting, int(kMaxStorageRequestsAnswered) - 1);
  }
  // A stranger from an address that holds its share finds no room.
  const mf::PeerId again = peerOf(90);
  {
    std::lock_guard lock(waitMu);
    addressOf[again] = "ip4/127.0.0.3";
  }
  EXPECT_FALSE(answering.dispatch(stalling(again, "again")));

  // A configured super node has room of its own, even from a full address.
  const mf::PeerId superNode = peerOf(95);
  {
    std::lock_guard lock(waitMu);
    addressOf[superNode] = "ip4/127.0.0.2";
    superNodes.insert(superNode.toBase58());
  }
  for (size_t i = 0; i < kMaxStorageRequestsAnsweredPerPeer; i++) {
    EXPECT_TRUE(answering.dispatch(stalling(superNode, base::sprintf("s%d", i))));
  }
  EXPECT_FALSE(answering.dispatch(stalling(superNode, "s-over"))) << "the per-peer bound holds for super nodes too";
  ASSERT_TRUE(waitFor([&] { return waiting == int(kMaxStorageRequestsAnswered + kMaxStorageRequestsAnsweredPerPeer) - 1; }));
  {
    std::lock_guard lock(waitMu);
    released = true;
    waitCv.notify_all();
  }
  answering.close();
}

// A sender first counted under the address of the peer that passed its message on counts under its
// own once reached: when that address holds its share, the answer ends there, before any dial of
// the data plane.
TEST_F(AnsweringFixture, AReachedSenderCountsUnderItsOwnAddress) {
  StorageRequestAnswerer answering = answererFor();
  {
    std::lock_guard lock(waitMu);
    stalled = {"dp-unreachable"};
  }
  auto stalling = [&](const mf::PeerId& from, const std::string& id) {
    auto q = request(id);
    q.ControlPlaneNodeId = from.toBase58();
    q.DataPlaneNodeId = "dp-unreachable";
    q.AnswerBefore = q.Timestamp + 1h;
    return message(q, from);
  };
  for (uint8_t p = 0; p < kMaxStorageRequestsAnsweredPerAddress; p++) {
    const mf::PeerId from = peerOf(uint8_t(100 + p));
    {
      std::lock_guard lock(waitMu);
      addressOf[from] = "ip4/127.0.0.2";
    }
    ASSERT_TRUE(answering.dispatch(stalling(from, base::sprintf("d%d", p))));
  }
  {
    std::unique_lock lock(waitMu);
    ASSERT_TRUE(waitCv.wait_for(lock, 20s, [&] { return waiting == int(kMaxStorageRequestsAnsweredPerAddress); }));
  }
  // Passed on by an honest peer of 127.0.0.1, from 127.0.0.2 once reached.
  const mf::PeerId late = peerOf(120);
  {
    std::lock_guard lock(waitMu);
    addressOnceReached[late] = "ip4/127.0.0.2";
  }
  // The late answer's end is read from the log: the stalled answers must hold their places until then.
  base::testing::TempDir logs("storage-requests-logs");
  std::FILE* console = std::tmpfile();
  ASSERT_TRUE(base::setupLogging({.dir = logs.path(), .level = base::LogLevel::Info, .consoleLevel = base::LogLevel::Info,
                                  .console = console}));
  ASSERT_TRUE(answering.dispatch(stalling(late, "late")));
  std::string text;
  const bool ended = eventually([&] {
    base::flushLogs();
    text = base::testing::readStream(console);
    return text.find("Failed to successfully answer StorageRequest (id: late)") != std::string::npos;
  });
  base::resetLoggingForTesting();
  std::fclose(console);
  ASSERT_TRUE(ended);
  EXPECT_THAT(text, HasSubstr("8 requests from the address ip4/127.0.0.2 of peer " + late.toBase58()));
  answering.close();
  std::lock_guard lock(waitMu);
  EXPECT_EQ(size_t(std::count(dialled.begin(), dialled.end(), "dp:dp-unreachable")), kMaxStorageRequestsAnsweredPerAddress)
      << "the late sender's answer went on past its own address's share";
}

}  // namespace
}  // namespace tolm::p2p::storage
