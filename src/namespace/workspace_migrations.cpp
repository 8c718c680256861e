/*
 * Raises a workspace DAG to version 4 one version at a time. MigrateWorkspaceDAGIfNeeded runs the
 * steps on a single `dag` that they change in place, so the version one step sets selects the
 * next. A step stores the changed DAG as a new block, places that block, and updates the workspace
 * record last. A failure before that update leaves the record naming the earlier DAG, from which a
 * later opening can start again.
 */
#include "lib/base/format.h"
#include "src/crypto/encoding.h"
#include "src/mutable/accounts.h"
#include "src/mutable/volumes.h"
#include "src/namespace/trash.h"
#include "src/namespace/workspace.h"
#include "src/namespace/workspace_internal.h"
#include "src/transfer/routing.h"
#include "src/transfer/storage.h"

namespace tolm::fsnamespace {

using namespace workspacedetail;

namespace {

// `message` is a log template and needs one %s, which takes the error's text. The error itself
// goes back unchanged.
std::unexpected<base::Error> logged(const base::Context& ctx, const char* message, const base::Error& error) {
  transfer::log().Errorf(ctx, base::LogTemplate(message), error.text());
  return std::unexpected(error);
}

// Stores the DAG as it now is, places its block alone and points the workspace record at it.
base::Result<void> rewriteWorkspace(const base::Context& ctx, const tolmtypes::TolmWorkspaceDag& dag,
                                    const std::string& workspaceMid, const mutablelayer::ReadKey& readKey,
                                    std::optional<mutablelayer::Workspace>& record) {
  auto stored = storeWorkspaceDag(ctx, dag);
  if (!stored) return loggedError(ctx, stored.error());
  const auto desc = workspaceDescriptor(*stored);
  // The block is placed before any record names it, so a failed placement leaves the workspace on
  // its old block.
  if (auto placed = transfer::AdaptiveMetaDataBlockPinning(ctx, {}, {}, desc.Size, {}, {desc}); !placed) {
    return logged(ctx, "Unable to update the dag on remote peers: %s", placed.error());
  }
  // Nothing is written to the record here. The caller receives the changed copy through `record`
  // and sends it with replaceWorkspace once the rest of its step has succeeded.
  auto read = mutablelayer::GetWorkspace(ctx, workspaceMid, readKey);
  if (!read) return logged(ctx, "Unable to get the Workspace record : %s", read.error());
  // The CID and the key come from the same stored block and have to change together; the record
  // holds the key as hex text.
  read->Cid = stored->cid;
  read->BlockKey = crypto::hexEncode(stored->key);
  record = std::move(*read);
  return base::ok();
}

base::Result<void> replaceWorkspace(const base::Context& ctx, const mutablelayer::Workspace& record,
                                    const mutablelayer::ReadKey& readKey) {
  if (auto updated = mutablelayer::UpdateWorkspace(ctx, record, readKey); !updated) {
    return logged(ctx, "Unable to update the Workspace : %s", updated.error());
  }
  return base::ok();
}

}  // namespace

base::Result<void> addTrash(const base::Context& ctx, tolmtypes::TolmWorkspaceDag& dag, const std::string& workspaceMid,
                            const mutablelayer::ReadKey& readKey) {
  auto trash = CreateTrash(ctx, readKey);
  if (!trash) return std::unexpected(trash.error());
  // Version and trash entry are set before the DAG is stored, because the stored block has to
  // carry both.
  dag.Version = 2;
  dag.Trash = trashEntry(*trash);
  auto stored = storeWorkspaceDag(ctx, dag);
  if (!stored) return loggedError(ctx, stored.error());
  const auto trashDesc = recordDescriptor(trash->Mid, trash->Cid, trash->Size);
  const auto workspaceDesc = workspaceDescriptor(*stored);
  // The trash block and the workspace block that refers to it are placed in one call, so the size
  // passed is the sum of the two.
  if (auto placed = transfer::AdaptiveMetaDataBlockPinning(ctx, {}, {}, trashDesc.Size + workspaceDesc.Size,
                                                           {trashDesc}, {workspaceDesc});
      !placed) {
    return logged(ctx, "Unable to update the records on remote peers: %s", placed.error());
  }
  // The record is built from the known MID and the new block's CID and key, without the read that
  // rewriteWorkspace makes.
  return replaceWorkspace(ctx, mutablelayer::Workspace{workspaceMid, stored->cid, crypto::hexEncode(stored->key)},
                          readKey);
}

base::Result<void> forceWorkspaceUpgrade(const base::Context& ctx, tolmtypes::TolmWorkspaceDag& dag,
                                         const std::string& workspaceMid, const mutablelayer::ReadKey& readKey) {
  dag.Version = 3;
  std::optional<mutablelayer::Workspace> workspace;
  // On success `workspace` is filled, which the dereference at the end relies on. Until that last
  // call the platform's record still names the version 2 DAG, so a failure on the trash or the
  // volume leaves the workspace at 2.
  if (auto rewritten = rewriteWorkspace(ctx, dag, workspaceMid, readKey, workspace); !rewritten) return rewritten;
  auto trash = mutablelayer::GetMutableRecord(ctx, dag.Trash.Mid, readKey);
  if (!trash) return logged(ctx, "Unable to get the Trash record : %s", trash.error());
  // A DAG without a volume has no first volume to write back.
  if (!dag.Volumes.empty()) {
    const std::string& volumeMid = dag.Volumes.front().Mid;
    // The first volume is read twice: the plain record supplies the HashCid, the Volume supplies
    // the keys, CID and size. All of them go back as they were read.
    auto record = mutablelayer::GetMutableRecord(ctx, volumeMid, readKey);
    if (!record) return logged(ctx, "Unable to get the Volume record : %s", record.error());
    auto volume = mutablelayer::GetVolume(ctx, volumeMid, readKey);
    if (!volume) return logged(ctx, "Unable to get the Volume record : %s", volume.error());
    if (auto updated = mutablelayer::UpdateVolume(ctx, record->HashCid, readKey, volume->Mid, volume->Cid,
                                                  volume->DedupKey, volume->BlockKey, volume->Size);
        !updated) {
      return loggedError(ctx, updated.error());
    }
  }
  // Records of older workspaces carry no previous hash: the one read (always empty) is sent.
  mutablelayer::UpdatableMutableRecord change;
  change.Cid = trash->Cid;
  change.PreviousHashCid = trash->PreviousHashCid;
  change.Size = trash->Size;
  change.BlockKey = trash->BlockKey;
  change.Expiry = 0;
  change.Type = trash->Type;
  if (auto updated = mutablelayer::UpdateMutableRecord(ctx, trash->Mid, change, readKey); !updated) {
    return logged(ctx, "Unable to update the Trash : %s", updated.error());
  }
  return replaceWorkspace(ctx, *workspace, readKey);
}

base::Result<void> moveVolumeSizeToDataAccounting(const base::Context& ctx, tolmtypes::TolmWorkspaceDag& dag,
                                                  const std::string& workspaceMid,
                                                  const mutablelayer::ReadKey& readKey, const std::string& accountId) {
  // A DAG without a volume adds nothing to the accounting and still moves on.
  if (!dag.Volumes.empty()) {
    // The size comes from the volume's record, not from its entry in the DAG, and the two can
    // differ: the tests open a workspace whose entry says 0 while the record says 321, and 321 is
    // what gets added.
    auto volume = mutablelayer::GetMutableRecord(ctx, dag.Volumes.front().Mid, readKey);
    if (!volume) return logged(ctx, "Unable to get the Volume record : %s", volume.error());
    transfer::log().Debugf(ctx, "volume size: %v", volume->Size);
    (void)mutablelayer::IncreaseDataAccounting(ctx, accountId, volume->Size);
  }
  dag.Version = 4;
  std::optional<mutablelayer::Workspace> workspace;
  if (auto rewritten = rewriteWorkspace(ctx, dag, workspaceMid, readKey, workspace); !rewritten) return rewritten;
  return replaceWorkspace(ctx, *workspace, readKey);
}

base::Result<tolmtypes::TolmWorkspaceDag> MigrateWorkspaceDAGIfNeeded(const base::Context& ctx,
                                                                      const std::string& workspaceMid,
                                                                      const mutablelayer::ReadKey& readKey,
                                                                      const std::string& accountId,
                                                                      tolmtypes::TolmWorkspaceDag dag) {
  // Separate ifs let one call run several steps: version 1 becomes 2 in addTrash, 3 in
  // forceWorkspaceUpgrade and 4 in moveVolumeSizeToDataAccounting. Version 3 takes the last step
  // alone, and version 4 comes back untouched. A failure here ends the migration, since the next
  // step reads the trash record by the MID that addTrash puts in the DAG.
  if (dag.Version < 2) {
    if (auto added = addTrash(ctx, dag, workspaceMid, readKey); !added) return std::unexpected(added.error());
  }
  if (dag.Version == 2) {
    transfer::log().Info(ctx, "Starting workspace upgrade");
    if (auto upgraded = forceWorkspaceUpgrade(ctx, dag, workspaceMid, readKey); !upgraded) {
      transfer::log().Info(ctx, "Workspace upgrade to version 3 failed - staying on v2 for now");
      // The failed step had already set 3 in memory, so 2 is put back to match the record.
      // Returning here also keeps the accounting step from running: with the record still at 2,
      // the next opening would add the same volume size again.
      dag.Version = 2;
      return dag;
    }
    transfer::log().Info(ctx, "Workspace upgraded to version 3");
  }
  if (dag.Version == 3) {
    if (auto moved = moveVolumeSizeToDataAccounting(ctx, dag, workspaceMid, readKey, accountId); !moved) {
      transfer::log().Error(ctx, "moveVolumeSizeToDataAccounting failed", moved.error().text());
    }
  }
  return dag;
}

}  // namespace tolm::fsnamespace
