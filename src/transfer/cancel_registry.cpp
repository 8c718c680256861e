/*
 * Keeps one cancel function per task id and calls it when the task is closed, released or paused.
 * Each registration gets a serial number, stored both in the map and in the context handed out, so
 * that a release can prove which registration it belongs to.
 */
#include "src/transfer/cancel_registry.h"

#include <mutex>

#include "src/localdb/tasks.h"
#include "src/transfer/storage.h"

namespace tolm::transfer {

namespace {
// The key under which a handed-out context carries its registration's serial number.
constexpr const char* kRegistrationKey = "tolm.taskRegistration";
}  // namespace

std::pair<base::Context, base::CancelFunc> TaskCancelRegistry::RetrieveCancelFuncFromContext(
    const base::Context& ctx, const std::string& taskId) {
  auto [child, cancel] = base::withCancel(ctx);
  std::unique_lock lock(mu_);
  const uint64_t serial = ++lastSerial_;
  // A replaced handle is dropped without being called: the earlier context stays live, and only
  // its holder can still cancel it.
  cancels_[taskId] = Handle{serial, cancel};
  return {child.withValue(kRegistrationKey, serial), cancel};
}

void TaskCancelRegistry::CloseTaskByTaskID(const base::Context& ctx, const std::string& taskId) {
  std::unique_lock lock(mu_);
  auto it = cancels_.find(taskId);
  if (it == cancels_.end()) {
    log().Debug(ctx, "cannot find taskID ", taskId);
    return;
  }
  it->second.cancel();
  cancels_.erase(it);
}

void TaskCancelRegistry::ReleaseTaskContext(const base::Context& ctx, const std::string& taskId,
                                            const base::Context& taskCtx) {
  const uint64_t* serial = taskCtx.valueAs<uint64_t>(kRegistrationKey);
  std::unique_lock lock(mu_);
  auto it = cancels_.find(taskId);
  // If a task's creation got serial 1 and its run got 2, releasing the creation's context finds 2
  // and leaves the run alone. A context without a serial matches nothing.
  if (it == cancels_.end() || !serial || it->second.serial != *serial) {
    log().Debug(ctx, "no handle of this context for taskID ", taskId);
    return;
  }
  it->second.cancel();
  cancels_.erase(it);
}

task::TaskDesc TaskCancelRegistry::PauseTask(const base::Context& ctx, task::TaskDesc task) {
  std::unique_lock lock(mu_);
  auto it = cancels_.find(task.TaskId);
  if (it == cancels_.end()) {
    log().Debug(ctx, "cannot find taskID ", task.TaskId);
    return task;
  }
  // The pending state is saved before the cancel, so a run that notices the cancellation finds it
  // already stored. The lock is held throughout and is not recursive, so nothing called here may
  // enter this registry again.
  task.Status = std::string(task::TaskStatusPending);
  task.FailReason = std::string(task::FailReasonNone);
  log().Info(ctx, "pausing taskID: ", task.TaskId);
  (void)localdb::AddOrUpdateTask(task.TaskId, task);
  it->second.cancel();
  cancels_.erase(it);
  return task;
}

bool TaskCancelRegistry::has(const std::string& taskId) const {
  std::shared_lock lock(mu_);
  return cancels_.count(taskId) != 0;
}

std::shared_ptr<TaskCancelRegistry> taskCancelRegistry() {
  static const auto registry = std::make_shared<TaskCancelRegistry>();
  return registry;
}

}  // namespace tolm::transfer
