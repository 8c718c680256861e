/*
 * Puts one trashed item back into the folder it came from, or into its volume when that folder is
 * itself deleted. An early read of the trash finds which parent to lock; the attempt handed to
 * runWritePattern then reads everything anew and returns the new blocks and records to write, so a
 * retry works on fresh data. Inside the attempt the trash loses the entry, the target gains it
 * unless it already lists it, and the item's own records are collected. The chosen target reaches
 * the caller through a variable that the attempt captures by reference.
 */
#include <algorithm>

#include "src/namespace/directories.h"
#include "src/namespace/operations.h"
#include "src/namespace/trash.h"
#include "src/namespace/trash_internal.h"
#include "src/transfer/dag.h"
#include "src/transfer/storage.h"

namespace tolm::fsnamespace {

using mutablelayer::MutableRecord;
using tolmtypes::MidDesc;
using tolmtypes::TrashMidDesc;
using namespace trashdetail;

namespace {

// The trash as one attempt works on it: its record, its list less the entry, and the entry.
struct TrashRead {
  MutableRecord record;
  tolmtypes::TolmTrashDag dag;
  TrashMidDesc entry;
};

// Reads the record and the list under the same MID and key, then splits the wanted entry off. An
// item that is not in the list ends in ErrEntryNotInSource, so a second restore of the same item
// stops here instead of adding it to a folder again.
base::Result<TrashRead> readTrash(const base::Context& ctx, const std::string& trashMid, const std::string& itemMid,
                                  const mutablelayer::ReadKey& readKey) {
  auto record = mutablelayer::GetMutableRecord(ctx, trashMid, readKey);
  if (!record) return logged(ctx, "Unable to load mutable record for trash: %s", record.error());
  auto dag = transfer::GetTrashDagFromMid(ctx, trashMid, readKey);
  if (!dag) return logged(ctx, "Unable to get Trash DAG: %s", dag.error());
  TrashRead read{std::move(*record), std::move(*dag), {}};
  // Changes the list and the entry together: Content loses the item while read.entry receives it.
  // Storing Content as it now stands is therefore what removes the item from the trash.
  if (!takeTrashEntry(ctx, read.dag.Content, itemMid, read.entry)) return std::unexpected(ErrEntryNotInSource);
  return read;
}

}  // namespace

base::Result<Restored> RestoreFromTrash(const base::Context& ctx, const std::string& trashMid,
                                        const std::string& itemMid, const mutablelayer::ReadKey& readKey) {
  // Needed before the lock because only the trash entry knows the original parent, whose MID is
  // what gets locked. Nothing else from this read is used later.
  auto firstRead = readTrash(ctx, trashMid, itemMid, readKey);
  if (!firstRead) return std::unexpected(firstRead.error());
  // Kept in a local that outlives runWritePattern, so it is held across every attempt and not
  // taken again for each.
  auto held = lockWithRetries(ctx, firstRead->entry.OriginalParentMid);
  if (!held) return std::unexpected(held.error());

  Restored result;
  // May run more than once, so it gathers its writes in locals and leaves nothing behind from a
  // failed round except `result`, which the next complete round overwrites.
  auto attempt = [&](const base::Context& ctx) -> base::Result<std::optional<AttemptWrites>> {
    // Read again under the workspace lock: what was read before it may have changed since.
    auto again = readTrash(ctx, trashMid, itemMid, readKey);
    if (!again) return std::unexpected(again.error());
    TrashRead read = std::move(*again);
    const TrashMidDesc& entry = read.entry;
    AttemptWrites writes;
    auto storedTrash = transfer::AddTrashDag(ctx, read.dag.Version, read.dag.Type, read.dag.Content);
    if (!storedTrash) return logged(ctx, "Unable to add Trash DAG: %s", storedTrash.error());
    writes.blocks.push_back(newDagDescriptor(storedTrash->cid, storedTrash->size, trashMid));
    // The expiry is passed through as read, so taking an item out does not alter the trash's own.
    MutableRecord trashRecord = rewrittenTrashRecord(read.record, storedTrash->cid, storedTrash->key,
                                                     read.record.Expiry);

    Restored target{true, entry.OriginalParentMid};
    // When both MIDs are equal the parent is the volume, which leaves no other place to fall back
    // to, so the deletion check is skipped. Otherwise a deleted parent turns {true, parent} into
    // {false, volume}, and the flag tells the caller that the item did not return to its old
    // folder.
    if (entry.OriginalVolumeMid != entry.OriginalParentMid) {
      auto deleted = IsMidDeleted(ctx, entry.OriginalParentMid, readKey);
      if (!deleted) return logged(ctx, "Unable to check Parent: %s", deleted.error());
      if (*deleted) {
        transfer::log().Info(ctx, "Parent folder is deleted, restoring to volume");
        target = Restored{false, entry.OriginalVolumeMid};
      }
    }
    // Asked for only once the target is final, because the answer also says whether that target is
    // a volume, which decides the kind of DAG read, stored and recorded below.
    auto dedup = GetDeDupKey(ctx, target.targetMid, readKey);
    if (!dedup) return logged(ctx, "Unable to decode dedupkey: %s", dedup.error());
    auto targetRecord = mutablelayer::GetMutableRecord(ctx, target.targetMid, readKey);
    if (!targetRecord) return logged(ctx, "Unable to load mutable record for parent: %s", targetRecord.error());

    ParentDagRead dag;
    dag.isVolume = dedup->isVolume;
    if (dag.isVolume) {
      transfer::log().Debugf(ctx, "Parent %s is a volume", target.targetMid);
      auto volume = transfer::GetVolumeDagFromMid(ctx, target.targetMid, readKey);
      if (!volume) {
        transfer::log().Error(ctx, "Unable to get Volume DAG: ", volume.error().text());
        return std::unexpected(volume.error());
      }
      dag.volume = std::move(*volume);
    } else {
      transfer::log().Debugf(ctx, "Parent %s is a folder", target.targetMid);
      auto folder = transfer::GetFolderDagFromMid(ctx, target.targetMid, readKey);
      if (!folder) {
        transfer::log().Error(ctx, "Unable to get Folder DAG: ", folder.error().text());
        return std::unexpected(folder.error());
      }
      dag.folder = std::move(*folder);
    }
    // A reference into the DAG just read, so the push_back below shows up in the Content that is
    // stored.
    auto& entries = dag.entries();
    // An item that the target already lists is not added twice. The target then keeps its block
    // and record, and only the trash gives up its entry.
    const bool listed =
        std::any_of(entries.begin(), entries.end(), [&](const MidDesc& e) { return e.Mid == itemMid; });
    std::optional<MutableRecord> rewrittenTarget;
    // Set whether or not the target is rewritten: leaving it alone is also a decision that rests
    // on this record.
    writes.relied = {*targetRecord};
    if (!listed) {
      // Carries over only what a directory entry holds; the original parent and volume stay behind
      // with the trash entry.
      entries.push_back(MidDesc{entry.Mid, entry.Version, entry.Size, entry.Type, entry.Name});
      if (dag.isVolume) {
        const auto& v = dag.volume;
        auto stored = transfer::AddVolumeDag(ctx, dedup->key, v.Name, v.Version, v.Type, v.Content);
        if (!stored) {
          transfer::log().Error(ctx, "Unable to add Volume DAG: ", stored.error().text());
          return std::unexpected(stored.error());
        }
        writes.blocks.push_back(newDagDescriptor(stored->cid, stored->size, target.targetMid));
        rewrittenTarget = rewrittenVolumeRecord(*targetRecord, stored->cid, stored->key);
      } else {
        const auto& f = dag.folder;
        auto stored = transfer::AddFolderDag(ctx, dedup->key, f.Name, f.Version, f.Type, f.Content, f.VolumeMid);
        if (!stored) {
          transfer::log().Error(ctx, "Unable to add Folder DAG: ", stored.error().text());
          return std::unexpected(stored.error());
        }
        writes.blocks.push_back(newDagDescriptor(stored->cid, stored->size, target.targetMid));
        rewrittenTarget = rewrittenFolderRecord(*targetRecord, stored->cid, stored->key);
      }
    }

    std::set<std::string> taken;
    // Runs before the target and trash records are pushed, so the item's own records come first in
    // the list.
    if (auto collected = collectEntryRecords(ctx, itemMid, entry.Type, readKey, 0, taken, writes.records);
        !collected) {
      return std::unexpected(collected.error());
    }
    // Counts the records pushed after the item's own. Five item records with a rewritten target
    // make seven in all and a count of 2; with the item already listed they make six and a count
    // of 1. A further record pushed here would need the count raised too.
    writes.keepTogether = 1;
    if (rewrittenTarget) {
      writes.records.push_back(std::move(*rewrittenTarget));
      writes.keepTogether = 2;
    }
    writes.records.push_back(std::move(trashRecord));
    // Assigned only once the attempt has built everything, so the target returned belongs to the
    // last complete attempt.
    result = target;
    return std::optional<AttemptWrites>(std::move(writes));
  };
  WritePatternOptions options;
  options.exhaustedMessage = "Could not complete the trash operation, retried %v times -  %s";
  if (auto written = runWritePattern(ctx, readKey, attempt, options); !written) {
    return std::unexpected(written.error());
  }
  return result;
}

}  // namespace tolm::fsnamespace
