// What workspace creation and the migrations share: the block descriptors of the workspace's
// placement, the trash entry of a workspace DAG, and the DAG's writer.
#pragma once

#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/mutable/records.h"
#include "src/transfer/dag.h"
#include "src/tolmtypes/dag.h"

namespace tolm::fsnamespace::workspacedetail {

// The workspace block's descriptor: version 2, its stored size, no MPTR and no HashCID.
tolmtypes::CidDesc workspaceDescriptor(const transfer::StoredDag& stored);
// A volume's or trash's block named by its record: version 1, the record's size, MPTR the MID.
tolmtypes::CidDesc recordDescriptor(const std::string& mid, const std::string& cid, int64_t size);
// The workspace DAG's entry of the trash: version 1, the record's size, kind "Trash", no name.
tolmtypes::MidDesc trashEntry(const mutablelayer::MutableRecord& trash);
base::Result<transfer::StoredDag> storeWorkspaceDag(const base::Context& ctx, const tolmtypes::TolmWorkspaceDag& dag);
// Logs the error's text at Error and returns it.
std::unexpected<base::Error> loggedError(const base::Context& ctx, const base::Error& error);

}  // namespace tolm::fsnamespace::workspacedetail
