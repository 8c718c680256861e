/*
 * Reads stored files back whole, in windows and as a stream, and checks the bytes, the metrics,
 * the log text and the errors. The cases store chunks through the fixture, which leaves the latest
 * file's chunks in `stored` and their content in `plains`, then read by the file's mid. READY
 * sends a chunk's read to its shards on the node, READY_LIMITED to the helper node. The timing
 * cases hook node->onGet, which runs as a block is fetched and may hold or fail it. The hooks
 * capture the case's locals, so a case whose fetches can outlive the read waits for them, then
 * clears the hook.
 */
#include "src/transfer/download.h"

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "lib/base/testing/wait.h"
#include "src/metrics/chunks.h"
#include "src/transfer/download_fixture_test.h"

namespace tolm::transfer {
namespace {

using testing::countOf;
using ::testing::HasSubstr;

class Download : public testing::DownloadTest {};

// Ten chunks of 300 bytes, each cut into 2 data and 2 parity shards, are read through the same
// windows on both roads. Content and chunk counts must agree between the roads; the shard counts
// must not.
TEST_F(Download, WindowsOfTheFileOnBothRoads) {
  const std::string mid = storeFileOf(10, 300, 2, 2);
  // Offset and limit count chunks, not bytes, and `from` and `to` are the half-open range of
  // chunks expected back. {8, 5} asks for 8 to 13 and is cut at the tenth chunk, giving two; {10,
  // 3} starts right at the end and gives an empty result, not an error.
  struct Case {
    std::optional<int64_t> offset, limit;
    size_t from, to;
  };
  const Case cases[] = {{std::nullopt, std::nullopt, 0, 10}, {8, 5, 8, 10}, {10, 3, 10, 10}, {0, 0, 0, 0},
                        {3, 2, 3, 5}};
  for (auto status : {monitoring::READY, monitoring::READY_LIMITED}) {
    monitoring::SetStorageStatus(status);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(status) + " offset " + std::to_string(c.offset.value_or(-1)));
      metrics::FileDownloadedEvent event;
      auto bytes = GetFileBytes(ctx, mid, readKey, &event, c.offset, c.limit);
      ASSERT_TRUE(bytes) << bytes.error().text();
      EXPECT_EQ(*bytes, joined(c.from, c.to));
      EXPECT_EQ(event.NbChunks, static_cast<int64_t>(c.to - c.from));
      EXPECT_EQ(event.NbSuccessfulChunks, static_cast<int64_t>(c.to - c.from));
      EXPECT_EQ(event.FileExtension, ".jpg");
      // An empty window reads no chunk, so the mode is compared just for the windows that read at
      // least one.
      if (c.to > c.from) {
        EXPECT_EQ(event.connectivityMode(), status);
      }
      // Over shards each chunk adds its 2 + 2 shards to the total, so the window {3, 2} counts 8
      // and the whole file 40, and all of them count as successful although two would rebuild a
      // chunk. The helper hands over a chunk in one piece, which leaves the shard total at 0.
      if (status == monitoring::READY) {
        EXPECT_EQ(event.NbTotalShards, static_cast<int64_t>(4 * (c.to - c.from)));
        EXPECT_EQ(event.NbSuccessfulShards, event.NbTotalShards.load());
      } else {
        EXPECT_EQ(event.NbTotalShards, 0);
      }
    }
    // One past the end is where the error begins: offset 10 of ten chunks was accepted above, 11
    // is refused. The null event shows that a caller without metrics gets the same answer.
    auto past = GetFileBytes(ctx, mid, readKey, nullptr, 11, 1);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().text(), "invalid offset value greater than number of chunks");
  }
  // The log is read after both statuses have run, so that the messages of the two roads can be
  // looked for in one text.
  const std::string text = logs.text();
  EXPECT_THAT(text, HasSubstr("Getting file root DAG..."));
  EXPECT_THAT(text, HasSubstr("Sucessfully fetched root file DAG"));
  EXPECT_THAT(text, HasSubstr("Retrieving chunk data with MID:" + stored[9].mid));
  EXPECT_THAT(text, HasSubstr("Retrieving chunk data using IPFS"));
  EXPECT_THAT(text, HasSubstr("Retrieving chunk data using a helper node"));
  EXPECT_THAT(text, HasSubstr("Getting shards for chunk cid:" + stored[0].dagCid));
  EXPECT_THAT(text, HasSubstr("Done getting shards and building shards for chunk cid:" + stored[0].dagCid));
  EXPECT_THAT(text, HasSubstr("Done building shards for chunk cid:" + stored[0].dagCid));
  EXPECT_THAT(text, HasSubstr("Done getting all chunk bytes..."));
}

TEST_F(Download, ExtensionAndEmptyFile) {
  struct Case {
    const char* name;
    const char* extension;
  };
  // The extension starts at the last dot and includes it: "backup.tar.gz" gives ".gz", a trailing
  // dot gives "." alone, a name that begins with its one dot is all extension, and a name without
  // a dot gives an empty string.
  const Case cases[] = {{"backup.tar.gz", ".gz"}, {"README", ""}, {"archive.", "."}, {".bashrc", ".bashrc"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored without chunks, so the read must succeed with no bytes and still fill in the
    // extension, which therefore cannot depend on a chunk having been read.
    const std::string mid = storeFile(c.name, {}, {});
    metrics::FileDownloadedEvent event;
    auto bytes = GetFileBytes(ctx, mid, readKey, &event, std::nullopt, std::nullopt);
    ASSERT_TRUE(bytes) << bytes.error().text();
    EXPECT_TRUE(bytes->empty());
    EXPECT_EQ(event.FileExtension, c.extension);
    EXPECT_EQ(event.NbChunks, 0);
  }
  // A mid that was not stored here is an error, which keeps it apart from the empty files above.
  EXPECT_FALSE(GetFileBytes(ctx, "00", readKey, nullptr, std::nullopt, std::nullopt));
}

TEST_F(Download, AnyDataCountOfShardsRebuildsTheChunk) {
  monitoring::SetStorageStatus(monitoring::READY);
  const std::string mid = storeFileOf(1, 5000, 6, 6);
  // With 6 data and 6 parity shards any six must do. The first set leaves parity alone, so all
  // data is computed; the second leaves data alone; the third mixes them; the last two leave more
  // than enough.
  const std::vector<std::vector<int>> missingSets = {
      {0, 1, 2, 3, 4, 5}, {6, 7, 8, 9, 10, 11}, {0, 2, 4, 6, 8, 10}, {5}, {}};
  for (const auto& missing : missingSets) {
    SCOPED_TRACE(::testing::PrintToString(missing));
    for (int i : missing) node->remove(stored[0].shardCids[i]);
    auto bytes = GetFileBytes(ctx, mid, readKey, nullptr, std::nullopt, std::nullopt);
    ASSERT_TRUE(bytes) << bytes.error().text();
    EXPECT_EQ(*bytes, plains[0]);
    // The helper keeps a copy of the shards taken from the node. Putting them back lets the next
    // set start from all twelve; otherwise the losses would add up until too few were left.
    for (int i : missing) node->put(std::string(*helperNode.stored(stored[0].shardCids[i])));
  }
  // Seven go and 1, 2, 4, 5 and 10 stay: five shards, one fewer than the coder needs.
  for (int i : {0, 3, 6, 7, 8, 9, 11}) node->remove(stored[0].shardCids[i]);
  // The counter outlives a single read, so the case compares the difference and not the value.
  const int64_t failsBefore = metrics::DownloadChunkMetrics().FailCount();
  metrics::FileDownloadedEvent event;
  auto failed = GetFileBytes(ctx, mid, readKey, &event, std::nullopt, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(bytes::ErrTooFewShards)) << failed.error().text();
  // The total counts the twelve shards of the chunk whether or not they came, while the successful
  // ones stay at 0 because the chunk was not rebuilt, even though five shards were still there.
  EXPECT_EQ(event.NbTotalShards, 12);
  EXPECT_EQ(event.NbSuccessfulShards, 0);
  EXPECT_EQ(metrics::DownloadChunkMetrics().FailCount(), failsBefore + 1);
}

TEST_F(Download, ChunkSizesTheFileDagGetsWrongStillReadTheChunksBytes) {
  monitoring::SetStorageStatus(monitoring::READY);
  // The returned mid is not needed: the case wants the three stored chunks, which the file DAGs
  // below list again with other sizes.
  storeFileOf(3, 300, 2, 2);
  struct Case {
    const char* name;
    std::vector<int64_t> sizes;
  };
  // The sizes a file DAG declares must not decide what is read. Taken at its word, "absurd" would
  // ask for a buffer of 2^40 bytes, "one short" would lose a byte of the second chunk, and
  // "negative" would give the first chunk a length below zero.
  const Case cases[] = {{"right", {300, 300, 300}},   {"one short", {300, 299, 300}},
                        {"one long", {300, 301, 300}}, {"negative", {-1, 300, 300}},
                        {"absurd", {300, int64_t(1) << 40, 300}}, {"all zero", {0, 0, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mid = storeFileDeclaring("photo.jpg", stored, c.sizes);
    auto whole = GetFileBytes(ctx, mid, readKey, nullptr, std::nullopt, std::nullopt);
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(*whole, joined(0, 3));
    // The window skips the first chunk, so a wrong size declared for a chunk before the window
    // must not move where the window begins.
    auto window = GetFileBytes(ctx, mid, readKey, nullptr, 1, 2);
    ASSERT_TRUE(window) << window.error().text();
    EXPECT_EQ(*window, joined(1, 3));
  }
}

TEST_F(Download, ShardListMustMatchTheDataAndParityCounts) {
  monitoring::SetStorageStatus(monitoring::READY);
  // The descriptors stay empty because the count alone, 11 against 6 + 6, has to refuse the list,
  // with both numbers in the error.
  std::vector<tolmtypes::CidDesc> eleven(11);
  auto got = GetChunkData(ctx, nullptr, "FileChunk", 1, 6, 6, eleven, 100);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "chunk DAG lists 11 shards for 6 data and 6 parity shards");
}

TEST_F(Download, FetchesStillRunningAreCancelledOnceEnoughShardsArrived) {
  monitoring::SetStorageStatus(monitoring::READY);
  stored.push_back(storeChunk(Bytes(4000, 7), 4, 4));
  const auto& chunk = stored[0];
  // The shards from the fifth on are the parity shards, since the first four carry the data.
  // Holding back just these means the four fast ones are enough to rebuild the chunk.
  std::set<std::string> slow(chunk.shardCids.begin() + 4, chunk.shardCids.end());
  std::atomic<int> cancelled{0};
  // A slow fetch ends when its context does and is counted then; if the 20 seconds run out first
  // it is not counted, so a missing cancellation shows up as a count below 4 and not as a hang.
  node->onGet = [&](const base::Context& fetchCtx, const std::string& cid) -> base::Result<void> {
    if (!slow.count(cid)) return base::ok();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fetchCtx.done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polls the cancellation
    }
    if (fetchCtx.done()) ++cancelled;
    return base::fail("cancelled");
  };
  auto dag = GetChunkDag(ctx, chunk.dagCid);
  ASSERT_TRUE(dag);
  auto shards = GetChunkData(ctx, nullptr, dag->Type, dag->Version, 4, 4, dag->Shards, dag->Size);
  ASSERT_TRUE(shards) << shards.error().text();
  // The joined data shards are compared with the encrypted bytes, as GetChunkData stops short of
  // the decryption; the size from the DAG tells where the last shard's content ends.
  EXPECT_EQ(joinDataShards(*shards, 4, dag->Size), chunk.encrypted);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Each slow fetch either saw its cancellation while running or was dropped before it started.
  auto settled = [&] { return cancelled + countOf(logs.text(), "Context cancelled for cid: "); };
  // GetChunkData may return before the slow fetches have noticed their cancellation, so the count
  // is polled and not read once.
  while (settled() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(settled(), 4) << "the parity fetches still running were not cancelled";
}

TEST_F(Download, HelperRefusalAndBadKeysFailTheRead) {
  monitoring::SetStorageStatus(monitoring::READY_LIMITED);
  const std::string mid = storeFileOf(3, 100, 1, 1);
  helperNode.clearScript();
  // Chunks 0 and 2 are answered with their encrypted bytes and chunk 1 below with a 404, so that
  // one refusal stands between two good answers.
  for (int i : {0, 2}) {
    helperNode.script("GET", "/p2p/storage/chunk/" + stored[i].dagCid,
                      {200, "application/octet-stream",
                       std::string(stored[i].encrypted.begin(), stored[i].encrypted.end())},
                      true);
  }
  helperNode.script("GET", "/p2p/storage/chunk/" + stored[1].dagCid, {404, "application/json", "{}"}, true);
  metrics::FileDownloadedEvent event;
  auto failed = GetFileBytes(ctx, mid, readKey, &event, std::nullopt, std::nullopt);
  ASSERT_FALSE(failed);
  const std::string text404 = "Unable to get chunk by cid: " + stored[1].dagCid + " with statusCode 404";
  // The helper's refusal reaches the caller word for word, naming the chunk and the status code,
  // and the same text is logged.
  EXPECT_EQ(failed.error().text(), text404);
  EXPECT_EQ(event.NbSuccessfulChunks, 2);  // the other chunks were still fetched
  EXPECT_THAT(logs.text(), HasSubstr(text404));

  // A chunk key that does not open the chunk.
  helperNode.clearScript();
  monitoring::SetStorageStatus(monitoring::READY);
  auto record = mutablelayer::GetMutableRecord(ctx, stored[0].mid, readKey);
  ASSERT_TRUE(record);
  // 32 bytes in proper hex: the key passes the decoding, so the read gets as far as the decryption
  // and fails there, on the authentication. "not hex" further down fails at the decoding instead,
  // on both roads.
  record->BlockKey = crypto::hexEncode(Bytes(32, 9));
  ChunkResult wrong = getChunkBytes(ctx, readKey, nullptr, *record);
  ASSERT_TRUE(wrong.err);
  EXPECT_TRUE(wrong.err->is(crypto::ErrMessageAuthentication)) << wrong.err->text();
  EXPECT_THAT(logs.text(), HasSubstr("Unable to decrypt chunk from bytes: "));
  record->BlockKey = "not hex";
  EXPECT_TRUE(getChunkBytes(ctx, readKey, nullptr, *record).err);
  EXPECT_TRUE(getLimitedConnectivityChunkBytes(ctx, readKey, nullptr, *record).err);
}

TEST_F(Download, ChunksTakenAfterASwitchToLimitedComeFromTheHelper) {
  // More chunks than workers: the records handed out after the first fetch are taken after it.
  const int chunks = DownloadWorkers + 6;
  const std::string mid = storeFileOf(chunks, 20, 1, 1);
  monitoring::SetStorageStatus(monitoring::READY);
  std::set<std::string> chunkDags;
  for (const auto& c : stored) chunkDags.insert(c.dagCid);
  std::atomic<bool> switched{false};
  node->onGet = [&](const base::Context&, const std::string& cid) -> base::Result<void> {
    // Chunk DAG requests arrive from several workers at once; the exchange lets just the first of
    // them switch the status.
    if (chunkDags.count(cid) && !switched.exchange(true)) monitoring::SetStorageStatus(monitoring::READY_LIMITED);
    return base::ok();
  };
  // Drops the requests noted so far, so that the chunk GETs counted at the end belong to this
  // read.
  helperNode.clearReceived();
  auto bytes = GetFileBytes(ctx, mid, readKey, nullptr, std::nullopt, std::nullopt);
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(*bytes, joined(0, chunks));
  const std::string text = logs.text();
  EXPECT_GE(countOf(text, "Retrieving chunk data using IPFS"), 1);
  EXPECT_GE(countOf(text, "Retrieving chunk data using a helper node"), 6);
  int chunkGets = 0;
  for (const auto& r : helperNode.received()) chunkGets += r.target.starts_with("/p2p/storage/chunk/") ? 1 : 0;
  EXPECT_GE(chunkGets, 6);
}

TEST_F(Download, TheContentStreamsInOrderWhileLaterChunksAreStillBeingFetched) {
  monitoring::SetStorageStatus(monitoring::READY);
  const std::string mid = storeFileOf(6, 3000, 2, 2);
  // Holding the shards of the sixth and last chunk keeps the file incomplete until the sink has
  // been given the first chunk. A download that gathered the whole file before writing would run
  // into the 20 seconds and clear heldUntilWritten.
  const std::set<std::string> lastShards(stored[5].shardCids.begin(), stored[5].shardCids.end());
  std::atomic<bool> firstWritten{false};
  std::atomic<bool> heldUntilWritten{true};
  node->onGet = [&](const base::Context&, const std::string& cid) -> base::Result<void> {
    if (!lastShards.count(cid)) return base::ok();
    // The last chunk comes only once the first one reached the sink.
    if (!base::testing::eventually([&] { return firstWritten.load(); }, std::chrono::seconds(20))) heldUntilWritten = false;
    return base::ok();
  };
  std::optional<uint64_t> announced;
  std::vector<Bytes> pieces;
  // The first function of the sink is told the length of the content, here 6 * 3000 = 18000, and
  // the second gets the pieces. The pieces are copied because the span is not theirs to keep once
  // the write returns.
  ContentSink sink{[&](std::optional<uint64_t> length) -> base::Result<void> {
                     announced = length;
                     return base::ok();
                   },
                   [&](std::span<const uint8_t> piece) -> base::Result<void> {
                     pieces.emplace_back(piece.begin(), piece.end());
                     firstWritten = true;
                     return base::ok();
                   }};
  auto streamed = StreamFileBytes(ctx, mid, readKey, nullptr, std::nullopt, std::nullopt, sink);
  // The hook uses locals of this case, and a failed ASSERT returns from it at once. Waiting for
  // the fetches and clearing the hook therefore come before the first ASSERT on the result.
  EXPECT_TRUE(WaitForShardFetches(std::chrono::seconds(30)));
  node->onGet = nullptr;
  ASSERT_TRUE(streamed) << streamed.error().text();
  EXPECT_TRUE(heldUntilWritten) << "nothing reached the sink before the whole file was rebuilt";
  EXPECT_EQ(announced, std::optional<uint64_t>(6 * 3000));
  EXPECT_EQ(pieces, plains) << "the chunks reach the sink whole and in file order";

  // A sink that fails (a client gone) ends the download with its error.
  int writes = 0;
  // The write fails on the first piece, and the count of 1 shows that no further piece is offered
  // to a sink that has failed, though five more chunks follow.
  ContentSink refusing{[](std::optional<uint64_t>) -> base::Result<void> { return base::ok(); },
                       [&](std::span<const uint8_t>) -> base::Result<void> {
                         ++writes;
                         return base::fail("connection closed");
                       }};
  auto broken = StreamFileBytes(ctx, mid, readKey, nullptr, std::nullopt, std::nullopt, refusing);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "connection closed");
  EXPECT_EQ(writes, 1);
}

TEST_F(Download, ChunksInFlightStayWithinTheBudgetWhileTheSinkIsSlow) {
  monitoring::SetStorageStatus(monitoring::READY);
  const int chunks = 12;
  const std::string mid = storeFileOf(chunks, 3000, 2, 2);
  // The budget is 9000 bytes, so with chunks of 3000 a fourth may be taken once the first has been
  // written and given back its share.
  setDownloadBytesInFlightForTesting(3 * 3000);  // three of these chunks at once
  std::set<std::string> chunkDags;
  for (const auto& c : stored) chunkDags.insert(c.dagCid);
  std::atomic<int> taken{0};  // chunks whose chunk DAG a worker asked for
  std::atomic<int> written{0};
  std::atomic<int> mostAhead{0};
  node->onGet = [&](const base::Context&, const std::string& cid) -> base::Result<void> {
    if (!chunkDags.count(cid)) return base::ok();
    // Counts chunks asked for and not yet written. The sink raises `written` before it returns, so
    // a chunk let out by that write is seen correctly: the fourth one taken after the first write
    // gives 4 - 1 = 3.
    const int ahead = ++taken - written;
    // Raises the maximum without a lock. When the exchange fails, `seen` is reloaded with the
    // current value, and the loop ends as soon as another thread has recorded one at least as
    // high.
    for (int seen = mostAhead; ahead > seen && !mostAhead.compare_exchange_weak(seen, ahead);) {
    }
    return base::ok();
  };
  Bytes content;
  ContentSink sink{[](std::optional<uint64_t>) -> base::Result<void> { return base::ok(); },
                   [&](std::span<const uint8_t> piece) -> base::Result<void> {
                     // The first write waits for the chunks the budget lets out beside it: a
                     // download that did not keep to its budget would take the others meanwhile.
                     if (written == 0) {
                       EXPECT_TRUE(base::testing::eventually([&] { return taken >= 3; }));
                     }
                     content.insert(content.end(), piece.begin(), piece.end());
                     ++written;
                     return base::ok();
                   }};
  auto streamed = StreamFileBytes(ctx, mid, readKey, nullptr, std::nullopt, std::nullopt, sink);
  node->onGet = nullptr;
  ASSERT_TRUE(streamed) << streamed.error().text();
  EXPECT_EQ(content, joined(0, chunks));
  // Equality also shows that no chunk's DAG was fetched twice.
  EXPECT_EQ(taken, chunks);
  EXPECT_LE(mostAhead, 3) << "more chunks were in flight than the budget holds";
}

TEST_F(Download, ChunksOfMixedSizesReadExactlyInBuffersThatHeldLongerOnes) {
  // Random bytes, so that the decrypted chunks are as long as the plain ones; long and short
  // chunks alternate, and one chunk at a time makes each one use the buffers the one before left.
  std::mt19937 random(7);
  // The chunks are made by hand here, and joined() takes its expected bytes from `plains`, so both
  // lists are emptied and filled in step.
  plains.clear();
  stored.clear();
  // The order matters: 10 bytes follow 6000, a single byte follows 2500 and an empty chunk follows
  // 6000, so that bytes left over in a reused buffer would show at the end of the shorter chunk.
  for (size_t size : {6000, 10, 6001, 2500, 1, 6000, 0, 4000}) {
    Bytes plain(size);
    for (auto& b : plain) b = static_cast<uint8_t>(random());
    plains.push_back(plain);
  }
  monitoring::SetStorageStatus(monitoring::READY);
  for (const auto& plain : plains) stored.push_back(storeChunk(plain, 3, 2));
  const std::string mid = storeFile("mixed.bin", stored, plains);
  // A budget of one byte is below any chunk that has content, yet the download must go on, one
  // chunk at a time. The other, 2^20 bytes, holds all 24512 bytes of the file at once.
  for (size_t budget : {size_t(1), size_t(1) << 20}) {
    setDownloadBytesInFlightForTesting(budget);
    for (auto status : {monitoring::READY, monitoring::READY_LIMITED}) {
      SCOPED_TRACE(std::string(status) + " budget " + std::to_string(budget));
      monitoring::SetStorageStatus(status);
      auto whole = GetFileBytes(ctx, mid, readKey, nullptr, std::nullopt, std::nullopt);
      ASSERT_TRUE(whole) << whole.error().text();
      EXPECT_EQ(*whole, joined(0, plains.size()));
      // Chunks 3 to 5 hold 2500, 1 and 6000 bytes, so the window starts and ends among chunks of
      // unequal length.
      auto window = GetFileBytes(ctx, mid, readKey, nullptr, 3, 3);
      ASSERT_TRUE(window) << window.error().text();
      EXPECT_EQ(*window, joined(3, 6));
    }
  }
}

TEST_F(Download, ACancelledContextEndsTheDownloadWhileAFetchHangs) {
  monitoring::SetStorageStatus(monitoring::READY);
  const std::string mid = storeFileOf(3, 1000, 2, 2);
  // All four shards of the middle chunk hang, so that chunk cannot be rebuilt and the read can end
  // early just by its context.
  const std::set<std::string> hanging(stored[1].shardCids.begin(), stored[1].shardCids.end());
  std::atomic<bool> returned{false};
  std::atomic<int> started{0};
  // These fetches ignore their context and hang until the download has returned (at most 20 s).
  node->onGet = [&](const base::Context&, const std::string& cid) -> base::Result<void> {
    if (!hanging.count(cid)) return base::ok();
    ++started;
    (void)base::testing::eventually([&] { return returned.load(); }, std::chrono::seconds(20));
    return base::fail("hung");
  };
  // A scope of its own lets the case cancel this one read while the fixture's ctx stays alive.
  base::CancelScope scope(ctx);
  // The cancellation waits until a fetch is hanging; sent earlier, it could end the download
  // before there was anything to interrupt.
  std::thread client([&] {
    (void)base::testing::eventually([&] { return started.load() > 0; }, std::chrono::seconds(20));
    scope.cancel();  // the client goes away
  });
  auto got = GetFileBytes(scope.ctx, mid, readKey, nullptr, std::nullopt, std::nullopt);
  // Lets the hung fetches go, and has to come before the wait for them, which would otherwise last
  // until their own limit of 20 seconds.
  returned = true;
  client.join();
  EXPECT_TRUE(WaitForShardFetches(std::chrono::seconds(30)));  // they use this case's state
  node->onGet = nullptr;
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(base::ErrCanceled)) << got.error().text();
}

TEST_F(Download, ShardsThatNeverComeFailTheChunkWithTheCodersErrorAtTheFetchDeadline) {
  monitoring::SetStorageStatus(monitoring::READY);
  const std::string mid = storeFileOf(1, 5000, 6, 6);
  // 300 ms in place of the normal timeout keeps the case short. The normal one is set again right
  // after the read, ahead of the ASSERT, so that a failure does not leave the short one to later
  // cases.
  setShardFetchTimeoutForTesting(std::chrono::milliseconds(300));
  // Seven of the twelve shards sit with peers that never answer: their fetches wait for their
  // context (at most 20 s).
  const std::set<std::string> silent(stored[0].shardCids.begin(), stored[0].shardCids.begin() + 7);
  node->onGet = [&](const base::Context& fetchCtx, const std::string& cid) -> base::Result<void> {
    if (!silent.count(cid)) return base::ok();
    (void)base::testing::eventually([&] { return fetchCtx.done(); }, std::chrono::seconds(20));
    return base::fail("no answer");
  };
  auto failed = GetFileBytes(ctx, mid, readKey, nullptr, std::nullopt, std::nullopt);
  setShardFetchTimeoutForTesting(ShardFetchTimeout);
  EXPECT_TRUE(WaitForShardFetches(std::chrono::seconds(30)));
  node->onGet = nullptr;
  ASSERT_FALSE(failed);
  // With seven silent, five shards of the needed six arrive. The caller must see the coder's error
  // and not a timeout, nor the "no answer" of a single fetch.
  EXPECT_TRUE(failed.error().is(bytes::ErrTooFewShards)) << failed.error().text();
}

// Many reads of a file with too few shards left, each waiting on peers that never answer: a read
// of another file still goes at once, both when the node holds that file's shards and when they
// come from peers that answer. The silent fetches hang until the case lets them go, so a read
// that had to wait for a thread behind them could not end before.
TEST_F(Download, ReadsOfAFileThatCannotBeRebuiltHoldUpNoOtherRead) {
  monitoring::SetStorageStatus(monitoring::READY);
  const std::string damaged = storeFileOf(1, 5000, 6, 6, "damaged.bin");
  // Taken at once, because the next storeFileOf replaces `stored`; the joined contents below are
  // copied before the next file for the same reason.
  const std::set<std::string> silent(stored[0].shardCids.begin(), stored[0].shardCids.begin() + 7);
  const std::string heldFile = storeFileOf(2, 4000, 6, 6, "held.bin");
  const Bytes heldContent = joined(0, 2);
  for (const auto& chunk : stored) {
    // Marks the shards as held by the node itself, so that reading this file takes the other path,
    // which heldReads counts and the end of the case checks.
    for (const auto& cid : chunk.shardCids) node->hold(cid);
  }
  const std::string remoteFile = storeFileOf(2, 3000, 6, 6, "remote.bin");
  const Bytes remoteContent = joined(0, 2);
  std::atomic<bool> release{false};
  std::atomic<int> hanging{0};
  node->onGet = [&](const base::Context&, const std::string& cid) -> base::Result<void> {
    if (!silent.count(cid)) return base::ok();
    ++hanging;
    (void)base::testing::eventually([&] { return release.load(); }, std::chrono::seconds(60));
    return base::fail("no answer");
  };
  // Forty reads with seven silent shards each make 280 hanging fetches, and the case goes on once
  // all of them are under way.
  constexpr int kDamagedReads = 40;
  std::vector<std::thread> damagedReads;
  std::atomic<int> failedAsExpected{0};
  for (int i = 0; i < kDamagedReads; ++i) {
    damagedReads.emplace_back([&] {
      auto got = GetFileBytes(ctx, damaged, readKey, nullptr, std::nullopt, std::nullopt);
      if (!got && got.error().is(bytes::ErrTooFewShards)) ++failedAsExpected;
    });
  }
  // Every damaged read is waiting on its silent shards.
  ASSERT_TRUE(base::testing::eventually([&] { return hanging.load() >= kDamagedReads * 7; }, std::chrono::seconds(30)))
      << hanging.load() << " silent fetches under way";
  for (const auto& [name, mid, content] :
       {std::tuple{"held by the node", heldFile, heldContent}, std::tuple{"from peers", remoteFile, remoteContent}}) {
    SCOPED_TRACE(name);
    std::atomic<bool> done{false};
    base::Result<Bytes> got = base::fail("not read");
    std::thread reader([&, mid = mid] {
      got = GetFileBytes(ctx, mid, readKey, nullptr, std::nullopt, std::nullopt);
      done = true;
    });
    EXPECT_TRUE(base::testing::eventually([&] { return done.load(); }, std::chrono::seconds(20)))
        << "the read waits behind the damaged file's fetches";
    // When the read has ended, release stays false and the second file meets the same hanging
    // fetches. When it is stuck, release becomes true, so that the join below ends and the case
    // fails by its message and not by hanging.
    release = !done;  // lets a read stuck behind them end
    reader.join();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, content);
  }
  {
    // Fetches of the damaged file are still running on other threads, so the node's counter is
    // read under its mutex.
    std::lock_guard lock(node->mu);
    EXPECT_GT(node->heldReads, 0);
  }
  release = true;
  for (auto& t : damagedReads) t.join();
  EXPECT_EQ(failedAsExpected, kDamagedReads);
  EXPECT_TRUE(WaitForShardFetches(std::chrono::seconds(30)));
  node->onGet = nullptr;
}

// Fetches that wait on peers that never answer give their threads up to a new read: with every
// thread the pool can have held by reads of a file whose peers are silent, a read of another file
// whose peers answer ends long before the silent fetches' deadline, which stays as it was.
TEST_F(Download, FetchesWaitingOnSilentPeersGiveTheirThreadsToANewRead) {
  monitoring::SetStorageStatus(monitoring::READY);
  const std::string silentFile = storeFileOf(1, 3000, 8, 8, "silent.bin");
  // All sixteen shards are silent, so none of these reads can succeed and their fetches would keep
  // their threads to the end.
  const std::set<std::string> silentShards(stored[0].shardCids.begin(), stored[0].shardCids.end());
  const std::string answered = storeFileOf(2, 2500, 4, 4, "answered.bin");
  const Bytes answeredContent = joined(0, 2);
  std::atomic<bool> release{false};
  std::atomic<int> held{0};
  // Unlike the hook of the case before, this one heeds its context, and that is how a fetch gives
  // its thread up when the pool ends its turn. A fetch that queued again and got a new turn is
  // counted in `held` once more.
  node->onGet = [&](const base::Context& c, const std::string& cid) -> base::Result<void> {
    if (!silentShards.count(cid)) return base::ok();
    ++held;
    (void)base::testing::eventually([&] { return release.load() || c.done(); }, std::chrono::seconds(60));
    return base::fail("no answer");
  };
  std::vector<std::thread> silentReads;
  std::atomic<int> failedAsExpected{0};
  // Forty reads of sixteen shards ask for 640 fetches, more than the 512 waited for below, so
  // others are still queued when the new read arrives.
  for (int i = 0; i < 40; ++i) {
    silentReads.emplace_back([&] {
      auto got = GetFileBytes(ctx, silentFile, readKey, nullptr, std::nullopt, std::nullopt);
      if (!got && got.error().is(bytes::ErrTooFewShards)) ++failedAsExpected;
    });
  }
  ASSERT_TRUE(base::testing::eventually([&] { return held.load() >= 512; }, std::chrono::seconds(30))) << held.load();
  std::atomic<bool> done{false};
  base::Result<Bytes> got = base::fail("not read");
  std::thread reader([&] {
    got = GetFileBytes(ctx, answered, readKey, nullptr, std::nullopt, std::nullopt);
    done = true;
  });
  EXPECT_TRUE(base::testing::eventually([&] { return done.load(); }, std::chrono::seconds(20)))
      << "the read waited for the silent fetches' threads";
  // Set after the wait above, so that the new read cannot have owed its thread to the silent
  // fetches being let go.
  release = true;
  reader.join();
  for (auto& t : silentReads) t.join();
  EXPECT_TRUE(WaitForShardFetches(std::chrono::seconds(30)));
  node->onGet = nullptr;
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, answeredContent);
  // A fetch whose turn was ended must not change its read's outcome: all forty still fail for want
  // of shards.
  EXPECT_EQ(failedAsExpected, 40);
}

// Fetches that wait for a thread count their deadline from when the read asked for them: with
// every thread the pool can have held by fetches that ignore their context, a read's fetches end
// at their deadline still queued, and the read fails with the coder's error then rather than
// once the others let a thread go.
TEST_F(Download, AFetchDeadlineRunsFromTheReadsRequestNotFromWhenAThreadTakesIt) {
  monitoring::SetStorageStatus(monitoring::READY);
  const std::string blocking = storeFileOf(1, 3000, 8, 8, "blocking.bin");
  const std::set<std::string> blockingShards(stored[0].shardCids.begin(), stored[0].shardCids.end());
  const std::string late = storeFileOf(1, 3000, 2, 2, "late.bin");
  std::atomic<bool> release{false};
  std::atomic<int> held{0};
  // The context is ignored on purpose: these fetches cannot be made to give their threads up, so
  // the late read's fetches stay in the queue.
  node->onGet = [&](const base::Context&, const std::string& cid) -> base::Result<void> {
    if (!blockingShards.count(cid)) return base::ok();
    ++held;
    (void)base::testing::eventually([&] { return release.load(); }, std::chrono::seconds(60));
    return base::fail("no answer");
  };
  // Enough reads of the blocking file to hold every thread the pool can have (16 fetches each).
  std::vector<std::thread> blockers;
  for (int i = 0; i < 40; ++i) {
    blockers.emplace_back([&] { (void)GetFileBytes(ctx, blocking, readKey, nullptr, std::nullopt, std::nullopt); });
  }
  ASSERT_TRUE(base::testing::eventually([&] { return held.load() >= 512; }, std::chrono::seconds(30))) << held.load();
  // Shortened once the blocking fetches hold their threads, so that the late read asks for its
  // four shards under a deadline of 500 ms. It then has to fail well within the 20 seconds waited
  // for below, while release is still false.
  setShardFetchTimeoutForTesting(std::chrono::milliseconds(500));
  std::atomic<bool> done{false};
  base::Result<Bytes> got = base::fail("not read");
  std::thread reader([&] {
    got = GetFileBytes(ctx, late, readKey, nullptr, std::nullopt, std::nullopt);
    done = true;
  });
  EXPECT_TRUE(base::testing::eventually([&] { return done.load(); }, std::chrono::seconds(20)))
      << "the read's fetches waited for a thread past their deadline";
  release = true;
  reader.join();
  for (auto& t : blockers) t.join();
  // Restored after every reader has been joined, so no read of this case picks up a timeout
  // changed halfway.
  setShardFetchTimeoutForTesting(ShardFetchTimeout);
  EXPECT_TRUE(WaitForShardFetches(std::chrono::seconds(30)));
  node->onGet = nullptr;
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(bytes::ErrTooFewShards)) << got.error().text();
}

}  // namespace
}  // namespace tolm::transfer
