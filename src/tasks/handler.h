// The task queue: the local application's uploads, started in submission order and run side by
// side (up to MaxRunningTasks at once), kept across restarts, with a fixed retry policy for failed
// ones.
//
// Tasks live in the current user's task bucket and its cache (localdb); every save and removal
// is sent on the task-event stream. `ExecuteNextTask` is the task loop: every 100 ms of
// base::clock() it hands the oldest "PENDING" tasks that are not running to the transfer engine
// (TaskManager), each on an activity of its own, while fewer than MaxRunningTasks run; when none
// is waiting, it retries failed tasks that are due. A task runs at most once at a time: it is not
// started again before its earlier run has returned, whatever its stored status says meanwhile. A failed task with n automatic retries is
// due once more than 10 x 2^min(n, 5) seconds have passed since its last failure; it is given up
// once submitted more than 30 days ago with at least 10 retries.
//
// Errors: an unknown id gives ErrKeyNotFound ("key not found") from GetTaskByID and
// ErrKeyNotFoundInBucket ("key not found in the bucket") from RetryTask and DeleteTaskById; a
// task in the wrong state ErrNotAFailedTask or ErrNotAllowed. All operations are thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/tolmtypes/task/task.h"

namespace tolm::tasks {

inline const base::Error ErrNotAFailedTask = base::Error::sentinel("not a failed task");
inline const base::Error ErrNotAllowed = base::Error::sentinel("not allowed");
// A payload without the texts a task needs ("parentMid"; "mid" for an update).
inline const base::Error ErrInvalidTaskPayload = base::Error::sentinel("invalid task payload");

inline constexpr std::chrono::milliseconds LoopPeriod{100};
// Uploads running at once. Each holds its peers' streams and a worker per peer; what bounds the
// memory is the transfer engine's chunk slots, which the running uploads share. Each holds one
// upload stream to each of its peers, and a receiver takes 16 from one peer: twelve leave room for
// the uploader's other streams.
inline constexpr size_t MaxRunningTasks = 12;
inline constexpr int64_t GiveUpAgeSeconds = 30 * 24 * 3600;
inline constexpr int64_t GiveUpAttempts = 10;

class TaskHandlerInterface {
 public:
  virtual ~TaskHandlerInterface() = default;
  // No behaviour: returns a zero task and no error.
  virtual base::Result<task::TaskDesc> CancelTask(const base::Context& ctx, const std::string& id,
                                                  const std::string& token) = 0;
  // Builds the working state from the payload and has the transfer engine prepare and store the
  // task. A type other than the two task types is returned unchanged (nothing stored). A failed
  // preparation stores the task "FAILED", "NOT_RETRIABLE", "prepare_task_failure".
  virtual base::Result<task::TaskDesc> CreateTask(const base::Context& ctx, task::TaskDesc task,
                                                  std::span<const uint8_t> thumbnail,
                                                  std::span<const uint8_t> readKey) = 0;
  // Removes every "SUCCESSFUL" task; the first failure stops the sweep.
  virtual base::Result<void> DeleteCompletedTasks(const base::Context& ctx) = 0;
  // Removes a "SUCCESSFUL", "FAILED" or "CANCELED" task.
  virtual base::Result<void> DeleteTaskById(const base::Context& ctx, const std::string& id) = 0;
  // The task loop; returns only when `ctx` is done (never, in the daemon).
  virtual void ExecuteNextTask(const base::Context& ctx) = 0;
  virtual base::Result<task::TaskDesc> GetTaskByID(const base::Context& ctx, const std::string& id) = 0;
  // Every task, in ascending TaskId order. Never fails.
  virtual base::Result<std::vector<task::TaskDesc>> GetTasks(const base::Context& ctx) = 0;
  // Sets the pause flag and has the transfer engine pause every running task.
  virtual base::Result<void> PauseAllTasks(const base::Context& ctx) = 0;
  // No behaviour (the loop retries failed tasks).
  virtual void RetryFailedTrasks(const base::Context& ctx) = 0;
  // Retry on request of a "CANCELED" task or a retriable "FAILED" one.
  virtual base::Result<task::TaskDesc> RetryTask(const base::Context& ctx, const std::string& id,
                                                 const std::string& token) = 0;
  virtual base::Result<void> UnpauseAllTasks(const base::Context& ctx) = 0;
};

class TaskHandlerImpl final : public TaskHandlerInterface {
 public:
  base::Result<task::TaskDesc> CancelTask(const base::Context& ctx, const std::string& id,
                                          const std::string& token) override;
  base::Result<task::TaskDesc> CreateTask(const base::Context& ctx, task::TaskDesc task,
                                          std::span<const uint8_t> thumbnail,
                                          std::span<const uint8_t> readKey) override;
  base::Result<void> DeleteCompletedTasks(const base::Context& ctx) override;
  base::Result<void> DeleteTaskById(const base::Context& ctx, const std::string& id) override;
  void ExecuteNextTask(const base::Context& ctx) override;
  base::Result<task::TaskDesc> GetTaskByID(const base::Context& ctx, const std::string& id) override;
  base::Result<std::vector<task::TaskDesc>> GetTasks(const base::Context& ctx) override;
  base::Result<void> PauseAllTasks(const base::Context& ctx) override;
  void RetryFailedTrasks(const base::Context& ctx) override;
  base::Result<task::TaskDesc> RetryTask(const base::Context& ctx, const std::string& id,
                                         const std::string& token) override;
  base::Result<void> UnpauseAllTasks(const base::Context& ctx) override;
};

// The process-wide handler (a TaskHandlerImpl unless another is installed).
TaskHandlerInterface& TaskHandler();
void installTaskHandler(std::shared_ptr<TaskHandlerInterface> handler);

// The loop's steps, exposed for tests.
void ReinitialiseOngoingTasks(const base::Context& ctx);
void RetryFailedTasks(const base::Context& ctx);
// One round of the loop (pause flag, storage status, next task or retries), the task run in the
// caller's activity.
void runLoopRound(const base::Context& ctx);
// The ids of the tasks whose run has started and not yet returned.
std::vector<std::string> runningTasks();
// May mark the task "NOT_RETRIABLE" (saved) when its working state cannot be resumed.
bool isRetriable(const base::Context& ctx, task::TaskDesc& task);
// May mark the task given up (saved).
bool shouldRetryTask(const base::Context& ctx, task::TaskDesc& task);

}  // namespace tolm::tasks
