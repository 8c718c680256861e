#include "src/tasks/handler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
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

// The first member of `payload`, in key order, whose name equals `name` ignoring case and whose
// value is a text; empty when there is none. The route that admits a task reads its payload by the
// same rule: {"FILEPATH":1,"filePath":"/abs"} names "/abs" to both.
std::string textIgnoringCase(const nlohmann::json& payload, std::string_view name) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::string want = lower(name);
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    if (it.value().is_string() && lower(it.key()) == want) return it.value().get<std::string>();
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

std::mutex runningMu;
std::set<std::string> running;  // guarded by runningMu: tasks whose run has not returned

// The oldest "PENDING" task that is not running; an empty task when there is none. Fails when
// the tasks cannot be read.
base::Result<TaskDesc> nextWaitingTask() {
  // Read under the lock: a run stores its outcome before it leaves the set, so a task is seen
  // either running or with that outcome, never as waiting again between the two.
  std::lock_guard lock(runningMu);
  auto all = localdb::GetAllTasks();
  if (!all) return std::unexpected(all.error());
  for (auto& t : *all) {
    if (t.Status == task::TaskStatusPending && !running.count(t.TaskId)) return std::move(t);
  }
  return TaskDesc{};
}

// Runs the task to its end in the caller's activity (registered as running meanwhile).
void runTask(const base::Context& ctx, TaskDesc t) {
  const std::string id = t.TaskId;
  struct Done {
    const std::string& id;
    ~Done() {
      std::lock_guard lock(runningMu);
      running.erase(id);
    }
  } done{id};
  log().Debug(ctx, "Found a task to handle. task type:", t.Type);
  base::Context taskCtx = ctx;
  withRegistry([&](TaskCancelRegistryInterface& r) { taskCtx = r.RetrieveCancelFuncFromContext(ctx, id).first; });
  misc::StartActivity(id);
  bool update = t.Type == task::TaskTypeFileUpdate;
  if (!update && t.Type != task::TaskTypeFileUpload) {
    log().Error(ctx, "Task type not recognized: " + t.Type);
    // A task this loop cannot run would block the queue for good: it is failed for good instead.
    t.Status = task::TaskStatusFailed;
    t.FailReason = task::FailReasonNotRetriable;
    (void)localdb::AddOrUpdateTask(id, t);
    withRegistry([&](TaskCancelRegistryInterface& r) { r.CloseTaskByTaskID(ctx, id); });
    misc::CompleteActivity(id);
    return;
  }
  const char* word = update ? "update" : "upload";
  log().Infof(ctx, "[%s] - Starting Async process for %s file", id, word);
  base::Context runCtx = taskCtx.withValue(std::string(misc::kTraceIdKey), id);
  auto manager = TaskManager();
  auto result = manager ? manager->ExecuteTask(runCtx, std::move(t)) : base::fail("no task manager installed");
  if (!result) {
    log().Errorf(ctx, "[%s] - Async process for %s file errored : %s", id, word, result.error());
  } else {
    log().Infof(ctx, "[%s] - Async process for %s file done", id, word);
  }
  misc::CompleteActivity(id);
}

// Whether the loop may start tasks now (not paused, storage ready).
bool mayStartTasks() {
  if (tasksPaused()) return false;
  std::string status = monitoring::GetStorageStatus();
  return status == monitoring::READY || status == monitoring::READY_LIMITED;
}

// Takes the task for a run (false when it runs already).
bool claim(const std::string& id) {
  std::lock_guard lock(runningMu);
  return running.insert(id).second;
}

}  // namespace

std::vector<std::string> runningTasks() {
  std::lock_guard lock(runningMu);
  return {running.begin(), running.end()};
}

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
  const std::vector<std::string> runs = runningTasks();
  for (const auto& t : *all) {
    // A run that has not stored its first step yet still reads "PENDING".
    const bool isRunning = std::find(runs.begin(), runs.end(), t.TaskId) != runs.end();
    if (t.Status != task::TaskStatusInProgress && !(isRunning && t.Status == task::TaskStatusPending)) continue;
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

namespace {

// The next waiting task, claimed for a run; none when nothing waits (failed tasks are then
// queued again for a later round), on a read error, or when another run took it.
std::optional<TaskDesc> claimNextTask(const base::Context& ctx) {
  auto next = nextWaitingTask();
  if (!next) {
    log().Errorf(ctx, "Could not get next task : %s", next.error());
    return std::nullopt;
  }
  if (next->TaskId.empty()) {
    RetryFailedTasks(ctx);
    return std::nullopt;
  }
  if (!claim(next->TaskId)) return std::nullopt;
  return std::move(*next);
}

}  // namespace

void runLoopRound(const base::Context& ctx) {
  if (!mayStartTasks()) return;
  if (auto next = claimNextTask(ctx)) runTask(ctx, std::move(*next));
}

namespace {

// The loop's runs, each on a thread of its own; joined when the loop ends.
class Runs {
 public:
  ~Runs() { joinAll(); }
  // Starts the waiting tasks while fewer than MaxRunningTasks run; retries failed ones when none
  // is waiting.
  void startRound(const base::Context& ctx) {
    reap();
    if (!mayStartTasks()) return;
    while (runningCount() < MaxRunningTasks && !ctx.done()) {
      auto next = claimNextTask(ctx);
      if (!next) return;
      auto finished = std::make_shared<std::atomic<bool>>(false);
      threads_.push_back({std::thread([ctx, t = std::move(*next), finished]() mutable {
                            runTask(ctx, std::move(t));
                            finished->store(true);
                          }),
                          finished});
    }
  }
  void joinAll() {
    for (auto& r : threads_) {
      if (r.thread.joinable()) r.thread.join();
    }
    threads_.clear();
  }

 private:
  struct Run {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  static size_t runningCount() {
    std::lock_guard lock(runningMu);
    return running.size();
  }
  void reap() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->finished->load()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::vector<Run> threads_;
};

}  // namespace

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
  Runs runs;
  while (!ctx.done()) {
    runs.startRound(ctx);
    base::clock().sleepFor(ctx, LoopPeriod);
  }
  runs.joinAll();  // the runs see the loop's context end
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
