/*
 * Runs an upload task from the queue and turns its outcome into the stored task state. ExecuteTask
 * tries to restore a job from its checkpoint, builds and prepares a new one if that fails, then
 * launches it and sorts a launch error by kind. Failures before the launch go through one helper
 * that also closes the job; after that point a scope guard closes it. Both failTask and cancelTask
 * end in finish, which stamps and stores the task. Once launched, the job's own copy of the task
 * is the one to change, reached through withTask.
 */
#include "src/transfer/upload_manager.h"

#include <filesystem>

#include "lib/base/clock.h"
#include "src/analytics/analytics.h"
#include "src/events/stream.h"
#include "src/localdb/tasks.h"
#include "src/metrics/timing.h"
#include "src/p2p/storage/instruments.h"
#include "src/transfer/file_async.h"
#include "src/transfer/storage.h"
#include "src/transfer/upload_poller.h"

namespace tolm::transfer {
namespace {

using task::TaskDesc;

void finish(const base::Context& ctx, TaskDesc& t, std::string_view status, std::string_view reason, std::string_view message) {
  if (t.TimeStamps.Executions.empty()) {
    log().Error(ctx, "cannot set the execution timestamp for the task failure");
  } else {
    // Only the latest execution is stamped, and a cancellation uses the same Failed field: of
    // three executions, the first two keep their times.
    t.TimeStamps.Executions.back().Failed = base::systemUnixSeconds();
  }
  t.Status = std::string(status);
  t.FailReason = std::string(reason);
  t.ErrorMessage = std::string(message);
  (void)localdb::AddOrUpdateTask(t.TaskId, t);
}

// The init failure table; the job is closed afterwards.
base::Error handleErrorsInUploadPollerInit(const base::Context& ctx, UploadPoller* job, TaskDesc& t, const base::Error& err,
                                           std::string_view code) {
  // The job may hold a newer copy of the task than the caller, so that one is taken before the
  // failure is written. When the build produced no job, the caller's copy is used.
  if (job) job->withTask([&](TaskDesc& jt, task::FileUploadOrUpdateMetadata&) { t = jt; });
  if (err.is(task::ErrNotEnoughPeers)) {
    log().Errorf(ctx, "UploadPoller Handler NewUploadPoller RETRIABLE error: %s", err);
    failTask(ctx, t, task::FailReasonRetriable, err.text());
  } else if (err.is(task::ErrFileSizeTooLarge) || err.is(task::ErrNotEnoughSpace)) {
    log().Errorf(ctx, "UploadPoller Handler NewUploadPoller TOO_MANY_RETRIES error: %s", err);
    // Stores the fixed text of the matched error instead of err's own, so the task's message is
    // the same whatever detail err carries; the detail goes to the log.
    const std::string text = err.is(task::ErrFileSizeTooLarge) ? task::ErrFileSizeTooLarge.text() : task::ErrNotEnoughSpace.text();
    failTask(ctx, t, task::FailReasonTooManyRetries, text);
  } else {
    log().Errorf(ctx, "UploadPoller Handler NewUploadPoller NOT_RETRIABLE error: %s", err);
    failTask(ctx, t, task::FailReasonNotRetriable, code);
  }
  if (job) {
    // Copies the outcome back so that the job's task agrees with the stored one before the job is
    // closed.
    job->withTask([&](TaskDesc& jt, task::FileUploadOrUpdateMetadata&) {
      jt.Status = t.Status;
      jt.FailReason = t.FailReason;
      jt.ErrorMessage = t.ErrorMessage;
    });
    job->Close();
  }
  return err;
}

}  // namespace

void failTask(const base::Context& ctx, TaskDesc& t, std::string_view reason, std::string_view message) {
  finish(ctx, t, task::TaskStatusFailed, reason, message);
}

void cancelTask(const base::Context& ctx, TaskDesc& t, std::string_view reason, std::string_view message) {
  finish(ctx, t, task::TaskStatusCanceled, reason, message);
}

base::Result<void> UploadPollerHandler::PrepareTask(const base::Context& ctx, TaskDesc t, std::span<const uint8_t> thumbnail,
                                                    std::span<const uint8_t> readKey) {
  // A task without upload metadata is refused before anything is prepared or stored. The task is
  // stored only once the preparation has succeeded.
  auto* m = t.uploadMetadata();
  if (!m) return base::fail("could not execute task - incorrect type : " + t.Type);
  if (auto r = AsyncPrepareCreateFile(ctx, t.TaskId, *m, thumbnail, readKey); !r) return r;
  return localdb::AddOrUpdateTask(t.TaskId, t);
}

base::Result<void> UploadPollerHandler::ExecuteTask(const base::Context& ctx, TaskDesc t) {
  p2p::storage::CounterInc("function_call_count", {"UploadPollerHandler.ExecuteTask", "false"});
  metrics::FunctionTiming timing("UploadPollerHandler.ExecuteTask");
  const std::string id = t.TaskId;
  // Declared before the job, so it is destroyed last: the job is closed and freed first, then the
  // registry entry is released. It also covers the early returns below.
  struct Release {
    const base::Context& ctx;
    const std::string& id;
    ~Release() {
      if (auto r = tasks::TaskCancelRegistry()) r->CloseTaskByTaskID(ctx, id);
    }
  } release{ctx, id};
  if (ctx.done()) {
    log().Errorf(ctx, "UploadPoller Handler ExecuteTask: context error probably cancelled task %s", *ctx.err());
    return std::unexpected(*ctx.err());
  }
  t.Status = std::string(task::TaskStatusInProgress);
  (void)events::Send(t);

  // Any restore error, whatever its cause, leads to a new build. Only a new job gets its file DAG
  // prepared here; a restored one goes straight to Launch.
  PollerBuild built = RestoreUploadPoller(ctx, id);
  if (built.error) {
    built = NewUploadPoller(ctx, t);
    if (built.error) {
      return std::unexpected(handleErrorsInUploadPollerInit(ctx, built.job.get(), t, *built.error, task::CodeUploadPollerInstantiation));
    }
    if (auto r = built.job->prepareFileDagDesc(); !r) {
      return std::unexpected(handleErrorsInUploadPollerInit(ctx, built.job.get(), t, r.error(), task::CodePrepareFileDagFailure));
    }
  }
  UploadPoller& job = *built.job;
  // Declared after built, so Close runs while the job still exists. The init failures above have
  // returned by now and closed their job themselves.
  struct CloseJob {
    UploadPoller& j;
    ~CloseJob() { j.Close(); }
  } closeJob{job};

  auto launched = job.Launch(chunkJobWorkDefault, fileAggregationDefault);
  if (launched) {
    p2p::storage::CounterInc("function_call_count", {"UploadPollerHandler.ExecuteTask", "true"});
    return base::ok();
  }
  const base::Error& err = launched.error();
  // Read once, so that the analytics and the branches below agree even if the pause state changes
  // meanwhile. During a pause no failure event is sent.
  const bool paused = tasks::tasksPaused();
  if (!paused) {
    job.event().TimeEnd = base::systemUnixSeconds();
    job.event().Success = false;
    job.event().FailureReason = err.text();
    log().Debug(ctx, "FILE_UPLOADED analytics event (failed) for task ", id);
    analytics::LogFileUploaded(job.event());
  }
  // The specific errors are tested before the cancelled context further down, so they keep their
  // own outcome even if the context is done as well.
  if (err.is(task::ErrCreateMutableRecordsFailure)) {
    job.withTask([&](TaskDesc& jt, task::FileUploadOrUpdateMetadata&) { failTask(ctx, jt, task::FailReasonNotRetriable, task::CodeCreateMutableRecordsFailure); });
    log().Errorf(ctx, "UploadPoller CreateOrUpdateBulkMutableRecords error: %s", err);
    return std::unexpected(err);
  }
  if (err.is(ErrLocalDiskFull)) {
    // The chunks placed so far stay valid: the checkpoint is kept for the run after room is made.
    (void)job.Save();
    log().Errorf(ctx, "UploadPoller Launch failure: the disk of the data location is full (%s), task %s", err, id);
    if (!paused) {
      (void)job.syncTaskMetadata();
      job.withTask([&](TaskDesc& jt, task::FileUploadOrUpdateMetadata&) {
        failTask(ctx, jt, task::FailReasonRetriable, ErrLocalDiskFull.text());
      });
    }
    return std::unexpected(err);
  }
  if (err.is(ErrCommitTargetNotLive)) {
    // The folder went to the trash or was deleted while the file uploaded: no run can link it.
    std::error_code ec;
    // The error_code overload does not throw, so a checkpoint that was never written is no
    // problem. The paused flag is not consulted here: the task fails even during a pause.
    std::filesystem::remove(checkpointPath(id), ec);
    log().Errorf(ctx, "UploadPoller Launch failure: the folder of task %s is in the trash or deleted: %s", id, err);
    (void)job.syncTaskMetadata();
    job.withTask([&](TaskDesc& jt, task::FileUploadOrUpdateMetadata&) { failTask(ctx, jt, task::FailReasonNotRetriable, err.text()); });
    return std::unexpected(err);
  }
  if (err.is(ErrFileChanged)) {
    // What was placed belongs to another version of the file: nothing of this run is kept.
    std::error_code ec;
    // This branch returns before the general Save below; a checkpoint written now would let the
    // next run restore blocks of the old content.
    std::filesystem::remove(checkpointPath(id), ec);
    log().Errorf(ctx, "UploadPoller Launch failure: the file changed during the upload of task %s, it starts over at its next run", id);
    if (!paused) {
      (void)job.syncTaskMetadata();
      job.withTask([&](TaskDesc& jt, task::FileUploadOrUpdateMetadata&) { failTask(ctx, jt, task::FailReasonRetriable, err.text()); });
    }
    return std::unexpected(err);
  }
  (void)job.Save();
  // A done context has three possible causes, told apart in order: the run stopped itself, the
  // agent stopped it, or, when neither left a trace, the user cancelled.
  if (job.context().done()) {
    log().Errorf(ctx, "UploadPoller Launch cancellation: task execution was canceled [%s] - %s", id, err);
    if (!paused) {
      (void)job.syncTaskMetadata();
      const auto stopped = job.stoppedBy();
      job.withTask([&](TaskDesc& jt, task::FileUploadOrUpdateMetadata&) {
        if (stopped) {
          // A chunk failed every attempt: the run cancelled itself, and the task names why.
          failTask(ctx, jt, task::FailReasonRetriable, failureCode(*stopped));
        } else if (jt.ErrorMessage == task::CodeAgentContextCancellation) {
          // The message already on the job's task is the only sign of an agent stop, so it must be
          // read before failTask or cancelTask overwrites it. The task stays retriable.
          failTask(ctx, jt, task::FailReasonRetriable, task::CodeAgentContextCancellation);
        } else {
          cancelTask(ctx, jt, task::FailReasonUserCancel, task::CodeUserContextCancellation);
        }
      });
    }
    return std::unexpected(err);
  }
  // Takes every launch error not matched above while the context is still live, not only those the
  // log text names. Save has been attempted already, so the next run can try to resume.
  log().Errorf(ctx, "UploadPoller Launch failure impossible to update mutable content due to error %s", err);
  if (!paused) {
    (void)job.syncTaskMetadata();
    job.withTask([&](TaskDesc& jt, task::FileUploadOrUpdateMetadata&) { failTask(ctx, jt, task::FailReasonRetriable, err.text()); });
  }
  return std::unexpected(err);
}

}  // namespace tolm::transfer
