/*
 * Takes a file's plain chunks through the stages of an upload. Each chunk is keyed, compressed and
 * encrypted in place, cut into data and parity shards written under the temporary bucket, and
 * described by a chunk DAG; a file DAG then lists the file's entries. The stages share no state of
 * their own: they meet in the caller's vectors and shard table, where the chunk index ties a chunk
 * to its key, shards and descriptor. The sharding and chunk DAG stages must therefore see the same
 * chunk list, already encrypted and in the same order.
 */
#include "src/storage/transfer/files.h"

#include <algorithm>
#include <mutex>
#include <semaphore>
#include <thread>

#include "lib/base/format.h"
#include "lib/multiformats/cid.h"
#include "src/bytes/hashcid.h"
#include "src/compression/zlib.h"
#include "src/crypto/aes.h"
#include "src/crypto/keys.h"
#include "src/storage/transfer/local_block_store.h"
#include "src/storage/transfer/storage.h"

namespace tolm::transfer {
namespace {

// The strongest and slowest zlib level: time is spent once here to store and send fewer bytes.
constexpr int kChunkCompressionLevel = 9;

// Replaces the plain chunk with its encrypted form and hands back the key. The key is derived from
// the plain bytes, so that step must come before the chunk is overwritten. Both outputs are
// assigned only after all three steps succeed, so a failure leaves them as they were.
base::Result<void> compressAndEncrypt(Bytes& chunk, std::optional<std::span<const uint8_t>> dedupKey, Bytes& key) {
  auto derived = crypto::GenerateKeyFromDataAndDedupKey(chunk, dedupKey);
  if (!derived) return std::unexpected(derived.error());
  // Compression has to precede encryption, since encrypted bytes have no patterns left to
  // compress.
  auto compressed = compression::EncodeWithLevel(chunk, kChunkCompressionLevel);
  if (!compressed) return std::unexpected(compressed.error());
  auto sealed = crypto::EncryptData(*derived, *compressed);
  if (!sealed) return std::unexpected(sealed.error());
  chunk = std::move(*sealed);
  key = std::move(*derived);
  return base::ok();
}

// Gives one log line, with entries parted by a space: two entries read "[{m1 1 10 t a} {m2 1 20 t
// b}]", and an empty list reads "[]".
std::string entriesText(const std::vector<tolmtypes::MidDesc>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (i) out += " ";
    out += base::sprintf("{%s %d %d %s %s}", e.Mid, e.Version, e.Size, e.Type, e.Name);
  }
  return out + "]";
}

// Dereferences ctx.err(), so call it only once ctx.done() is true.
void logContextError(const base::Context& ctx) {
  log().Errorf(ctx, "context error probably cancelled task %s", ctx.err()->text());
}

}  // namespace

// On success keys[i] opens chunks[i]. A failed chunk does not stop the others, so after an error
// the vector holds a mix of encrypted and plain chunks, the plain ones with empty keys. The error
// returned is the first recorded, not necessarily that of the lowest index.
base::Result<void> CompressAndEncryptChunks(std::vector<Bytes>& chunks,
                                            std::optional<std::span<const uint8_t>> dedupKey,
                                            std::vector<Bytes>& keys) {
  // Sized before any task starts: each task then writes only its own element, which needs no lock
  // and is not moved by a reallocation.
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
      // Taken before the thread is created, so the loop itself waits and the number of chunks
      // being encoded stays within the limit.
      slots.acquire();
      // The index is copied because the loop changes it; the references stay valid because the
      // tasks are joined before this block ends.
      tasks.emplace_back([&, i] {
        encode(i);
        slots.release();
      });
    }
    tasks.clear();  // joins every task
  }
  // Read without the lock, as no task is left to write to it.
  if (!errors.empty()) return std::unexpected(errors.front());
  return base::ok();
}

base::Result<bytes::ShardList> generateDataAndParityShards(const base::Context& ctx, int dataShards,
                                                           int parityShards, std::span<const uint8_t> chunk) {
  auto shards = bytes::EncodeIntoShards(dataShards, parityShards, chunk);
  if (!shards) {
    log().Errorf(ctx, "Unable to encode shards: %s", shards.error().text());
    return shards;
  }
  log().Infof(ctx, "%d ECC shards generated (%d data, %d parity)", shards->size(), dataShards, parityShards);
  return shards;
}

// Descriptors keep the order of the shards, data first, which a reader needs to rebuild the chunk.
// If a write fails, the shards already written stay on disk.
base::Result<std::vector<tolmtypes::CidDesc>> AddShardsLocally(const base::Context& ctx, const std::string& mptr,
                                                               const bytes::ShardList& shards) {
  std::vector<tolmtypes::CidDesc> descs;
  descs.reserve(shards.size());
  for (const auto& shard : shards) {
    // The CID is computed here from the shard's own bytes, so identical shards get the same CID.
    const mf::Cid cid = mf::Cid::v1(mf::codec::kRaw, mf::Multihash::sha2_256(shard.bytes()));
    tolmtypes::CidDesc desc;
    desc.Cid = cid.toString();
    desc.Version = 1;
    desc.Size = static_cast<int64_t>(shard.size());
    desc.Type = std::string(tolmtypes::BlockType::Shard);
    desc.MPTR = mptr;
    auto path = blockFilePath(TmpStorageBucket, desc.Cid);
    // A failed path lookup is turned into a failed write, so the one check below covers both.
    auto written = path ? writeBlockFile(*path, shard.bytes()) : base::Result<void>(std::unexpected(path.error()));
    if (!written) {
      log().Errorf(ctx, "Error while storing  CID %s (size=%d Bytes)", path.value_or(desc.Cid), shard.size());
      return std::unexpected(written.error());
    }
    descs.push_back(std::move(desc));
  }
  return descs;
}

base::Result<void> GenerateAndAddAllShardsToLocalBlockStore(const base::Context& ctx, const std::string& mptr,
                                                            const std::vector<Bytes>& chunks,
                                                            const tolmtypes::FinalPeersStruct& peers, bool,
                                                            metrics::FileUploadEvent* event, ShardTable& table) {
  // One data shard per data peer up to the cap, and as many parity shards. With 4 peers, a cap of
  // at least 4 and 3 chunks, each chunk gives 8 shards and the event gains 12 of each kind.
  const int k = static_cast<int>(std::min<size_t>(peers.DataShards.size(), MaxDataShards));
  // Counted before the work starts, so these are the shards planned, even if a later chunk fails.
  if (event) {
    const auto added = static_cast<int64_t>(chunks.size()) * k;
    event->NbDataShards.fetch_add(added);
    event->NbParityShards.fetch_add(added);
  }
  log().Infof(ctx, "Will generate %d Data Shards and %d parity shards per chunk...", k, k);
  for (size_t i = 0; i < chunks.size(); ++i) {
    // Cancellation is noticed between chunks; the table keeps the entries of the chunks already
    // done.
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
    // Data and parity counts are equal by construction above, so half the list is each: 8 shards
    // give 4 and 4. A chunk without a table entry gives 0 and 0.
    const auto half = static_cast<int64_t>(shards.size() / 2);
    auto block = AddChunkDag(ctx, std::string(tolmtypes::DagObjType::FileChunk), 1, half, half, shards,
                             static_cast<int64_t>(chunks[i].size()));
    // Locked only after the DAG is stored, so the slow part runs in parallel.
    std::lock_guard lock(mu);
    if (!block) {
      errors.push_back(block.error());
      return;
    }
    tolmtypes::CidDesc& desc = descs[i];
    desc.Cid = block->cid().toString();
    desc.Version = 1;
    // The size of the DAG block itself; the encrypted chunk's size went into the DAG above.
    desc.Size = static_cast<int64_t>(block->data().size());
    desc.Type = std::string(tolmtypes::BlockType::ChunkDag);
    desc.MPTR = mptr;
  };
  std::optional<base::Error> cancelled;
  {
    // Declared in an inner scope so that its end joins the threads, also after a cancellation,
    // before the errors are read.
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
  // A cancellation takes precedence over chunk errors, which may merely result from it.
  if (cancelled) return std::unexpected(*cancelled);
  if (!errors.empty()) return std::unexpected(errors.front());
  return base::ok();
}

base::Result<RootDag> BuildRootDagCidDesc(const base::Context& ctx, const std::vector<tolmtypes::MidDesc>& entries,
                                          const std::string& fileName, const std::string& fileMid,
                                          std::optional<std::span<const uint8_t>> dedupKey, bool pin) {
  // Only the length of the dedup key is logged, never its bytes.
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
