// The file routes: a file's content (whole or a window of its chunks) or metadata, its record's
// metadata, its thumbnail, the thumbnails of many files, and the two routes kept for old clients.
#include <charconv>

#include <nlohmann/json.hpp>

#include "lib/base/clock.h"
#include "lib/base/json/writer.h"
#include "lib/multiformats/multibase.h"
#include "src/api/handlers/agent.h"
#include "src/api/handlers/mapping.h"
#include "src/api/handlers/request.h"
#include "src/api/handlers/services.h"
#include "src/api/handlers/steps.h"
#include "src/monitoring/state.h"
#include "src/namespace/validate_operation.h"
#include "src/namespace/workspace_lock.h"
#include "src/transfer/dag.h"
#include "src/transfer/download.h"
#include "src/transfer/thumbnail.h"
#include "src/utils/host.h"

namespace tolm::api {
namespace {

// The largest thumbnail PutFilesMidThumbnail stores, counted in decoded bytes. Exactly 1048576
// bytes still pass, since the check is a strict greater-than; the refusal text spells out "1MB",
// so the two change together.
constexpr size_t kMaxThumbnailBytes = 1048576;
// PostFilesThumbnail takes 50 MIDs and refuses 51. Its refusal text repeats the number by hand.
constexpr size_t kMaxThumbnailMids = 50;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(base::clock().now().time_since_epoch()).count();
}

// The hook may be unset, in which case the event is dropped and the download goes on unchanged.
void logDownload(const base::Context& ctx, const metrics::FileDownloadedEvent& event) {
  if (const auto& send = apiHooks().logFileDownloaded) send(ctx, event);
}

// Reads a metadata text as a whole decimal number. The text must be used up to its end: "12" gives
// 12, while "12a", "", " 12" and a number beyond 64 bits give nothing. The caller then leaves the
// key out rather than show a wrong 0.
std::optional<int64_t> metadataInt(const mutablelayer::MutableRecord& r, const char* key) {
  if (!r.Metadata) return std::nullopt;
  auto it = r.Metadata->find(key);
  if (it == r.Metadata->end() || it->second.empty()) return std::nullopt;
  int64_t v = 0;
  const char* end = it->second.data() + it->second.size();
  auto [ptr, ec] = std::from_chars(it->second.data(), end, v, 10);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

// Builds the metadata answer from two sources: the name and the chunk count come from the file
// DAG, the times and the size from the record. "metaData" is written even when none of its four
// keys holds a number, so a client finds an empty object there.
std::string fileAnswer(const std::string& mid, const transfer::FileDagFromMid& read) {
  base::json::Writer w;
  w.beginObject();
  w.key("createdAt").value(read.record.CreatedAt);
  w.key("metaData").beginObject();
  for (const char* k : {"accessDate", "createDate", "size", "updateDate"}) {
    if (auto v = metadataInt(read.record, k)) w.key(k).value(*v);
  }
  w.endObject();
  w.key("mid").value(mid);
  w.key("name").value(read.dag.Name);
  w.key("numChunks").value(static_cast<int64_t>(read.dag.Chunks.size()));
  w.key("size").value(read.record.Size);
  w.key("updatedAt").value(read.record.UpdatedAt);
  w.endObject();
  return w.str();
}

}  // namespace

// Refusals that need no read come first: the gate, the offset and limit pair, then the read key.
// After that the route splits: metadata is read from the record and DAG and answered at once,
// while content is pushed through a sink that decides between streaming and gathering. A metadata
// request ignores offset and limit, even a lone one.
HandlerResult TolmAgentImpl::GetFilesMid(RouteContext& c, const std::string& mid, const GetFilesMidParams& params) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  if (!admitUserDataRequest(ctx, c)) return {};
  const bool metadataOnly = params.MetadataOnly.value_or(false);
  if (!metadataOnly) {
    if (params.Offset.has_value() != params.Limit.has_value()) {
      return handleError(ctx, c, 400, "Only one of offset or limit query parameter provided. Both should be provided");
    }
    // Both values are set or both are absent by now, so testing Offset is enough to dereference
    // Limit as well.
    if (params.Offset && (*params.Offset < 0 || *params.Limit < 0)) {
      return handleError(ctx, c, 502, "Limit or Offset cannot be negative");
    }
  }
  auto readKey = decodeReadKeyOrRefuse(ctx, c, params.XTolmReadKey);
  if (!readKey) return {};
  // Building the slot takes no place yet; the first network fetch made under slot.context() does.
  // It must outlive the read, because its destructor gives the place back.
  NetworkReadSlot slot(ctx);

  if (metadataOnly) {
    log().Infof(ctx, "Get file metadata requested with MID: %s", mid);
    auto read = transfer::GetFileDagFromMid(slot.context(), mid, *readKey);
    // Asked before the read's own error: a read that found no place fails too, and would otherwise
    // be answered 500 instead of the 429 that tells the client to retry.
    if (slot.refused()) return handleError(ctx, c, 429, kReadsRefused);
    if (read.error) {
      return handleError(ctx, c, 500, "Unable to get file metadata with mid " + mid + " error : " + read.error->text());
    }
    if (auto status = fsnamespace::CheckMidStatus(ctx, read.record); !status) {
      return handleError(ctx, c, recordStatusCode(status.error()), status.error().text());
    }
    log().Debugf(ctx, "GetFilesMid: %s Mutable Record is Valid and Not Trashed", read.record.Mid);
    c.json(200, fileAnswer(mid, read) + "\n");
    return {};
  }

  // The record is read under ctx rather than the slot's context, so a missing record or a wrong
  // type is answered without taking a read place.
  auto record = mutablelayer::GetMutableRecord(ctx, mid, *readKey);
  if (!record) return handleError(ctx, c, recordStatusCode(record.error()), record.error().text());
  // A record without a type passes as a file; a type that is set must be "FILE".
  if (!record->Type.empty() && record->Type != "FILE") return handleError(ctx, c, 405, "Invalid Operation");
  log().Infof(ctx, "Get file content requested with MID: %s", mid);
  utils::DisplayCpuAndMemUsage(ctx, "Get file content start");
  // StreamFileBytes is handed this event as well. The handler sets the times, the outcome and the
  // size, and logs it once, on either the failure or the success path.
  metrics::FileDownloadedEvent event;
  event.TimeStart = unixNow();
  std::optional<int64_t> offset = params.Offset, limit = params.Limit;
  // The content streams to the client as its chunks are rebuilt, announced with the length its
  // file DAG gives; the answer's status and headers go with the first chunk, so whatever fails
  // before it is still answered with its status. A DAG that gives no usable sizes (no upload of
  // this agent makes one) has its content gathered and sent whole, since a stream of unknown
  // length could not show a client that it broke off.
  auto& w = c.response();
  // The two callbacks below and the code after the stream share these four variables. `announced`
  // stays empty until a length is known, and `sent` counts streamed bytes; in gathering mode it
  // stays 0 until the stream has ended.
  std::optional<uint64_t> announced;
  bool gathering = false;
  std::vector<uint8_t> gathered;
  uint64_t sent = 0;
  transfer::ContentSink sink{
      [&](std::optional<uint64_t> length) -> base::Result<void> {
        announced = length;
        // Nothing is written to the response in this mode, so a failure on any later chunk can
        // still be answered with its own status.
        if (!length) {
          gathering = true;
          return base::ok();
        }
        // Must come before the 200 goes out. From here a 429 is no longer possible, so a later
        // fetch that finds no place has to wait for one instead of being refused.
        slot.answering();
        w.header().set("Content-Type", "application/octet-stream");
        w.header().set("Content-Length", std::to_string(*length));
        w.writeHeader(200);
        return w.flush();
      },
      [&](std::span<const uint8_t> piece) -> base::Result<void> {
        if (gathering) {
          gathered.insert(gathered.end(), piece.begin(), piece.end());
          return base::ok();
        }
        // Checked before the write, so the body never outgrows its Content-Length. With 10 bytes
        // announced and 8 sent, a piece of 3 would make 11 and fails whole; a piece of 2 makes 10
        // and passes.
        if (sent + piece.size() > *announced) return base::fail("the chunks hold more bytes than the file DAG gives");
        sent += piece.size();
        return w.write(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
      }};
  auto streamed = transfer::StreamFileBytes(slot.context(), mid, *readKey, &event, offset, limit, sink);
  // The stream itself can succeed and still fall short: 10 bytes announced and 8 sent becomes a
  // failure here, so it is logged as one and takes the broken-download path below.
  if (streamed && announced && sent != *announced) streamed = base::fail("the chunks hold fewer bytes than the file DAG gives");
  if (streamed && gathering) sent = gathered.size();
  event.TimeEnd = unixNow();
  if (!streamed) {
    event.Success = false;
    event.FailureReason = streamed.error().text();
    logDownload(ctx, event);
    if (w.headerSent()) {
      // Part of the content went out: the connection closes short of the length announced, so
      // the client sees a broken download, never a complete-looking one.
      log().Errorf(ctx, "the download of %s failed after %d bytes: %s", mid, sent, streamed.error().text());
      w.header().set("Connection", "close");
      return {};
    }
    // Reached only while no header is out, so a status can still be chosen. The refusal is tested
    // ahead of the error text for the same reason as in the metadata branch.
    if (slot.refused()) return handleError(ctx, c, 429, kReadsRefused);
    // The match is on the exact error text; a reworded "file not found" would fall through to
    // recordStatusCode.
    if (streamed.error().text() == "file not found") return handleError(ctx, c, 404, "File not found");
    return handleError(ctx, c, recordStatusCode(streamed.error()),
                       "Unable to get file metadata with mid " + mid + " error : " + streamed.error().text());
  }
  event.SizeBytes = static_cast<int64_t>(sent);
  event.Success = true;
  logDownload(ctx, event);
  utils::DisplayCpuAndMemUsage(ctx, "Get file content end");
  // Streamed content has already left through the sink. Gathered content goes out here in one
  // answer, after the last chunk has arrived.
  if (gathering) sendOctets(c, gathered);
  return {};
}

HandlerResult TolmAgentImpl::PatchFilesMidMetadata(RouteContext& c, const std::string& mid,
                                                   const PatchFilesMidMetadataParams&) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  ActivityScope activity(traceId);
  if (!admitUserDataRequest(ctx, c)) return {};
  auto body = bodyJson(c.request());
  if (!body || !body->is_object()) return handleError(ctx, c, 400, body ? "the body is not a JSON object" : body.error().text());
  std::map<std::string, std::string> values;
  // The dates are passed on only when they are JSON integers, while "size" is passed in every
  // case: 1024 gives "1024", and a missing size, "1024" as text or 10.5 gives "0".
  for (const char* k : {"updateDate", "createDate", "accessDate", "size"}) {
    auto it = body->find(k);
    if (it != body->end() && it->is_number_integer()) values[k] = std::to_string(it->get<int64_t>());
    else if (std::string_view(k) == "size") values[k] = "0";
  }
  if (auto r = transfer::UpdateMetadata(ctx, mid, values); !r) return handleError(ctx, c, 500, r.error().text());
  c.noContent(200);
  return {};
}

HandlerResult TolmAgentImpl::GetFilesMidThumbnail(RouteContext& c, const std::string& mid,
                                                  const GetFilesMidThumbnailParams& params) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  ActivityScope activity(traceId);
  auto readKey = admitWithReadKey(ctx, c, params.XTolmReadKey);
  if (!readKey) return {};
  NetworkReadSlot slot(ctx);
  // The list call is used for a single MID, so the result has several layers, tested from the
  // outside in: no read place, the whole call failed, no entry at all (404), and an entry that
  // carries its own error. front() is valid only after the empty() test.
  auto got = transfer::GetThumbnails(slot.context(), {mid}, *readKey);
  if (slot.refused()) return handleError(ctx, c, 429, kReadsRefused);
  if (!got) return handleError(ctx, c, 500, got.error().text());
  if (got->empty()) return handleError(ctx, c, 404, "No Thumbnail for the mid " + mid);
  if (got->front().Error) return handleError(ctx, c, 500, got->front().Error->text());
  sendOctets(c, got->front().Thumbnail);
  return {};
}

HandlerResult TolmAgentImpl::PutFilesMidThumbnail(RouteContext& c, const std::string& mid,
                                                  const PutFilesMidThumbnailParams& params) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  ActivityScope activity(traceId);
  auto readKey = admitWithReadKey(ctx, c, params.XTolmReadKey);
  if (!readKey) return {};
  std::vector<uint8_t> image;
  // An empty body is not an error: it skips the decoder and hands an empty image to
  // UpdateThumbnail.
  if (!c.request().body.empty()) {
    auto decoded = mf::decodeBase(mf::Base::Base64Pad, c.request().body);
    if (!decoded) return handleError(ctx, c, 400, "Error decoding thumbnail content: " + decoded.error().text());
    image = std::move(*decoded);
  }
  // The limit applies after decoding. An image of exactly 1048576 bytes arrives as 1398104
  // characters of padded Base64 and is accepted.
  if (image.size() > kMaxThumbnailBytes) return handleError(ctx, c, 400, "thumbnail size exceeds 1MB");
  if (auto r = transfer::UpdateThumbnail(ctx, mid, *readKey, image); !r) {
    // A busy workspace is the one failure told apart, as 503, so that a client can tell it from
    // the 500 of the others.
    return handleError(ctx, c, r.error().is(fsnamespace::ErrWorkspaceBusy) ? 503 : 500, r.error().text());
  }
  c.noContent(200);
  return {};
}

HandlerResult TolmAgentImpl::PostFilesThumbnail(RouteContext& c, const PostFilesThumbnailParams& params) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  ActivityScope activity(traceId);
  auto body = bodyJson(c.request());
  std::vector<std::string> mids;
  // An empty `why` means the body was accepted. A missing "mids" or a null one leaves it empty and
  // gives an empty list; a body that does not parse or is not an object sets it.
  std::string why = body ? "" : body.error().text();
  if (body) {
    const auto it = body->is_object() ? body->find("mids") : body->end();
    if (!body->is_object()) why = "the body is not a JSON object";
    else if (it != body->end() && !it->is_null()) {
      if (!it->is_array()) why = "mids is not a list";
      for (const auto& m : *it) {
        if (!m.is_string()) { why = "mids holds a value that is not a text"; break; }
        mids.push_back(m.get<std::string>());
      }
    }
  }
  if (!why.empty()) return handleError(ctx, c, 500, why + " error occured decoding the request body");
  if (mids.size() > kMaxThumbnailMids) {
    return handleError(ctx, c, 400, "More than max limit number of mid's sent. Count should be less than or equal 50");
  }
  auto readKey = decodeReadKeyOrRefuse(ctx, c, params.XTolmReadKey);
  if (!readKey) return {};
  NetworkReadSlot slot(ctx);
  auto got = transfer::GetThumbnails(slot.context(), mids, *readKey);
  if (slot.refused()) return handleError(ctx, c, 429, kReadsRefused);
  if (!got) {
    log().Errorf(ctx, "%s error occured fetching the thumbnail", got.error().text());
    return handleError(ctx, c, 500, got.error().text());
  }
  // An empty result is answered as JSON null rather than as an empty array; clients have to accept
  // both null and a list.
  if (got->empty()) {
    c.json(200, "null\n");
    return {};
  }
  base::json::Writer w;
  w.beginArray();
  for (const auto& t : *got) w.beginObject().key("mid").value(t.Mid).key("thumbnail").bytes(t.Thumbnail).endObject();
  w.endArray();
  c.json(200, w.str() + "\n");
  return {};
}

// Answers 404 before any gate or read key is looked at, whatever the request holds.
HandlerResult TolmAgentImpl::PostFiles(RouteContext& c, const PostFilesParams&) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  return handleError(ctx, c, 404, "This API is depreciated");
}

HandlerResult TolmAgentImpl::GetFilesMidPath(RouteContext&, const std::string&, const std::string&,
                                             const GetFilesMidPathParams&) {
  return {};
}

}  // namespace tolm::api
