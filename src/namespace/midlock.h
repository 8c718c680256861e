// The MID lock table: the in-process set of record ids that some activity of this agent is
// changing right now. A try-lock that never waits: callers retry with their own delays and
// release what they took on every way out. One exclusive lock guards the whole set and is held
// only for the test and the change. The set is not stored; a restart starts with none held.
// Thread-safe.
#pragma once

#include <string>
#include <vector>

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

// Whether the MID is held. For tests and diagnostics.
bool isMIDLocked(const std::string& mid);
// Releases every MID. For tests.
void resetMIDLocksForTesting();

}  // namespace tolm::fsnamespace
