// Metadata placement: the repeated list, the dealing of shards and metadata, the optimistic push
// and its target against a fake client side, the retrying push, and the real client side over
// an in-process RPC network.
#include "src/p2p/placement/placement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "lib/base/testing/files.h"
#include "lib/p2prpc/turns.h"
#include "src/p2p/storage/testing.h"

namespace tolm::p2p::placement {
namespace {

using namespace std::chrono_literals;
using storage::testsupport::peerOf;

// The default type is anything but "Shard", which matters twice: deleteCompletedCIDs skips such a
// block, and the real client may read it from the content node when its file is missing.
CidDesc block(std::string cid, std::string type = "EncDataDag") {
  CidDesc d;
  d.Cid = std::move(cid);
  d.Type = std::move(type);
  return d;
}

std::vector<std::string> cids(const std::vector<CidDesc>& l) {
  std::vector<std::string> out;
  for (const auto& d : l) out.push_back(d.Cid);
  return out;
}

// The first `metadata` peers belong to all three sets, the others only to the shard sets. i * 3
// gives each peer its own seed (0, 3, 6, ...). The maps sort by id text, so the first key need not
// be the peer with i = 0.
FinalPeersStruct peerSet(size_t metadata, size_t storageOnly = 0) {
  FinalPeersStruct p;
  for (size_t i = 0; i < metadata + storageOnly; i++) {
    const std::string id = peerOf(uint8_t(i * 3)).toBase58();
    storage::StorageRequestResponse a;
    a.ControlPlaneNodeId = id;
    a.NodeClass = i < metadata ? "super" : "storage";
    if (i < metadata) p.Metadata[id] = a;
    p.DataShards[id] = a;
    p.ParityShards[id] = a;
  }
  return p;
}

TEST(Replication, RepeatsAndRotates) {
  auto list = BuildCidDescListFromReplicationPolicy({block("A"), block("B")}, {}, {}, {}, 4);
  EXPECT_EQ(cids(list), (std::vector<std::string>{"A", "B", "B", "A", "A", "B", "B", "A"}));
  // Zero metadata peers mean zero rounds, so the list is empty even though there are blocks.
  EXPECT_TRUE(BuildCidDescListFromReplicationPolicy({block("A")}, {}, {}, {}, 0).empty());
  // Each list rotates on its own: in the second round v1 v2 becomes v2 v1, while the lists of one
  // block stay as they are and the order of the four lists holds.
  list = BuildCidDescListFromReplicationPolicy({block("c")}, {block("f")}, {block("v1"), block("v2")}, {block("w")}, 2);
  EXPECT_EQ(cids(list), (std::vector<std::string>{"c", "f", "v1", "v2", "w", "c", "f", "v2", "v1", "w"}));
}

// Eight shards split into four data and four parity shards over four peers each, so each peer gets
// exactly one. The shuffle leaves open which one, so the test collects the ids in multisets and
// compares those.
TEST(Dealing, ShardsAndMetadata) {
  FinalPeersStruct peers;
  for (int i = 0; i < 4; i++) {
    peers.DataShards["d" + std::to_string(i)] = {};
    peers.ParityShards["p" + std::to_string(i)] = {};
    peers.Metadata["d" + std::to_string(i)] = {};
  }
  std::vector<CidDesc> shards;
  for (int i = 0; i < 8; i++) shards.push_back(block("s" + std::to_string(i), "Shard"));
  Assignment a = BuildEmptyPeerAssignedShards(peers);
  // The metadata peers reuse the names d0 to d3, so they add no entries to the four data and four
  // parity peers.
  EXPECT_EQ(a.size(), 8u);
  // Two blocks repeated four times are 8 entries, cut into rounds of 2. The rotation changes the
  // order within a round, hence the sort before the comparison below.
  auto meta = BuildCidDescListFromReplicationPolicy({block("A"), block("B")}, {}, {}, {}, 4);
  ASSERT_TRUE(AssignCidsToSetsOfPeers({{0, shards}}, meta, peers, a));
  std::multiset<std::string> data, parity;
  for (int i = 0; i < 4; i++) {
    auto& d = a["d" + std::to_string(i)];
    ASSERT_EQ(d["dataShards"].size(), 1u);
    data.insert(d["dataShards"][0].Cid);
    ASSERT_EQ(a["p" + std::to_string(i)]["parityShards"].size(), 1u);
    parity.insert(a["p" + std::to_string(i)]["parityShards"][0].Cid);
    // Every metadata peer receives every block once.
    auto m = cids(d["metadata"]);
    std::sort(m.begin(), m.end());
    EXPECT_EQ(m, (std::vector<std::string>{"A", "B"})) << "peer d" << i;
  }
  EXPECT_EQ(data, (std::multiset<std::string>{"s0", "s1", "s2", "s3"}));
  EXPECT_EQ(parity, (std::multiset<std::string>{"s4", "s5", "s6", "s7"}));

  FinalPeersStruct noMetadata = peers;
  noMetadata.Metadata.clear();
  Assignment b = BuildEmptyPeerAssignedShards(noMetadata);
  // The metadata peers are required even with no shards and no metadata to deal.
  auto r = AssignCidsToSetsOfPeers({}, {}, noMetadata, b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "peers is empty in assignCidDescListToPeers");
  FinalPeersStruct noParity = peers;
  noParity.ParityShards.clear();
  // Data peers are present here, so the error comes from the parity check, after the data half has
  // been dealt.
  EXPECT_FALSE(AssignCidsToSetsOfPeers({{0, shards}}, {}, noParity, b));
}

// A client side whose pushes to chosen peers wait until released.
class FakeService final : public StorageServiceInterface {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> held, failing;           // guarded by mu: peers whose pushes wait / fail
  std::map<std::string, std::vector<std::string>> got;  // guarded by mu: peer to blocks accepted
  int running = 0;                               // guarded by mu

  void release(const std::string& peer) {
    std::lock_guard l(mu);
    held.erase(peer);
    cv.notify_all();
  }
  void releaseAll() {
    std::lock_guard l(mu);
    held.clear();
    cv.notify_all();
  }
  size_t holders() {
    std::lock_guard l(mu);
    return got.size();
  }

  std::set<std::string> traces;                  // guarded by mu: the trace ids the pushes carried

  // A held push waits until it is released or its context ends, polling every 5 ms because nothing
  // signals the condition variable on cancellation. The wait gives up mu, so other pushes get
  // through meanwhile. The context is checked before anything is recorded, so a cancelled push
  // leaves neither a trace nor a block.
  PushResult AskToInlinePin(const base::Context& ctx, const std::vector<CidDesc>& list, const mf::PeerId& peer) override {
    std::unique_lock l(mu);
    running++;
    const std::string id = peer.toBase58();
    while (held.contains(id) && !ctx.done()) cv.wait_for(l, std::chrono::milliseconds(5));
    running--;
    cv.notify_all();
    if (ctx.done()) return {0, base::Error("context canceled")};
    if (const auto* trace = ctx.value("traceID")) traces.insert(std::any_cast<std::string>(*trace));
    if (failing.contains(id)) return {0, base::Error("connection refused")};
    for (const auto& d : list) got[id].push_back(d.Cid);
    return {0, std::nullopt};
  }
  base::Result<void> AskToHeal(const std::vector<CidDesc>&, const mf::PeerId&) override { return base::ok(); }
  PushResult AskToInlineProxy(const base::Context&, const std::vector<CidDesc>&, const mf::PeerId&, const mf::PeerId&) override {
    return {0, std::nullopt};
  }
  base::Result<void> ConnectToPeer(const config::AddrInfo&) override { return base::ok(); }
  upload::SendResult ProxyObjectWithStream(const base::Context&, const std::vector<CidDesc>&, const mf::PeerId&,
                                           const mf::PeerId&, p2prpc::ByteStream&) override {
    return {};
  }
  upload::SendResult StreamObjects(const base::Context&, const std::vector<CidDesc>&, const mf::PeerId&,
                                   p2prpc::ByteStream&) override {
    return {};
  }
};

// tmp and svc are declared before placement because its options refer to both. Background pushes
// hold a pointer to svc and read its members, so no test may end while one is running.
struct PushFixture : ::testing::Test {
  base::testing::TempDir tmp;
  FakeService svc;
  MetadataPlacement placement{PlacementOptions{.service = &svc, .blockDir = [this] { return tmp.path().string() + "/"; }}};
  void TearDown() override {
    // Held pushes are let go first; otherwise they would sit until their own timeout, well past
    // the wait below. LegacyPinning is global to the process and must be reset for the next test.
    svc.releaseAll();
    EXPECT_TRUE(pushesEnded()) << "pushes still running";
    LegacyPinning = false;
  }
  static bool pushesEnded() {
    // The wait is bounded at 2000 steps of 5 ms, about 10 seconds, so a stuck push shows up as a
    // failure and not as a hang.
    for (int i = 0; i < 2000 && backgroundPushesRunning() > 0; i++) std::this_thread::sleep_for(5ms);
    return backgroundPushesRunning() == 0;
  }
};

TEST_F(PushFixture, SixPeersSucceedOnceFourHoldEveryBlock) {
  auto peers = peerSet(6);
  std::vector<std::string> ids;
  for (auto& [id, _] : peers.Metadata) ids.push_back(id);
  {
    std::lock_guard l(svc.mu);
    // Six peers give a target of max(6 / 2, 4) = 4, which is just the number of peers not held, so
    // the call can return while these two wait.
    svc.held = {ids[4], ids[5]};
  }
  std::ofstream(tmp / "A") << "a";
  std::ofstream(tmp / "B") << "b";
  auto r = placement.PinRemoteMetaDataBlocks(base::Context::background(), {block("A"), block("B")}, {}, 10, {}, {}, peers);
  ASSERT_TRUE(r) << r.error().text();
  // The count is exact: the call needs four successes and the two held peers cannot accept
  // anything yet.
  EXPECT_EQ(svc.holders(), 4u);
  {
    std::lock_guard l(svc.mu);
    for (auto& [id, got] : svc.got) {
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, (std::vector<std::string>{"A", "B"})) << id;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(tmp / "A")) << "a block file went while two pushes still read it";
  svc.releaseAll();
  // A push lowers the running count after the clean-up callback, so once this holds the files can
  // be checked without a further wait.
  ASSERT_TRUE(pushesEnded());
  EXPECT_EQ(svc.holders(), 6u) << "the pushes still running went on";
  EXPECT_FALSE(std::filesystem::exists(tmp / "A")) << "placed blocks leave the outgoing-block directory";
  EXPECT_FALSE(std::filesystem::exists(tmp / "B"));
}

// A REST request's context ends once its answer is sent, right after the early success: the
// pushes still running have a context of their own and deliver every block.
TEST_F(PushFixture, PushesOutliveTheCallersContext) {
  auto peers = peerSet(8);
  std::vector<std::string> ids;
  for (auto& [id, _] : peers.Metadata) ids.push_back(id);
  {
    std::lock_guard l(svc.mu);
    // Eight peers give a target of 4, so the first four are enough for success and the other four
    // are certain to outlive the request.
    for (size_t i = 4; i < 8; i++) svc.held.insert(ids[i]);
  }
  std::ofstream(tmp / "A") << "a";
  {
    // The trace id sits on the parent context and the scope adds the cancellation, so the test can
    // tell what a push inherits from what it must not.
    base::CancelScope request(base::Context::background().withValue("traceID", std::string("trace-1")));
    auto r = placement.PinRemoteMetaDataBlocks(request.ctx, {block("A")}, {}, 10, {}, {}, peers);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(svc.holders(), 4u);
  }  // the request's context ends here
  svc.releaseAll();
  ASSERT_TRUE(pushesEnded());
  // The fake refuses a push whose context has ended, so eight holders prove that the late four did
  // not run under the request's context.
  EXPECT_EQ(svc.holders(), 8u) << "the pushes after the early success died with the caller's context";
  std::lock_guard l(svc.mu);
  // The set holds one value only if the late pushes carried the same id as the early ones.
  EXPECT_EQ(svc.traces, (std::set<std::string>{"trace-1"})) << "the pushes keep the caller's trace id";
}

TEST_F(PushFixture, TenPeersWaitForFive) {
  auto peers = peerSet(10);
  std::vector<std::string> ids;
  for (auto& [id, _] : peers.Metadata) ids.push_back(id);
  {
    std::lock_guard l(svc.mu);
    for (size_t i = 4; i < 10; i++) svc.held.insert(ids[i]);
  }
  // The call runs on another thread, since it must be seen to block while only four peers hold the
  // block.
  auto pushed = std::async(std::launch::async, [&] {
    return placement.PinRemoteMetaDataBlocks(base::Context::background(), {block("A")}, {}, 10, {}, {}, peers);
  });
  // Four have it; the target is five.
  for (int i = 0; i < 1000 && svc.holders() < 4; i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(svc.holders(), 4u);
  // Ten peers give a target of 5. Four successes are in and six pushes still run, so neither
  // condition of the wait holds and the call must not have returned.
  EXPECT_EQ(pushed.wait_for(100ms), std::future_status::timeout) << "succeeded with 4 of 10";
  // One more success makes five, and the call returns although five pushes are still held;
  // TearDown releases those.
  svc.release(ids[4]);
  ASSERT_EQ(pushed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(pushed.get());
}

TEST_F(PushFixture, FewerThanFourFail) {
  // Three peers can't reach the target of 4, so the call waits for all three pushes to end. That
  // makes the count of holders below exact.
  auto three = peerSet(3);
  auto r = placement.PinRemoteMetaDataBlocks(base::Context::background(), {block("A")}, {}, 10, {}, {}, three);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not enough successful peers for metadata dissemination");
  EXPECT_EQ(svc.holders(), 3u) << "all three still received the block";

  // Five peers of which one fails: four is enough once every push has ended.
  auto five = peerSet(5);
  {
    std::lock_guard l(svc.mu);
    // With one of five failing, four successes remain, which is both the target max(5 / 2, 4) and
    // the least number accepted.
    svc.failing.insert(five.Metadata.begin()->first);
  }
  EXPECT_TRUE(placement.PinRemoteMetaDataBlocks(base::Context::background(), {block("A")}, {}, 10, {}, {}, five));

  // No metadata peers means an empty list and an error from the dealing, before any push starts.
  auto empty = placement.PinRemoteMetaDataBlocks(base::Context::background(), {}, {}, 10, {}, {}, FinalPeersStruct{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "peers is empty in assignCidDescListToPeers");
  // nullptr picks the overload that takes a pointer, which answers an absent set with
  // ErrNotEnoughPeers.
  auto absent = placement.PinRemoteMetaDataBlocks(base::Context::background(), {}, {}, 10, {}, {}, nullptr);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(), "not_enough_peers");
}

TEST_F(PushFixture, RetryingPushDropsFailedPeers) {
  LegacyPinning = true;
  auto peers = peerSet(5);
  const std::string bad = peers.Metadata.begin()->first;
  {
    std::lock_guard l(svc.mu);
    svc.failing.insert(bad);
  }
  // Passing the address picks the overload that edits the caller's set, so the removal of the
  // failed peer can be checked. Four of five peers remain, which is still enough for a second
  // round, and that round succeeds.
  ASSERT_TRUE(placement.PinRemoteMetaDataBlocks(base::Context::background(), {block("A")}, {}, 10, {}, {}, &peers));
  EXPECT_FALSE(peers.Metadata.contains(bad));
  EXPECT_EQ(peers.Metadata.size(), 4u);

  // Shards reassigned; with too few peers left the push gives up and still removes shard files.
  auto four = peerSet(4);
  {
    std::lock_guard l(svc.mu);
    // Exactly one of these four fails. The peer marked earlier is the smallest id of the five, so
    // it is either this same one or the fifth peer, which is not in this set.
    svc.failing.insert(four.Metadata.begin()->first);
  }
  Assignment a = BuildEmptyPeerAssignedShards(four);
  std::vector<CidDesc> shards;
  for (int i = 0; i < 8; i++) {
    shards.push_back(block("s" + std::to_string(i), "Shard"));
    std::ofstream(tmp / ("s" + std::to_string(i))) << "x";
  }
  ASSERT_TRUE(AssignCidsToSetsOfPeers({{0, shards}}, {}, four, a));
  // One failure leaves three peers, below the minimum, so the push gives up after its first round
  // without dealing the shards again.
  auto r = placement.TryToPinBlocksToRemotePeers(base::Context::background(), nullptr, a, four, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not enough peers to upload blocks after peer upload failure, check agent logs");
  int left = 0;
  for (int i = 0; i < 8; i++) left += std::filesystem::exists(tmp / ("s" + std::to_string(i)));
  // Each of the four peers had one data and one parity shard. The failed peer's entry is gone from
  // the assignment, so its two files stay, while the six files of the others are removed.
  EXPECT_LE(left, 2) << "the shards of the remaining peers were removed";
}

TEST(Progress, IncrementalFraction) {
  LowChunkProgress p;
  p.NumChunks = 2;
  EXPECT_DOUBLE_EQ(getIncrementalFraction(7, 0, p, 0), 7.0);
  EXPECT_DOUBLE_EQ(getIncrementalFraction(5, 7, p, 7.0), 9.8);
}

// The real client side against a peer serving the block methods over the in-process network.
TEST(RemoteStorageServiceClient, PushesFilesAndDags) {
  base::testing::TempDir tmp;
  std::ofstream(tmp / "shard1") << "s1";
  std::ofstream(tmp / "shard2") << "s2";
  auto net = std::make_shared<storage::testsupport::PipeNetwork>();
  const mf::PeerId self = peerOf(1), peer = peerOf(2), dst = peerOf(3);
  p2prpc::Server server;
  std::mutex mu;
  std::vector<std::string> calls;
  std::map<std::string, p2prpc::Method> methods;
  // Builds one handler that notes each call with its block and payload, so the list at the end
  // shows what reached the peer and in which order. The note is made before a refusal, so refused
  // calls are listed too.
  auto record = [&](std::string method) {
    return [&, method](const base::Context&, const p2prpc::CallInfo&, std::span<const uint8_t> arg,
                       base::msgpack::Writer& reply) -> base::Result<void> {
      std::lock_guard l(mu);
      if (method == "PutBlock") {
        auto r = storage::decodeRecord<storage::PinReqArgs>(arg);
        calls.push_back("PutBlock " + r->CidDesc.Cid + " " + std::string(r->Block.begin(), r->Block.end()));
        storage::toMsgpack(reply, storage::PinReqArgs{});
        if (r->CidDesc.Cid == "refused") return base::fail("environment is not ready yet");
      } else if (method == "ProxyBlock") {
        auto r = storage::decodeRecord<storage::PinProxyArgs>(arg);
        calls.push_back("ProxyBlock " + r->Req.CidDesc.Cid + " " + std::string(r->Req.Block.begin(), r->Req.Block.end()) +
                        " " + mf::PeerId::fromBytes(r->Destination)->toBase58());
        storage::toMsgpack(reply, storage::PinProxyArgs{});
      } else {
        auto r = storage::decodeRecord<storage::StoreArgs>(arg);
        calls.push_back("Heal " + std::to_string(r->CidDescList.size()));
        storage::toMsgpack(reply, storage::StoreArgs{});
      }
      return base::ok();
    };
  };
  for (auto m : {"PutBlock", "ProxyBlock", "Heal"}) methods[m] = record(m);
  ASSERT_TRUE(server.registerService("StorageService", methods));
  net->add(peer, &server);
  StorageServiceOptions o;
  auto client = net->client(self);
  o.client = [client] { return client; };
  o.host = [] { return std::shared_ptr<::p2p::Host>(); };
  o.blockDir = [&] { return tmp.path().string() + "/"; };
  // Knows one block only, "dag". Another id missing from the directory therefore fails in both
  // places.
  o.getBlock = [](const base::Context&, const std::string& cid) -> base::Result<std::vector<uint8_t>> {
    if (cid == "dag") return std::vector<uint8_t>{'d'};
    return base::fail("block not found");
  };
  StorageServiceStruct remote(std::move(o));
  const base::Context ctx = base::Context::background();

  auto [i, e] = remote.AskToInlinePin(ctx, {block("shard1", "Shard"), block("shard2", "Shard")}, peer);
  EXPECT_EQ(i, 0);
  EXPECT_FALSE(e);
  // The index names the block that failed: shard1 goes out again as number 0, then number 1 has no
  // file. As a shard it is not looked up elsewhere, and no call is made for it.
  std::tie(i, e) = remote.AskToInlinePin(ctx, {block("shard1", "Shard"), block("missing", "Shard")}, peer);
  EXPECT_EQ(i, 1);
  EXPECT_TRUE(e);
  std::ofstream(tmp / "refused") << "r";
  // The peer's own error text must come back unchanged, with index 0 because the first block was
  // refused.
  std::tie(i, e) = remote.AskToInlinePin(ctx, {block("refused", "Shard")}, peer);
  EXPECT_EQ(i, 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), "environment is not ready yet");
  // A metadata block whose file another placement of the same content removed is read from the
  // content node; a shard has no such copy.
  std::tie(i, e) = remote.AskToInlinePin(ctx, {block("dag")}, peer);
  EXPECT_FALSE(e);
  // The destination travels with each block, and the same fallback applies: shard2 is read from
  // its file, "dag" from the content node.
  std::tie(i, e) = remote.AskToInlineProxy(ctx, {block("shard2", "Shard"), block("dag")}, peer, dst);
  EXPECT_FALSE(e);
  // shard2 is delivered once more before "other dag" fails, so it appears a second time as a
  // proxied block in the list below.
  std::tie(i, e) = remote.AskToInlineProxy(ctx, {block("shard2", "Shard"), block("other dag")}, peer, dst);
  EXPECT_EQ(i, 1);
  EXPECT_TRUE(e);
  EXPECT_TRUE(remote.AskToHeal({block("x"), block("y")}, peer));
  // No server was added to the network for this id.
  EXPECT_TRUE(remote.AskToInlinePin(ctx, {block("shard1", "Shard")}, peerOf(99)).second) << "an unreachable peer";
  // The host option yields a null pointer and the peer has no addresses, so connecting must return
  // an error and not crash.
  EXPECT_FALSE(remote.ConnectToPeer({peer, {}}));

  std::lock_guard l(mu);
  // Blocks that could not be read and the unreachable peer leave no entry. A block sent before a
  // later one failed does, which is why shard1 and the proxied shard2 are listed twice.
  EXPECT_EQ(calls, (std::vector<std::string>{"PutBlock shard1 s1", "PutBlock shard2 s2", "PutBlock shard1 s1",
                                             "PutBlock refused r", "PutBlock dag d", "ProxyBlock shard2 s2 " + dst.toBase58(),
                                             "ProxyBlock dag d " + dst.toBase58(), "ProxyBlock shard2 s2 " + dst.toBase58(),
                                             "Heal 2"}));
  net->remove(peer);
  server.close();
}

// Streams to one server whose first `refused` calls are reset before they are read, as a peer
// resets new calls past its bound.
class RefusingFirstCalls final : public p2prpc::StreamOpener {
 public:
  RefusingFirstCalls(p2prpc::Server& server, int refused) : server_(server), refused_(refused) {}
  // Each open makes a fresh pipe and hands the caller one end. While refusals are left the other
  // end is reset without reaching the server, so its handlers do not count such a call.
  base::Result<std::unique_ptr<p2prpc::ByteStream>> open(const base::Context&, const mf::PeerId& peer, const std::string&,
                                                         bool) override {
    auto [mine, theirs] = p2prpc::makePipe(peerOf(1), peer);
    // The counter goes on falling below zero after the refusals are used up, which still means
    // serve.
    if (refused_-- > 0) {
      theirs->reset();
    } else {
      server_.serve(std::move(theirs));
    }
    return std::move(mine);
  }

 private:
  p2prpc::Server& server_;
  std::atomic<int> refused_;
};

// A block call that the peer resets before its answer is made again after a pause, within the
// window, and lands once; the peer's own refusal is answered once and returned.
TEST(RemoteStorageServiceClient, CallsResetBeforeTheirAnswerAreMadeAgain) {
  base::testing::TempDir tmp;
  std::ofstream(tmp / "shard") << "s";
  std::ofstream(tmp / "refused") << "r";
  const mf::PeerId peer = peerOf(2), dst = peerOf(3);
  struct Case {
    const char* name;
    int resets;
    const char* cid;
    bool proxy;
    bool ok;
    // Counts handler runs, not attempts: a call reset twice and then served gives 1, and a repeat
    // after an answer would give 2.
    int served;
  };
  // The fourth case has no resets, so it shows that an error the peer answered with is not tried
  // again. The last has more resets than the client gets through before it gives up, so the server
  // runs no handler at all.
  for (const Case& c : {Case{"one reset", 1, "shard", false, true, 1}, Case{"three resets", 3, "shard", false, true, 1},
                        Case{"a proxied block reset twice", 2, "shard", true, true, 1},
                        Case{"the peer's own error", 0, "refused", false, false, 1},
                        Case{"resets past the window", 1000, "shard", false, false, 0}}) {
    // Names the case in failure messages, since the checks below are shared by the whole table.
    // Each case builds its own server, client and counter, so no count carries over.
    SCOPED_TRACE(c.name);
    p2prpc::Server server;
    std::atomic<int> served{0};
    auto method = [&](const base::Context&, const p2prpc::CallInfo&, std::span<const uint8_t> arg,
                      base::msgpack::Writer& reply) -> base::Result<void> {
      served++;
      auto r = storage::decodeRecord<storage::PinReqArgs>(arg);
      storage::toMsgpack(reply, storage::PinReqArgs{});
      if (r && r->CidDesc.Cid == "refused") return base::fail("environment is not ready yet");
      return base::ok();
    };
    auto proxy = [&](const base::Context&, const p2prpc::CallInfo&, std::span<const uint8_t>,
                     base::msgpack::Writer& reply) -> base::Result<void> {
      served++;
      storage::toMsgpack(reply, storage::PinProxyArgs{});
      return base::ok();
    };
    ASSERT_TRUE(server.registerService("StorageService", {{"PutBlock", method}, {"ProxyBlock", proxy}}));
    auto client = std::make_shared<p2prpc::Client>(
        p2prpc::TurnTakingOpener::make(std::make_shared<RefusingFirstCalls>(server, c.resets), 8), "/tolm/storage/control");
    StorageServiceOptions o;
    o.client = [client] { return client; };
    o.host = [] { return std::shared_ptr<::p2p::Host>(); };
    o.blockDir = [&] { return tmp.path().string() + "/"; };
    o.getBlock = [](const base::Context&, const std::string&) -> base::Result<std::vector<uint8_t>> {
      return base::fail("block not found");
    };
    StorageServiceStruct remote(std::move(o));
    // The deadline bounds a case should the client keep calling, so the test ends in any event.
    base::CancelScope scope(base::Context::background(), 60s);
    auto [i, e] = c.proxy ? remote.AskToInlineProxy(scope.ctx, {block(c.cid, "Shard")}, peer, dst)
                          : remote.AskToInlinePin(scope.ctx, {block(c.cid, "Shard")}, peer);
    EXPECT_EQ(!e, c.ok) << (e ? e->text() : "");
    EXPECT_EQ(served, c.served);
    server.close();
  }
}

}  // namespace
}  // namespace tolm::p2p::placement
