// Reading a file back: the file DAG from the file's MID, a window of its chunks, their records in
// one bulk read, every chunk fetched, decrypted and decompressed by a pool of chunk workers (64,
// or 10 when the node-wide status is "READY_LIMITED" as the read starts), and the content streamed
// in file order to a sink, with a bounded number of chunk bytes in flight, so the memory a read
// holds does not grow with the file. Each chunk looks at the status again when a worker takes it:
// "READY_LIMITED" fetches the whole encrypted chunk from the helper node, anything else rebuilds
// it from its Reed-Solomon shards fetched through the block routing (GetChunkData).
//
// Concurrency: StreamFileBytes calls its sink on the caller's thread and returns after all its
// chunk workers have ended; the event's counters
// are atomic. GetChunkData reads the shards the node holds itself, hands the others to a
// process-wide pool of fetch threads shared fairly among the downloads (each download's fetches
// take their turns as one), and returns as soon as enough shards arrived, cancelling the fetches
// still under way; their late results are dropped. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/bytes/reedsolomon.h"
#include "src/metrics/download_event.h"
#include "src/mutable/records.h"
#include "src/transfer/dag.h"
#include "src/tolmtypes/dag.h"

namespace tolm::transfer {

inline constexpr int DownloadWorkers = 64;
inline constexpr int LimitedDownloadWorkers = 10;
// How long one block fetch of a download may take (a shard, a chunk DAG, the file DAG; every DAG
// read of the node): a fetch from peers that do not answer ends then, the shard missing, the DAG
// unreadable. A shard fetch counts it from when the chunk's read asked for it, however long it
// waited for a thread.
inline constexpr std::chrono::seconds ShardFetchTimeout{30};
// How long a whole chunk from the helper node's gateway may take.
inline constexpr std::chrono::seconds ChunkFetchTimeout{120};
// The block fetch deadline in force (ShardFetchTimeout unless a test set another).
std::chrono::milliseconds shardFetchTimeout();
void setShardFetchTimeoutForTesting(std::chrono::milliseconds timeout);
// The chunk bytes a download holds at once (see StreamFileBytes), for downloads that start after
// the call; the reset puts back the agent's own.
void setDownloadBytesInFlightForTesting(size_t bytes);
void resetDownloadBytesInFlightForTesting();

inline const base::Error ErrOffsetPastChunks =
    base::Error::sentinel("invalid offset value greater than number of chunks");

// One fetched chunk: its MID, the decrypted (still compressed) bytes, or its error.
struct ChunkResult {
  std::string mid;
  Bytes data;
  std::optional<base::Error> err;
};

// Where a download's content goes, in file order.
struct ContentSink {
  // Called once, before any content: the content's length when the file DAG gives every chunk's
  // size usably (nothing otherwise). The bytes written may still differ from it when the DAG's
  // sizes are wrong; a sink that announced the length checks what it was given.
  std::function<base::Result<void>(std::optional<uint64_t> length)> begin;
  // A piece of the content, after the pieces before it; an error ends the download with it.
  std::function<base::Result<void>(std::span<const uint8_t> piece)> write;
};

// The file's content, whole or the chunks [offset, offset + limit) (both given or both absent),
// streamed to `sink` in order as its chunks are rebuilt: chunks are fetched by a pool of workers
// while those in flight or waiting for their turn hold less than 48 MiB (one chunk always goes),
// so a download holds a bounded amount of the file whatever its size. Nothing reaches the sink
// before the first chunk is in: the file DAG, the window, the records and the first chunk fail
// the read before `begin`. The first chunk that fails ends the hand-out and fails the read with
// its error, once the chunks being fetched have ended; a failing sink or the context ending stops
// the fetches at once. An empty window calls `begin` with 0 and nothing else. `event` may be null.
base::Result<void> StreamFileBytes(const base::Context& ctx, const std::string& fileMid,
                                   const mutablelayer::ReadKey& readKey, metrics::FileDownloadedEvent* event,
                                   std::optional<int64_t> offset, std::optional<int64_t> limit,
                                   const ContentSink& sink);

// StreamFileBytes into memory: the content whole (for reads that need it at once: thumbnails,
// tests).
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

// The shards of a chunk DAG by position (data shards first), the missing data shards rebuilt: the
// shards the node holds read at once, then one fetch per other descriptor, all at once, all ending
// ShardFetchTimeout after the call (those still waiting for a thread then count as missing),
// waiting only for `dataShards` of them. A list whose length is not data + parity fails with "chunk DAG lists %d
// shards for %d data and %d parity shards"; too few shards fail with the coder's error once the
// other fetches ended; the context ending fails it with the context's error at once. `event`,
// `kind`, `version` and `size` are not used.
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
