// The trash of a workspace: a record of type "TRASH" whose block (a trash DAG) lists the items
// taken out of their folders, each with its origin. Moving an item in, restoring it, deleting it
// for good and emptying the trash all go through the conflict-retried write pattern; an item in
// the trash carries the expiry -1 on its record and on every record below it, a deleted one the
// time of its deletion.
//
// Every write puts the item records first and the parent or target and the trash (and volume)
// records last, in one request: a bulk update that the platform applies only in part leaves the
// entry where it was, and the next attempt or request completes it.
//
// Locks: MoveToTrash and EmptyTrash run under the locks their callers took (the trash, and the
// parent for a move); RestoreFromTrash locks the original parent and PermanentlyDeleteFromTrash
// the trash, each up to 50 tries 150 to 299 ms apart (base::clock(), the seedable random source),
// released on every way out; then each holds the workspace lock (workspace_lock.h) for all its
// attempts. No log line carries a read key. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/mutable/records.h"
#include "src/tolmtypes/dag.h"

namespace tolm::fsnamespace {

// Creates an empty trash (version 1, type "Trash") and its record; returns the record (the caller
// places the block).
base::Result<mutablelayer::MutableRecord> CreateTrash(const base::Context& ctx, const mutablelayer::ReadKey& readKey);

// Takes the item out of its parent (a volume or a folder) and appends its entry to the trash,
// with the caller's path and the parent's real volume as origin; the item's records (a folder's
// whole subtree) get the expiry -1. Parent and trash records must be live ("Invalid Operation" /
// "Invalid Request"); an item the parent does not list fails with "impossible to find the mid in
// the source array".
base::Result<void> MoveToTrash(const base::Context& ctx, const std::string& trashMid, const std::string& itemMid,
                               const std::string& parentMid, const std::string& originalPath,
                               const std::string& originalVolumeMid, const mutablelayer::ReadKey& readKey);

// The records of a folder and of everything below it: the folder's own record, its files (in the
// order of the bulk read), then each subfolder's part in entry order, depth first; folder records
// typed "DIRECTORY", others "FILE". A folder reached twice is walked once; the walk keeps no
// recursion. With `continueOnError` a failing subfolder adds nothing and the walk goes on;
// without, the records gathered so far come back with the error.
struct Descendants {
  std::vector<mutablelayer::MutableRecord> records;
  std::optional<base::Error> error;
};
Descendants GetDescendantsMutableRecords(const base::Context& ctx, const std::string& folderMid,
                                         const mutablelayer::ReadKey& readKey, bool continueOnError);

// The trash block as stored.
base::Result<tolmtypes::TolmTrashDag> ViewTrash(const base::Context& ctx, const std::string& trashMid,
                                                const mutablelayer::ReadKey& readKey);

// Whether the record's expiry is not 0 (in the trash, or deleted at any time, past or future).
base::Result<bool> IsMidDeleted(const base::Context& ctx, const std::string& mid,
                                const mutablelayer::ReadKey& readKey);

// Puts the entry back into its original parent, or into its volume's root when that parent is in
// the trash or deleted; a target that already lists the item is not rewritten. The caller holds
// the trash MID's lock.
struct Restored {
  bool intoOriginalParent = false;  // false: into the volume root
  std::string targetMid;
};
base::Result<Restored> RestoreFromTrash(const base::Context& ctx, const std::string& trashMid,
                                        const std::string& itemMid, const mutablelayer::ReadKey& readKey);

// Deletes one entry for good: its records get the deletion time as expiry, its volume's size goes
// down by the freed size (floored at 0) and, after the update, the account's data accounting too.
base::Result<void> PermanentlyDeleteFromTrash(const base::Context& ctx, const std::string& trashMid,
                                              const std::string& itemMid, const mutablelayer::ReadKey& readKey);

// Deletes every entry in one attempt (a conflict fails it). An empty trash writes nothing. The
// caller holds the trash MID's lock.
base::Result<void> EmptyTrash(const base::Context& ctx, const std::string& trashMid,
                              const mutablelayer::ReadKey& readKey);

// How the two operations that lock for themselves wait for a MID.
inline constexpr int LockTries = 50;

}  // namespace tolm::fsnamespace
