// The namespace's write pattern and the operations built on it (move, rename). A change rewrites
// DAG blocks (new content ids under new convergent keys), places the new blocks on the metadata
// peers, and writes the records that point at them in one batch with the hashes read in the same
// attempt, so a change that raced with another device's is refused by the platform ("hashcid
// conflict") and redone from fresh reads: up to 11 attempts, no pause, nothing kept between them.
//
// Nothing here takes a MID lock: the callers (the routes) hold the parents' locks. The write
// pattern holds the workspace lock (workspace_lock.h) across all its attempts. No log line
// carries a read key, dedup key or block key. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/mutable/records.h"
#include "src/transfer/dag.h"
#include "src/tolmtypes/dag.h"

namespace tolm::fsnamespace {

inline constexpr int WriteAttempts = 11;

inline const base::Error ErrEntryNotInSource = base::Error::sentinel("impossible to find the mid in the source array");
inline const base::Error ErrMoveIntoOwnSubfolder =
    base::Error::sentinel("cannot move a folder into one of its own subfolders");

// What one attempt wrote: the new blocks (placed together, their sizes summed) and the records
// to update with their previous hashes.
struct AttemptWrites {
  std::vector<tolmtypes::CidDesc> blocks;
  std::vector<mutablelayer::MutableRecord> records;
  // The last `keepTogether` records (at most one batch) go in one transactional request: when the
  // platform's batches would split them, they are sent in a request of their own after the others.
  size_t keepTogether = 0;
  // Records the change relies on without changing them (a moved folder and the folders below it,
  // the workspace's trash), as read: each is written back unchanged under the hash it was read
  // with, in the request that carries the change's last records, so a crossing change of another
  // device that rewrote one of them in the meantime refuses this one (or this one refuses it).
  // Added with guardRecord; a record the change writes anyway is not guarded twice.
  std::vector<mutablelayer::MutableRecord> guards;
  // Records whose fields outside the hash (size, expiry, metadata) the change writes back as read:
  // read again under the workspace lock right before the write, any difference redoes the attempt.
  std::vector<mutablelayer::MutableRecord> relied;
  // New records, created in the request of the last records.
  std::vector<mutablelayer::MutableRecord> created;
};

// Adds the record as read to the change's guards (once per MID).
void guardRecord(AttemptWrites& writes, const mutablelayer::MutableRecord& asRead);

struct WritePatternOptions {
  int attempts = WriteAttempts;
  // Logged with the placement's error when the placement fails.
  std::string placementMessage = "Unable to update the records on remote peers: %s";
  // When set, logged at Error with the attempt count and the error once every attempt conflicted.
  std::optional<std::string> exhaustedMessage;
};

// One attempt: reads, checks and stores; returns what to write, or nothing when there is nothing
// to change (the operation then succeeds at once).
using AttemptFunc = std::function<base::Result<std::optional<AttemptWrites>>(const base::Context& ctx)>;

// Runs attempts until one writes its records, one fails with anything but the conflict, or the
// attempts are used up ("hashcid conflict"). With one attempt, a conflict ends the run like any
// other write error. Each attempt reads, checks and builds under the workspace lock of `readKey`
// (ErrWorkspaceBusy when it cannot be had), places its blocks without it (a slow metadata peer
// holds up this change only), and takes it again to check what it relied on and write. Once the
// write starts it runs under a context of its own (WriteDeadline), not the caller's: a change
// whose records take several requests is written whole even when the caller goes away.
// Every attempt also guards the workspace's trash (when known, see rememberWorkspaceTrash) unless
// it writes the trash itself, so any change meets a crossing trash, restore or deletion.
inline constexpr std::chrono::seconds WriteDeadline{120};

// A context that none of the caller's cancellation or deadline reaches, carrying its trace id: for
// what must be done whole once started (give it a deadline of its own).
base::Context detachedContext(const base::Context& ctx);
base::Result<void> runWritePattern(const base::Context& ctx, const mutablelayer::ReadKey& readKey,
                                   const AttemptFunc& attempt, const WritePatternOptions& options = {});

// The dedup key that applies to the DAG of `mid`: its own when it is a volume with a dedup key
// (volume flag true, its size), else that of the volume named by its folder DAG (false, 0).
struct DeDupKey {
  transfer::Bytes key;
  bool isVolume = false;
  int64_t volumeSize = 0;
};
base::Result<DeDupKey> GetDeDupKey(const base::Context& ctx, const std::string& mid,
                                   const mutablelayer::ReadKey& readKey);

// The record of a volume parent rewritten to point at `cid` and `key`: dedup key, size and expiry
// as read, previous hash the hash as read, no metadata.
mutablelayer::MutableRecord rewrittenVolumeRecord(const mutablelayer::MutableRecord& asRead, const std::string& cid,
                                                  std::span<const uint8_t> key);
// The same for a folder parent: no dedup key, size 0, expiry as read.
mutablelayer::MutableRecord rewrittenFolderRecord(const mutablelayer::MutableRecord& asRead, const std::string& cid,
                                                  std::span<const uint8_t> key);

// A parent's DAG as the change needs it: a volume (by its DAG) or a folder.
struct ParentDagRead {
  bool isVolume = false;
  tolmtypes::TolmVolumeDag volume;  // when isVolume
  tolmtypes::TolmFolderDag folder;  // otherwise
  std::vector<tolmtypes::MidDesc>& entries() { return isVolume ? volume.Content : folder.Content; }
};

// Moves the item's entry from the 'From' parent's DAG to the end of the 'To' parent's DAG. 'From'
// equal to 'To', or the item equal to 'To', succeeds without reading anything; a folder is never
// moved into itself or a folder below it.
base::Result<void> Move(const base::Context& ctx, const std::string& itemMid, const std::string& fromMid,
                        const std::string& toMid, const mutablelayer::ReadKey& readKey);

// Gives the item (a file or folder listed by the parent) a new name in its own DAG and in the
// parent's entry; a file's thumbnail is stored again under the file's new DAG key. A name already
// current succeeds without writing anything; a new name must pass CheckEntryName.
base::Result<void> Rename(const base::Context& ctx, const std::string& itemMid, const std::string& parentMid,
                          const std::string& newName, const mutablelayer::ReadKey& readKey);

// The file's thumbnail stored again under the new file DAG key (HashCID from the new DAG's id);
// empty when the record names none, or when storing it failed (only logged). A failed fetch of
// the current thumbnail fails.
base::Result<std::string> getNewThumbnailCid(const base::Context& ctx, std::span<const uint8_t> newFileKey,
                                             const std::string& newFileCid,
                                             const mutablelayer::MutableRecord& fileRecord);

}  // namespace tolm::fsnamespace
