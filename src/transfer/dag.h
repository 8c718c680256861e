// Block codecs of the six DAG kinds: each writer encodes its record (src/tolmtypes), derives the
// block's key, encrypts and stores it through the block routing; each reader fetches, decrypts and
// decodes; five kinds also read from a MID (the platform record first, giving the block's id and
// its hex key). The chunk DAG is stored in clear.
//
// Keys: file, folder and volume blocks are convergent (derived from the plain bytes and the dedup
// key given: equal records under one dedup key give equal blocks); trash and workspace blocks get a
// fresh random dedup key at each write. A file writer given no dedup key also gets a random one; a
// dedup key given but empty fails with "empty data or key". Nothing is cached; no key ever reaches
// a log line (the package logger "agent:storage"). Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/ipfs/blockstore/blockstore.h"
#include "src/mutable/records.h"
#include "src/tolmtypes/dag.h"

namespace tolm::transfer {

inline const base::Error ErrNotAVolume = base::Error::sentinel("The Mid does not match a volume");
inline const base::Error ErrNotATrash = base::Error::sentinel("The Mid does not match a trash");

using Bytes = std::vector<uint8_t>;

// A stored DAG block: its key (32 bytes), content id text and stored size in bytes.
struct StoredDag {
  Bytes key;
  std::string cid;
  int64_t size = 0;
};

// A stored file DAG: its key and the block as stored.
struct StoredFileDag {
  Bytes key;
  ipfs::Block block;
};

// --- Writers (the kind texts given are not written: each message carries its own kind) ---

base::Result<ipfs::Block> AddChunkDag(const base::Context& ctx, const std::string& kind, int64_t version,
                                      int64_t dataShards, int64_t parityShards,
                                      const std::vector<tolmtypes::CidDesc>& shards, int64_t size);
base::Result<StoredFileDag> AddFileDag(const base::Context& ctx, std::optional<std::span<const uint8_t>> dedupKey,
                                       const std::string& name, int64_t version, const std::string& kind,
                                       const std::vector<tolmtypes::MidDesc>& chunks);
base::Result<StoredDag> AddFolderDag(const base::Context& ctx, std::span<const uint8_t> dedupKey,
                                     const std::string& name, int64_t version, const std::string& kind,
                                     const std::vector<tolmtypes::MidDesc>& entries, const std::string& volumeMid);
base::Result<StoredDag> AddVolumeDag(const base::Context& ctx, std::span<const uint8_t> dedupKey,
                                     const std::string& name, int64_t version, const std::string& kind,
                                     const std::vector<tolmtypes::MidDesc>& entries);
base::Result<StoredDag> AddTrashDag(const base::Context& ctx, int64_t version, const std::string& kind,
                                    const std::vector<tolmtypes::TrashMidDesc>& entries);
base::Result<StoredDag> AddWorkspaceDag(const base::Context& ctx, const std::string& kind, int64_t version,
                                        const std::vector<tolmtypes::MidDesc>& volumes, const std::string& trashMid,
                                        int64_t trashVersion, int64_t trashSize, const std::string& trashKind,
                                        const std::string& trashName);

// --- Readers (the record read; a volume read by the folder reader comes back of kind "Volume") ---

base::Result<tolmtypes::TolmChunkDag> GetChunkDag(const base::Context& ctx, const std::string& cid);
base::Result<tolmtypes::TolmFileDag> GetFileDag(const base::Context& ctx, const std::string& cid,
                                                std::span<const uint8_t> key);
base::Result<tolmtypes::TolmFolderDag> GetFolderDag(const base::Context& ctx, const std::string& cid,
                                                    std::span<const uint8_t> key);
base::Result<tolmtypes::TolmVolumeDag> GetVolumeDag(const base::Context& ctx, const std::string& cid,
                                                    std::span<const uint8_t> key);
base::Result<tolmtypes::TolmTrashDag> GetTrashDag(const base::Context& ctx, const std::string& cid,
                                                  std::span<const uint8_t> key);
base::Result<tolmtypes::TolmWorkspaceDag> GetWorkspaceDag(const base::Context& ctx, const std::string& cid,
                                                          std::span<const uint8_t> key);

// --- Readers from a MID ---

// The platform record, decrypted with the read key; logs "Resolving mid %s ---> %s". Any failure
// gives "unable to retrieve mutable for MID %s" (the platform's text is only logged).
base::Result<mutablelayer::MutableRecord> GetRecordFromMid(const base::Context& ctx, const std::string& mid,
                                                           const mutablelayer::ReadKey& readKey);

// The file DAG and the file's record. The record is returned whenever it was read, also when the
// block then fails (`error` set); a record read failure leaves it empty.
struct FileDagFromMid {
  tolmtypes::TolmFileDag dag;
  mutablelayer::MutableRecord record;
  std::optional<base::Error> error;
};
FileDagFromMid GetFileDagFromMid(const base::Context& ctx, const std::string& mid,
                                 const mutablelayer::ReadKey& readKey);
base::Result<tolmtypes::TolmFolderDag> GetFolderDagFromMid(const base::Context& ctx, const std::string& mid,
                                                           const mutablelayer::ReadKey& readKey);
// The same, and the record the DAG was read from: written back under its hash, it refuses the
// write when the folder changed after its listing was read.
base::Result<tolmtypes::TolmFolderDag> GetFolderDagFromMid(const base::Context& ctx, const std::string& mid,
                                                           const mutablelayer::ReadKey& readKey,
                                                           mutablelayer::MutableRecord& recordRead);
// Fails with ErrNotAVolume when the block read is not of kind "Volume", or is not a volume DAG at
// all (a folder, a trash): callers probe parents with it, so that miss is logged at debug only.
// GetVolumeDag for a block that may be of another kind: the same, with that miss reported as above.
base::Result<tolmtypes::TolmVolumeDag> ProbeVolumeDag(const base::Context& ctx, const std::string& cid,
                                                      std::span<const uint8_t> key);
base::Result<tolmtypes::TolmVolumeDag> GetVolumeDagFromMid(const base::Context& ctx, const std::string& mid,
                                                           const mutablelayer::ReadKey& readKey);
// Fails with ErrNotATrash when the block read is not of kind "Trash".
base::Result<tolmtypes::TolmTrashDag> GetTrashDagFromMid(const base::Context& ctx, const std::string& mid,
                                                         const mutablelayer::ReadKey& readKey);
// From the workspace record (GetWorkspace of the mutable layer).
base::Result<tolmtypes::TolmWorkspaceDag> GetWorkspaceDagFromMid(const base::Context& ctx, const std::string& mid,
                                                                 const mutablelayer::ReadKey& readKey);

}  // namespace tolm::transfer
