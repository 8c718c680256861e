// The directory, move and rename routes: each checks its request, waits for the record locks of
// the parents it changes and runs the namespace operation.
#include <nlohmann/json.hpp>

#include "lib/base/json/writer.h"
#include "src/api/handlers/agent.h"
#include "src/api/handlers/mapping.h"
#include "src/api/handlers/request.h"
#include "src/api/handlers/steps.h"
#include "src/monitoring/state.h"
#include "src/namespace/directories.h"
#include "src/namespace/operations.h"
#include "src/namespace/workspace_lock.h"

namespace tolm::api {

// The name check runs before the lock wait, so a malformed request gets its 400 without queueing
// for the parent. When admitWithReadKey yields no key, the handler returns without answering,
// because it counts on that helper having written the refusal.
HandlerResult TolmAgentImpl::PostDirectories(RouteContext& c, const PostDirectoriesParams& params) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  ActivityScope activity(traceId);
  auto readKey = admitWithReadKey(ctx, c, params.XTolmReadKey);
  if (!readKey) return {};
  auto body = readFields(c.request(), {"name", "parent_mid"});
  if (!body.error.empty()) return handleError(ctx, c, 400, body.error);
  const std::string& parent = body.values["parent_mid"];
  // With no slash, rfind returns npos and npos + 1 wraps round to 0, so the check below covers the
  // whole name. For "a/b/c" rfind gives 3, and the part from index 4, "c", is checked.
  const std::string& name = body.values["name"];
  // The new directory's name is the path's last component; the ones before it name stored folders.
  if (auto valid = fsnamespace::CheckEntryName(std::string_view(name).substr(name.rfind('/') + 1)); !valid) {
    return handleError(ctx, c, 400, "Unable to create directory :" + valid.error().text());
  }
  // The lock has to be in hand before CreateSubdirectory changes the parent. It is a local of the
  // handler, so it stays in scope until after the answer has been written.
  MidLockWait lock(ctx, {parent});
  if (!lock.taken()) return handleError(ctx, c, 429, kLockRefused);
  auto created = fsnamespace::CreateSubdirectory(ctx, parent, name, *readKey);
  if (!created) {
    const base::Error& e = created.error();
    // The first match decides: a bad name is the caller's fault (400), a busy workspace can be
    // tried again (503), and any other error takes its status from recordStatusCode.
    const int status = e.is(fsnamespace::ErrInvalidName)     ? 400
                       : e.is(fsnamespace::ErrWorkspaceBusy) ? 503
                                                             : recordStatusCode(e);
    return handleError(ctx, c, status, "Unable to create directory :" + e.text());
  }
  base::json::Writer w;
  // A directory just created has no entries, so children is a constant empty array. The name goes
  // back exactly as it was sent, with any leading path components still in it.
  w.beginObject().key("children").beginArray().endArray().key("mid").value(*created).key("name").value(name).endObject();
  c.json(201, w.str() + "\n");
  return {};
}

// Reads only, so it takes no record lock. A missing limit or offset is handed to LsDir as 0.
HandlerResult TolmAgentImpl::GetDirectoriesMid(RouteContext& c, const std::string& mid,
                                               const GetDirectoriesMidParams& params) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  auto readKey = admitWithReadKey(ctx, c, params.XTolmReadKey);
  if (!readKey) return {};
  NetworkReadSlot slot(ctx);
  // LsDir has to run on the slot's context rather than on ctx, since that ties its reads to the
  // slot.
  auto listing = fsnamespace::LsDir(slot.context(), mid, *readKey, params.Limit.value_or(0), params.Offset.value_or(0));
  // Asked only after the listing has run, and before its error is looked at: a refused slot must
  // answer 429 even when LsDir also reports a failure, which would otherwise go out as 500.
  if (slot.refused()) return handleError(ctx, c, 429, kReadsRefused);
  if (!listing) {
    const int status = listing.error().is(fsnamespace::ErrNotADirectory) ? 400 : 500;
    return handleError(ctx, c, status, "Unable to List directory " + listing.error().text());
  }
  // The listing holds the entries' records; the directory's own times come from its record.
  if (!listing->records.contains(mid)) {
    // A failed read here is not an error for the caller: the listing is still answered, just
    // without the directory's own record.
    if (auto own = mutablelayer::GetMutableRecord(ctx, mid, *readKey)) listing->records[mid] = *own;
  }
  c.json(200, FolderDagToDirectory(mid, listing->records, listing->total, listing->dag) + "\n");
  return {};
}

HandlerResult TolmAgentImpl::GetDirectoriesMidPath(RouteContext&, const std::string&, const std::string&,
                                                   const GetDirectoriesMidPathParams&) {
  return {};
}

// Does its admission in separate steps instead of calling admitWithReadKey. The storage status is
// tested before the key is decoded, so an agent that is not ready answers 500 whatever key was
// sent.
HandlerResult TolmAgentImpl::PostMove(RouteContext& c, const PostMoveParams& params) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  ActivityScope activity(traceId);
  handTokenOn(c.request());
  const std::string status = monitoring::GetStorageStatus();
  if (status != monitoring::READY && status != monitoring::READY_LIMITED) {
    return handleError(ctx, c, 500, "Agent is not in a valid mode - " + status);
  }
  auto readKey = decodeReadKeyOrRefuse(ctx, c, params.XTolmReadKey);
  if (!readKey) return {};
  auto body = readFields(c.request(), {"mid", "fromParent", "toParent"});
  if (!body.error.empty()) return handleError(ctx, c, 400, "Could not interpret request content - error :" + body.error);
  const std::string& from = body.values["fromParent"];
  const std::string& to = body.values["toParent"];
  // The two parents in one all-or-nothing step (one id when they are the same).
  std::vector<std::string> ids{from};
  if (to != from) ids.push_back(to);
  MidLockWait lock(ctx, ids);
  if (!lock.taken()) return handleError(ctx, c, 429, kLockRefused);
  if (auto moved = fsnamespace::Move(ctx, body.values["mid"], from, to, *readKey); !moved) {
    // Unlike the refusals above, a failed move is answered as plain text through c.text and not
    // through handleError.
    c.text(moved.error().is(fsnamespace::ErrWorkspaceBusy) ? 503 : recordStatusCode(moved.error()),
           "Could not complete the move operation - " + moved.error().text());
    return {};
  }
  c.text(200, "Move completed successfully");
  return {};
}

// The lock covers the parent only, not the renamed entry's own mid. Here newName is checked whole,
// not just its last component as in PostDirectories.
HandlerResult TolmAgentImpl::PostRename(RouteContext& c, const PostRenameParams& params) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  ActivityScope activity(traceId);
  auto readKey = admitWithReadKey(ctx, c, params.XTolmReadKey);
  if (!readKey) return {};
  auto body = readFields(c.request(), {"mid", "newName", "parentMid"});
  if (!body.error.empty()) {
    return handleError(ctx, c, 400, "Error when attempting to retrieve workspaces, check agent logs error : " + body.error);
  }
  if (auto valid = fsnamespace::CheckEntryName(body.values["newName"]); !valid) {
    return handleError(ctx, c, 400, "Error when attempting to create file: " + valid.error().text());
  }
  MidLockWait lock(ctx, {body.values["parentMid"]});
  if (!lock.taken()) return handleError(ctx, c, 429, kLockRefused);
  if (auto renamed = fsnamespace::Rename(ctx, body.values["mid"], body.values["parentMid"], body.values["newName"], *readKey);
      !renamed) {
    return handleError(ctx, c,
                       renamed.error().is(fsnamespace::ErrWorkspaceBusy) ? 503 : recordStatusCode(renamed.error()),
                       "Error when attempting to create file: " + renamed.error().text());
  }
  base::json::Writer w;
  // The size is a constant 0 and is not looked up. The explicit int64_t selects the 64-bit integer
  // overload, where a bare 0 could match several.
  w.beginObject().key("mid").value(body.values["mid"]).key("name").value(body.values["newName"]).key("size").value(int64_t{0}).endObject();
  c.json(200, w.str() + "\n");
  return {};
}

}  // namespace tolm::api
