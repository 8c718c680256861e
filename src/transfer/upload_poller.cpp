// The upload job's record: its chunking, its state and timers, its task record and progress, its
// building (new or from a stored task) and its closing. Reading the file is in
// upload_poller_file.cpp, the run (dispatcher, chunk workers and their retries) in
// upload_poller_run.cpp, the checkpoint in the upload_checkpoint files.
#include "src/transfer/upload_poller.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "lib/base/clock.h"
#include "lib/base/format.h"
#include "lib/base/workers.h"
#include "src/analytics/analytics.h"
#include "src/events/stream.h"
#include "src/localdb/tasks.h"
#include "src/monitoring/state.h"
#include "src/transfer/local_block_store.h"
#include "src/transfer/storage.h"
#include "src/transfer/stored.h"

namespace tolm::transfer {
namespace {

using task::TaskDesc;

// Rounds to two decimals by scaling with 100 first: 19000000 bytes are 18.1198 MiB and come out as
// 18.12. Used for log lines.
double megabytes(int64_t size) { return std::round(double(size) / 1024.0 / 1024.0 * 100.0) / 100.0; }

// Looks for the last dot in the file name alone, so a dot in a directory's name does not count.
// The dot is kept: "a.tar.gz" gives ".gz", a name without a dot gives an empty string, and
// ".profile" gives the whole name.
std::string fileExtension(const std::string& path) {
  const std::string base = std::filesystem::path(path).filename().string();
  auto dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

}  // namespace

std::chrono::system_clock::time_point changeTimeOf(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
}

// The constructor makes one timer for each of these labels, and the timer methods log and skip a
// label they do not find. A new timer therefore has to be named here before it can be started.
const std::vector<std::string>& uploadTimerLabels() {
  static const std::vector<std::string> labels = {
      "OverallUploadPoller", "NewInstantiation", "PrepareFileDag", "RestoreCheckpoint", "PeerSelection",
      "UploadHandlersInstantiation", "Launch", "ChunkUpload", "FileAggregation", "UploadThumbnail",
      "CreateOrUpdateBulkMutableRecords", "AsyncFileUploadUpdateMutable", "SavingCheckpoints", "ProgressUpdate"};
  return labels;
}

// Works with whole default chunks: 75 MiB holds 4 of them, so it keeps 18 MiB and gets 5 chunks,
// while 40 MiB holds 2 and is cut into 4 chunks of 10 MiB. A small size that 4 does not divide
// gets more than 4: 10 bytes give a chunk size of 2 and 5 chunks.
Chunking chunkingFor(int64_t size) {
  Chunking c;
  c.chunkSize = DefaultChunkSize;
  if (size / DefaultChunkSize < 4) {
    c.chunkSize = size / 4;
    // Sizes below 4 come to 0 in the division above. One byte is the least that keeps the division
    // below defined, here and in constructInitialUploadPoller.
    if (c.chunkSize == 0) c.chunkSize = 1;
  }
  // Rounds up, so a remainder gets a shorter chunk of its own. An empty file has no chunks but
  // still a chunk size of 1.
  c.numChunks = size == 0 ? 0 : (size + c.chunkSize - 1) / c.chunkSize;
  return c;
}

// Maps the chunk phase onto 3 to 98 percent: 5 of 10 chunks give 3 + 47.5, cut to 50. With no
// chunks there is nothing to divide by, and the figure of the mutable record step is returned.
int64_t computeChunkUploadProgress(int64_t done, int64_t n) {
  if (n <= 0) return task::TaskStepToProgress(task::StepMutableRecord);
  return int64_t(3.0 + double(done) * 95.0 / double(n));
}

bool chunkProgressDue(int64_t done, int64_t n) {
  if (n <= 100) return true;
  // With 1000 chunks the step is 1000 / 95 = 10, so each tenth chunk writes the progress; with 150
  // it is 1 and each chunk does. The last chunk is due only when the step divides n: at 1005
  // chunks it is not.
  return done % std::max<int64_t>(n / 95, 1) == 0;
}

std::string checkpointPath(const std::string& taskId) { return dataLocation() + "/uploadpoller/" + taskId; }

// ---- the job record ----

UploadPoller::UploadPoller(const base::Context& ctx) {
  auto [c, cancel] = base::withCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
  for (const auto& l : uploadTimerLabels()) timers_[l].Label = l;
}

// Releases only the handlers and the descriptor; removing the checkpoint and recording the last
// timings happen in Close(). Close() leaves the handler members set, so they are closed from here
// too, while the descriptor is already -1 by then.
UploadPoller::~UploadPoller() {
  std::vector<std::shared_ptr<UploadHandler>> handlers;
  {
    // The handlers are collected under the lock and closed after it is released, so that a close
    // that takes long, or reads the job's handler, does not meet a held peersMu_.
    std::lock_guard lock(peersMu_);
    if (handler_) handlers.push_back(handler_);
    for (auto& h : oldHandlers_) handlers.push_back(h);
  }
  for (auto& h : handlers) h->close();
  std::lock_guard lock(fileMu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void UploadPoller::insertActive(int64_t worker, workingChunkJob job) {
  std::lock_guard lock(activeMu_);
  // Keyed by worker: a worker has at most one entry, and its next chunk overwrites the previous
  // one.
  active_[worker] = job;
}
void UploadPoller::putBack(int64_t worker, runnableJob job) {
  // In RUNNABLE first: a checkpoint written in between lists the chunk twice, which a restore
  // takes as once, never nowhere.
  Runnable.PushBack(job);
  std::lock_guard lock(activeMu_);
  auto it = active_.find(worker);
  // The entry goes only if it still names this chunk; a worker already registered for another
  // chunk keeps its entry.
  if (it != active_.end() && it->second.ChunkIdx == job.ChunkIdx) active_.erase(it);
}
std::map<int64_t, workingChunkJob> UploadPoller::active() const {
  std::lock_guard lock(activeMu_);
  return active_;
}
void UploadPoller::insertSuccessful(int64_t chunk, resultChunkJob result) {
  std::lock_guard lock(successfulMu_);
  // Keyed by chunk index, so a chunk placed twice counts once and successfulLen() is the number of
  // distinct chunks done. A later result replaces the earlier one.
  successful_[chunk] = std::move(result);
}
std::map<int64_t, resultChunkJob> UploadPoller::successful() const {
  std::lock_guard lock(successfulMu_);
  return successful_;
}
size_t UploadPoller::successfulLen() const {
  std::lock_guard lock(successfulMu_);
  return successful_.size();
}

TaskDesc UploadPoller::task() const {
  std::lock_guard lock(taskMu_);
  return task_;
}
// The references hold only while `fn` runs. Metadata changes belong in the second argument:
// syncTaskMetadata() overwrites the task's own Metadata with a copy of it. The lock is recursive,
// so `fn` may call task() or step() on the same thread.
void UploadPoller::withTask(const std::function<void(TaskDesc&, task::FileUploadOrUpdateMetadata&)>& fn) {
  std::lock_guard lock(taskMu_);
  fn(task_, FileMetadata);
}
std::string UploadPoller::step() const {
  std::lock_guard lock(taskMu_);
  return task_.Step;
}
thumbnailInfo UploadPoller::thumbnail() const {
  std::lock_guard lock(taskMu_);
  return thumbnail_;
}
void UploadPoller::setThumbnail(thumbnailInfo t) {
  std::lock_guard lock(taskMu_);
  thumbnail_ = std::move(t);
}
std::shared_ptr<UploadHandler> UploadPoller::handler() const {
  std::lock_guard lock(peersMu_);
  return handler_;
}
// Hands out the shared object itself, not a copy; peersSnapshot() gives a copy that is the
// caller's own.
std::shared_ptr<tolmtypes::FinalPeersStruct> UploadPoller::peers() const {
  std::lock_guard lock(peersMu_);
  return peers_;
}
tolmtypes::FinalPeersStruct UploadPoller::peersSnapshot() const {
  std::shared_ptr<UploadHandler> h;
  std::shared_ptr<tolmtypes::FinalPeersStruct> p;
  {
    std::lock_guard lock(peersMu_);
    h = handler_;
    p = peers_;
  }
  // The handler's view wins once there is one; before that the selection itself is copied. Both
  // pointers were taken together under peersMu_, and the copying runs without it.
  if (h) return h->peersSnapshot();
  return p ? p->DeepCopy() : tolmtypes::FinalPeersStruct{};
}

// ---- timers ----

void UploadPoller::startTimer(std::initializer_list<std::string_view> labels) {
  std::lock_guard lock(timersMu_);
  for (auto l : labels) {
    auto it = timers_.find(std::string(l));
    if (it == timers_.end()) {
      log().Error(ctx_, "label ", l, " is not available for upload time StartTimer");
      continue;
    }
    // Only the start is set. Duration stays as it was, which is what lets cumulateTimer() add up
    // several spans.
    it->second.Start = std::chrono::system_clock::now();
  }
}

void UploadPoller::cumulateTimer(std::initializer_list<std::string_view> labels) {
  std::lock_guard lock(timersMu_);
  for (auto l : labels) {
    auto it = timers_.find(std::string(l));
    if (it == timers_.end()) {
      log().Error(ctx_, "label ", l, " is not available for upload time AddTimer");
      continue;
    }
    it->second.End = std::chrono::system_clock::now();
    // Adds the span since the last start: spans of 2 s and 1 s give 3 s, where endTimer() would
    // leave 1 s. Each call needs its own startTimer() before it, or the earlier span is counted
    // again.
    it->second.Duration += it->second.End - it->second.Start;
  }
}

void UploadPoller::endTimer(std::initializer_list<std::string_view> labels) {
  {
    // The lock ends with this block, before syncTaskMetadata() takes taskMu_, so the two are not
    // nested here.
    std::lock_guard lock(timersMu_);
    for (auto l : labels) {
      auto it = timers_.find(std::string(l));
      if (it == timers_.end()) {
        log().Error(ctx_, "label ", l, " is not available for upload time EndTimer");
        continue;
      }
      it->second.End = std::chrono::system_clock::now();
      // Replaces the duration instead of adding to it, so a timer that was cumulated loses its
      // total if it is ended here. Such timers go through updateTimerInMetaData().
      it->second.Duration = it->second.End - it->second.Start;
      const double s = std::chrono::duration<double>(it->second.Duration).count();
      log().Debug(ctx_, "Clock timer ", it->second.Label, " : ", std::round(s * 100) / 100, " s");
      // The analytics record gets the unrounded seconds; only the log line is rounded.
      event_.addTimeProfiling(it->second.Label, s);
    }
  }
  (void)syncTaskMetadata();
}

void UploadPoller::updateTimerInMetaData(std::initializer_list<std::string_view> labels) {
  {
    std::lock_guard lock(timersMu_);
    for (auto l : labels) {
      auto it = timers_.find(std::string(l));
      if (it == timers_.end()) {
        log().Error(ctx_, "label ", l, " is not available for upload time AddTimer");
        continue;
      }
      // Publishes the total as it stands, without reading the clock. A label that was never
      // started gives 0.
      event_.addTimeProfiling(it->second.Label,
                              std::round(std::chrono::duration<double>(it->second.Duration).count() * 100) / 100);
    }
  }
  (void)syncTaskMetadata();
}

std::map<std::string, ExecClock> UploadPoller::timers() const {
  std::lock_guard lock(timersMu_);
  return timers_;
}

// ---- the task record ----

base::Result<void> UploadPoller::syncTaskMetadata() {
  std::lock_guard lock(taskMu_);
  // An empty id stands for a job without a task. This is logged but is no error to the caller.
  if (task_.TaskId.empty()) {
    log().Error(ctx_, "task is nil cannot syncTaskMetadata");
    return base::ok();
  }
  // Has to come before the copy below, which would otherwise carry the analytics of the previous
  // sync.
  FileMetadata.UploadEvent = toStored(event_);
  // taskMu_ alone does not cover the records, which have their own lock; it is held shared just
  // for the copy, so that no record is added halfway through.
  std::shared_lock records(FileMetadata.mutableRecordsMutex.mu);
  task::FileUploadOrUpdateMetadata copy = FileMetadata;
  records.unlock();
  task_.Metadata = std::move(copy);
  return base::ok();
}

void UploadPoller::updateProgress(std::string_view step, int64_t progress) {
  startTimer({"ProgressUpdate"});
  // A cancelled job changes and stores nothing, so the task keeps the step and progress of its
  // last update.
  if (ctx_.done()) {
    log().Errorf(ctx_, "context canceled in UploadPoller: %s", *ctx_.err());
    return;
  }
  {
    std::lock_guard lock(taskMu_);
    if (task_.TaskId.empty()) {
      log().Error(ctx_, "task is nil cannot updateProgress");
      return;
    }
    // Within the chunk phase the shown progress never goes back (the per-block reports of a
    // small file run ahead of the per-chunk figure).
    const int64_t shown = task_.Step == task::StepChunkUpload ? task_.Progress : 0;
    // The shown progress had to be read first: from here on Step is the new step, and the old one
    // could no longer be told.
    task_.Step = std::string(step);
    task_.Progress = progress;
    if (step == task::StepPrepareFileDag || step == task::StepChunking || step == task::StepMutableRecord ||
        step == task::StepAsyncMutableUp) {
      task_.Status = std::string(task::TaskStatusInProgress);
    } else if (step == task::StepChunkUpload) {
      // Takes the highest of three figures. With 20 passed in, 45 already shown and 4 of 10 chunks
      // done (3 + 38 = 41), 45 stays. On entering the phase the shown figure is 0, so the chunks
      // already in SUCCESSFUL, as after a restore, set the floor.
      task_.Progress = std::max({progress, shown, computeChunkUploadProgress(int64_t(successfulLen()), NumChunks)});
      task_.Status = std::string(task::TaskStatusInProgress);
    } else if (step == task::StepSuccessful) {
      task_.Status = std::string(task::TaskStatusSuccessful);
      task_.FailReason = std::string(task::FailReasonNone);
      // A code left by an earlier run (a cancel, a failure) is not this run's outcome.
      task_.ErrorMessage.clear();
      if (!task_.TimeStamps.Executions.empty()) task_.TimeStamps.Executions.back().Succeeded = base::systemUnixSeconds();
      event_.TimeEnd = base::systemUnixSeconds();
      // Close() also reads this flag: it marks the job finished, so its checkpoint and thumbnail
      // block are removed.
      event_.Success = true;
      log().Debug(ctx_, "FILE_UPLOADED analytics event for task ", task_.TaskId);
      analytics::LogFileUploaded(event_);
    }
    log().Debug(ctx_, "UploadPoller Core Step:", task_.Step, " Progress: ", task_.Progress, "% Mode:",
                monitoring::GetStorageStatus(), " | Filesize: ", megabytes(FileSize), " MB | | FilePath:", FilePath);
  }
  (void)syncTaskMetadata();
  {
    // Stored after the sync, so that the saved record carries the current metadata, and under the
    // lock, so that the record does not change while it is written. A failed write is only logged
    // and the run goes on.
    std::lock_guard lock(taskMu_);
    if (auto saved = localdb::AddOrUpdateTask(task_.TaskId, task_); !saved) {
      log().Error(ctx_, "UploadPoller Core Error while updating task ", saved.error());
    }
  }
  cumulateTimer({"ProgressUpdate"});
}

// ---- building ----

base::Result<void> UploadPoller::withTaskDesc(TaskDesc t) {
  {
    std::lock_guard lock(taskMu_);
    task_ = std::move(t);
    TaskId = task_.TaskId;
    // Added before the metadata is checked, so a build that fails below still leaves an execution
    // entry. updateProgress() stamps the last entry on success.
    task_.TimeStamps.Executions.push_back(task::TaskExecutions{base::systemUnixSeconds(), 0, 0, 0});
    auto* m = task_.uploadMetadata();
    if (!m) return base::fail("could not convert to FileUploadOrUpdateMetadata task : " + task_.Type);
    task_.Step = std::string(task::StepStartUploadPoller);
    // The file name stands in for a missing path. If both are empty, NewUploadPoller() takes its
    // branch without a file.
    FilePath = m->FilePath.empty() ? m->FileName : m->FilePath;
    std::shared_lock records(m->mutableRecordsMutex.mu);
    FileMetadata = *m;
  }
  // Starts the analytics afresh for this run. It must come before constructInitialUploadPoller(),
  // which fills in size, strategy and chunk count.
  event_ = metrics::FileUploadEvent{};
  event_.TimeStart = base::systemUnixSeconds();
  return prepareMetaData();
}

// Expects withTaskDesc() to have run, since it reads TaskId and FilePath, and Runnable to be
// empty, since it only appends. The chunk size must be above 0 unless the size is 0.
base::Result<void> UploadPoller::constructInitialUploadPoller(int64_t size, int64_t chunkSize, int64_t workers) {
  FileSize = size;
  {
    std::lock_guard lock(taskMu_);
    FileMetadata.FileSize = size;
  }
  ChunkSize = chunkSize;
  const int64_t n = size == 0 ? 0 : (size + chunkSize - 1) / chunkSize;
  for (int64_t i = 0; i < n; ++i) Runnable.PushBack(runnableJob{i, 0, 0, 0});
  // Set before makeProgressQueue(), which copies it into the progress holder.
  NumChunks = n;
  if (n <= LowChunkCount) {
    IsLowChunkCount = true;
    makeProgressQueue(double(task::TaskStepToProgress(task::StepChunkUpload)));
  }
  // No more workers than chunks: 4 chunks on 16 cores run with 4 workers, and an empty file with
  // none.
  if (n < workers) {
    log().Info(ctx_, "UploadPoller Core default num of workers > num of chunks reducing number of workers from ", workers,
               " to ", n);
    workers = n;
  }
  NumWorkers = workers;
  event_.SizeBytes = size;
  event_.TaskID = TaskId;
  event_.Strategy = std::string(metrics::ChunkStrategyStatic);
  event_.FileExtension = fileExtension(FilePath);
  event_.NbChunks.store(n);
  // In another state the job is built without peers and this still succeeds; a failed selection
  // fails the build.
  if (monitoring::GetStorageStatus() == monitoring::READY) return peerSelection();
  return base::ok();
}

void UploadPoller::makeProgressQueue(double start) {
  progressHolder_ = std::make_shared<LowChunkProgressHandler>();
  progressHolder_->CurrentProgress = start;
  progressHolder_->NumChunks = NumChunks;
  progressQueue_ = std::make_shared<ProgressQueue>(100);
}

void UploadPoller::closeProgressQueue() {
  // The queue exists only for jobs of at most LowChunkCount chunks.
  if (progressQueue_) progressQueue_->close();
}

PollerBuild NewUploadPoller(const base::Context& ctx, TaskDesc t) {
  PollerBuild out;
  out.job = std::make_unique<UploadPoller>(ctx);
  UploadPoller& b = *out.job;
  // Moves the result out with the job in it, so the caller can still close a job whose build
  // failed. The move must be explicit, as the job is held by a unique_ptr and cannot be copied.
  auto fail = [&](base::Error e) {
    out.error = std::move(e);
    return std::move(out);
  };
  if (auto r = b.withTaskDesc(std::move(t)); !r) return fail(r.error());
  b.startTimer({"OverallUploadPoller", "NewInstantiation"});
  // 0 means not set; constructInitialUploadPoller() may still lower the number.
  if (b.NumWorkers == 0) b.NumWorkers = base::availableCores();
  if (!b.FilePath.empty()) {
    if (b.TaskId.empty()) return fail(base::Error("NewUploadPoller: taskId is not provided"));
    auto size = b.openFile(b.FilePath);
    if (!size) {
      log().Error(ctx, "UploadPoller Core NewUploadPoller openFile: ", size.error());
      return fail(size.error());
    }
    const Chunking c = chunkingFor(*size);
    if (auto r = b.constructInitialUploadPoller(*size, c.chunkSize, b.NumWorkers); !r) {
      log().Error(ctx, "UploadPoller Core NewUploadPoller constructInitialUploadPoller: ", r.error());
      return fail(r.error());
    }
    log().Info(ctx, "UploadPoller Core NewUploadPoller | Filesize: ", megabytes(*size), " MB | size of runnable queue: ",
               int64_t(b.Runnable.Len()), " | NumChunks: ", b.NumChunks, " | NumWorkers: ", b.NumWorkers, "| FilePath:",
               b.FilePath);
    b.endTimer({"NewInstantiation"});
    return out;
  }
  // Without a path there is no file to take the size from, so it must be set by now; 0 counts as
  // not given.
  if (b.FileSize == 0) return fail(base::Error("you must provide file size if you have not provided file path"));
  // The rule of at least 4 chunks is not applied on this branch: 20 MiB make 2 chunks here, but 4
  // when the file is opened by its path.
  if (b.ChunkSize == 0) b.ChunkSize = DefaultChunkSize;
  if (auto r = b.constructInitialUploadPoller(b.FileSize, b.ChunkSize, b.NumWorkers); !r) return fail(r.error());
  return out;
}

// ---- closing ----

void UploadPoller::removeSaveAndClearTmpStorage() {
  std::error_code ec;
  // With the error code overload nothing is thrown. False covers both a missing file and a failed
  // removal, and the code is not looked at, so both log the same line.
  if (!std::filesystem::remove(checkpointPath(TaskId), ec)) {
    log().Info(ctx_, "checkpoint save not found hence not deleted ", checkpointPath(TaskId));
  }
  // The outgoing-block directory is shared by the uploads that run side by side (and the helper
  // node's proxied chunks): each chunk attempt removes its own block files when it ends, placed or
  // failed, so nothing of this job is left there, and another job's files are not this one's to
  // remove. The control plane empties the directory of a previous process at start.
}

void UploadPoller::Close() {
  // A second call does nothing. The flag is a plain bool without a lock, so calls to Close() must
  // not overlap.
  if (closed_) return;
  closed_ = true;
  {
    // Held exclusively, so chunk reads that hold the file open under the shared lock end before
    // the descriptor is closed.
    std::lock_guard lock(fileMu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::vector<std::shared_ptr<UploadHandler>> handlers;
  {
    std::lock_guard lock(peersMu_);
    if (handler_) handlers.push_back(handler_);
    for (auto& h : oldHandlers_) handlers.push_back(h);
  }
  for (auto& h : handlers) CloseUploaderHandler(ctx_, h.get());
  TaskDesc t = task();
  // Only a success or a failure that cannot be retried ends the job for good. After a cancel or a
  // retriable failure the checkpoint and the thumbnail block stay for the next run of the task.
  const bool finished = event_.Success || (t.Status == task::TaskStatusFailed && t.FailReason == task::FailReasonNotRetriable);
  if (finished) {
    removeSaveAndClearTmpStorage();
    bool thumb = false;
    {
      std::lock_guard lock(taskMu_);
      thumb = FileMetadata.HasThumbnail;
    }
    if (thumb) {
      if (auto r = LocalBlockStore().RemoveBlockInBucket(ctx_, TmpTaskFilesBucket, TaskId); !r) {
        log().Debugf(ctx_, "%v error occured removing the thumnail from localblockstore", r.error());
      }
    }
  }
  // These last timings reach the task record in memory through syncTaskMetadata(); there is no
  // store to the local database after them here.
  endTimer({"OverallUploadPoller"});
  updateTimerInMetaData({"PeerSelection", "SavingCheckpoints", "ProgressUpdate"});
  log().Info(ctx_, "UploadPoller Core Close() dtor Step:", t.Step, " Filesize: ", FileSize, " NumChunks: ", NumChunks,
             " NumWorkers: ", NumWorkers, " FilePath: ", FilePath);
  log().Info(ctx_, "UploadPoller Core RUNNABLE size: ", int64_t(Runnable.Len()), " | SUCCESSFUL size: ", int64_t(successfulLen()));
  log().Debugf(ctx_, "UploadPoller Core with PROXY_IMPROVEMENT: finished uploading a file of size %d in (%d proxied blocks out of %d)",
               FileSize, event_.TotalNumberOfProxiedBlocks.load(), event_.TotalNumberOfBlocks.load());
}

}  // namespace tolm::transfer
