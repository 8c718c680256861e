// Reading a file back: the file DAG from the file's MID, a window of its chunks, their records in
// one bulk read, every chunk fetched, decrypted and decompressed by a pool of chunk workers (64,
// or 10 when the node-wide status is "READY_LIMITED" as the read starts). The content is allocated
// once from the chunk sizes the file DAG gives, and each chunk is decompressed into its place;
// chunks are handed out while the ones in flight hold less than 48 MiB of plain bytes, so a large
// file is held about once. Each chunk looks at the status again when a worker takes it:
// "READY_LIMITED" fetches the whole encrypted chunk from the helper node, anything else rebuilds
// it from its Reed-Solomon shards fetched through the block routing (GetChunkData).
//
// Concurrency: GetFileBytes returns after all its chunk workers have ended; the event's counters
// are atomic. GetChunkData hands its shard fetches to a process-wide pool of fetch threads and
// returns as soon as enough shards arrived, cancelling the fetches still under way; their late
// results are dropped. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/bytes/reedsolomon.h"
#include "src/metrics/download_event.h"
#include "src/mutable/records.h"
#include "src/storage/transfer/dag.h"
#include "src/tolmtypes/dag.h"

namespace tolm::transfer {

inline constexpr int DownloadWorkers = 64;
inline constexpr int LimitedDownloadWorkers = 10;

inline const base::Error ErrOffsetPastChunks =
    base::Error::sentinel("invalid offset value greater than number of chunks");

// One fetched chunk: its MID, the decrypted (still compressed) bytes, or its error.
struct ChunkResult {
  std::string mid;
  Bytes data;
  std::optional<base::Error> err;
};

// The file's bytes, whole or the chunks [offset, offset + limit) (both given or both absent).
// Any chunk that fails fails the read, after every worker has ended; the last chunk error stored
// is the one returned. An empty window gives empty content. `event` may be null.
base::Result<Bytes> GetFileBytes(const base::Context& ctx, const std::string& fileMid,
                                 const mutablelayer::ReadKey& readKey, metrics::FileDownloadedEvent* event,
                                 std::optional<int64_t> offset, std::optional<int64_t> limit);

// The MIDs of the window; an offset past the entries fails with ErrOffsetPastChunks.
base::Result<std::vector<std::string>> getMidsfromChunks(const std::vector<tolmtypes::MidDesc>& chunks,
                                                         std::optional<int64_t> offset, std::optional<int64_t> limit);

// The chunk of `record` rebuilt from its shards (the read key is not used: the record carries
// the chunk key). Counts the chunk in the download counters and the event.
ChunkResult getChunkBytes(const base::Context& ctx, const mutablelayer::ReadKey& readKey,
                          metrics::FileDownloadedEvent* event, const mutablelayer::MutableRecord& record);
// The chunk of `record` from the helper node's chunk gateway.
ChunkResult getLimitedConnectivityChunkBytes(const base::Context& ctx, const mutablelayer::ReadKey& readKey,
                                             metrics::FileDownloadedEvent* event,
                                             const mutablelayer::MutableRecord& record);
ChunkResult decryptChunkBytes(const base::Context& ctx, const Bytes& key, const Bytes& encrypted,
                              const mutablelayer::MutableRecord& record);

// The shards of a chunk DAG by position (data shards first), the missing data shards rebuilt: one
// fetch per descriptor, waiting only for `dataShards` of them. A list whose length is not data +
// parity fails with "chunk DAG lists %d shards for %d data and %d parity shards"; too few shards
// fail with the coder's error. `event`, `kind`, `version` and `size` are not used.
base::Result<bytes::ShardList> GetChunkData(const base::Context& ctx, metrics::FileDownloadedEvent* event,
                                            const std::string& kind, int64_t version, int64_t dataShards,
                                            int64_t parityShards, const std::vector<tolmtypes::CidDesc>& shards,
                                            int64_t size);

// Waits (at most `limit`) until no shard fetch is queued or running, those that outlived their
// chunk's read included; false if some still are. For whoever is about to take away what the
// fetches use (the content node), as the tests do between cases.
bool WaitForShardFetches(std::chrono::steady_clock::duration limit);

// The data shards of `shards` joined in order and cut to `size` bytes: the encrypted chunk.
Bytes joinDataShards(const bytes::ShardList& shards, int64_t dataShards, int64_t size);

}  // namespace tolm::transfer
