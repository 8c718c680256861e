/*
 * Links an uploaded or updated file into its folder and volume. AsyncPrepareCreateFile first fills
 * the task's state with the volume, the sealed read key and the thumbnail.
 * AsyncFileUploadUpdateMutable later locks the parents and, in each attempt, builds the new parent
 * block and the sealed records in a copy of that state, places the block on peers and sends the
 * records in one bulk write. A record carries the hash it replaces, so a change made in between is
 * refused and the attempt begins again from the state as it was. The caller's state changes when
 * the commit succeeds.
 */
#include "src/transfer/file_async.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "lib/base/clock.h"
#include "lib/base/format.h"
#include "src/bytes/hashcid.h"
#include "src/crypto/aes.h"
#include "src/crypto/encoding.h"
#include "src/misc/logger.h"
#include "src/mutable/accounts.h"
#include "src/mutable/state.h"
#include "src/mutable/volumes.h"
#include "src/transfer/dag.h"
#include "src/transfer/local_block_store.h"
#include "src/transfer/namespace_services.h"
#include "src/transfer/routing.h"
#include "src/transfer/storage.h"
#include "src/transfer/stored.h"
#include "src/transfer/upload_handler.h"

namespace tolm::transfer {
namespace {

using mutablelayer::MutableRecord;
using mutablelayer::ReadKey;

constexpr std::chrono::milliseconds kLockPause{100};
constexpr std::string_view kRecordFile = "FILE";
constexpr std::string_view kRecordDirectory = "DIRECTORY";
constexpr std::string_view kRecordVolume = "VOLUME";

// Turns a missing namespace into ErrNoNamespace, so that callers can use the pointer without a
// check of their own.
base::Result<std::shared_ptr<NamespaceInterface>> namespaceOrFail() {
  auto ns = Namespace();
  if (!ns) return std::unexpected(ErrNoNamespace);
  return ns;
}

// The sealed records gathered here are what the commit later decodes and sends together, so
// PreviousHashCid must be set before the call. When the sealing fails, nothing is added.
base::Result<void> appendEncrypted(task::FileUploadOrUpdateMetadata& state, MutableRecord record,
                                   const ReadKey& readKey) {
  auto sealed = mutablelayer::CreateEncryptedMutableRecordFrom(record, readKey);
  if (!sealed) return std::unexpected(sealed.error());
  state.ParentMutables.push_back(toStored(*sealed));
  return base::ok();
}

// The block key of a record, hex-decoded (logs "Unable to decode block key: %s").
base::Result<std::vector<uint8_t>> blockKeyOf(const base::Context& ctx, const MutableRecord& record) {
  auto key = crypto::hexDecode(record.BlockKey);
  if (!key) log().Errorf(ctx, "Unable to decode block key: %s", key.error().text());
  return key;
}

// Whether the records read twice kept their hash, size and expiry.
bool sameState(const std::vector<MutableRecord>& before, const std::vector<MutableRecord>& now) {
  if (before.size() != now.size()) return false;
  // Records are compared by position, so both reads must have asked for the same mids in the same
  // order.
  for (size_t i = 0; i < before.size(); ++i) {
    const auto& b = before[i];
    const auto& n = now[i];
    if (b.Mid != n.Mid || b.HashCid != n.HashCid || b.Size != n.Size || b.Expiry != n.Expiry) return false;
  }
  return true;
}

// A record read in this attempt, status-checked.
base::Result<MutableRecord> checkedRecord(const base::Context& ctx, NamespaceInterface& ns,
                                          base::Result<MutableRecord> record) {
  // A failed read keeps its own error; ErrCommitTargetNotLive is kept for a record that was read
  // and then failed the status check. The caller may delete the new file's record on the latter,
  // so the two must not be mixed.
  if (!record) return record;
  if (auto checked = ns.CheckMidStatus(ctx, *record); !checked) {
    return std::unexpected(base::Error::withCause(checked.error().text(), ErrCommitTargetNotLive));
  }
  return record;
}

// The record of a new file whose commit was refused for good: no folder lists it, so it is
// deleted as a deletion leaves a record (its expiry the time of now), guarded by its hash, whole
// whatever becomes of the task. A record already deleted, or one another change wrote meanwhile,
// is left as it is.
void deleteUnlistedFile(const base::Context& ctx, const std::string& fileMid, const ReadKey& readKey) {
  // Starts from a background context that takes over just the trace id, so that the end of the
  // caller's context does not stop the deletion; 60 seconds bound it instead.
  base::CancelScope own(misc::withTraceIdOf(base::Context::background(), ctx), std::chrono::seconds(60));
  auto record = mutablelayer::GetMutableRecord(own.ctx, fileMid, readKey);
  const int64_t now = base::systemUnixSeconds();
  // An expiry of 0 or below does not count as expired. With now at 1000, a record that expired at
  // 900 is left alone, while one with expiry 0 or 1500 goes on to be deleted.
  if (!record || record->Type != kRecordFile || (record->Expiry > 0 && record->Expiry <= now)) return;
  mutablelayer::UpdatableMutableRecord deleted;
  deleted.Cid = record->Cid;
  deleted.PreviousHashCid = record->HashCid;
  deleted.Size = record->Size;
  deleted.BlockKey = record->BlockKey;
  deleted.DedupKey = record->DedupKey;
  // The one field that differs from what was read; the others are carried over as they were.
  deleted.Expiry = now;
  deleted.Type = record->Type;
  deleted.Metadata = record->Metadata;
  // A failure is logged and not returned, since the caller is already on its way out with the
  // error that led here.
  if (auto r = mutablelayer::UpdateMutableRecord(own.ctx, fileMid, deleted, readKey); !r) {
    log().Errorf(ctx, "Unable to delete the record of %s, which no folder lists: %s", fileMid, r.error().text());
  } else {
    log().Infof(ctx, "The record of %s, which no folder lists, is deleted", fileMid);
  }
}

// Describes a parent block that the update path has stored itself, in the form the placement
// takes; the path for new files gets its descriptor from the namespace instead.
tolmtypes::CidDesc parentDescriptor(const std::string& cid, int64_t size, const std::string& mptr) {
  tolmtypes::CidDesc desc;
  desc.Cid = cid;
  desc.Version = 1;
  desc.Size = size;
  desc.Type = std::string(tolmtypes::BlockType::EncDataDag);
  desc.MPTR = mptr;
  desc.HashCID = bytes::buildHashCID(cid);
  return desc;
}

bool lists(const std::vector<tolmtypes::MidDesc>& entries, const std::string& mid) {
  return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.Mid == mid; });
}

// Without an entry for the mid the list stays as it is and nobody is told.
void setEntrySize(std::vector<tolmtypes::MidDesc>& entries, const std::string& mid, int64_t size) {
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.Mid == mid; });
  if (it != entries.end()) it->Size = size;
}

// Stops at the first value that cannot be decoded, so that the bulk write is not sent with part of
// the records.
base::Result<std::vector<MutableRecord>> decodeRecords(const std::vector<task::StoredValue>& stored) {
  std::vector<MutableRecord> out;
  for (const auto& v : stored) {
    auto record = mutableRecordFrom(v);
    if (!record) return std::unexpected(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

// Compares the whole text, so a conflict wrapped in further words does not count as one and ends
// the commit instead of starting another attempt.
bool isConflict(const base::Error& e) { return e.text() == mutablelayer::ErrHashCidConflict.text(); }

}  // namespace

base::Result<void> AsyncPrepareCreateFile(const base::Context& ctx, const std::string& taskId,
                                          task::FileUploadOrUpdateMetadata& state,
                                          std::span<const uint8_t> thumbnail, std::span<const uint8_t> readKey) {
  const ReadKey key(readKey.begin(), readKey.end());
  // Whether the parent is a volume is found out by reading it as one. When that fails for whatever
  // reason it is read as a folder, and the error the caller sees is the folder's.
  if (auto volume = GetVolumeDagFromMid(ctx, state.ParentMid, key); volume) {
    state.VolumeMid = state.ParentMid;
  } else {
    auto folder = GetFolderDagFromMid(ctx, state.ParentMid, key);
    if (!folder) {
      log().Error(ctx, folder.error().text());
      return std::unexpected(folder.error());
    }
    state.VolumeMid = folder->VolumeMid;
  }
  // The task's state gets the read key sealed with the local key, not in the clear. The commit
  // opens it with localKey() again, so it has to get the same key then.
  auto local = localKey();
  if (!local) {
    log().Error(ctx, "Unable to generate the key - ", local.error().text());
    return std::unexpected(local.error());
  }
  auto sealed = crypto::EncryptData(*local, readKey);
  if (!sealed) {
    log().Error(ctx, "Unable to encrypt the key - ", sealed.error().text());
    return std::unexpected(sealed.error());
  }
  state.Readkey = std::move(*sealed);
  // A thumbnail is optional: if it cannot be saved, the flag is taken back, the error is logged
  // and the preparation still succeeds. It is stored under the task's id.
  if (!thumbnail.empty()) {
    state.HasThumbnail = true;
    if (auto saved = LocalBlockStore().SaveBlock(ctx, TmpTaskFilesBucket, taskId, thumbnail); !saved) {
      log().Error(ctx, "Error storing thumbnail in block storage:", saved.error().text());
      state.HasThumbnail = false;
    }
  }
  return base::ok();
}

base::Result<void> AddRecordToMetaData(MutableRecord record, task::FileUploadOrUpdateMetadata& state,
                                       const std::string& method, const ReadKey& readKey) {
  // The sealing is done before the mutex is taken, which leaves just the append under it. A method
  // seen for the first time gets its list from the map access there.
  auto sealed = mutablelayer::CreateEncryptedMutableRecordFrom(record, readKey);
  if (!sealed) return std::unexpected(sealed.error());
  task::StoredValue value = toStored(*sealed);
  state.LockMutableRecordsMutex();
  state.MutableRecords[method].push_back(std::move(value));
  state.UnlockMutableRecordsMutex();
  return base::ok();
}

base::Result<FoundRecord> getMutableRecordfromMutables(const base::Context& ctx,
                                                       const std::vector<task::StoredValue>& records,
                                                       const std::string& mid) {
  // Returns the position too, so that the caller can replace the record where it stands. Entries
  // that cannot be decoded are passed over, so a damaged one ends in the same "not found" error as
  // a missing one.
  for (size_t i = 0; i < records.size(); ++i) {
    auto record = mutableRecordFrom(records[i]);
    if (record && record->Mid == mid) return FoundRecord{std::move(*record), static_cast<int64_t>(i)};
  }
  const std::string text = base::sprintf("Mutable record %s not found in Mutables", mid);
  log().Error(ctx, text);
  return base::fail(text);
}

// For a new file, adds to ParentMutables the volume's record, preceded by the folder's when the
// parent is a folder, and sets ParentCidDesc to the new parent block. If the parent lists the file
// already it adds nothing, sets alreadyListed and succeeds. Updates go to
// generateEncryptedRecordsForUpdate, where alreadyListed stays false.
base::Result<void> generateParentsEncryptedRecords(const base::Context& ctx, task::FileUploadOrUpdateMetadata& state,
                                                   const ReadKey& readKey, bool* alreadyListed) {
  if (alreadyListed) *alreadyListed = false;
  if (state.IsUpdate) return generateEncryptedRecordsForUpdate(ctx, state, readKey);
  auto ns = namespaceOrFail();
  if (!ns) return std::unexpected(ns.error());
  auto entry = midDescFrom(state.FileMidDesc);
  if (!entry) return std::unexpected(entry.error());

  auto volumeRecord = checkedRecord(ctx, **ns, GetRecordFromMid(ctx, state.VolumeMid, readKey));
  if (!volumeRecord) return std::unexpected(volumeRecord.error());
  auto volumeKey = blockKeyOf(ctx, *volumeRecord);
  if (!volumeKey) return std::unexpected(volumeKey.error());
  auto volumeDag = GetVolumeDag(ctx, volumeRecord->Cid, *volumeKey);
  if (!volumeDag) return std::unexpected(volumeDag.error());

  mutablelayer::Volume volume;
  // A parent that is the volume gets the entry in the volume's own DAG, so the volume's record
  // points to a new block. Otherwise the entry goes into the folder's DAG.
  if (state.ParentMid == state.VolumeMid) {
    if (lists(volumeDag->Content, entry->Mid)) {
      if (alreadyListed) *alreadyListed = true;
      return base::ok();
    }
    auto built = (*ns)->BuildVolumeMIDsAndCIDDesc(ctx, state.VolumeMid, readKey, *volumeDag, *entry);
    if (!built) return std::unexpected(built.error());
    volume = std::move(built->volume);
    state.ParentCidDesc = toStored(built->desc);
  } else {
    auto folderRecord = checkedRecord(ctx, **ns, GetRecordFromMid(ctx, state.ParentMid, readKey));
    if (!folderRecord) return std::unexpected(folderRecord.error());
    auto folderKey = blockKeyOf(ctx, *folderRecord);
    if (!folderKey) return std::unexpected(folderKey.error());
    auto folderDag = GetFolderDag(ctx, folderRecord->Cid, *folderKey);
    if (!folderDag) return std::unexpected(folderDag.error());
    if (lists(folderDag->Content, entry->Mid)) {
      if (alreadyListed) *alreadyListed = true;
      return base::ok();
    }
    auto built = (*ns)->BuildDirectoryCIDDesc(ctx, state.ParentMid, state.DedupKey, *folderDag, *entry);
    if (!built) return std::unexpected(built.error());
    state.ParentCidDesc = toStored(built->desc);
    MutableRecord folder;
    folder.Mid = state.ParentMid;
    folder.Cid = built->desc.Cid;
    folder.BlockKey = crypto::hexEncode(built->key);
    // The hash of the folder as it was read above. If the folder is changed before the bulk write,
    // this no longer matches and the write is refused, so the other change is not overwritten.
    folder.PreviousHashCid = folderRecord->HashCid;
    // The folder's record carries no size; the file's bytes are added to the volume's record
    // below.
    folder.Size = 0;
    folder.Type = std::string(kRecordDirectory);
    if (auto added = appendEncrypted(state, std::move(folder), readKey); !added) return added;
    // The file goes into the folder, so the volume's block stays the same: its cid and keys are
    // carried over as read, and just its size grows.
    auto read = mutablelayer::GetVolume(ctx, state.VolumeMid, readKey);
    if (!read) return std::unexpected(read.error());
    volume = std::move(*read);
  }

  MutableRecord record;
  record.Mid = state.VolumeMid;
  record.Cid = volume.Cid;
  record.BlockKey = volume.BlockKey;
  record.DedupKey = volume.DedupKey;
  // Taken from the record read at the start and not from the later GetVolume, so a change that
  // falls between the two reads is refused as well.
  record.PreviousHashCid = volumeRecord->HashCid;
  // A negative stored size counts as 0: with -5 stored and a file of 100 bytes the volume gets
  // 100, not 95.
  record.Size = std::max<int64_t>(volume.Size, 0) + state.FileSize;
  record.Type = std::string(kRecordVolume);
  return appendEncrypted(state, std::move(record), readKey);
}

base::Result<void> generateEncryptedRecordsForUpdate(const base::Context& ctx,
                                                     task::FileUploadOrUpdateMetadata& state,
                                                     const ReadKey& readKey) {
  auto ns = namespaceOrFail();
  if (!ns) return std::unexpected(ns.error());
  // The file's own record must already be in ParentMutables when an update gets here; without it
  // the update ends with the "not found" error.
  auto found = getMutableRecordfromMutables(ctx, state.ParentMutables, state.FileMid);
  if (!found) return std::unexpected(found.error());
  auto fileDag = cidDescFrom(state.FileDagCidDesc);
  if (!fileDag) return std::unexpected(fileDag.error());

  MutableRecord file = std::move(found->record);
  // Kept before Size is overwritten, because the volume's new size needs the difference.
  // PreviousHashCid likewise takes the hash the record was read with.
  const int64_t oldSize = file.Size;
  file.PreviousHashCid = file.HashCid;
  file.Cid = fileDag->Cid;
  file.Size = state.FileSize;
  auto local = localKey();
  if (!local) {
    log().Error(ctx, "Unable to generate the key - ", local.error().text());
    return std::unexpected(local.error());
  }
  // The file's block key travels in the task's state sealed with the local key; the record wants
  // it as hex, and is then sealed as a whole with the read key.
  auto fileKey = crypto::DecryptCipherData(*local, state.FileBlockKey);
  if (!fileKey) {
    log().Error(ctx, "Unable to decrypt the blockKey - ", fileKey.error().text());
    return std::unexpected(fileKey.error());
  }
  file.BlockKey = crypto::hexEncode(*fileKey);
  file.Type = std::string(kRecordFile);
  auto sealedFile = mutablelayer::CreateEncryptedMutableRecordFrom(file, readKey);
  if (!sealedFile) return std::unexpected(sealedFile.error());
  // Replaced where it stands and not appended, so that the bulk write does not carry both the old
  // and the new record of the file.
  state.ParentMutables[static_cast<size_t>(found->position)] = toStored(*sealedFile);

  auto volume = checkedRecord(ctx, **ns, mutablelayer::GetMutableRecord(ctx, state.VolumeMid, readKey));
  if (!volume) return std::unexpected(volume.error());
  volume->Type = std::string(kRecordVolume);
  // Adds the change and not the new size: a volume of 1000 whose file shrinks from 300 to 120
  // becomes 820. The floor of 0 covers a stored volume size smaller than the decrease.
  volume->Size = std::max<int64_t>(volume->Size + (state.FileSize - oldSize), 0);
  volume->PreviousHashCid = volume->HashCid;

  if (state.ParentMid == state.VolumeMid) {
    // Decoded from the record before BlockKey is replaced further down, since the DAG still to be
    // read is sealed under the old key.
    auto key = blockKeyOf(ctx, *volume);
    if (!key) return std::unexpected(key.error());
    auto dag = GetVolumeDag(ctx, volume->Cid, *key);
    if (!dag) return std::unexpected(dag.error());
    // The entry keeps its mid, so its size is all that changes in the list, but the DAG is stored
    // anew and the volume's record has to follow to the new cid and key.
    setEntrySize(dag->Content, state.FileMid, state.FileSize);
    auto stored = AddVolumeDag(ctx, state.DedupKey, dag->Name, dag->Version, dag->Type, dag->Content);
    if (!stored) return std::unexpected(stored.error());
    volume->Cid = stored->cid;
    volume->BlockKey = crypto::hexEncode(stored->key);
    state.ParentCidDesc = toStored(parentDescriptor(stored->cid, stored->size, state.VolumeMid));
  } else {
    auto folder = checkedRecord(ctx, **ns, GetRecordFromMid(ctx, state.ParentMid, readKey));
    if (!folder) return std::unexpected(folder.error());
    auto key = blockKeyOf(ctx, *folder);
    if (!key) return std::unexpected(key.error());
    auto dag = GetFolderDag(ctx, folder->Cid, *key);
    if (!dag) return std::unexpected(dag.error());
    setEntrySize(dag->Content, state.FileMid, state.FileSize);
    auto stored = AddFolderDag(ctx, state.DedupKey, dag->Name, dag->Version, dag->Type, dag->Content, dag->VolumeMid);
    if (!stored) return std::unexpected(stored.error());
    folder->Cid = stored->cid;
    folder->BlockKey = crypto::hexEncode(stored->key);
    // HashCid still holds the value read from the platform, as just the cid and the key were
    // changed here.
    folder->PreviousHashCid = folder->HashCid;
    state.ParentCidDesc = toStored(parentDescriptor(stored->cid, stored->size, state.ParentMid));
    if (auto added = appendEncrypted(state, std::move(*folder), readKey); !added) return added;
  }
  return appendEncrypted(state, std::move(*volume), readKey);
}

base::Result<void> AsyncFileUploadUpdateMutable(const base::Context& ctx, const tolmtypes::FinalPeersStruct& peers,
                                                const std::string&, task::FileUploadOrUpdateMetadata& state) {
  auto ns = namespaceOrFail();
  if (!ns) return std::unexpected(ns.error());
  // A file that sits directly in the volume has one parent, whose mid must not be locked twice.
  std::vector<std::string> mids{state.ParentMid};
  if (state.VolumeMid != state.ParentMid) mids.push_back(state.VolumeMid);

  if (!(*ns)->AddMIDLocksWaiting(ctx, mids, MidLockTries, kLockPause)) return std::unexpected(ErrLockNotAcquired);
  // Gives the locks back on every way out, of which there are many below. It refers to `mids` and
  // the namespace, both declared before it and so destroyed after it.
  struct Unlock {
    NamespaceInterface& ns;
    const std::vector<std::string>& mids;
    ~Unlock() { ns.RemoveMIDLocks(mids); }
  } unlock{**ns, mids};

  auto local = localKey();
  if (!local) {
    log().Error(ctx, "Unable to generate the key - ", local.error().text());
    return std::unexpected(local.error());
  }
  auto plainReadKey = crypto::DecryptCipherData(*local, state.Readkey);
  if (!plainReadKey) {
    log().Error(ctx, "Unable to decrypt the readkey - ", plainReadKey.error().text());
    return std::unexpected(plainReadKey.error());
  }
  const ReadKey readKey = std::move(*plainReadKey);
  // An empty mid means there is no trash record to write back, and the commit goes on without that
  // guard.
  const std::string trashMid = (*ns)->WorkspaceTrash(readKey);
  std::vector<std::string> relied{state.ParentMid};
  if (state.VolumeMid != state.ParentMid) relied.push_back(state.VolumeMid);

  // The building appends to ParentMutables, so each attempt starts from this copy. Going on from
  // the last attempt's state would send that attempt's records, with their outdated hashes, along
  // with the new ones.
  const task::FileUploadOrUpdateMetadata before = state;
  for (int attempt = 0; attempt < CommitAttempts; ++attempt) {
    task::FileUploadOrUpdateMetadata work = before;
    log().Debug(ctx, "AsyncFileUploadUpdateMutable retries=", attempt);
    bool alreadyListed = false;
    // The reads and the new parent DAG under the workspace lock; the placement without it; the
    // write under it again. The previous hashes, and the workspace's trash written back under the
    // hash read first, refuse the write when another change came in between.
    auto workspace = (*ns)->LockWorkspace(ctx, readKey);
    if (!workspace) return std::unexpected(workspace.error());
    // The parent's and the volume's records as this attempt finds them: a change of their size or
    // expiry keeps their hash, so they are compared again before the write.
    auto reliedBefore = mutablelayer::GetBulkMutableRecords(ctx, relied, readKey);
    if (!reliedBefore) {
      log().Errorf(ctx, "Unable to update parent dag %s", reliedBefore.error().text());
      return std::unexpected(reliedBefore.error());
    }
    std::optional<MutableRecord> trash;
    if (!trashMid.empty()) {
      auto read = mutablelayer::GetMutableRecord(ctx, trashMid, readKey);
      if (!read) {
        log().Errorf(ctx, "Unable to update parent dag %s", read.error().text());
        return std::unexpected(read.error());
      }
      trash = std::move(*read);
    }
    if (auto built = generateParentsEncryptedRecords(ctx, work, readKey, &alreadyListed); !built) {
      log().Errorf(ctx, "Unable to update parent dag %s", built.error().text());
      // A new file whose parent is gone would be left with a record that no folder leads to. An
      // updated file had its record before this task, so it is kept.
      if (built.error().is(ErrCommitTargetNotLive) && !work.IsUpdate) deleteUnlistedFile(ctx, work.FileMid, readKey);
      return built;
    }
    // The trash record goes back with its content unchanged; it is in the bulk write for its hash,
    // which makes the write fail if the trash was changed since it was read.
    if (trash && !alreadyListed) {
      trash->PreviousHashCid = trash->HashCid;
      if (auto added = appendEncrypted(work, std::move(*trash), readKey); !added) return added;
    }
    workspace->reset();
    if (alreadyListed) {
      // An earlier commit of this upload wrote the records but its answer was lost: the file is
      // linked already, only what follows the write is left to do.
      log().Infof(ctx, "File %s is already listed in its parent %s", work.FileMid, work.ParentMid);
    } else {
      auto parent = cidDescFrom(work.ParentCidDesc);
      if (!parent) return std::unexpected(parent.error());
      // The upload's own metadata peers hold the parent's new block as they hold its file DAG: a
      // selection of its own would make the commit, which holds the parent's locks, seconds longer.
      auto placed = peers.Metadata.size() >= MinPeers
                        ? AdaptiveMetaDataBlockPinningWithExistingPeers(ctx, {}, {}, parent->Size, {*parent}, {}, peers)
                        : AdaptiveMetaDataBlockPinning(ctx, {}, {}, parent->Size, {*parent}, {});
      if (!placed) {
        log().Errorf(ctx, "Unable to disseminate DAGs - %s", placed.error().text());
        return placed;
      }
    }
    // Held to the end of this pass: `workspace` belongs to the loop's body, so a `continue` below
    // releases the lock before the next attempt asks for it.
    workspace = (*ns)->LockWorkspace(ctx, readKey);
    if (!workspace) return std::unexpected(workspace.error());
    if (!alreadyListed) {
      auto reliedNow = mutablelayer::GetBulkMutableRecords(ctx, relied, readKey);
      if (!reliedNow) {
        log().Errorf(ctx, "Unable to update parent mutable: %s", reliedNow.error().text());
        return std::unexpected(reliedNow.error());
      }
      // Catches what the hashes cannot, such as a parent that was given an expiry meanwhile. The
      // attempt is used up, and the next one reads everything again.
      if (!sameState(*reliedBefore, *reliedNow)) {
        log().Info(ctx,
                   "Previous HashCid for a record does not match with the one stored on the platform, the record has "
                   "been updated. Retrying...");
        continue;
      }
    }
    // A new file counts in full, an update by its change: from 300 to 120 bytes gives -180. The
    // old size is read here, under the lock and before the write, since afterwards the record
    // would show the new one.
    int64_t delta = work.FileSize;
    if (work.IsUpdate) {
      auto current = checkedRecord(ctx, **ns, mutablelayer::GetMutableRecord(ctx, work.FileMid, readKey));
      if (!current) return std::unexpected(current.error());
      delta = work.FileSize - current->Size;
    }
    // Starts as a success, so that a file listed already passes through to the end without a
    // write.
    base::Result<void> written = base::ok();
    if (!alreadyListed) {
      auto records = decodeRecords(work.ParentMutables);
      if (!records) return std::unexpected(records.error());
      auto sent = mutablelayer::UpdateBulkMutableRecords(ctx, *records, {});
      if (!sent) written = std::unexpected(sent.error());
    }
    if (written) {
      // A commit that finds the file listed already was counted by the one that listed it.
      if (!alreadyListed) {
        const std::string account = mutablelayer::AccountIDForReadKey(readKey);
        auto increased = account.empty()
                             ? base::Result<void>(base::fail("the account that owns this workspace is not known"))
                             : mutablelayer::IncreaseDataAccounting(ctx, account, delta);
        // The records are written by now, so a failed accounting is logged and the commit still
        // succeeds; an error here would report a linked file as failed.
        if (!increased) log().Error(ctx, "Unable to increase the data accounting: ", increased.error().text());
      }
      // The one place where the caller's state is replaced. Any return with an error before it
      // leaves the state as it was passed in.
      state = std::move(work);
      return base::ok();
    }
    // A conflict means that another change came first, and reading again can resolve it; other
    // errors end the commit at once.
    if (isConflict(written.error())) {
      log().Info(ctx,
                 "Previous HashCid for a record does not match with the one stored on the platform, the record has "
                 "been updated. Retrying...");
      continue;
    }
    log().Errorf(ctx, "Unable to update parent mutable: %s", written.error().text());
    return written;
  }
  // Reached when each of the CommitAttempts was lost to a change by someone else, seen either in
  // the comparison or in the refused write.
  return std::unexpected(mutablelayer::ErrHashCidConflict);
}

}  // namespace tolm::transfer
