// The services the task queue calls in the transfer engine, which installs them at start-up,
// and the process-wide values the queue reads. Tests install fakes.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/tolmtypes/task/task.h"

namespace tolm::tasks {

// Prepares and runs uploads (the transfer engine). Implementations are thread-safe.
class TaskManagerInterface {
 public:
  virtual ~TaskManagerInterface() = default;
  // Runs or resumes one upload to its end, in the caller's activity; saves the task's steps and
  // outcome itself and releases the task's cancel handle when it returns.
  virtual base::Result<void> ExecuteTask(const base::Context& ctx, task::TaskDesc task) = 0;
  // Finishes a new task (volume, encrypted read key, thumbnail) and stores it with
  // AddOrUpdateTask; on failure nothing is stored.
  virtual base::Result<void> PrepareTask(const base::Context& ctx, task::TaskDesc task,
                                         std::span<const uint8_t> thumbnail, std::span<const uint8_t> readKey) = 0;
};

// The transfer engine's registry of task cancel handles. Implementations are thread-safe.
class TaskCancelRegistryInterface {
 public:
  virtual ~TaskCancelRegistryInterface() = default;
  // A cancellable child of `ctx`, its cancel function registered under `taskId` (replacing any).
  virtual std::pair<base::Context, base::CancelFunc> RetrieveCancelFuncFromContext(const base::Context& ctx,
                                                                                  const std::string& taskId) = 0;
  // Calls and removes the task's cancel function.
  virtual void CloseTaskByTaskID(const base::Context& ctx, const std::string& taskId) = 0;
  // Calls and removes the cancel function registered with `taskCtx` (a context this registry
  // handed out), when it is still the one registered under `taskId`: a handle registered since
  // (the queue starting the task while its creation ends) is left alone.
  virtual void ReleaseTaskContext(const base::Context& ctx, const std::string& taskId,
                                  const base::Context& taskCtx) = 0;
  // Sends a running task back to "PENDING" (saved), then cancels its run.
  virtual task::TaskDesc PauseTask(const base::Context& ctx, task::TaskDesc task) = 0;
};

void installTaskManager(std::shared_ptr<TaskManagerInterface> manager);
void installTaskCancelRegistry(std::shared_ptr<TaskCancelRegistryInterface> registry);
std::shared_ptr<TaskManagerInterface> TaskManager();
std::shared_ptr<TaskCancelRegistryInterface> TaskCancelRegistry();

// Where the shared account id (`CurrentUserAccountID`) comes from; installed at start-up. The user
// id comes from localdb::installUserIdSource. Absent, it reads as empty.
void installAccountIdSource(std::function<std::string()> source);
std::string currentUserAccountId();

// The pause flag of the queue, guarded by TasksPausedMutex (written exclusively, read shared).
extern std::shared_mutex TasksPausedMutex;
bool tasksPaused();
// The flag for a caller that already holds TasksPausedMutex.
bool tasksPausedWhileLocked();
void setTasksPaused(bool paused);

// Removes the installed services and sources and clears the pause flag. For tests.
void resetForTesting();

}  // namespace tolm::tasks
