// One chunk of a download read: rebuilt from its Reed-Solomon shards (its chunk DAG, the shards
// through GetChunkData, the data shards decrypted where they lie), or, with limited connectivity,
// fetched whole and encrypted from the helper node; the download's counters and the chunk
// metrics record each outcome.
#include <algorithm>

#include "lib/base/format.h"
#include "src/crypto/aes.h"
#include "src/crypto/encoding.h"
#include "src/helper/api.h"
#include "src/metrics/chunks.h"
#include "src/monitoring/state.h"
#include "src/mutable/state.h"
#include "src/transfer/download_internal.h"
#include "src/transfer/routing.h"
#include "src/transfer/storage.h"

namespace tolm::transfer {
namespace {

using SteadyClock = std::chrono::steady_clock;
// Measured on the steady clock, so a change of the system time during a download cannot distort
// the durations given to the chunk metrics.
metrics::Seconds secondsSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<metrics::Seconds>(SteadyClock::now() - start);
}

// A failed result keeps the record's MID, so the caller can still tell which chunk the error
// belongs to, and carries no data.
ChunkResult failedChunk(const std::string& mid, base::Error error) { return ChunkResult{mid, {}, std::move(error)}; }

// The first `size` bytes of the data shards, as ranges of the shards (what joinDataShards copies).
std::vector<std::span<const uint8_t>> dataShardPieces(const bytes::ShardList& shards, int64_t dataShards, int64_t size) {
  // The ranges point into the shards' own memory, so `shards` must outlive them.
  std::vector<std::span<const uint8_t>> pieces;
  // `room` is what is left of the chunk's real length, which cuts off whatever the last data shard
  // holds beyond it. With size 10 and three data shards of 4 bytes, room goes 10, 6, 2, 0 and the
  // pieces are 4, 4 and 2 bytes. A zero or negative size gives no pieces. Shards that hold less
  // than `size` in all give a shorter total, without an error.
  size_t room = size > 0 ? static_cast<size_t>(size) : 0;
  for (int64_t i = 0; i < dataShards && i < static_cast<int64_t>(shards.size()) && room > 0; ++i) {
    const auto part = shards[static_cast<size_t>(i)].bytes();
    pieces.push_back(part.first(std::min(room, part.size())));
    room -= pieces.back().size();
  }
  return pieces;
}

// Logs how a chunk's decryption ended, as every road of the download reports it.
void logDecryption(const base::Context& ctx, const base::Error* failure, const mutablelayer::MutableRecord& record) {
  if (failure) log().Errorf(ctx, "Unable to decrypt chunk from bytes: %s", failure->text());
  else log().Infof(ctx, "Done building shards for chunk cid:%s", record.Cid);
}

// The pieces must be in chunk order, since they are decrypted as one ciphertext. The plaintext is
// moved into the result, still compressed.
ChunkResult decryptChunkPieces(const base::Context& ctx, const Bytes& key,
                               std::span<const std::span<const uint8_t>> encrypted,
                               const mutablelayer::MutableRecord& record) {
  auto plain = crypto::DecryptCipherPieces(key, encrypted);
  logDecryption(ctx, plain ? nullptr : &plain.error(), record);
  if (!plain) return failedChunk(record.Mid, plain.error());
  return ChunkResult{record.Mid, std::move(*plain), std::nullopt};
}

}  // namespace

Bytes joinDataShards(const bytes::ShardList& shards, int64_t dataShards, int64_t size) {
  Bytes out;
  // This must come before the reserve: a negative size cast to size_t would ask for an enormous
  // buffer.
  if (size <= 0) return out;
  out.reserve(static_cast<size_t>(size));
  for (const auto& piece : dataShardPieces(shards, dataShards, size)) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

namespace detail {

// Returns nothing on success and the error otherwise; the plaintext goes only to `decrypt`, which
// returns how many bytes it produced. The pieces handed to `decrypt` lie in a shard list local to
// this function, so it must not keep them after it returns.
std::optional<base::Error> rebuildChunk(const base::Context& ctx, metrics::FileDownloadedEvent* event,
                                        const mutablelayer::MutableRecord& record, const DecryptPieces& decrypt) {
  const auto start = SteadyClock::now();
  auto& counters = metrics::DownloadChunkMetrics();
  if (event) event->setConnectivityMode(std::string(monitoring::READY));
  auto key = crypto::hexDecode(record.BlockKey);
  if (!key) {
    counters.LogFail(metrics::Seconds(secondsSince(start)));
    return key.error();
  }
  // The deadline covers the DAG read alone and is released as soon as that ends. The shard fetches
  // below get the caller's `ctx`, so time spent on the DAG is not taken from theirs.
  auto dag = [&] {
    auto [dagCtx, done] = base::withTimeout(ctx, shardFetchTimeout());
    auto read = GetChunkDag(dagCtx, record.Cid);
    done();
    return read;
  }();
  if (!dag) {
    counters.LogFail(metrics::Seconds(secondsSince(start)));
    return dag.error();
  }
  log().Infof(ctx, "Getting shards for chunk cid:%s", record.Cid);
  const auto shardCount = static_cast<int64_t>(dag->Shards.size());
  // Counted before the fetch, so a chunk that fails from here on still adds to the total but not
  // to the successful shards.
  if (event) event->NbTotalShards.fetch_add(shardCount);
  // Declared outside the block because the byte count is needed for the metrics after the shards
  // are gone.
  size_t decrypted = 0;
  {
    auto shards = GetChunkData(ctx, event, dag->Type, dag->Version, dag->EccParam.Data, dag->EccParam.Parity,
                               dag->Shards, dag->Size);
    if (!shards) {
      counters.LogFail(metrics::Seconds(secondsSince(start)));
      return shards.error();
    }
    log().Infof(ctx, "Done getting shards and building shards for chunk cid:%s", record.Cid);
    // The encrypted chunk is decrypted from the data shards where they lie, not from a joined copy.
    auto opened = decrypt(*key, dataShardPieces(*shards, dag->EccParam.Data, dag->Size));
    logDecryption(ctx, opened ? nullptr : &opened.error(), record);
    if (!opened) return opened.error();
    decrypted = *opened;
  }  // the shards are let go before the chunk is inflated
  if (event) {
    // Adds the chunk's whole shard list, not the shards that arrived: a chunk of 3 data and 2
    // parity shards adds 5, though 3 are enough to rebuild it.
    event->NbSuccessfulShards.fetch_add(shardCount);
    event->NbSuccessfulChunks.fetch_add(1);
  }
  // The time runs from the key decoding through the decryption, and the bytes are those of the
  // decrypted, still compressed chunk.
  counters.LogSuccess(secondsSince(start), metrics::ChunkBytes(decrypted));
  return std::nullopt;
}

}  // namespace detail

namespace {

using detail::DecryptPieces;
using detail::rebuildChunk;

}  // namespace

ChunkResult getChunkBytes(const base::Context& ctx, const mutablelayer::ReadKey&,
                          metrics::FileDownloadedEvent* event, const mutablelayer::MutableRecord& record) {
  ChunkResult result{record.Mid, {}, std::nullopt};
  // The callback runs before rebuildChunk returns, so it can safely fill the local `result` by
  // reference.
  result.err = rebuildChunk(ctx, event, record,
                            [&](const Bytes& key, std::span<const std::span<const uint8_t>> pieces) -> base::Result<size_t> {
                              auto plain = crypto::DecryptCipherPieces(key, pieces);
                              if (!plain) return std::unexpected(plain.error());
                              result.data = std::move(*plain);
                              // The size is read from `result.data`, since `plain` has just been
                              // moved from.
                              return result.data.size();
                            });
  // Keeps the rule that a result with an error holds no data.
  if (result.err) result.data = Bytes();
  return result;
}

ChunkResult getLimitedConnectivityChunkBytes(const base::Context& ctx, const mutablelayer::ReadKey&,
                                             metrics::FileDownloadedEvent* event,
                                             const mutablelayer::MutableRecord& record) {
  const auto start = SteadyClock::now();
  auto& counters = metrics::DownloadChunkMetrics();
  if (event) event->setConnectivityMode(std::string(monitoring::READY_LIMITED));
  auto key = crypto::hexDecode(record.BlockKey);
  if (!key) {
    counters.LogFail(metrics::Seconds(secondsSince(start)));
    return failedChunk(record.Mid, key.error());
  }
  // Comes before the request, so when it fails the helper node is not called.
  if (auto entered = enterNetworkWait(ctx); !entered) {
    counters.LogFail(metrics::Seconds(secondsSince(start)));
    return failedChunk(record.Mid, entered.error());
  }
  auto [chunkCtx, done] = base::withTimeout(ctx, ChunkFetchTimeout);
  auto answer = mutablelayer::HelperClient()->GetP2pStorageChunkChunkCidWithResponse(chunkCtx, record.Cid, {});
  // Called before the answer is examined, so every return below leaves the timeout context already
  // released.
  done();
  if (!answer) {
    counters.LogFail(metrics::Seconds(secondsSince(start)));
    log().Errorf(ctx, "Unable to get chunk by cid: %s", record.Cid);
    return failedChunk(record.Mid, answer.error());
  }
  // Only 200 counts as a chunk; the body of any other answer, other 2xx codes included, is never
  // decrypted.
  if (answer->StatusCode() != 200) {
    counters.LogFail(metrics::Seconds(secondsSince(start)));
    const std::string text = base::sprintf("Unable to get chunk by cid: %s with statusCode %d", record.Cid,
                                           answer->StatusCode());
    log().Error(ctx, text);
    return failedChunk(record.Mid, base::Error(text));
  }
  const Bytes encrypted(answer->Body.begin(), answer->Body.end());
  ChunkResult result = decryptChunkBytes(ctx, *key, encrypted, record);
  if (result.err) return result;
  if (event) event->NbSuccessfulChunks.fetch_add(1);
  counters.LogSuccess(secondsSince(start), metrics::ChunkBytes(result.data.size()));
  return result;
}

// The whole ciphertext is passed as a list of one piece, so both roads share the same decryption
// and logging.
ChunkResult decryptChunkBytes(const base::Context& ctx, const Bytes& key, const Bytes& encrypted,
                              const mutablelayer::MutableRecord& record) {
  const std::span<const uint8_t> whole(encrypted);
  return decryptChunkPieces(ctx, key, std::span(&whole, 1), record);
}

}  // namespace tolm::transfer
