/*
 * Takes items out of a volume or folder and lists them in a trash, next to the lock, collection
 * and rewrite helpers that trash_internal.h declares. In MoveToTrash an attempt reads parent and
 * trash, makes a new block for both listings, gathers the item's records through
 * GetDescendantsMutableRecords and returns blocks and records as one AttemptWrites. No existing
 * record changes before runWritePattern gets that bundle. The records carry the hash they were
 * read with as previous hash, which is how a change made by another device in between shows up as
 * a conflict.
 */
#include "src/namespace/trash.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "lib/base/clock.h"
#include "lib/base/format.h"
#include "lib/base/random.h"
#include "src/crypto/encoding.h"
#include "src/namespace/directories.h"
#include "src/namespace/midlock.h"
#include "src/namespace/operations.h"
#include "src/namespace/trash_internal.h"
#include "src/namespace/validate_operation.h"
#include "src/transfer/dag.h"
#include "src/transfer/storage.h"

namespace tolm::fsnamespace {

using mutablelayer::MutableRecord;
using tolmtypes::MidDesc;
using tolmtypes::TrashMidDesc;

namespace trashdetail {

// The returned std::unexpected converts to a failed Result of whatever value type the caller has,
// so a caller can log and leave in one return statement.
std::unexpected<base::Error> logged(const base::Context& ctx, const char* message, const base::Error& error) {
  transfer::log().Errorf(ctx, base::LogTemplate(message), error.text());
  return std::unexpected(error);
}

// The release is unconditional: make a guard only for a MID whose lock was just taken, or its end
// gives back the lock of another holder.
HeldMid::~HeldMid() { RemoveMIDLock(mid_); }

// Refused 50 times, the call has waited between 7.5 s (50 x 150 ms) and 14.95 s (50 x 299 ms). The
// random part keeps two callers refused together from trying again in step.
base::Result<std::unique_ptr<HeldMid>> lockWithRetries(const base::Context& ctx, const std::string& mid) {
  auto added = AddMIDLocksWaiting(ctx, {mid}, LockTries, [] {
    return std::chrono::milliseconds(150 + static_cast<int64_t>(base::randomBelow(150)));
  });
  if (added) return std::make_unique<HeldMid>(mid);
  // Whatever ended the wait, the caller gets this one text.
  return base::fail(base::sprintf("the required mids %s is locked, please retry later", mid));
}

// The records are gathered in `found` first, so a failed read leaves both `taken` and `out` as
// they were.
base::Result<void> collectEntryRecords(const base::Context& ctx, const std::string& mid, const std::string& type,
                                       const mutablelayer::ReadKey& readKey, int64_t expiry,
                                       std::set<std::string>& taken, std::vector<MutableRecord>& out) {
  std::vector<MutableRecord> found;
  if (type == tolmtypes::DagObjType::Directory) {
    // The walk must not skip a failing subfolder here: its records would keep their old expiry
    // while the folder above them got the new one.
    Descendants walked = GetDescendantsMutableRecords(ctx, mid, readKey, false);
    if (walked.error) {
      transfer::log().Errorf(ctx, "Error while retrieving the descendants of: %s - %s", mid, walked.error->text());
      return std::unexpected(*walked.error);
    }
    found = std::move(walked.records);
  } else {
    auto record = mutablelayer::GetMutableRecord(ctx, mid, readKey);
    if (!record) {
      transfer::log().Errorf(ctx, "Error while retrieving the mutable record of: %s - %s", mid, record.error().text());
      return std::unexpected(record.error());
    }
    found.push_back(std::move(*record));
  }
  for (auto& record : found) {
    // `taken` may span several entries. A file listed twice, or reached through two entries, is
    // written once, so no two updates in one request build on the same hash.
    if (!taken.insert(record.Mid).second) continue;
    record.Expiry = expiry;
    // The platform compares this with the hash it stores and refuses the write when they differ,
    // so a newer version of the record is not overwritten.
    record.PreviousHashCid = record.HashCid;
    out.push_back(std::move(record));
  }
  return base::ok();
}

bool takeTrashEntry(const base::Context& ctx, std::vector<TrashMidDesc>& entries, const std::string& mid,
                    TrashMidDesc& taken) {
  auto it = std::find_if(entries.begin(), entries.end(), [&](const TrashMidDesc& e) { return e.Mid == mid; });
  if (it == entries.end()) {
    transfer::log().Error(ctx, ErrEntryNotInSource.text());
    return false;
  }
  // Copied before the erase, which invalidates the iterator. When nothing is found, `taken` and
  // `entries` stay untouched.
  taken = *it;
  entries.erase(it);
  return true;
}

// Starts from an empty record, not from a copy: only the MID and the hash of `asRead` survive.
// Another field that has to outlive a rewrite must be set here.
MutableRecord rewrittenTrashRecord(const MutableRecord& asRead, const std::string& cid, std::span<const uint8_t> key,
                                   int64_t expiry) {
  MutableRecord r;
  r.Mid = asRead.Mid;
  r.Cid = cid;
  r.BlockKey = crypto::hexEncode(key);
  r.PreviousHashCid = asRead.HashCid;
  r.Size = 0;
  r.Expiry = expiry;
  r.Type = "TRASH";
  return r;
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(base::clock().now().time_since_epoch()).count();
}

}  // namespace trashdetail

using namespace trashdetail;

base::Result<MutableRecord> CreateTrash(const base::Context& ctx, const mutablelayer::ReadKey& readKey) {
  // The block comes first because the record has to name its CID and key. If creating the record
  // then fails, the block exists without a record that points to it.
  auto stored = transfer::AddTrashDag(ctx, 1, std::string(tolmtypes::DagObjType::Trash), {});
  if (!stored) {
    transfer::log().Error(ctx, stored.error().text());
    return std::unexpected(stored.error());
  }
  transfer::log().Infof(ctx, "Published new trash with CID : %s", stored->cid);
  MutableRecord record;
  record.Mid = mutablelayer::GenerateNewMid(ctx);
  record.Cid = stored->cid;
  record.BlockKey = crypto::hexEncode(stored->key);
  record.Type = "TRASH";
  auto created = mutablelayer::CreateMutableRecord(ctx, record, readKey);
  if (!created) return std::unexpected(created.error());
  transfer::log().Info(ctx, "Created new trash with MID :", record.Mid, " and CID: ", record.Cid);
  return record;
}

base::Result<void> MoveToTrash(const base::Context& ctx, const std::string& trashMid, const std::string& itemMid,
                               const std::string& parentMid, const std::string& originalPath,
                               const std::string& /*originalVolumeMid*/, const mutablelayer::ReadKey& readKey) {
  // Runs once per attempt and reads everything again, since after a conflict the hashes and
  // listings of the last attempt are stale. Its `ctx` parameter hides the outer one, so these
  // calls use the context runWritePattern passes in.
  auto attempt = [&](const base::Context& ctx) -> base::Result<std::optional<AttemptWrites>> {
    auto parent = mutablelayer::GetMutableRecord(ctx, parentMid, readKey);
    if (!parent) return logged(ctx, "Unable to load mutable record for parent: %s", parent.error());
    auto trash = mutablelayer::GetMutableRecord(ctx, trashMid, readKey);
    if (!trash) return logged(ctx, "Unable to load mutable record for trash: %s", trash.error());
    // Both checks come before a block is made, so a refusal leaves nothing behind. The parent goes
    // first: if neither record is live, the caller sees the parent's error.
    if (auto checked = CheckMidStatus(ctx, *parent); !checked) return std::unexpected(checked.error());
    transfer::log().Debugf(ctx, "MoveToTrash: %s Parent Mutable Record is Valid and Not Trashed", parentMid);
    if (auto checked = CheckMidStatus(ctx, *trash); !checked) return std::unexpected(checked.error());
    transfer::log().Debugf(ctx, "MoveToTrash: %s Trash Mutable Record is Valid and Not Trashed", trashMid);

    auto dedup = GetDeDupKey(ctx, parentMid, readKey);
    if (!dedup) return logged(ctx, "Unable to retrieve dedupkey: %s", dedup.error());
    ParentDagRead parentDag;
    parentDag.isVolume = dedup->isVolume;
    // The item's volume as the parent names it, whatever the caller said: deletion lowers it.
    std::string volumeMid = parentMid;
    if (dedup->isVolume) {
      transfer::log().Debugf(ctx, "Parent %s is a volume", parentMid);
      auto volume = transfer::GetVolumeDagFromMid(ctx, parentMid, readKey);
      if (!volume) return logged(ctx, "Unable to get Volume DAG: %s", volume.error());
      parentDag.volume = std::move(*volume);
    } else {
      transfer::log().Debugf(ctx, "Parent %s is a folder", parentMid);
      auto folder = transfer::GetFolderDagFromMid(ctx, parentMid, readKey);
      if (!folder) return logged(ctx, "Unable to get Folder DAG: %s", folder.error());
      parentDag.folder = std::move(*folder);
      // A folder's block names its volume. For a volume as parent the starting value, its own MID,
      // stands.
      volumeMid = parentDag.folder.VolumeMid;
    }
    auto& entries = parentDag.entries();
    auto it = std::find_if(entries.begin(), entries.end(), [&](const MidDesc& e) { return e.Mid == itemMid; });
    if (it == entries.end()) {
      transfer::log().Error(ctx, ErrEntryNotInSource.text());
      return std::unexpected(ErrEntryNotInSource);
    }
    // Copied because the erase shifts the later entries into its place. Only the first match goes:
    // from a, b, a, taking out a leaves b, a.
    const MidDesc removed = *it;
    entries.erase(it);

    AttemptWrites writes;
    writes.relied = {*parent};
    MutableRecord parentRecord;
    // The shortened listing keeps the name, version and type it was read with. The rewritten
    // record is only held in `parentRecord` for now, as it has to follow the item's records.
    if (parentDag.isVolume) {
      const auto& v = parentDag.volume;
      auto stored = transfer::AddVolumeDag(ctx, dedup->key, v.Name, v.Version, v.Type, v.Content);
      if (!stored) return logged(ctx, "Unable to add Volume Dag: %s", stored.error());
      writes.blocks.push_back(newDagDescriptor(stored->cid, stored->size, parentMid));
      parentRecord = rewrittenVolumeRecord(*parent, stored->cid, stored->key);
    } else {
      const auto& f = parentDag.folder;
      auto stored = transfer::AddFolderDag(ctx, dedup->key, f.Name, f.Version, f.Type, f.Content, f.VolumeMid);
      if (!stored) return logged(ctx, "Unable to add Folder DAG: %s", stored.error());
      writes.blocks.push_back(newDagDescriptor(stored->cid, stored->size, parentMid));
      parentRecord = rewrittenFolderRecord(*parent, stored->cid, stored->key);
    }

    // This listing is read after the record whose hash guards the write. If the trash changes in
    // between, a newer listing goes out under an older hash and is refused; in the opposite order
    // the other device's entry would be lost silently.
    auto trashDag = transfer::GetTrashDagFromMid(ctx, trashMid, readKey);
    if (!trashDag) return logged(ctx, "Unable to get Trash DAG: %s", trashDag.error());
    // The fields are filled by position, and parent and volume are both plain strings, so swapping
    // them would still compile. Version, size, type and name come from the parent's listing, not
    // from the item's record.
    trashDag->Content.push_back(TrashMidDesc{removed.Version, itemMid, removed.Size, removed.Type, removed.Name,
                                             originalPath, parentMid, volumeMid, unixNow()});
    auto storedTrash = transfer::AddTrashDag(ctx, trashDag->Version, trashDag->Type, trashDag->Content);
    if (!storedTrash) return logged(ctx, "Unable to add Trash DAG: %s", storedTrash.error());
    writes.blocks.push_back(newDagDescriptor(storedTrash->cid, storedTrash->size, trashMid));

    std::set<std::string> taken;
    if (auto collected = collectEntryRecords(ctx, itemMid, removed.Type, readKey, -1, taken, writes.records);
        !collected) {
      return std::unexpected(collected.error());
    }
    writes.records.push_back(std::move(parentRecord));
    writes.records.push_back(rewrittenTrashRecord(*trash, storedTrash->cid, storedTrash->key, 0));
    // Keeps the last two records, parent and trash, in one request. With 99 item records and
    // batches of 100 the parent would otherwise close the first batch and the trash open the
    // second; a refusal of the second would leave the item listed in neither.
    writes.keepTogether = 2;
    return std::optional<AttemptWrites>(std::move(writes));
  };
  return runWritePattern(ctx, readKey, attempt);
}

Descendants GetDescendantsMutableRecords(const base::Context& ctx, const std::string& folderMid,
                                         const mutablelayer::ReadKey& readKey, bool continueOnError) {
  Descendants out;
  std::set<std::string> visited;
  // Folders still to walk, the next on top; a folder's subfolders go on in reverse, so they come
  // off in entry order, each with its whole part before the next (depth first).
  std::vector<std::string> pending{folderMid};
  while (!pending.empty()) {
    const std::string mid = pending.back();
    pending.pop_back();
    // Checked when a folder comes off the stack, so a cycle ends: with A listing B and B listing
    // A, A is pushed a second time and dropped here.
    if (!visited.insert(mid).second) continue;
    const bool top = mid == folderMid;
    // Returns true when the walk must stop. A failure of the starting folder stops it even with
    // `continueOnError` and clears the records; one further down keeps those gathered so far.
    auto fail = [&](const base::Error& error) {
      if (top) {
        out.records.clear();
        out.error = error;
        return true;
      }
      transfer::log().Errorf(ctx, "Unable to retrieve items- %s", error.text());
      if (continueOnError) return false;
      out.error = error;
      return true;
    };

    // The folder's record is the one its listing was read from: a record read again later could
    // already list other children (a move out of it by another device), and writing it back under
    // that newer hash would mark children it no longer holds.
    mutablelayer::MutableRecord folderRecord;
    auto dag = transfer::GetFolderDagFromMid(ctx, mid, readKey, folderRecord);
    if (!dag) {
      transfer::log().Errorf(ctx, "Unable to find the children of: %s - %s", mid, dag.error().text());
      if (fail(dag.error())) return out;
      continue;
    }
    std::vector<std::string> request{mid};
    std::vector<std::string> subfolders;
    for (const auto& entry : dag->Content) {
      // Subfolders are left out of this request because their records come with their own turn;
      // asking here too would return them twice.
      if (entry.Type == tolmtypes::DagObjType::Directory) subfolders.push_back(entry.Mid);
      else request.push_back(entry.Mid);
    }
    auto records = mutablelayer::GetBulkMutableRecords(ctx, request, readKey);
    if (!records) {
      if (top) transfer::log().Errorf(ctx, "Unable to retrieve items- %s", records.error().text());
      if (fail(records.error())) return out;
      continue;
    }
    for (auto& record : *records) {
      // Matched by MID, so nothing depends on where the bulk read puts the folder's own record.
      if (record.Mid == mid) {
        // Kept as bulk-read but for the hash: the listing walked is that of `folderRecord`.
        record.HashCid = folderRecord.HashCid;
        record.Type = "DIRECTORY";
      } else {
        record.Type = "FILE";
      }
      out.records.push_back(std::move(record));
    }
    // Reached only when both reads worked, so a folder that was skipped does not lead to its
    // subfolders either.
    for (auto sub = subfolders.rbegin(); sub != subfolders.rend(); ++sub) pending.push_back(*sub);
  }
  return out;
}

base::Result<tolmtypes::TolmTrashDag> ViewTrash(const base::Context& ctx, const std::string& trashMid,
                                                const mutablelayer::ReadKey& readKey) {
  auto dag = transfer::GetTrashDagFromMid(ctx, trashMid, readKey);
  if (!dag) return logged(ctx, "Unable to get Trash DAG: %s", dag.error());
  return dag;
}

base::Result<bool> IsMidDeleted(const base::Context& ctx, const std::string& mid,
                                const mutablelayer::ReadKey& readKey) {
  auto record = mutablelayer::GetMutableRecord(ctx, mid, readKey);
  if (!record) return std::unexpected(record.error());
  // A record that cannot be read is an error, not "false". Test the value, not the Result alone,
  // which is also true for a live record that was read well.
  return record->Expiry != 0;
}

}  // namespace tolm::fsnamespace
