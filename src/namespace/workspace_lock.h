// The workspace lock: one per workspace of this agent, known by its read key (every record of a
// workspace is sealed under that key, and no two workspaces share one). Every structural change
// of the namespace (creating a directory, a move, a rename, moving into the trash, restoring,
// deleting for good, emptying the trash, the upload commit) holds it across the reads, the checks
// and the write of each of its attempts, so two changes of one workspace never interleave: a
// change reads only what the change before it wrote. The routes' MID locks stay as they are and
// are always taken before this one; nothing waits for a MID lock while holding it.
//
// A waiter blocks until the holder is done, its context ends, or WorkspaceLockWait has passed on
// base::clock(), then fails with ErrWorkspaceBusy. Not reentrant. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/mutable/records.h"

namespace tolm::fsnamespace {

inline constexpr std::chrono::seconds WorkspaceLockWait{120};
inline const base::Error ErrWorkspaceBusy =
    base::Error::sentinel("the workspace is busy with another change, please retry later");

// Held while it lives.
class WorkspaceLock {
 public:
  struct Slot;
  explicit WorkspaceLock(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  ~WorkspaceLock();
  WorkspaceLock(const WorkspaceLock&) = delete;
  WorkspaceLock& operator=(const WorkspaceLock&) = delete;

 private:
  std::shared_ptr<Slot> slot_;
};

base::Result<std::unique_ptr<WorkspaceLock>> lockWorkspace(const base::Context& ctx,
                                                           const mutablelayer::ReadKey& readKey);

// Whether some change holds the workspace of `readKey`. For tests.
bool isWorkspaceLocked(const mutablelayer::ReadKey& readKey);
// Makes the calling thread's changes those of another agent (`device`), whose workspace locks are
// its own: two threads playing two devices meet only on the platform's checks. For tests.
void playDeviceForTesting(const std::string& device);
// The device the calling thread plays; empty outside tests.
std::string deviceOfThisThread();

// The trash of the workspace of `readKey` as its opening or creation named it in this process
// (empty until then): the record every structural change guards (see runWritePattern).
void rememberWorkspaceTrash(const mutablelayer::ReadKey& readKey, const std::string& trashMid);
std::string workspaceTrash(const mutablelayer::ReadKey& readKey);
void resetWorkspaceTrashesForTesting();

}  // namespace tolm::fsnamespace
