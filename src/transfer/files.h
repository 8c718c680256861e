// Chunk encoding for an upload: each chunk is compressed (zlib, level 9), encrypted under a key
// derived from its own plain bytes and the dedup key given, cut into k Reed-Solomon data shards
// and k parity shards (k = the data-shard peers, at most 64) written as files of the outgoing
// block directory "<data location>/tmpStorage/" named by their CIDv1 (raw, SHA2-256), and
// described by a chunk DAG listing its shards. The file DAG lists the file's chunks.
//
// Concurrency: CompressAndEncryptChunks works on at most 32 chunks at once (a list of one on the
// calling thread); BuildChunkCidDescList stores the chunk DAGs of a list side by side. The sharding
// goes chunk after chunk; a large chunk (2 MiB or more) is coded, hashed and written by a few
// workers (at most 8), with the same shards, files and outcome as shard after shard. Every
// function returns only after all its work has ended. Several uploads' workers may call them at
// once: they share only the outgoing block directory, where every file is named by its own
// content, and the event counters (atomic).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/bytes/reedsolomon.h"
#include "src/metrics/upload_event.h"
#include "src/transfer/dag.h"
#include "src/tolmtypes/dag.h"
#include "src/tolmtypes/peers.h"

namespace tolm::transfer {

inline constexpr size_t MaxParallelChunkEncodings = 32;
inline constexpr int MaxDataShards = 64;

// Chunk position (in the list given) -> its shard descriptors, data shards first.
using ShardTable = std::map<int64_t, std::vector<tolmtypes::CidDesc>>;

// Replaces every chunk by its encrypted form (nonce, ciphertext of the zlib stream, tag: the
// compressed size + 28 bytes) and puts its 32-byte key at the same position of `keys`. Without a
// dedup key every chunk gets a random key. Returns the first error of any chunk; a chunk that
// failed keeps its plain bytes and an empty key.
base::Result<void> CompressAndEncryptChunks(std::vector<Bytes>& chunks,
                                            std::optional<std::span<const uint8_t>> dedupKey,
                                            std::vector<Bytes>& keys);

// Shards every encrypted chunk and writes the shard files, filling `table` chunk by chunk. Stops
// before the next chunk once `ctx` is done, or at the first failure, returning that error with
// the table built so far. Adds (chunks x k) to the event's data and parity shard counters.
base::Result<void> GenerateAndAddAllShardsToLocalBlockStore(const base::Context& ctx, const std::string& mptr,
                                                            const std::vector<Bytes>& chunks,
                                                            const tolmtypes::FinalPeersStruct& peers, bool unused,
                                                            metrics::FileUploadEvent* event, ShardTable& table);

// k data and k parity shards of one encrypted chunk. For a large chunk the data shards that lie
// wholly inside it view its bytes: keep the chunk while the shards are used.
base::Result<bytes::ShardList> generateDataAndParityShards(const base::Context& ctx, int dataShards,
                                                           int parityShards, std::span<const uint8_t> chunk);

// Writes each shard's file and returns their descriptors (Version 1, the shard's length, type
// "Shard", `mptr`). Files written before a failure stay.
base::Result<std::vector<tolmtypes::CidDesc>> AddShardsLocally(const base::Context& ctx, const std::string& mptr,
                                                               const bytes::ShardList& shards);

// Stores one chunk DAG per chunk (its shards from `table`, data and parity counts half the shard
// count, size the encrypted chunk's length) and puts its descriptor (type "ChunkDag") at the
// chunk's position of `descs`. A failed chunk leaves an empty descriptor; one error is returned.
base::Result<void> BuildChunkCidDescList(const base::Context& ctx, const std::string& mptr,
                                         const std::vector<Bytes>& chunks, const ShardTable& table, bool unused,
                                         std::vector<tolmtypes::CidDesc>& descs);

// The file DAG of `entries` under `name`, stored with the dedup key; its key and descriptor (type
// "EncDataDag", MPTR the file's MID, HashCID of the content id). `pin` is only logged.
struct RootDag {
  Bytes key;
  tolmtypes::CidDesc desc;
};
base::Result<RootDag> BuildRootDagCidDesc(const base::Context& ctx, const std::vector<tolmtypes::MidDesc>& entries,
                                          const std::string& fileName, const std::string& fileMid,
                                          std::optional<std::span<const uint8_t>> dedupKey, bool pin);

}  // namespace tolm::transfer
