// Workspaces: a user's top-level object, named in the user's profile, whose DAG lists the volumes
// and the trash. Creating one makes its first volume, its trash, its DAG (version 4) and its
// record, then records it in the profile; opening one brings a DAG written by older agents up to
// version 4 (a trash added below 2, the first volume's and the trash's records written back once
// at 2, the first volume's size added to the data accounting at 3) and describes its volumes.
// An opening that finds a DAG below version 4 migrates under the workspace lock, from the DAG read
// again once it holds it, so concurrent openings of this agent migrate once. The read key and
// the master key never reach a log line. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/mutable/accounts.h"
#include "src/mutable/records.h"
#include "src/mutable/volumes.h"
#include "src/namespace/volume.h"
#include "src/tolmtypes/dag.h"

namespace tolm::fsnamespace {

struct TrashContentDescriptor {
  std::string Mid;
  std::string Name;
  std::string ParentMid;
  std::string ParentPath;
  int64_t Size = 0;
  std::string Type;
};

struct TrashDescriptor {
  std::string Mid;
  int64_t Size = 0;
  std::vector<TrashContentDescriptor> Content;
};

struct WorkspaceDescriptor {
  std::string Mid;
  std::string ReadKey;  // lower-case hex
  std::vector<VolumeDescriptor> Volumes;
  TrashDescriptor Trash;
};

// Creates an empty volume: a fresh dedup key, an empty volume DAG (version 0) and its record of
// size 0. The caller places the block.
base::Result<mutablelayer::Volume> CreateVolume(const base::Context& ctx, const std::string& name,
                                                const mutablelayer::ReadKey& readKey);

inline constexpr int64_t WorkspaceVersion = 4;

// The outcome of a creation: on success the created or updated profile; when the user already has
// a workspace, the existing profile with `alreadyExists` and the error "There is already a
// workspace for user id :<id>"; on any other failure no profile.
struct NewWorkspace {
  std::optional<mutablelayer::UserProfile> profile;
  bool alreadyExists = false;
  WorkspaceDescriptor descriptor;
  std::optional<base::Error> error;
};
NewWorkspace CreateNewWorkspace(const base::Context& ctx, const std::string& userId,
                                const std::vector<uint8_t>& masterKey, const std::string& volumeName);

// The workspace opened for the profile's user: 200, or 403 (not the profile's workspace, or a read
// key that is not hex), 404 (the DAG cannot be read) or 500 with the error.
struct OpenedWorkspace {
  WorkspaceDescriptor descriptor;
  std::optional<base::Error> error;
  int status = 200;
};
OpenedWorkspace GetFullWorkspace(const base::Context& ctx, const mutablelayer::UserProfile& profile,
                                 const std::string& workspaceMid);

// The migration steps a DAG below version 4 needs, in order; returns the DAG as they left it. A
// failed step 2 to 3 leaves (and returns) version 2 without error; a failed step 3 to 4 is only
// logged. Only a failure to add the trash fails.
base::Result<tolmtypes::TolmWorkspaceDag> MigrateWorkspaceDAGIfNeeded(const base::Context& ctx,
                                                                      const std::string& workspaceMid,
                                                                      const mutablelayer::ReadKey& readKey,
                                                                      const std::string& accountId,
                                                                      tolmtypes::TolmWorkspaceDag dag);
base::Result<void> addTrash(const base::Context& ctx, tolmtypes::TolmWorkspaceDag& dag, const std::string& workspaceMid,
                            const mutablelayer::ReadKey& readKey);
base::Result<void> forceWorkspaceUpgrade(const base::Context& ctx, tolmtypes::TolmWorkspaceDag& dag,
                                         const std::string& workspaceMid, const mutablelayer::ReadKey& readKey);
base::Result<void> moveVolumeSizeToDataAccounting(const base::Context& ctx, tolmtypes::TolmWorkspaceDag& dag,
                                                  const std::string& workspaceMid,
                                                  const mutablelayer::ReadKey& readKey, const std::string& accountId);

}  // namespace tolm::fsnamespace
