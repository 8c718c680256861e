// The network directory: admission and pruning on a manual clock, the aggregation over a network
// of in-memory DHTs, the online-nodes rule and fetch, the summary publication, the tickers, and
// the metrics RPC's MessagePack form and round trip over two hosts.
#include "src/p2p/directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "lib/base/testing/hex.h"
#include "lib/p2prpc/host/host.h"
#include "src/p2p/records/records.h"
#include "src/p2p/rpc.h"
#include "src/p2p/testing/memory_agents.h"

namespace tolm::p2p {
namespace {

using namespace std::chrono_literals;
using testing::MemoryAgents;
using testing::metricsOf;

const std::string kPlatform = "https://platform.test";

// A view of the string's bytes, not a copy, so the string has to outlive the span. A temporary
// argument lasts until the end of the full expression, which is enough for a call that decodes or
// signs at once.
std::span<const uint8_t> spanOf(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Milliseconds since the epoch, the unit of the snapshot timestamps. Anything finer is cut off by
// the cast.
int64_t millisOf(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A record value of `key` holding `m`, signed by `key`.
kad::Bytes recordOf(const ::p2p::crypto::PrivateKey& key, const TolmAgentMetrics& m) {
  // The record key is built from the signer's own peer id, while the tests pass
  // admitTolmAgentMetrics an id of their choice. The snapshot's timestamp doubles as the sequence
  // number. Failures are not handled here: both results are dereferenced directly, since valid
  // input is expected.
  auto payload = *tolmtypes::encodeMetricsMessage(m);
  return *makeDhtRecordValue(dhtRecordKey(key.peerId().toBase58(), kTolmAgentMetricsRecordName), spanOf(payload),
                             m.timestamp(), key);
}

// Gives a Directory its own empty map and a manual clock, so entries never leak between tests and
// ages are exact. No DHT, snapshot source or put function is set, so tests on this fixture can
// call admission and pruning but nothing that reads or publishes records.
class DirectoryAdmission : public ::testing::Test {
 protected:
  DirectoryAdmission() {
    DirectoryOptions o;
    o.platformRootApi = kPlatform;
    o.directory = &directory_;
    o.clock = &clock_;
    dir_ = std::make_unique<Directory>(std::move(o));
  }
  // A record of agent `id` whose snapshot is `age` old (negative: ahead of local time).
  bool admit(const std::string& id, std::chrono::seconds age, const std::string& platform = kPlatform) {
    // The age is subtracted from local time, so -180s dates the snapshot 180 s ahead. The snapshot
    // names the same id it is admitted for, which leaves age and platform as the conditions under
    // test.
    auto m = metricsOf(id, millisOf(clock_.now() - age), platform);
    return dir_->admitTolmAgentMetrics(id, recordOf(key_, m));
  }
  // Takes the read lock itself, so the calling thread must not hold the directory's lock at that
  // moment.
  bool listed(const std::string& id) {
    std::shared_lock lock(directory_.mu);
    return directory_.entries.contains(id);
  }

  // The extra 400 ms put local time between two whole seconds. Without them the rounding of ages
  // to whole seconds could not be told apart from plain subtraction.
  base::ManualClock clock_{base::WallTime(std::chrono::seconds(1'800'000'000)) + 400ms};
  NetworkDirectory directory_;
  std::unique_ptr<Directory> dir_;
  ::p2p::crypto::PrivateKey key_ = *::p2p::crypto::PrivateKey::generateEd25519();
};

TEST_F(DirectoryAdmission, AdmitsFreshRecordsOfThisPlatformOnly) {
  struct Case {
    std::string id;
    std::chrono::seconds age;
    std::string platform;
    bool admitted;
  };
  // The two limits differ by one second: a snapshot 180 s old is already refused, while one dated
  // 180 s ahead is still admitted and 181 s is the first refused.
  const Case cases[] = {
      {"fresh", 0s, kPlatform, true},
      {"179s", 179s, kPlatform, true},
      {"180s", 180s, kPlatform, false},
      {"otherPlatform", 10s, "https://other.test", false},
      {"180sAhead", -180s, kPlatform, true},
      {"181sAhead", -181s, kPlatform, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(admit(c.id, c.age, c.platform), c.admitted);
    EXPECT_EQ(listed(c.id), c.admitted);
  }
  // Age counts whole seconds of both times: with local time at .400, a snapshot 179.3 s old reads
  // as 179 s, one 179.5 s old as 180 s.
  auto m = metricsOf("edge", millisOf(clock_.now()) - 179'300, kPlatform);
  // Local time is 1,800,000,000.4 s. Going back 179.3 s gives 1,799,999,821.1, and the whole
  // seconds differ by 179. Going back 179.5 s gives 1,799,999,820.9, and they differ by 180, which
  // is too old.
  EXPECT_TRUE(dir_->admitTolmAgentMetrics("edge", recordOf(key_, m)));
  m = metricsOf("edge2", millisOf(clock_.now()) - 179'500, kPlatform);
  EXPECT_FALSE(dir_->admitTolmAgentMetrics("edge2", recordOf(key_, m)));

  // The timestamp is current, so age cannot be the reason for the refusal; what is lacking is the
  // application part.
  TolmAgentMetrics noApplication;
  noApplication.set_timestamp(millisOf(clock_.now()));
  EXPECT_FALSE(dir_->admitTolmAgentMetrics("noApp", recordOf(key_, noApplication)));
  const uint8_t garbage[] = {0xff, 0x01};
  EXPECT_FALSE(dir_->admitTolmAgentMetrics("garbage", garbage));
  // Unlike the two garbage bytes above, this is a properly built and signed record. It gets past
  // the outer decoding, and the refusal has to come from its payload not being a metrics snapshot.
  auto notMetrics = *makeDhtRecordValue("/tolm/x/tolmagentmetrics", spanOf(std::string("\xff\xff", 2)), 1, key_);
  EXPECT_FALSE(dir_->admitTolmAgentMetrics("badPayload", notMetrics));
}

// A record speaks for the peer that signed it: one naming another control-plane node, or claiming
// the class super for a peer that is no configured super node, is refused.
TEST_F(DirectoryAdmission, EntriesSpeakOnlyForTheirSigner) {
  const std::string superId = ::p2p::crypto::PrivateKey::generateEd25519()->peerId().toBase58();
  DirectoryOptions o;
  o.platformRootApi = kPlatform;
  o.directory = &directory_;
  o.clock = &clock_;
  o.superNodes = {"/ip4/127.0.0.1/tcp/4001/p2p/" + superId};
  // Replaces the fixture's Directory with one that knows a super node, over the same map and
  // clock. The super nodes are part of the options, so they have to be set before construction.
  dir_ = std::make_unique<Directory>(std::move(o));
  struct Case {
    std::string id, named, nodeClass;
    bool admitted;
  };
  // The first column is the peer the record is read for, the second the node id its snapshot
  // names. The last two rows form a pair: the class "super" passes for the configured peer itself,
  // but not for agentE, which merely names that peer.
  const Case cases[] = {
      {"agentA", "agentA", "storage", true},
      {"agentB", "victim", "storage", false},
      {"agentC", "", "storage", false},
      {"agentD", "agentD", "super", false},
      {superId, superId, "super", true},
      {"agentE", superId, "super", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " naming " + c.named);
    auto m = metricsOf(c.named, millisOf(clock_.now()), kPlatform, c.nodeClass);
    EXPECT_EQ(dir_->admitTolmAgentMetrics(c.id, recordOf(key_, m)), c.admitted);
    EXPECT_EQ(listed(c.id), c.admitted);
  }
  // Locked only after the loop, because listed() takes the same lock on this thread. The check
  // makes sure that agentB's refused record left nothing behind under the id it named either.
  std::shared_lock lock(directory_.mu);
  EXPECT_FALSE(directory_.entries.contains("victim"));
}

TEST_F(DirectoryAdmission, EmptyConnectivityTextsReadAsUnknown) {
  auto m = metricsOf("a", millisOf(clock_.now()), kPlatform);
  m.mutable_application_metrics()->clear_control_plane_node_network_reachability();
  // One text is filled in to show that the "Unknown" default replaces empty texts and leaves
  // others as they are.
  m.mutable_application_metrics()->set_data_plane_node_nat_device_type("Cone");
  auto decoded = unmarshalTolmAgentMetricsPayload(spanOf(*tolmtypes::encodeMetricsMessage(m)));
  ASSERT_TRUE(decoded);
  const auto& a = decoded->application_metrics();
  for (const std::string* text :
       {&a.control_plane_node_network_reachability(), &a.control_plane_node_nat_device_type(),
        &a.control_plane_node_nat_transport_protocol(), &a.control_plane_node_configured_dht_mode(),
        &a.control_plane_node_operating_dht_mode(), &a.data_plane_node_network_reachability(),
        &a.data_plane_node_nat_transport_protocol(), &a.data_plane_node_configured_dht_mode(),
        &a.data_plane_node_operating_dht_mode()}) {
    EXPECT_EQ(*text, "Unknown");
  }
  EXPECT_EQ(a.data_plane_node_nat_device_type(), "Cone");
  TolmAgentMetrics bare;
  bare.set_timestamp(5);
  // Filling in the defaults must not create an application part where there was none. Otherwise a
  // bare snapshot would look as if it carried application data.
  EXPECT_FALSE(unmarshalTolmAgentMetricsPayload(spanOf(*tolmtypes::encodeMetricsMessage(bare)))->has_application_metrics());
}

TEST_F(DirectoryAdmission, PruningRemovesStaleAndFarFutureEntriesNotRefreshed) {
  ASSERT_TRUE(admit("keep", 0s));
  ASSERT_TRUE(admit("stale", 0s));
  ASSERT_TRUE(admit("refreshed", 0s));
  ASSERT_TRUE(admit("future", -180s));
  // After this step "stale" is 179 s old, one second short of removal, and "future" has gone from
  // 180 s ahead to 1 s ahead. An empty admitted set means that every entry is examined.
  clock_.advance(179s);
  dir_->pruneOldPeersTolmAgentMetrics({});
  EXPECT_TRUE(listed("stale"));
  EXPECT_TRUE(listed("future"));

  // "keep" is refreshed at 179 s; "future" is then dated 1 s ahead; one more second makes
  // "stale" 180 s old.
  ASSERT_TRUE(admit("keep", 0s));
  clock_.advance(1s);
  // "stale" and "refreshed" are both exactly 180 s old now. Being named in the admitted set is the
  // one difference between them, and it decides which one stays.
  dir_->pruneOldPeersTolmAgentMetrics({"refreshed"});
  EXPECT_TRUE(listed("keep"));
  EXPECT_FALSE(listed("stale"));
  EXPECT_TRUE(listed("refreshed")) << "an entry admitted in this cycle is not examined";
  EXPECT_TRUE(listed("future"));

  // A wrong clock far ahead: not kept.
  {
    // Written straight into the map because admission would refuse a snapshot 181 s ahead. The
    // block releases the write lock before pruning and listed() need the same lock.
    std::unique_lock lock(directory_.mu);
    directory_.entries["wrongClock"] = metricsOf("wrongClock", millisOf(clock_.now() + 181s), kPlatform);
  }
  dir_->pruneOldPeersTolmAgentMetrics({});
  EXPECT_FALSE(listed("wrongClock"));
  // It survived the previous pruning through the admitted set alone. This time the set is empty,
  // so its age of 180 s counts.
  EXPECT_FALSE(listed("refreshed"));
}

TEST(SuperNodeIds, ElementCountRule) {
  const std::string id = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
  const std::string id2 = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
  auto ids = superNodePeerIds({
      "/ip4/1.2.3.4/tcp/4443/p2p/" + id,                  // 7 elements
      "/ip4/1.2.3.5/tcp/4443/p2p/" + id,                  // the same id again
      "/ip4/1.2.3.4/udp/4443/quic-v1/p2p/" + id2,         // 8 elements with quic-v1
      "/ip4/1.2.3.4/udp/4443/quic-v1/p2p",                // 7 with quic-v1: too few, skipped
      "/ip4/1.2.3.4/p2p/" + id,                           // 5: skipped
      "/ip4/1.2.3.4/tcp/4443/p2p/notAnId",                // kept although it does not decode
      "/ip4/1.2.3.4/tcp/4443/p2p/" + id2 + "/extra",      // 8 without quic-v1: the 7th element
  });
  // Seven texts give three ids: two are skipped for their length, and two pairs name the same id.
  // The order of the result is left open.
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre(id, id2, "notAnId"));
  EXPECT_TRUE(superNodePeerIds({}).empty());
}

TEST(Ticker, OverdueCyclesRunAtOnceWithoutMakingUpMissedPeriods) {
  base::ManualClock clock;
  base::CancelScope s(base::Context::background(), 10s);
  // The first tick is due 15 s after this line on the manual clock, not 15 s after the first wait.
  Ticker t(clock, 15s);
  // A cycle that lasted 40 s: the next runs at once, the one after at the 45 s tick.
  clock.advance(40s);
  EXPECT_TRUE(t.wait(s.ctx));
  const auto start = clock.now();
  // This wait really has to sleep, until 45 s, so it runs on a second thread. The clock moves only
  // once that thread is known to be asleep; moving it earlier would let the wait find its tick
  // already due.
  std::jthread waiter([&] { EXPECT_TRUE(t.wait(s.ctx)); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(5s);
  waiter.join();
  EXPECT_EQ(clock.now() - start, 5s);
  s.cancel();
  // The next tick is not due yet, so the cancelled context is what ends the wait, and the result
  // is false.
  EXPECT_FALSE(t.wait(s.ctx));
}

TEST(MetricsRpc, MessagePackForm) {
  DHTLookupServiceRPCMessage empty;
  base::msgpack::Writer w;
  toMsgpack(w, empty);
  // In MessagePack 81 opens a map of one pair, ae a string of 14 bytes, and 80 is an empty map. An
  // empty directory is thus still sent under its key.
  EXPECT_EQ(base::testing::hex(w.bytes()), "81ae" + base::testing::hex(std::span(reinterpret_cast<const uint8_t*>("TolmMetricsMap"), 14)) + "80");

  DHTLookupServiceRPCMessage one;
  TolmAgentMetrics m;
  m.set_timestamp(5);
  m.mutable_application_metrics()->set_class_("super");
  one.TolmMetricsMap["p1"] = m;
  base::msgpack::Writer w1;
  toMsgpack(w1, one);
  auto hexOf = [](std::string_view s) {
    return base::testing::hex(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  // The snapshot is a map of two pairs (82) because unset fields are left out. String headers are
  // a0 plus the length: "application_metrics" has 19 bytes, hence b3. The key is "class", although
  // the C++ accessor carries a trailing underscore.
  EXPECT_EQ(base::testing::hex(w1.bytes()), "81ae" + hexOf("TolmMetricsMap") + "81" + "a2" + hexOf("p1") + "82" + "a9" +
                                                hexOf("timestamp") + "05" + "b3" + hexOf("application_metrics") + "81" +
                                                "a5" + hexOf("class") + "a5" + hexOf("super"));
  base::msgpack::Reader r(w1.bytes());
  DHTLookupServiceRPCMessage back;
  ASSERT_TRUE(fromMsgpack(r, back));
  ASSERT_EQ(back.TolmMetricsMap.size(), 1u);
  // The messages are compared in serialized form, which covers all their fields at once.
  EXPECT_EQ(back.TolmMetricsMap["p1"].SerializeAsString(), m.SerializeAsString());

  // A lone integer where the map is expected: the decoder has to report an error instead of giving
  // an empty directory.
  const uint8_t notAMap[] = {0x05};
  base::msgpack::Reader bad(notAMap);
  EXPECT_FALSE(fromMsgpack(bad, back));
}

TEST(MetricsRpc, AskingAPeerGivesACopyOfItsDirectory) {
  auto makeHost = [] {
    ::p2p::HostOptions o;
    // Port 0 lets the system pick a free port, so several hosts can run side by side. The address
    // to dial is therefore taken from listenAddrs() later.
    o.listenAddrs = {*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
    o.threads = 1;
    return *::p2p::Host::create(std::move(o));
  };
  auto server = makeHost();
  auto client = makeHost();
  // The service gets this map by reference, so it is declared before the RPC server and outlives
  // it. It is filled before the service is set up, when no other thread can reach it, hence
  // without the lock.
  NetworkDirectory directory;
  directory.entries["agentA"] = metricsOf("agentA", 1000, kPlatform, "super");
  directory.entries["agentB"] = metricsOf("agentB", 2000, kPlatform, "storage");
  p2prpc::Server rpc;
  ASSERT_TRUE(SetupStorageRpcServer(*server, rpc, directory));
  p2prpc::Client caller(std::make_shared<p2prpc::HostStreamOpener>(client), std::string(kStorageRpcProtocol));
  base::CancelScope s(base::Context::background(), 30s);
  ASSERT_TRUE(client->connect(s.ctx, server->id(), server->listenAddrs()));
  auto got = RequestTolmAgentMetrics(s.ctx, caller, server->id());
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at("agentB").SerializeAsString(), directory.entries["agentB"].SerializeAsString());

  // A peer without the service: the failure comes back.
  auto other = makeHost();
  ASSERT_TRUE(client->connect(s.ctx, other->id(), other->listenAddrs()));
  EXPECT_FALSE(RequestTolmAgentMetrics(s.ctx, caller, other->id()));
  client->close();
  other->close();
  server->close();
  rpc.close();
}

class DirectoryOverDht : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 6; i++) agents_.add();
    ASSERT_TRUE(agents_.bootstrapAll());
  }
  // Builds a Directory that acts for the agent at that index. All those built in one test share
  // directory_, so entries admitted through one are visible through the others. No snapshot source
  // is set.
  std::unique_ptr<Directory> directoryOf(size_t agent, std::vector<std::string> superNodes = {}) {
    DirectoryOptions o;
    o.dht = agents_[agent].dht;
    o.selfId = agents_[agent].id;
    o.platformRootApi = kPlatform;
    o.directory = &directory_;
    o.superNodes = std::move(superNodes);
    o.readTimeout = 20s;
    // The agent is captured by index and looked up on each call, and the record is signed with
    // that agent's own key, matching the id in the record key. The closure also holds the fixture,
    // so the Directory must not outlive it.
    o.put = [this, agent](const std::string& key, const std::string& payload, int64_t seq) -> base::Result<void> {
      auto value = makeDhtRecordValue(key, spanOf(payload), seq, agents_[agent].key);
      if (!value) return std::unexpected(value.error());
      return agents_[agent].dht->PutValue(base::Context::background(), key, *value);
    };
    o.buildNetworkMetrics = [](const std::map<std::string, TolmAgentMetrics>& d, int64_t) {
      metrics::NetworkMetrics built;
      if (d.empty()) return built;
      auto nodes = std::make_shared<TolmNetworkNodes>();
      nodes->set_timestamp(42);
      nodes->mutable_statistics()->set_total(d.size());
      built.Nodes = nodes;
      built.PrometheusText = "tolm_network_nodes " + std::to_string(d.size()) + "\n";
      return built;
    };
    return std::make_unique<Directory>(std::move(o));
  }
  int64_t now() const { return millisOf(base::clock().now()); }

  MemoryAgents agents_;
  NetworkDirectory directory_;
};

TEST_F(DirectoryOverDht, AggregationAdmitsEveryFreshAdvertisedAgent) {
  for (size_t i = 0; i < agents_.size(); i++) {
    auto& a = agents_[i];
    int64_t ts = now();
    std::string platform = kPlatform;
    // 200 s is past the 180 s limit by a margin wide enough that the time the test itself takes
    // does not matter.
    if (i == 4) ts -= 200'000;                  // too old
    if (i == 5) platform = "https://other.test";  // another deployment
    ASSERT_TRUE(agents_.publishMetrics(a, metricsOf(a.id, ts, platform), ts));
    ASSERT_TRUE(agents_.advertiseUpload(a));
  }
  // An agent that advertises without a record is not admitted either.
  auto& silent = agents_.add();
  ASSERT_TRUE(silent.dht->Bootstrap(base::Context::background()));
  ASSERT_TRUE(agents_.advertiseUpload(silent));

  auto dir = directoryOf(0);
  base::CancelScope s(base::Context::background(), 60s);
  auto admitted = dir->getTolmAgentMetricsForAllPeers(s.ctx);
  ASSERT_TRUE(admitted) << admitted.error().text();
  EXPECT_EQ(*admitted, (std::set<std::string>{agents_[0].id, agents_[1].id, agents_[2].id, agents_[3].id}));

  // The build runs its own aggregation over the same map. The four agents are admitted again under
  // the same ids, so the count stays 4 instead of growing to 8.
  auto text = dir->getTolmNetworkMetricsForPrometheus(s.ctx);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "tolm_network_nodes 4\n");
  auto summary = InternalTolmNetworkNodes();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->statistics().total(), 4u);

  // The summary goes into the DHT under the super node's key, and others fetch it.
  ASSERT_TRUE(dir->insertTolmNetworkNodesPayloadInDht());
  // Agent 3 plays an ordinary node that has agent 0 configured as its super node. The id at the
  // end of the address selects the record to fetch.
  auto fetched = directoryOf(3, {"/ip4/1.2.3.4/tcp/4443/p2p/" + agents_[0].id})->getTolmNetworkOnlineNodes(s.ctx);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->statistics().total(), 4u);
  // The summary is process-wide, so it is reset here to keep it from reaching tests that run
  // later.
  setInternalTolmNetworkNodes(nullptr);
}

TEST_F(DirectoryOverDht, EmptyDirectoryYieldsNoSummary) {
  auto dir = directoryOf(0);
  base::CancelScope s(base::Context::background(), 60s);
  // A summary is planted first, so that finding null afterwards proves the build replaced it.
  // Nobody advertises in this test, so the directory stays empty, yet the build itself succeeds.
  setInternalTolmNetworkNodes(std::make_shared<TolmNetworkNodes>());
  auto text = dir->getTolmNetworkMetricsForPrometheus(s.ctx);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "");
  EXPECT_EQ(InternalTolmNetworkNodes(), nullptr);
  auto r = dir->insertTolmNetworkNodesPayloadInDht();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "TolmNetworkNodes is nil, will not insert payload");
  // No super nodes configured: no summary.
  EXPECT_EQ(dir->getTolmNetworkOnlineNodes(s.ctx), nullptr);
}

TEST_F(DirectoryOverDht, FreshestSummaryOfTheSuperNodesWins) {
  // Agents 1 and 2 publish summaries dated 10 and 20 with super counts 1 and 2, so the winner can
  // be recognised by either number. The date inside the summary is separate from the record's
  // sequence number, which is the current time.
  for (int64_t i = 1; i <= 2; i++) {
    TolmNetworkNodes n;
    n.set_timestamp(i * 10);
    n.mutable_statistics()->set_super(i);
    ASSERT_TRUE(agents_.publish(agents_[i], kTolmNetworkNodesRecordName, n.SerializeAsString(), now()));
  }
  auto dir = directoryOf(5);
  base::CancelScope s(base::Context::background(), 60s);
  // Agent 3 has published nothing. Its failed read must not spoil the result of the other two,
  // although asking for it alone fails, as the last check shows.
  auto best = dir->getFreshestTolmNetworkNodesRecord(s.ctx, {agents_[1].id, agents_[2].id, agents_[3].id});
  ASSERT_TRUE(best);
  EXPECT_EQ(best->timestamp(), 20);
  EXPECT_EQ(best->statistics().super(), 2u);
  EXPECT_FALSE(dir->getTolmNetworkOnlineNodesInDht(s.ctx, agents_[3].id));
}

TEST_F(DirectoryOverDht, OwnMetricsRecordIsPublishedOnlyWithASnapshot) {
  auto dir = directoryOf(2);
  EXPECT_FALSE(dir->insertTolmAgentMetricsPayloadInDht()) << "no snapshot source";
  DirectoryOptions o;
  o.dht = agents_[2].dht;
  o.selfId = agents_[2].id;
  o.snapshot = []() -> base::Result<TolmAgentMetrics> { return std::unexpected(base::Error("LatestTolmAgentSpeedTestResult variable is nil")); };
  // Reaching this function at all fails the test: a missing snapshot has to stop the publication
  // before anything is signed or put.
  o.put = [](const std::string&, const std::string&, int64_t) -> base::Result<void> {
    ADD_FAILURE() << "published without a snapshot";
    return base::ok();
  };
  auto r = Directory(o).insertTolmAgentMetricsPayloadInDht();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "LatestTolmAgentSpeedTestResult variable is nil");

  std::string key;
  o.snapshot = [&] { return base::Result<TolmAgentMetrics>(metricsOf(agents_[2].id, now(), kPlatform)); };
  o.put = [&](const std::string& k, const std::string&, int64_t) -> base::Result<void> {
    key = k;
    return base::ok();
  };
  // Directory takes its options by value, so passing a copy of o leaves it free to be changed
  // between the two publications.
  ASSERT_TRUE(Directory(o).insertTolmAgentMetricsPayloadInDht());
  EXPECT_EQ(key, "/tolm/" + agents_[2].id + "/tolmagentmetrics");
}

}  // namespace
}  // namespace tolm::p2p
