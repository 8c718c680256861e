/*
 * Runs the helper-node gateway calls against a fake helper that records requests and can alter,
 * refuse or script its answers. Blocks start as files in the temporary store, go out through the
 * placement calls, and are then looked for in the recorded posts, in the fake's stored content and
 * among the files left behind. Failures are pinned down by status, exact error text and log text.
 * The settling test instead drives the process-wide monitoring status and the agent configuration,
 * so it must reset both before it ends.
 */
#include "src/transfer/limited_connectivity.h"

#include <latch>
#include <set>
#include <thread>

#include "lib/base/testing/wait.h"
#include "src/transfer/fixture_test.h"
#include "src/transfer/upload_handler.h"
#include "src/transfer/upload_poller.h"

namespace tolm::transfer {
namespace {

using testing::bytesOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class Limited : public testing::StorageTest {
 protected:
  // A block saved in the temporary store, and its descriptor.
  tolmtypes::CidDesc saved(const std::string& bytes, const std::string& mptr = "") {
    auto block = LocalBlockStore().AddBlock(ctx, bytesOf(bytes));
    EXPECT_TRUE(block);
    tolmtypes::CidDesc d;
    // The store names the file by this same text, so the descriptor's Cid is enough for a
    // placement to find the bytes.
    d.Cid = block->cid().toString();
    d.Size = static_cast<int64_t>(bytes.size());
    d.MPTR = mptr;
    return d;
  }
  // Matches on the path without its query, so block posts are found whatever their blockType.
  // Returns copies, in the order the fake lists them.
  std::vector<fakes::ReceivedRequest> posts(std::string_view path) {
    std::vector<fakes::ReceivedRequest> out;
    for (auto& r : helperNode.received()) {
      if (r.method == "POST" && r.rawPath == path) out.push_back(r);
    }
    return out;
  }
  // Carries the trace id that the tests expect back in "X-Trace-Id"; tests that do not look at
  // that header use the plain context.
  base::Context traced = ctx.withValue("traceID", std::string("trace-7"));
};

TEST_F(Limited, FetchesBlocksCheckedAgainstTheirId) {
  const std::string cid = helperNode.put("the block");
  LimitedBlock got = LimitedConnectivityGetBlock(ctx, cid);
  ASSERT_TRUE(got.block) << got.error->text();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.block->data(), bytesOf("the block"));
  EXPECT_EQ(got.block->cid().toString(), cid);

  // The helper now serves other bytes under the same id. The caller must see 500 and no block,
  // because the bytes are hashed against the requested id before they are handed out.
  helperNode.alterServed(cid);
  got = LimitedConnectivityGetBlock(ctx, cid);
  EXPECT_FALSE(got.block);
  EXPECT_EQ(got.status, 500);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->text(), "block bytes do not match CID " + cid);
  EXPECT_TRUE(got.error->is(ipfs::ErrHashMismatch));

  const std::string missing = fakes::FakeHelper::contentId("never posted");
  got = LimitedConnectivityGetBlock(ctx, missing);
  EXPECT_FALSE(got.block);
  EXPECT_EQ(got.status, 404);
  EXPECT_EQ(got.error->text(), "Could not retrieve the Block for BlockCid  " + missing);

  // Emptied so that the check below sees only this call: an id that does not parse must end before
  // any request is made.
  helperNode.clearReceived();
  got = LimitedConnectivityGetBlock(ctx, "../not-a-cid");
  EXPECT_EQ(got.status, 500);
  EXPECT_FALSE(got.block);
  EXPECT_TRUE(helperNode.received().empty());
  EXPECT_THAT(logs.text(), HasSubstr("limitedconnectivity: "));
}

TEST_F(Limited, GatewayDownGivesStatus500AndTheTransportError) {
  // With the helper stopped there is no answer to take a status from, so the call reports 500
  // along with the error.
  helperNode.stop();
  LimitedBlock got = LimitedConnectivityGetBlock(ctx, fakes::FakeHelper::contentId("x"));
  EXPECT_EQ(got.status, 500);
  EXPECT_TRUE(got.error);
  EXPECT_FALSE(got.block);
}

TEST_F(Limited, PlacementPostsEveryGroupWithItsTypeAndKeepsRefusedBlocks) {
  const auto a = saved("chunk dag", "file-mid");
  const auto b = saved("file dag", "file-mid");
  const auto c = saved("folder dag");
  const auto d = saved("workspace dag", "ws-mid");
  // The 99 is a size the call ignores; it matches none of the blocks on purpose of showing nothing
  // depends on it.
  ASSERT_TRUE(LimitedConnectivityPinRemoteMetaDataBlocks(traced, {a}, {b}, 99, {c}, {d}));
  EXPECT_TRUE(tmpStorageFiles().empty());

  auto sent = posts("/p2p/storage/block");
  ASSERT_EQ(sent.size(), 4u);
  // Posts run several at a time, so their order of arrival is not fixed. Indexing them by body
  // lets each block be checked against its own group.
  std::map<std::string, fakes::ReceivedRequest> byBody;
  for (auto& r : sent) byBody[r.body] = r;
  EXPECT_EQ(byBody["chunk dag"].rawQuery, "blockType=FILE_CHUNK");
  EXPECT_EQ(byBody["file dag"].rawQuery, "blockType=FILE");
  EXPECT_EQ(byBody["folder dag"].rawQuery, "blockType=VOLUME");
  EXPECT_EQ(byBody["workspace dag"].rawQuery, "blockType=WORKSPACE");
  for (auto& [body, r] : byBody) {
    SCOPED_TRACE(body);
    EXPECT_EQ(r.header.value("X-Trace-Id"), "trace-7");
    EXPECT_EQ(r.header.value("Content-Type"), "application/octet-stream");
    // "HashCID" belongs to chunk posts; a block post must not carry it.
    EXPECT_FALSE(r.header.has("HashCID"));
  }
  EXPECT_EQ(byBody["file dag"].headerValues("MPTR"), std::vector<std::string>{"file-mid"});
  // This block was saved with an empty MPTR, and an empty one leaves the header out rather than
  // sending it blank.
  EXPECT_FALSE(byBody["folder dag"].header.has("MPTR"));
  EXPECT_EQ(helperNode.stored(c.Cid), "folder dag");
}

TEST_F(Limited, OneRefusedBlockFailsThePlacementAfterEveryPostEnded) {
  const auto first = saved("first");
  const auto second = saved("second");
  const auto third = saved("third");
  // Only the middle block is refused, so the test shows that the posts on both sides of a failure
  // still complete.
  helperNode.refusePost(second.Cid, 500);
  auto placed = LimitedConnectivityPinRemoteMetaDataBlocks(ctx, {}, {}, 0, {first, second, third}, {});
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().text(), "encountered errors while pinning blocks: unexpected status code: 500");
  // The accepted blocks' files are gone, while the refused one keeps its file and so can be placed
  // again later.
  EXPECT_EQ(tmpStorageFiles(), std::vector<std::string>{second.Cid});
  std::set<std::string> bodies;  // the refused one is sent twice: the sender retries a 500
  for (auto& r : posts("/p2p/storage/block")) bodies.insert(r.body);
  EXPECT_EQ(bodies, (std::set<std::string>{"first", "second", "third"}));  // no post outlives the call
  EXPECT_THAT(logs.text(), HasSubstr("Error in response when posting blockunexpected status code: 500"));
}

// One id is well formed but has no file and was never taken by the helper, so no earlier placement
// can stand in for it. The other does not parse. Both must fail with the same log line, hence the
// count of two, and neither may reach the gateway.
TEST_F(Limited, ABlockMissingFromTheStoreIsNotSent) {
  tolmtypes::CidDesc gone;
  gone.Cid = fakes::FakeHelper::contentId("gone");
  tolmtypes::CidDesc bad;
  bad.Cid = "../../etc/passwd";
  for (const auto& d : {gone, bad}) {
    auto pinned = pinBlockWithLimitedConnectivity(ctx, HelperBlockType::Volume, d);
    EXPECT_FALSE(pinned);
  }
  EXPECT_TRUE(posts("/p2p/storage/block").empty());
  EXPECT_EQ(testing::countOf(logs.text(), "Unable to getBlock from Local Block Store: "), 2);
}

// Changes that write one DAG object share its outgoing file: placements of it side by side, and
// one that starts after the others took the file away, all succeed, and the file goes.
TEST_F(Limited, PlacementsOfOneBlockSharingItsFileAllSucceed) {
  const auto shared = saved("one folder object written by many changes");
  constexpr int kPlacements = 20;
  // Sized before the threads start, so each thread writes only its own element and the vector
  // never moves.
  std::vector<base::Result<void>> placed(kPlacements);
  // Holds every thread until all twenty have arrived, which makes the placements overlap on the
  // one file.
  std::latch start(kPlacements);
  {
    // The threads join when this scope closes, so the results below are read only after every
    // placement has returned.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kPlacements; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        placed[i] = LimitedConnectivityPinRemoteMetaDataBlocks(ctx, {}, {}, 0, {shared}, {});
      });
    }
  }
  for (int i = 0; i < kPlacements; ++i) EXPECT_TRUE(placed[i]) << i << ": " << placed[i].error().text();
  EXPECT_TRUE(tmpStorageFiles().empty());
  // Each placement must give up its hold on the file; a count left above zero would mean the block
  // still looks in use.
  EXPECT_EQ(outgoingBlockHolds(shared.Cid), 0);
  // The file is already gone here. The placement succeeds because the helper took this block
  // earlier in the same process.
  auto later = LimitedConnectivityPinRemoteMetaDataBlocks(ctx, {}, {}, 0, {shared}, {});
  EXPECT_TRUE(later) << later.error().text();
  EXPECT_EQ(helperNode.stored(shared.Cid), "one folder object written by many changes");
}

// A read started just after the node left READY, while its data plane is READY, goes by the status
// the planes settle on; any other limited node reads through the helper at once.
TEST_F(Limited, AReadWaitsForTheStatusToSettleOnlyJustAfterTheNodeWasReady) {
  struct Case {
    const char* name;
    bool wasReady;
    std::string_view dataPlane;
    bool readyAgain;  // the status goes back to READY a moment after the read began
    std::string_view want;
    // Whether the read is expected to log that it waits, which tells a real wait apart from an
    // immediate answer with the same status.
    bool waits;
    bool forced = false;  // the configuration keeps the node limited
  };
  const Case cases[] = {
      {"limited just after READY, back to READY", true, monitoring::READY, true, monitoring::READY, true},
      {"limited just after READY, still limited when the read ends", true, monitoring::READY, false,
       monitoring::READY_LIMITED, true},
      {"never READY", false, monitoring::READY, false, monitoring::READY_LIMITED, false},
      {"the data plane not READY", true, monitoring::STARTING, false, monitoring::READY_LIMITED, false},
      {"limited by the configuration", true, monitoring::READY, false, monitoring::READY_LIMITED, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::updateAgentConfig([&](config::AgentConfigStruct& a) { a.ForceLimitedConnectivity = c.forced; });
    // Clears what the previous case left, so that a case marked as never READY does not inherit an
    // earlier READY.
    monitoring::resetForTesting();
    // The step from READY to READY_LIMITED opens the settling window; without the first call the
    // node counts as never READY and the read does not wait.
    if (c.wasReady) monitoring::SetStorageStatus(monitoring::READY);
    monitoring::SetStorageStatus(monitoring::READY_LIMITED);
    monitoring::DataPlaneStatus.set(c.dataPlane);
    // The log grows across the cases. Searching from this offset keeps an earlier case's waiting
    // line from counting for this one.
    const size_t logged = logs.text().size();
    const auto waiting = [&] {
      return logs.text().find("waiting for the planes' status to settle", logged) != std::string::npos;
    };
    // The read's own deadline ends a wait that nothing else ends.
    base::CancelScope read(ctx, c.readyAgain ? std::chrono::milliseconds(kStatusSettle) * 3 : std::chrono::milliseconds(300));
    std::jthread settle;
    if (c.readyAgain) {
      // Turns the status back only once the waiting line has appeared, so the read has surely
      // begun its wait and does not simply find READY on entry.
      settle = std::jthread([&] {
        if (base::testing::eventually(waiting)) monitoring::SetStorageStatus(monitoring::READY);
      });
    }
    // Without a return to READY, the 300 ms deadline runs out well inside the 10 s window, and the
    // answer is the status at that point, READY_LIMITED.
    EXPECT_EQ(settledStorageStatus(read.ctx), c.want);
    // Assigning an empty jthread joins the running one, so nothing it captured by reference is
    // used after this case ends.
    settle = {};
    EXPECT_EQ(waiting(), c.waits);
  }
  config::updateAgentConfig([](config::AgentConfigStruct& a) { a.ForceLimitedConnectivity.reset(); });
  monitoring::resetForTesting();
  monitoring::SetStorageStatus(monitoring::READY_LIMITED);
}

TEST_F(Limited, ChunksArePostedWithTheirIndexInTheTraceId) {
  const std::string chunk = "encrypted chunk bytes";
  auto placed = LimitedConnectivityAddChunk(traced, bytesOf(chunk), "file-mid", "file-hash", 4);
  ASSERT_TRUE(placed) << placed.error().text();
  EXPECT_EQ(placed->cid, fakes::FakeHelper::contentId(chunk));
  EXPECT_EQ(placed->size, static_cast<int64_t>(chunk.size()));
  auto sent = posts("/p2p/storage/chunk");
  ASSERT_EQ(sent.size(), 1u);
  // The index passed above is 4, so "trace-7" becomes "trace-7#4"; chunks of one upload can thus
  // be told apart under one trace.
  EXPECT_EQ(sent[0].header.value("X-Trace-Id"), "trace-7#4");
  EXPECT_EQ(sent[0].header.value("MPTR"), "file-mid");
  EXPECT_EQ(sent[0].header.value("HashCID"), "file-hash");
  EXPECT_EQ(sent[0].header.value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(sent[0].body, chunk);
}

// The first row is a refused status. The others answer 201 but lack the id, lack the size, or give
// an id that does not parse, and all three must end in the same error.
TEST_F(Limited, ChunkAnswersThatAreRefusedOrIncompleteFail) {
  struct Case {
    fakes::CannedAnswer answer;
    std::string error;
  };
  const Case cases[] = {
      {{500, "application/json", R"({"code":500,"message":"down"})"}, "unexpected status code: 500"},
      {{201, "application/json", R"({"size":12})"}, "invalid answer from the helper node"},
      {{201, "application/json", R"({"cid":"QmNotAValidCid"})"}, "invalid answer from the helper node"},
      {{201, "application/json", R"({"cid":"not a cid","size":3})"}, "invalid answer from the helper node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.body);
    // Sticky keeps the answer in place for repeated requests, which matters for the 500 because
    // the sender retries it.
    helperNode.script("POST", "/p2p/storage/chunk", c.answer, /*sticky=*/true);
    auto placed = LimitedConnectivityAddChunk(ctx, bytesOf("c"), "m", "h", 0);
    // Cleared before the assertion, since a failing ASSERT leaves the test at once and would skip
    // the cleanup.
    helperNode.clearScript();
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().text(), c.error);
  }
  EXPECT_THAT(logs.text(), HasSubstr("Error in response when posting chunkunexpected status code: 500"));
}

TEST_F(Limited, TheHelperTakesChunksAsLargeAsTheGatewayDoes) {
  // The largest chunk an upload makes, encrypted, fits; one byte over the gateway's limit does not.
  struct Case {
    size_t size;
    bool taken;
  };
  // The two sizes around the limit differ by one byte, so the check fixes the boundary as
  // inclusive: exactly the limit is taken.
  for (const Case& c : {Case{size_t(DefaultChunkSize) + 64, true}, Case{fakes::kGatewayChunkBytes, true},
                        Case{fakes::kGatewayChunkBytes + 1, false}}) {
    SCOPED_TRACE(c.size);
    // Only the length matters here; the fill value is arbitrary.
    const std::vector<uint8_t> chunk(c.size, uint8_t(c.size));
    auto placed = LimitedConnectivityAddChunk(ctx, chunk, "m", "h", 0);
    EXPECT_EQ(placed.has_value(), c.taken);
    if (!c.taken) {
      ASSERT_FALSE(placed);
      // 413 is the HTTP status for a body that is too large, and it surfaces through the same
      // error as other refused statuses.
      EXPECT_EQ(placed.error().text(), "unexpected status code: 413");
    }
  }
}

}  // namespace
}  // namespace tolm::transfer
