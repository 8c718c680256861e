/*
 * Stores a folder's DAG with one more entry and describes the resulting block. The descriptor
 * builder stands apart because volume changes use it too.
 */
#include "src/storage/namespace/directories.h"

#include "src/bytes/hashcid.h"
#include "src/storage/transfer/dag.h"

namespace tolm::fsnamespace {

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
  // `folder` is the function's own copy, so the caller's DAG stays as it was; the append must
  // precede the store for the new cid and size to cover the entry.
  folder.Content.push_back(entry);
  auto stored = transfer::AddFolderDag(ctx, dedupKey, folder.Name, folder.Version, folder.Type, folder.Content,
                                       folder.VolumeMid);
  if (!stored) return std::unexpected(stored.error());
  return transfer::ParentDag{std::move(stored->key), newDagDescriptor(stored->cid, stored->size, folderMid)};
}

}  // namespace tolm::fsnamespace
