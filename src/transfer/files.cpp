#include "src/transfer/files.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <thread>
#include <utility>

#include "lib/base/format.h"
#include "lib/base/memory.h"
#include "lib/base/workers.h"
#include "lib/multiformats/cid.h"
#include "src/bytes/hashcid.h"
#include "src/compression/zlib.h"
#include "src/crypto/aes.h"
#include "src/crypto/keys.h"
#include "src/contentnode/ipfs/ipfs.h"
#include "src/transfer/local_block_store.h"
#include "src/transfer/storage.h"
#include "src/transfer/upload_handler.h"
#include "src/transfer/upload_poller.h"

namespace tolm::transfer {
namespace {

constexpr int kChunkCompressionLevel = 9;

base::Result<void> compressAndEncrypt(Bytes& chunk, std::optional<std::span<const uint8_t>> dedupKey, Bytes& key) {
  auto derived = crypto::GenerateKeyFromDataAndDedupKey(chunk, dedupKey);
  if (!derived) return std::unexpected(derived.error());
  // Compressed behind room for the nonce and with capacity for the tag, so that it is encrypted
  // where it lies.
  auto compressed = compression::EncodeWithLevel(chunk, kChunkCompressionLevel,
                                                 {.before = crypto::kGcmNonceSize, .after = crypto::kGcmTagSize});
  if (!compressed) return std::unexpected(compressed.error());
  if (auto sealed = crypto::EncryptDataAfterNonceRoom(*derived, *compressed); !sealed) {
    return std::unexpected(sealed.error());
  }
  base::reuseLater(std::exchange(chunk, std::move(*compressed)));
  key = std::move(*derived);
  return base::ok();
}

std::string entriesText(const std::vector<tolmtypes::MidDesc>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (i) out += " ";
    out += base::sprintf("{%s %d %d %s %s}", e.Mid, e.Version, e.Size, e.Type, e.Name);
  }
  return out + "]";
}

// Workers for the CPU and file work of one large chunk: the cores the thread may use, at most 8.
size_t workersFor(size_t items) {
  const auto cores = static_cast<size_t>(base::availableCores());
  return std::min({items, cores, size_t{8}});
}

// Chunks from this size on are coded by several workers, each on its own run of columns (every
// byte position of the shards is coded independently of the others).
constexpr size_t kParallelCodingFrom = 2u << 20;
constexpr size_t kColumnStripe = 256u << 10;

// The data shards that lie wholly inside the chunk view its bytes (the caller keeps the chunk for
// as long as it uses the shards); the last, padded one and the parity shards get storage of their
// own, written stripe by stripe by the workers.
base::Result<bytes::ShardList> encodeInParallel(int dataShards, int parityShards, std::span<const uint8_t> chunk) {
  auto coder = bytes::ReedSolomon::forShards(dataShards, parityShards);
  if (!coder) return std::unexpected(coder.error());
  const size_t shardSize = (chunk.size() + dataShards - 1) / dataShards;
  const size_t whole = chunk.size() / shardSize;  // data shards wholly inside the chunk
  const size_t owned = static_cast<size_t>(dataShards) - whole + static_cast<size_t>(parityShards);
  // Every byte is written by the worker of its stripe. Handed back for reuse once the last shard
  // that views it is gone.
  std::shared_ptr<std::vector<uint8_t>> buffer(new std::vector<uint8_t>(base::largeBuffer(owned * shardSize)),
                                               [](std::vector<uint8_t>* b) {
                                                 base::reuseLater(std::move(*b));
                                                 delete b;
                                               });
  uint8_t* const storage = buffer->data();
  std::vector<const uint8_t*> data(dataShards);
  std::vector<uint8_t*> parity(parityShards);
  std::vector<uint8_t*> padded;  // the data shards copied into `storage`
  for (int i = 0; i < dataShards; ++i) {
    if (static_cast<size_t>(i) < whole) {
      data[i] = chunk.data() + i * shardSize;
    } else {
      padded.push_back(storage + (i - whole) * shardSize);
      data[i] = padded.back();
    }
  }
  for (int j = 0; j < parityShards; ++j) parity[j] = storage + (dataShards - whole + j) * shardSize;
  const size_t stripes = (shardSize + kColumnStripe - 1) / kColumnStripe;
  base::parallelFor(stripes, workersFor(stripes), [&](size_t s) {
    const size_t from = s * kColumnStripe, len = std::min(kColumnStripe, shardSize - from);
    for (size_t p = 0; p < padded.size(); ++p) {
      // This stripe of a copied data shard: the chunk's bytes, zeros past its end.
      const size_t at = (whole + p) * shardSize + from;
      const size_t have = at < chunk.size() ? std::min(len, chunk.size() - at) : 0;
      if (have) std::memcpy(padded[p] + from, chunk.data() + at, have);
      if (have < len) std::memset(padded[p] + from + have, 0, len - have);
    }
    std::vector<const uint8_t*> in(dataShards);
    std::vector<uint8_t*> out(parityShards);
    for (int i = 0; i < dataShards; ++i) in[i] = data[i] + from;
    for (int j = 0; j < parityShards; ++j) out[j] = parity[j] + from;
    (*coder)->encode(in.data(), out.data(), len);
  });
  bytes::ShardList shards;
  shards.reserve(dataShards + parityShards);
  std::shared_ptr<const void> owner = buffer;
  for (int i = 0; i < dataShards; ++i) {
    shards.emplace_back(static_cast<size_t>(i) < whole ? nullptr : owner, data[i], shardSize);
  }
  for (int j = 0; j < parityShards; ++j) shards.emplace_back(owner, parity[j], shardSize);
  return shards;
}

void logContextError(const base::Context& ctx) {
  log().Errorf(ctx, "context error probably cancelled task %s", ctx.err()->text());
}

}  // namespace

base::Result<void> CompressAndEncryptChunks(std::vector<Bytes>& chunks,
                                            std::optional<std::span<const uint8_t>> dedupKey,
                                            std::vector<Bytes>& keys) {
  keys.assign(chunks.size(), Bytes{});
  std::mutex errorsMu;
  std::vector<base::Error> errors;  // guarded by errorsMu
  auto encode = [&](size_t i) {
    if (auto done = compressAndEncrypt(chunks[i], dedupKey, keys[i]); !done) {
      std::lock_guard lock(errorsMu);
      errors.push_back(done.error());
    }
  };
  if (chunks.size() == 1) {
    encode(0);
  } else {
    std::counting_semaphore<MaxParallelChunkEncodings> slots(MaxParallelChunkEncodings);
    std::vector<std::jthread> tasks;
    tasks.reserve(chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
      slots.acquire();
      tasks.emplace_back([&, i] {
        encode(i);
        slots.release();
      });
    }
    tasks.clear();  // joins every task
  }
  if (!errors.empty()) return std::unexpected(errors.front());
  return base::ok();
}

// The agent's largest chunk (its plain bytes, the growth of deflate on bytes that do not compress
// and the seal well within a thousandth) in the fewest data shards a selection allows stays a
// block the agents can exchange.
static_assert((DefaultChunkSize + DefaultChunkSize / 1024) / int64_t(MinPeers) <=
              int64_t(contentnode::kMaxExchangedBlockBytes));

base::Result<bytes::ShardList> generateDataAndParityShards(const base::Context& ctx, int dataShards,
                                                           int parityShards, std::span<const uint8_t> chunk) {
  // A shard no peer could fetch would make an upload reported stored unreadable.
  if (dataShards >= 1 && (chunk.size() + size_t(dataShards) - 1) / size_t(dataShards) > contentnode::kMaxExchangedBlockBytes) {
    const base::Error error(base::sprintf("a chunk of %d bytes in %d data shards makes shards larger than the %d bytes a block can be",
                                          chunk.size(), dataShards, contentnode::kMaxExchangedBlockBytes));
    log().Errorf(ctx, "Unable to encode shards: %s", error.text());
    return std::unexpected(error);
  }
  auto shards = chunk.size() >= kParallelCodingFrom && dataShards >= 1 && parityShards >= 1
                    ? encodeInParallel(dataShards, parityShards, chunk)
                    : bytes::EncodeIntoShards(dataShards, parityShards, chunk);
  if (!shards) {
    log().Errorf(ctx, "Unable to encode shards: %s", shards.error().text());
    return shards;
  }
  log().Infof(ctx, "%d ECC shards generated (%d data, %d parity)", shards->size(), dataShards, parityShards);
  return shards;
}

base::Result<std::vector<tolmtypes::CidDesc>> AddShardsLocally(const base::Context& ctx, const std::string& mptr,
                                                               const bytes::ShardList& shards) {
  // Each shard is hashed and written by one of a few workers; the outcome is the same as shard
  // after shard: the descriptors in shard order, or the failure of the first shard (in order)
  // that failed.
  struct Outcome {
    tolmtypes::CidDesc desc;
    std::string path;
    std::optional<base::Error> error;
  };
  std::vector<Outcome> outcomes(shards.size());
  size_t bytes = 0;
  for (const auto& shard : shards) bytes += shard.size();
  const size_t workers = bytes >= kParallelCodingFrom ? workersFor(shards.size()) : 1;
  base::parallelFor(shards.size(), workers, [&](size_t i) {
    const auto& shard = shards[i];
    Outcome& o = outcomes[i];
    const mf::Cid cid = mf::Cid::v1(mf::codec::kRaw, mf::Multihash::sha2_256(shard.bytes()));
    o.desc.Cid = cid.toString();
    o.desc.Version = 1;
    o.desc.Size = static_cast<int64_t>(shard.size());
    o.desc.Type = std::string(tolmtypes::BlockType::Shard);
    o.desc.MPTR = mptr;
    auto path = blockFilePath(TmpStorageBucket, o.desc.Cid);
    if (!path) {
      o.path = o.desc.Cid;
      o.error = path.error();
      return;
    }
    o.path = *path;
    if (auto written = writeBlockFile(*path, shard.bytes()); !written) o.error = written.error();
  });
  for (size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i].error) continue;
    log().Errorf(ctx, "Error while storing  CID %s (size=%d Bytes)", outcomes[i].path, shards[i].size());
    // The chunk's other shard files serve nothing without this one (a full disk leaves many),
    // those before it in order as well as those after.
    std::vector<std::string> written;
    for (const auto& o : outcomes) {
      if (!o.error) written.push_back(o.desc.Cid);
    }
    removeUnheldOutgoingBlocks(ctx, written);
    return std::unexpected(*outcomes[i].error);
  }
  std::vector<tolmtypes::CidDesc> descs;
  descs.reserve(shards.size());
  for (auto& o : outcomes) descs.push_back(std::move(o.desc));
  return descs;
}

base::Result<void> GenerateAndAddAllShardsToLocalBlockStore(const base::Context& ctx, const std::string& mptr,
                                                            const std::vector<Bytes>& chunks,
                                                            const tolmtypes::FinalPeersStruct& peers, bool,
                                                            metrics::FileUploadEvent* event, ShardTable& table) {
  const int k = static_cast<int>(std::min<size_t>(peers.DataShards.size(), MaxDataShards));
  if (event) {
    const auto added = static_cast<int64_t>(chunks.size()) * k;
    event->NbDataShards.fetch_add(added);
    event->NbParityShards.fetch_add(added);
  }
  log().Infof(ctx, "Will generate %d Data Shards and %d parity shards per chunk...", k, k);
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (ctx.done()) {
      logContextError(ctx);
      return std::unexpected(*ctx.err());
    }
    auto shards = generateDataAndParityShards(ctx, k, k, chunks[i]);
    if (!shards) return std::unexpected(shards.error());
    auto descs = AddShardsLocally(ctx, mptr, *shards);
    if (!descs) return std::unexpected(descs.error());
    table[static_cast<int64_t>(i)] = std::move(*descs);
  }
  return base::ok();
}

base::Result<void> BuildChunkCidDescList(const base::Context& ctx, const std::string& mptr,
                                         const std::vector<Bytes>& chunks, const ShardTable& table, bool,
                                         std::vector<tolmtypes::CidDesc>& descs) {
  descs.assign(chunks.size(), tolmtypes::CidDesc{});
  std::mutex mu;
  std::vector<base::Error> errors;  // guarded by mu, as are the entries of `descs`
  auto store = [&](size_t i) {
    auto it = table.find(static_cast<int64_t>(i));
    const std::vector<tolmtypes::CidDesc> shards = it == table.end() ? std::vector<tolmtypes::CidDesc>{} : it->second;
    log().Info(ctx, "Adding chunk DAG to IPFS...");
    const auto half = static_cast<int64_t>(shards.size() / 2);
    auto block = AddChunkDag(ctx, std::string(tolmtypes::DagObjType::FileChunk), 1, half, half, shards,
                             static_cast<int64_t>(chunks[i].size()));
    std::lock_guard lock(mu);
    if (!block) {
      errors.push_back(block.error());
      return;
    }
    tolmtypes::CidDesc& desc = descs[i];
    desc.Cid = block->cid().toString();
    desc.Version = 1;
    desc.Size = static_cast<int64_t>(block->data().size());
    desc.Type = std::string(tolmtypes::BlockType::ChunkDag);
    desc.MPTR = mptr;
  };
  std::optional<base::Error> cancelled;
  {
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < chunks.size(); ++i) {
      if (ctx.done()) {
        logContextError(ctx);
        cancelled = *ctx.err();
        break;
      }
      if (chunks.size() == 1) {
        store(i);
      } else {
        tasks.emplace_back(store, i);
      }
    }
  }  // every task has ended here
  if (cancelled) return std::unexpected(*cancelled);
  if (!errors.empty()) return std::unexpected(errors.front());
  return base::ok();
}

base::Result<RootDag> BuildRootDagCidDesc(const base::Context& ctx, const std::vector<tolmtypes::MidDesc>& entries,
                                          const std::string& fileName, const std::string& fileMid,
                                          std::optional<std::span<const uint8_t>> dedupKey, bool pin) {
  const size_t dedupLength = dedupKey ? dedupKey->size() : 0;
  log().Info(ctx, "Building ROOT DAG len(chunkCidDescList):", entries.size(), " filename: ", fileName,
             " fileMPTR: ", fileMid, " len(dedupkey): ", dedupLength, " pin: ", pin);
  log().Debug(ctx, "chunkCidDescList:", entriesText(entries));
  log().Debug(ctx, "Adding ROOT DAG to IPFS");
  auto stored = AddFileDag(ctx, dedupKey, fileName, 1, std::string(tolmtypes::DagObjType::File), entries);
  if (!stored) return std::unexpected(stored.error());
  const std::string cid = stored->block.cid().toString();
  log().Infof(ctx, "ROOT DAG CID: %s", cid);
  RootDag out;
  out.key = std::move(stored->key);
  out.desc.Cid = cid;
  out.desc.Version = 1;
  out.desc.Size = static_cast<int64_t>(stored->block.data().size());
  out.desc.Type = std::string(tolmtypes::BlockType::EncDataDag);
  out.desc.MPTR = fileMid;
  out.desc.HashCID = bytes::buildHashCID(cid);
  log().Debugf(ctx, "GARBAGECOLLECTION = ROOT DAG CID desc: %s", cid);
  return out;
}

}  // namespace tolm::transfer
