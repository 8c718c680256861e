#include "src/namespace/workspace.h"

#include <map>
#include <memory>
#include <mutex>

#include "lib/base/clock.h"

#include "src/bytes/hashcid.h"
#include "src/crypto/encoding.h"
#include "src/crypto/keys.h"
#include "src/mutable/state.h"
#include "src/namespace/directories.h"
#include "src/namespace/trash.h"
#include "src/namespace/workspace_internal.h"
#include "src/namespace/workspace_lock.h"
#include "src/transfer/dag.h"
#include "src/transfer/routing.h"
#include "src/transfer/storage.h"

namespace tolm::fsnamespace {

using mutablelayer::MutableRecord;
using tolmtypes::CidDesc;
using tolmtypes::MidDesc;

namespace workspacedetail {

CidDesc workspaceDescriptor(const transfer::StoredDag& stored) {
  CidDesc d;
  d.Cid = stored.cid;
  d.Version = 2;
  d.Size = stored.size;
  d.Type = std::string(tolmtypes::BlockType::EncDataDag);
  return d;
}

CidDesc recordDescriptor(const std::string& mid, const std::string& cid, int64_t size) {
  CidDesc d;
  d.Cid = cid;
  d.Version = 1;
  d.Size = size;
  d.Type = std::string(tolmtypes::BlockType::EncDataDag);
  d.MPTR = mid;
  d.HashCID = bytes::buildHashCID(cid);
  return d;
}

MidDesc trashEntry(const MutableRecord& trash) {
  return MidDesc{trash.Mid, 1, trash.Size, std::string(tolmtypes::DagObjType::Trash), ""};
}

base::Result<transfer::StoredDag> storeWorkspaceDag(const base::Context& ctx, const tolmtypes::TolmWorkspaceDag& dag) {
  const auto& t = dag.Trash;
  return transfer::AddWorkspaceDag(ctx, dag.Type.empty() ? std::string(tolmtypes::DagObjType::Workspace) : dag.Type,
                                   dag.Version, dag.Volumes, t.Mid, t.Version, t.Size, t.Type, t.Name);
}

std::unexpected<base::Error> loggedError(const base::Context& ctx, const base::Error& error) {
  transfer::log().Error(ctx, error.text());
  return std::unexpected(error);
}

}  // namespace workspacedetail

using namespace workspacedetail;

base::Result<mutablelayer::Volume> CreateVolume(const base::Context& ctx, const std::string& name,
                                                const mutablelayer::ReadKey& readKey) {
  transfer::log().Info(ctx, "generating dedupKey");
  auto dedupKey = crypto::GenerateRandomBytes(32);
  if (!dedupKey) return loggedError(ctx, dedupKey.error());
  auto stored = transfer::AddVolumeDag(ctx, *dedupKey, name, 0, std::string(tolmtypes::DagObjType::Volume), {});
  if (!stored) return loggedError(ctx, stored.error());
  transfer::log().Infof(ctx, "Published new volume  with CID : %s for %s", stored->cid, name);
  mutablelayer::Volume volume{mutablelayer::GenerateNewMid(ctx), stored->cid, crypto::hexEncode(*dedupKey),
                              crypto::hexEncode(stored->key), 0};
  auto created = mutablelayer::CreateVolume(ctx, volume, readKey);
  if (!created) return std::unexpected(created.error());
  transfer::log().Infof(ctx, "Created new volume with MID : %s and CID: %s", volume.Mid, volume.Cid);
  return volume;
}

namespace {

// One opening of a user's workspace at a time in this agent, by user id.
std::mutex openingsMu;
std::map<std::string, std::weak_ptr<std::mutex>> openings;  // guarded by openingsMu

std::shared_ptr<std::mutex> openingLockOf(const std::string& userId) {
  std::lock_guard lock(openingsMu);
  std::erase_if(openings, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = openings[userId];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

// The workspace MID of the first opening of a bare profile: the same for every opening of that
// profile, so that of two concurrent ones (two agents) only one can create the record.
std::string firstWorkspaceMid(const std::string& userId, const std::string& workspaceV2Id) {
  return bytes::buildHashCID("first workspace of " + userId + " " + workspaceV2Id);
}

constexpr int kWinnerPolls = 40;
constexpr std::chrono::milliseconds kWinnerPoll{250};

// The workspace another opening of the profile created: the profile names it once that opening
// is done. Fails when it does not in time.
base::Result<NewWorkspace> openedByAnother(const base::Context& ctx, const std::string& userId,
                                           const std::vector<uint8_t>& masterKey) {
  for (int n = 0; n < kWinnerPolls; ++n) {
    mutablelayer::ProfileResult read = mutablelayer::GetUserProfile(ctx, userId, masterKey);
    if (read.profile && !read.profile->Mid.empty()) {
      // Its blocks may still be on their way to the peers this node reads from: read again.
      OpenedWorkspace opened = GetFullWorkspace(ctx, *read.profile, read.profile->Mid);
      if (!opened.error) {
        NewWorkspace out;
        out.profile = *read.profile;
        out.descriptor = std::move(opened.descriptor);
        return out;
      }
      if (n + 1 == kWinnerPolls) return std::unexpected(*opened.error);
    }
    if (!base::clock().sleepFor(ctx, kWinnerPoll)) break;
  }
  return base::fail("another opening of this profile is creating its workspace, please retry later");
}

}  // namespace

NewWorkspace CreateNewWorkspace(const base::Context& ctx, const std::string& userId,
                                const std::vector<uint8_t>& masterKey, const std::string& volumeName) {
  NewWorkspace out;
  auto fail = [&](const base::Error& error) {
    transfer::log().Error(ctx, error.text());
    out.profile.reset();
    out.error = error;
    return out;
  };
  auto openingLock = openingLockOf(userId + deviceOfThisThread());
  std::unique_lock opening(*openingLock, std::try_to_lock);
  const bool concurrent = !opening.owns_lock();
  if (concurrent) opening.lock();
  mutablelayer::ProfileResult existing = mutablelayer::GetUserProfile(ctx, userId, masterKey);
  std::optional<mutablelayer::UserProfile> bare;
  if (existing.error) {
    if (existing.status != 404) return fail(*existing.error);
  } else if (existing.profile) {
    const auto& p = *existing.profile;
    // Only a workspace MID names a workspace: a bare profile (written by contribution mode with a
    // second-version workspace id, or carrying keys) gets its workspace here, as GET "/workspaces"
    // already tells by its empty workspace MID.
    if (!p.Mid.empty() && concurrent) {
      // The opening this one waited for created it: both get that workspace.
      OpenedWorkspace opened = GetFullWorkspace(ctx, p, p.Mid);
      if (opened.error) return fail(*opened.error);
      out.profile = p;
      out.descriptor = std::move(opened.descriptor);
      return out;
    }
    if (!p.Mid.empty()) {
      const base::Error exists("There is already a workspace for user id :" + userId);
      transfer::log().Error(ctx, exists.text());
      out.profile = p;
      out.alreadyExists = true;
      out.error = exists;
      return out;
    }
    bare = p;
  }

  transfer::log().Info(ctx, "Generating readkey");
  auto readKey = crypto::GenerateRandomBytes(32);
  if (!readKey) return fail(readKey.error());
  auto volume = CreateVolume(ctx, volumeName, *readKey);
  if (!volume) {
    out.error = volume.error();
    return out;
  }
  auto trash = CreateTrash(ctx, *readKey);
  if (!trash) {
    out.error = trash.error();
    return out;
  }
  tolmtypes::TolmWorkspaceDag dag;
  dag.Type = std::string(tolmtypes::DagObjType::Workspace);
  dag.Version = WorkspaceVersion;
  dag.Volumes = {MidDesc{volume->Mid, 1, 0, std::string(tolmtypes::DagObjType::Volume), volumeName}};
  dag.Trash = trashEntry(*trash);
  auto stored = storeWorkspaceDag(ctx, dag);
  if (!stored) return fail(stored.error());

  const std::vector<CidDesc> namespaceDags{recordDescriptor(volume->Mid, volume->Cid, volume->Size),
                                           recordDescriptor(trash->Mid, trash->Cid, trash->Size)};
  const CidDesc workspaceDag = workspaceDescriptor(*stored);
  const int64_t size = namespaceDags[0].Size + namespaceDags[1].Size + workspaceDag.Size;
  if (auto placed = transfer::AdaptiveMetaDataBlockPinning(ctx, {}, {}, size, namespaceDags, {workspaceDag});
      !placed) {
    transfer::log().Errorf(ctx, "Unable to update the records on remote peers: %s", placed.error().text());
    out.error = placed.error();
    return out;
  }
  const std::string workspaceMid = bare && !bare->WorkspaceV2ID.empty()
                                       ? firstWorkspaceMid(userId, bare->WorkspaceV2ID)
                                       : mutablelayer::GenerateNewMid(ctx);
  const mutablelayer::Workspace workspace{workspaceMid, stored->cid, crypto::hexEncode(stored->key)};
  if (auto created = mutablelayer::CreateWorkspace(ctx, workspace, *readKey); !created) {
    if (bare && created.error().is(mutablelayer::ErrWorkspaceExists)) {
      // Another agent's opening of this profile created it first: this one gets that workspace.
      auto theirs = openedByAnother(ctx, userId, masterKey);
      if (!theirs) return fail(theirs.error());
      return *theirs;
    }
    return fail(created.error());
  }
  transfer::log().Infof(ctx, "Created new workspace with MID : %s and CID: %s", workspace.Mid, workspace.Cid);

  out.descriptor.Mid = workspace.Mid;
  out.descriptor.ReadKey = crypto::hexEncode(*readKey);
  out.descriptor.Volumes = {VolumeDescriptor{volume->Mid, volumeName, 0, {}}};
  out.descriptor.Trash = TrashDescriptor{trash->Mid, 0, {}};
  rememberWorkspaceTrash(*readKey, trash->Mid);

  if (bare) {
    bare->Mid = workspace.Mid;
    bare->ReadKey = out.descriptor.ReadKey;
    if (auto updated = mutablelayer::UpdateUserProfile(ctx, userId, *bare, masterKey); !updated) {
      return fail(updated.error());
    }
    if (auto counted = mutablelayer::IncreaseDataAccounting(ctx, bare->UserAccountID, 0); !counted) {
      return fail(counted.error());
    }
    out.profile = *bare;
  } else {
    auto created = mutablelayer::CreateUserProfile(ctx, userId, *readKey, workspace.Mid, masterKey);
    if (!created) return fail(created.error());
    out.profile = *created;
  }
  return out;
}

OpenedWorkspace GetFullWorkspace(const base::Context& ctx, const mutablelayer::UserProfile& profile,
                                 const std::string& workspaceMid) {
  OpenedWorkspace out;
  auto fail = [&](const base::Error& error, int status) {
    out.descriptor = {};
    out.error = error;
    out.status = status;
    return out;
  };
  if (workspaceMid != profile.Mid) {
    const base::Error mismatch("The provided workspace does not match user Account ID :" + profile.UserAccountID);
    transfer::log().Error(ctx, mismatch.text());
    return fail(mismatch, 403);
  }
  auto readKey = crypto::hexDecode(profile.ReadKey);
  if (!readKey) {
    transfer::log().Error(ctx, readKey.error().text());
    return fail(readKey.error(), 403);
  }
  auto dag = transfer::GetWorkspaceDagFromMid(ctx, workspaceMid, *readKey);
  if (!dag) return fail(base::Error("could not retrieve the workspace from tolm storage"), 404);
  std::unique_ptr<WorkspaceLock> migrating;
  if (dag->Version < WorkspaceVersion) {
    // One opening migrates at a time, from the DAG as the one before it left it: two openings
    // of a version-3 workspace add its volume's size to the accounting once.
    auto held = lockWorkspace(ctx, *readKey);
    if (!held) return fail(base::Error("an error occured migrating the workspace"), 500);
    migrating = std::move(*held);
    dag = transfer::GetWorkspaceDagFromMid(ctx, workspaceMid, *readKey);
    if (!dag) return fail(base::Error("could not retrieve the workspace from tolm storage"), 404);
  }
  auto migrated = MigrateWorkspaceDAGIfNeeded(ctx, workspaceMid, *readKey, profile.UserAccountID, std::move(*dag));
  migrating.reset();
  if (!migrated) return fail(base::Error("an error occured migrating the workspace"), 500);

  const base::Error unreadable("an error occured retrieving the workspace informations");
  out.descriptor.Mid = profile.Mid;
  out.descriptor.ReadKey = profile.ReadKey;
  out.descriptor.Trash = TrashDescriptor{migrated->Trash.Mid, 0, {}};
  rememberWorkspaceTrash(*readKey, migrated->Trash.Mid);
  for (const auto& entry : migrated->Volumes) {
    auto volume = mutablelayer::GetVolume(ctx, entry.Mid, *readKey);
    if (!volume) return fail(unreadable, 500);
    const int64_t size = std::max<int64_t>(volume->Size, 0);
    auto blockKey = crypto::hexDecode(volume->BlockKey);
    if (!blockKey) transfer::log().Errorf(ctx, "Unable to decode block key: %s", blockKey.error().text());
    auto volumeDag = transfer::GetVolumeDag(ctx, volume->Cid, blockKey.value_or(std::vector<uint8_t>{}));
    if (!volumeDag) return fail(unreadable, 500);
    auto records = GetContentMutableRecords(ctx, volumeDag->Content, *readKey);
    if (!records) return fail(unreadable, 500);
    VolumeDescriptor described{entry.Mid, entry.Name, size, {}};
    for (const auto& item : volumeDag->Content) {
      ContentDescriptor c{item.Mid, item.Name, item.Size, item.Type, 0, 0};
      if (auto it = records->find(item.Mid); it != records->end() && it->second.Size != 0) c.Size = it->second.Size;
      described.Content.push_back(std::move(c));
    }
    out.descriptor.Volumes.push_back(std::move(described));
  }
  out.status = 200;
  return out;
}

}  // namespace tolm::fsnamespace
