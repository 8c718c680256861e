// Files put in place for the download and thumbnail tests: chunks compressed, encrypted and cut
// into shards, held by an in-process content node (READY) and by the helper fake (READY_LIMITED),
// with their chunk DAGs, records and the file DAG and record.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "lib/multiformats/cid.h"
#include "src/bytes/reedsolomon.h"
#include "src/compression/zlib.h"
#include "src/crypto/aes.h"
#include "src/crypto/keys.h"
#include "src/contentnode/ipfs/ipfs.h"
#include "src/transfer/content_node_test.h"
#include "src/transfer/download.h"
#include "src/transfer/fixture_test.h"

namespace tolm::transfer::testing {


// One stored chunk: its record's MID, chunk DAG id, key and shard ids.
struct StoredChunk {
  std::string mid;
  std::string dagCid;
  Bytes key;
  Bytes encrypted;
  std::vector<std::string> shardCids;
};

class DownloadTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    contentnode::installIpfsService(node);
  }
  void TearDown() override {
    // Fetches that outlived their chunk's read still use the content node.
    EXPECT_TRUE(WaitForShardFetches(std::chrono::seconds(30))) << "shard fetches still running 30 s after the case";
    resetDownloadBytesInFlightForTesting();
    contentnode::installIpfsService(nullptr);
    StorageTest::TearDown();
  }

  // A block kept by both the content node and the helper fake; returns its CIDv0.
  std::string putEverywhere(const Bytes& bytes) {
    const std::string text(bytes.begin(), bytes.end());
    node->put(text);
    return helperNode.put(text);
  }

  // Encodes and stores one chunk with its record; the helper also answers the whole encrypted
  // chunk under the chunk DAG's id.
  StoredChunk storeChunk(const Bytes& plain, int data, int parity, const Bytes* key = nullptr) {
    StoredChunk chunk;
    chunk.key = key ? *key : *crypto::GenerateRandomBytes(32);
    auto compressed = compression::EncodeWithLevel(plain, 9);
    chunk.encrypted = *crypto::EncryptData(chunk.key, *compressed);
    auto shards = bytes::EncodeIntoShards(data, parity, chunk.encrypted);
    EXPECT_TRUE(shards) << shards.error().text();
    std::vector<tolmtypes::CidDesc> descs;
    for (const auto& shard : *shards) {
      tolmtypes::CidDesc d;
      d.Cid = putEverywhere(shard.toVector());
      d.Version = 1;
      d.Size = static_cast<int64_t>(shard.size());
      d.Type = "Shard";
      descs.push_back(d);
      chunk.shardCids.push_back(d.Cid);
    }
    const std::string status = monitoring::GetStorageStatus();
    monitoring::SetStorageStatus(monitoring::READY_LIMITED);
    auto dag = AddChunkDag(ctx, "FileChunk", 1, data, parity, descs, static_cast<int64_t>(chunk.encrypted.size()));
    monitoring::SetStorageStatus(status);
    EXPECT_TRUE(dag) << dag.error().text();
    chunk.dagCid = putEverywhere(dag->data());
    helperNode.script("GET", "/p2p/storage/chunk/" + chunk.dagCid,
                      {200, "application/octet-stream", std::string(chunk.encrypted.begin(), chunk.encrypted.end())},
                      true);
    mutablelayer::MutableRecord r;
    r.Mid = mutablelayer::GenerateNewMid(ctx);
    r.Cid = chunk.dagCid;
    r.BlockKey = crypto::hexEncode(chunk.key);
    r.Type = "FILE";
    EXPECT_TRUE(mutablelayer::CreateMutableRecord(ctx, r, readKey));
    chunk.mid = r.Mid;
    return chunk;
  }

  // A file of the given chunks; returns its MID. The file DAG key is kept in `fileKey`.
  std::string storeFile(const std::string& name, const std::vector<StoredChunk>& chunks,
                        const std::vector<Bytes>& plains) {
    std::vector<int64_t> sizes;
    for (const auto& plain : plains) sizes.push_back(static_cast<int64_t>(plain.size()));
    return storeFileDeclaring(name, chunks, sizes);
  }

  // A file of the given chunks whose DAG gives them the sizes `sizes`, right or not.
  std::string storeFileDeclaring(const std::string& name, const std::vector<StoredChunk>& chunks,
                                 const std::vector<int64_t>& sizes) {
    std::vector<tolmtypes::MidDesc> entries;
    for (size_t i = 0; i < chunks.size(); ++i) entries.push_back({chunks[i].mid, 1, sizes[i], "FileChunk", ""});
    const std::string status = monitoring::GetStorageStatus();
    monitoring::SetStorageStatus(monitoring::READY_LIMITED);
    auto dag = AddFileDag(ctx, std::span<const uint8_t>(dedupKey), name, 1, "File", entries);
    monitoring::SetStorageStatus(status);
    EXPECT_TRUE(dag) << dag.error().text();
    fileKey = dag->key;
    mutablelayer::MutableRecord r;
    r.Mid = mutablelayer::GenerateNewMid(ctx);
    r.Cid = putEverywhere(dag->block.data());
    r.BlockKey = crypto::hexEncode(dag->key);
    r.Type = "FILE";
    EXPECT_TRUE(mutablelayer::CreateMutableRecord(ctx, r, readKey));
    return r.Mid;
  }

  // A file of `count` chunks of distinct bytes (chunk i is `size` bytes of value i).
  std::string storeFileOf(int count, size_t size, int data, int parity, const std::string& name = "photo.jpg") {
    plains.clear();
    stored.clear();
    for (int i = 0; i < count; ++i) {
      Bytes plain(size, static_cast<uint8_t>(i));
      if (!plain.empty()) plain[0] = static_cast<uint8_t>(0xA0 + i);
      plains.push_back(plain);
      stored.push_back(storeChunk(plain, data, parity));
    }
    return storeFile(name, stored, plains);
  }

  Bytes joined(size_t from, size_t to) const {
    Bytes out;
    for (size_t i = from; i < to && i < plains.size(); ++i) out.insert(out.end(), plains[i].begin(), plains[i].end());
    return out;
  }

  std::shared_ptr<ContentNodeBlocks> node = std::make_shared<ContentNodeBlocks>();
  std::vector<Bytes> plains;
  std::vector<StoredChunk> stored;
  Bytes fileKey;
};

}  // namespace tolm::transfer::testing
