#include "src/transfer/download.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "lib/base/format.h"
#include "lib/base/memory.h"
#include "src/compression/zlib.h"
#include "src/crypto/aes.h"
#include "src/crypto/encoding.h"
#include "src/helper/api.h"
#include "src/metrics/chunks.h"
#include "src/monitoring/state.h"
#include "src/mutable/state.h"
#include "src/transfer/routing.h"
#include "src/transfer/storage.h"
#include "src/transfer/upload_poller.h"

namespace tolm::transfer {
namespace {

// Shard fetches of all downloads share a pool of threads, each download (a FetchShare) served in
// turn: a thread that frees up takes the next fetch of the download with the fewest under way,
// so a download that arrives while others fill the pool gets the next threads. A fetch waits on
// peers that may not answer, so a download with fewer than kFetchesOwed fetches under way and
// none of the threads idle gets a thread of its own at once, the pool growing for it up to
// kMaxFetchThreads: the downloads already running, however long their fetches wait, never keep
// a new one from starting. Threads beyond kFetchThreads leave once no fetch waits. A fetch's
// deadline runs from when it was asked for; one taken after it ends at once, as does one whose
// chunk already has its shards.
constexpr size_t kFetchThreads = 128;
constexpr size_t kMaxFetchThreads = 512;
constexpr size_t kFetchesOwed = 16;
constexpr auto kExtraThreadLinger = std::chrono::seconds(2);

// One download's fetches in the pool.
struct FetchShare {
  std::deque<std::function<void()>> queued;  // guarded by the pool's mutex
  size_t running = 0;                        // guarded by the pool's mutex
  uint64_t lastServed = 0;                   // guarded by the pool's mutex; the pool's turn it was served at
};

class FetchPool {
 public:
  explicit FetchPool(size_t threads) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < threads; ++i) {
      ++threads_;
      base_.emplace_back([this] { run(false); });
    }
  }
  ~FetchPool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    base_.clear();  // joins
    std::map<std::thread::id, std::jthread> extras;
    {
      std::lock_guard lock(mu_);
      extras.swap(extras_);
    }
    extras.clear();  // joins
  }
  void submit(const std::shared_ptr<FetchShare>& share, std::function<void()> job) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      reapLocked();
      share->queued.push_back(std::move(job));
      waiting_.insert(share);
      ++queued_;
      wake = idle_ > 0;
      // More fetches queued than idle threads to take them: a download still owed threads gets one.
      if (queued_ > idle_ && share->running + share->queued.size() <= kFetchesOwed && threads_ < kMaxFetchThreads &&
          !stopping_) {
        try {
          std::jthread t([this] { run(true); });
          ++threads_;
          const auto id = t.get_id();
          extras_.emplace(id, std::move(t));
        } catch (const std::system_error&) {
          // No thread to be had: the fetch waits for one of those running.
        }
      }
    }
    if (wake) cv_.notify_one();
  }
  bool waitIdle(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mu_);
    return idle_cv_.wait_for(lock, limit, [&] { return waiting_.empty() && running_ == 0; });
  }

 private:
  // The download with a fetch queued and the fewest under way; of equals, the one served longest ago.
  std::shared_ptr<FetchShare> pickLocked() {
    std::shared_ptr<FetchShare> best;
    for (const auto& share : waiting_) {
      if (!best || share->running < best->running ||
          (share->running == best->running && share->lastServed < best->lastServed)) {
        best = share;
      }
    }
    return best;
  }
  void reapLocked() {
    for (const auto& id : exited_) {
      auto it = extras_.find(id);
      if (it == extras_.end()) continue;
      it->second.join();  // it has left its loop: only its return is left
      extras_.erase(it);
    }
    exited_.clear();
  }
  void run(bool extra) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (waiting_.empty() && !stopping_) {
        ++idle_;
        const auto ready = [&] { return stopping_ || !waiting_.empty(); };
        if (extra) (void)cv_.wait_for(lock, kExtraThreadLinger, ready);
        else cv_.wait(lock, ready);
        --idle_;
      }
      if (waiting_.empty()) break;  // stopping, or an extra thread that found nothing to do
      auto share = pickLocked();
      std::function<void()> job = std::move(share->queued.front());
      share->queued.pop_front();
      --queued_;
      if (share->queued.empty()) waiting_.erase(share);
      ++share->running;
      share->lastServed = ++turn_;
      ++running_;
      lock.unlock();
      job();
      job = nullptr;  // what the job holds goes before it counts as ended
      lock.lock();
      --share->running;
      --running_;
      share.reset();
      idle_cv_.notify_all();
    }
    --threads_;
    if (extra && !stopping_) exited_.push_back(std::this_thread::get_id());
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;                      // a job ended
  std::set<std::shared_ptr<FetchShare>> waiting_;        // guarded by mu_; downloads with fetches queued
  size_t running_ = 0;                                   // guarded by mu_
  size_t idle_ = 0;                                      // guarded by mu_; threads waiting for a fetch
  size_t queued_ = 0;                                    // guarded by mu_; fetches of all downloads queued
  size_t threads_ = 0;                                   // guarded by mu_
  uint64_t turn_ = 0;                                    // guarded by mu_
  bool stopping_ = false;                                // guarded by mu_
  std::map<std::thread::id, std::jthread> extras_;       // guarded by mu_
  std::vector<std::thread::id> exited_;                  // guarded by mu_; extras that left, to join
  std::vector<std::jthread> base_;
};

std::atomic<int64_t> blockFetchMillis{std::chrono::milliseconds(ShardFetchTimeout).count()};

FetchPool& fetchPool() {
  static FetchPool pool(kFetchThreads);
  return pool;
}

// The context value under which a download's chunk reads find its place in the fetch pool.
constexpr std::string_view kFetchShareKey = "tolm.transfer.fetchShare";

std::shared_ptr<FetchShare> fetchShareOf(const base::Context& ctx) {
  if (const auto* share = ctx.valueAs<std::shared_ptr<FetchShare>>(kFetchShareKey)) return *share;
  return std::make_shared<FetchShare>();  // a read of one chunk: a share of its own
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

// What is handed to the chunk workers, one at a time: a put waits until a worker took the previous
// one.
template <typename T>
class Handoff {
 public:
  void put(T item) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !slot_; });
    slot_ = std::move(item);
    cv_.notify_all();
  }
  void close() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !slot_; });
    closed_ = true;
    cv_.notify_all();
  }
  std::optional<T> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_ || closed_; });
    if (!slot_) return std::nullopt;
    auto item = std::move(slot_);
    slot_.reset();
    cv_.notify_all();
    return item;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;  // guarded by mu_
  bool closed_ = false;    // guarded by mu_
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

// The content is announced with the length the file DAG gives only while no chunk size in it is
// negative or larger than the largest chunk an upload makes; other DAGs stream with no length.
constexpr int64_t kLargestPlacedChunk = DefaultChunkSize;

// The chunk bytes a download holds at once, counted by the chunks' plain sizes from the moment a
// chunk is handed to a worker until its bytes went to the sink: each chunk in flight holds its
// shards and the decrypted chunk for a while, and a chunk rebuilt ahead of its turn waits whole.
// One chunk always goes, whatever its size, so the peak stays bounded whatever the file's size.
constexpr size_t kDownloadBytesInFlight = size_t(48) << 20;
std::atomic<size_t> bytesInFlight{kDownloadBytesInFlight};  // what a download that starts now keeps to
// A chunk whose size the DAG does not give reliably counts as one of the largest an upload makes.
constexpr size_t kUnknownChunkSize = DefaultChunkSize;

// A buffer of chunk bytes, allocated without being filled first: every byte a chunk uses is
// written by the decryption or the inflation before it is read.
struct ChunkBuffer {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
  std::span<uint8_t> span() const { return {bytes.get(), size}; }
};

// The decrypted and the inflated chunk buffers of one download, each used again by a later chunk
// once its chunk is inflated or written: a new buffer of a chunk's size costs a page fault per page
// (and its unmapping a round of TLB shootdowns over the process's cores), a used one nothing. A
// buffer is taken only while none kept fits, so the buffers are never more than the most a
// download's chunks used at one moment; and what is kept idle is capped. Thread-safe.
class ChunkBuffers {
 public:
  explicit ChunkBuffers(size_t keepAtMost) : keepAtMost_(keepAtMost) {}

  // The smallest kept buffer of at least n bytes, or a new one; its old bytes are left.
  ChunkBuffer take(size_t n) {
    {
      std::lock_guard lock(mu_);
      auto best = base::smallestHolding(kept_.begin(), kept_.end(), n, [](const ChunkBuffer& b) { return b.size; });
      if (best != kept_.end()) {
        ChunkBuffer out = std::move(*best);
        kept_.erase(best);
        keptBytes_ -= out.size;
        return out;
      }
    }
    // A little more than asked, so that one buffer serves a chunk's decrypted form (a few bytes
    // more than the plain chunk when it does not compress) as well as its plain bytes.
    const size_t size = (n + n / 64 + kPage - 1) / kPage * kPage;
    ChunkBuffer fresh{std::unique_ptr<uint8_t[]>(new uint8_t[size]), size};
    base::adviseHugePages(fresh.bytes.get(), size);
    return fresh;
  }

  // Keeps `buffer` for a later take, unless the idle buffers would pass the cap.
  void give(ChunkBuffer buffer) {
    if (!buffer.bytes) return;
    std::lock_guard lock(mu_);
    if (keptBytes_ + buffer.size > keepAtMost_) return;  // freed here
    keptBytes_ += buffer.size;
    kept_.push_back(std::move(buffer));
  }

 private:
  static constexpr size_t kPage = 4096;
  const size_t keepAtMost_;
  std::mutex mu_;
  std::vector<ChunkBuffer> kept_;  // guarded by mu_
  size_t keptBytes_ = 0;           // guarded by mu_
};

// A chunk's bytes in a buffer of ChunkBuffers: the first `length` of them.
struct HeldBytes {
  ChunkBuffer buffer;
  size_t length = 0;
  std::span<const uint8_t> bytes() const { return {buffer.bytes.get(), length}; }
};

// The hand-out, the rebuilt chunks waiting for their turn and the first failure of one download.
struct Pipeline {
  std::mutex mu;
  std::condition_variable cv;
  size_t used = 0;                              // guarded by mu; budget bytes of the chunks in flight
  std::vector<std::optional<HeldBytes>> ready;  // guarded by mu; by window position, until written
  std::optional<base::Error> failure;           // guarded by mu; the first one ends the download
};

// A chunk's plain bytes from its decrypted, still compressed form, in a buffer of `buffers`;
// `expected` is the size the DAG gives, when it gives one: the chunk is decoded straight into a
// buffer of at least that size, and only a chunk that does not fit it is decoded again on its own.
base::Result<HeldBytes> decodeChunk(std::span<const uint8_t> compressed, std::optional<size_t> expected,
                                    ChunkBuffers& buffers) {
  if (expected) {
    HeldBytes plain{buffers.take(*expected), 0};
    auto written = compression::DecodeInto(compressed, plain.buffer.span());
    if (written) {
      plain.length = *written;
      return plain;
    }
    buffers.give(std::move(plain.buffer));
    if (written.error() != compression::ErrOutputTooSmall) return std::unexpected(written.error());
  }
  auto whole = compression::Decode(compressed);
  if (!whole) return std::unexpected(whole.error());
  HeldBytes plain{buffers.take(whole->size()), whole->size()};
  std::copy(whole->begin(), whole->end(), plain.buffer.bytes.get());
  return plain;
}

// getChunkBytes up to the decryption, which `decrypt` does (given the chunk key and the data
// shards' bytes where they lie) and answers with the decrypted length; the chunk's error, or
// nothing once the chunk is counted as transferred.
using DecryptPieces =
    std::function<base::Result<size_t>(const Bytes& key, std::span<const std::span<const uint8_t>> pieces)>;
std::optional<base::Error> rebuildChunk(const base::Context& ctx, metrics::FileDownloadedEvent* event,
                                        const mutablelayer::MutableRecord& record, const DecryptPieces& decrypt);

}  // namespace

base::Result<void> StreamFileBytes(const base::Context& ctx, const std::string& fileMid,
                                   const mutablelayer::ReadKey& readKey, metrics::FileDownloadedEvent* event,
                                   std::optional<int64_t> offset, std::optional<int64_t> limit,
                                   const ContentSink& sink) {
  metrics::FileDownloadedEvent ownEvent;
  if (!event) event = &ownEvent;
  log().Info(ctx, "Getting file root DAG...");
  FileDagFromMid file = [&] {
    auto [dagCtx, done] = base::withTimeout(ctx, shardFetchTimeout());
    auto read = GetFileDagFromMid(dagCtx, fileMid, readKey);
    done();
    return read;
  }();
  if (file.error) return std::unexpected(*file.error);
  event->FileExtension = fileExtension(file.dag.Name);
  log().Info(ctx, "Sucessfully fetched root file DAG");

  auto mids = getMidsfromChunks(file.dag.Chunks, offset, limit);
  if (!mids) return std::unexpected(mids.error());
  event->NbChunks = static_cast<int64_t>(mids->size());

  auto records = mutablelayer::GetBulkMutableRecords(ctx, *mids, readKey);
  if (!records) return std::unexpected(records.error());
  // The window in file order, each position with its record; a MID without one fails the read
  // before anything is fetched.
  std::map<std::string, const mutablelayer::MutableRecord*> recordOf;
  for (const auto& r : *records) recordOf.emplace(r.Mid, &r);
  const size_t count = mids->size();
  std::vector<const mutablelayer::MutableRecord*> window(count);
  for (size_t i = 0; i < count; ++i) {
    auto it = recordOf.find((*mids)[i]);
    if (it == recordOf.end()) return base::fail(base::sprintf("no chunk data for MID %s", (*mids)[i]));
    window[i] = it->second;
  }
  // The sizes the DAG gives the window's chunks, and their sum when all of them are usable.
  const size_t from = offset && limit ? static_cast<size_t>(std::max<int64_t>(*offset, 0)) : 0;
  std::vector<std::optional<size_t>> sizes(count);
  std::optional<uint64_t> length = 0;
  for (size_t i = 0; i < count; ++i) {
    const int64_t size = from + i < file.dag.Chunks.size() ? file.dag.Chunks[from + i].Size : -1;
    if (size >= 0 && size <= kLargestPlacedChunk) {
      sizes[i] = static_cast<size_t>(size);
      if (length) *length += static_cast<uint64_t>(size);
    } else {
      length.reset();
    }
  }
  const auto budgetOf = [&](size_t i) { return sizes[i].value_or(kUnknownChunkSize); };
  if (count == 0) {
    log().Info(ctx, "Done getting all chunk bytes...");
    return sink.begin(uint64_t{0});
  }

  // Ends with the caller's context (a client gone), or as soon as one chunk fails. Every chunk's
  // shard fetches take their turns in the fetch pool as this download's.
  auto [cancellable, cancelRun] = base::withCancel(ctx);
  const base::Context runCtx = cancellable.withValue(std::string(kFetchShareKey), std::make_shared<FetchShare>());
  Pipeline state;
  state.ready.resize(count);
  const size_t budget = bytesInFlight.load();
  ChunkBuffers buffers(budget);
  auto wake = runCtx.onDone([&state] {
    { std::lock_guard lock(state.mu); }
    state.cv.notify_all();
  });
  // A chunk that fails ends the hand-out (what the budget still lets out goes, and the chunks
  // being fetched are fetched to the end, as the read fails only once every worker has ended);
  // a sink that fails (the client gone) ends everything at once.
  const auto fail = [&](base::Error error, bool stopFetches) {
    {
      std::lock_guard lock(state.mu);
      if (!state.failure) state.failure = std::move(error);
    }
    if (stopFetches) cancelRun();
    state.cv.notify_all();
  };

  const int workers = monitoring::GetStorageStatus() == monitoring::READY_LIMITED ? LimitedDownloadWorkers
                                                                                  : DownloadWorkers;
  Handoff<size_t> queue;
  std::vector<std::jthread> pool;
  // More workers than chunks would only wait for the close.
  const size_t started = std::min(static_cast<size_t>(workers), count);
  for (size_t w = 0; w < started; ++w) {
    pool.emplace_back([&] {
      while (auto position = queue.take()) {
        if (runCtx.done()) continue;  // the download ends: what is still handed out is dropped
        const mutablelayer::MutableRecord& record = *window[*position];
        log().Infof(ctx, "Retrieving chunk data with MID:%s", record.Mid);
        // The decrypted chunk: in a buffer of the download's own from the shards, in the answer's
        // bytes from the helper node.
        HeldBytes decrypted;
        Bytes answered;
        std::optional<base::Error> fetchError;
        if (monitoring::GetStorageStatus() == monitoring::READY_LIMITED) {
          log().Debug(ctx, "Retrieving chunk data using a helper node");
          ChunkResult result = getLimitedConnectivityChunkBytes(runCtx, readKey, event, record);
          fetchError = std::move(result.err);
          answered = std::move(result.data);
        } else {
          log().Debug(ctx, "Retrieving chunk data using IPFS");
          fetchError = rebuildChunk(runCtx, event, record,
                                    [&](const Bytes& key, std::span<const std::span<const uint8_t>> pieces) {
                                      size_t total = 0;
                                      for (const auto& piece : pieces) total += piece.size();
                                      decrypted.buffer = buffers.take(total);
                                      auto opened = crypto::DecryptCipherPiecesInto(key, pieces, decrypted.buffer.span());
                                      if (opened) decrypted.length = *opened;
                                      return opened;
                                    });
        }
        if (fetchError) {
          buffers.give(std::move(decrypted.buffer));
          fail(*fetchError, false);
          continue;
        }
        auto plain = decodeChunk(decrypted.buffer.bytes ? decrypted.bytes() : std::span<const uint8_t>(answered),
                                 sizes[*position], buffers);
        buffers.give(std::move(decrypted.buffer));
        answered = Bytes();
        if (!plain) {
          fail(plain.error(), false);
          continue;
        }
        {
          std::lock_guard lock(state.mu);
          state.ready[*position] = std::move(*plain);
        }
        state.cv.notify_all();
      }
    });
  }
  // Chunks are handed out in file order while the budget allows; each gives its share back once
  // written, so a chunk rebuilt ahead of its turn holds its place in the budget while it waits.
  // After a failure nothing is written any more: the hand-out goes on only while the budget lets.
  std::jthread handing([&] {
    for (size_t i = 0; i < count; ++i) {
      {
        std::unique_lock lock(state.mu);
        const auto fits = [&] { return state.used == 0 || state.used + budgetOf(i) <= budget; };
        state.cv.wait(lock, [&] { return runCtx.done() || state.failure || fits(); });
        if (runCtx.done() || !fits()) break;
        state.used += budgetOf(i);
      }
      queue.put(i);
    }
    queue.close();
  });

  // The content goes to the sink in order, each chunk as soon as it and those before it are in.
  std::optional<base::Error> failure;
  for (size_t i = 0; i < count; ++i) {
    HeldBytes plain;
    {
      std::unique_lock lock(state.mu);
      state.cv.wait(lock, [&] { return state.failure || state.ready[i] || runCtx.done(); });
      if (state.failure) break;
      if (!state.ready[i]) {
        // The caller's context ended.
        state.failure = ctx.err().value_or(base::ErrCanceled);
        break;
      }
      plain = std::move(*state.ready[i]);
      state.ready[i].reset();
    }
    base::Result<void> sent = i == 0 ? sink.begin(length) : base::ok();
    if (sent) sent = sink.write(plain.bytes());
    buffers.give(std::move(plain.buffer));
    if (!sent) {
      fail(sent.error(), true);
      break;
    }
    {
      std::lock_guard lock(state.mu);
      state.used -= budgetOf(i);
    }
    state.cv.notify_all();
  }
  handing = std::jthread();
  pool.clear();  // the workers are joined here
  cancelRun();
  log().Info(ctx, "Done getting all chunk bytes...");
  {
    std::lock_guard lock(state.mu);
    failure = state.failure;
  }
  if (failure) return std::unexpected(*failure);
  return base::ok();
}

base::Result<Bytes> GetFileBytes(const base::Context& ctx, const std::string& fileMid,
                                 const mutablelayer::ReadKey& readKey, metrics::FileDownloadedEvent* event,
                                 std::optional<int64_t> offset, std::optional<int64_t> limit) {
  Bytes content;
  ContentSink sink{[&](std::optional<uint64_t> length) -> base::Result<void> {
                     if (length) content.reserve(static_cast<size_t>(*length));
                     return base::ok();
                   },
                   [&](std::span<const uint8_t> piece) -> base::Result<void> {
                     content.insert(content.end(), piece.begin(), piece.end());
                     return base::ok();
                   }};
  if (auto streamed = StreamFileBytes(ctx, fileMid, readKey, event, offset, limit, sink); !streamed) {
    return std::unexpected(streamed.error());
  }
  return content;
}

std::chrono::milliseconds shardFetchTimeout() { return std::chrono::milliseconds(blockFetchMillis.load()); }
void setShardFetchTimeoutForTesting(std::chrono::milliseconds timeout) { blockFetchMillis = timeout.count(); }

bool WaitForShardFetches(std::chrono::steady_clock::duration limit) { return fetchPool().waitIdle(limit); }

void setDownloadBytesInFlightForTesting(size_t bytes) { bytesInFlight = bytes; }
void resetDownloadBytesInFlightForTesting() { bytesInFlight = kDownloadBytesInFlight; }

namespace {

// The first `size` bytes of the data shards, as ranges of the shards (what joinDataShards copies).
std::vector<std::span<const uint8_t>> dataShardPieces(const bytes::ShardList& shards, int64_t dataShards, int64_t size) {
  std::vector<std::span<const uint8_t>> pieces;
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
  if (size <= 0) return out;
  out.reserve(static_cast<size_t>(size));
  for (const auto& piece : dataShardPieces(shards, dataShards, size)) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

namespace {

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
  if (event) event->NbTotalShards.fetch_add(shardCount);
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
    event->NbSuccessfulShards.fetch_add(shardCount);
    event->NbSuccessfulChunks.fetch_add(1);
  }
  counters.LogSuccess(secondsSince(start), metrics::ChunkBytes(decrypted));
  return std::nullopt;
}

}  // namespace

ChunkResult getChunkBytes(const base::Context& ctx, const mutablelayer::ReadKey&,
                          metrics::FileDownloadedEvent* event, const mutablelayer::MutableRecord& record) {
  ChunkResult result{record.Mid, {}, std::nullopt};
  result.err = rebuildChunk(ctx, event, record,
                            [&](const Bytes& key, std::span<const std::span<const uint8_t>> pieces) -> base::Result<size_t> {
                              auto plain = crypto::DecryptCipherPieces(key, pieces);
                              if (!plain) return std::unexpected(plain.error());
                              result.data = std::move(*plain);
                              return result.data.size();
                            });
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
  auto [chunkCtx, done] = base::withTimeout(ctx, ChunkFetchTimeout);
  auto answer = mutablelayer::HelperClient()->GetP2pStorageChunkChunkCidWithResponse(chunkCtx, record.Cid, {});
  done();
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
  const std::span<const uint8_t> whole(encrypted);
  return decryptChunkPieces(ctx, key, std::span(&whole, 1), record);
}

base::Result<bytes::ShardList> GetChunkData(const base::Context& ctx, metrics::FileDownloadedEvent*,
                                            const std::string&, int64_t, int64_t dataShards, int64_t parityShards,
                                            const std::vector<tolmtypes::CidDesc>& shards, int64_t) {
  if (dataShards < 1 || parityShards < 0 || static_cast<int64_t>(shards.size()) != dataShards + parityShards) {
    return base::fail(base::sprintf("chunk DAG lists %d shards for %d data and %d parity shards",
                                    static_cast<int64_t>(shards.size()), dataShards, parityShards));
  }
  // Every fetch ends within the deadline from now, however long it waits for a thread.
  const auto deadline = SteadyClock::now() + shardFetchTimeout();
  auto collector = std::make_shared<ShardCollector>();
  // The shards the node holds are read here, and only the others go to the pool: a read of what
  // is on disk never waits behind fetches from the network.
  std::vector<size_t> remote;
  for (size_t i = 0; i < shards.size(); ++i) {
    if (static_cast<int64_t>(collector->received.size()) >= dataShards || ctx.done()) {
      remote.push_back(i);
      continue;
    }
    if (auto held = GetHeldBlock(ctx, shards[i].Cid)) collector->received[i] = bytes::Shard(std::move(*held).release());
    else remote.push_back(i);
  }
  const size_t submitted = static_cast<int64_t>(collector->received.size()) >= dataShards ? 0 : remote.size();
  auto [fetchCtx, cancel] = base::withDeadline(ctx, deadline);
  const auto share = submitted > 0 ? fetchShareOf(ctx) : nullptr;
  for (size_t n = 0; n < submitted; ++n) {
    const size_t i = remote[n];
    fetchPool().submit(share, [fetchCtx = fetchCtx, collector, i, cid = shards[i].Cid] {
      std::optional<bytes::Shard> shard;
      if (fetchCtx.done()) {
        log().Infof(fetchCtx, "Context cancelled for cid: %s", cid);
      } else {
        // A peer that does not answer holds this fetch only until the deadline; the chunk is
        // rebuilt from the shards of the others (all of them are asked for at once).
        if (auto block = GetBlock(fetchCtx, cid)) shard = bytes::Shard(std::move(*block).release());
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
  // The caller's context ending (a client gone) ends the wait as well, and so does the deadline:
  // the fetches still waiting for a thread or a peer then count as missing.
  auto wake = fetchCtx.onDone([collector] {
    { std::lock_guard lock(collector->mu); }
    collector->cv.notify_all();
  });
  {
    std::unique_lock lock(collector->mu);
    collector->cv.wait(lock, [&] {
      return static_cast<int64_t>(collector->received.size()) >= dataShards || collector->ended == submitted ||
             fetchCtx.done();
    });
    if (ctx.done() && static_cast<int64_t>(collector->received.size()) < dataShards && collector->ended < submitted) {
      collector->received.clear();
      collector->taken = true;
      lock.unlock();
      cancel();
      return std::unexpected(ctx.err().value_or(base::ErrCanceled));
    }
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
