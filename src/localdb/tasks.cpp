/*
 * Keeps tasks as encoded records in a store bucket chosen by the current user id, with an
 * in-memory table per bucket in front of it. Writes and removals change the store and then the
 * cache under the store lock, and send an event after releasing it. Reads work on a copy of the
 * cached table, which is loaded from the store on first use. Locks are taken in the order store
 * lock, cache map, bucket table.
 */
#include "src/localdb/tasks.h"

#include <algorithm>

#include "lib/base/log.h"
#include "src/events/stream.h"
#include "src/localdb/log.h"
#include "src/localdb/store.h"
#include "src/tolmtypes/task/stored.h"

namespace tolm::localdb {
namespace {

std::mutex sourceMu;
std::function<std::string()> userIdSource;  // guarded by sourceMu

std::span<const uint8_t> asBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Tables are keyed by the TaskId inside the record. A record that cannot be decoded is left out,
// and of two with the same id the later one wins.
TaskTable decodeAll(const std::vector<std::string>& records) {
  TaskTable table;
  for (const auto& r : records) {
    auto t = task::decodeStoredTask(asBytes(r));
    if (!t) continue;
    std::string id = t->TaskId;
    table[id] = std::move(*t);
  }
  return table;
}

// Reads the bucket; "bucket is empty" counts as an empty bucket. Caller holds the store lock.
base::Result<TaskTable> loadLocked(const std::string& bucket) {
  auto all = store().getAllLocked(bucket);
  if (!all) {
    if (all.error().is(ErrBucketEmpty)) return TaskTable{};
    return std::unexpected(all.error());
  }
  return decodeAll(*all);
}

}  // namespace

void installUserIdSource(std::function<std::string()> source) {
  std::lock_guard lock(sourceMu);
  userIdSource = std::move(source);
}

std::string currentUserId() {
  std::function<std::string()> source;
  {
    std::lock_guard lock(sourceMu);
    // Copied so that the source runs without sourceMu held and may itself call
    // installUserIdSource.
    source = userIdSource;
  }
  return source ? source() : std::string();
}

// A user id of "u1" gives "u1-tasks". The id is asked for on each call, so the bucket follows a
// change of user.
std::string currentTaskBucket() {
  std::string user = currentUserId();
  if (user.empty()) return std::string(DefaultTasksBucket);
  return user + "-tasks";
}

// ---- cache ----

std::shared_ptr<Cache::Bucket> Cache::find(const std::string& bucket) {
  {
    std::shared_lock lock(mu_);
    auto it = buckets_.find(bucket);
    if (it != buckets_.end()) return it->second;
  }
  // Another thread may have added the bucket between the two locks, so the slot is checked again.
  // The shared_ptr keeps a bucket alive for its holders after Flush.
  std::unique_lock lock(mu_);
  auto& slot = buckets_[bucket];
  if (!slot) slot = std::make_shared<Bucket>();
  return slot;
}

// Must not be called inside withLock, since the first load takes the store lock itself. The caller
// gets a copy and may change or move from it.
TaskTable Cache::GetData(const std::string& bucket) {
  auto b = find(bucket);
  std::call_once(b->loaded, [&] {
    // The load and the replacement happen under the store lock, so that no save made meanwhile
    // is overwritten by an older read.
    store().withLock([&] {
      auto table = loadLocked(bucket);
      if (!table) {
        log().errorf("cannot load the tasks of %s: %s", bucket, table.error().text());
        return;
      }
      std::unique_lock lock(b->mu);
      b->data = std::move(*table);
    });
  });
  std::shared_lock lock(b->mu);
  return b->data;
}

void Cache::SetData(const std::string& bucket, TaskTable data) {
  auto b = find(bucket);
  std::unique_lock lock(b->mu);
  b->data = std::move(data);
}

// Before the first load the table may hold just this task. GetData then replaces it with the
// store's contents, which include the task because AddOrUpdateTask writes the store first.
void Cache::SetTaskData(const std::string& bucket, const task::TaskDesc& t) {
  auto b = find(bucket);
  std::unique_lock lock(b->mu);
  b->data[t.TaskId] = t;
}

void Cache::RemoveTaskData(const std::string& bucket, const std::string& taskId) {
  // Looks the bucket up directly, because find() would create an absent one.
  std::shared_lock lock(mu_);
  auto it = buckets_.find(bucket);
  if (it == buckets_.end()) return;
  std::unique_lock blk(it->second->mu);
  it->second->data.erase(taskId);
}

// The next GetData makes a new bucket with an unused once flag and so loads from the store again.
void Cache::Flush(const std::string& bucket) {
  std::unique_lock lock(mu_);
  buckets_.erase(bucket);
}

// Takes the store lock, so it must be called outside withLock. If the load fails, the cached table
// stays as it was.
void Cache::Reload(const std::string& bucket) {
  store().withLock([&] {
    auto table = loadLocked(bucket);
    if (!table) return;
    SetData(bucket, std::move(*table));
  });
}

void Cache::clear() {
  std::unique_lock lock(mu_);
  buckets_.clear();
}

Cache& cache() {
  static Cache* c = new Cache();
  return *c;
}

// ---- task-bucket operations ----

base::Result<void> AddOrUpdateTask(const std::string& taskID, const task::TaskDesc& t) {
  auto encoded = task::encodeStoredTask(t);
  if (!encoded) return std::unexpected(encoded.error());
  std::string bucket = currentTaskBucket();
  std::string value(encoded->begin(), encoded->end());
  task::TaskDesc stored;
  // One lock covers both steps, so two saves of the same task reach the store and the cache in the
  // same order.
  auto put = store().withLock([&]() -> base::Result<void> {
    auto r = store().addOrUpdateLocked(bucket, taskID, value);
    if (!r) return r;
    // The task as stored: what a later load would give.
    auto back = task::decodeStoredTask(*encoded);
    if (back) {
      stored = std::move(*back);
    } else {
      log().errorf("task %s was stored but cannot be read back: %s", taskID, back.error().text());
      stored = t;
      stored.UserJWT.clear();
    }
    cache().SetTaskData(bucket, stored);
    return base::ok();
  });
  if (!put) return put;
  // Sent after the lock is released. An error from here is returned although the task is already
  // stored and cached.
  return events::Send(stored);
}

base::Result<std::vector<task::TaskDesc>> GetAllTasks() {
  TaskTable table = cache().GetData(currentTaskBucket());
  std::vector<task::TaskDesc> out;
  out.reserve(table.size());
  for (auto& [id, t] : table) out.push_back(std::move(t));  // std::map: ascending byte order
  return out;
}

// An unknown id is no error: the result is then a default TaskDesc, which callers have to
// recognise.
base::Result<task::TaskDesc> GetTask(const std::string& taskID) {
  auto all = GetAllTasks();
  for (auto& t : *all) {
    if (t.TaskId == taskID) return std::move(t);
  }
  return task::TaskDesc{};
}

// Picks the pending task with the lowest id in byte order, so "10" comes before "9". A default
// TaskDesc means that none is pending.
base::Result<task::TaskDesc> GetNextPendingTask() {
  auto all = GetAllTasks();
  for (auto& t : *all) {
    if (t.Status == task::TaskStatusPending) {
      log().debugf("Found pending task -> %s", t.TaskId);
      return std::move(t);
    }
    if (t.Status == task::TaskStatusInProgress || t.Status == task::TaskStatusCanceled) {
      log().debug("Still looking for pending task by passing ", t.Status, " task ->", t.TaskId);
    }
  }
  return task::TaskDesc{};
}

base::Result<std::vector<task::TaskDesc>> GetFailedTask() {
  auto all = GetAllTasks();
  std::vector<task::TaskDesc> out;
  for (auto& t : *all) {
    if (t.Status == task::TaskStatusFailed && t.FailReason != task::FailReasonNotRetriable) out.push_back(std::move(t));
  }
  return out;
}

// The event goes out even when the task was absent, as removing an absent key succeeds. Its result
// is dropped, so a failed event does not fail the removal.
base::Result<void> RemoveTask(bool reload, const task::TaskDesc& t) {
  std::string bucket = currentTaskBucket();
  auto removed = store().withLock([&]() -> base::Result<void> {
    auto r = store().removeLocked(bucket, t.TaskId);
    if (!r) return r;
    cache().RemoveTaskData(bucket, t.TaskId);
    return base::ok();
  });
  if (!removed) return removed;
  task::TaskDesc gone = t;
  gone.Status = task::TaskStatusDeleted;
  gone.UserJWT.clear();
  (void)events::Send(gone);
  if (reload) cache().Reload(bucket);
  return base::ok();
}

// Reads the store directly and leaves the cache untouched.
base::Result<TaskTable> LoadTasks(const std::string& bucket) {
  return store().withLock([&] { return loadLocked(bucket); });
}

base::Result<TaskTable> LoadTasks() { return LoadTasks(currentTaskBucket()); }

base::Result<void> MoveOldTasksToUserBucket() {
  std::string target = currentTaskBucket();
  if (target == DefaultTasksBucket) return base::ok();
  auto moved = store().withLock([&]() -> base::Result<void> {
    auto old = store().getAllLocked(DefaultTasksBucket);
    if (!old) {
      if (old.error().is(ErrBucketEmpty)) return base::ok();
      return std::unexpected(old.error());
    }
    for (const auto& record : *old) {
      auto t = task::decodeStoredTask(asBytes(record));
      if (!t || t->TaskId.empty()) continue;  // an unreadable record stays where it is
      // A task already in the user's bucket wins. With a and b in the old bucket and b in the
      // target, a is copied, the target's b stays, and both leave the old bucket.
      if (!store().getLocked(target, t->TaskId)) {
        if (auto r = store().addOrUpdateLocked(target, t->TaskId, record); !r) return r;
      }
      // Removed after the synced copy, so a crash in between leaves the task in both buckets and
      // the next run finishes the move.
      if (auto r = store().removeLocked(DefaultTasksBucket, t->TaskId); !r) return r;
    }
    return base::ok();
  });
  // Done even after an error, since some tasks may have moved by then, and outside withLock
  // because Reload takes that lock.
  cache().Flush(std::string(DefaultTasksBucket));
  cache().Reload(target);
  return moved;
}

void resetTasksForTesting() {
  installUserIdSource(nullptr);
  cache().clear();
}

}  // namespace tolm::localdb
