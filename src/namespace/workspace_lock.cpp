/*
 * Serialises changes to one workspace within this process and remembers which trash belongs to it.
 * lockWorkspace counts itself into a slot, waits until that slot is free and returns a
 * WorkspaceLock, whose destructor frees the slot and wakes the waiters. The slots and the
 * remembered trashes are separate tables, guarded by separate mutexes and keyed by a hash of the
 * read key.
 */
#include "src/namespace/workspace_lock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "lib/base/clock.h"
#include "src/bytes/hashcid.h"

namespace tolm::fsnamespace {

struct WorkspaceLock::Slot {
  std::string id;
  bool held = false;
  int users = 0;  // the holder and the waiters; the slot leaves the table at 0
};

namespace {

// Neither the end of a context nor the passing of the deadline notifies `released`, so a waiter
// wakes at this interval to check both.
constexpr std::chrono::milliseconds kPoll{50};

std::mutex tableMu;
std::condition_variable released;
std::map<std::string, std::shared_ptr<WorkspaceLock::Slot>> slots;  // guarded by tableMu

thread_local std::string deviceForTesting;

// The read key itself never serves as a table key.
std::string workspaceId(const mutablelayer::ReadKey& readKey) {
  return bytes::buildHashCID(std::string_view(reinterpret_cast<const char*>(readKey.data()), readKey.size()));
}

// The lock table's key: the workspace, and the device a test thread plays.
std::string lockId(const mutablelayer::ReadKey& readKey) { return workspaceId(readKey) + deviceForTesting; }

// The unused lock parameter makes the caller show that it holds tableMu. The caller's shared_ptr
// keeps the slot, and the id passed to erase, alive during the erase.
void leave(std::unique_lock<std::mutex>&, const std::shared_ptr<WorkspaceLock::Slot>& slot) {
  if (--slot->users == 0) slots.erase(slot->id);
}

}  // namespace

WorkspaceLock::~WorkspaceLock() {
  {
    std::unique_lock lock(tableMu);
    slot_->held = false;
    leave(lock, slot_);
  }
  // One condition variable serves all slots, so notify_one could wake a waiter of another
  // workspace.
  released.notify_all();
}

base::Result<std::unique_ptr<WorkspaceLock>> lockWorkspace(const base::Context& ctx,
                                                           const mutablelayer::ReadKey& readKey) {
  const std::string id = lockId(readKey);
  const auto giveUp = base::clock().now() + WorkspaceLockWait;
  std::unique_lock lock(tableMu);
  auto& entry = slots[id];
  if (!entry) {
    entry = std::make_shared<WorkspaceLock::Slot>();
    entry->id = id;
  }
  std::shared_ptr<WorkspaceLock::Slot> slot = entry;
  ++slot->users;
  while (slot->held) {
    // Checked while the slot is held: a free workspace is granted even when the context has
    // already ended.
    if (ctx.done() || base::clock().now() >= giveUp) {
      leave(lock, slot);
      return std::unexpected(ErrWorkspaceBusy);
    }
    released.wait_for(lock, kPoll);
  }
  slot->held = true;
  return std::make_unique<WorkspaceLock>(std::move(slot));
}

namespace {
std::mutex trashMu;
std::map<std::string, std::string> trashes;  // by workspaceId; guarded by trashMu
}  // namespace

void playDeviceForTesting(const std::string& device) { deviceForTesting = device; }
std::string deviceOfThisThread() { return deviceForTesting; }

void rememberWorkspaceTrash(const mutablelayer::ReadKey& readKey, const std::string& trashMid) {
  if (readKey.empty() || trashMid.empty()) return;
  std::lock_guard lock(trashMu);
  trashes[workspaceId(readKey)] = trashMid;
}

std::string workspaceTrash(const mutablelayer::ReadKey& readKey) {
  std::lock_guard lock(trashMu);
  auto it = trashes.find(workspaceId(readKey));
  return it == trashes.end() ? std::string() : it->second;
}

void resetWorkspaceTrashesForTesting() {
  std::lock_guard lock(trashMu);
  trashes.clear();
}

bool isWorkspaceLocked(const mutablelayer::ReadKey& readKey) {
  std::unique_lock lock(tableMu);
  auto it = slots.find(lockId(readKey));
  return it != slots.end() && it->second->held;
}

}  // namespace tolm::fsnamespace
