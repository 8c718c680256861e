// Shard dissemination over in-memory upload streams: peers that accept, refuse, hold back, lose
// or double their acknowledgements, or cannot be reached; the in-flight gate; reassignment and
// purges; work stealing as PROXY frames; and the one-call chunk placement on top of it.
#include <algorithm>
#include <map>
#include <set>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/base/random.h"
#include "lib/base/testing/files.h"
#include "lib/base/testing/wait.h"
#include "src/config/state.h"
#include "src/monitoring/state.h"
#include "src/p2p/storage/testing.h"
#include "src/p2p/upload/frames.h"
#include "src/p2p/upload/stream.h"
#include "src/transfer/upload_fakes_test.h"
#include "src/transfer/upload_handler.h"
#include "src/transfer/upload_proxy_chunk.h"
#include "src/tolmtypes/task/task.h"

namespace tolm::transfer {
namespace {

using namespace std::chrono_literals;
using base::testing::eventually;
using ::testing::HasSubstr;
using namespace uploadtesting;

class UploadHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.path() / "tmpStorage");
    config::updateAgentConfig([&](config::AgentConfigStruct& c) { c.DataLocation = dir.path().string(); });
    monitoring::SetStorageStatus(monitoring::READY_LIMITED);
    net = std::make_shared<FakeNetwork>();
    installUploadNetwork(net);
  }
  void TearDown() override {
    installUploadNetwork(nullptr);
    net->stop();
  }

  // A block file of the outgoing-block directory and its descriptor.
  tolmtypes::CidDesc block(const std::string& cid, std::string type = "Shard", size_t size = 64) {
    std::ofstream(dir.path() / "tmpStorage" / cid, std::ios::binary) << std::string(size, 'x');
    tolmtypes::CidDesc d;
    d.Cid = cid;
    d.Version = 1;
    d.Size = int64_t(size);
    d.Type = std::move(type);
    return d;
  }
  std::map<int64_t, std::vector<tolmtypes::CidDesc>> shardsOf(int chunk, int k) {
    std::vector<tolmtypes::CidDesc> list;
    for (int i = 0; i < 2 * k; ++i) list.push_back(block("bafkshard" + std::to_string(chunk) + "x" + std::to_string(i)));
    return {{chunk, list}};
  }
  uintmax_t fileSize(const std::string& cid) { return std::filesystem::file_size(dir.path() / "tmpStorage" / cid); }

  UploadHandlerOptions fast() {
    UploadHandlerOptions o;
    o.idlePoll = 20ms;
    o.stealTick = 200ms;
    o.monitorPeriod = 100ms;
    return o;
  }

  base::testing::TempDir dir{"tolm-upload-handler"};
  std::shared_ptr<FakeNetwork> net;
};

TEST_F(UploadHandlerTest, EveryBlockAcknowledgedEmptiesTheShardFilesAndKeepsTheChunkDag) {
  for (int i = 0; i < 4; ++i) net->add(idOf(i), Mode::Accept);
  auto peers = std::make_shared<tolmtypes::FinalPeersStruct>(peersOf(4));
  auto h = CreateUploadHandler(base::Context::background(), peers, fast());
  ASSERT_EQ(h->numberDataPeers(), 4u);
  auto shards = shardsOf(0, 4);
  auto dag = block("bafkchunkdag", "ChunkDag");
  auto a = h->assignShards(0, shards, {dag});
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->jobs, 12) << "8 shards and one chunk DAG per metadata peer";
  EXPECT_EQ(a->pending.size(), 9u) << "the chunk DAG sent four times is waited for once";
  auto w = h->waitForShardsToUpload(0, a->jobs, a->pending, a->feedback);
  ASSERT_TRUE(w) << w.error().text();
  for (const auto& d : shards[0]) EXPECT_EQ(fileSize(d.Cid), 0u) << d.Cid;
  EXPECT_EQ(fileSize("bafkchunkdag"), 64u);
  CloseUploaderHandler(base::Context::background(), h.get());
  EXPECT_FALSE(h->alive());
  CloseUploaderHandler(base::Context::background(), h.get());  // a second close only logs
}

TEST_F(UploadHandlerTest, UnreachablePeerIsPurgedAtCreation) {
  for (int i = 0; i < 5; ++i) net->add(idOf(i), Mode::Accept);
  net->unreachable(idOf(2));
  auto peers = std::make_shared<tolmtypes::FinalPeersStruct>(peersOf(5));
  auto h = CreateUploadHandler(base::Context::background(), peers, fast());
  EXPECT_EQ(h->numberDataPeers(), 4u);
  EXPECT_EQ(h->worker(idOf(2)), nullptr);
  EXPECT_FALSE(peers->DataShards.count(idOf(2))) << "the caller's set loses the peer";
  EXPECT_FALSE(peers->Metadata.count(idOf(2)));
}

TEST_F(UploadHandlerTest, PurgeWithMinimumCheck) {
  for (int i = 0; i < 5; ++i) net->add(idOf(i), Mode::Accept);
  auto peers = std::make_shared<tolmtypes::FinalPeersStruct>(peersOf(5));
  auto h = CreateUploadHandler(base::Context::background(), peers, fast());
  EXPECT_TRUE(h->purgeSelectedPeer(idOf(0), true)) << "4 left";
  auto r = h->purgeSelectedPeer(idOf(1), true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(task::ErrNotEnoughPeers));
  EXPECT_FALSE(peers->DataShards.count(idOf(1))) << "the peer stays removed";
  EXPECT_EQ(h->numberDataPeers(), 3u);
}

// The shards of each kind a peer pinned, by peer (PIN frames only).
std::map<std::string, std::set<std::string>> pinnedBy(const std::vector<std::pair<std::string, std::shared_ptr<FakePeer>>>& peers,
                                                      const std::set<std::string>& ofKind) {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& [id, p] : peers) {
    for (const auto& f : p->copy()) {
      if (!f.proxy && ofKind.count(f.desc.Cid)) out[id].insert(f.desc.Cid);
    }
  }
  return out;
}

// Every peer that pinned shards of `chunk` (its first half data, the rest parity) pinned one of
// each kind.
void expectOneShardOfEachKindPerPeer(const std::vector<std::pair<std::string, std::shared_ptr<FakePeer>>>& peers,
                                     const std::vector<tolmtypes::CidDesc>& chunk) {
  std::set<std::string> data, parity;
  for (size_t i = 0; i < chunk.size(); ++i) (i < chunk.size() / 2 ? data : parity).insert(chunk[i].Cid);
  for (const auto* kind : {&data, &parity}) {
    for (const auto& [id, cids] : pinnedBy(peers, *kind)) EXPECT_EQ(cids.size(), 1u) << id;
  }
}

TEST_F(UploadHandlerTest, ARefusingPeersShardsNeverDoubleUpOnTheOthersAndTheChunkCutAgainIsSpread) {
  net->add(idOf(0), Mode::Refuse);
  std::vector<std::pair<std::string, std::shared_ptr<FakePeer>>> good;
  for (int i = 1; i < 6; ++i) good.emplace_back(idOf(i), net->add(idOf(i), Mode::Accept));
  auto peers = std::make_shared<tolmtypes::FinalPeersStruct>(peersOf(6, 5));
  auto h = CreateUploadHandler(base::Context::background(), peers, fast());
  auto shards = shardsOf(0, 6);
  auto a = h->assignShards(0, shards, {block("bafkchunkdag", "ChunkDag")});
  ASSERT_TRUE(a);
  // The refusing peer's data and parity shards can only go where a shard of their kind stands.
  auto w = h->waitForShardsToUpload(0, a->jobs, a->pending, a->feedback);
  ASSERT_FALSE(w) << "a chunk with two shards of a kind on one peer was taken as placed";
  EXPECT_THAT(w.error().text(), HasSubstr("which holds its share of the chunk's"));
  EXPECT_EQ(h->worker(idOf(0)), nullptr) << "the refusing peer stays in the upload";
  // The shards the others did take keep their files: the chunk cut again into the same shards
  // must send each of them again, not count it as placed where the failed attempt left it.
  for (const auto& d : shards[0]) EXPECT_EQ(fileSize(d.Cid), 64u) << d.Cid;
  // Cut again for the five peers left, the chunk is placed with one shard of each kind per peer.
  auto again = shardsOf(1, 5);
  auto b = h->assignShards(1, again, {block("bafkchunkdag1", "ChunkDag")});
  ASSERT_TRUE(b);
  auto placed = h->waitForShardsToUpload(1, b->jobs, b->pending, b->feedback);
  ASSERT_TRUE(placed) << placed.error().text();
  expectOneShardOfEachKindPerPeer(good, again[1]);
  for (const auto& d : again[1]) EXPECT_EQ(fileSize(d.Cid), 0u) << d.Cid << " was not placed";
}

TEST_F(UploadHandlerTest, JobsOfAPeerPurgedDuringTheirHandOverGoToTheOthers) {
  // The holding peer sorts last, so the chunk's jobs reach the others before its own; its
  // worker's queue is full, so the hand-out waits there until the purge closes it (or, when the
  // others took work over meanwhile, the jobs wait in the queue the purge closes). Either way
  // the chunk's blocks go to the other peers.
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(idOf(i));
  const std::string holding = *std::max_element(ids.begin(), ids.end());
  std::vector<std::shared_ptr<FakePeer>> accepting;
  std::shared_ptr<FakePeer> held;
  for (const auto& id : ids) {
    if (id == holding) {
      held = net->add(id, Mode::Hold);
    } else {
      accepting.push_back(net->add(id, Mode::Accept));
    }
  }
  auto options = fast();
  options.stealTick = 1h;  // no take-over: the full queue stays full
  options.monitorPeriod = 1h;
  auto h = CreateUploadHandler(base::Context::background(), std::make_shared<tolmtypes::FinalPeersStruct>(peersOf(5)), options);
  auto w = h->worker(holding);
  ASSERT_TRUE(w);
  auto filler = std::make_shared<FeedbackQueue>(4 * JobQueueCapacity);  // takes every failure at the purge
  int filled = 0;
  auto fill = [&] {
    for (;; ++filled) {
      auto [ctx, cancel] = base::withTimeout(base::Context::background(), 100ms);
      auto job = std::make_shared<UploadJob>(block("bafkfill" + std::to_string(filled)), "dataShards", filler);
      if (!w->assignUploadJob(job, ctx) || filled > 2000) return;
    }
  };
  // The worker takes jobs from its queue until its 16 blocks in flight go unanswered; then the
  // queue stays as full as it is filled.
  fill();
  ASSERT_TRUE(eventually([&] { return held->count() == size_t(InflightLimit); })) << "the holding peer got " << held->count();
  fill();
  ASSERT_LE(filled, 2000) << "the holding worker's queue never filled";
  auto shards = shardsOf(0, 5);
  auto dag = block("bafkchunkdag", "ChunkDag");
  base::Result<AssignedShards> a = base::fail("not run");
  std::thread assigning([&] { a = h->assignShards(0, shards, {dag}); });
  const bool othersServed = eventually([&] {
    for (auto& p : accepting) {
      if (p->count() == 0) return false;
    }
    return true;
  });
  EXPECT_TRUE(othersServed) << "the other peers never received the chunk's blocks";
  EXPECT_TRUE(h->purgeSelectedPeer(holding, true));
  assigning.join();
  ASSERT_TRUE(a) << a.error().text();
  // Its shards go to the others, which hold one of each kind already: the chunk is not taken as
  // placed. Cut again for the peers left, it is, with one shard of each kind per peer.
  auto waited = h->waitForShardsToUpload(0, a->jobs, a->pending, a->feedback);
  ASSERT_FALSE(waited);
  EXPECT_THAT(waited.error().text(), HasSubstr("which holds its share of the chunk's"));
  auto again = shardsOf(1, 4);
  auto b = h->assignShards(1, again, {block("bafkchunkdag1", "ChunkDag")});
  ASSERT_TRUE(b);
  auto placed = h->waitForShardsToUpload(1, b->jobs, b->pending, b->feedback);
  ASSERT_TRUE(placed) << placed.error().text();
  std::vector<std::pair<std::string, std::shared_ptr<FakePeer>>> named;
  for (size_t i = 0, k = 0; i < ids.size(); ++i) {
    if (ids[i] != holding) named.emplace_back(ids[i], accepting[k++]);
  }
  expectOneShardOfEachKindPerPeer(named, again[1]);
  CloseUploaderHandler(base::Context::background(), h.get());
  filler->closeAndClear();  // its jobs refer back to it, as a chunk's wait clears its own
}

TEST_F(UploadHandlerTest, AChunkCutBeforeAPurgeIsCutAgainRatherThanDoubledUp) {
  std::vector<std::pair<std::string, std::shared_ptr<FakePeer>>> peersUp;
  for (int i = 0; i < 5; ++i) peersUp.emplace_back(idOf(i), net->add(idOf(i), Mode::Accept));
  auto peers = std::make_shared<tolmtypes::FinalPeersStruct>(peersOf(5));
  auto h = CreateUploadHandler(base::Context::background(), peers, fast());
  // Cut for five data peers; one of them is purged before the shards are dealt.
  auto shards = shardsOf(0, 5);
  ASSERT_TRUE(h->purgeSelectedPeer(idOf(4), true));
  auto a = h->assignShards(0, shards, {block("bafkchunkdag", "ChunkDag")});
  ASSERT_FALSE(a) << "five data shards were dealt over four peers";
  EXPECT_THAT(a.error().text(), HasSubstr("cut for more data peers than the 4 left"));
  for (const auto& [id, p] : peersUp) EXPECT_TRUE(p->copy().empty()) << id << " was sent a shard";
  // Cut again for the four left, each takes one shard of each kind.
  auto again = shardsOf(1, 4);
  auto b = h->assignShards(1, again, {block("bafkchunkdag1", "ChunkDag")});
  ASSERT_TRUE(b) << b.error().text();
  auto placed = h->waitForShardsToUpload(1, b->jobs, b->pending, b->feedback);
  ASSERT_TRUE(placed) << placed.error().text();
  expectOneShardOfEachKindPerPeer(peersUp, again[1]);
}

TEST_F(UploadHandlerTest, TooFewPeersAfterAFailureIsNotEnoughPeers) {
  net->add(idOf(0), Mode::Refuse);
  // The others never answer: nothing is taken over, and the refusals decide.
  for (int i = 1; i < 4; ++i) net->add(idOf(i), Mode::Hold);
  auto peers = std::make_shared<tolmtypes::FinalPeersStruct>(peersOf(4));
  auto h = CreateUploadHandler(base::Context::background(), peers, fast());
  auto a = h->assignShards(0, shardsOf(0, 4), {block("bafkchunkdag", "ChunkDag")});
  ASSERT_TRUE(a);
  auto w = h->waitForShardsToUpload(0, a->jobs, a->pending, a->feedback);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(task::ErrNotEnoughPeers)) << w.error().text();
}

TEST_F(UploadHandlerTest, SilencePassesTheFeedbackLimit) {
  struct Case {
    int shardsK;
    bool withDag;
    std::string text;
  };
  // One pending block: the short limit; several: the long one.
  const Case cases[] = {{0, true, "timeout reached for 1 remaining job on waitForShardsToUpload chunk #7 on peer unknown"},
                        {4, true, "timeout reached for MANY remaining jobs on waitForShardsToUpload chunk #7 on peer unknown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto local = std::make_shared<FakeNetwork>();
    installUploadNetwork(local);
    for (int i = 0; i < 4; ++i) local->add(idOf(i), Mode::Silent);
    auto opts = fast();
    opts.feedbackTimeoutOne = 300ms;
    opts.feedbackTimeoutMany = 600ms;
    auto h = CreateUploadHandler(base::Context::background(), std::make_shared<tolmtypes::FinalPeersStruct>(peersOf(4)), opts);
    std::map<int64_t, std::vector<tolmtypes::CidDesc>> shards;
    if (c.shardsK > 0) shards = shardsOf(7, c.shardsK);
    auto a = h->assignShards(7, shards, {block("bafkchunkdag", "ChunkDag")});
    ASSERT_TRUE(a);
    const auto started = std::chrono::steady_clock::now();
    auto w = h->waitForShardsToUpload(7, a->jobs, a->pending, a->feedback);
    ASSERT_FALSE(w);
    EXPECT_THAT(w.error().text(), HasSubstr(c.text));
    EXPECT_GE(std::chrono::steady_clock::now() - started, c.shardsK ? 600ms : 300ms);
    h->close();
    local->stop();
  }
}

TEST_F(UploadHandlerTest, AtMostSixteenBlocksInFlightPerStream) {
  for (int i = 0; i < 4; ++i) net->add(idOf(i), Mode::Hold);
  auto held = net->add(idOf(9), Mode::Hold);
  tolmtypes::FinalPeersStruct single;
  single.DataShards[idOf(9)] = {};
  auto h = CreateUploadHandler(base::Context::background(), std::make_shared<tolmtypes::FinalPeersStruct>(single), fast());
  auto w = h->worker(idOf(9));
  ASSERT_TRUE(w);
  auto feedback = std::make_shared<FeedbackQueue>(FeedbackCapacity);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(w->assignUploadJob(std::make_shared<UploadJob>(block("bafkgate" + std::to_string(i)), "dataShards", feedback),
                                   base::Context::background()));
  }
  ASSERT_TRUE(eventually([&] { return held->count() == 16; })) << "16 frames never arrived";
  EXPECT_EQ(w->inflightLen(), 16u);
  held->release(1);
  ASSERT_TRUE(eventually([&] { return held->count() == 17; })) << "an acknowledgement did not free a slot";
  held->release(100);
  ASSERT_TRUE(eventually([&] { return held->count() == 20; }));
  h->close();
  EXPECT_FALSE(w->assignUploadJob(std::make_shared<UploadJob>(block("bafklate"), "dataShards", feedback),
                                  base::Context::background()))
      << "a closed worker refuses jobs";
  feedback->closeAndClear();
}

// Blocks still queued when their chunk's wait has ended are dropped, never sent: a failed
// attempt's shards would stay pinned on peers for a chunk that is cut again.
TEST_F(UploadHandlerTest, JobsOfAnEndedAttemptAreNotSent) {
  auto held = net->add(idOf(9), Mode::Hold);
  tolmtypes::FinalPeersStruct single;
  single.DataShards[idOf(9)] = {};
  auto h = CreateUploadHandler(base::Context::background(), std::make_shared<tolmtypes::FinalPeersStruct>(single), fast());
  auto w = h->worker(idOf(9));
  ASSERT_TRUE(w);
  auto feedback = std::make_shared<FeedbackQueue>(FeedbackCapacity);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(w->assignUploadJob(std::make_shared<UploadJob>(block("bafkended" + std::to_string(i)), "dataShards", feedback),
                                   base::Context::background()));
  }
  ASSERT_TRUE(eventually([&] { return held->count() == 16; }));
  feedback->closeAndClear();  // the attempt's wait returns
  held->release(100);
  ASSERT_TRUE(eventually([&] { return w->inflightLen() == 0 && w->queuedJobs() == 0; }));
  EXPECT_EQ(held->count(), 16u) << "a job of the ended attempt went out";
  EXPECT_EQ(w->processedJobs(), 16u);
  h->close();
}

// The uploads that start together select once; a larger object, a peer that left an upload or
// an upload left with too few peers selects again.
TEST_F(UploadHandlerTest, UploadsThatStartTogetherShareOneSelection) {
  net->setSelection(peersOf(4));
  const auto ctx = base::Context::background();
  std::vector<std::thread> uploads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    uploads.emplace_back([&] {
      auto s = sharedPeerSelection(ctx, 1000, false);
      if (s && s->DataShards.size() == 4) ok++;
    });
  }
  for (auto& t : uploads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(net->selections.load(), 1);
  ASSERT_TRUE(sharedPeerSelection(ctx, 10, false));
  EXPECT_EQ(net->selections.load(), 1) << "a smaller object takes the kept selection";
  ASSERT_TRUE(sharedPeerSelection(ctx, 5000, false));
  EXPECT_EQ(net->selections.load(), 2) << "a larger object selects again";
  ASSERT_TRUE(sharedPeerSelection(ctx, 10, true));
  EXPECT_EQ(net->selections.load(), 3) << "a fresh selection is never the kept one";
  forgetSharedSelection();
  ASSERT_TRUE(sharedPeerSelection(ctx, 10, false));
  EXPECT_EQ(net->selections.load(), 4);
  // A failed selection is not kept.
  net->setSelection(std::unexpected(task::ErrNotEnoughPeers));
  EXPECT_FALSE(sharedPeerSelection(ctx, 10, false));
  EXPECT_FALSE(sharedPeerSelection(ctx, 10, false));
  EXPECT_EQ(net->selections.load(), 6);
}

// An attempt's block files go with the last attempt that holds them, and never while another
// still does.
TEST_F(UploadHandlerTest, OutgoingBlockFilesGoWithTheirLastHolder) {
  const auto ctx = base::Context::background();
  const auto exists = [&](const std::string& cid) { return std::filesystem::exists(dir.path() / "tmpStorage" / cid); };
  block("bafkheld");
  block("bafkloose");
  holdOutgoingBlocks({"bafkheld"});
  holdOutgoingBlocks({"bafkheld"});  // two attempts cut the same bytes
  EXPECT_EQ(outgoingBlockHolds("bafkheld"), 2);
  removeUnheldOutgoingBlocks(ctx, {"bafkheld", "bafkloose"});
  EXPECT_TRUE(exists("bafkheld"));
  EXPECT_FALSE(exists("bafkloose"));
  releaseOutgoingBlocks(ctx, {"bafkheld"});
  EXPECT_TRUE(exists("bafkheld"));
  releaseOutgoingBlocks(ctx, {"bafkheld"});
  EXPECT_FALSE(exists("bafkheld"));
  EXPECT_EQ(outgoingBlockHolds("bafkheld"), 0);
  {
    block("bafkguarded");
    OutgoingBlocksGuard guard(ctx);
    guard.hold({"bafkguarded"});
    EXPECT_TRUE(exists("bafkguarded"));
  }
  EXPECT_FALSE(exists("bafkguarded"));
  releaseOutgoingBlocks(ctx, {"../escape", ""});  // names that are not one component touch nothing
}

TEST_F(UploadHandlerTest, LostDoubledAndStrangerAcknowledgements) {
  struct Case {
    Mode mode;
    const char* name;
  };
  for (const Case c : {Case{Mode::AckTwice, "doubled"}, Case{Mode::AckStranger, "stranger"}, Case{Mode::SkipFirstAck, "lost"}}) {
    SCOPED_TRACE(c.name);
    auto local = std::make_shared<FakeNetwork>();
    installUploadNetwork(local);
    auto odd = local->add(idOf(0), c.mode);
    std::vector<std::shared_ptr<FakePeer>> good;
    for (int i = 1; i < 6; ++i) good.push_back(local->add(idOf(i), Mode::Accept));
    auto peers = std::make_shared<tolmtypes::FinalPeersStruct>(peersOf(6, 5));
    auto h = CreateUploadHandler(base::Context::background(), peers, fast());
    auto shards = shardsOf(3, 6);
    auto a = h->assignShards(3, shards, {block("bafkchunkdag" + std::string(c.name), "ChunkDag")});
    ASSERT_TRUE(a);
    auto w = h->waitForShardsToUpload(3, a->jobs, a->pending, a->feedback);
    if (c.mode == Mode::SkipFirstAck && odd->count() >= 2) {
      // The unanswered first block was reported failed once the second was answered: the peer
      // left the upload and its jobs went to the others. Whichever of them got there first
      // reached a peer that holds a shard of its kind already, so the chunk is to be cut again.
      ASSERT_FALSE(w);
      EXPECT_THAT(w.error().text(), HasSubstr("which holds its share of the chunk's"));
      EXPECT_EQ(h->worker(idOf(0)), nullptr);
      EXPECT_THAT(w.error().text(), ::testing::Not(HasSubstr("reached peer " + idOf(0))));
    } else {
      ASSERT_TRUE(w) << w.error().text();
      if (c.mode == Mode::AckStranger) {
        EXPECT_NE(h->worker(idOf(0)), nullptr) << "an acknowledgement matching no block in flight changes nothing";
      }
    }
    h->close();
    local->stop();
  }
}

TEST_F(UploadHandlerTest, ShardsThatOnlyProxiesTookFromAHeldPeerAreInTransitAndThePeerLeaves) {
  auto slow = net->add(idOf(0), Mode::Hold);
  std::vector<std::pair<std::string, std::shared_ptr<FakePeer>>> fastPeers;
  for (int i = 1; i < 5; ++i) fastPeers.emplace_back(idOf(i), net->add(idOf(i), Mode::Accept));
  auto peers = std::make_shared<tolmtypes::FinalPeersStruct>(peersOf(5));
  auto opts = fast();
  opts.feedbackTimeoutOne = 4s;
  opts.feedbackTimeoutMany = 4s;
  auto h = CreateUploadHandler(base::Context::background(), peers, opts);
  auto shards = shardsOf(0, 5);
  auto a = h->assignShards(0, shards, {block("bafkchunkdag", "ChunkDag")});
  ASSERT_TRUE(a);
  auto w = h->waitForShardsToUpload(0, a->jobs, a->pending, a->feedback);
  ASSERT_FALSE(w) << "shards that only proxies hold were taken as placed";
  EXPECT_THAT(w.error().text(), HasSubstr("timeout reached"));
  bool proxied = false;
  for (auto& [id, p] : fastPeers) {
    for (const auto& f : p->copy()) proxied |= f.proxy && f.destination == idOf(0);
  }
  // The held peer never acknowledged: its blocks went through the others, which are not where
  // they belong.
  EXPECT_TRUE(proxied) << "no PROXY frame named the held peer as destination";
  EXPECT_GT(h->totalNumberOfProxiedBlocks(), 0);
  EXPECT_EQ(h->worker(idOf(0)), nullptr) << "the peer that took none of its shards stays in the upload";
  EXPECT_EQ(h->numberDataPeers(), 4u);
  // The chunk cut again for the four peers left is placed, each shard pinned by a peer of its own.
  auto again = shardsOf(1, 4);
  auto b = h->assignShards(1, again, {block("bafkchunkdag1", "ChunkDag")});
  ASSERT_TRUE(b);
  auto placed = h->waitForShardsToUpload(1, b->jobs, b->pending, b->feedback);
  ASSERT_TRUE(placed) << placed.error().text();
  std::set<std::string> data, parity;
  for (size_t i = 0; i < again[1].size(); ++i) (i < 4 ? data : parity).insert(again[1][i].Cid);
  for (const auto* kind : {&data, &parity}) {
    const auto pinned = pinnedBy(fastPeers, *kind);
    size_t total = 0;
    for (const auto& [id, cids] : pinned) {
      EXPECT_EQ(cids.size(), 1u) << id;
      total += cids.size();
    }
    EXPECT_EQ(total, 4u);
  }
  slow->release(1 << 20);
  h->close();
}

TEST_F(UploadHandlerTest, CancelledUploadEndsTheWait) {
  for (int i = 0; i < 4; ++i) net->add(idOf(i), Mode::Silent);
  base::CancelScope scope(base::Context::background());
  auto h = CreateUploadHandler(scope.ctx, std::make_shared<tolmtypes::FinalPeersStruct>(peersOf(4)), fast());
  auto a = h->assignShards(0, shardsOf(0, 4), {block("bafkchunkdag", "ChunkDag")});
  ASSERT_TRUE(a);
  std::thread canceller([&] {
    (void)eventually([&] { return h->worker(idOf(0)) && h->worker(idOf(0))->processedJobs() > 0; });
    scope.cancel();
  });
  auto w = h->waitForShardsToUpload(0, a->jobs, a->pending, a->feedback);
  canceller.join();
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(base::ErrCanceled)) << w.error().text();
}

// ---- the one-call chunk placement ----

TEST_F(UploadHandlerTest, ProxiedChunkPlacesEveryBlockAndStampsThem) {
  struct Case {
    std::string mptr, hash;
  };
  for (const Case& c : {Case{"mid-1", "hash-1"}, Case{"", ""}}) {
    SCOPED_TRACE(c.mptr);
    auto local = std::make_shared<FakeNetwork>();
    installUploadNetwork(local);
    std::vector<std::shared_ptr<FakePeer>> all;
    for (int i = 0; i < 4; ++i) all.push_back(local->add(idOf(i), Mode::Accept));
    local->setSelection(peersOf(4));
    auto chunk = base::randomBytes(10000);
    metrics::FileUploadEvent event;
    auto r = CreateDataChunkWithProxy(base::Context::background(), c.mptr, c.hash, chunk, &event, fast());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(event.NbDataShards.load(), 4);
    // The chunk's files go with the call: on a helper node that never uploads, nothing else
    // would remove what strangers' chunks leave (the content node keeps the chunk DAG).
    const auto gone = [&](const std::string& cid) { return !std::filesystem::exists(dir.path() / "tmpStorage" / cid); };
    EXPECT_TRUE(gone(r->cid)) << "the chunk DAG's file was left";
    // Every shard reached a peer (a slow worker's blocks may be taken over, so a block can
    // arrive twice, directly or as a proxy frame). The chunk is placed once each distinct block
    // is acknowledged: the chunk DAG has reached at least one metadata peer; copies still on
    // their way when the wait ends may be cut by the close.
    std::set<std::string> shards, dagDestinations;
    for (size_t i = 0; i < all.size(); ++i) {
      for (const auto& f : all[i]->copy()) {
        EXPECT_EQ(f.desc.HashCID, c.hash);
        if (f.desc.Type == "Shard") {
          shards.insert(f.desc.Cid);
          EXPECT_EQ(f.desc.MPTR, c.mptr);
          EXPECT_TRUE(gone(f.desc.Cid)) << "shard file " << f.desc.Cid << " was left";
        } else {
          dagDestinations.insert(f.proxy ? f.destination : idOf(int(i)));
          EXPECT_EQ(f.desc.Cid, r->cid);
        }
      }
    }
    EXPECT_EQ(shards.size(), 8u);
    EXPECT_FALSE(dagDestinations.empty()) << "the chunk DAG reached no metadata peer";
    local->stop();
  }
}

TEST_F(UploadHandlerTest, ProxiedChunkWithoutPeersFailsBeforeAnyHandler) {
  net->setSelection(base::fail("not_enough_peers"));
  auto r = CreateDataChunkWithProxy(base::Context::background(), "m", "h", base::randomBytes(100), nullptr, fast());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "peers selection failed");
}

}  // namespace
}  // namespace tolm::transfer
