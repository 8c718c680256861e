// The workspace, volume and trash routes: reading and creating a user's workspace, opening one
// with its volumes (which also sets the workspace the data-accounting check reads, and the
// contributed space from this device's record), reading a volume, and the trash (list, move in,
// restore, empty, delete one item).
#include <charconv>

#include <nlohmann/json.hpp>

#include "lib/base/json/writer.h"
#include "src/api/handlers/agent.h"
#include "src/api/handlers/mapping.h"
#include "src/api/handlers/request.h"
#include "src/api/handlers/services.h"
#include "src/api/handlers/steps.h"
#include "src/contentnode/contribution/space.h"
#include "src/monitoring/state.h"
#include "src/mutable/accounts.h"
#include "src/mutable/devices.h"
#include "src/namespace/trash.h"
#include "src/namespace/volume.h"
#include "src/namespace/workspace.h"
#include "src/namespace/workspace_lock.h"

namespace tolm::api {
namespace {

// The body of the workspace routes ({"user_key", "volume_name"}). Without a body (allowed only
// where `emptyIsEmpty`) both are empty.
struct WorkspaceCreate {
  // Stays empty when the body or the field is missing or null. The routes pass it to decodeHex
  // before use.
  std::string userKey;
  // Unset for a missing or null field, while an empty text is kept as an empty value.
  // PostWorkspaces gives both cases the same default name.
  std::optional<std::string> volumeName;
};
// Collects the two optional text fields and stops at the first one of a wrong type. A body that is
// valid JSON but not an object, such as [] or "x", is refused, and unknown fields are ignored. The
// errors are plain texts, to which the routes add their own prefix before answering 400.
base::Result<WorkspaceCreate> readWorkspaceCreate(const http::ServerRequest& request, bool emptyIsEmpty) {
  auto body = bodyJson(request, emptyIsEmpty);
  if (!body) return std::unexpected(body.error());
  if (!body->is_object()) return base::fail("the body is not a JSON object");
  WorkspaceCreate out;
  for (const char* key : {"user_key", "volume_name"}) {
    auto it = body->find(key);
    // Null counts as missing, so {"volume_name": null} passes, while {"volume_name": 5} fails with
    // "volume_name is not a text".
    if (it == body->end() || it->is_null()) continue;
    if (!it->is_string()) return base::fail(std::string(key) + " is not a text");
    // The view makes this a comparison of characters. Comparing the bare pointer with the literal
    // would compare addresses.
    if (std::string_view(key) == "user_key") out.userKey = it->get<std::string>();
    else out.volumeName = it->get<std::string>();
  }
  return out;
}

// The offered space from the device's "ContributionGB" (gigabytes, single precision) when it
// parses, and the used space from its "effectiveContributionSize". Nothing without a device.
void updateContributionFromDevice(const std::optional<mutablelayer::Device>& device) {
  // Without a device both contribution figures keep their last values instead of dropping to zero.
  if (!device) return;
  if (device->Settings) {
    if (auto it = device->Settings->find("ContributionGB"); it != device->Settings->end()) {
      float gigabytes = 0;
      const char* end = it->second.data() + it->second.size();
      // from_chars ignores the locale and needs no terminating zero, so the end is passed
      // explicitly. It also stops quietly at the first character it can't use, which is why the
      // next line requires ptr to reach the end: "12.5" is taken, but "50GB" stops after 50 and
      // leaves the previous offer in place.
      auto [ptr, ec] = std::from_chars(it->second.data(), end, gigabytes);
      if (ec == std::errc() && ptr == end) contribute::setClaimedContributedSpace(claimedBytesOf(gigabytes));
    }
  }
  // Set for each device, even when the offer above was missing or unreadable, because the two
  // figures come from separate fields.
  contribute::setEffectiveContributedSpace(device->EffectiveContributionSize);
}

// Writes the members shared by the create and open answers into an object the caller has already
// begun, and leaves it open. The caller can therefore add members of its own, as the open route
// does with "workspacev2_id", and must end the object itself. A workspace without volumes gives an
// empty array, not a missing member.
void writeWorkspaceContext(base::json::Writer& w, const std::string& readKey, const fsnamespace::WorkspaceDescriptor& ws) {
  w.key("read_key").value(readKey);
  w.key("trash_mid").value(ws.Trash.Mid);
  w.key("volumes").beginArray();
  for (const auto& v : ws.Volumes) VolumeDescriptorToApiVolume(w, v);
  w.endArray();
  w.key("workspace_mid").value(ws.Mid);
}

}  // namespace

// Exchanges the user key from the body, in hexadecimal, for the profile's read key and workspace
// mid. Volumes are not loaded here; GetWorkspacesWorkspaceMID does that. The profile is fetched
// before the device, so a key that opens no profile ends the request before the contribution
// figures can change.
HandlerResult TolmAgentImpl::GetWorkspaces(RouteContext& c, const GetWorkspacesParams& params) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  if (!admitUserDataRequest(ctx, c)) return {};
  auto body = readWorkspaceCreate(c.request(), true);
  if (!body) {
    return handleError(ctx, c, 400,
                       "Error when attempting to retrieve workspaces, check agent logs error : " + body.error().text());
  }
  auto key = decodeHex(body->userKey);
  if (!key) {
    return handleError(ctx, c, 400,
                       "Error when attempting to decode the password, check agent logs error : " + key.error().text());
  }
  auto profile = mutablelayer::GetUserProfile(ctx, params.XTolmUserID, *key);
  // The status comes from the profile lookup itself. The second half covers a lookup that reports
  // no error yet yields no profile, so the dereferences below always have a value.
  if (profile.error || !profile.profile) {
    return handleError(ctx, c, profile.status, profile.error ? profile.error->text() : "no profile");
  }
  // Looked up on a background context, which carries neither the request's trace id nor the
  // identity attached to a TCP request.
  auto device = mutablelayer::GetDevice(base::Context::background(), params.XTolmUserID);
  // Only a failed lookup ends the request. A successful lookup that finds no device passes, and
  // updateContributionFromDevice then does nothing.
  if (!device) return handleError(ctx, c, 500, "Unable to retrieve device for : " + params.XTolmUserID);
  // The node's offer follows the local application's user only.
  if (isLocalClient(c.request())) updateContributionFromDevice(*device);
  base::json::Writer w;
  w.beginObject().key("read_key").value(profile.profile->ReadKey).key("workspace_mid").value(profile.profile->Mid).endObject();
  c.json(200, w.str() + "\n");
  return {};
}

namespace {
// 503 when the namespace could not have the workspace in time, else 500.
int busyOr500(const base::Error& error) { return error.is(fsnamespace::ErrWorkspaceBusy) ? 503 : 500; }
}  // namespace

// Creates the workspace with one first volume and answers 201 with its full context, so a client
// needn't open it in a second call. Both inputs are checked before CreateNewWorkspace runs, so a
// bad body or key creates nothing.
HandlerResult TolmAgentImpl::PostWorkspaces(RouteContext& c, const PostWorkspacesParams& params) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  // Has to follow GetTraceIDAndRequestContext, which gives a TCP request the identity that this
  // hand-over fills.
  handTokenOnWithV2(c.request());
  ActivityScope activity(traceId);
  if (userDataGateRefuses(ctx, c)) return {};
  const std::string prefix = "PostWorkspaces : Error when attempting to create a new workspace, check agent logs error ";
  auto body = readWorkspaceCreate(c.request(), false);
  if (!body) return handleError(ctx, c, 400, prefix + body.error().text());
  // The optional is tested before it is read, and a missing, null or empty name all become
  // "Default Volume".
  const std::string volumeName = body->volumeName && !body->volumeName->empty() ? *body->volumeName : "Default Volume";
  auto key = decodeHex(body->userKey);
  if (!key) return handleError(ctx, c, 400, prefix + key.error().text());
  log().Infof(ctx, "Create New Workspace with userID: %s", params.XTolmUserID);
  auto created = fsnamespace::CreateNewWorkspace(ctx, params.XTolmUserID, *key, volumeName);
  if (created.error) {
    // HTTP 400 either way; the body's code tells an existing workspace (409) from a failure.
    base::json::Writer w;
    // Built by hand because handleError puts one number in both the HTTP status and the body. Here
    // an existing workspace gives status 400 with "code": 409, which clients can tell apart from
    // "code": 400.
    w.beginObject()
        .key("code").value(int32_t{created.alreadyExists ? 409 : 400})
        .key("message").value(created.error->text())
        .endObject();
    c.json(400, w.str() + "\n");
    return {};
  }
  base::json::Writer w;
  w.beginObject();
  // The read key comes from the new descriptor, since no profile has been fetched in this handler.
  writeWorkspaceContext(w, created.descriptor.ReadKey, created.descriptor);
  w.endObject();
  c.json(201, w.str() + "\n");
  return {};
}

// Opens a workspace in three dependent steps: the user key gives the profile, the profile gives
// the full descriptor, and the descriptor gives the answer. The node's own state is changed only
// after the profile, workspace and device lookups have all succeeded, so a failed request leaves
// the current workspace and the contribution figures as they were.
HandlerResult TolmAgentImpl::GetWorkspacesWorkspaceMID(RouteContext& c, const std::string& workspaceMID,
                                                       const GetWorkspacesWorkspaceMIDParams& params) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  handTokenOnWithV2(c.request());
  if (userDataGateRefuses(ctx, c)) return {};
  const std::string prefix = "Error when attempting to retrieve workspaces, check agent logs error :";
  // The body is read only to refuse a malformed one; its values are dropped, and the key is taken
  // from the request parameters below.
  if (auto body = readWorkspaceCreate(c.request(), true); !body) {
    return handleError(ctx, c, 400, prefix + body.error().text());
  }
  auto key = decodeHex(params.XTolmUserKey);
  if (!key) return handleError(ctx, c, 400, prefix + key.error().text());
  auto profile = mutablelayer::GetUserProfile(ctx, params.XTolmUserID, *key);
  if (profile.error || !profile.profile) {
    return handleError(ctx, c, profile.status, prefix + (profile.error ? profile.error->text() : "no profile"));
  }
  auto opened = fsnamespace::GetFullWorkspace(ctx, *profile.profile, workspaceMID);
  if (opened.error) return handleError(ctx, c, opened.status, prefix + opened.error->text());
  // A reference into `opened`, which must stay alive until the answer is written.
  const fsnamespace::WorkspaceDescriptor& ws = opened.descriptor;
  auto device = mutablelayer::GetDevice(base::Context::background(), params.XTolmUserID);
  if (!device) return handleError(ctx, c, 500, "Unable to retrieve device for : " + params.XTolmUserID);
  // The current workspace and the node's offer are the local application's.
  if (isLocalClient(c.request())) {
    // The first volume stands for the workspace. Without the check, front() on an empty list would
    // be undefined behaviour; with it, a workspace without volumes leaves the current one
    // unchanged.
    if (!ws.Volumes.empty()) adoptCurrentWorkspace({profile.profile->ReadKey, ws.Volumes.front().Mid, ws.Trash.Mid});
    updateContributionFromDevice(*device);
  }
  base::json::Writer w;
  w.beginObject();
  writeWorkspaceContext(w, profile.profile->ReadKey, ws);
  w.key("workspacev2_id").value(profile.profile->WorkspaceV2ID);
  w.endObject();
  c.json(201, w.str() + "\n");
  return {};
}

HandlerResult TolmAgentImpl::GetVolumesMid(RouteContext& c, const std::string& mid, const GetVolumesMidParams& params) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  auto readKey = admitWithReadKey(ctx, c, params.XTolmReadKey);
  if (!readKey) return {};
  NetworkReadSlot slot(ctx);
  // The read has to run on the slot's context, not on ctx, to be tied to the slot that is asked
  // about refusal below.
  auto volume = fsnamespace::GetVolume(slot.context(), *readKey, mid);
  // Asked before the result is looked at, so a refused read is answered 429, which invites a
  // retry, and not as the 400 of an unreadable volume.
  if (slot.refused()) return handleError(ctx, c, 429, kReadsRefused);
  if (!volume) return handleError(ctx, c, 400, "Could not get Volume with id " + mid + " error : " + volume.error().text());
  c.json(200, VolumeDescriptorToApiVolume(*volume) + "\n");
  return {};
}

// Lists the trash in the order the namespace returns it, under the same network read slot as
// GetVolumesMid. An empty trash answers [] with 200.
HandlerResult TolmAgentImpl::GetTrashTrashMid(RouteContext& c, const std::string& trashMid,
                                              const GetTrashTrashMidParams& params) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  auto readKey = admitWithReadKey(ctx, c, params.XTolmReadKey);
  if (!readKey) return {};
  NetworkReadSlot slot(ctx);
  auto trash = fsnamespace::ViewTrash(slot.context(), trashMid, *readKey);
  if (slot.refused()) return handleError(ctx, c, 429, kReadsRefused);
  if (!trash) return handleError(ctx, c, 500, "Unable to List directory " + trash.error().text());
  base::json::Writer w;
  w.beginArray();
  for (const auto& entry : trash->Content) {
    w.beginObject()
        .key("kind").value(itemKind(entry.Type))
        .key("mid").value(entry.Mid)
        .key("name").value(entry.Name)
        .key("originalPath").value(entry.OriginalPath)
        .key("size").value(entry.Size)
        .endObject();
  }
  w.endArray();
  c.json(200, w.str() + "\n");
  return {};
}

// Moves one item from its parent folder into the trash. Both records change, so both mids are
// locked before the move, and the lock object lives to the end of the handler so that it covers
// the whole move.
HandlerResult TolmAgentImpl::PostTrashTrashMid(RouteContext& c, const std::string& trashMid,
                                               const PostTrashTrashMidParams& params) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  ActivityScope activity(traceId);
  auto readKey = admitWithReadKey(ctx, c, params.XTolmReadKey);
  if (!readKey) return {};
  auto body = readFields(c.request(), {"mid", "parentMid", "path", "volumeMid"});
  if (!body.error.empty()) return handleError(ctx, c, 400, body.error);
  // A reference into `body`, used for the lock and again for the move, so both name the same
  // folder.
  const std::string& parent = body.values["parentMid"];
  // One try: a trash another request is changing is refused at once.
  MidLockWait lock(ctx, {trashMid, parent}, 1);
  if (!lock.taken()) return handleError(ctx, c, 429, lock.refusal() + ", please retry later");
  if (auto moved = fsnamespace::MoveToTrash(ctx, trashMid, body.values["mid"], parent, body.values["path"],
                                            body.values["volumeMid"], *readKey);
      !moved) {
    // The error kind picks the status: ErrInvalidRequest gives 404, ErrInvalidOperation 405, a
    // busy workspace 503 and anything else 500.
    return handleError(ctx, c, recordStatusCode(moved.error()), "Unable to trash item :" + moved.error().text());
  }
  c.noContent(200);
  return {};
}

HandlerResult TolmAgentImpl::PostUntrash(RouteContext& c, const PostUntrashParams& params) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  ActivityScope activity(traceId);
  auto readKey = admitWithReadKey(ctx, c, params.XTolmReadKey);
  if (!readKey) return {};
  auto body = readFields(c.request(), {"mid", "trashMid"});
  if (!body.error.empty()) return handleError(ctx, c, 400, body.error);
  // Only the trash can be locked up front, because the folder that receives the item is known only
  // from the result. No try count is given, so the default wait applies, unlike the single try in
  // PostTrashTrashMid.
  MidLockWait lock(ctx, {body.values["trashMid"]});
  if (!lock.taken()) return handleError(ctx, c, 429, kLockRefused);
  auto restored = fsnamespace::RestoreFromTrash(ctx, body.values["trashMid"], body.values["mid"], *readKey);
  if (!restored) {
    return handleError(ctx, c, busyOr500(restored.error()), "Unable to create directory :" + restored.error().text());
  }
  base::json::Writer w;
  // Names the folder the item really went into. Clients need it most with 301, as this handler
  // sets no Location header.
  w.beginObject().key("parentMid").value(restored->targetMid).endObject();
  // 301: the original parent is gone; the item went into its volume's root.
  c.json(restored->intoOriginalParent ? 200 : 301, w.str() + "\n");
  return {};
}

HandlerResult TolmAgentImpl::DeleteTrashTrashMid(RouteContext& c, const std::string& trashMid,
                                                 const DeleteTrashTrashMidParams& params) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  ActivityScope activity(traceId);
  auto readKey = admitWithReadKey(ctx, c, params.XTolmReadKey);
  if (!readKey) return {};
  // Held across the whole emptying, so that other handlers locking this trash mid can't add or
  // restore items meanwhile.
  MidLockWait lock(ctx, {trashMid});
  if (!lock.taken()) return handleError(ctx, c, 429, kLockRefused);
  if (auto emptied = fsnamespace::EmptyTrash(ctx, trashMid, *readKey); !emptied) {
    // Two kinds of contention give two statuses: 429 when the lock above is not had, 503 when the
    // namespace itself reports the workspace busy.
    return handleError(ctx, c, busyOr500(emptied.error()), "Could not empty the Trash " + emptied.error().text());
  }
  c.noContent(204);
  return {};
}

HandlerResult TolmAgentImpl::DeleteTrashTrashMidMid(RouteContext& c, const std::string& trashMid, const std::string& mid,
                                                    const DeleteTrashTrashMidMidParams& params) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  ActivityScope activity(traceId);
  auto readKey = admitWithReadKey(ctx, c, params.XTolmReadKey);
  if (!readKey) return {};
  // The deletion locks the trash itself.
  if (auto deleted = fsnamespace::PermanentlyDeleteFromTrash(ctx, trashMid, mid, *readKey); !deleted) {
    // With no lock wait in this handler there is no 429; a busy workspace shows up through the
    // error as 503.
    return handleError(ctx, c, busyOr500(deleted.error()),
                       "Could not remove item from Trash " + deleted.error().text());
  }
  c.noContent(200);
  return {};
}

}  // namespace tolm::api
