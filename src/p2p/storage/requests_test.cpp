// Storage requests: the requester's tables (cut-off, replacement, the caller's key), the request
// built from the live process, and the answering side against a requester reached over an
// in-process RPC network.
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

StorageRequestResponse answerFrom(const mf::PeerId& peer, std::string id, std::string nodeClass = "storage") {
  StorageRequestResponse a;
  a.MessageType = "StorageRequestResponse";
  a.ID = std::move(id);
  a.NodeClass = std::move(nodeClass);
  a.ControlPlaneNodeId = peer.toBase58();
  a.UploadPlaneNodeId = a.ControlPlaneNodeId;
  return a;
}

TEST(StorageRequestTables, FilesAnswersStrictlyBeforeTheCutOff) {
  StorageRequestTables tables;
  base::ManualClock clock;
  const base::WallTime cutOff = clock.now() + 10s;
  registerStorageRequest("r1", cutOff, tables);

  const auto a = peerOf(1), b = peerOf(2), c = peerOf(3), u = peerOf(4);
  ReceiveStorageRequestResponses(a, answerFrom(a, "r1"), tables, &clock);
  auto first = answerFrom(b, "r1");
  first.Size = 1;
  ReceiveStorageRequestResponses(b, first, tables, &clock);
  auto second = answerFrom(b, "r1");
  second.Size = 2;  // replaces the first answer of b
  ReceiveStorageRequestResponses(b, second, tables, &clock);
  ReceiveStorageRequestResponses(u, answerFrom(u, "r1", "provider"), tables, &clock);
  ReceiveStorageRequestResponses(u, answerFrom(u, "r1", "robot"), tables, &clock);  // no kind: dropped
  // Filed under someone else's key: ignored.
  ReceiveStorageRequestResponses(a, answerFrom(c, "r1"), tables, &clock);
  // Legacy key alone.
  auto legacy = answerFrom(c, "r1");
  legacy.ControlPlaneNodeId.clear();
  clock.set(cutOff - 1ns);
  ReceiveStorageRequestResponses(c, legacy, tables, &clock);
  clock.set(cutOff);  // exactly at the cut-off: too late
  auto late = answerFrom(c, "r1", "storage");
  late.Size = 9;
  ReceiveStorageRequestResponses(c, late, tables, &clock);
  ReceiveStorageRequestResponses(a, answerFrom(a, "unknown"), tables, &clock);

  auto [users, tolms] = getStorageRequestResponses("r1", tables);
  ASSERT_EQ(tolms.size(), 3u);
  EXPECT_TRUE(tolms.contains(a.toBase58()));
  EXPECT_EQ(tolms.at(b.toBase58()).Size, 2);
  EXPECT_NE(tolms.at(c.toBase58()).Size, 9) << "the answer at the cut-off replaced the one before it";
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users.begin()->second.NodeClass, "provider");

  // Taken: later answers meet the finished request, and the collections are gone.
  clock.set(cutOff - 5s);
  ReceiveStorageRequestResponses(a, answerFrom(a, "r1"), tables, &clock);
  auto again = getStorageRequestResponses("r1", tables);
  EXPECT_TRUE(again.first.empty() && again.second.empty());
  std::shared_lock lock(tables.mu);
  EXPECT_TRUE(tables.PendingStorageRequests.empty());
  EXPECT_FALSE(tables.StorageRequestAnswers.at("Tolm").contains("r1"));
  EXPECT_FALSE(tables.StorageRequestAnswers.at("User").contains("r1"));
}

// "super" makes a metadata holder: an answer claiming it is filed only from a configured super
// node, read from the live configuration on every answer; other classes are what they say.
TEST(StorageRequestTables, SuperOnlyFromConfiguredSuperNodes) {
  const auto super1 = peerOf(11), super2 = peerOf(12), stranger = peerOf(13);
  config::TolmAgentConfigStruct tolm;
  tolm.ControlPlaneSuperNodes = {"/ip4/127.0.0.1/tcp/4001/p2p/" + super1.toBase58(),
                                 "/ip4/127.0.0.1/udp/4001/quic-v1/p2p/" + super2.toBase58(), "/ip4/127.0.0.1/tcp/4001"};
  config::setTolmAgentConfig(tolm);
  EXPECT_THAT(configuredSuperNodeIds(tolm.ControlPlaneSuperNodes),
              ::testing::UnorderedElementsAre(super1.toBase58(), super2.toBase58()));
  EXPECT_TRUE(isConfiguredSuperNode(super2.toBase58()));
  EXPECT_FALSE(isConfiguredSuperNode(stranger.toBase58()));
  EXPECT_FALSE(isConfiguredSuperNode(""));

  StorageRequestTables tables;
  registerStorageRequest("r1", base::clock().now() + 1h, tables);
  ReceiveStorageRequestResponses(super1, answerFrom(super1, "r1", "super"), tables);
  ReceiveStorageRequestResponses(super2, answerFrom(super2, "r1", "super"), tables);
  ReceiveStorageRequestResponses(stranger, answerFrom(stranger, "r1", "super"), tables);
  auto [users, tolms] = getStorageRequestResponses("r1", tables);
  EXPECT_TRUE(tolms.contains(super1.toBase58()) && tolms.contains(super2.toBase58()));
  EXPECT_FALSE(tolms.contains(stranger.toBase58())) << "a stranger claiming super is refused";

  // A changed configuration applies at once; a stranger's other claims are kept as they are.
  tolm.ControlPlaneSuperNodes = {"/ip4/127.0.0.1/tcp/4001/p2p/" + stranger.toBase58()};
  config::setTolmAgentConfig(tolm);
  registerStorageRequest("r2", base::clock().now() + 1h, tables);
  ReceiveStorageRequestResponses(super1, answerFrom(super1, "r2", "super"), tables);
  ReceiveStorageRequestResponses(super2, answerFrom(super2, "r2", "storage"), tables);
  ReceiveStorageRequestResponses(stranger, answerFrom(stranger, "r2", "super"), tables);
  tolms = getStorageRequestResponses("r2", tables).second;
  EXPECT_FALSE(tolms.contains(super1.toBase58()));
  EXPECT_EQ(tolms.at(super2.toBase58()).NodeClass, "storage");
  EXPECT_TRUE(tolms.contains(stranger.toBase58()));
  config::setTolmAgentConfig({});
}

TEST(StorageRequestTables, AnswerFromADirectoryEntry) {
  TolmAgentMetrics m;
  m.mutable_application_metrics()->set_class_("super");
  m.mutable_application_metrics()->set_control_plane_node_id("cp");
  m.mutable_application_metrics()->set_data_plane_node_id("dp");
  auto [a, kind] = convertTolmAgentMetricsToStorageRequestResponse(m);
  auto [b, kindB] = convertTolmAgentMetricsToStorageRequestResponse(m);
  EXPECT_EQ(kind, "Tolm");
  EXPECT_EQ(a.MessageType, "StorageRequestResponse");
  EXPECT_EQ(a.Size, 0);
  EXPECT_EQ(a.ControlPlaneNodeId, "cp");
  EXPECT_EQ(a.UploadPlaneNodeId, "cp");
  EXPECT_EQ(a.IpfsNodeId, "dp");
  EXPECT_EQ(a.ValidUntil - a.Timestamp, 5s);
  EXPECT_NE(a.ID, b.ID) << "each answer gets a fresh ID";
  ASSERT_TRUE(a.TolmAgentMetrics);
  EXPECT_EQ(a.TolmAgentMetrics->application_metrics().class_(), "super");

  m.mutable_application_metrics()->set_class_("martian");
  EXPECT_EQ(convertTolmAgentMetricsToStorageRequestResponse(m).second, "");
}

TEST(BuildStorageRequest, FromTheLiveConfiguration) {
  config::AgentConfigStruct cfg;
  cfg.Class = "provider";
  cfg.ControlPlaneNodeId = "cp-id";
  cfg.DataPlaneNodeId = "dp-id";
  cfg.PeerSelectionTimeout = 3;
  config::setAgentConfig(cfg);
  base::ManualClock clock;
  RequestSources sources;
  sources.snapshot = [] {
    TolmAgentMetrics m;
    m.set_timestamp(5);
    return base::Result<TolmAgentMetrics>(m);
  };
  sources.dataPlaneMaddrs = [] { return base::Result<std::vector<std::string>>(std::vector<std::string>{"/ip4/1.1.1.1/tcp/1/p2p/dp-id"}); };
  sources.clock = &clock;
  auto built = BuildStorageRequest(4096, sources);
  config::resetStateForTesting();
  ASSERT_TRUE(built) << built.error().text();
  const StorageRequest& q = built->request;
  EXPECT_EQ(q.Timestamp, clock.now());
  EXPECT_EQ(q.AnswerBefore, clock.now() + 3s);
  EXPECT_EQ(built->cutOff, clock.now() + 3600ms);
  EXPECT_EQ(q.CutOffDuration, 3'000'000'000);
  EXPECT_EQ(q.Size, 4096);
  EXPECT_EQ(q.NodeClass, "provider");
  EXPECT_EQ(q.UploadPlaneNodeId, "cp-id");
  EXPECT_EQ(q.IpfsNodeId, "dp-id");
  EXPECT_EQ(q.IpfsMaddrs, q.DataPlaneMaddrs);
  EXPECT_TRUE(std::regex_match(q.ID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << q.ID;
  ASSERT_TRUE(q.TolmAgentMetrics);

  sources.snapshot = [] { return base::Result<TolmAgentMetrics>(std::unexpected(base::Error("no speed test"))); };
  auto failed = BuildStorageRequest(1, sources);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "no speed test");
}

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

}  // namespace
}  // namespace tolm::p2p::storage

namespace tolm::p2p::storage {
namespace {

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

TEST(StorageRequestSources, AddressBuckets) {
  const struct {
    std::string addr, bucket;
  } cases[] = {
      {"/ip4/127.0.0.2/tcp/4001", "ip4/127.0.0.2"},
      {"/ip4/10.1.2.3/udp/1/quic-v1", "ip4/10.1.2.3"},
      {"/ip6/2001:db8:1:2:3:4:5:6/tcp/1", "ip6/20010db800010002"},
      {"/ip6/2001:db8:1:2:ffff::1/tcp/1", "ip6/20010db800010002"},
      {"/dns4/example.org/tcp/1", "/dns4/example.org"},
  };
  for (const auto& c : cases) {
    auto m = mf::Multiaddr::parse(c.addr);
    ASSERT_TRUE(m) << c.addr;
    EXPECT_EQ(sourceAddressOf(*m), c.bucket) << c.addr;
  }
}

}  // namespace
}  // namespace tolm::p2p::storage
