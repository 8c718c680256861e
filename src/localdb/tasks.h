// The task bucket of the current user and the in-memory cache of its tasks.
//
// The task bucket is the current user id followed by "-tasks", or "tasks" while no user id is
// known; its name is worked out again at every call. `AddOrUpdateTask` is the one way to save a
// task: it stores the record, files it in the cache in the same step (under the store lock, so
// the cache follows the store's order of writes) and then sends it on the task-event stream.
// Listings read the cache; a bucket is loaded from the store on first use.
//
// Locks are taken in the order store lock, cache lock, bucket lock. All functions are thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "src/tolmtypes/task/task.h"

namespace tolm::localdb {

using TaskTable = std::map<std::string, task::TaskDesc>;

// Where the current user id comes from (the shared `CurrentUserID`); installed at start-up.
// Absent, the user id is empty.
void installUserIdSource(std::function<std::string()> source);
std::string currentUserId();
// The current task bucket: "<user id>-tasks", or "tasks".
std::string currentTaskBucket();

// The cache of task buckets.
class Cache {
 public:
  // The tasks of `bucket`, loading it from the store on its first use (a failed load leaves it
  // empty until it is reloaded or flushed). The caller receives its own copy.
  TaskTable GetData(const std::string& bucket);
  void SetData(const std::string& bucket, TaskTable data);
  void SetTaskData(const std::string& bucket, const task::TaskDesc& task);
  void RemoveTaskData(const std::string& bucket, const std::string& taskId);
  // Drops the bucket; the next GetData loads it anew.
  void Flush(const std::string& bucket);
  // Loads the bucket from the store and replaces the cached tasks; a failed load changes nothing.
  void Reload(const std::string& bucket);
  // Drops every bucket.
  void clear();

 private:
  struct Bucket {
    std::once_flag loaded;
    std::shared_mutex mu;
    TaskTable data;  // guarded by mu
  };
  std::shared_ptr<Bucket> find(const std::string& bucket);

  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Bucket>> buckets_;  // guarded by mu_
};

// The process-wide cache.
Cache& cache();

// Stores `task` under `taskID` in the current task bucket, files it in the cache and sends it on
// the task-event stream. A store error is returned and changes nothing else; otherwise the
// stream's result ("unable to parse task data").
base::Result<void> AddOrUpdateTask(const std::string& taskID, const task::TaskDesc& task);
// The task with that id; a zero task (empty TaskId) and no error when none has it.
base::Result<task::TaskDesc> GetTask(const std::string& taskID);
// Every task of the current bucket, in ascending TaskId order. Never fails.
base::Result<std::vector<task::TaskDesc>> GetAllTasks();
// The first "PENDING" task, or a zero task.
base::Result<task::TaskDesc> GetNextPendingTask();
// The "FAILED" tasks whose FailReason is not "NOT_RETRIABLE", in TaskId order.
base::Result<std::vector<task::TaskDesc>> GetFailedTask();
// Removes the task's record and its cache entry, sends it with Status "DELETED" and, when
// `reload`, reloads the cache of the bucket. A store error is returned (no event).
base::Result<void> RemoveTask(bool reload, const task::TaskDesc& task);
// Every task of the current bucket decoded; records that do not decode are skipped.
base::Result<TaskTable> LoadTasks();
base::Result<TaskTable> LoadTasks(const std::string& bucket);
// Moves the tasks of the "tasks" bucket (queued before the user id was known) into the current
// user's bucket (a task the user's bucket already has keeps its version there) and removes them
// from "tasks"; records that cannot be read stay. Nothing to do while no user id is known.
base::Result<void> MoveOldTasksToUserBucket();

// Drops every cached bucket and the user id source. For tests.
void resetTasksForTesting();

}  // namespace tolm::localdb
