/*
 * Creates directories inside a volume or a folder, and lists a folder's entries by windows. A
 * creation checks the path first, then gives runWritePattern a closure that reads the parent,
 * walks to the target folder, stores an empty DAG for the new directory and a rebuilt one for its
 * parent, and returns the blocks and records to write. A record names its DAG by CID, so one more
 * entry means a new parent block and an update of the parent's record. A listing cuts the entries
 * to the window before it reads their records.
 */
#include "src/namespace/directories.h"

#include <algorithm>
#include <optional>

#include "lib/base/format.h"

#include "src/bytes/hashcid.h"
#include "src/crypto/encoding.h"
#include "src/mutable/volumes.h"
#include "src/namespace/trash_internal.h"
#include "src/namespace/validate_operation.h"
#include "src/namespace/volume.h"
#include "src/namespace/operations.h"
#include "src/namespace/workspace_lock.h"
#include "src/transfer/dag.h"
#include "src/transfer/routing.h"
#include "src/transfer/storage.h"

namespace tolm::fsnamespace {

using trashdetail::logged;

// `mptr` is the MID whose record is to point at this block. The version describes the block and
// not the folder, so it is 1 for a rebuilt parent too.
tolmtypes::CidDesc newDagDescriptor(const std::string& cid, int64_t size, const std::string& mptr) {
  tolmtypes::CidDesc desc;
  desc.Cid = cid;
  desc.Version = 1;
  desc.Size = size;
  desc.Type = std::string(tolmtypes::BlockType::EncDataDag);
  desc.MPTR = mptr;
  desc.HashCID = bytes::buildHashCID(cid);
  return desc;
}

base::Result<transfer::ParentDag> BuildDirectoryCIDDesc(const base::Context& ctx, const std::string& folderMid,
                                                        std::span<const uint8_t> dedupKey,
                                                        tolmtypes::TolmFolderDag folder,
                                                        const tolmtypes::MidDesc& entry) {
  // `folder` is taken by value, so the append leaves the caller's DAG as it was read.
  folder.Content.push_back(entry);
  auto stored = transfer::AddFolderDag(ctx, dedupKey, folder.Name, folder.Version, folder.Type, folder.Content,
                                       folder.VolumeMid);
  if (!stored) return std::unexpected(stored.error());
  return transfer::ParentDag{std::move(stored->key), newDagDescriptor(stored->cid, stored->size, folderMid)};
}

}  // namespace tolm::fsnamespace

namespace tolm::fsnamespace {
namespace {

using mutablelayer::MutableRecord;
using tolmtypes::MidDesc;

// Empty parts are kept so that the caller can refuse them: "a//b" gives "a", "", "b", and "a/"
// gives "a", "". The result has at least one part, even for an empty name, so back() on it is
// valid.
std::vector<std::string> splitPath(const std::string& name) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    const size_t slash = name.find('/', from);
    parts.push_back(name.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
    if (slash == std::string::npos) return parts;
    from = slash + 1;
  }
}

}  // namespace

base::Result<void> CheckEntryName(std::string_view name) {
  // Each refusal carries ErrInvalidName as its cause, so a caller can recognise the kind of
  // failure without reading the text.
  auto refuse = [](const char* rule) -> base::Result<void> {
    return std::unexpected(base::Error::withCause(std::string("invalid name: ") + rule, ErrInvalidName));
  };
  if (name.empty()) return refuse("a name cannot be empty");
  if (name == "." || name == "..") return refuse("a name cannot be \".\" or \"..\"");
  // The limit counts bytes, not characters: 128 letters of two bytes each make 256 bytes and are
  // refused.
  if (name.size() > MaxEntryNameBytes) return refuse("a name cannot be longer than 255 bytes");
  for (size_t i = 0; i < name.size(); ++i) {
    // Where char is signed, a byte from 0x80 up would be negative and pass for a control character
    // below 0x20, which would refuse every non-ASCII name.
    const auto ch = static_cast<unsigned char>(name[i]);
    if (ch == '/') return refuse("a name cannot contain \"/\"");
    // C0 controls (NUL included), DEL, and the C1 controls U+0080 to U+009F in their UTF-8 form.
    const bool c1 = ch == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(name[i + 1]) <= 0x9F;
    if (ch < 0x20 || ch == 0x7F || c1) return refuse("a name cannot contain control characters");
  }
  return base::ok();
}

// Goes down one level per component, replacing `current` with the entries of the folder just
// found. With no components the MID returned is empty, so CreateSubdirectory calls it only for a
// path of two parts or more.
base::Result<std::string> getLatestParent(const base::Context& ctx, const std::vector<MidDesc>& entries,
                                          const std::vector<std::string>& components,
                                          const mutablelayer::ReadKey& readKey) {
  std::vector<MidDesc> current = entries;
  std::string mid;
  for (const auto& component : components) {
    // The type is part of the match, so a file of the same name does not stop the walk.
    auto it = std::find_if(current.begin(), current.end(), [&](const MidDesc& e) {
      return e.Name == component && e.Type == tolmtypes::DagObjType::Directory;
    });
    if (it == current.end()) {
      return base::fail("could not find Mid in Folder Dag matching " + component + " with type directory");
    }
    auto dag = transfer::GetFolderDagFromMid(ctx, it->Mid, readKey);
    if (!dag) return std::unexpected(dag.error());
    transfer::log().Infof(ctx, "Found sub directory with MID :%s and Name: %s", it->Mid, it->Name);
    // Copied before `current` is replaced: `it` points into that vector and is invalid after the
    // next assignment.
    mid = it->Mid;
    current = std::move(dag->Content);
  }
  return mid;
}

base::Result<std::string> CreateSubdirectory(const base::Context& ctx, const std::string& parentMid,
                                             const std::string& name, const mutablelayer::ReadKey& readKey) {
  if (parentMid.empty() || name.empty()) return std::unexpected(ErrInvalidParams);
  const std::vector<std::string> path = splitPath(name);
  const std::string dirName = path.back();
  if (auto valid = CheckEntryName(dirName); !valid) return std::unexpected(valid.error());
  // The folders named before it are stored ones, found by name; none has an empty name, and none
  // is "." or "..", which no stored folder may be named.
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    // Counted from 1 for the message: "a//c" is refused for component 2.
    const int n = static_cast<int>(i + 1);
    if (path[i].empty()) {
      return std::unexpected(
          base::Error::withCause(base::sprintf("invalid name: path component %d is empty", n), ErrInvalidName));
    }
    if (path[i] == "." || path[i] == "..") {
      return std::unexpected(base::Error::withCause(
          base::sprintf("invalid name: path component %d is \"%s\"", n, path[i]), ErrInvalidName));
    }
  }
  // Set from inside the attempt, since they are needed after runWritePattern returns. A retry
  // overwrites them, so they describe the last attempt that got to its end.
  std::string newMid;
  std::string newCid;
  auto attempt = [&](const base::Context& ctx) -> base::Result<std::optional<AttemptWrites>> {
    // A fresh copy for each attempt, because the last component is popped below and a retry must
    // start from the whole path.
    std::vector<std::string> components = path;
    auto parent = mutablelayer::GetMutableRecord(ctx, parentMid, readKey);
    if (!parent) return std::unexpected(parent.error());
    if (auto checked = CheckMidStatus(ctx, *parent); !checked) return std::unexpected(checked.error());

    std::optional<tolmtypes::TolmVolumeDag> volumeDag;
    tolmtypes::TolmFolderDag folderDag;
    std::string volumeMid;
    // The parent is tried as a volume first, and a failure here leads to the folder read, whose
    // error is the one reported if both fail. From here on, a set `volumeDag` means that the
    // target is a volume.
    if (auto volume = transfer::GetVolumeDagFromMid(ctx, parentMid, readKey)) {
      transfer::log().Infof(ctx, "Volume detected for CreateSubdirectory %s", parentMid);
      volumeDag = std::move(*volume);
      volumeMid = parentMid;
    } else {
      auto folder = transfer::GetFolderDagFromMid(ctx, parentMid, readKey);
      if (!folder) return std::unexpected(folder.error());
      folderDag = std::move(*folder);
      volumeMid = folderDag.VolumeMid;
    }
    // The dedup key is kept in the volume's record, so a folder parent has to lead to its volume
    // through VolumeMid.
    auto volume = mutablelayer::GetVolume(ctx, volumeMid, readKey);
    if (!volume) return logged(ctx, "Unable to get volume: %s", volume.error());
    auto dedupKey = crypto::hexDecode(volume->DedupKey);
    if (!dedupKey) return logged(ctx, "Unable to decode dedup key: %s", dedupKey.error());

    // A path: the directory goes into the folder where the walk ends, whose record is the one updated.
    std::string targetMid = parentMid;
    MutableRecord target = *parent;
    AttemptWrites writes;
    // For "a/b/new" the walk follows "a" and "b", and `targetMid` becomes the MID of "b".
    if (components.size() > 1) {
      components.pop_back();
      const auto& entries = volumeDag ? volumeDag->Content : folderDag.Content;
      auto walked = getLatestParent(ctx, entries, components, readKey);
      if (!walked) return std::unexpected(walked.error());
      targetMid = *walked;
      auto record = mutablelayer::GetMutableRecord(ctx, targetMid, readKey);
      if (!record) return std::unexpected(record.error());
      if (auto checked = CheckMidStatus(ctx, *record); !checked) return std::unexpected(checked.error());
      auto folder = transfer::GetFolderDagFromMid(ctx, targetMid, readKey);
      if (!folder) return std::unexpected(folder.error());
      target = std::move(*record);
      folderDag = std::move(*folder);
      // The target is now a folder. Left set, this would send the update below through the volume
      // branch, with the volume's entries under the folder's MID.
      volumeDag.reset();
    }

    // The new directory starts without entries but carries its volume's MID, which a later
    // creation inside it needs to find the dedup key.
    auto stored = transfer::AddFolderDag(ctx, *dedupKey, dirName, 1, std::string(tolmtypes::DagObjType::Directory),
                                         {}, volumeMid);
    if (!stored) return logged(ctx, "Error when adding DAG to IPFS: %s", stored.error());
    const std::string mid = mutablelayer::GenerateNewMid(ctx);
    const tolmtypes::CidDesc newDesc = newDagDescriptor(stored->cid, stored->size, mid);
    const MidDesc entry{mid, 1, 0, std::string(tolmtypes::DagObjType::Directory), dirName};

    MutableRecord parentUpdate;
    tolmtypes::CidDesc parentDesc;
    if (volumeDag) {
      auto built = BuildVolumeMIDsAndCIDDesc(ctx, targetMid, readKey, *volumeDag, entry);
      if (!built) return std::unexpected(built.error());
      parentUpdate.Cid = built->volume.Cid;
      parentUpdate.BlockKey = built->volume.BlockKey;
      parentUpdate.DedupKey = built->volume.DedupKey;
      parentUpdate.Size = built->volume.Size;
      parentUpdate.Type = "VOLUME";
      parentDesc = built->desc;
    } else {
      auto built = BuildDirectoryCIDDesc(ctx, targetMid, *dedupKey, folderDag, entry);
      if (!built) return std::unexpected(built.error());
      parentUpdate.Cid = built->desc.Cid;
      // The folder builder returns the raw key, and the record takes it in hex.
      parentUpdate.BlockKey = crypto::hexEncode(built->key);
      parentUpdate.Type = "DIRECTORY";
      parentDesc = built->desc;
    }
    parentUpdate.Mid = targetMid;
    // Ties the update to the record this attempt read, so that the platform's previous-hash check
    // can refuse it if another device changed the record since. `target` must therefore be the
    // walked folder's record and not the named parent's.
    parentUpdate.PreviousHashCid = target.HashCid;
    writes.relied.push_back(target);

    // PreviousHashCid is not set here, as a new MID has no earlier record.
    MutableRecord created;
    created.Mid = mid;
    created.Cid = stored->cid;
    created.BlockKey = crypto::hexEncode(stored->key);
    created.Type = "DIRECTORY";
    writes.blocks = {newDesc, parentDesc};
    writes.created.push_back(std::move(created));
    writes.records.push_back(std::move(parentUpdate));
    newMid = mid;
    newCid = stored->cid;
    return std::optional<AttemptWrites>(std::move(writes));
  };
  WritePatternOptions options;
  options.placementMessage = "%s";
  if (auto written = runWritePattern(ctx, readKey, attempt, options); !written) return std::unexpected(written.error());
  transfer::log().Infof(ctx, "Created new directory with MID :%s and CID: %s", newMid, newCid);
  return newMid;
}

base::Result<std::map<std::string, MutableRecord>> GetContentMutableRecords(const base::Context& ctx,
                                                                           const std::vector<MidDesc>& entries,
                                                                           const mutablelayer::ReadKey& readKey) {
  std::map<std::string, MutableRecord> byMid;
  // An empty window ends here without a bulk read.
  if (entries.empty()) return byMid;
  std::vector<std::string> mids;
  mids.reserve(entries.size());
  for (const auto& e : entries) mids.push_back(e.Mid);
  auto records = mutablelayer::GetBulkMutableRecords(ctx, mids, readKey);
  if (!records) return std::unexpected(records.error());
  // Keyed by the record's own MID, so the order of the reply does not matter. The move takes place
  // in the assignment, after the key has been read.
  for (auto& r : *records) byMid[r.Mid] = std::move(r);
  return byMid;
}

base::Result<Listing> LsDir(const base::Context& ctx, const std::string& folderMid,
                            const mutablelayer::ReadKey& readKey, int64_t limit, int64_t offset) {
  auto dag = transfer::GetFolderDagFromMid(ctx, folderMid, readKey);
  if (!dag) {
    // A record of another kind does not decode as a folder: say so rather than how it failed.
    if (auto record = mutablelayer::GetMutableRecord(ctx, folderMid, readKey);
        record && !record->Type.empty() && record->Type != "DIRECTORY" && record->Type != "VOLUME") {
      return base::fail(ErrNotADirectory);
    }
    // The first error stands when the record cannot be read either, has no type, or is a folder or
    // volume whose DAG failed to load.
    return std::unexpected(dag.error());
  }
  Listing listing;
  listing.total = static_cast<int64_t>(dag->Content.size());
  // The copy keeps the folder's other fields, while `dag` keeps the full entry list from which the
  // window is cut.
  listing.dag = *dag;
  listing.dag.Content.clear();
  if (offset >= 0 && limit >= 0 && offset < listing.total) {
    // offset + limit may not fit: compare the limit with what is left instead.
    const int64_t end = limit == 0 || limit >= listing.total - offset ? listing.total : offset + limit;
    // With 10 entries and offset 8, a limit of 5 exceeds the 2 left, so `end` is 10 and entries 8
    // and 9 are returned; a limit of 1 gives `end` 9 and entry 8 alone.
    listing.dag.Content.assign(dag->Content.begin() + offset, dag->Content.begin() + end);
  }
  auto records = GetContentMutableRecords(ctx, listing.dag.Content, readKey);
  if (!records) return std::unexpected(records.error());
  listing.records = std::move(*records);
  return listing;
}

}  // namespace tolm::fsnamespace
