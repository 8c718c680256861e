// The MID lock table: the in-process set of record ids that some activity of this agent is
// changing right now. AddMIDLock(s) is a try-lock that never waits; AddMIDLocksWaiting retries
// it within the caller's tries and pauses, woken by the release of one of its MIDs instead of
// sleeping a pause out. Callers release what they took on every way out. One exclusive lock
// guards the whole set (and the waiters) and is held only for the test and the change. The set
// is not stored; a restart starts with none held. Changes of other devices never meet this table:
// the platform's previous-hash check refuses them. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace tolm::fsnamespace {

// Takes the MID; fails with "MID %s is already locked" when it is held (nothing changes then).
base::Result<void> AddMIDLock(const std::string& mid);
// Takes every MID of the list or none: fails naming the first held one in list order. An empty
// list succeeds; a MID named twice is taken once.
base::Result<void> AddMIDLocks(const std::vector<std::string>& mids);
// Releases the MID; one not held is left alone.
void RemoveMIDLock(const std::string& mid);
void RemoveMIDLocks(const std::vector<std::string>& mids);

// AddMIDLocks retried: up to `tries` tries, each refused one followed by a pause of `pause()` on
// base::clock() (none when `tries` is 1). A release of one of the MIDs ends the pause with another
// try at once; refused again, that try waits out the rest of the same pause, so the wait never
// outlasts the pauses of the tries and a table without releases sees exactly `tries` tries. Fails
// with the last refusal, at once when `ctx` ends. `take` makes each try (AddMIDLocks when empty).
using MIDLockTry = std::function<base::Result<void>(const std::vector<std::string>&)>;
base::Result<void> AddMIDLocksWaiting(const base::Context& ctx, const std::vector<std::string>& mids, int tries,
                                      const std::function<std::chrono::nanoseconds()>& pause,
                                      const MIDLockTry& take = {});

// Whether the MID is held. For tests and diagnostics.
bool isMIDLocked(const std::string& mid);
// Releases every MID (waking every waiter). For tests.
void resetMIDLocksForTesting();
// Callers of AddMIDLocksWaiting inside a pause now, and the pauses ended by a release so far.
// For tests.
int midLockWaitersForTesting();
uint64_t midLockWakeupsForTesting();

}  // namespace tolm::fsnamespace
