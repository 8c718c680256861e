/*
 * Moves and renames entries of the folder tree by storing changed DAGs as new blocks and pointing
 * the mutable records at them. Move and Rename each supply an attempt, which reads and checks
 * records and DAGs and returns the blocks and records to write. runWritePattern runs it under the
 * workspace lock, places the blocks without the lock, then locks again, rereads what the attempt
 * depended on and writes the records. A rewritten record carries the hash it was read with, so a
 * change made elsewhere shows as a conflict and the attempt runs again from fresh reads, up to a
 * set number of times.
 */
#include "src/namespace/operations.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "lib/base/format.h"
#include "src/bytes/hashcid.h"
#include "src/crypto/encoding.h"
#include "src/misc/logger.h"
#include "src/mutable/record_turns.h"
#include "src/mutable/volumes.h"
#include "src/namespace/directories.h"
#include "src/namespace/trash_internal.h"
#include "src/namespace/validate_operation.h"
#include "src/namespace/workspace_lock.h"
#include "src/transfer/routing.h"
#include "src/transfer/storage.h"
#include "src/transfer/thumbnail.h"

namespace tolm::fsnamespace {

using trashdetail::logged;
namespace {

using mutablelayer::MutableRecord;
using tolmtypes::MidDesc;

const misc::TolmEventLogger& log() { return transfer::log(); }

// Conflicts are told apart by the error's text, so wrapping or rewording that error on its way
// here would turn a retry into a failure.
bool isConflict(const base::Error& error) { return error.text() == mutablelayer::ErrHashCidConflict.text(); }

// The first entry of `entries` whose Mid is `mid`.
std::vector<MidDesc>::iterator findEntry(std::vector<MidDesc>& entries, const std::string& mid) {
  return std::find_if(entries.begin(), entries.end(), [&](const MidDesc& e) { return e.Mid == mid; });
}

// Fills the fields that file, folder and volume records share. PreviousHashCid takes the hash that
// was read, which lets a change made since then be noticed; Type, Size, DedupKey and Metadata stay
// unset for the caller to fill in.
MutableRecord rewritten(const MutableRecord& asRead, const std::string& cid, std::span<const uint8_t> key) {
  MutableRecord r;
  r.Mid = asRead.Mid;
  r.Cid = cid;
  r.BlockKey = crypto::hexEncode(key);
  r.PreviousHashCid = asRead.HashCid;
  r.Expiry = asRead.Expiry;
  return r;
}

// The records of the folder `folderMid` and of every folder below it, each read once, with each
// folder's DAG decoded from the very record read (so the hash guarded is that of the DAG walked).
// `reaches` is set when `target` is among them.
base::Result<std::vector<MutableRecord>> subtreeFolders(const base::Context& ctx, const std::string& folderMid,
                                                        const std::string& target, const mutablelayer::ReadKey& readKey,
                                                        bool& reaches) {
  std::vector<MutableRecord> out;
  std::set<std::string> visited{folderMid};
  std::vector<std::string> level{folderMid};
  reaches = folderMid == target;
  while (!level.empty()) {
    // The tree is walked breadth first with one bulk read per level: for A holding B and C, and B
    // holding D, the reads are {A}, {B, C}, {D}.
    auto records = mutablelayer::GetBulkMutableRecords(ctx, level, readKey);
    if (!records) return std::unexpected(records.error());
    std::vector<std::string> next;
    for (auto& record : *records) {
      auto key = crypto::hexDecode(record.BlockKey);
      if (!key) return std::unexpected(key.error());
      auto dag = transfer::GetFolderDag(ctx, record.Cid, *key);
      if (!dag) return std::unexpected(dag.error());
      for (const auto& entry : dag->Content) {
        if (entry.Type != tolmtypes::DagObjType::Directory) continue;
        if (entry.Mid == target) reaches = true;
        // A mid seen earlier is not queued again, so a folder listed twice is read once and a loop
        // in the tree still ends.
        if (visited.insert(entry.Mid).second) next.push_back(entry.Mid);
      }
      if (record.Type.empty()) record.Type = "DIRECTORY";
      out.push_back(std::move(record));
    }
    level = std::move(next);
  }
  return out;
}

// The records in batches of the mutable layer; the tail to keep together goes in the last request
// with the created records and as many guards as fit beside it (the others just before it).
base::Result<void> writeRecords(const base::Context& ctx, AttemptWrites& writes, const mutablelayer::ReadKey& readKey) {
  auto& records = writes.records;
  const size_t tail = std::min(writes.keepTogether, records.size());
  if (writes.guards.empty() && writes.created.empty()) {
    // The batches as they fall, unless they would split the tail.
    const size_t n = records.size(), first = n - tail;
    // Assume a BatchSize of 100, 101 records and a tail of 2: first is 99, and 99 / 100 = 0
    // differs from 100 / 100 = 1, so the tail would be cut. A tail of 0 or 1 cannot be split, and
    // testing that first keeps n - 1 from wrapping when there are no records. A tail larger than a
    // batch cannot be kept whole anyway.
    const bool split = tail > 1 && tail <= mutablelayer::BatchSize &&
                       first / mutablelayer::BatchSize != (n - 1) / mutablelayer::BatchSize;
    if (!split) {
      auto written = mutablelayer::UpdateBulkMutableRecords(ctx, records, readKey);
      if (!written) return std::unexpected(written.error());
      return base::ok();
    }
  }
  std::vector<MutableRecord> head(records.begin(), records.end() - static_cast<long>(tail));
  std::vector<MutableRecord> together(records.end() - static_cast<long>(tail), records.end());
  // The sizes are unsigned, so the comparison comes before the subtraction. With a BatchSize of
  // 100, a tail of 2 and 3 created records there is room for 95 guards; of 120 guards the last 95
  // join the tail and the first 25 go to head.
  const size_t room = mutablelayer::BatchSize > tail + writes.created.size()
                          ? mutablelayer::BatchSize - tail - writes.created.size()
                          : 0;
  const size_t fit = std::min(room, writes.guards.size());
  head.insert(head.end(), writes.guards.begin(), writes.guards.end() - static_cast<long>(fit));
  together.insert(together.begin(), writes.guards.end() - static_cast<long>(fit), writes.guards.end());
  // When everything fits in one batch, a single request replaces the two, so a refusal of the
  // second cannot leave the first already written.
  if (head.size() + together.size() + writes.created.size() <= mutablelayer::BatchSize) {
    together.insert(together.begin(), head.begin(), head.end());
    head.clear();
  }
  // The head goes first: if one of its guards is refused, the tail and the created records have
  // not been written yet.
  if (!head.empty()) {
    if (auto written = mutablelayer::UpdateBulkMutableRecords(ctx, head, readKey); !written) {
      return std::unexpected(written.error());
    }
  }
  if (writes.created.empty()) {
    auto written = mutablelayer::UpdateBulkMutableRecords(ctx, together, readKey);
    if (!written) return std::unexpected(written.error());
    return base::ok();
  }
  std::map<std::string, std::vector<MutableRecord>> byMethod{{"POST", writes.created}, {"PUT", std::move(together)}};
  return mutablelayer::CreateOrUpdateBulkMutableRecords(ctx, byMethod, readKey);
}

// The record as read, to be written back unchanged under the hash it was read with.
MutableRecord asGuard(const MutableRecord& asRead) {
  MutableRecord r = asRead;
  r.PreviousHashCid = asRead.HashCid;
  return r;
}

// The metadata without the writer's version, which every write replaces.
std::map<std::string, std::string> comparableMetadata(const MutableRecord& r) {
  std::map<std::string, std::string> m = r.Metadata.value_or(mutablelayer::MutableRecordMetadata{});
  m.erase("agentVersion");
  return m;
}

// Reads again what the change guards or relies on: a guarded record whose hash moved, or a relied
// one with any other field changed, is a conflict. A guard is refreshed from what was read, so it
// writes back the record as it stands (a same-hash change since the attempt is not undone).
base::Result<void> confirmReads(const base::Context& ctx, AttemptWrites& writes, const mutablelayer::ReadKey& readKey) {
  std::vector<std::string> mids;
  // A mid can be both guarded and relied on; it is read once and checked under both rules.
  std::set<std::string> named;
  for (const auto& g : writes.guards) {
    if (named.insert(g.Mid).second) mids.push_back(g.Mid);
  }
  for (const auto& r : writes.relied) {
    if (named.insert(r.Mid).second) mids.push_back(r.Mid);
  }
  if (mids.empty()) return base::ok();
  auto fresh = mutablelayer::GetBulkMutableRecords(ctx, mids, readKey);
  if (!fresh) return std::unexpected(fresh.error());
  std::map<std::string, MutableRecord> byMid;
  for (auto& r : *fresh) byMid[r.Mid] = std::move(r);
  for (auto& g : writes.guards) {
    auto it = byMid.find(g.Mid);
    if (it == byMid.end() || it->second.HashCid != g.PreviousHashCid) return base::fail(mutablelayer::ErrHashCidConflict);
    MutableRecord refreshed = asGuard(it->second);
    // The reread record may come without a type, so the one known from the attempt is kept.
    if (refreshed.Type.empty()) refreshed.Type = g.Type;
    g = std::move(refreshed);
  }
  for (const auto& r : writes.relied) {
    auto it = byMid.find(r.Mid);
    if (it == byMid.end()) return base::fail(mutablelayer::ErrHashCidConflict);
    const MutableRecord& f = it->second;
    // Rewritten records copy fields such as the expiry from the first read, and these can change
    // while the hash stays. If a parent is trashed in the meantime, its expiry going from 0 to -1,
    // that is caught here instead of being undone by the write.
    if (f.HashCid != r.HashCid || f.Expiry != r.Expiry || f.Size != r.Size ||
        comparableMetadata(f) != comparableMetadata(r)) {
      return base::fail(mutablelayer::ErrHashCidConflict);
    }
  }
  return base::ok();
}

}  // namespace

// The dedup key and the size are copied from the record as read. Losing the key would cut off the
// folders below, which take theirs from the root volume's record.
MutableRecord rewrittenVolumeRecord(const MutableRecord& asRead, const std::string& cid, std::span<const uint8_t> key) {
  MutableRecord r = rewritten(asRead, cid, key);
  r.DedupKey = asRead.DedupKey;
  r.Size = asRead.Size;
  r.Type = "VOLUME";
  return r;
}

// A folder record gets no dedup key of its own; GetDeDupKey finds the key through the VolumeMid in
// the folder's DAG.
MutableRecord rewrittenFolderRecord(const MutableRecord& asRead, const std::string& cid, std::span<const uint8_t> key) {
  MutableRecord r = rewritten(asRead, cid, key);
  r.Size = 0;
  r.Type = "DIRECTORY";
  return r;
}

// Starts from the background context, so the caller's cancellation and deadline do not carry over;
// the trace id does, which keeps the log lines connected.
base::Context detachedContext(const base::Context& ctx) {
  return misc::withTraceIdOf(base::Context::background(), ctx);
}

// The first guard for a mid stays. A later read in the same attempt does not replace it, because
// decisions were already taken on the hash seen first.
void guardRecord(AttemptWrites& writes, const MutableRecord& asRead) {
  for (const auto& g : writes.guards) {
    if (g.Mid == asRead.Mid) return;
  }
  writes.guards.push_back(asGuard(asRead));
}

// Runs attempt, places its blocks and writes its records, starting over when the write meets a
// hash conflict. Since attempt may run several times, it has to read everything anew and keep no
// results between runs. Other errors return at once, and an attempt that yields no writes ends in
// success with nothing written.
base::Result<void> runWritePattern(const base::Context& ctx, const mutablelayer::ReadKey& readKey,
                                   const AttemptFunc& attempt, const WritePatternOptions& options) {
  const std::string trashMid = workspaceTrash(readKey);
  std::optional<base::Error> lastConflict;
  for (int n = 0; n < options.attempts; ++n) {
    AttemptWrites writes;
    {
      // The reads, the checks and the new blocks of the attempt see no other change of this agent
      // half done; the previous hashes and the guards catch those of other devices.
      auto workspace = lockWorkspace(ctx, readKey);
      if (!workspace) return logged(ctx, "Unable to start the change: %s", workspace.error());
      std::optional<MutableRecord> trash;
      if (!trashMid.empty()) {
        // Read before the attempt so that the guard covers the whole of it: if the trash record's
        // hash moves after this point, the write is refused and the attempt repeated. An empty
        // trash mid means there is no such record to guard.
        auto read = mutablelayer::GetMutableRecord(ctx, trashMid, readKey);
        if (!read) return logged(ctx, "Unable to load mutable record for trash: %s", read.error());
        trash = std::move(*read);
      }
      auto built = attempt(ctx);
      if (!built) return std::unexpected(built.error());
      if (!*built) return base::ok();
      writes = std::move(**built);
      if (trash) guardRecord(writes, *trash);
      std::set<std::string> written;
      for (const auto& r : writes.records) written.insert(r.Mid);
      // A record being written is already protected by its own PreviousHashCid. Keeping its guard
      // too would put the same mid in the writes twice, once with the old content.
      std::erase_if(writes.guards, [&](const MutableRecord& g) { return written.contains(g.Mid); });
    }
    int64_t size = 0;
    for (const auto& block : writes.blocks) size += block.Size;
    // The blocks are placed before a record names them, so a reader following a record does not
    // meet a CID still waiting to be placed. A failure here leaves the records untouched and is
    // not retried.
    if (auto placed = transfer::AdaptiveMetaDataBlockPinning(ctx, {}, {}, size, writes.blocks, {}); !placed) {
      return logged(ctx, options.placementMessage.c_str(), placed.error());
    }
    // The workspace was open to other changes during placement. The lock is taken again so that no
    // other change holding it can land between the check and the write.
    auto workspace = lockWorkspace(ctx, readKey);
    if (!workspace) return logged(ctx, "Unable to start the change: %s", workspace.error());
    // From here the change is written whole whatever becomes of the caller, in the turns of the
    // records it writes: a metadata change of this agent lands before the check, which then sees
    // it, or after the write.
    auto [writeCtx, cancelWrite] = base::withTimeout(detachedContext(ctx), WriteDeadline);
    std::vector<std::string> writtenMids;
    for (const auto& r : writes.records) writtenMids.push_back(r.Mid);
    auto turn = mutablelayer::takeRecordTurn(writeCtx, std::move(writtenMids));
    // Each step runs if the one before succeeded, and the first failure is the one judged below,
    // after the turn and the timeout are released.
    base::Result<void> written = turn ? base::ok() : base::Result<void>(std::unexpected(turn.error()));
    if (written) written = confirmReads(writeCtx, writes, readKey);
    if (written) written = writeRecords(writeCtx, writes, readKey);
    if (turn) turn->reset();
    cancelWrite();
    if (written) return base::ok();
    // With a single attempt a conflict is reported here like other errors, and the exhausted
    // message is not used.
    if (!isConflict(written.error()) || options.attempts == 1) {
      return logged(ctx, "Unable to update the records in the mutable layer: %s", written.error());
    }
    log().Info(ctx,
               "Previous HashCid for a record does not match with the one stored on the platform, the record has "
               "been updated. Retrying...");
    lastConflict = written.error();
  }
  if (options.exhaustedMessage) {
    log().Errorf(ctx, base::LogTemplate(options.exhaustedMessage->c_str()), options.attempts,
                 lastConflict ? lastConflict->text() : std::string());
  }
  return std::unexpected(mutablelayer::ErrHashCidConflict);
}

// Returns the dedup key of the volume that holds mid. A volume yields its own key and size. When
// the volume read fails or its key is empty, mid is taken for a folder, whose DAG names the root
// volume to ask; the size is then 0.
base::Result<DeDupKey> GetDeDupKey(const base::Context& ctx, const std::string& mid,
                                   const mutablelayer::ReadKey& readKey) {
  if (auto volume = mutablelayer::GetVolume(ctx, mid, readKey); volume && !volume->DedupKey.empty()) {
    auto key = crypto::hexDecode(volume->DedupKey);
    if (!key) return logged(ctx, "Unable to decode dedup key: %s", key.error());
    return DeDupKey{std::move(*key), true, volume->Size};
  }
  auto folder = transfer::GetFolderDagFromMid(ctx, mid, readKey);
  if (!folder) return logged(ctx, "Unable to get Folder DAG: %s", folder.error());
  auto volume = mutablelayer::GetVolume(ctx, folder->VolumeMid, readKey);
  if (!volume) return logged(ctx, "Unable to retrieve the root volume DAG: %s", volume.error());
  auto key = crypto::hexDecode(volume->DedupKey);
  if (!key) return logged(ctx, "Unable to decode dedup key: %s", key.error());
  return DeDupKey{std::move(*key), false, 0};
}

// Takes the entry out of one parent's DAG and appends it to the other's. The item's own DAG stays
// as it is, because parents refer to the item by mid. Both parents go into one set of writes.
base::Result<void> Move(const base::Context& ctx, const std::string& itemMid, const std::string& fromMid,
                        const std::string& toMid, const mutablelayer::ReadKey& readKey) {
  // Moving to the same parent, or an item into itself, succeeds with nothing read or written.
  if (fromMid == toMid || itemMid == toMid) {
    log().Infof(ctx, "Skipping Move, %s name should not be moved", itemMid);
    return base::ok();
  }
  auto attempt = [&](const base::Context& ctx) -> base::Result<std::optional<AttemptWrites>> {
    auto from = mutablelayer::GetMutableRecord(ctx, fromMid, readKey);
    if (!from) return logged(ctx, "Unable to load mutable record for the parent 'From' mid: %s", from.error());
    auto to = mutablelayer::GetMutableRecord(ctx, toMid, readKey);
    if (!to) return logged(ctx, "Unable to load mutable record for the parent 'To' mid: %s", to.error());
    if (auto checked = CheckMidStatus(ctx, *to); !checked) return std::unexpected(checked.error());
    if (auto checked = CheckMidStatus(ctx, *from); !checked) return std::unexpected(checked.error());

    AttemptWrites writes;
    // Both parents are rewritten with the expiry read here, so the check before the write must
    // find them as they were.
    writes.relied = {*from, *to};
    MidDesc moved;
    // A folder never goes into its own subtree, which would no longer hang from the volume. The
    // folders walked for that are guarded: a crossing move of another device that puts 'To' below
    // the moved folder rewrites one of them, and so refuses this move or is refused by it.
    auto refuseCycle = [&]() -> base::Result<void> {
      if (moved.Type != tolmtypes::DagObjType::Directory) return base::ok();
      bool below = false;
      auto walked = subtreeFolders(ctx, itemMid, toMid, readKey, below);
      if (!walked) return logged(ctx, "Unable to get Folder DAG: %s", walked.error());
      if (below) {
        log().Error(ctx, ErrMoveIntoOwnSubfolder.text());
        return std::unexpected(ErrMoveIntoOwnSubfolder);
      }
      for (const auto& folder : *walked) guardRecord(writes, folder);
      return base::ok();
    };
    // 'From': the entry leaves its DAG.
    if (auto volume = transfer::GetVolumeDagFromMid(ctx, fromMid, readKey)) {
      auto it = findEntry(volume->Content, itemMid);
      if (it == volume->Content.end()) {
        log().Error(ctx, ErrEntryNotInSource.text());
        return std::unexpected(ErrEntryNotInSource);
      }
      // Copied before the erase, which invalidates the iterator; the copy is appended to the
      // destination below.
      moved = *it;
      volume->Content.erase(it);
      if (auto refused = refuseCycle(); !refused) return std::unexpected(refused.error());
      auto dedup = crypto::hexDecode(from->DedupKey);
      if (!dedup) return logged(ctx, "Unable to decode dedup key: %s", dedup.error());
      auto stored = transfer::AddVolumeDag(ctx, *dedup, volume->Name, volume->Version, volume->Type, volume->Content);
      if (!stored) return logged(ctx, "Unable to add the updated 'From' volume dag to IPFS: %s", stored.error());
      writes.blocks.push_back(newDagDescriptor(stored->cid, stored->size, fromMid));
      writes.records.push_back(rewrittenVolumeRecord(*from, stored->cid, stored->key));
    } else {
      auto folder = transfer::GetFolderDagFromMid(ctx, fromMid, readKey);
      if (!folder) return logged(ctx, "Unable to get the 'From' Folder DAG: %s", folder.error());
      auto it = findEntry(folder->Content, itemMid);
      if (it == folder->Content.end()) {
        log().Error(ctx, ErrEntryNotInSource.text());
        return std::unexpected(ErrEntryNotInSource);
      }
      moved = *it;
      folder->Content.erase(it);
      if (auto refused = refuseCycle(); !refused) return std::unexpected(refused.error());
      // Folder records hold no dedup key, so it comes from the record of the volume named in the
      // DAG.
      auto volumeRecord = mutablelayer::GetMutableRecord(ctx, folder->VolumeMid, readKey);
      if (!volumeRecord) return logged(ctx, "Unable to retrieve the root volume DAG: %s", volumeRecord.error());
      auto dedup = crypto::hexDecode(volumeRecord->DedupKey);
      if (!dedup) return logged(ctx, "Could not decode the dedup key: %s", dedup.error());
      auto stored = transfer::AddFolderDag(ctx, *dedup, folder->Name, folder->Version, folder->Type, folder->Content,
                                           folder->VolumeMid);
      if (!stored) return logged(ctx, "Unable to add the updated 'From' folder dag to IPFS: %s", stored.error());
      writes.blocks.push_back(newDagDescriptor(stored->cid, stored->size, fromMid));
      writes.records.push_back(rewrittenFolderRecord(*from, stored->cid, stored->key));
    }
    // 'To': the entry is appended.
    if (auto volume = transfer::GetVolumeDagFromMid(ctx, toMid, readKey)) {
      volume->Content.push_back(moved);
      auto dedup = crypto::hexDecode(to->DedupKey);
      if (!dedup) return logged(ctx, "Unable to decode dedup key: %s", dedup.error());
      auto stored = transfer::AddVolumeDag(ctx, *dedup, volume->Name, volume->Version, volume->Type, volume->Content);
      if (!stored) return logged(ctx, "Unable to add the updated 'To' volume dag to IPFS: %s", stored.error());
      writes.blocks.push_back(newDagDescriptor(stored->cid, stored->size, toMid));
      writes.records.push_back(rewrittenVolumeRecord(*to, stored->cid, stored->key));
    } else {
      auto folder = transfer::GetFolderDagFromMid(ctx, toMid, readKey);
      if (!folder) return logged(ctx, "Unable to get the 'To' Folder DAG: %s", folder.error());
      folder->Content.push_back(moved);
      auto holder = mutablelayer::GetVolume(ctx, folder->VolumeMid, readKey);
      if (!holder) return logged(ctx, "Unable to retrieve the root volume DAG: %s", holder.error());
      auto dedup = crypto::hexDecode(holder->DedupKey);
      if (!dedup) return logged(ctx, "Could not decode the dedup key: %s", dedup.error());
      auto stored = transfer::AddFolderDag(ctx, *dedup, folder->Name, folder->Version, folder->Type, folder->Content,
                                           folder->VolumeMid);
      if (!stored) return logged(ctx, "%s", stored.error());
      writes.blocks.push_back(newDagDescriptor(stored->cid, stored->size, toMid));
      writes.records.push_back(rewrittenFolderRecord(*to, stored->cid, stored->key));
    }
    return std::optional<AttemptWrites>(std::move(writes));
  };
  return runWritePattern(ctx, readKey, attempt);
}

// Stores the thumbnail again under the new file key. An empty string means there is none to name:
// either the record had none or the upload failed, which is logged and does not stop the rename. A
// failed fetch is an error and does stop it.
base::Result<std::string> getNewThumbnailCid(const base::Context& ctx, std::span<const uint8_t> newFileKey,
                                             const std::string& newFileCid, const MutableRecord& fileRecord) {
  if (!fileRecord.Metadata || !fileRecord.Metadata->count("thumbnailCid")) return std::string();
  auto current = transfer::fetchThumbnailFromMutableRecord(ctx, fileRecord);
  if (!current) return logged(ctx, "%s error occured while fetching the thumbnail", current.error());
  auto stored = transfer::UploadThumbnail(ctx, current->thumbnail, newFileKey, fileRecord.Mid,
                                          bytes::buildHashCID(newFileCid));
  if (!stored) {
    log().Errorf(ctx, "%s error occured while uploading the thumbnail", stored.error().text());
    return std::string();
  }
  return *stored;
}

// The name stands both in the item's own DAG and in the parent's entry, so both DAGs are stored
// anew and two records are rewritten together.
base::Result<void> Rename(const base::Context& ctx, const std::string& itemMid, const std::string& parentMid,
                          const std::string& newName, const mutablelayer::ReadKey& readKey) {
  if (auto valid = CheckEntryName(newName); !valid) return std::unexpected(valid.error());
  auto attempt = [&](const base::Context& ctx) -> base::Result<std::optional<AttemptWrites>> {
    auto item = mutablelayer::GetMutableRecord(ctx, itemMid, readKey);
    if (!item) return logged(ctx, "Unable to load mutable record for mid: %s", item.error());
    auto parent = mutablelayer::GetMutableRecord(ctx, parentMid, readKey);
    if (!parent) return logged(ctx, "Unable to load mutable record for parent: %s", parent.error());
    if (auto checked = CheckMidStatus(ctx, *item); !checked) return std::unexpected(checked.error());
    if (auto checked = CheckMidStatus(ctx, *parent); !checked) return std::unexpected(checked.error());

    auto dedup = GetDeDupKey(ctx, parentMid, readKey);
    if (!dedup) return logged(ctx, "Unable to retrieve dedupkey: %s", dedup.error());
    ParentDagRead parentDag;
    parentDag.isVolume = dedup->isVolume;
    if (dedup->isVolume) {
      auto volume = transfer::GetVolumeDagFromMid(ctx, parentMid, readKey);
      if (!volume) return logged(ctx, "Unable to get Volume DAG: %s", volume.error());
      parentDag.volume = std::move(*volume);
    } else {
      auto folder = transfer::GetFolderDagFromMid(ctx, parentMid, readKey);
      if (!folder) return logged(ctx, "Unable to get Folder DAG: %s", folder.error());
      parentDag.folder = std::move(*folder);
    }
    auto& entries = parentDag.entries();
    auto entry = findEntry(entries, itemMid);
    // An item missing from the parent leaves type empty, which ends in the error of the last
    // branch; the iterator is therefore valid where it is written through below.
    const std::string type = entry == entries.end() ? std::string() : entry->Type;

    AttemptWrites writes;
    writes.relied = {*item, *parent};
    MutableRecord itemRecord;
    int64_t itemBlockSize = 0;
    if (type == tolmtypes::DagObjType::File) {
      transfer::FileDagFromMid file = transfer::GetFileDagFromMid(ctx, itemMid, readKey);
      if (file.error) return logged(ctx, "Unable to get File DAG: %s", *file.error);
      if (file.dag.Name == newName) {
        log().Infof(ctx, "Skipping, %s name is already %s", itemMid, newName);
        // An empty optional tells runWritePattern to stop with success and write nothing.
        return std::optional<AttemptWrites>();
      }
      // The chunk list is carried over, so the file's content is not stored again; just the block
      // that names it is new.
      auto stored = transfer::AddFileDag(ctx, std::span<const uint8_t>(dedup->key), newName, file.dag.Version,
                                         file.dag.Type, file.dag.Chunks);
      if (!stored) {
        log().Errorf(ctx, "%s error occured while Adding block for file %s", stored.error().text(), newName);
        return std::unexpected(stored.error());
      }
      const std::string cid = stored->block.cid().toString();
      // Two sizes are in play: this one is of the DAG block and goes to the parent's entry, while
      // the record keeps the size it had.
      itemBlockSize = static_cast<int64_t>(stored->block.data().size());
      itemRecord = rewritten(*item, cid, stored->key);
      itemRecord.Size = item->Size;
      itemRecord.Type = "FILE";
      if (item->Metadata) {
        auto thumbnail = getNewThumbnailCid(ctx, stored->key, cid, *item);
        if (!thumbnail) return std::unexpected(thumbnail.error());
        // The metadata is kept; the old thumbnail is under the old key, so only a new one is named.
        itemRecord.Metadata = item->Metadata;
        if (thumbnail->empty()) {
          itemRecord.Metadata->erase("thumbnailCid");
        } else {
          (*itemRecord.Metadata)["thumbnailCid"] = *thumbnail;
        }
      }
      writes.blocks.push_back(newDagDescriptor(cid, itemBlockSize, itemMid));
    } else if (type == tolmtypes::DagObjType::Directory) {
      auto folder = transfer::GetFolderDagFromMid(ctx, itemMid, readKey);
      if (!folder) return logged(ctx, "Unable to get Folder DAG: %s", folder.error());
      if (folder->Name == newName) {
        log().Infof(ctx, "Skipping, %s name is already %s", itemMid, newName);
        return std::optional<AttemptWrites>();
      }
      // The children are carried over as they stand; their entries refer to mids, which a rename
      // of the folder does not alter.
      auto stored = transfer::AddFolderDag(ctx, dedup->key, newName, folder->Version, folder->Type, folder->Content,
                                           folder->VolumeMid);
      if (!stored) return logged(ctx, "Unable to add Folder DAG: %s", stored.error());
      itemBlockSize = stored->size;
      itemRecord = rewritten(*item, stored->cid, stored->key);
      itemRecord.Size = item->Size;
      itemRecord.Type = "DIRECTORY";
      writes.blocks.push_back(newDagDescriptor(stored->cid, stored->size, itemMid));
    } else {
      return base::fail(base::sprintf("dag is neither a File nor a Folder, but %s", type));
    }
    writes.records.push_back(std::move(itemRecord));

    *entry = MidDesc{itemMid, 1, itemBlockSize, type, newName};
    if (parentDag.isVolume) {
      const auto& v = parentDag.volume;
      auto stored = transfer::AddVolumeDag(ctx, dedup->key, v.Name, v.Version, v.Type, v.Content);
      if (!stored) return logged(ctx, "Unable to add Volume DAG: %s", stored.error());
      MutableRecord record = rewrittenVolumeRecord(*parent, stored->cid, stored->key);
      // Key and size come from GetDeDupKey's read, so the record names the same key its DAG was
      // just stored with.
      record.DedupKey = crypto::hexEncode(dedup->key);
      record.Size = dedup->volumeSize;
      writes.blocks.push_back(newDagDescriptor(stored->cid, stored->size, parentMid));
      writes.records.push_back(std::move(record));
    } else {
      const auto& f = parentDag.folder;
      auto stored = transfer::AddFolderDag(ctx, dedup->key, f.Name, f.Version, f.Type, f.Content, f.VolumeMid);
      if (!stored) return logged(ctx, "Unable to add Folder DAG: %s", stored.error());
      writes.blocks.push_back(newDagDescriptor(stored->cid, stored->size, parentMid));
      writes.records.push_back(rewrittenFolderRecord(*parent, stored->cid, stored->key));
    }
    return std::optional<AttemptWrites>(std::move(writes));
  };
  WritePatternOptions options;
  options.placementMessage = "Unable to update the records on remote\t peers: %s";
  // Filled with the number of attempts and the text of the last conflict.
  options.exhaustedMessage = "Could not complete the rename operation, retried %v times -  %s";
  return runWritePattern(ctx, readKey, attempt, options);
}

}  // namespace tolm::fsnamespace
