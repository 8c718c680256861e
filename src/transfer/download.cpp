// Reading a file back (StreamFileBytes): the file DAG and the window of its chunks, their records
// in one bulk read, the chunks handed in file order to the chunk workers while the bytes in flight
// allow, and the content written to the sink in order. The chunk reads are in
// download_chunks.cpp, the shard fetches and their pool in shard_fetches.cpp.
#include "src/transfer/download.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/base/format.h"
#include "lib/base/memory.h"
#include "src/compression/zlib.h"
#include "src/crypto/aes.h"
#include "src/monitoring/state.h"
#include "src/mutable/state.h"
#include "src/transfer/download_internal.h"
#include "src/transfer/limited_connectivity.h"
#include "src/transfer/storage.h"
#include "src/transfer/upload_poller.h"

namespace tolm::transfer {
namespace {

using detail::FetchShare;
using detail::kFetchShareKey;
using detail::rebuildChunk;

// The part of the file name from its last "." on, when that dot comes after the last "/".
std::string nameExtension(const std::string& name) {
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
  event->FileExtension = nameExtension(file.dag.Name);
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

  const int workers = settledStorageStatus(ctx) == monitoring::READY_LIMITED ? LimitedDownloadWorkers : DownloadWorkers;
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
        if (settledStorageStatus(runCtx) == monitoring::READY_LIMITED) {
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

void setDownloadBytesInFlightForTesting(size_t bytes) { bytesInFlight = bytes; }
void resetDownloadBytesInFlightForTesting() { bytesInFlight = kDownloadBytesInFlight; }

}  // namespace tolm::transfer
