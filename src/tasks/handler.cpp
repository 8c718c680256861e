#include "src/tasks/handler.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "lib/base/clock.h"
#include "src/localdb/store.h"
#include "src/localdb/tasks.h"
#include "src/misc/identity/activity.h"
#include "src/misc/logger.h"
#include "src/monitoring/state.h"
#include "src/tasks/services.h"

namespace tolm::tasks {
namespace {

using task::TaskDesc;

const misc::TolmEventLogger& log() {
  static const misc::TolmEventLogger l = misc::GenerateTolmLogger("agent:tasks");
  return l;
}

double nowSeconds() {
  return std::chrono::duration<double>(base::clock().now().time_since_epoch()).count();
}

std::string wholeNumber(double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.0f", std::round(v));
  return buf;
}

// The text member of `payload` whose name equals `name` ignoring case; empty when absent or not text.
std::string textIgnoringCase(const nlohmann::json& payload, std::string_view name) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::string want = lower(name);
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    if (lower(it.key()) == want) return it.value().is_string() ? it.value().get<std::string>() : std::string();
  }
  return {};
}

base::Result<std::string> requiredText(const nlohmann::json& payload, const char* name) {
  auto it = payload.find(name);
  if (it == payload.end() || !it->is_string()) {
    return std::unexpected(base::Error::withCause(std::string("invalid task payload: \"") + name + "\" must be a text",
                                                  ErrInvalidTaskPayload));
  }
  return it->get<std::string>();
}

bool isFinished(const std::string& status) {
  return status == task::TaskStatusSuccessful || status == task::TaskStatusFailed ||
         status == task::TaskStatusCanceled;
}

// Calls `fn(registry)` when a cancel registry is installed.
template <typename Fn>
void withRegistry(Fn&& fn) {
  if (auto r = TaskCancelRegistry()) fn(*r);
}

std::mutex handlerMu;
std::shared_ptr<TaskHandlerInterface> handler;  // guarded by handlerMu

}  // namespace

// ---- the queue's operations ----

base::Result<TaskDesc> TaskHandlerImpl::CancelTask(const base::Context&, const std::string&, const std::string&) {
  return TaskDesc{};
}

void TaskHandlerImpl::RetryFailedTrasks(const base::Context&) {}

base::Result<TaskDesc> TaskHandlerImpl::CreateTask(const base::Context& ctx, TaskDesc t,
                                                   std::span<const uint8_t> thumbnail,
                                                   std::span<const uint8_t> readKey) {
  base::Context taskCtx = ctx;
  withRegistry([&](TaskCancelRegistryInterface& r) { taskCtx = r.RetrieveCancelFuncFromContext(ctx, t.TaskId).first; });
  // Only this creation's handle is released: the queue may already run the task (it is stored
  // before the creation ends) under a handle of its own, which closing by id would cancel.
  struct Release {
    const base::Context& ctx;
    std::string id;
    const base::Context& taskCtx;
    ~Release() {
      withRegistry([&](TaskCancelRegistryInterface& r) { r.ReleaseTaskContext(ctx, id, taskCtx); });
    }
  } release{ctx, t.TaskId, taskCtx};

  bool update = t.Type == task::TaskTypeFileUpdate;
  if (!update && t.Type != task::TaskTypeFileUpload) return t;

  auto payload = nlohmann::json::parse(t.Payload, nullptr, false);
  if (payload.is_discarded() || !payload.is_object()) {
    base::Error err(payload.is_discarded() ? "invalid JSON in the task payload" : "the task payload is not a JSON object");
    log().Errorf(ctx, "[%s] - Task prepare for upload file errored : %s", t.TaskId, err);
    return std::unexpected(err);
  }

  task::FileUploadOrUpdateMetadata m;
  for (const char* name : {"createDate", "updateDate", "accessDate"}) {
    auto it = payload.find(name);
    if (it != payload.end() && it->is_number()) m.FileDates[name] = wholeNumber(it->get<double>());
  }
  auto parent = requiredText(payload, "parentMid");
  if (!parent) return std::unexpected(parent.error());
  m.ParentMid = *parent;
  m.FilePath = textIgnoringCase(payload, "filePath");
  if (update) {
    auto mid = requiredText(payload, "mid");
    if (!mid) return std::unexpected(mid.error());
    m.IsUpdate = true;
    m.FileMid = *mid;
  } else {
    m.FileName = textIgnoringCase(payload, "filename");
  }
  t.Metadata = std::move(m);

  auto manager = TaskManager();
  base::Result<void> prepared =
      manager ? manager->PrepareTask(taskCtx, t, thumbnail, readKey) : base::fail("no task manager installed");
  if (prepared) return t;

  log().Error(ctx, "PrepareTask NOT_RETRIABLE error", prepared.error());
  t.Status = task::TaskStatusFailed;
  t.FailReason = task::FailReasonNotRetriable;
  t.ErrorMessage = task::CodePrepareTaskFailure;
  (void)localdb::AddOrUpdateTask(t.TaskId, t);
  return std::unexpected(prepared.error());
}

base::Result<std::vector<TaskDesc>> TaskHandlerImpl::GetTasks(const base::Context& ctx) {
  auto all = localdb::GetAllTasks();
  std::map<std::string, int> counts;
  for (const auto& t : *all) ++counts[t.Status];
  log().Debug(ctx, "GetTasks: ", static_cast<int64_t>(all->size()), " total tasks. ", counts);
  return all;
}

base::Result<TaskDesc> TaskHandlerImpl::GetTaskByID(const base::Context&, const std::string& id) {
  auto t = localdb::GetTask(id);
  if (!t) return t;
  if (t->TaskId.empty()) return std::unexpected(localdb::ErrKeyNotFound);
  return t;
}

base::Result<TaskDesc> TaskHandlerImpl::RetryTask(const base::Context& ctx, const std::string& id,
                                                  const std::string& token) {
  auto found = localdb::GetTask(id);
  if (!found || found->TaskId.empty()) return std::unexpected(localdb::ErrKeyNotFoundInBucket);
  TaskDesc t = std::move(*found);
  if (!isRetriable(ctx, t)) return std::unexpected(ErrNotAFailedTask);
  t.Status = task::TaskStatusPending;
  t.Progress = 0;
  t.FailReason = task::FailReasonNone;
  t.UserJWT = token;  // in memory only
  auto saved = localdb::AddOrUpdateTask(t.TaskId, t);
  if (!saved) return std::unexpected(saved.error());
  return t;
}

base::Result<void> TaskHandlerImpl::DeleteTaskById(const base::Context&, const std::string& id) {
  auto found = localdb::GetTask(id);
  if (!found || found->TaskId.empty()) return base::fail(localdb::ErrKeyNotFoundInBucket);
  if (!isFinished(found->Status)) return base::fail(ErrNotAllowed);
  return localdb::RemoveTask(true, *found);
}

base::Result<void> TaskHandlerImpl::DeleteCompletedTasks(const base::Context&) {
  auto all = localdb::GetAllTasks();
  for (const auto& t : *all) {
    if (t.Status != task::TaskStatusSuccessful) continue;
    if (auto r = localdb::RemoveTask(false, t); !r) return r;
  }
  localdb::cache().Reload(localdb::currentTaskBucket());
  return base::ok();
}

base::Result<void> TaskHandlerImpl::PauseAllTasks(const base::Context& ctx) {
  setTasksPaused(true);
  auto all = localdb::GetAllTasks();
  for (const auto& t : *all) {
    if (t.Status != task::TaskStatusInProgress) continue;
    withRegistry([&](TaskCancelRegistryInterface& r) { r.PauseTask(ctx, t); });
  }
  return base::ok();
}

base::Result<void> TaskHandlerImpl::UnpauseAllTasks(const base::Context&) {
  setTasksPaused(false);
  return base::ok();
}

// ---- the loop ----

void ReinitialiseOngoingTasks(const base::Context& ctx) {
  auto all = localdb::GetAllTasks();
  for (auto t : *all) {
    if (t.Status != task::TaskStatusInProgress) continue;
    log().Infof(ctx, "Task %s was still in progress -> setting the status to FAILED", t.TaskId);
    t.Status = task::TaskStatusFailed;
    (void)localdb::AddOrUpdateTask(t.TaskId, t);
  }
}

bool isRetriable(const base::Context&, TaskDesc& t) {
  if (t.Status == task::TaskStatusCanceled) return true;
  if (t.Status != task::TaskStatusFailed) return false;
  if (t.FailReason == task::FailReasonNotRetriable) return false;
  if (t.uploadMetadata()) return true;
  t.FailReason = task::FailReasonNotRetriable;
  (void)localdb::AddOrUpdateTask(t.TaskId, t);
  return false;
}

bool shouldRetryTask(const base::Context&, TaskDesc& t) {
  if (t.Status != task::TaskStatusFailed) return false;
  if (t.TimeStamps.Executions.empty()) return true;
  double now = nowSeconds();
  bool young = now - static_cast<double>(t.TimeStamps.Submitted) <= static_cast<double>(GiveUpAgeSeconds);
  if (young || t.NbTentatives < GiveUpAttempts) {
    double backoff = 10.0 * static_cast<double>(int64_t{1} << std::min<int64_t>(std::max<int64_t>(t.NbTentatives, 0), 5));
    double since = now - static_cast<double>(t.TimeStamps.Executions.back().Failed);
    return since > backoff;
  }
  if (t.FailReason == task::FailReasonTooManyRetries && t.ErrorMessage == task::CodeTooManyRetries) return false;
  t.FailReason = task::FailReasonTooManyRetries;
  t.ErrorMessage = task::CodeTooManyRetries;
  (void)localdb::AddOrUpdateTask(t.TaskId, t);
  return false;
}

void RetryFailedTasks(const base::Context& ctx) {
  auto failed = localdb::GetFailedTask();
  if (!failed || failed->empty()) return;
  for (auto t : *failed) {
    if (!isRetriable(ctx, t) || !shouldRetryTask(ctx, t)) continue;
    log().Infof(ctx, "Retrying Failed Task: %s", t.TaskId);
    t.Status = task::TaskStatusPending;
    t.Progress = 0;
    t.FailReason = task::FailReasonNone;
    t.NbTentatives += 1;
    (void)localdb::AddOrUpdateTask(t.TaskId, t);
  }
}

void runLoopRound(const base::Context& ctx) {
  if (tasksPaused()) return;
  std::string status = monitoring::GetStorageStatus();
  if (status != monitoring::READY && status != monitoring::READY_LIMITED) return;
  auto next = localdb::GetNextPendingTask();
  if (!next) {
    log().Errorf(ctx, "Could not get next task : %s", next.error());
    return;
  }
  if (next->TaskId.empty()) {
    RetryFailedTasks(ctx);
    return;
  }
  TaskDesc t = std::move(*next);
  log().Debug(ctx, "Found a task to handle. task type:", t.Type);
  base::Context taskCtx = ctx;
  withRegistry([&](TaskCancelRegistryInterface& r) { taskCtx = r.RetrieveCancelFuncFromContext(ctx, t.TaskId).first; });
  misc::StartActivity(t.TaskId);
  bool update = t.Type == task::TaskTypeFileUpdate;
  if (!update && t.Type != task::TaskTypeFileUpload) {
    log().Error(ctx, "Task type not recognized: " + t.Type);
    // A task this loop cannot run would block the queue for good: it is failed for good instead.
    t.Status = task::TaskStatusFailed;
    t.FailReason = task::FailReasonNotRetriable;
    (void)localdb::AddOrUpdateTask(t.TaskId, t);
    withRegistry([&](TaskCancelRegistryInterface& r) { r.CloseTaskByTaskID(ctx, t.TaskId); });
  } else {
    const char* word = update ? "update" : "upload";
    log().Infof(ctx, "[%s] - Starting Async process for %s file", t.TaskId, word);
    base::Context runCtx = taskCtx.withValue(std::string(misc::kTraceIdKey), t.TaskId);
    auto manager = TaskManager();
    std::string id = t.TaskId;
    auto result = manager ? manager->ExecuteTask(runCtx, std::move(t)) : base::fail("no task manager installed");
    if (!result) {
      log().Errorf(ctx, "[%s] - Async process for %s file errored : %s", id, word, result.error());
    } else {
      log().Infof(ctx, "[%s] - Async process for %s file done", id, word);
    }
    misc::CompleteActivity(id);
    return;
  }
  misc::CompleteActivity(t.TaskId);
}

void TaskHandlerImpl::ExecuteNextTask(const base::Context& ctx) {
  // Wait for the user id and the account id.
  while (!ctx.done()) {
    if (!localdb::currentUserId().empty() && !currentUserAccountId().empty()) break;
    base::clock().sleepFor(ctx, LoopPeriod);
  }
  if (ctx.done()) return;
  // Tasks queued before the user id was known belong to this user: they move into the user's bucket.
  if (auto moved = localdb::MoveOldTasksToUserBucket(); !moved) {
    log().Error(ctx, "cannot move the tasks queued before sign-in: ", moved.error());
  }
  ReinitialiseOngoingTasks(ctx);
  base::clock().sleepFor(ctx, LoopPeriod);
  while (!ctx.done()) {
    runLoopRound(ctx);
    base::clock().sleepFor(ctx, LoopPeriod);
  }
}

TaskHandlerInterface& TaskHandler() {
  std::lock_guard lock(handlerMu);
  if (!handler) handler = std::make_shared<TaskHandlerImpl>();
  return *handler;
}

void installTaskHandler(std::shared_ptr<TaskHandlerInterface> h) {
  std::lock_guard lock(handlerMu);
  handler = std::move(h);
}

}  // namespace tolm::tasks
