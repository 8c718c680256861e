// Directories: creating one inside a volume or a folder (one attempt: the new record and its
// parent's update in one transactional batch), listing a folder by windows, the bulk read of the
// entries' records, and the routine that rebuilds a folder DAG with one more entry. Nothing here
// takes a MID lock: the caller holds the parent's; the creation holds the workspace lock
// (workspace_lock.h) from its first read to its write. Safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/mutable/records.h"

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/transfer/namespace_services.h"
#include "src/tolmtypes/dag.h"

namespace tolm::fsnamespace {

// Appends `entry` after the folder's entries (no check for one of the same MID), stores the DAG
// under `dedupKey` and returns its new key and the descriptor of the new block (version 1, the
// stored size, type "EncDataDag", MPTR the folder's MID, HashCID of the content id). Neither the
// record is written nor the block placed.
base::Result<transfer::ParentDag> BuildDirectoryCIDDesc(const base::Context& ctx, const std::string& folderMid,
                                                        std::span<const uint8_t> dedupKey,
                                                        tolmtypes::TolmFolderDag folder,
                                                        const tolmtypes::MidDesc& entry);

inline const base::Error ErrInvalidParams = base::Error::sentinel("invalid params");

// The cause of every refusal of CheckEntryName, whose own text names the rule broken.
inline const base::Error ErrInvalidName = base::Error::sentinel("invalid name");
// A listing of a record that is neither a folder nor a volume (a file, the trash).
inline const base::Error ErrNotADirectory = base::Error::sentinel("not a directory");
inline constexpr size_t MaxEntryNameBytes = 255;

// The rules of a name that a new or renamed folder or file takes: not empty, neither "." nor
// "..", no "/", no control character (C0 with NUL, DEL, C1) and at most MaxEntryNameBytes bytes.
// Names already stored are never checked.
base::Result<void> CheckEntryName(std::string_view name);

// Creates a directory named `name` in the parent (a volume or a folder) and returns its MID. A
// name with "/" is a path: the folders named before the last component are walked from the
// parent, and the directory becomes an entry of the folder where the walk ends (that folder's
// record is read, checked and updated; the named parent is only read). The last
// component is the new name and must pass CheckEntryName; an earlier one must not be empty, "."
// or "..". It follows the write pattern of operations.h (a conflict is retried).
base::Result<std::string> CreateSubdirectory(const base::Context& ctx, const std::string& parentMid,
                                             const std::string& name, const mutablelayer::ReadKey& readKey);

// The MID of the folder reached by following `components` (directory entries by name, first
// match) from `entries`.
base::Result<std::string> getLatestParent(const base::Context& ctx, const std::vector<tolmtypes::MidDesc>& entries,
                                          const std::vector<std::string>& components,
                                          const mutablelayer::ReadKey& readKey);

// A window of a folder's (or volume's) entries: their records by MID, the number of entries of
// the folder, and its DAG with the entry list cut to the window. A limit of 0 means no limit; a
// negative offset or limit, or an offset at or past the end, gives an empty window.
struct Listing {
  std::map<std::string, mutablelayer::MutableRecord> records;
  int64_t total = 0;
  tolmtypes::TolmFolderDag dag;
};
base::Result<Listing> LsDir(const base::Context& ctx, const std::string& folderMid,
                            const mutablelayer::ReadKey& readKey, int64_t limit, int64_t offset);

// The records of the entries, read in one bulk read, by MID. A missing record fails the read.
base::Result<std::map<std::string, mutablelayer::MutableRecord>> GetContentMutableRecords(
    const base::Context& ctx, const std::vector<tolmtypes::MidDesc>& entries, const mutablelayer::ReadKey& readKey);

// The descriptor of a DAG block stored by a namespace change.
tolmtypes::CidDesc newDagDescriptor(const std::string& cid, int64_t size, const std::string& mptr);

}  // namespace tolm::fsnamespace
