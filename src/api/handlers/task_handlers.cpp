// The task routes: creating an upload or update task from a multipart form, listing, reading,
// removing, retrying, cancelling, pausing and resuming tasks. The queue (tasks::TaskHandler)
// keeps the tasks; these routes check the request and convert the answers.
#include <sys/stat.h>

#include <cctype>
#include <fstream>

#include <nlohmann/json.hpp>

#include "lib/base/clock.h"
#include "lib/http/server/multipart.h"
#include "src/api/handlers/agent.h"
#include "src/api/handlers/mapping.h"
#include "src/api/handlers/request.h"
#include "src/api/handlers/steps.h"
#include "src/localdb/store.h"
#include "src/monitoring/state.h"
#include "src/mutable/records.h"
#include "src/namespace/directories.h"
#include "src/namespace/validate_operation.h"
#include "src/tasks/handler.h"
#include "src/tasks/services.h"

namespace tolm::api {
namespace {

// Bounds the sum of all "thumbnail" parts of a form, not each part. PostTasks uses it to stop
// reading early, and validateTaskCreationRequest uses it to refuse.
constexpr size_t kMaxThumbnailBytes = 1048576;

// The store reports a missing key with either of two errors; the task routes turn both into 404,
// so they are tested together.
bool isNotFound(const base::Error& e) { return e.is(localdb::ErrKeyNotFound) || e.is(localdb::ErrKeyNotFoundInBucket); }

// The first member whose key equals `key` without regard to case and whose value is a text.
std::string textIgnoringCase(const nlohmann::json& object, std::string_view key) {
  // nlohmann::json keeps an object's members sorted by key, not in the order sent, and capitals
  // sort before small letters. With both "filePath" and "FilePath" present, the value of
  // "FilePath" is returned.
  for (const auto& [k, v] : object.items()) {
    // A member of the right name whose value is not a text is passed over, so another spelling of
    // the name can still match.
    if (k.size() != key.size() || !v.is_string()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) {
      // The casts matter: std::tolower is undefined for a negative char, which a byte of a
      // non-ASCII key can be.
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(key[i]));
    }
    if (same) return v.get<std::string>();
  }
  // Absent and empty look the same to the callers. For "filePath" both are refused as not
  // provided.
  return "";
}

// What a check found, kept apart from the answer: the checks return it, and PostTasks alone writes
// it to the client. No value means the check passed.
struct Refusal {
  int status;
  std::string message;
};

// The record named by the payload's `key` must be readable and neither trashed nor deleted.
std::optional<Refusal> checkRecord(const base::Context& ctx, const mutablelayer::ReadKey& readKey,
                                   const std::string& mid, const char* what) {
  // Two steps, since a record that can be read may still be trashed: first the read with the
  // caller's key, then its status. Both errors go through recordStatusCode. `what` only labels the
  // debug line.
  auto record = mutablelayer::GetMutableRecord(ctx, mid, readKey);
  if (!record) return Refusal{recordStatusCode(record.error()), record.error().text()};
  if (auto status = fsnamespace::CheckMidStatus(ctx, *record); !status) {
    return Refusal{recordStatusCode(status.error()), status.error().text()};
  }
  log().Debugf(ctx, "FileUpload: %s %s Mutable Record is Valid and Not Trashed", mid, what);
  return std::nullopt;
}

// Runs from the cheapest check to the dearest: the payload's form, the file on disk, the thumbnail
// size, the members, and last the record reads. The first failure is returned. The local-client
// test stands before stat, so a remote request never has its filePath looked up on this machine.
std::optional<Refusal> validateTaskCreationRequest(const base::Context& ctx, const http::ServerRequest& request,
                                                   const task::TaskDesc& t, size_t thumbnailSize,
                                                   const mutablelayer::ReadKey& readKey) {
  nlohmann::json payload;
  // parse throws on malformed text, and an empty payload counts as malformed. A form without
  // "jsonMetadata" is therefore refused here with 400.
  try {
    payload = nlohmann::json::parse(t.Payload);
  } catch (const nlohmann::json::exception& e) {
    log().Errorf(ctx, "[%s] - Invalid MetaData : %s", t.TaskId, e.what());
    return Refusal{400, e.what()};
  }
  if (!payload.is_object()) {
    const std::string why = "the metadata is not a JSON object";
    log().Errorf(ctx, "[%s] - Invalid MetaData : %s", t.TaskId, why);
    return Refusal{400, why};
  }
  const std::string filePath = textIgnoringCase(payload, "filePath");
  if (filePath.empty()) return Refusal{400, "filePath is not provided"};
  // The agent reads the named file with its own rights: only the local application may name one.
  if (!isLocalClient(request)) return Refusal{403, "filePath is accepted only from local clients"};
  // A relative path would be taken against the daemon's working directory, not the client's.
  if (!filePath.starts_with('/')) return Refusal{400, filePath + " is not an absolute path"};
  // stat follows symbolic links, so a link to a regular file passes and a dangling link counts as
  // missing.
  struct stat st {};
  if (::stat(filePath.c_str(), &st) != 0) return Refusal{400, filePath + " file does not exist"};
  // A FIFO or a device would never end the upload's reads.
  if (!S_ISREG(st.st_mode)) return Refusal{400, filePath + " is not a regular file"};
  if (thumbnailSize > kMaxThumbnailBytes) return Refusal{400, "thumbnail size exceeds 1MB"};
  // "parentMid" and "mid" must be spelled exactly so, unlike "filePath" and "filename", which
  // match in either case.
  const auto parent = textMember(payload, "parentMid");
  if (!parent) return Refusal{400, "parentMid is not provided"};
  // Set only for an update task, and doubles as the flag for the second record check below. An
  // upload has no existing file to check, but brings a new name, which the other branch checks.
  std::optional<std::string> updated;
  if (t.Type == task::TaskTypeFileUpdate) {
    updated = textMember(payload, "mid");
    if (!updated) return Refusal{400, "mid is not provided"};
  } else if (auto valid = fsnamespace::CheckEntryName(textIgnoringCase(payload, "filename")); !valid) {
    // The name becomes the file's entry in its folder: the rules of a directory's name apply.
    return Refusal{400, valid.error().text()};
  }
  // The parent is checked first, so when both records are unusable the client hears about the
  // parent.
  if (auto r = checkRecord(ctx, readKey, *parent, "Parent")) return r;
  if (updated) {
    if (auto r = checkRecord(ctx, readKey, *updated, "Update")) return r;
  }
  return std::nullopt;
}

}  // namespace

// Admission and the read key come before the form is parsed, so a refused request costs no
// parsing. The task is then put together from the form, checked as a whole, and only then handed
// to the queue; until CreateTask nothing is stored in it.
HandlerResult TolmAgentImpl::PostTasks(RouteContext& c, const PostTasksParams& params) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  auto readKey = admitWithReadKey(ctx, c, params.XTolmReadKey);
  if (!readKey) return {};
  auto form = http::parseMultipartForm(c.request());
  if (!form) return handleError(ctx, c, 500, "Unable to List directory " + form.error().text());

  task::TaskDesc t;
  t.TaskId = GetNewUUIDv6();
  t.Status = task::TaskStatusPending;
  t.TimeStamps.Submitted = std::chrono::duration_cast<std::chrono::seconds>(
                               base::clock().now().time_since_epoch()).count();
  t.UserJWT = GetJWSFromRequest(c.request());
  // value() gives a null pointer for a part the form lacks, hence the test before the dereference.
  // An unknown type stops here, so the validation can treat whatever is not an update as an
  // upload.
  const std::string* type = form->value("type");
  if (!type || (*type != task::TaskTypeFileUpdate && *type != task::TaskTypeFileUpload)) {
    return handleError(ctx, c, 400, "Task type not supported");
  }
  t.Type = *type;
  const std::string* metadata = form->value("jsonMetadata");
  t.Payload = metadata ? *metadata : std::string();

  std::vector<uint8_t> thumbnail;
  // Several parts of this name are joined in their order into one image. Two parts of 600000 bytes
  // make 1200000, which is over the limit although each alone is under it. Without such a part the
  // thumbnail stays empty and its size is 0.
  if (auto it = form->files.find("thumbnail"); it != form->files.end()) {
    for (const auto& part : it->second) {
      std::ifstream in(part.path, std::ios::binary);
      if (!in) return std::unexpected(openapi::server::internalError("cannot open the thumbnail part"));
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The iterators stop at a read error just as at the end of the file; bad() tells the two
      // apart, so a truncated image is not taken for a whole one.
      if (in.bad()) return handleError(ctx, c, 400, "cannot read the thumbnail part");
      thumbnail.insert(thumbnail.end(), bytes.begin(), bytes.end());
      if (thumbnail.size() > kMaxThumbnailBytes) break;  // refused below; no need to read on
    }
  }
  // Comes after the thumbnail is read because its size is one of the checks. When the loop stopped
  // early the size is partial, but already above the limit, so the outcome is the same.
  if (auto refused = validateTaskCreationRequest(ctx, c.request(), t, thumbnail.size(), *readKey)) {
    return handleError(ctx, c, refused->status, refused->message);
  }
  // Opened only once the request is accepted, and held until the handler returns, so it spans the
  // creation of the task.
  ActivityScope activity(traceId);
  auto created = tasks::TaskHandler().CreateTask(ctx, t, thumbnail, *readKey);
  if (!created) {
    log().Error(ctx, "task creation failed: ", created.error());
    return handleError(ctx, c, 500, created.error().text());
  }
  // The answer is built from the task the queue returned, not from `t`, so whatever the queue
  // filled in shows up in it.
  c.json(200, TaskDescToTaskInfo(*created) + "\n");
  return {};
}

HandlerResult TolmAgentImpl::GetTasks(RouteContext& c, const GetTasksParams&) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  if (!admitUserDataRequest(ctx, c)) return {};
  auto list = tasks::TaskHandler().GetTasks(ctx);
  if (!list) return handleError(ctx, c, 500, list.error().text());
  std::string body = "[";
  // TaskDescToTaskInfo gives JSON text, so the array is joined by hand: a comma goes before each
  // item but the first. An empty list gives "[]".
  for (size_t i = 0; i < list->size(); ++i) body += (i ? "," : "") + TaskDescToTaskInfo((*list)[i]);
  c.json(200, body + "]\n");
  return {};
}

HandlerResult TolmAgentImpl::GetTasksTaskId(RouteContext& c, const std::string& taskId, const GetTasksTaskIdParams&) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  if (!admitUserDataRequest(ctx, c)) return {};
  auto t = tasks::TaskHandler().GetTaskByID(ctx, taskId);
  // Only a missing key becomes 404 with a fixed text; another store failure keeps its own text
  // under 500, so a client does not take it for a task that is gone.
  if (!t) return handleError(ctx, c, isNotFound(t.error()) ? 404 : 500, isNotFound(t.error()) ? "Task not found" : t.error().text());
  c.json(200, TaskDescToTaskInfo(*t) + "\n");
  return {};
}

HandlerResult TolmAgentImpl::DeleteTasks(RouteContext& c, const DeleteTasksParams&) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  if (!admitUserDataRequest(ctx, c)) return {};
  if (auto r = tasks::TaskHandler().DeleteCompletedTasks(ctx); !r) return handleError(ctx, c, 500, r.error().text());
  c.noContent(204);
  return {};
}

HandlerResult TolmAgentImpl::DeleteTasksTaskId(RouteContext& c, const std::string& taskId, const DeleteTasksTaskIdParams&) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  if (!admitUserDataRequest(ctx, c)) return {};
  if (auto r = tasks::TaskHandler().DeleteTaskById(ctx, taskId); !r) {
    // A task that exists but may not be removed gives 409, an unknown one 404. Both are picked out
    // before the general 500.
    if (r.error().is(tasks::ErrNotAllowed)) return handleError(ctx, c, 409, "Task is not in a state that allows removal");
    if (isNotFound(r.error())) return handleError(ctx, c, 404, "Task not found");
    return handleError(ctx, c, 500, r.error().text());
  }
  c.noContent(204);
  return {};
}

HandlerResult TolmAgentImpl::PostTasksTaskIdRetry(RouteContext& c, const std::string& taskId,
                                                  const PostTasksTaskIdRetryParams&) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  if (!admitUserDataRequest(ctx, c)) return {};
  // The queue gets the token of this retry request, so the task need not depend on the one it was
  // created with.
  auto t = tasks::TaskHandler().RetryTask(ctx, taskId, GetJWSFromRequest(c.request()));
  if (!t) {
    if (t.error().is(tasks::ErrNotAFailedTask)) return handleError(ctx, c, 409, "Task is not in a state that allows retryal");
    if (isNotFound(t.error())) return handleError(ctx, c, 404, "Task not found");
    return handleError(ctx, c, 500, t.error().text());
  }
  c.json(200, TaskDescToTaskInfo(*t) + "\n");
  return {};
}

HandlerResult TolmAgentImpl::PostTasksTaskIdCancel(RouteContext& c, const std::string& taskId,
                                                   const PostTasksTaskIdCancelParams&) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  if (!admitUserDataRequest(ctx, c)) return {};
  // Cancelling goes through the registry, not the queue, and the registry may be absent. The
  // answer is 204 either way, so it does not tell whether a task of that id was found.
  if (auto registry = tasks::TaskCancelRegistry()) registry->CloseTaskByTaskID(ctx, taskId);
  c.noContent(204);
  return {};
}

HandlerResult TolmAgentImpl::PostTasksControl(RouteContext& c, const PostTasksControlParams& params) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  if (!admitUserDataRequest(ctx, c)) return {};
  // Pause and unpause act on the whole queue, not on one task. An action other than these two is
  // refused before anything changes.
  if (params.Action == PostTasksControlParamsActionPause) {
    if (auto r = tasks::TaskHandler().PauseAllTasks(ctx); !r) {
      return handleError(ctx, c, 500, "Failed to pause tasks: " + r.error().text());
    }
  } else if (params.Action == PostTasksControlParamsActionUnpause) {
    if (auto r = tasks::TaskHandler().UnpauseAllTasks(ctx); !r) {
      return handleError(ctx, c, 500, "Failed to unpause tasks: " + r.error().text());
    }
  } else {
    return handleError(ctx, c, 400, "Invalid action parameter.");
  }
  c.text(200, "Operation successful.");
  return {};
}

}  // namespace tolm::api
