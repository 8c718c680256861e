// Peer selection over made-up directories and answers: the skip rules, the filters and their
// thresholds, the cut to 20, the roles and minimums, the distance, versions, and when selection
// falls back to storage requests.
#include "src/p2p/selection/selection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "src/p2p/storage/instruments.h"

namespace tolm::p2p::selection {
namespace {

using namespace std::chrono_literals;

// Builds a directory entry that clears every selection rule by default: version 1.19.2 is above
// the 1.17.0-SNAPSHOT minimum, the queue is empty and the coordinates parse. A test then spoils
// one property and can put a change in the outcome down to it alone. A new selection rule needs a
// passing value here, or unrelated tests start to fail.
TolmAgentMetrics metricsOf(const std::string& id, const std::string& nodeClass, double download = 100,
                           int64_t queue = 0, std::string version = "1.19.2") {
  TolmAgentMetrics m;
  auto* app = m.mutable_application_metrics();
  app->set_class_(nodeClass);
  app->set_control_plane_node_id(id);
  app->set_data_plane_node_id("dp-" + id);
  app->set_version(std::move(version));
  // Both space fields are filled because which one counts depends on the class: a user is measured
  // by its offer, as the user case in SkipRules shows, and a storage or super node by its
  // directory space.
  app->set_claimed_available_contributed_space(1 << 30);
  app->set_available_data_location_directory_space(1 << 30);
  app->set_num_cid_to_pin_queue(queue);
  auto* st = m.mutable_host_system_metrics()->mutable_latest_speed_test_result();
  st->set_client_latitude("48.8566");
  st->set_client_longitude("2.3522");
  st->set_download_speed(download);
  st->set_upload_speed(50);
  return m;
}

// Turns a directory entry into the answer the same peer would send to a storage request, so both
// ways are tested with the same peers. Only the first half of the returned pair is used; the
// second is dropped.
StorageRequestResponse answerOf(const TolmAgentMetrics& m) {
  return storage::convertTolmAgentMetricsToStorageRequestResponse(m).first;
}

// The own host sits in London while the metricsOf peers sit in Paris. The upload speed is a
// parameter because half of it is the second download threshold: 50 gives 25, 18 gives 9.
TolmAgentHostSystemMetrics ownHost(double upload = 50) {
  TolmAgentHostSystemMetrics h;
  h.mutable_latest_speed_test_result()->set_client_latitude("51.5072");
  h.mutable_latest_speed_test_result()->set_client_longitude("-0.1276");
  h.mutable_latest_speed_test_result()->set_upload_speed(upload);
  return h;
}

// Records the selection steps counted.
struct Steps {
  // Selection may run on several threads, so both the callback and has() take this lock.
  std::mutex mu;
  std::vector<std::string> counted;  // guarded by mu
  Steps() {
    storage::CoreInstruments i;
    i.counterInc = [this](std::string_view name, const storage::Labels& labels) -> base::Result<void> {
      // Other counters are accepted but not recorded. The step name is the first label, and at(0)
      // throws should a call ever come without labels.
      if (name == "peer_selection_call_count") {
        std::lock_guard l(mu);
        counted.push_back(labels.at(0));
      }
      return base::ok();
    };
    i.summaryObserve = [](std::string_view, const storage::Labels&, double) { return base::Result<void>(base::ok()); };
    storage::installCoreInstruments(i);
  }
  // Puts empty instruments back, so that no later count reaches the callback through a dangling
  // pointer.
  ~Steps() { storage::installCoreInstruments({}); }
  // Steps pile up over the whole test, so a hit may stem from an earlier selection. A check proves
  // something about the latest call only when no earlier call could have counted that step.
  bool has(std::string_view s) {
    std::lock_guard l(mu);
    return std::find(counted.begin(), counted.end(), s) != counted.end();
  }
};

// A super node's selector over `directory`; the legacy way answers with `legacyAnswers`.
struct Fixture : ::testing::Test {
  // Declared first, hence destroyed last: the counting callback stays valid while the other
  // members go away.
  Steps steps;
  std::string nodeClass = "super";
  std::map<std::string, TolmAgentMetrics> directory;
  std::map<std::string, DHTLookupServiceAdvertisement> servers;
  // Starts as a failure, so a test of an agent that is not a super node falls back unless it
  // supplies a directory.
  base::Result<std::map<std::string, TolmAgentMetrics>> lookupAnswer = base::fail("unreachable");
  std::vector<mf::PeerId> asked;
  bool ownMetrics = true;
  std::vector<StorageRequestResponse> legacyAnswers;
  int published = 0;
  storage::StorageRequestTables tables;
  // The configured super nodes; unset: every peer may be one.
  std::optional<std::set<std::string>> superNodes;

  // Replaces every live source except the clock, which stays the process clock; buildRequest takes
  // its cut-off from the same one.
  PeerSelector selector() {
    SelectorOptions o;
    o.isSuperNode = [this](const std::string& id) { return !superNodes || superNodes->contains(id); };
    // The answer tables get the same check as the selector, so both agree on who is a configured
    // super node.
    tables.superNodes = o.isSuperNode;
    o.nodeClass = [this] { return nodeClass; };
    o.selfId = [] { return std::string("self"); };
    o.directory = [this] { return directory; };
    o.lookupServers = [this] { return servers; };
    o.requestDirectory = [this](const base::Context&, const mf::PeerId& p) {
      asked.push_back(p);
      return lookupAnswer;
    };
    o.ownHostMetrics = [this]() -> base::Result<TolmAgentHostSystemMetrics> {
      if (!ownMetrics) return base::fail("LatestTolmAgentSpeedTestResult variable is nil");
      return ownHost();
    };
    // No connections are reported, and the latency filter keeps candidates without one, so latency
    // removes nobody in the fixture tests.
    o.ctrlPlanePeers = [] { return std::vector<CtrlPlanePeerInfo>{}; };
    o.buildRequest = [](int64_t size) {
      storage::BuiltStorageRequest b;
      // The id depends on the size alone: two fallbacks of size 1000 in one test both use
      // req-1000. That works because the calls run one after the other.
      b.request.ID = "req-" + std::to_string(size);
      b.request.Size = size;
      // Collecting lasts until the cut-off, so each fallback adds about 50 ms to a test.
      b.cutOff = base::clock().now() + 50ms;
      return base::Result<storage::BuiltStorageRequest>(b);
    };
    o.publish = [this](const base::Context&, const storage::StorageRequest& q) {
      published++;
      // Each answer is copied because its ID is overwritten with that of the request at hand;
      // legacyAnswers stays unchanged for the next publish. The answers arrive before publish
      // returns, well ahead of the cut-off.
      for (auto a : legacyAnswers) {
        a.ID = q.ID;
        // The parse result is dereferenced unchecked, so legacyAnswers may only hold peers whose
        // id decodes, such as those made with peerText.
        storage::ReceiveStorageRequestResponses(*mf::PeerId::parse(a.ControlPlaneNodeId), a, tables);
      }
      return base::Result<void>(base::ok());
    };
    o.peerSelectionTimeout = [] { return std::chrono::nanoseconds(2s); };
    o.tables = &tables;
    return PeerSelector(std::move(o));
  }
};

// Gives a peer id that really decodes, which plain names like "self" do not. The key bytes count
// up from the seed, so equal seeds give the same id and different seeds different ones; the tests
// keep their groups of peers apart by seed range.
std::string peerText(uint8_t seed) {
  std::vector<uint8_t> key = {0x08, 0x01, 0x12, 0x20};
  for (int i = 0; i < 32; ++i) key.push_back(uint8_t(seed + i));
  return mf::PeerId::fromPublicKey(key).toBase58();
}

TEST_F(Fixture, FourSuperNodesHoldEveryRole) {
  for (int i = 0; i < 4; i++) directory[peerText(uint8_t(i))] = metricsOf(peerText(uint8_t(i)), "super");
  // With the own entry there are five super nodes. Leaving it out brings the count to exactly
  // four, the minimum for both Tolm-kind and metadata peers.
  directory["self"] = metricsOf("self", "super");
  auto got = selector().SelectPeers(base::Context::background(), 1000, false);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Metadata.size(), 4u);
  EXPECT_EQ(got->DataShards.size(), 4u);
  EXPECT_EQ(got->ParityShards.size(), 4u);
  EXPECT_FALSE(got->Metadata.contains("self")) << "a super node selected itself";
  EXPECT_TRUE(steps.has("SelectPeers_SUCCESS"));
  // Nothing was published, so the result came from the directory and not from the fallback.
  EXPECT_EQ(published, 0);
}

// Each case changes one property of a storage node, the probe, and looks for it among the data
// shard holders. Four untouched super nodes meet the minimums by themselves, so selection succeeds
// whether the probe is kept or skipped.
TEST_F(Fixture, SkipRules) {
  struct Case {
    std::string name;
    std::function<void(TolmAgentMetrics&)> edit;
    int64_t size;
    bool skip;
    bool kept;
  };
  const Case cases[] = {
      {"7000 queued stays", [](auto& m) { m.mutable_application_metrics()->set_num_cid_to_pin_queue(7000); }, 10, false, true},
      {"7001 queued goes", [](auto& m) { m.mutable_application_metrics()->set_num_cid_to_pin_queue(7001); }, 10, false, false},
      {"1001 bytes need 500", [](auto& m) { m.mutable_application_metrics()->set_available_data_location_directory_space(500); },
       1001, false, true},
      {"499 is one byte short", [](auto& m) { m.mutable_application_metrics()->set_available_data_location_directory_space(499); },
       1001, false, false},
      {"with the skip flag 1001 are needed", [](auto& m) {
         // One byte short of the full 1001. Without the flag the same space would do, as only 500
         // are needed.
         m.mutable_application_metrics()->set_available_data_location_directory_space(1000);
       }, 1001, true, false},
      {"a user's offer counts", [](auto& m) {
         // The directory space stays at 1 << 30, so the skip can only come from the offer of 10
         // being below the 500 needed.
         m.mutable_application_metrics()->set_class_("user");
         m.mutable_application_metrics()->set_claimed_available_contributed_space(10);
       }, 1001, false, false},
      {"unparsable coordinates", [](auto& m) {
         m.mutable_host_system_metrics()->mutable_latest_speed_test_result()->set_client_longitude("east");
       }, 10, false, false},
      {"coordinates far away are fine", [](auto& m) {
         // Coordinates only have to parse; the distance itself excludes nobody.
         m.mutable_host_system_metrics()->mutable_latest_speed_test_result()->set_client_latitude("-89.9");
       }, 10, false, true},
      {"an entry naming another peer", [](auto& m) { m.mutable_application_metrics()->set_control_plane_node_id(peerText(0)); },
       10, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    directory.clear();
    for (int i = 0; i < 4; i++) directory[peerText(uint8_t(i))] = metricsOf(peerText(uint8_t(i)), "super");
    auto probe = metricsOf(peerText(9), "storage");
    c.edit(probe);
    directory[peerText(9)] = probe;
    auto got = selector().SelectPeers(base::Context::background(), c.size, c.skip);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->DataShards.contains(peerText(9)), c.kept);
  }
}

TEST_F(Fixture, ThreeOfFourSuperNodesFallBackToStorageRequests) {
  for (int i = 0; i < 3; i++) directory[peerText(uint8_t(i))] = metricsOf(peerText(uint8_t(i)), "super");
  // The fourth peer brings the Tolm kind to its minimum of four, leaving the missing fourth super
  // node as the only reason to fail.
  directory[peerText(3)] = metricsOf(peerText(3), "storage");
  auto got = selector().SelectPeers(base::Context::background(), 1000, false);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrNotEnoughPeers));
  EXPECT_TRUE(steps.has("SelectPeers_EnsureEnoughPeersAndAssignThem_FAIL"));
  EXPECT_TRUE(steps.has("LegacySelectPeers_START"));
  EXPECT_TRUE(steps.has("LegacySelectPeers_EnsureEnoughPeersAndAssignThem_FAIL"));
  EXPECT_EQ(published, 1);

  // The answers of the publish-and-collect way meet the minimums.
  for (int i = 0; i < 4; i++) legacyAnswers.push_back(answerOf(metricsOf(peerText(uint8_t(20 + i)), "super")));
  // A class like "provider" falls under the User kind, so it adds a fifth data shard holder and no
  // parity holder.
  legacyAnswers.push_back(answerOf(metricsOf(peerText(30), "provider")));
  got = selector().SelectPeers(base::Context::background(), 1000, false);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Metadata.size(), 4u);
  EXPECT_EQ(got->DataShards.size(), 5u) << "user peers hold data shards";
  EXPECT_EQ(got->ParityShards.size(), 4u);
  // The first fallback failed, so this step can only come from the second one.
  EXPECT_TRUE(steps.has("LegacySelectPeers_SUCCESS"));
  EXPECT_EQ(published, 2);
}

// The cases build on each other: servers, lookupAnswer and the published count carry over from one
// to the next. The results of the falling-back calls are ignored because legacyAnswers is empty
// and they cannot succeed.
TEST_F(Fixture, FallbackMatrix) {
  const base::Context ctx = base::Context::background();
  nodeClass = "storage";
  // No lookup server.
  (void)selector().SelectPeers(ctx, 10, false);
  EXPECT_TRUE(steps.has("LegacySelectPeers_chooseFreshestAdvServer_FALLBACK"));
  EXPECT_EQ(published, 1);
  // The lookup server does not answer.
  servers[peerText(5)] = {base::clock().now(), peerText(5), "x"};
  (void)selector().SelectPeers(ctx, 10, false);
  EXPECT_TRUE(steps.has("LegacySelectPeers_RequestTolmAgentMetrics_FALLBACK"));
  EXPECT_EQ(published, 2);
  // One request in two selections: the first had no server to ask.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].toBase58(), peerText(5));
  // It answers with nobody usable.
  lookupAnswer = std::map<std::string, TolmAgentMetrics>{{"self", metricsOf("self", "super")}};
  (void)selector().SelectPeers(ctx, 10, false);
  EXPECT_TRUE(steps.has("LegacySelectPeers_noUserNorTolmResponses_FALLBACK"));
  EXPECT_EQ(published, 3);
  // No fallback: an id that does not decode, or no own speed-test result.
  servers = {{"not-a-peer-id", {base::clock().now(), "not-a-peer-id", "y"}}};
  EXPECT_FALSE(selector().SelectPeers(ctx, 10, false));
  servers = {{peerText(5), {base::clock().now(), peerText(5), "x"}}};
  lookupAnswer = std::map<std::string, TolmAgentMetrics>{};
  for (int i = 0; i < 4; i++) lookupAnswer->emplace(peerText(uint8_t(i)), metricsOf(peerText(uint8_t(i)), "super"));
  ownMetrics = false;
  auto failed = selector().SelectPeers(ctx, 10, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "LatestTolmAgentSpeedTestResult variable is nil");
  // Still 3: both errors went straight to the caller without a storage request.
  EXPECT_EQ(published, 3);
  ownMetrics = true;
  // Nobody answers storage requests here, so this success comes from the lookup directory and
  // shows that the missing speed test was the only obstacle.
  EXPECT_TRUE(selector().SelectPeers(ctx, 10, false));
}

// The filter keeps "a", which equals the minimum, and drops an older version, an empty one, one
// that does not parse and an answer with no metrics at all.
TEST(SelectionFilters, VersionsAndSemVer) {
  AnswerMap c;
  for (auto [id, v] : std::vector<std::pair<std::string, std::string>>{
           {"a", "1.17.0-SNAPSHOT"}, {"b", "1.17.0"}, {"c", "1.19.2"}, {"d", "1.16.9"}, {"e", ""}, {"f", "banana"}, {"g", "v2.0"}}) {
    c[id] = answerOf(metricsOf(id, "storage", 10, 0, v));
  }
  StorageRequestResponse bare;
  bare.ControlPlaneNodeId = "h";
  c["h"] = bare;
  auto kept = selectPeersUsingMinimumVersion(c);
  std::vector<std::string> keys;
  for (auto& [k, _] : kept) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "g"}));

  // Dereferences without a check, so it is only for texts that parse.
  auto v = [](std::string_view s) { return *parseSemVer(s); };
  EXPECT_LT(compareSemVer(v("1.0.0-alpha"), v("1.0.0-alpha.1")), 0);
  EXPECT_LT(compareSemVer(v("1.0.0-alpha.1"), v("1.0.0-alpha.beta")), 0);
  // Numeric parts compare as numbers: 2 is below 11, although "11" sorts first as text.
  EXPECT_LT(compareSemVer(v("1.0.0-beta.2"), v("1.0.0-beta.11")), 0);
  EXPECT_LT(compareSemVer(v("1.0.0-rc.1"), v("1.0.0")), 0);
  EXPECT_EQ(compareSemVer(v("1.0.0+build.5"), v("1.0.0")), 0);
  EXPECT_FALSE(parseSemVer("1.2.3.4"));
  EXPECT_FALSE(parseSemVer("01.2.3"));
}

// Threshold 1 is 0.7 of the median, threshold 2 half the own upload speed. Reaching either one is
// enough: at upload 50 the peer with 20 is below 25 but above 14 and stays, while 10 misses both.
TEST(SelectionFilters, DownloadSpeedThresholds) {
  AnswerMap c;
  c["10"] = answerOf(metricsOf("10", "user", 10));
  c["20"] = answerOf(metricsOf("20", "user", 20));
  c["30"] = answerOf(metricsOf("30", "user", 30));
  auto none = answerOf(metricsOf("none", "user"));
  // A candidate without a speed test is dropped and does not count towards the median: once "30"
  // is gone, the median is that of 10 and 20 only.
  none.TolmAgentMetrics->mutable_host_system_metrics()->clear_latest_speed_test_result();
  c["none"] = none;
  auto keys = [](const AnswerMap& m) {
    std::vector<std::string> out;
    for (auto& [k, _] : m) out.push_back(k);
    return out;
  };
  // Median 20, threshold 1 14; threshold 2 = 50 / 2 = 25 keeps 10 out.
  EXPECT_EQ(keys(selectPeersUsingDownloadSpeed(ownHost(50), c)), (std::vector<std::string>{"20", "30"}));
  // With an own upload of 18, threshold 2 is 9 and 10 comes back.
  EXPECT_EQ(keys(selectPeersUsingDownloadSpeed(ownHost(18), c)), (std::vector<std::string>{"10", "20", "30"}));
  // An even count takes the mean of the middle two: median 15, threshold 1 10.5.
  c.erase("30");
  EXPECT_EQ(keys(selectPeersUsingDownloadSpeed(ownHost(50), c)), (std::vector<std::string>{"20"}));
  // With no measured speed there is no median, and the result is empty rather than an error.
  EXPECT_TRUE(selectPeersUsingDownloadSpeed(ownHost(), {{"none", none}}).empty());
}

TEST(SelectionFilters, RoundTripTime) {
  // The answers are empty because the filter matches connections to candidates by map key, not by
  // the id inside the answer.
  AnswerMap c{{"fast", {}}, {"edge", {}}, {"slow", {}}, {"unconnected", {}}};
  std::vector<CtrlPlanePeerInfo> peers(4);
  peers[0].peerId = "fast";
  peers[0].connections = {CtrlPlaneConInfo{.latency = 10ms}};
  peers[1].peerId = "edge";
  peers[1].connections = {CtrlPlaneConInfo{.latency = 2s}};
  peers[2].peerId = "slow";
  peers[2].connections = {CtrlPlaneConInfo{.latency = 2s + 1ns}};
  // A connected peer that is not a candidate must be ignored; the size check below would show it
  // if it were added.
  peers[3].peerId = "not a candidate";
  peers[3].connections = {CtrlPlaneConInfo{.latency = 1h}};
  auto kept = selectPeersUsingRTT(c, peers, 2s);
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_FALSE(kept.contains("slow"));
  EXPECT_TRUE(kept.contains("edge")) << "a latency equal to the timeout keeps the candidate";
}

// The Tolm kind is used so that only the version filter runs before ranking; the speed and latency
// filters cannot thin out the candidates and blur the cut.
TEST(SelectionRanking, CutTo20) {
  AnswerMap c;
  // Speeds run from 100 for p0 to 119 for p19, all with a queue of 5, so p0 is the one "late" ties
  // with on speed.
  for (int i = 0; i < 20; i++) c["p" + std::to_string(i)] = answerOf(metricsOf("p" + std::to_string(i), "storage", 100 + i, 5));
  auto best = selectBestPeers(ownHost(), c, true, {}, 2s);
  EXPECT_EQ(best.size(), 20u);
  // The 21st: equal speed to the slowest but a longer queue, so it is the one cut.
  c["late"] = answerOf(metricsOf("late", "storage", 100, 6));
  best = selectBestPeers(ownHost(), c, true, {}, 2s);
  ASSERT_EQ(best.size(), 20u);
  for (auto& a : best) EXPECT_NE(a.ControlPlaneNodeId, "late");
  EXPECT_EQ(best.front().ControlPlaneNodeId, "p19");
  // An answer without a speed-test result sorts last.
  c.erase("late");
  // Its queue of 0 is shorter than the others' 5, yet that does not save it: the missing speed
  // result decides first.
  auto noSpeed = answerOf(metricsOf("nospeed", "storage", 0, 0));
  noSpeed.TolmAgentMetrics->mutable_host_system_metrics()->clear_latest_speed_test_result();
  c["nospeed"] = noSpeed;
  best = selectBestPeers(ownHost(), c, true, {}, 2s);
  for (auto& a : best) EXPECT_NE(a.ControlPlaneNodeId, "nospeed");
}

// The list grows step by step, and each added peer leaves one requirement unmet until s3 arrives.
TEST(SelectionRoles, MinimumsAndAssignment) {
  const std::set<std::string> configured = {"s0", "s1", "s2", "s3"};
  const storage::SuperNodeCheck isSuper = [&](const std::string& id) { return configured.contains(id); };
  RankedPeers r;
  for (int i = 0; i < 3; i++) r["Tolm"].push_back(answerOf(metricsOf("s" + std::to_string(i), "super")));
  auto got = EnsureEnoughPeersAndAssignThem(r, isSuper);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrNotEnoughPeers));
  r["Tolm"].push_back(answerOf(metricsOf("st", "storage")));
  EXPECT_FALSE(EnsureEnoughPeersAndAssignThem(r, isSuper)) << "three super nodes among four";
  r["Tolm"].push_back(answerOf(metricsOf("fake", "super")));
  EXPECT_FALSE(EnsureEnoughPeersAndAssignThem(r, isSuper)) << "a claim of super from an unconfigured peer counts for nothing";
  EXPECT_FALSE(EnsureEnoughPeersAndAssignThem(r)) << "none is configured in the live configuration";
  r["Tolm"].push_back(answerOf(metricsOf("s3", "super")));
  r["User"].push_back(answerOf(metricsOf("u", "user")));
  got = EnsureEnoughPeersAndAssignThem(r, isSuper);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Metadata.size(), 4u);
  // s0 to s3, "st" and "fake" hold parity. Role assignment denies a false claimant only the
  // metadata; skipping it altogether happens earlier, when directory entries are read.
  EXPECT_EQ(got->ParityShards.size(), 6u);
  EXPECT_EQ(got->DataShards.size(), 7u);
  EXPECT_FALSE(got->ParityShards.contains("u"));
  EXPECT_FALSE(got->Metadata.contains("st"));
  EXPECT_FALSE(got->Metadata.contains("fake"));
}

// Peers that claim "super" without being configured super nodes hold no metadata, whether they
// come from a lookup server's directory or answer a storage request.
TEST_F(Fixture, OnlyConfiguredSuperNodesHoldMetadata) {
  nodeClass = "user";
  servers[peerText(40)] = {base::clock().now(), peerText(40), "ad"};
  // An engaged but empty set means nobody is a super node, whereas the unset default lets every
  // peer pass. Ids are added in the loop below.
  superNodes = std::set<std::string>{};
  lookupAnswer = std::map<std::string, TolmAgentMetrics>{};
  for (int i = 0; i < 5; i++) {
    superNodes->insert(peerText(uint8_t(i)));
    lookupAnswer->emplace(peerText(uint8_t(i)), metricsOf(peerText(uint8_t(i)), "super"));
  }
  const std::string fake = peerText(30);
  // Its download speed of 1000 is ten times that of the others, so a low rank cannot explain its
  // absence.
  lookupAnswer->emplace(fake, metricsOf(fake, "super", 1000));
  auto got = selector().SelectPeers(base::Context::background(), 1000, true);
  ASSERT_TRUE(got) << got.error().text();
  // All five super nodes get metadata; four is a minimum, not a cap.
  EXPECT_EQ(got->Metadata.size(), 5u);
  EXPECT_FALSE(got->Metadata.contains(fake));
  EXPECT_FALSE(got->DataShards.contains(fake)) << "an entry with a false claim is skipped";
  EXPECT_EQ(published, 0);

  // Four strangers answering a storage request as "super": no metadata peer, the selection fails.
  lookupAnswer = base::fail("unreachable");
  for (int i = 0; i < 4; i++) legacyAnswers.push_back(answerOf(metricsOf(peerText(uint8_t(20 + i)), "super")));
  got = selector().SelectPeers(base::Context::background(), 1000, true);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrNotEnoughPeers));
  EXPECT_EQ(published, 1);
  // Three configured super nodes and one stranger: still short of four metadata peers.
  legacyAnswers.resize(1);
  for (int i = 0; i < 3; i++) legacyAnswers.push_back(answerOf(metricsOf(peerText(uint8_t(i)), "super")));
  EXPECT_FALSE(selector().SelectPeers(base::Context::background(), 1000, true));
  // Now five Tolm-kind peers answer, four of them configured, which just meets the metadata
  // minimum without the stranger.
  legacyAnswers.push_back(answerOf(metricsOf(peerText(3), "super")));
  got = selector().SelectPeers(base::Context::background(), 1000, true);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Metadata.size(), 4u);
  EXPECT_FALSE(got->Metadata.contains(peerText(20)));
}

TEST(SelectionHelpers, DistanceAdjustmentAndLookupServer) {
  auto d = measureDistance(ownHost(), metricsOf("x", "super").host_system_metrics());
  ASSERT_TRUE(d);
  EXPECT_NEAR(*d, 343.5, 1.0);  // London to Paris
  // Unset coordinates read as empty text. The own ones parse, so the error comes from the peer's
  // latitude.
  TolmAgentHostSystemMetrics empty;
  auto bad = measureDistance(ownHost(), empty);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), R"(strconv.ParseFloat: parsing "": invalid syntax)");

  EXPECT_EQ(adjustedObjectSize(1001, false), 500);
  EXPECT_EQ(adjustedObjectSize(1001, true), 1001);

  // Read once, so that "b" and "c" have exactly the same age and the tie goes to the first key.
  const base::WallTime now = base::clock().now();
  std::map<std::string, DHTLookupServiceAdvertisement> ads{
      {"a", {now - 10s, "a", ""}}, {"b", {now - 1s, "b", ""}}, {"c", {now - 1s, "c", ""}}, {"d", {now - 1h, "d", ""}}};
  EXPECT_EQ(chooseFreshestAdvServer(ads, now), "b");
  // In SelectPeers this error leads to the storage request fallback, as the first case of
  // FallbackMatrix shows.
  auto none = chooseFreshestAdvServer({}, now);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no fresh DHT server advertisement should never happen");
}

}  // namespace
}  // namespace tolm::p2p::selection
