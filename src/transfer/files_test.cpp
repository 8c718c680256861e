/*
 * Runs chunks through the encoding steps of an upload and checks the outcome against the zlib,
 * decryption and shard coders called directly. Plain bytes become encrypted chunks and keys, then
 * shard files listed in a ShardTable, then chunk DAGs; the file DAG is tested on entries of its
 * own. The steps write real files to tmpStorage, and a DAG is read back after place() has put its
 * file on the helper fake. The storage status is node-wide: tests that change it do so at their
 * end, and the fixture's SetUp sets READY_LIMITED again.
 */
#include "src/transfer/files.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "lib/base/memory.h"
#include "lib/base/random.h"
#include "lib/multiformats/cid.h"
#include "src/bytes/hashcid.h"
#include "src/compression/zlib.h"
#include "src/crypto/aes.h"
#include "src/transfer/local_block_store.h"
#include "src/transfer/fixture_test.h"

namespace tolm::transfer {
namespace {

using testing::bytesOf;
using ::testing::HasSubstr;

// The tests vary only the number of entries, which k follows. Each peer needs a name of its own,
// or the map would hold fewer than n; n = 0 leaves it empty, which the sharding refuses.
tolmtypes::FinalPeersStruct peersWithDataShards(int n) {
  tolmtypes::FinalPeersStruct peers;
  for (int i = 0; i < n; ++i) peers.DataShards["peer-" + std::to_string(i)] = {};
  return peers;
}

// Adds nothing to StorageTest but the suite name. Each test runs on a new instance and so has its
// own temporary data location and log capture.
class ChunkEncoding : public testing::StorageTest {};

TEST_F(ChunkEncoding, EncryptedChunkIsTheCompressedChunkPlus28Bytes) {
  const Bytes plain = bytesOf(std::string(5000, 'a') + "tail");
  std::vector<Bytes> chunks{plain};
  std::vector<Bytes> keys;
  ASSERT_TRUE(CompressAndEncryptChunks(chunks, dedupKey, keys));
  ASSERT_EQ(keys.size(), 1u);
  ASSERT_EQ(keys[0].size(), 32u);
  auto compressed = compression::EncodeWithLevel(plain, 9);
  // The ciphertext is as long as the zlib stream; nonce and tag add the 28 bytes. The comparison
  // holds for level 9, as another level could give another length.
  EXPECT_EQ(chunks[0].size(), compressed->size() + 28);
  auto opened = crypto::DecryptCipherData(keys[0], chunks[0]);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*compression::Decode(*opened), plain);

  // Same plain chunk, same dedup key: same key and bytes. Without a dedup key they differ.
  std::vector<Bytes> again{plain}, random1{plain}, random2{plain};
  std::vector<Bytes> againKeys, k1, k2;
  ASSERT_TRUE(CompressAndEncryptChunks(again, dedupKey, againKeys));
  EXPECT_EQ(againKeys, keys);
  // Equal output needs an equal nonce as well as an equal key, so neither may be random when a
  // dedup key is given.
  EXPECT_EQ(again, chunks);
  ASSERT_TRUE(CompressAndEncryptChunks(random1, std::nullopt, k1));
  ASSERT_TRUE(CompressAndEncryptChunks(random2, std::nullopt, k2));
  EXPECT_NE(k1, k2);
  EXPECT_NE(random1, random2);
}

TEST_F(ChunkEncoding, ManyChunksEachGetTheirOwnKeyAndFailedOnesKeepTheirBytes) {
  std::vector<Bytes> chunks;
  // Forty chunks exceed the 32 encoded at once, so some wait for others to end. A key put at the
  // wrong position would not open its chunk below.
  for (int i = 0; i < 40; ++i) chunks.push_back(bytesOf("chunk number " + std::to_string(i)));
  chunks[7].clear();  // an empty chunk cannot be keyed
  // Copied after chunk 7 was cleared and before the call, which overwrites the chunks in place.
  const auto plain = chunks;
  std::vector<Bytes> keys;
  auto done = CompressAndEncryptChunks(chunks, dedupKey, keys);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "empty data or key");
  // One failed chunk does not stop the rest: there are still 40 places, and only place 7 stays
  // empty.
  ASSERT_EQ(keys.size(), 40u);
  EXPECT_TRUE(keys[7].empty());
  EXPECT_TRUE(chunks[7].empty());
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (i == 7) continue;
    SCOPED_TRACE(i);
    auto opened = crypto::DecryptCipherData(keys[i], chunks[i]);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*compression::Decode(*opened), plain[i]);
  }
  std::vector<Bytes> none, noneKeys;
  EXPECT_TRUE(CompressAndEncryptChunks(none, dedupKey, noneKeys));
  EXPECT_TRUE(noneKeys.empty());
}

TEST_F(ChunkEncoding, FortyTwoBytesWithFourPeersGiveFourPlusFourShardsOfElevenBytes) {
  Bytes chunk(42);
  // Each byte is its offset plus one, so a value shows where it came from, and a zero can only be
  // padding.
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i + 1);
  metrics::FileUploadEvent event;
  ShardTable table;
  ASSERT_TRUE(GenerateAndAddAllShardsToLocalBlockStore(ctx, "file-mid", {chunk}, peersWithDataShards(4), false,
                                                       &event, table));
  EXPECT_EQ(event.NbDataShards, 4);
  EXPECT_EQ(event.NbParityShards, 4);
  ASSERT_EQ(table.size(), 1u);
  ASSERT_TRUE(table.count(0));
  const auto& shards = table[0];
  // 42 bytes over 4 data shards round up to 11 each. That makes 44, so the last data shard ends in
  // two zero bytes; parity shards have the same length.
  ASSERT_EQ(shards.size(), 8u);
  for (size_t i = 0; i < shards.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& d = shards[i];
    EXPECT_TRUE(d.Cid.starts_with("bafkrei")) << d.Cid;
    EXPECT_EQ(d.Version, 1);
    EXPECT_EQ(d.Size, 11);
    EXPECT_EQ(d.Type, "Shard");
    EXPECT_EQ(d.MPTR, "file-mid");
    EXPECT_EQ(d.HashCID, "");
    EXPECT_TRUE(d.Encryption.Key.empty());
    struct stat st{};
    ASSERT_EQ(::stat((tmpStorage() / d.Cid).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 11);
  }
  const std::string fourth = base::testing::readFile(tmpStorage() / shards[3].Cid);
  // Shard 3 starts at offset 33, so it runs from 34 (0x22) to 42 (0x2a) in nine bytes, then the
  // padding. The length 11 is passed because the literal would otherwise end at its first zero.
  EXPECT_EQ(fourth, std::string("\x22\x23\x24\x25\x26\x27\x28\x29\x2a\0\0", 11));
  const std::string text = logs.text();
  EXPECT_THAT(text, HasSubstr("Will generate 4 Data Shards and 4 parity shards per chunk..."));
  EXPECT_THAT(text, HasSubstr("8 ECC shards generated (4 data, 4 parity)"));

  std::vector<tolmtypes::CidDesc> descs;
  ASSERT_TRUE(BuildChunkCidDescList(ctx, "file-mid", {chunk}, table, false, descs));
  ASSERT_EQ(descs.size(), 1u);
  EXPECT_EQ(descs[0].Type, "ChunkDag");
  EXPECT_EQ(descs[0].Version, 1);
  EXPECT_EQ(descs[0].MPTR, "file-mid");
  EXPECT_EQ(descs[0].HashCID, "");
  // Building the DAG only wrote it to tmpStorage; the helper fake must have the block before
  // GetChunkDag can fetch it.
  place(descs[0].Cid);
  auto dag = GetChunkDag(ctx, descs[0].Cid);
  ASSERT_TRUE(dag);
  // The size is the chunk's 42 bytes, not the 44 of the padded data shards; the difference is the
  // padding.
  EXPECT_EQ(dag->Size, 42);
  EXPECT_EQ(dag->EccParam, (tolmtypes::EccParam{4, 4}));
  ASSERT_EQ(dag->Shards.size(), 8u);
  EXPECT_EQ(dag->Shards[5].Cid, shards[5].Cid);
  EXPECT_EQ(descs[0].Size, static_cast<int64_t>(base::testing::readFile(tmpStorage() / descs[0].Cid).size()));
}

TEST_F(ChunkEncoding, ShardCountFollowsTheDataShardPeersUpToSixtyFour) {
  struct Case {
    int peers;
    size_t shards;
  };
  // Five peers give k = 5 and so 10 shards; a hundred are cut to k = 64, which gives 128.
  for (const Case c : {Case{5, 10}, Case{100, 128}}) {
    SCOPED_TRACE(c.peers);
    ShardTable table;
    metrics::FileUploadEvent event;
    const Bytes a(1000, 1), b(1000, 2);
    ASSERT_TRUE(GenerateAndAddAllShardsToLocalBlockStore(ctx, "m", {a, b}, peersWithDataShards(c.peers), false,
                                                         &event, table));
    ASSERT_EQ(table.size(), 2u);
    // The table has an entry for each shard even when shards are equal. With k = 5 the five data
    // shards of this constant chunk are the same 200 bytes, so they share one CID and one file.
    EXPECT_EQ(table[0].size(), c.shards);
    EXPECT_EQ(table[1].size(), c.shards);
    EXPECT_EQ(event.NbDataShards, static_cast<int64_t>(c.shards));  // two chunks x k
  }
  ShardTable empty;
  // No chunks is a success that adds nothing, and the event may be null.
  EXPECT_TRUE(GenerateAndAddAllShardsToLocalBlockStore(ctx, "m", {}, peersWithDataShards(4), false, nullptr, empty));
  EXPECT_TRUE(empty.empty());
  std::vector<tolmtypes::CidDesc> descs;
  EXPECT_TRUE(BuildChunkCidDescList(ctx, "m", {}, empty, false, descs));
  EXPECT_TRUE(descs.empty());
}

TEST_F(ChunkEncoding, FailuresStopTheShardingWithTheTableSoFar) {
  ShardTable table;
  // The same table goes through all three failing calls, so finding it empty later shows that none
  // of them added a chunk.
  auto noPeers = GenerateAndAddAllShardsToLocalBlockStore(ctx, "m", {Bytes(10, 1)}, peersWithDataShards(0), false,
                                                          nullptr, table);
  EXPECT_FALSE(noPeers);
  EXPECT_THAT(logs.text(), HasSubstr("Unable to encode shards: "));

  base::CancelScope cancelled(ctx);
  // Cancelled before the call, so the sharding stops ahead of its first chunk.
  cancelled.cancel();
  auto stopped = GenerateAndAddAllShardsToLocalBlockStore(cancelled.ctx, "m", {Bytes(10, 1)}, peersWithDataShards(4),
                                                          false, nullptr, table);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(base::ErrCanceled));
  EXPECT_TRUE(table.empty());
  std::vector<tolmtypes::CidDesc> descs;
  auto notBuilt = BuildChunkCidDescList(cancelled.ctx, "m", {Bytes(10, 1), Bytes(3, 1)}, table, false, descs);
  ASSERT_FALSE(notBuilt);
  EXPECT_TRUE(notBuilt.error().is(base::ErrCanceled));
  EXPECT_EQ(testing::countOf(logs.text(), "context error probably cancelled task context canceled"), 2);

  // A missing directory makes the shard writes fail for root too, whom file permissions would not
  // stop.
  std::filesystem::remove_all(tmpStorage());
  auto unwritable = GenerateAndAddAllShardsToLocalBlockStore(ctx, "m", {Bytes(10, 1)}, peersWithDataShards(2), false,
                                                             nullptr, table);
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(table.empty());
  EXPECT_THAT(logs.text(), HasSubstr("Error while storing  CID " + tmpStorage().string() + "/bafkrei"));
}

// Chunks coded into an outgoing-block directory too small for them: each that fails fails as a
// full disk and leaves none of its shard files there, those written before the one that failed
// (in shard order) as well as those after.
TEST_F(ChunkEncoding, ChunksThatFindTheDiskFullLeaveNoShardFiles) {
  struct Case {
    const char* name;
    const char* size;  // of the file system
    size_t chunks, chunkBytes;
    int peers;
  };
  // The 800 KiB chunk makes 8 shards of 200 KiB, 1600 KiB for a 1 MiB disk, so the write fails
  // partway. Each 12 MiB chunk makes 12 shards of 2 MiB, which is all of the 24 MiB; four chunks
  // want 96 MiB, so at most one can succeed.
  for (const Case& c : {Case{"one small chunk, its shards written in order", "1m", 1, 800u << 10, 4},
                        Case{"four large chunks side by side", "24m", 4, 12u << 20, 6}}) {
    SCOPED_TRACE(c.name);
    // Unmounts on every way out of the round, the skip included, and only if the mount succeeded.
    // The fixture's directory lives longer, so it is uncovered again for the next round and for
    // its own removal.
    struct Mount {
      std::filesystem::path at;
      bool done = false;
      ~Mount() {
        if (done) ::umount2(at.c_str(), MNT_DETACH);
      }
    } small{tmpStorage()};
    const std::string options = std::string("size=") + c.size + ",mode=0700";
    small.done = ::geteuid() == 0 && ::mount("tolm-test", small.at.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!small.done) GTEST_SKIP() << "cannot mount a tmpfs at " << small.at << " (needs root)";
    std::vector<Bytes> chunks;
    // Random bytes give every shard its own CID. Equal shards would share a file, and the file
    // count at the end would no longer match.
    for (size_t i = 0; i < c.chunks; ++i) chunks.push_back(base::randomBytes(c.chunkBytes));
    std::vector<base::Result<void>> results(chunks.size(), base::ok());
    {
      // Each thread writes only its own element of results, so no lock is needed. The jthreads
      // join at the end of this block, before results is read.
      std::vector<std::jthread> coders;
      for (size_t i = 0; i < chunks.size(); ++i) {
        coders.emplace_back([&, i] {
          ShardTable table;
          results[i] =
              GenerateAndAddAllShardsToLocalBlockStore(ctx, "m", {chunks[i]}, peersWithDataShards(c.peers), false, nullptr, table);
        });
      }
    }
    size_t failed = 0;
    for (const auto& r : results) {
      if (r) continue;
      failed++;
      EXPECT_TRUE(r.error().is(ErrLocalDiskFull)) << r.error().text();
    }
    EXPECT_GT(failed, 0u);
    // A chunk that succeeded leaves its 2 x peers files and a failed one none: with three of the
    // four large chunks failed, 12 files remain.
    EXPECT_EQ(tmpStorageFiles().size(), size_t(2 * c.peers) * (chunks.size() - failed)) << "files of the failed chunks are left";
  }
}

TEST_F(ChunkEncoding, ChunkDagsOfSeveralChunksLandAtTheirPositions) {
  ShardTable table;
  // Different lengths and fill bytes tell the chunks apart, so a DAG stored at the wrong position
  // shows in its size and first shard.
  const std::vector<Bytes> chunks{Bytes(30, 1), Bytes(50, 2), Bytes(70, 3)};
  ASSERT_TRUE(GenerateAndAddAllShardsToLocalBlockStore(ctx, "m", chunks, peersWithDataShards(3), false, nullptr,
                                                       table));
  std::vector<tolmtypes::CidDesc> descs;
  ASSERT_TRUE(BuildChunkCidDescList(ctx, "m", chunks, table, false, descs));
  ASSERT_EQ(descs.size(), 3u);
  for (size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    place(descs[i].Cid);
    auto dag = GetChunkDag(ctx, descs[i].Cid);
    ASSERT_TRUE(dag);
    EXPECT_EQ(dag->Size, static_cast<int64_t>(chunks[i].size()));
    EXPECT_EQ(dag->Shards.front().Cid, table[static_cast<int64_t>(i)].front().Cid);
  }
  // In this status storing a DAG is refused, so every chunk of the next call fails.
  monitoring::SetStorageStatus(monitoring::IDLE);
  auto failed = BuildChunkCidDescList(ctx, "m", chunks, table, false, descs);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "unknown storage status: IDLE");
  // descs still held the descriptors of the successful build; the empty one shows that a failed
  // call does not leave old results behind.
  EXPECT_EQ(descs[1].Cid, "");
}

TEST_F(ChunkEncoding, ALargeChunkIsCodedAsByTheShardCoderAlone) {
  // The shift binds before the or, so this is 5 MiB + 12345 = 5255225 bytes: above the 2 MiB from
  // which several workers code a chunk, and odd, so the last data shard is padded for k = 16 and
  // 64.
  Bytes chunk(5u << 20 | 12345);
  // A fixed seed makes the chunk the same in every run.
  uint64_t x = 88172645463325252ull;
  for (auto& b : chunk) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  for (int k : {1, 16, 64}) {
    SCOPED_TRACE(k);
    auto expected = bytes::EncodeIntoShards(k, k, std::span<const uint8_t>(chunk));
    // The result may view the bytes of chunk, which therefore has to stay unchanged while the
    // shards are compared.
    auto coded = generateDataAndParityShards(ctx, k, k, chunk);
    ASSERT_TRUE(expected && coded);
    EXPECT_EQ(*coded, *expected);
  }
  ShardTable table;
  ASSERT_TRUE(GenerateAndAddAllShardsToLocalBlockStore(ctx, "m", {chunk}, peersWithDataShards(16), false, nullptr,
                                                       table));
  auto expected = bytes::EncodeIntoShards(16, 16, std::span<const uint8_t>(chunk));
  ASSERT_EQ(table[0].size(), 32u);
  for (size_t i = 0; i < 32; ++i) {
    const auto& d = table[0][i];
    // The name is computed anew from the expected bytes, so a worker that hashed or wrote another
    // shard's buffer would be found here.
    EXPECT_EQ(d.Cid, mf::Cid::v1(mf::codec::kRaw, mf::Multihash::sha2_256((*expected)[i].bytes())).toString());
    EXPECT_EQ(base::testing::readFile(tmpStorage() / d.Cid), std::string((*expected)[i].bytes().begin(),
                                                                         (*expected)[i].bytes().end()));
  }
  EXPECT_EQ(tmpStorageFiles().size(), 32u);  // nothing else left behind

  std::filesystem::remove_all(tmpStorage());
  ShardTable failed;
  auto unwritable = GenerateAndAddAllShardsToLocalBlockStore(ctx, "m", {chunk}, peersWithDataShards(16), false,
                                                             nullptr, failed);
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(failed.empty());
  // Several workers may fail to write at the same time, yet the chunk's failure is logged once.
  EXPECT_EQ(testing::countOf(logs.text(), "Error while storing  CID "), 1);
}

// A chunk worker keeps its buffers from chunk to chunk, so each chunk is coded over the bytes of
// the ones before: chunks of falling and rising sizes, random and compressible, must come out as
// they do in fresh buffers.
TEST_F(ChunkEncoding, AWorkerReusingItsBuffersCodesEachChunkAsInFreshOnes) {
  uint64_t x = 2463534242ull;
  auto chunkOf = [&](size_t n, bool random) {
    Bytes c = base::largeBuffer(n);
    for (auto& b : c) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      // The compressible kind has only two random bits in each byte, so its encrypted form shrinks
      // to roughly a quarter; the other kind hardly shrinks.
      b = random ? static_cast<uint8_t>(x) : static_cast<uint8_t>(x % 4);
    }
    return c;
  };
  // Lives across all rounds: inside the loop it would end with each chunk, and no chunk would be
  // coded over older bytes.
  base::ReusedLargeBuffers reuse;
  for (auto [size, random] : std::vector<std::pair<size_t, bool>>{
           {7u << 20, true}, {(5u << 20) + 333, true}, {9u << 20, false}, {(6u << 20) + 7, true}, {(4u << 20) + 1, true}}) {
    SCOPED_TRACE(size);
    std::vector<Bytes> chunks;
    chunks.push_back(chunkOf(size, random));
    const Bytes plain = chunks[0];
    std::vector<Bytes> keys;
    ASSERT_TRUE(CompressAndEncryptChunks(chunks, dedupKey, keys));
    auto opened = crypto::DecryptCipherData(keys[0], chunks[0]);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(*compression::Decode(*opened) == plain);
    auto expected = bytes::EncodeIntoShards(6, 6, std::span<const uint8_t>(chunks[0]));
    auto coded = generateDataAndParityShards(ctx, 6, 6, chunks[0]);
    ASSERT_TRUE(expected && coded);
    EXPECT_TRUE(*coded == *expected);
    // The shards go before the chunk's buffer is handed on, as whole data shards view the bytes of
    // chunks[0].
    coded->clear();  // hands the shards' buffer back
    base::reuseLater(std::move(chunks[0]));
  }
}

TEST_F(ChunkEncoding, RootDagDescribesTheFileDag) {
  const std::vector<tolmtypes::MidDesc> entries{{"c1", 1, 100, "FileChunk", ""}, {"c2", 1, 50, "FileChunk", ""}};
  auto root = BuildRootDagCidDesc(ctx, entries, "report.pdf", "file-mid", dedupKey, true);
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(root->key.size(), 32u);
  EXPECT_EQ(root->desc.Type, "EncDataDag");
  EXPECT_EQ(root->desc.Version, 1);
  EXPECT_EQ(root->desc.MPTR, "file-mid");
  EXPECT_EQ(root->desc.HashCID, bytes::buildHashCID(root->desc.Cid));
  EXPECT_EQ(root->desc.Size, static_cast<int64_t>(base::testing::readFile(tmpStorage() / root->desc.Cid).size()));
  place(root->desc.Cid);
  auto dag = GetFileDag(ctx, root->desc.Cid, root->key);
  ASSERT_TRUE(dag);
  EXPECT_EQ(dag->Chunks, entries);
  const std::string text = logs.text();
  EXPECT_THAT(text, HasSubstr("Building ROOT DAG len(chunkCidDescList):2 filename: report.pdf fileMPTR: file-mid "
                              "len(dedupkey): 32 pin: true"));
  EXPECT_THAT(text, HasSubstr("ROOT DAG CID: " + root->desc.Cid));
  EXPECT_THAT(text, HasSubstr("GARBAGECOLLECTION = ROOT DAG CID desc: " + root->desc.Cid));
  // Neither key may appear in the log as hex text; of the dedup key only the length is logged.
  EXPECT_THAT(text, ::testing::Not(HasSubstr(crypto::hexEncode(dedupKey))));
  EXPECT_THAT(text, ::testing::Not(HasSubstr(crypto::hexEncode(root->key))));

  // Storing is refused in this status too, and the error must reach the caller instead of a
  // descriptor.
  monitoring::SetStorageStatus(monitoring::STARTING);
  auto failed = BuildRootDagCidDesc(ctx, entries, "report.pdf", "file-mid", dedupKey, false);
  ASSERT_FALSE(failed);
}

}  // namespace
}  // namespace tolm::transfer
