// The read of a 256 MiB file's chunks (18 MiB each, 16 data + 16 parity shards) as a download
// does it: chunk DAG, shard fetches through the block routing from an in-process content node,
// Reed-Solomon rebuild, decryption and decompression, by the download's 64 chunk workers. Intact,
// then with half of each chunk's parity count of shards missing, all of them data shards, so that
// every chunk is rebuilt. The network is left out: both runs fetch from the same local store, so
// the ratio shows what the rebuild costs. Ends with one `ratio:` line.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "lib/multiformats/cid.h"
#include "src/bytes/reedsolomon.h"
#include "src/compression/zlib.h"
#include "src/config/state.h"
#include "src/crypto/aes.h"
#include "src/crypto/encoding.h"
#include "src/monitoring/state.h"
#include "src/contentnode/ipfs/ipfs.h"
#include "src/transfer/dag.h"
#include "src/transfer/download.h"

namespace {

namespace fs = std::filesystem;
namespace tr = tolm::transfer;
using tr::Bytes;

constexpr size_t kFile = 256u << 20;
constexpr size_t kChunk = 18u << 20;
constexpr int kShards = 16;

// Blocks by multihash, as the content node's areas hold them.
class LocalContentNode : public tolm::contentnode::IpfsServiceInterface {
 public:
  base::Result<std::string> AddBlock(const base::Context&, const std::vector<uint8_t>& data) override {
    ipfs::Block block = ipfs::Block::raw(data);
    std::lock_guard lock(mu);
    blocks[block.cid().hash()] = data;
    return block.cid().toString();
  }
  base::Result<ipfs::Block> GetBlock(const base::Context&, const std::string& cid) override {
    auto parsed = mf::Cid::parse(cid);
    if (!parsed) return std::unexpected(parsed.error());
    std::lock_guard lock(mu);
    auto it = blocks.find(parsed->hash());
    if (it == blocks.end()) return base::fail("block not found");
    return ipfs::Block(*parsed, it->second);
  }
  base::Result<void> AddBlockTo(const base::Context&, tolm::contentnode::BlockstoreLocation, const std::string&,
                                std::vector<uint8_t>) override {
    return base::ok();
  }
  void DecrementBlockStoreIoOperationCount() override {}
  base::Result<void> DeleteBlock(const base::Context&, const std::string&) override { return base::ok(); }
  base::Result<void> DeleteBlockFrom(const base::Context&, tolm::contentnode::BlockstoreLocation,
                                     const std::string&) override {
    return base::ok();
  }
  base::Result<std::vector<tolm::config::AddrInfo>> FindProvider(const std::string&) override {
    return std::vector<tolm::config::AddrInfo>{};
  }
  int64_t GetCurrentBlockStoreIoOperationCount() override { return 0; }
  base::Result<std::vector<std::string>> GetNodePublicMaddrs() override { return std::vector<std::string>{}; }
  void IncrementBlockStoreIoOperationCount() override {}
  void InitIpfs(const std::vector<std::string>&, const std::string&) override {}
  void ShutDown() override {}

  std::mutex mu;
  std::map<mf::Multihash, std::vector<uint8_t>> blocks;  // guarded by mu
};

struct Chunk {
  tolm::mutablelayer::MutableRecord record;
  std::vector<std::string> shardCids;
};

// Half text-like, half random, like a typical upload.
Bytes content(size_t n, uint64_t seed) {
  static const char* words[] = {"volume ", "folder ", "chunk ", "shard ", "peer ", "12345 ", "2026-12-15 ", "\n"};
  std::mt19937_64 gen(seed);
  Bytes out;
  out.reserve(n + 16);
  while (out.size() < n) {
    if ((out.size() / (256 << 10)) % 2 == 0) {
      std::string_view w = words[gen() % 8];
      out.insert(out.end(), w.begin(), w.end());
    } else {
      uint64_t v = gen();
      out.insert(out.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 8);
    }
  }
  out.resize(n);
  return out;
}

std::vector<Chunk> storeFile(LocalContentNode& node) {
  const base::Context ctx = base::Context::background();
  std::vector<Chunk> chunks;
  for (size_t at = 0; at < kFile; at += kChunk) {
    const Bytes plain = content(std::min(kChunk, kFile - at), at);
    const Bytes key(32, static_cast<uint8_t>(chunks.size() + 1));
    const Bytes encrypted = *tolm::crypto::EncryptData(key, *tolm::compression::EncodeWithLevel(plain, 6));
    auto shards = tolm::bytes::EncodeIntoShards(kShards, kShards, encrypted);
    Chunk c;
    std::vector<tolm::tolmtypes::CidDesc> descs;
    for (const auto& s : *shards) {
      tolm::tolmtypes::CidDesc d;
      d.Cid = *node.AddBlock(ctx, s.toVector());
      d.Version = 1;
      d.Size = static_cast<int64_t>(s.size());
      d.Type = "Shard";
      descs.push_back(d);
      c.shardCids.push_back(d.Cid);
    }
    auto dag = tr::AddChunkDag(ctx, "FileChunk", 1, kShards, kShards, descs, static_cast<int64_t>(encrypted.size()));
    if (!dag) {
      std::fprintf(stderr, "chunk DAG: %s\n", dag.error().text().c_str());
      std::exit(1);
    }
    c.record.Mid = "chunk-" + std::to_string(chunks.size());
    c.record.Cid = dag->cid().toString();
    c.record.BlockKey = tolm::crypto::hexEncode(key);
    chunks.push_back(std::move(c));
  }
  return chunks;
}

// Seconds for the 64 workers to read and inflate every chunk; exits on a failed chunk.
double readAll(const std::vector<Chunk>& chunks) {
  const base::Context ctx = base::Context::background();
  std::atomic<size_t> next{0};
  std::atomic<size_t> bytes{0};
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < std::min<int>(tr::DownloadWorkers, static_cast<int>(chunks.size())); ++w) {
      workers.emplace_back([&] {
        for (size_t i = next++; i < chunks.size(); i = next++) {
          tr::ChunkResult r = tr::getChunkBytes(ctx, {}, nullptr, chunks[i].record);
          if (r.err) {
            std::fprintf(stderr, "chunk %zu: %s\n", i, r.err->text().c_str());
            std::exit(1);
          }
          bytes += tolm::compression::Decode(r.data)->size();
        }
      });
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (bytes != kFile) {
    std::fprintf(stderr, "read %zu bytes of %zu\n", bytes.load(), kFile);
    std::exit(1);
  }
  return seconds;
}

double best(const std::vector<Chunk>& chunks, int runs) {
  double b = 1e9;
  for (int i = 0; i < runs; ++i) b = std::min(b, readAll(chunks));
  return b;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("tolm-download-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "tmpStorage");
  tolm::config::updateAgentConfig([&](tolm::config::AgentConfigStruct& c) { c.DataLocation = dir.string(); });
  tolm::monitoring::SetStorageStatus(tolm::monitoring::READY);
  auto node = std::make_shared<LocalContentNode>();
  tolm::contentnode::installIpfsService(node);

  const std::vector<Chunk> chunks = storeFile(*node);
  const double intact = best(chunks, 3);
  // Half the parity count of shards gone from every chunk, all of them data shards.
  for (const auto& c : chunks) {
    for (int i = 0; i < kShards / 2; ++i) {
      std::lock_guard lock(node->mu);
      node->blocks.erase(mf::Cid::parse(c.shardCids[static_cast<size_t>(i)])->hash());
    }
  }
  const double degraded = best(chunks, 3);
  std::printf("intact: %.3f s (%.0f MiB/s), rebuilt: %.3f s (%.0f MiB/s)\n", intact, 256 / intact, degraded,
              256 / degraded);
  std::printf("ratio: download with half the parity shards missing / intact download = %.2f\n", intact / degraded);
  tolm::contentnode::installIpfsService(nullptr);
  fs::remove_all(dir);
  return 0;
}
