#include "src/storage/transfer/download.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/base/format.h"
#include "src/compression/zlib.h"
#include "src/crypto/aes.h"
#include "src/crypto/encoding.h"
#include "src/helper/api.h"
#include "src/metrics/chunks.h"
#include "src/monitoring/state.h"
#include "src/mutable/state.h"
#include "src/storage/transfer/routing.h"
#include "src/storage/transfer/storage.h"
#include "src/storage/transfer/upload_poller.h"

namespace tolm::transfer {
namespace {

// Shard fetches of all downloads share these threads; a fetch waits in the queue while all are
// busy. Fetches whose chunk already has enough shards end at once when they are taken.
constexpr size_t kFetchThreads = 128;

class FetchPool {
 public:
  explicit FetchPool(size_t threads) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~FetchPool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    threads_.clear();  // joins
  }
  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  bool waitIdle(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, limit, [&] { return jobs_.empty() && running_ == 0; });
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_;
      }
      job();
      job = nullptr;  // what the job holds goes before it counts as ended
      {
        std::lock_guard lock(mu_);
        --running_;
      }
      idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;            // a job ended
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  size_t running_ = 0;                      // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  std::vector<std::jthread> threads_;
};

FetchPool& fetchPool() {
  static FetchPool pool(kFetchThreads);
  return pool;
}

// What the shard fetches of one GetChunkData deliver. Outlives the call when fetches are late.
struct ShardCollector {
  std::mutex mu;
  std::condition_variable cv;
  std::map<size_t, bytes::Shard> received;  // guarded by mu; by descriptor position
  size_t ended = 0;                         // guarded by mu; fetches that ended either way
  bool taken = false;                       // guarded by mu; the caller took what it needed
};

using SteadyClock = std::chrono::steady_clock;
metrics::Seconds secondsSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<metrics::Seconds>(SteadyClock::now() - start);
}

ChunkResult failedChunk(const std::string& mid, base::Error error) { return ChunkResult{mid, {}, std::move(error)}; }

// The part of the file name from its last "." on, when that dot comes after the last "/".
std::string fileExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos && slash > dot) return "";
  return name.substr(dot);
}

// The records handed to the chunk workers one at a time: a put waits until a worker took the
// previous one.
class Handoff {
 public:
  void put(const mutablelayer::MutableRecord& record) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !slot_; });
    slot_ = record;
    cv_.notify_all();
  }
  void close() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !slot_; });
    closed_ = true;
    cv_.notify_all();
  }
  std::optional<mutablelayer::MutableRecord> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_ || closed_; });
    if (!slot_) return std::nullopt;
    auto record = std::move(slot_);
    slot_.reset();
    cv_.notify_all();
    return record;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<mutablelayer::MutableRecord> slot_;  // guarded by mu_
  bool closed_ = false;                              // guarded by mu_
};

}  // namespace

base::Result<std::vector<std::string>> getMidsfromChunks(const std::vector<tolmtypes::MidDesc>& chunks,
                                                         std::optional<int64_t> offset, std::optional<int64_t> limit) {
  const int64_t total = static_cast<int64_t>(chunks.size());
  int64_t from = 0;
  int64_t count = total;
  if (offset && limit) {
    from = *offset;
    count = *limit;
  }
  if (from > total) return std::unexpected(ErrOffsetPastChunks);
  // The route refuses negative values; here they give an empty window rather than a bad index.
  if (from < 0 || count < 0) return std::vector<std::string>{};
  if (count > total - from) count = total - from;
  std::vector<std::string> mids;
  mids.reserve(static_cast<size_t>(count));
  for (int64_t i = from; i < from + count; ++i) mids.push_back(chunks[static_cast<size_t>(i)].Mid);
  return mids;
}

namespace {

// Where each chunk of a window lands in the content: the file DAG gives every chunk's plain size,
// so the content is allocated once and each chunk is decompressed straight into its place. A
// chunk whose stream does not fill its place exactly is kept aside and the content joined again
// at the end (sizes from a DAG that does not match its chunks cost memory, never bytes).
struct ContentLayout {
  std::map<std::string, size_t> positionOf;  // chunk MID -> index in the window
  std::vector<size_t> offsets, sizes;
  size_t total = 0;
  bool placed = false;  // sizes usable: none absurd, no MID twice
};

// The content is allocated from the sizes a DAG gives only while none is larger than the largest
// chunk an upload makes, so a DAG cannot make the agent allocate more than a real file of as many
// chunks would hold; other DAGs take the joining way.
constexpr int64_t kLargestPlacedChunk = DefaultChunkSize;

ContentLayout layoutOf(const std::vector<tolmtypes::MidDesc>& chunks, const std::vector<std::string>& mids,
                       std::optional<int64_t> offset) {
  ContentLayout layout;
  const size_t from = offset ? static_cast<size_t>(std::max<int64_t>(*offset, 0)) : 0;
  layout.placed = true;
  for (size_t i = 0; i < mids.size(); ++i) {
    const int64_t size = from + i < chunks.size() ? chunks[from + i].Size : -1;
    const bool usable = size >= 0 && size <= kLargestPlacedChunk;
    if (!usable || !layout.positionOf.emplace(mids[i], i).second) layout.placed = false;
    layout.offsets.push_back(layout.total);
    layout.sizes.push_back(usable ? static_cast<size_t>(size) : 0);
    layout.total += layout.sizes.back();
  }
  if (!layout.placed) layout.total = 0;
  return layout;
}

// The chunk bytes a download holds at once, counted by the chunks' plain sizes: each chunk in
// flight holds its shards, the joined and the decrypted chunk for a while, so the budget keeps the
// peak near the content's own size. One chunk always goes, whatever its size.
constexpr size_t kDownloadBytesInFlight = size_t(48) << 20;
// A chunk whose size the DAG does not give reliably counts as one of the largest an upload makes.
constexpr size_t kUnknownChunkSize = DefaultChunkSize;

class InFlightBudget {
 public:
  explicit InFlightBudget(size_t limit) : limit_(limit) {}
  void acquire(size_t bytes) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return used_ == 0 || used_ + bytes <= limit_; });
    used_ += bytes;
  }
  void release(size_t bytes) {
    {
      std::lock_guard lock(mu_);
      used_ -= bytes;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const size_t limit_;
  size_t used_ = 0;  // guarded by mu_
};

// One chunk's outcome in GetFileBytes.
struct ChunkOutcome {
  std::optional<base::Error> fetchError;   // fetch or decryption
  std::optional<base::Error> decodeError;  // decompression
  bool placed = false;                     // decompressed into its place in the content
  Bytes compressed;                        // kept when it could not be placed, until decoded
  Bytes plain;                             // its decoded bytes, then
};

}  // namespace

base::Result<Bytes> GetFileBytes(const base::Context& ctx, const std::string& fileMid,
                                 const mutablelayer::ReadKey& readKey, metrics::FileDownloadedEvent* event,
                                 std::optional<int64_t> offset, std::optional<int64_t> limit) {
  metrics::FileDownloadedEvent ownEvent;
  if (!event) event = &ownEvent;
  log().Info(ctx, "Getting file root DAG...");
  FileDagFromMid file = GetFileDagFromMid(ctx, fileMid, readKey);
  if (file.error) return std::unexpected(*file.error);
  event->FileExtension = fileExtension(file.dag.Name);
  log().Info(ctx, "Sucessfully fetched root file DAG");

  auto mids = getMidsfromChunks(file.dag.Chunks, offset, limit);
  if (!mids) return std::unexpected(mids.error());
  event->NbChunks = static_cast<int64_t>(mids->size());

  auto records = mutablelayer::GetBulkMutableRecords(ctx, *mids, readKey);
  if (!records) return std::unexpected(records.error());

  const ContentLayout layout = layoutOf(file.dag.Chunks, *mids, offset && limit ? offset : std::nullopt);
  Bytes content(layout.total);
  const auto positionOf = [&](const std::string& mid) -> std::optional<size_t> {
    auto it = layout.positionOf.find(mid);
    if (it == layout.positionOf.end()) return std::nullopt;
    return it->second;
  };
  const auto budgetOf = [&](const std::string& mid) {
    const auto position = positionOf(mid);
    return layout.placed && position ? layout.sizes[*position] : kUnknownChunkSize;
  };

  const int workers = monitoring::GetStorageStatus() == monitoring::READY_LIMITED ? LimitedDownloadWorkers
                                                                                  : DownloadWorkers;
  InFlightBudget budget(kDownloadBytesInFlight);
  std::mutex resultsMu;
  std::map<std::string, ChunkOutcome> results;  // guarded by resultsMu
  std::optional<base::Error> downloadError;     // guarded by resultsMu
  {
    Handoff queue;
    std::vector<std::jthread> pool;
    // More workers than records would only wait for the close.
    const size_t started = std::min(static_cast<size_t>(workers), records->size());
    for (size_t w = 0; w < started; ++w) {
      pool.emplace_back([&] {
        while (auto record = queue.take()) {
          log().Infof(ctx, "Retrieving chunk data with MID:%s", record->Mid);
          ChunkResult result;
          if (monitoring::GetStorageStatus() == monitoring::READY_LIMITED) {
            log().Debug(ctx, "Retrieving chunk data using a helper node");
            result = getLimitedConnectivityChunkBytes(ctx, readKey, event, *record);
          } else {
            log().Debug(ctx, "Retrieving chunk data using IPFS");
            result = getChunkBytes(ctx, readKey, event, *record);
          }
          ChunkOutcome outcome;
          if (result.err) {
            outcome.fetchError = result.err;
          } else if (const auto position = positionOf(record->Mid); layout.placed && position) {
            const std::span<uint8_t> place(content.data() + layout.offsets[*position], layout.sizes[*position]);
            auto written = compression::DecodeInto(result.data, place);
            if (written && *written == place.size()) {
              outcome.placed = true;
            } else if (!written && written.error() != compression::ErrOutputTooSmall) {
              outcome.decodeError = written.error();
            }
          }
          if (!outcome.placed && !outcome.fetchError && !outcome.decodeError) outcome.compressed = std::move(result.data);
          result.data = Bytes();
          budget.release(budgetOf(record->Mid));
          std::lock_guard lock(resultsMu);
          if (outcome.fetchError) downloadError = outcome.fetchError;
          results[record->Mid] = std::move(outcome);
        }
      });
    }
    for (const auto& record : *records) {
      budget.acquire(budgetOf(record.Mid));
      queue.put(record);
    }
    queue.close();
  }  // the workers are joined here
  log().Info(ctx, "Done getting all chunk bytes...");
  if (downloadError) return std::unexpected(*downloadError);
  bool allPlaced = layout.placed;
  for (const auto& mid : *mids) {
    auto it = results.find(mid);
    if (it == results.end()) return base::fail(base::sprintf("no chunk data for MID %s", mid));
    if (it->second.decodeError) return std::unexpected(*it->second.decodeError);
    if (!it->second.placed) {
      // Decoded here, in file order, as the first failure is the one to report.
      auto plain = compression::Decode(it->second.compressed);
      if (!plain) return std::unexpected(plain.error());
      it->second.plain = std::move(*plain);
      it->second.compressed = Bytes();
      allPlaced = false;
    }
  }
  if (allPlaced) return content;
  // Some chunk did not fit the size its DAG gave: join the content again from the pieces.
  Bytes joined;
  for (size_t i = 0; i < mids->size(); ++i) {
    const ChunkOutcome& outcome = results.at((*mids)[i]);
    if (outcome.placed) {
      const auto from = content.begin() + static_cast<std::ptrdiff_t>(layout.offsets[i]);
      joined.insert(joined.end(), from, from + static_cast<std::ptrdiff_t>(layout.sizes[i]));
    } else {
      joined.insert(joined.end(), outcome.plain.begin(), outcome.plain.end());
    }
  }
  return joined;
}

bool WaitForShardFetches(std::chrono::steady_clock::duration limit) { return fetchPool().waitIdle(limit); }

Bytes joinDataShards(const bytes::ShardList& shards, int64_t dataShards, int64_t size) {
  Bytes out;
  if (size <= 0) return out;
  out.reserve(static_cast<size_t>(size));
  for (int64_t i = 0; i < dataShards && i < static_cast<int64_t>(shards.size()); ++i) {
    const auto part = shards[static_cast<size_t>(i)].bytes();
    const size_t room = static_cast<size_t>(size) - out.size();
    out.insert(out.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(std::min(room, part.size())));
    if (out.size() == static_cast<size_t>(size)) break;
  }
  return out;
}

ChunkResult getChunkBytes(const base::Context& ctx, const mutablelayer::ReadKey&,
                          metrics::FileDownloadedEvent* event, const mutablelayer::MutableRecord& record) {
  const auto start = SteadyClock::now();
  auto& counters = metrics::DownloadChunkMetrics();
  if (event) event->setConnectivityMode(std::string(monitoring::READY));
  auto key = crypto::hexDecode(record.BlockKey);
  if (!key) {
    counters.LogFail(metrics::Seconds(secondsSince(start)));
    return failedChunk(record.Mid, key.error());
  }
  auto dag = GetChunkDag(ctx, record.Cid);
  if (!dag) {
    counters.LogFail(metrics::Seconds(secondsSince(start)));
    return failedChunk(record.Mid, dag.error());
  }
  log().Infof(ctx, "Getting shards for chunk cid:%s", record.Cid);
  const auto shardCount = static_cast<int64_t>(dag->Shards.size());
  if (event) event->NbTotalShards.fetch_add(shardCount);
  Bytes encrypted;
  {
    auto shards = GetChunkData(ctx, event, dag->Type, dag->Version, dag->EccParam.Data, dag->EccParam.Parity,
                               dag->Shards, dag->Size);
    if (!shards) {
      counters.LogFail(metrics::Seconds(secondsSince(start)));
      return failedChunk(record.Mid, shards.error());
    }
    log().Infof(ctx, "Done getting shards and building shards for chunk cid:%s", record.Cid);
    encrypted = joinDataShards(*shards, dag->EccParam.Data, dag->Size);
  }  // the shards are let go before the chunk is decrypted
  ChunkResult result = decryptChunkBytes(ctx, *key, encrypted, record);
  encrypted = Bytes();
  if (result.err) return result;
  if (event) {
    event->NbSuccessfulShards.fetch_add(shardCount);
    event->NbSuccessfulChunks.fetch_add(1);
  }
  counters.LogSuccess(secondsSince(start), metrics::ChunkBytes(result.data.size()));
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
  auto answer = mutablelayer::HelperClient()->GetP2pStorageChunkChunkCidWithResponse(ctx, record.Cid, {});
  if (!answer) {
    counters.LogFail(metrics::Seconds(secondsSince(start)));
    log().Errorf(ctx, "Unable to get chunk by cid: %s", record.Cid);
    return failedChunk(record.Mid, answer.error());
  }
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

ChunkResult decryptChunkBytes(const base::Context& ctx, const Bytes& key, const Bytes& encrypted,
                              const mutablelayer::MutableRecord& record) {
  auto plain = crypto::DecryptCipherData(key, encrypted);
  if (!plain) {
    log().Errorf(ctx, "Unable to decrypt chunk from bytes: %s", plain.error().text());
    return failedChunk(record.Mid, plain.error());
  }
  log().Infof(ctx, "Done building shards for chunk cid:%s", record.Cid);
  return ChunkResult{record.Mid, std::move(*plain), std::nullopt};
}

base::Result<bytes::ShardList> GetChunkData(const base::Context& ctx, metrics::FileDownloadedEvent*,
                                            const std::string&, int64_t, int64_t dataShards, int64_t parityShards,
                                            const std::vector<tolmtypes::CidDesc>& shards, int64_t) {
  if (dataShards < 1 || parityShards < 0 || static_cast<int64_t>(shards.size()) != dataShards + parityShards) {
    return base::fail(base::sprintf("chunk DAG lists %d shards for %d data and %d parity shards",
                                    static_cast<int64_t>(shards.size()), dataShards, parityShards));
  }
  auto [fetchCtx, cancel] = base::withCancel(ctx);
  auto collector = std::make_shared<ShardCollector>();
  for (size_t i = 0; i < shards.size(); ++i) {
    fetchPool().submit([fetchCtx = fetchCtx, collector, i, cid = shards[i].Cid] {
      std::optional<bytes::Shard> shard;
      if (fetchCtx.done()) {
        log().Infof(fetchCtx, "Context cancelled for cid: %s", cid);
      } else if (auto block = GetBlock(fetchCtx, cid)) {
        shard = bytes::Shard(std::move(*block).release());
      }
      {
        std::lock_guard lock(collector->mu);
        if (shard && !collector->taken) collector->received[i] = std::move(*shard);
        ++collector->ended;
      }
      collector->cv.notify_all();
    });
  }
  bytes::ShardList list(shards.size());
  {
    std::unique_lock lock(collector->mu);
    collector->cv.wait(lock, [&] {
      return static_cast<int64_t>(collector->received.size()) >= dataShards || collector->ended == shards.size();
    });
    for (auto& [position, shard] : collector->received) list[position] = std::move(shard);
    collector->received.clear();
    collector->taken = true;  // late shards are dropped, not held until the last fetch ends
  }
  cancel();
  auto rebuilt = bytes::ReconstructDataFrom(static_cast<int>(dataShards), static_cast<int>(parityShards), list);
  if (!rebuilt) return std::unexpected(rebuilt.error());
  return list;
}

}  // namespace tolm::transfer
