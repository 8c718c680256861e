#include "src/namespace/workspace.h"

#include <map>
#include <memory>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/hmac.h>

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

// The first workspace of a contributor's bare profile (one with a second-version workspace id) is
// the same for every opening of that profile, on any device: its read key comes from the user's
// master key, and its MID is the first of a few candidates that no other opening has taken. Of two
// concurrent openings only one creates the record at a candidate; the other, and any later opening
// after one that stopped before the profile named the record, finds it there, opens it with that
// read key and adopts it. A record at a candidate that this read key does not open is not this
// user's: the opening moves to the next candidate. Only the first candidate is known to anyone who
// knows the two ids; the others need the master key.
constexpr int kFirstWorkspaceCandidates = 4;

std::string keyedHash(const std::vector<uint8_t>& key, const std::string& text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &len);
  return crypto::hexEncode(std::span<const uint8_t>(mac, len));
}

std::string firstWorkspaceMid(const std::string& userId, const std::string& workspaceV2Id,
                              const std::vector<uint8_t>& masterKey, int candidate) {
  const std::string of = userId + " " + workspaceV2Id;
  if (candidate == 0) return bytes::buildHashCID("first workspace of " + of);
  return keyedHash(masterKey, "first workspace of " + of + " " + std::to_string(candidate));
}

base::Result<std::vector<uint8_t>> firstWorkspaceReadKey(const std::string& userId, const std::string& workspaceV2Id,
                                                         const std::vector<uint8_t>& masterKey) {
  if (masterKey.empty()) return base::fail("a master key is needed to create the first workspace");
  return crypto::hexDecode(keyedHash(masterKey, "read key of the first workspace of " + userId + " " + workspaceV2Id));
}

constexpr int kWinnerPolls = 40;
constexpr std::chrono::milliseconds kWinnerPoll{250};

// Writes the workspace into the bare profile and opens the profile's data accounting.
base::Result<mutablelayer::UserProfile> nameInProfile(const base::Context& ctx, const std::string& userId,
                                                      mutablelayer::UserProfile bare, const std::string& workspaceMid,
                                                      const std::string& readKeyHex,
                                                      const std::vector<uint8_t>& masterKey) {
  bare.Mid = workspaceMid;
  bare.ReadKey = readKeyHex;
  if (auto updated = mutablelayer::UpdateUserProfile(ctx, userId, bare, masterKey); !updated) {
    return std::unexpected(updated.error());
  }
  if (auto counted = mutablelayer::IncreaseDataAccounting(ctx, bare.UserAccountID, 0); !counted) {
    return std::unexpected(counted.error());
  }
  return bare;
}

enum class Taken { adopted, notOurs };

// The workspace record at `workspaceMid` exists already. Gets the workspace it names: the one the
// profile names once another opening is done with it, or the record itself when this read key
// opens it and its workspace reads whole (the blocks of a concurrent opening may still be on their
// way to the peers this node reads from: read again). Not ours when the read key does not open
// the record or the workspace never reads.
base::Result<std::pair<Taken, NewWorkspace>> takeOver(const base::Context& ctx, const std::string& userId,
                                                      const mutablelayer::UserProfile& bare,
                                                      const std::string& workspaceMid,
                                                      const std::vector<uint8_t>& readKey,
                                                      const std::vector<uint8_t>& masterKey) {
  for (int n = 0; n < kWinnerPolls; ++n) {
    mutablelayer::ProfileResult read = mutablelayer::GetUserProfile(ctx, userId, masterKey);
    if (read.profile && !read.profile->Mid.empty()) {
      OpenedWorkspace opened = GetFullWorkspace(ctx, *read.profile, read.profile->Mid);
      if (!opened.error) return std::pair{Taken::adopted, NewWorkspace{*read.profile, false, opened.descriptor, {}}};
      if (n + 1 == kWinnerPolls) return std::unexpected(*opened.error);
    } else {
      auto record = mutablelayer::GetWorkspace(ctx, workspaceMid, readKey);
      if (!record || record->Cid.empty() || record->BlockKey.empty()) {
        transfer::log().Infof(ctx, "The workspace record %s is not this user's: trying another MID", workspaceMid);
        return std::pair{Taken::notOurs, NewWorkspace{}};
      }
      mutablelayer::UserProfile adopted = bare;
      adopted.Mid = workspaceMid;
      adopted.ReadKey = crypto::hexEncode(readKey);
      OpenedWorkspace opened = GetFullWorkspace(ctx, adopted, workspaceMid);
      if (!opened.error) {
        transfer::log().Infof(ctx, "Adopting the workspace record %s of an earlier opening", workspaceMid);
        auto named = nameInProfile(ctx, userId, bare, workspaceMid, adopted.ReadKey, masterKey);
        if (!named) return std::unexpected(named.error());
        return std::pair{Taken::adopted, NewWorkspace{*named, false, opened.descriptor, {}}};
      }
    }
    if (!base::clock().sleepFor(ctx, kWinnerPoll)) {
      return std::unexpected(ctx.err().value_or(base::Error("the opening was cancelled")));
    }
  }
  return std::pair{Taken::notOurs, NewWorkspace{}};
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
  const bool first = bare && !bare->WorkspaceV2ID.empty();
  auto readKey = first ? firstWorkspaceReadKey(userId, bare->WorkspaceV2ID, masterKey) : crypto::GenerateRandomBytes(32);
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
  mutablelayer::Workspace workspace{"", stored->cid, crypto::hexEncode(stored->key)};
  for (int candidate = 0;; ++candidate) {
    if (first && candidate == kFirstWorkspaceCandidates) {
      return fail(base::Error("every MID of the first workspace is taken by records of another user"));
    }
    workspace.Mid = first ? firstWorkspaceMid(userId, bare->WorkspaceV2ID, masterKey, candidate)
                          : mutablelayer::GenerateNewMid(ctx);
    auto created = mutablelayer::CreateWorkspace(ctx, workspace, *readKey);
    if (created) break;
    if (!first || !created.error().is(mutablelayer::ErrWorkspaceExists)) return fail(created.error());
    // Another opening of this profile created it first, or one before stopped short of the profile.
    auto taken = takeOver(ctx, userId, *bare, workspace.Mid, *readKey, masterKey);
    if (!taken) return fail(taken.error());
    if (taken->first == Taken::adopted) return std::move(taken->second);
  }
  transfer::log().Infof(ctx, "Created new workspace with MID : %s and CID: %s", workspace.Mid, workspace.Cid);

  out.descriptor.Mid = workspace.Mid;
  out.descriptor.ReadKey = crypto::hexEncode(*readKey);
  out.descriptor.Volumes = {VolumeDescriptor{volume->Mid, volumeName, 0, {}}};
  out.descriptor.Trash = TrashDescriptor{trash->Mid, 0, {}};
  rememberWorkspaceTrash(*readKey, trash->Mid);

  if (bare) {
    auto named = nameInProfile(ctx, userId, *bare, workspace.Mid, out.descriptor.ReadKey, masterKey);
    if (!named) return fail(named.error());
    out.profile = std::move(*named);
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
