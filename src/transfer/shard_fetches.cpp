// The shard fetches of every download (GetChunkData): the shards the node holds read at once, the
// others fetched by a process-wide pool of threads shared fairly among the downloads, each
// download's fetches taking their turns as one, and the chunk rebuilt from the first data-shard
// count of shards that arrive; late fetches are cancelled and their results dropped.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "lib/base/format.h"
#include "src/transfer/download_internal.h"
#include "src/transfer/routing.h"
#include "src/transfer/storage.h"

namespace tolm::transfer {
namespace {

using detail::FetchShare;
using detail::kFetchShareKey;

// Shard fetches of all downloads share a pool of threads, each download (a FetchShare) served in
// turn: a thread that frees up takes the next fetch of the download with the fewest under way,
// so a download that arrives while others fill the pool gets the next threads. A fetch waits on
// peers that may not answer, so a download with fewer than kFetchesOwed fetches under way and
// none of the threads idle gets a thread of its own at once, the pool growing for it up to
// kMaxFetchThreads: the downloads already running, however long their fetches wait, never keep
// a new one from starting. Threads beyond kFetchThreads leave once no fetch waits. A fetch's
// deadline runs from when it was asked for; one taken after it ends at once, as does one whose
// chunk already has its shards.
//
// With every thread the pool may have taken, a download with fewer than kFetchesPreemptedFor
// fetches under way ends the turn of a running fetch of the download with the most under way
// (its oldest): a fetch waiting on the network gives its thread up
// at its turn's end and queues again behind its download's others, its deadline unchanged. So
// however many fetches wait on silent peers, a new download's fetches start at once.
constexpr size_t kFetchThreads = 128;
constexpr size_t kMaxFetchThreads = 512;
constexpr size_t kFetchesOwed = 16;
constexpr size_t kFetchesPreemptedFor = 4;
constexpr auto kExtraThreadLinger = std::chrono::seconds(2);

using Job = std::function<void(const base::Context& turn)>;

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
  void submit(const std::shared_ptr<FetchShare>& share, Job job) {
    bool wake = false;
    base::CancelFunc preempt;
    {
      std::lock_guard lock(mu_);
      reapLocked();
      share->queued.push_back(std::move(job));
      waiting_.insert(share);
      ++queued_;
      wake = idle_ > 0;
      bool spawned = false;
      // More fetches queued than idle threads to take them: a download still owed threads gets one.
      if (queued_ > idle_ && share->running + share->queued.size() <= kFetchesOwed && threads_ < kMaxFetchThreads &&
          !stopping_) {
        try {
          std::jthread t([this] { run(true); });
          ++threads_;
          const auto id = t.get_id();
          extras_.emplace(id, std::move(t));
          spawned = true;
        } catch (const std::system_error&) {
          // No thread to be had: the fetch waits for one of those running.
        }
      }
      if (queued_ > idle_ && !spawned && !stopping_ && share->running + share->preempting < kFetchesPreemptedFor) {
        preempt = preemptLocked(share);
      }
    }
    if (wake) cv_.notify_one();
    if (preempt) preempt();
  }
  bool waitIdle(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mu_);
    return idle_cv_.wait_for(lock, limit, [&] { return waiting_.empty() && running_ == 0; });
  }

 private:
  // A fetch that holds a thread: its download and the end of its turn.
  struct Running {
    std::shared_ptr<FetchShare> share;
    base::CancelFunc endTurn;
    std::chrono::steady_clock::time_point since;
    bool ending = false;  // its turn was ended
  };

  // Ends the turn of the oldest fetch of the download with the most fetches under way (more than
  // `share` has) for `share`; what ends it, to call after the lock, or nothing.
  base::CancelFunc preemptLocked(const std::shared_ptr<FetchShare>& share) {
    Running* victim = nullptr;
    for (auto& r : turns_) {
      if (r.ending || r.share == share) continue;
      if (r.share->running <= share->running + 1) continue;
      if (!victim || r.share->running > victim->share->running ||
          (r.share->running == victim->share->running && r.since < victim->since)) {
        victim = &r;
      }
    }
    if (!victim) return nullptr;
    victim->ending = true;
    ++share->preempting;
    return victim->endTurn;
  }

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
      Job job = std::move(share->queued.front());
      share->queued.pop_front();
      --queued_;
      if (share->queued.empty()) waiting_.erase(share);
      ++share->running;
      if (share->preempting > 0) --share->preempting;
      share->lastServed = ++turn_;
      ++running_;
      auto [turn, endTurn] = base::withCancel(base::Context::background());
      auto self = turns_.insert(turns_.end(), Running{share, endTurn, std::chrono::steady_clock::now()});
      lock.unlock();
      job(turn);
      job = nullptr;  // what the job holds goes before it counts as ended
      endTurn();
      lock.lock();
      turns_.erase(self);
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
  std::list<Running> turns_;                      // guarded by mu_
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

// One shard of a chunk, fetched in turns of a pool thread until it has come, its deadline (the
// end of `ctx`) has passed or the chunk needs it no more.
struct ShardFetch : std::enable_shared_from_this<ShardFetch> {
  base::Context ctx;
  std::shared_ptr<ShardCollector> collector;
  std::shared_ptr<FetchShare> share;
  size_t position = 0;
  std::string cid;

  void submit() {
    fetchPool().submit(share, [self = shared_from_this()](const base::Context& turn) { self->run(turn); });
  }
  void run(const base::Context& turn) {
    std::optional<bytes::Shard> shard;
    if (ctx.done()) {
      log().Infof(ctx, "Context cancelled for cid: %s", cid);
    } else {
      // A peer that does not answer holds this fetch only until the deadline; the chunk is
      // rebuilt from the shards of the others (all of them are asked for at once). The fetch
      // ends as well when its turn does.
      auto [attempt, endAttempt] = base::withCancel(ctx);
      {
        auto onTurnEnd = turn.onDone(endAttempt);
        if (auto block = GetBlock(attempt, cid)) shard = bytes::Shard(std::move(*block).release());
      }
      endAttempt();
      if (!shard && turn.done() && !ctx.done()) {
        submit();  // another download takes the thread; this one queues again
        return;
      }
    }
    {
      std::lock_guard lock(collector->mu);
      if (shard && !collector->taken) collector->received[position] = std::move(*shard);
      ++collector->ended;
    }
    collector->cv.notify_all();
  }
};

}  // namespace

std::chrono::milliseconds shardFetchTimeout() { return std::chrono::milliseconds(blockFetchMillis.load()); }
void setShardFetchTimeoutForTesting(std::chrono::milliseconds timeout) { blockFetchMillis = timeout.count(); }

bool WaitForShardFetches(std::chrono::steady_clock::duration limit) { return fetchPool().waitIdle(limit); }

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
  // A read counted among the network waits takes its place before it asks peers for anything.
  if (submitted > 0) {
    if (auto entered = enterNetworkWait(ctx); !entered) return std::unexpected(entered.error());
  }
  auto [fetchCtx, cancel] = base::withDeadline(ctx, deadline);
  const auto share = submitted > 0 ? fetchShareOf(ctx) : nullptr;
  for (size_t n = 0; n < submitted; ++n) {
    const size_t i = remote[n];
    auto fetch = std::make_shared<ShardFetch>();
    fetch->ctx = fetchCtx;
    fetch->collector = collector;
    fetch->share = share;
    fetch->position = i;
    fetch->cid = shards[i].Cid;
    fetch->submit();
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
