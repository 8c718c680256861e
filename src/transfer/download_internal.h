// What the pieces of a download share: a download's place in the shard fetch pool (its FetchShare,
// which its chunk reads find in their context under kFetchShareKey) and the rebuild of one chunk
// from its shards up to the decryption. Internal to the package.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "lib/base/context.h"
#include "src/transfer/download.h"

namespace tolm::transfer::detail {

// One download's fetches in the pool. A fetch runs with its turn: a context the pool ends when
// another download needs the thread (the fetch then gives it up and queues again).
struct FetchShare {
  std::deque<std::function<void(const base::Context& turn)>> queued;  // guarded by the pool's mutex
  size_t running = 0;                        // guarded by the pool's mutex
  size_t preempting = 0;                     // guarded by the pool's mutex; turns ended for it, not yet taken
  uint64_t lastServed = 0;                   // guarded by the pool's mutex; the pool's turn it was served at
};

// The context value under which a download's chunk reads find its place in the fetch pool.
inline constexpr std::string_view kFetchShareKey = "tolm.transfer.fetchShare";

// getChunkBytes up to the decryption, which `decrypt` does (given the chunk key and the data
// shards' bytes where they lie) and answers with the decrypted length; the chunk's error, or
// nothing once the chunk is counted as transferred.
using DecryptPieces =
    std::function<base::Result<size_t>(const Bytes& key, std::span<const std::span<const uint8_t>> pieces)>;
std::optional<base::Error> rebuildChunk(const base::Context& ctx, metrics::FileDownloadedEvent* event,
                                        const mutablelayer::MutableRecord& record, const DecryptPieces& decrypt);

}  // namespace tolm::transfer::detail
