// The upload job's run: a dispatcher hands the RUNNABLE chunks to the lanes of NumWorkers chunk
// workers, each lane reading and coding a chunk only while it holds a coding turn and one of the
// process's chunk slots, the next chunks being coded while the shards of those before travel
// (CodingTurns); a failed chunk goes back to RUNNABLE until its MaxChunkAttempts-th failure cancels
// the task, and a changed file or a full disk stops the whole run. While chunks fail the task names
// the wait ("waiting for peers: not_enough_peers", "retrying a chunk after: ..."); a run whose
// chunks find too few peers, none placed, for peerShortageBound() stops there. The results come
// back to the chunk phase (checkpointed every SaveEvery chunks), then the thumbnail and the
// aggregation follow (Launch).
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/memory.h"
#include "lib/base/workers.h"
#include "src/config/state.h"
#include "src/events/stream.h"
#include "src/localdb/tasks.h"
#include "src/metrics/chunks.h"
#include "src/transfer/storage.h"
#include "src/transfer/upload_poller.h"
#include "src/tasks/services.h"

namespace tolm::transfer {
namespace {

// The chunk slots every running upload shares: one chunk in memory per slot, as many slots as
// processor cores, whatever the number of uploads that run side by side. A chunk holds its slot
// while it is read, coded and written into shard files; its shards then travel to the peers without
// it (giveChunkSlotBack), the number of chunks in flight being bounded by each upload's lanes
// (lanesFor: half as many again as its workers). The large buffers a chunk leaves for
// reuse stay with the slots: the worker that gives a slot back hands them to the next that takes
// one. Once no slot has been taken for KeptChunkBuffersIdle, a thread of the slots frees those
// buffers: an idle node holds none.
class ChunkSlots {
 public:
  ~ChunkSlots() {
    if (releaser_.joinable()) {
      releaser_.request_stop();
      releaser_.join();
    }
  }
  // False when `ctx` ends first.
  bool take(const base::Context& ctx) {
    base::KeptBuffers buffers;
    {
      std::unique_lock lock(mu_);
      while (taken_ >= limit()) {
        if (ctx.done()) return false;
        cv_.wait_for(lock, std::chrono::milliseconds(20));
      }
      ++taken_;
      if (!kept_.empty()) {
        buffers = std::move(kept_.back());
        kept_.pop_back();
      }
      idle_.notify_all();
    }
    base::keepBuffers(std::move(buffers));
    return true;
  }
  void give() {
    base::KeptBuffers buffers = base::takeKeptBuffers();
    std::lock_guard lock(mu_);
    --taken_;
    if (!buffers.empty() && int64_t(kept_.size()) < limit()) kept_.push_back(std::move(buffers));
    if (taken_ == 0) {
      ++idleSpell_;
      if (!kept_.empty() && !releaser_.joinable()) releaser_ = std::jthread([this](std::stop_token st) { releaseWhenIdle(st); });
      idle_.notify_all();
    }
    cv_.notify_one();
  }
  std::pair<size_t, uint64_t> keptSetsAndReleases() {
    std::lock_guard lock(mu_);
    return {kept_.size(), releases_};
  }

 private:
  static int64_t limit() { return std::max<int64_t>(base::availableCores(), 1); }
  void releaseWhenIdle(const std::stop_token& st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (!idle_.wait(lock, st, [&] { return taken_ == 0 && !kept_.empty(); })) return;
      const uint64_t spell = idleSpell_;
      // A slot taken, or taken and given back, within the wait: the spell starts again.
      if (idle_.wait_for(lock, st, KeptChunkBuffersIdle, [&] { return taken_ > 0 || idleSpell_ != spell; })) continue;
      if (st.stop_requested()) return;
      std::vector<base::KeptBuffers> freed = std::move(kept_);
      kept_.clear();
      ++releases_;
      lock.unlock();
      freed.clear();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable_any idle_;     // the releaser's: slots taken, idle spells begun
  int64_t taken_ = 0;                    // guarded by mu_
  uint64_t idleSpell_ = 0;               // guarded by mu_: counts the moments no slot is taken
  uint64_t releases_ = 0;                // guarded by mu_
  std::vector<base::KeptBuffers> kept_;  // guarded by mu_: at most one set a slot
  std::jthread releaser_;                // started under mu_ at the first buffers kept
};

ChunkSlots& chunkSlots() {
  static ChunkSlots slots;
  return slots;
}

// Whether this thread (a chunk worker) holds a chunk slot.
thread_local bool holdsChunkSlot = false;

// The run's coding turns: NumWorkers of them, one a chunk worker. The run has more lanes than
// workers, each one chunk at a time: a lane codes its chunk only while it holds a turn, and gives
// the turn back with its chunk slot once the chunk is in its shard files (or, when the attempt
// failed before, once its failure is dealt with). Another lane then codes the next chunk while the
// first waits for its shards' acknowledgements: NumWorkers chunks are coded at once at most, and
// the lanes beyond them bound the chunks whose shards are in flight meanwhile (the shard bytes
// that the upload streams hold grow with them).
class CodingTurns {
 public:
  explicit CodingTurns(int64_t turns) : free_(turns) {}
  // False when `ctx` ends first (then also when a turn is free).
  bool take(const base::Context& ctx) {
    auto wake = ctx.onDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0 || ctx.done(); });
    if (ctx.done()) return false;
    --free_;
    return true;
  }
  void give() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t free_;  // guarded by mu_
};

// Lanes of a run of `workers` workers: one more for every second worker (rounded up), never more
// than the chunks.
int64_t lanesFor(int64_t workers, int64_t chunks) {
  return std::max(workers, std::min(workers + (workers + 1) / 2, chunks));
}

// The coding turn this thread (a lane) holds, or null.
thread_local CodingTurns* heldTurn = nullptr;
thread_local CodingTurns* laneTurns = nullptr;  // the turns of this lane's run

void giveTurnBack() {
  if (CodingTurns* t = std::exchange(heldTurn, nullptr)) t->give();
}

}  // namespace

std::string failureCode(const base::Error& e) {
  const base::Error* first = &e;
  while (first->cause()) first = first->cause();
  return first->text();
}

std::pair<size_t, uint64_t> keptChunkBuffers() { return chunkSlots().keptSetsAndReleases(); }

std::chrono::milliseconds peerShortageBound() {
  const int64_t timeout = config::AgentConfig().PeerSelectionTimeout.value_or(config::kDefaultPeerSelectionTimeout);
  return std::chrono::milliseconds(MaxChunkAttempts * timeout * 1200);
}

namespace {

std::string waitText(const base::Error& e) {
  if (e.is(task::ErrNotEnoughPeers)) return "waiting for peers: " + failureCode(e);
  return "retrying a chunk after: " + failureCode(e);
}

}  // namespace

bool UploadPoller::waitAfterFailure(const base::Error& e) {
  const auto now = std::chrono::steady_clock::now();
  (void)syncTaskMetadata();  // the record is stored whole
  std::lock_guard lock(taskMu_);
  bool outlasted = false;
  if (e.is(task::ErrNotEnoughPeers)) {
    if (!shortSince_) shortSince_ = now;
    outlasted = now - *shortSince_ >= peerShortageBound();
  }
  if (outlasted || ctx_.done() || stoppedBy_) return outlasted;
  task_.ErrorMessage = waitText(e);
  showsWait_ = true;
  if (auto saved = localdb::AddOrUpdateTask(task_.TaskId, task_); !saved) {
    log().Error(ctx_, "UploadPoller Core Error while updating task ", saved.error());
  }
  return false;
}

void UploadPoller::endWait() {
  {
    std::lock_guard lock(taskMu_);
    shortSince_.reset();
    if (!showsWait_) return;
  }
  (void)syncTaskMetadata();
  std::lock_guard lock(taskMu_);
  if (!showsWait_ || stoppedBy_) return;
  showsWait_ = false;
  task_.ErrorMessage.clear();
  if (ctx_.done()) return;
  if (auto saved = localdb::AddOrUpdateTask(task_.TaskId, task_); !saved) {
    log().Error(ctx_, "UploadPoller Core Error while updating task ", saved.error());
  }
}

std::optional<base::Error> UploadPoller::stoppedBy() const {
  std::lock_guard lock(taskMu_);
  return stoppedBy_;
}

// ---- the run ----

void UploadPoller::giveChunkSlotBack() {
  if (!holdsChunkSlot) return;
  holdsChunkSlot = false;
  chunkSlots().give();
  giveTurnBack();
}

void UploadPoller::dispatcher(const base::Context& phase) {
  while (successfulLen() < size_t(NumChunks)) {
    if (Runnable.Len() == 0) {
      if (ctx_.done()) {
        log().Errorf(ctx_, "context error probably cancelled task %s", *ctx_.err());
        results_->close();
        return;
      }
      // The chunk phase ends `phase` as it ends: it takes no chunk any more, and the upload does
      // not wait out the rest of the pause.
      if (phase.waitFor(DispatcherPoll) && !ctx_.done()) break;
      continue;
    }
    runnableJob job = Runnable.PopFront();
    if (!handOver_->push(job, ctx_)) {
      // The run is cancelled: keep the chunk for the checkpoint and end the result stream.
      Runnable.PushFront(job);
      results_->close();
      return;
    }
    log().Debug(ctx_, "UploadPoller Core RUNNABLE sending chunk job: #", job.ChunkIdx, "/", NumChunks,
                " total chunks (failures:", int64_t(job.ChunkFailureCount), ")");
  }
  log().Debug(ctx_, "Closing dispatcher channel");
  handOver_->close();
}

void UploadPoller::processJob(int64_t worker, const ChunkJob& chunkJob) {
  log().Debug(ctx_, "UploadPoller Core: spawning chunk worker #", worker, "/", NumWorkers);
  // The worker's chunk, compressed chunk and shard buffers serve its next chunk again.
  base::ReusedLargeBuffers reuse;
  for (;;) {
    runnableJob job;
    if (handOver_->pop(job, ctx_) != PopStatus::Item) {
      log().Debug(ctx_, "channel dispatcher looks closed processJob ended for worker #", worker);
      return;
    }
    insertActive(worker, workingChunkJob{job.ChunkIdx, job.ChunkFailureCount});
    log().Debug(ctx_, "UploadPoller Core ACTIVE workerID:", worker, "/", NumWorkers, " takes job ChunkIdx:", job.ChunkIdx,
                " (failures:", int64_t(job.ChunkFailureCount), ")");
    // A failed attempt keeps its turn until its failure is dealt with below: a run it stops
    // starts no other chunk meanwhile.
    struct TurnBack {
      ~TurnBack() { giveTurnBack(); }
    } turnBack;
    const bool turn = !laneTurns || laneTurns->take(ctx_);
    if (turn) heldTurn = laneTurns;
    if (!turn || !chunkSlots().take(ctx_)) {
      log().Errorf(ctx_, "context error probably cancelled task %s", *ctx_.err());
      putBack(worker, runnableJob{job.ChunkIdx, job.Status, job.ChunkFailureCount, 0});
      return;
    }
    holdsChunkSlot = true;
    const auto started = std::chrono::steady_clock::now();
    auto result = chunkJob(*this, job);
    if (holdsChunkSlot) {
      holdsChunkSlot = false;
      chunkSlots().give();
    }
    const metrics::Seconds took = std::chrono::steady_clock::now() - started;
    if (ctx_.done()) {
      log().Errorf(ctx_, "context error probably cancelled task %s", *ctx_.err());
      if (!result) putBack(worker, runnableJob{job.ChunkIdx, 1, int8_t(job.ChunkFailureCount + 1), 0});
      return;
    }
    if (!result && (result.error().is(ErrFileChanged) || result.error().is(ErrLocalDiskFull))) {
      // Another attempt would read the new content into the old file, or meet the same full
      // disk: the whole run stops.
      metrics::UploadChunkMetrics().LogFail(took);
      putBack(worker, runnableJob{job.ChunkIdx, 1, job.ChunkFailureCount, 0});
      {
        std::lock_guard lock(taskMu_);
        if (!stoppedBy_) stoppedBy_ = result.error();
      }
      cancel_();
      return;
    }
    if (!result) {
      metrics::UploadChunkMetrics().LogFail(took);
      FailureCount.fetch_add(1);
      putBack(worker, runnableJob{job.ChunkIdx, 1, int8_t(job.ChunkFailureCount + 1), 0});
      const bool outlasted = waitAfterFailure(result.error());
      if (job.ChunkFailureCount < MaxChunkAttempts - 1 && !outlasted) {
        log().Error(ctx_, "UploadPoller Core Worker: failure on chunk idx:", job.ChunkIdx,
                    " which is reput back in RUNNABLE. err:", result.error().text());
        continue;
      }
      if (outlasted) {
        log().Error(ctx_, "UploadPoller Core Worker: no chunk placed and too few peers for ",
                    std::chrono::duration_cast<std::chrono::seconds>(peerShortageBound()).count(), " s, chunk idx:",
                    job.ChunkIdx, " ", result.error().text());
      }
      log().Error(ctx_, "UploadPoller Core Worker: too many failures for chunk idx:", job.ChunkIdx, " ", result.error().text());
      {
        // The task names what failed, not the cancellation that follows.
        std::lock_guard lock(taskMu_);
        if (!stoppedBy_) stoppedBy_ = result.error();
        task_.ErrorMessage = failureCode(*stoppedBy_);
        showsWait_ = false;  // the failure, not a wait: a chunk placed meanwhile keeps it
      }
      if (auto registry = tasks::TaskCancelRegistry()) registry->CloseTaskByTaskID(ctx_, TaskId);
      cancel_();
      continue;
    }
    endWait();
    metrics::UploadChunkMetrics().LogSuccess(took, metrics::ChunkBytes(uint64_t(std::max<int64_t>(result->ChunkCidDescSize, 0))));
    if (!results_->push(*result, ctx_)) return;
  }
}

base::Result<void> UploadPoller::runChunkPhase(const ChunkJob& chunkJob) {
  const std::string current = step();
  if (task::IsBeforeStep(current, task::StepChunking)) {
    updateProgress(task::StepChunking, 2);
    log().Debug(ctx_, "UploadPoller Core Start chunking first time");
  } else {
    log().Debug(ctx_, "UploadPoller Core Resume Chunk upload");
  }
  std::thread listener;
  if (IsLowChunkCount && progressQueue_) {
    listener = std::thread([this, q = progressQueue_] {
      std::map<std::string, int64_t> report;
      while (q->pop(report, base::Context::background()) == PopStatus::Item) {
        std::lock_guard lock(taskMu_);
        const int64_t shown = task_.Step == task::StepChunkUpload ? task_.Progress : 0;
        task_.Status = std::string(task::TaskStatusInProgress);
        task_.Step = std::string(task::StepChunkUpload);
        task_.Progress = std::max(shown, report["completed"]);
        (void)events::Send(task_);
      }
    });
  }
  struct ListenerStop {
    UploadPoller& b;
    std::thread& t;
    ~ListenerStop() {
      b.closeProgressQueue();
      if (t.joinable()) t.join();
    }
  } stopListener{*this, listener};

  if (ctx_.done()) {
    log().Errorf(ctx_, "context error probably cancelled task %s", *ctx_.err());
    return std::unexpected(*ctx_.err());
  }
  handOver_ = std::make_unique<BlockingQueue<runnableJob>>(0);
  results_ = std::make_unique<BlockingQueue<resultChunkJob>>(0);
  std::vector<std::thread> workers;
  // Each lane has an ACTIVE entry of its own (its number).
  CodingTurns turns(std::max<int64_t>(NumWorkers, 1));
  if (NumChunks > 0) {
    for (int64_t lane = 0; lane < lanesFor(NumWorkers, NumChunks); ++lane) {
      workers.emplace_back([this, lane, &turns, &chunkJob] {
        laneTurns = &turns;
        processJob(lane, chunkJob);
        laneTurns = nullptr;
      });
    }
  }
  startTimer({"ChunkUpload"});
  // The chunk phase shows its first step before the first chunk is done.
  if (successfulLen() == 0 && NumChunks > 0) updateProgress(task::StepChunkUpload, 3);
  auto [phase, endPhase] = base::withCancel(ctx_);
  std::thread dispatch;
  if (NumChunks > 0) dispatch = std::thread([this, phase = phase] { dispatcher(phase); });
  struct Join {
    UploadPoller& b;
    std::thread& d;
    std::vector<std::thread>& w;
    const base::CancelFunc& endPhase;
    ~Join() {
      endPhase();
      if (d.joinable()) d.join();
      b.handOver_->close();
      for (auto& t : w) t.join();
      // A chunk handed over as its taker gave up on the cancelled run is still the queue's: it
      // goes back to RUNNABLE, or the checkpoint would hold it nowhere.
      runnableJob left;
      while (b.handOver_->tryPop(left) == PopStatus::Item) b.Runnable.PushFront(left);
    }
  } joinAll{*this, dispatch, workers, endPhase};

  bool cancelledAfterResult = false;
  while (successfulLen() < size_t(NumChunks)) {
    resultChunkJob r;
    if (results_->pop(r, ctx_) != PopStatus::Item) break;
    insertSuccessful(r.ChunkIdx, r);
    const int64_t done = int64_t(successfulLen());
    log().Debug(ctx_, "UploadPoller Core SUCCESSFUL receiving chunk: #", r.ChunkIdx, "/", NumChunks, " total chunks");
    if (chunkProgressDue(done, NumChunks)) updateProgress(task::StepChunkUpload, 3);
    if (done % SaveEvery == 0) (void)Save();
    if (ctx_.done()) {
      log().Errorf(ctx_, "context error probably cancelled task %s", *ctx_.err());
      cancelledAfterResult = true;
      break;
    }
  }
  if (auto stopped = stoppedBy()) return std::unexpected(*stopped);
  if (cancelledAfterResult) return std::unexpected(*ctx_.err());
  log().Info(ctx_, "UploadPoller: all chunks have been uploaded");
  if (auto t = uploadThumbnail(); !t) log().Errorf(ctx_, "%v error occured while uploading of thumbnail", t.error());
  (void)syncTaskMetadata();
  if (auto h = handler()) CloseUploaderHandler(ctx_, h.get());
  return base::ok();
}

base::Result<void> UploadPoller::Launch(const ChunkJob& chunkJob, const Aggregation& aggregation) {
  log().Info(ctx_, "UploadPoller Core Launch() FilePath:", FilePath);
  startTimer({"Launch"});
  if (fileGone()) return std::unexpected(task::ErrFileError);
  if (task::IsBeforeStep(step(), task::StepChunkUpload)) {
    if (auto r = runChunkPhase(chunkJob); !r) return r;
  } else {
    log().Debug(ctx_, "UploadPoller Core Restore will ommit the chunking part because it has been done already");
  }
  if (ctx_.done()) {
    log().Errorf(ctx_, "context error probably cancelled task %s", *ctx_.err());
    return std::unexpected(*ctx_.err());
  }
  if (task::IsBeforeStep(step(), task::StepMutableRecord)) {
    closeProgressQueue();
    updateProgress(task::StepMutableRecord, 98);
  }
  endTimer({"ChunkUpload"});
  if (fileGone()) return std::unexpected(task::ErrFileError);
  // The last look before the records make the upload visible.
  if (auto unchanged = checkFileUnchanged(); !unchanged) return unchanged;
  if (auto r = aggregation(*this); !r) return r;
  if (fileGone()) return std::unexpected(task::ErrFileError);
  (void)syncTaskMetadata();
  updateProgress(task::StepSuccessful, 100);
  endTimer({"Launch"});
  return base::ok();
}

}  // namespace tolm::transfer
