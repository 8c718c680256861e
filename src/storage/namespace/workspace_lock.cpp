/*
 * Gives one holder at a time a lock per read key, within this process. Callers for one key share a
 * table slot: each counts itself in, then waits until the slot is free or its context or time runs
 * out. Destroying the returned lock frees the slot.
 */
#include "src/storage/namespace/workspace_lock.h"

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

// Nothing here signals `released` when a context ends, so waiters wake about this often to check
// it and the deadline.
constexpr std::chrono::milliseconds kPoll{50};

std::mutex tableMu;
std::condition_variable released;
std::map<std::string, std::shared_ptr<WorkspaceLock::Slot>> slots;  // guarded by tableMu

// The read key itself never serves as a table key.
std::string workspaceId(const mutablelayer::ReadKey& readKey) {
  return bytes::buildHashCID(std::string_view(reinterpret_cast<const char*>(readKey.data()), readKey.size()));
}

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
  // All waiters are woken because one condition variable serves every workspace; a single wake
  // could reach a waiter for another key.
  released.notify_all();
}

base::Result<std::unique_ptr<WorkspaceLock>> lockWorkspace(const base::Context& ctx,
                                                           const mutablelayer::ReadKey& readKey) {
  const std::string id = workspaceId(readKey);
  const auto giveUp = base::clock().now() + WorkspaceLockWait;
  std::unique_lock lock(tableMu);
  auto& entry = slots[id];
  if (!entry) {
    entry = std::make_shared<WorkspaceLock::Slot>();
    entry->id = id;
  }
  std::shared_ptr<WorkspaceLock::Slot> slot = entry;
  // Counted before waiting: when the holder leaves, `users` goes from 2 to 1 and the slot stays in
  // the table for this waiter.
  ++slot->users;
  while (slot->held) {
    if (ctx.done() || base::clock().now() >= giveUp) {
      leave(lock, slot);
      return std::unexpected(ErrWorkspaceBusy);
    }
    released.wait_for(lock, kPoll);
  }
  slot->held = true;
  return std::make_unique<WorkspaceLock>(std::move(slot));
}

bool isWorkspaceLocked(const mutablelayer::ReadKey& readKey) {
  std::unique_lock lock(tableMu);
  auto it = slots.find(workspaceId(readKey));
  return it != slots.end() && it->second->held;
}

}  // namespace tolm::fsnamespace
