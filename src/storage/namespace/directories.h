// Folder contents: the routine that rebuilds a folder DAG with one more entry. Stateless; safe
// from any thread. The caller holds the folder's MID lock and writes its record.
#pragma once

#include <span>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/storage/transfer/namespace_services.h"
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

// The descriptor of a DAG block stored by a namespace change.
tolmtypes::CidDesc newDagDescriptor(const std::string& cid, int64_t size, const std::string& mptr);

}  // namespace tolm::fsnamespace
