// Storage requests: the requester's tables (cut-off, replacement, the caller's key), the request
// built from the live process, and the address buckets the answering side counts senders under.
// The answering side itself is in requests_answering_test.cpp.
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

// ControlPlaneNodeId carries the sender's own id in base58, which is also the key the tests later
// look the answer up by. Size, Timestamp and the other fields stay at their defaults, so a test
// sets Size when it must tell two answers of one peer apart.
StorageRequestResponse answerFrom(const mf::PeerId& peer, std::string id, std::string nodeClass = "storage") {
  StorageRequestResponse a;
  a.MessageType = "StorageRequestResponse";
  a.ID = std::move(id);
  a.NodeClass = std::move(nodeClass);
  a.ControlPlaneNodeId = peer.toBase58();
  a.UploadPlaneNodeId = a.ControlPlaneNodeId;
  return a;
}

// Nine calls go in on a clock that moves only when set, and the tables are read once at the end.
// What must remain is one answer each from a, b and c in the Tolm collection and one from u in the
// User collection.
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
  // Sent by u after its valid provider answer, so this also shows that a dropped answer leaves the
  // filed one alone: the check below still finds "provider".
  ReceiveStorageRequestResponses(u, answerFrom(u, "r1", "robot"), tables, &clock);  // no kind: dropped
  // Filed under someone else's key: ignored.
  ReceiveStorageRequestResponses(a, answerFrom(c, "r1"), tables, &clock);
  // Legacy key alone.
  auto legacy = answerFrom(c, "r1");
  // UploadPlaneNodeId still holds c's id, because answerFrom copied it before this field was
  // cleared. The answer must therefore be filed under c by that field.
  legacy.ControlPlaneNodeId.clear();
  clock.set(cutOff - 1ns);
  ReceiveStorageRequestResponses(c, legacy, tables, &clock);
  clock.set(cutOff);  // exactly at the cut-off: too late
  auto late = answerFrom(c, "r1", "storage");
  // Marks the late answer. The legacy one keeps the default Size, so finding 9 under c would mean
  // that the cut-off let this one through.
  late.Size = 9;
  ReceiveStorageRequestResponses(c, late, tables, &clock);
  ReceiveStorageRequestResponses(a, answerFrom(a, "unknown"), tables, &clock);

  // Reading also takes: the pair holds the User answers first and the Tolm answers second, and the
  // request is finished afterwards.
  auto [users, tolms] = getStorageRequestResponses("r1", tables);
  ASSERT_EQ(tolms.size(), 3u);
  EXPECT_TRUE(tolms.contains(a.toBase58()));
  EXPECT_EQ(tolms.at(b.toBase58()).Size, 2);
  EXPECT_NE(tolms.at(c.toBase58()).Size, 9) << "the answer at the cut-off replaced the one before it";
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users.begin()->second.NodeClass, "provider");

  // Taken: later answers meet the finished request, and the collections are gone.
  clock.set(cutOff - 5s);
  // The clock is back before the cut-off, so lateness cannot be what refuses this answer. Only the
  // earlier taking of r1 can.
  ReceiveStorageRequestResponses(a, answerFrom(a, "r1"), tables, &clock);
  auto again = getStorageRequestResponses("r1", tables);
  EXPECT_TRUE(again.first.empty() && again.second.empty());
  // The maps are read directly here, without the functions above, so the test holds the tables'
  // mutex itself. The at() calls also need the "Tolm" and "User" maps to outlive the request,
  // since at() throws on a missing key; only the entry for r1 may go.
  std::shared_lock lock(tables.mu);
  EXPECT_TRUE(tables.PendingStorageRequests.empty());
  EXPECT_FALSE(tables.StorageRequestAnswers.at("Tolm").contains("r1"));
  EXPECT_FALSE(tables.StorageRequestAnswers.at("User").contains("r1"));
}

// "super" makes a metadata holder: an answer claiming it is filed only from a trusted super node,
// one the control plane was started with, read anew on every answer; other classes are what they
// say. The super-node configuration plays no part of its own: in contribution mode it is empty
// (the platform's swarm answer names the super nodes), and a list it names but the start did not
// use earns no trust.
TEST(StorageRequestTables, SuperOnlyFromTrustedSuperNodes) {
  const auto super1 = peerOf(11), super2 = peerOf(12), stranger = peerOf(13);
  // The third address has no /p2p/ part and so names no peer, which is why three addresses give
  // two ids below.
  const std::vector<std::string> started = {"/ip4/127.0.0.1/tcp/4001/p2p/" + super1.toBase58(),
                                            "/ip4/127.0.0.1/udp/4001/quic-v1/p2p/" + super2.toBase58(),
                                            "/ip4/127.0.0.1/tcp/4001"};
  EXPECT_THAT(configuredSuperNodeIds(started), ::testing::UnorderedElementsAre(super1.toBase58(), super2.toBase58()));
  struct Case {
    const char* road;
    std::vector<std::string> configured;  // the super-node configuration
  };
  // The same checks run for each configuration while the trusted list stays the same, so a result
  // that followed the configuration would fail in at least one round. The last round configures
  // only the stranger, who must still be refused.
  for (const Case& c : {Case{"swarm answer, no configuration", {}},
                        Case{"configuration", started},
                        Case{"configuration naming a stranger", {"/ip4/127.0.0.1/tcp/4001/p2p/" + stranger.toBase58()}}}) {
    SCOPED_TRACE(c.road);
    config::TolmAgentConfigStruct tolm;
    tolm.ControlPlaneSuperNodes = c.configured;
    config::setTolmAgentConfig(tolm);
    // Needed in each round, because the round before ended with the stranger as the one trusted
    // node.
    SetTrustedSuperNodes(started);
    EXPECT_EQ(TrustedSuperNodes(), started);
    EXPECT_TRUE(isTrustedSuperNode(super2.toBase58()));
    EXPECT_FALSE(isTrustedSuperNode(stranger.toBase58()));
    EXPECT_FALSE(isTrustedSuperNode(""));

    StorageRequestTables tables;
    // The calls below pass no clock, so the cut-off is taken from base::clock() and lies an hour
    // ahead. Timing then plays no part in which answers are kept.
    registerStorageRequest("r1", base::clock().now() + 1h, tables);
    ReceiveStorageRequestResponses(super1, answerFrom(super1, "r1", "super"), tables);
    ReceiveStorageRequestResponses(super2, answerFrom(super2, "r1", "super"), tables);
    ReceiveStorageRequestResponses(stranger, answerFrom(stranger, "r1", "super"), tables);
    auto [users, tolms] = getStorageRequestResponses("r1", tables);
    EXPECT_TRUE(tolms.contains(super1.toBase58()) && tolms.contains(super2.toBase58()));
    EXPECT_FALSE(tolms.contains(stranger.toBase58())) << "a stranger claiming super is refused";

    // Trust set anew applies at once; a stranger's other claims are kept as they are.
    SetTrustedSuperNodes({"/ip4/127.0.0.1/tcp/4001/p2p/" + stranger.toBase58()});
    // A new ID is needed because reading r1 above finished it, and its answers would now be
    // refused whatever the trust.
    registerStorageRequest("r2", base::clock().now() + 1h, tables);
    ReceiveStorageRequestResponses(super1, answerFrom(super1, "r2", "super"), tables);
    ReceiveStorageRequestResponses(super2, answerFrom(super2, "r2", "storage"), tables);
    ReceiveStorageRequestResponses(stranger, answerFrom(stranger, "r2", "super"), tables);
    tolms = getStorageRequestResponses("r2", tables).second;
    EXPECT_FALSE(tolms.contains(super1.toBase58()));
    // super2 has lost its trust too, but it claims "storage" here, which needs none. super1
    // repeats its "super" claim and is dropped.
    EXPECT_EQ(tolms.at(super2.toBase58()).NodeClass, "storage");
    EXPECT_TRUE(tolms.contains(stranger.toBase58()));
  }
  // Both settings are process-wide, so they are emptied for the tests that run after this one.
  SetTrustedSuperNodes({});
  config::setTolmAgentConfig({});
}

// The class alone picks the kind here: "super" gives "Tolm" although this test names no trusted
// super node, and an unknown class gives an empty kind.
TEST(StorageRequestTables, AnswerFromADirectoryEntry) {
  TolmAgentMetrics m;
  m.mutable_application_metrics()->set_class_("super");
  m.mutable_application_metrics()->set_control_plane_node_id("cp");
  m.mutable_application_metrics()->set_data_plane_node_id("dp");
  auto [a, kind] = convertTolmAgentMetricsToStorageRequestResponse(m);
  // The same entry is converted twice, so the differing IDs checked below cannot come from
  // differing input.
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

// Class, node ids and timeout come from the process-wide configuration; metrics, addresses and
// time come from the sources, which makes the expected times exact.
TEST(BuildStorageRequest, FromTheLiveConfiguration) {
  config::AgentConfigStruct cfg;
  cfg.Class = "provider";
  cfg.ControlPlaneNodeId = "cp-id";
  cfg.DataPlaneNodeId = "dp-id";
  // In seconds: 3 gives an AnswerBefore of now + 3 s and a CutOffDuration of 3,000,000,000 ns. The
  // local cut-off lies 600 ms after AnswerBefore, at 3.6 s.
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
  // Reset before the first ASSERT, since a failing ASSERT returns from the test at once and would
  // leave this configuration to later tests.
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
  // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8, 9,
  // a or b.
  EXPECT_TRUE(std::regex_match(q.ID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << q.ID;
  ASSERT_TRUE(q.TolmAgentMetrics);

  // A failing snapshot must fail the whole build, with its error text passed on unchanged.
  sources.snapshot = [] { return base::Result<TolmAgentMetrics>(std::unexpected(base::Error("no speed test"))); };
  auto failed = BuildStorageRequest(1, sources);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "no speed test");
}

// IPv4 counts by the whole address and IPv6 by its first 64 bits, written as 16 hex digits:
// 2001:db8:1:2 becomes 20010db800010002. The two IPv6 rows differ only in their lower halves and
// so share a bucket. Port and transport never show in it.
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
