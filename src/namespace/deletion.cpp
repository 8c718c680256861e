/*
 * Deletes items from the trash for good, one by its mid or all at once, and takes the freed size
 * off the volumes they came from and off the owning account. Both operations give runWritePattern
 * an attempt that reads the trash afresh, takes entries off its list and has deletionWrites gather
 * the records to write. The freed total leaves the attempt by reference, and the accounting is
 * lowered only after the write has succeeded, so a failed deletion charges nothing.
 */
#include <algorithm>
#include <map>
#include <set>

#include "src/mutable/accounts.h"
#include "src/mutable/state.h"
#include "src/namespace/directories.h"
#include "src/namespace/operations.h"
#include "src/namespace/trash.h"
#include "src/namespace/trash_internal.h"
#include "src/transfer/dag.h"
#include "src/transfer/storage.h"

namespace tolm::fsnamespace {

using mutablelayer::MutableRecord;
using tolmtypes::TrashMidDesc;
using namespace trashdetail;

namespace {

// The volume's record with its size lowered by `freed`, floored at 0.
base::Result<MutableRecord> loweredVolume(const base::Context& ctx, const std::string& volumeMid, int64_t freed,
                                          const mutablelayer::ReadKey& readKey, std::vector<MutableRecord>& relied) {
  auto volume = mutablelayer::GetMutableRecord(ctx, volumeMid, readKey);
  if (!volume) {
    transfer::log().Error(ctx, "Unable to get Volume: ", volume.error().text());
    return std::unexpected(volume.error());
  }
  // The new size is computed from this reading, so the record is listed among those the attempt
  // relies on.
  relied.push_back(*volume);
  // Freeing 700 from a volume of 500 gives -200, which is logged and written as 0; the deletion
  // goes ahead all the same.
  int64_t size = volume->Size - freed;
  if (size < 0) {
    transfer::log().Error(ctx, "Volume size would be set to negative -> setting to 0");
    transfer::log().Errorf(ctx, "FreedSize %v - Volume Size %v", freed, size);
    size = 0;
  }
  MutableRecord r;
  r.Mid = volume->Mid;
  r.Cid = volume->Cid;
  r.BlockKey = volume->BlockKey;
  r.DedupKey = volume->DedupKey;
  // Names the version just read as the one being replaced. Cid and keys are carried over
  // unchanged, since only the size is new.
  r.PreviousHashCid = volume->HashCid;
  r.Size = size;
  r.Expiry = 0;
  r.Type = "VOLUME";
  return r;
}

// The accounting of the account that owns the workspace lowered by what a deletion freed, whatever
// became of the caller since the records were written; a failure is only logged, and a workspace
// whose account is not known charges nobody.
void lowerAccounting(const base::Context& ctx, const mutablelayer::ReadKey& readKey, int64_t freed) {
  const std::string account = mutablelayer::AccountIDForReadKey(readKey);
  if (account.empty()) {
    transfer::log().Error(ctx, "the account that owns this workspace is not known, its accounting is left as it is");
    return;
  }
  // Detached, so a caller who has left does not stop the charge, but still bounded by
  // WriteDeadline, so it cannot hang.
  auto [charge, cancel] = base::withTimeout(detachedContext(ctx), WriteDeadline);
  if (auto lowered = mutablelayer::IncreaseDataAccounting(charge, account, -freed); !lowered) {
    transfer::log().Error(ctx, lowered.error().text());
  }
  cancel();
}

// Appends the records of each entry with the deletion time and notes per volume, in the order of
// first mention, the size freed from its entries.
struct Freed {
  std::vector<std::pair<std::string, int64_t>> byVolume;
  int64_t total = 0;
};
base::Result<Freed> collectDeleted(const base::Context& ctx, const std::vector<TrashMidDesc>& entries,
                                   const mutablelayer::ReadKey& readKey, int64_t deletionTime,
                                   std::vector<MutableRecord>& out) {
  Freed freed;
  // One set for all entries, so that collectEntryRecords can tell what an earlier entry has
  // already brought in.
  std::set<std::string> taken;
  for (const auto& entry : entries) {
    // The output is shared by all entries, so this entry's records are those from here to the end.
    // For a folder the sum covers every record collected with it.
    const size_t before = out.size();
    if (auto collected = collectEntryRecords(ctx, entry.Mid, entry.Type, readKey, deletionTime, taken, out);
        !collected) {
      return std::unexpected(collected.error());
    }
    int64_t size = 0;
    for (size_t i = before; i < out.size(); ++i) size += out[i].Size;
    // Entries from volumes A, B and A that free 10, 20 and 5 give A 15 and B 20, with a total of
    // 35. Each volume must appear once, because it gets exactly one rewritten record.
    auto it = std::find_if(freed.byVolume.begin(), freed.byVolume.end(),
                           [&](const auto& v) { return v.first == entry.OriginalVolumeMid; });
    if (it == freed.byVolume.end()) freed.byVolume.emplace_back(entry.OriginalVolumeMid, size);
    else it->second += size;
    freed.total += size;
  }
  return freed;
}

// One attempt of either operation over `entries` (removed from `trash`'s list).
base::Result<AttemptWrites> deletionWrites(const base::Context& ctx, const std::string& trashMid,
                                           const MutableRecord& trashRecord, const tolmtypes::TolmTrashDag& trash,
                                           const std::vector<TrashMidDesc>& entries,
                                           const mutablelayer::ReadKey& readKey, int64_t deletionTime,
                                           int64_t& freedTotal) {
  AttemptWrites writes;
  auto freed = collectDeleted(ctx, entries, readKey, deletionTime, writes.records);
  if (!freed) return std::unexpected(freed.error());
  // The caller has already removed the entries, so what is stored is the list that remains.
  auto stored = transfer::AddTrashDag(ctx, trash.Version, trash.Type, trash.Content);
  if (!stored) return logged(ctx, "Unable to add Trash DAG: %s", stored.error());
  writes.blocks.push_back(newDagDescriptor(stored->cid, stored->size, trashMid));
  writes.records.push_back(rewrittenTrashRecord(trashRecord, stored->cid, stored->key, 0));
  for (const auto& [volumeMid, size] : freed->byVolume) {
    auto volume = loweredVolume(ctx, volumeMid, size, readKey, writes.relied);
    if (!volume) return std::unexpected(volume.error());
    writes.records.push_back(std::move(*volume));
  }
  // Counts the records at the end of the list: the trash and one per volume, so 3 for two volumes.
  // They must stay last, after those of the deleted items, for the count to fit.
  writes.keepTogether = 1 + freed->byVolume.size();
  freedTotal = freed->total;
  return writes;
}

}  // namespace

base::Result<void> PermanentlyDeleteFromTrash(const base::Context& ctx, const std::string& trashMid,
                                              const std::string& itemMid, const mutablelayer::ReadKey& readKey) {
  // Held until the function returns, so it covers all attempts and the accounting.
  auto held = lockWithRetries(ctx, trashMid);
  if (!held) return std::unexpected(held.error());
  // Each attempt overwrites this instead of adding to it, so a retry does not count the same bytes
  // twice.
  int64_t freed = 0;
  auto attempt = [&](const base::Context& ctx) -> base::Result<std::optional<AttemptWrites>> {
    const int64_t deletionTime = unixNow();
    auto record = mutablelayer::GetMutableRecord(ctx, trashMid, readKey);
    if (!record) return logged(ctx, "Unable to load mutable record for item: %s", record.error());
    auto dag = transfer::GetTrashDagFromMid(ctx, trashMid, readKey);
    if (!dag) return logged(ctx, "Unable to get Trash DAG: %s", dag.error());
    TrashMidDesc entry;
    // Removes the entry from the list and copies it out. An item that is not in the trash ends the
    // operation here, before anything is written.
    if (!takeTrashEntry(ctx, dag->Content, itemMid, entry)) return std::unexpected(ErrEntryNotInSource);
    auto writes = deletionWrites(ctx, trashMid, *record, *dag, {entry}, readKey, deletionTime, freed);
    if (!writes) return std::unexpected(writes.error());
    return std::optional<AttemptWrites>(std::move(*writes));
  };
  WritePatternOptions options;
  options.exhaustedMessage = "Could not complete the trash operation, retried %v times - %s";
  if (auto written = runWritePattern(ctx, readKey, attempt, options); !written) {
    return std::unexpected(written.error());
  }
  lowerAccounting(ctx, readKey, freed);
  return base::ok();
}

base::Result<void> EmptyTrash(const base::Context& ctx, const std::string& trashMid,
                              const mutablelayer::ReadKey& readKey) {
  int64_t freed = 0;
  // Stays false when the trash is already empty: the attempt then returns no writes, the operation
  // still succeeds and the accounting is not touched.
  bool wrote = false;
  auto attempt = [&](const base::Context& ctx) -> base::Result<std::optional<AttemptWrites>> {
    const int64_t deletionTime = unixNow();
    auto record = mutablelayer::GetMutableRecord(ctx, trashMid, readKey);
    if (!record) return logged(ctx, "Unable to load mutable record for item: %s", record.error());
    auto dag = transfer::GetTrashDagFromMid(ctx, trashMid, readKey);
    if (!dag) return logged(ctx, "Unable to get Trash DAG: %s", dag.error());
    if (dag->Content.empty()) return std::optional<AttemptWrites>();
    const std::vector<TrashMidDesc> entries = std::move(dag->Content);
    // A moved-from vector has no guaranteed content, so it is cleared before the list is stored as
    // the new, empty trash.
    dag->Content.clear();
    auto writes = deletionWrites(ctx, trashMid, *record, *dag, entries, readKey, deletionTime, freed);
    if (!writes) return std::unexpected(writes.error());
    wrote = true;
    return std::optional<AttemptWrites>(std::move(*writes));
  };
  WritePatternOptions options;
  // A single attempt, unlike the deletion of one item: a failed write goes straight back to the
  // caller.
  options.attempts = 1;
  if (auto written = runWritePattern(ctx, readKey, attempt, options); !written) {
    return std::unexpected(written.error());
  }
  if (wrote) lowerAccounting(ctx, readKey, freed);
  return base::ok();
}

}  // namespace tolm::fsnamespace
