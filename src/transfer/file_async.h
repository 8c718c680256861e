// Upload preparation and the upload's commit.
//
// Preparation (AsyncPrepareCreateFile) runs once, in the request that creates a task: it settles
// the volume that holds the parent, keeps the user's read key encrypted under the local key, and
// stashes the thumbnail in "<data location>/tmpTaskFiles/<task id>".
//
// The commit (AsyncFileUploadUpdateMutable) links an uploaded file into its parent: under the MID
// locks of the parent and its volume (10 tries, 100 ms of base::clock() apart) it rewrites the
// parent folder or volume DAG with the file's entry, places the new block, writes the parent's and
// the volume's records with their previous hashes in one transactional batch of already-encrypted
// records, and retries from fresh reads on "hashcid conflict" (11 attempts at most, each from the
// state as it stood before the first). The records each attempt reads are status-checked, so a
// parent trashed or deleted meanwhile fails the commit for good (ErrCommitTargetNotLive, under
// the refusal's own text), and the record of a new file that no folder lists then is deleted
// (its expiry the time of the failure), as a deletion leaves it. Once the records are written the account's
// data accounting grows by the size delta; a failure there is only logged. A new file already
// listed in its parent (its earlier commit was written but its answer lost) is not added again.
//
// All functions are safe from any thread; one upload state is used by one commit at a time, while
// AddRecordToMetaData may run from several chunk workers of the same upload.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/mutable/records.h"
#include "src/tolmtypes/peers.h"
#include "src/tolmtypes/task/task.h"

namespace tolm::transfer {

inline constexpr int MidLockTries = 10;
inline constexpr int CommitAttempts = 11;

inline const base::Error ErrLockNotAcquired = base::Error::sentinel("failed to acquire the lock, please retry later");
// The cause of a commit refused because its parent, its volume or (for an update) its file is in
// the trash or deleted: no later run can succeed.
inline const base::Error ErrCommitTargetNotLive =
    base::Error::sentinel("the folder the file goes into is in the trash or deleted");

// Completes the upload state of a new task: VolumeMid, Readkey (the read key encrypted under the
// local key: 12-byte nonce, ciphertext, 16-byte tag) and HasThumbnail (with the stashed file). A
// failure to stash the thumbnail is only logged and leaves HasThumbnail false.
base::Result<void> AsyncPrepareCreateFile(const base::Context& ctx, const std::string& taskId,
                                          task::FileUploadOrUpdateMetadata& state,
                                          std::span<const uint8_t> thumbnail, std::span<const uint8_t> readKey);

// Encrypts `record` with the read key and appends it under `method` ("POST" or "PUT") to the
// state's MutableRecords, holding the state's record lock.
base::Result<void> AddRecordToMetaData(mutablelayer::MutableRecord record, task::FileUploadOrUpdateMetadata& state,
                                       const std::string& method, const mutablelayer::ReadKey& readKey);

// A copy of the first record of `records` whose Mid is `mid`, and its position. Not found: logs
// and fails with "Mutable record %s not found in Mutables".
struct FoundRecord {
  mutablelayer::MutableRecord record;
  int64_t position = -1;
};
base::Result<FoundRecord> getMutableRecordfromMutables(const base::Context& ctx,
                                                       const std::vector<task::StoredValue>& records,
                                                       const std::string& mid);

// The commit. `peers` and `storageStatus` are not used. On success `state` holds the state of the
// attempt that succeeded (ParentCidDesc, ParentMutables).
base::Result<void> AsyncFileUploadUpdateMutable(const base::Context& ctx, const tolmtypes::FinalPeersStruct& peers,
                                                const std::string& storageStatus,
                                                task::FileUploadOrUpdateMetadata& state);

// One attempt's parent records into ParentMutables, and ParentCidDesc; an update goes to
// generateEncryptedRecordsForUpdate. A new file that its parent's DAG lists already gets no record
// and no descriptor; `alreadyListed`, when given, tells so.
base::Result<void> generateParentsEncryptedRecords(const base::Context& ctx, task::FileUploadOrUpdateMetadata& state,
                                                   const mutablelayer::ReadKey& readKey,
                                                   bool* alreadyListed = nullptr);
base::Result<void> generateEncryptedRecordsForUpdate(const base::Context& ctx,
                                                     task::FileUploadOrUpdateMetadata& state,
                                                     const mutablelayer::ReadKey& readKey);

}  // namespace tolm::transfer
