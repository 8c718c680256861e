#include "src/transfer/upload_poller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include "lib/base/clock.h"
#include "lib/base/format.h"
#include "lib/base/memory.h"
#include "lib/base/workers.h"
#include "src/analytics/analytics.h"
#include "src/events/stream.h"
#include "src/localdb/tasks.h"
#include "src/metrics/chunks.h"
#include "src/monitoring/state.h"
#include "src/contentnode/contribution/contribution.h"
#include "src/transfer/local_block_store.h"
#include "src/transfer/storage.h"
#include "src/transfer/stored.h"
#include "src/tasks/services.h"

namespace tolm::transfer {
namespace {

using task::TaskDesc;

double megabytes(int64_t size) { return std::round(double(size) / 1024.0 / 1024.0 * 100.0) / 100.0; }

std::string fileExtension(const std::string& path) {
  const std::string base = std::filesystem::path(path).filename().string();
  auto dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

// The chunk slots every running upload shares: one chunk in memory per slot, as many slots as
// processor cores, whatever the number of uploads that run side by side.
class ChunkSlots {
 public:
  // False when `ctx` ends first.
  bool take(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    while (taken_ >= limit()) {
      if (ctx.done()) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    ++taken_;
    return true;
  }
  void give() {
    std::lock_guard lock(mu_);
    --taken_;
    cv_.notify_one();
  }

 private:
  static int64_t limit() { return std::max<int64_t>(base::availableCores(), 1); }
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t taken_ = 0;  // guarded by mu_
};

ChunkSlots& chunkSlots() {
  static ChunkSlots slots;
  return slots;
}

}  // namespace

std::chrono::system_clock::time_point changeTimeOf(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
}

const std::vector<std::string>& uploadTimerLabels() {
  static const std::vector<std::string> labels = {
      "OverallUploadPoller", "NewInstantiation", "PrepareFileDag", "RestoreCheckpoint", "PeerSelection",
      "UploadHandlersInstantiation", "Launch", "ChunkUpload", "FileAggregation", "UploadThumbnail",
      "CreateOrUpdateBulkMutableRecords", "AsyncFileUploadUpdateMutable", "SavingCheckpoints", "ProgressUpdate"};
  return labels;
}

Chunking chunkingFor(int64_t size) {
  Chunking c;
  c.chunkSize = DefaultChunkSize;
  if (size / DefaultChunkSize < 4) {
    c.chunkSize = size / 4;
    if (c.chunkSize == 0) c.chunkSize = 1;
  }
  c.numChunks = size == 0 ? 0 : (size + c.chunkSize - 1) / c.chunkSize;
  return c;
}

int64_t computeChunkUploadProgress(int64_t done, int64_t n) {
  if (n <= 0) return task::TaskStepToProgress(task::StepMutableRecord);
  return int64_t(3.0 + double(done) * 95.0 / double(n));
}

bool chunkProgressDue(int64_t done, int64_t n) {
  if (n <= 100) return true;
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

UploadPoller::~UploadPoller() {
  std::vector<std::shared_ptr<UploadHandler>> handlers;
  {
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
  active_[worker] = job;
}
void UploadPoller::putBack(int64_t worker, runnableJob job) {
  // In RUNNABLE first: a checkpoint written in between lists the chunk twice, which a restore
  // takes as once, never nowhere.
  Runnable.PushBack(job);
  std::lock_guard lock(activeMu_);
  auto it = active_.find(worker);
  if (it != active_.end() && it->second.ChunkIdx == job.ChunkIdx) active_.erase(it);
}
std::map<int64_t, workingChunkJob> UploadPoller::active() const {
  std::lock_guard lock(activeMu_);
  return active_;
}
void UploadPoller::insertSuccessful(int64_t chunk, resultChunkJob result) {
  std::lock_guard lock(successfulMu_);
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
  if (h) return h->peersSnapshot();
  return p ? p->DeepCopy() : tolmtypes::FinalPeersStruct{};
}

bool UploadPoller::hasProgressQueue() const { return progressQueue_ != nullptr; }

// ---- timers ----

void UploadPoller::startTimer(std::initializer_list<std::string_view> labels) {
  std::lock_guard lock(timersMu_);
  for (auto l : labels) {
    auto it = timers_.find(std::string(l));
    if (it == timers_.end()) {
      log().Error(ctx_, "label ", l, " is not available for upload time StartTimer");
      continue;
    }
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
    it->second.Duration += it->second.End - it->second.Start;
  }
}

void UploadPoller::endTimer(std::initializer_list<std::string_view> labels) {
  {
    std::lock_guard lock(timersMu_);
    for (auto l : labels) {
      auto it = timers_.find(std::string(l));
      if (it == timers_.end()) {
        log().Error(ctx_, "label ", l, " is not available for upload time EndTimer");
        continue;
      }
      it->second.End = std::chrono::system_clock::now();
      it->second.Duration = it->second.End - it->second.Start;
      const double s = std::chrono::duration<double>(it->second.Duration).count();
      log().Debug(ctx_, "Clock timer ", it->second.Label, " : ", std::round(s * 100) / 100, " s");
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
  if (task_.TaskId.empty()) {
    log().Error(ctx_, "task is nil cannot syncTaskMetadata");
    return base::ok();
  }
  FileMetadata.UploadEvent = toStored(event_);
  std::shared_lock records(FileMetadata.mutableRecordsMutex.mu);
  task::FileUploadOrUpdateMetadata copy = FileMetadata;
  records.unlock();
  task_.Metadata = std::move(copy);
  return base::ok();
}

void UploadPoller::updateProgress(std::string_view step, int64_t progress) {
  startTimer({"ProgressUpdate"});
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
    task_.Step = std::string(step);
    task_.Progress = progress;
    if (step == task::StepPrepareFileDag || step == task::StepChunking || step == task::StepMutableRecord ||
        step == task::StepAsyncMutableUp) {
      task_.Status = std::string(task::TaskStatusInProgress);
    } else if (step == task::StepChunkUpload) {
      task_.Progress = std::max({progress, shown, computeChunkUploadProgress(int64_t(successfulLen()), NumChunks)});
      task_.Status = std::string(task::TaskStatusInProgress);
    } else if (step == task::StepSuccessful) {
      task_.Status = std::string(task::TaskStatusSuccessful);
      task_.FailReason = std::string(task::FailReasonNone);
      // A code left by an earlier run (a cancel, a failure) is not this run's outcome.
      task_.ErrorMessage.clear();
      if (!task_.TimeStamps.Executions.empty()) task_.TimeStamps.Executions.back().Succeeded = base::systemUnixSeconds();
      event_.TimeEnd = base::systemUnixSeconds();
      event_.Success = true;
      log().Debug(ctx_, "FILE_UPLOADED analytics event for task ", task_.TaskId);
      analytics::LogFileUploaded(event_);
    }
    log().Debug(ctx_, "UploadPoller Core Step:", task_.Step, " Progress: ", task_.Progress, "% Mode:",
                monitoring::GetStorageStatus(), " | Filesize: ", megabytes(FileSize), " MB | | FilePath:", FilePath);
  }
  (void)syncTaskMetadata();
  {
    std::lock_guard lock(taskMu_);
    if (auto saved = localdb::AddOrUpdateTask(task_.TaskId, task_); !saved) {
      log().Error(ctx_, "UploadPoller Core Error while updating task ", saved.error());
    }
  }
  cumulateTimer({"ProgressUpdate"});
}

// ---- the file ----

base::Result<int64_t> UploadPoller::openFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    log().Error(ctx_, "UploadPoller Core checking file error:", std::string(std::strerror(errno)));
    return std::unexpected(task::ErrFileError);
  }
  if (!S_ISREG(st.st_mode)) {
    // A FIFO or a device would hang or never end the reads.
    log().Error(ctx_, "UploadPoller Core checking file error:", path, " is not a regular file");
    return std::unexpected(task::ErrFileError);
  }
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (ModTime && *ModTime != mtime) {
    log().Infof(ctx_, "UploadPoller Core dropping the checkpoint of task %s: the modification time of %s changed since it was saved",
                TaskId, path);
    std::error_code ec;
    std::filesystem::remove(checkpointPath(TaskId), ec);
    return base::fail(base::sprintf(
        "modified datetimes are different between actual file datetime and recorded save file datetime %v != %v",
        std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count(),
        std::chrono::duration_cast<std::chrono::nanoseconds>(ModTime->time_since_epoch()).count()));
  }
  if (!ModTime) ModTime = mtime;
  const auto ctime = changeTimeOf(st);
  if (ChangeTime && *ChangeTime != ctime) {
    log().Infof(ctx_, "UploadPoller Core dropping the checkpoint of task %s: %s was changed since it was saved", TaskId, path);
    std::error_code ec;
    std::filesystem::remove(checkpointPath(TaskId), ec);
    return std::unexpected(ErrFileChanged);
  }
  if (!ChangeTime) ChangeTime = ctime;
  const int64_t size = int64_t(st.st_size);
  if (size > MaxFileSize) return std::unexpected(task::ErrFileSizeTooLarge);
  {
    std::lock_guard lock(fileMu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return base::fail("open " + path + ": " + std::strerror(errno));
    struct stat opened {};
    if (::fstat(fd_, &opened) == 0) {
      fileDev_ = opened.st_dev;
      fileIno_ = opened.st_ino;
    }
  }
  int64_t needed = size;
  bool update = false;
  std::string fileMid;
  {
    std::lock_guard lock(taskMu_);
    update = FileMetadata.IsUpdate;
    fileMid = FileMetadata.FileMid;
  }
  if (update) {
    auto current = mutablelayer::GetMutableRecord(ctx_, fileMid, CipheredReadKey);
    if (!current) {
      log().Error(ctx_, "UploadPoller Core cannot read the record of the updated file: ", current.error());
      return std::unexpected(current.error());
    }
    needed = size - current->Size;
  }
  if (needed > 0 && !contribution::UserCanUpload(ctx_, uint64_t(needed))) return std::unexpected(task::ErrNotEnoughSpace);
  return size;
}

bool UploadPoller::fileGone() {
  struct stat st {};
  if (::stat(FilePath.c_str(), &st) == 0) return false;
  log().Error(ctx_, "UploadPoller Core checking file error:", std::string(std::strerror(errno)));
  return true;
}

base::Result<std::vector<uint8_t>> UploadPoller::retrieveChunkContent(int64_t offset) {
  std::vector<uint8_t> out = base::largeBuffer(size_t(std::max<int64_t>(ChunkSize, 0)));
  size_t got = 0;
  {
    std::shared_lock lock(fileMu_);
    if (fd_ < 0) return base::fail("the file is not open");
    while (got < out.size()) {
      const ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, off_t(offset + int64_t(got)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::fail(std::string("read: ") + std::strerror(errno));
      }
      if (n == 0) break;
      got += size_t(n);
    }
  }
  // Checked after the read: a write before or during it shows in the size or modification time.
  if (auto unchanged = checkFileUnchanged(); !unchanged) return std::unexpected(unchanged.error());
  out.resize(got);
  if (got == 0) return base::fail("EOF");
  return out;
}

base::Result<void> UploadPoller::checkFileUnchanged() {
  dev_t dev = 0;
  ino_t ino = 0;
  {
    std::shared_lock lock(fileMu_);
    if (fd_ < 0) return base::ok();  // nothing was read from a file
    dev = fileDev_;
    ino = fileIno_;
  }
  struct stat st {};
  if (::stat(FilePath.c_str(), &st) != 0) {
    log().Error(ctx_, "UploadPoller Core checking file error:", std::string(std::strerror(errno)));
    return std::unexpected(task::ErrFileError);
  }
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  std::string why;
  if (st.st_dev != dev || st.st_ino != ino) {
    why = "another file now has its path";
  } else if (int64_t(st.st_size) != FileSize) {
    why = base::sprintf("its size went from %d to %d bytes", FileSize, int64_t(st.st_size));
  } else if (ModTime && mtime != *ModTime) {
    why = "its modification time changed";
  } else if (ChangeTime && changeTimeOf(st) != *ChangeTime) {
    // A same-size rewrite whose modification time was put back.
    why = "its change time moved";
  }
  if (why.empty()) return base::ok();
  log().Errorf(ctx_, "UploadPoller Core the file %s changed during its upload (%s): the upload stops", FilePath, why);
  return std::unexpected(ErrFileChanged);
}

std::optional<base::Error> UploadPoller::stoppedBy() const {
  std::lock_guard lock(taskMu_);
  return stoppedBy_;
}

// ---- building ----

base::Result<void> UploadPoller::withTaskDesc(TaskDesc t) {
  {
    std::lock_guard lock(taskMu_);
    task_ = std::move(t);
    TaskId = task_.TaskId;
    task_.TimeStamps.Executions.push_back(task::TaskExecutions{base::systemUnixSeconds(), 0, 0, 0});
    auto* m = task_.uploadMetadata();
    if (!m) return base::fail("could not convert to FileUploadOrUpdateMetadata task : " + task_.Type);
    task_.Step = std::string(task::StepStartUploadPoller);
    FilePath = m->FilePath.empty() ? m->FileName : m->FilePath;
    std::shared_lock records(m->mutableRecordsMutex.mu);
    FileMetadata = *m;
  }
  event_ = metrics::FileUploadEvent{};
  event_.TimeStart = base::systemUnixSeconds();
  return prepareMetaData();
}

base::Result<void> UploadPoller::constructInitialUploadPoller(int64_t size, int64_t chunkSize, int64_t workers) {
  FileSize = size;
  {
    std::lock_guard lock(taskMu_);
    FileMetadata.FileSize = size;
  }
  ChunkSize = chunkSize;
  const int64_t n = size == 0 ? 0 : (size + chunkSize - 1) / chunkSize;
  for (int64_t i = 0; i < n; ++i) Runnable.PushBack(runnableJob{i, 0, 0, 0});
  NumChunks = n;
  if (n <= LowChunkCount) {
    IsLowChunkCount = true;
    makeProgressQueue(double(task::TaskStepToProgress(task::StepChunkUpload)));
  }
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
  if (progressQueue_) progressQueue_->close();
}

PollerBuild NewUploadPoller(const base::Context& ctx, TaskDesc t) {
  PollerBuild out;
  out.job = std::make_unique<UploadPoller>(ctx);
  UploadPoller& b = *out.job;
  auto fail = [&](base::Error e) {
    out.error = std::move(e);
    return std::move(out);
  };
  if (auto r = b.withTaskDesc(std::move(t)); !r) return fail(r.error());
  b.startTimer({"OverallUploadPoller", "NewInstantiation"});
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
  if (b.FileSize == 0) return fail(base::Error("you must provide file size if you have not provided file path"));
  if (b.ChunkSize == 0) b.ChunkSize = DefaultChunkSize;
  if (auto r = b.constructInitialUploadPoller(b.FileSize, b.ChunkSize, b.NumWorkers); !r) return fail(r.error());
  return out;
}

// ---- closing ----

void UploadPoller::removeSaveAndClearTmpStorage() {
  std::error_code ec;
  if (!std::filesystem::remove(checkpointPath(TaskId), ec)) {
    log().Info(ctx_, "checkpoint save not found hence not deleted ", checkpointPath(TaskId));
  }
  // The outgoing-block directory is shared by the uploads that run side by side (and the helper
  // node's proxied chunks): each chunk attempt removes its own block files when it ends, placed or
  // failed, so nothing of this job is left there, and another job's files are not this one's to
  // remove. The control plane empties the directory of a previous process at start.
}

void UploadPoller::Close() {
  if (closed_) return;
  closed_ = true;
  {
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
  endTimer({"OverallUploadPoller"});
  updateTimerInMetaData({"PeerSelection", "SavingCheckpoints", "ProgressUpdate"});
  log().Info(ctx_, "UploadPoller Core Close() dtor Step:", t.Step, " Filesize: ", FileSize, " NumChunks: ", NumChunks,
             " NumWorkers: ", NumWorkers, " FilePath: ", FilePath);
  log().Info(ctx_, "UploadPoller Core RUNNABLE size: ", int64_t(Runnable.Len()), " | SUCCESSFUL size: ", int64_t(successfulLen()));
  log().Debugf(ctx_, "UploadPoller Core with PROXY_IMPROVEMENT: finished uploading a file of size %d in (%d proxied blocks out of %d)",
               FileSize, event_.TotalNumberOfProxiedBlocks.load(), event_.TotalNumberOfBlocks.load());
}

// ---- the run ----

void UploadPoller::dispatcher() {
  while (successfulLen() < size_t(NumChunks)) {
    if (Runnable.Len() == 0) {
      if (ctx_.done()) {
        log().Errorf(ctx_, "context error probably cancelled task %s", *ctx_.err());
        results_->close();
        return;
      }
      (void)ctx_.waitFor(DispatcherPoll);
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
    if (!chunkSlots().take(ctx_)) {
      log().Errorf(ctx_, "context error probably cancelled task %s", *ctx_.err());
      putBack(worker, runnableJob{job.ChunkIdx, job.Status, job.ChunkFailureCount, 0});
      return;
    }
    const auto started = std::chrono::steady_clock::now();
    auto result = chunkJob(*this, job);
    chunkSlots().give();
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
      if (job.ChunkFailureCount < MaxChunkAttempts - 1) {
        log().Error(ctx_, "UploadPoller Core Worker: failure on chunk idx:", job.ChunkIdx,
                    " which is reput back in RUNNABLE. err:", result.error().text());
        continue;
      }
      log().Error(ctx_, "UploadPoller Core Worker: too many failures for chunk idx:", job.ChunkIdx, " ", result.error().text());
      {
        std::lock_guard lock(taskMu_);
        task_.ErrorMessage = std::string(task::CodeAgentContextCancellation);
      }
      if (auto registry = tasks::TaskCancelRegistry()) registry->CloseTaskByTaskID(ctx_, TaskId);
      cancel_();
      continue;
    }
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
  if (NumChunks > 0) {
    for (int64_t w = 0; w < NumWorkers; ++w) workers.emplace_back([this, w, &chunkJob] { processJob(w, chunkJob); });
  }
  startTimer({"ChunkUpload"});
  // The chunk phase shows its first step before the first chunk is done.
  if (successfulLen() == 0 && NumChunks > 0) updateProgress(task::StepChunkUpload, 3);
  std::thread dispatch;
  if (NumChunks > 0) dispatch = std::thread([this] { dispatcher(); });
  struct Join {
    UploadPoller& b;
    std::thread& d;
    std::vector<std::thread>& w;
    ~Join() {
      if (d.joinable()) d.join();
      b.handOver_->close();
      for (auto& t : w) t.join();
      // A chunk handed over as its taker gave up on the cancelled run is still the queue's: it
      // goes back to RUNNABLE, or the checkpoint would hold it nowhere.
      runnableJob left;
      while (b.handOver_->tryPop(left) == PopStatus::Item) b.Runnable.PushFront(left);
    }
  } joinAll{*this, dispatch, workers};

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
