/*
 * Turns a probe's JSON actions into calls on the namespace and transfer libraries, and their
 * results back into JSON answers. downloadAction picks a handler by name; the handler reads its
 * arguments from the action, calls the library and adds its fields to an answer that starts as
 * {"ok":true}. Library errors mostly become exceptions in need(), which downloadAction catches and
 * turns into {"ok":false} answers. A download streams into a partial file that takes its final
 * name only after success, and "downloads" runs several of these on threads of their own. No state
 * is kept between actions.
 */
#include "tests/storage-probe/download_actions.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <chrono>
#include <map>
#include <thread>

#include "src/crypto/encoding.h"
#include "src/namespace/directories.h"
#include "src/namespace/operations.h"
#include "src/namespace/volume.h"
#include "src/transfer/download.h"
#include "src/transfer/thumbnail.h"
#include "tests/storage-probe/dag_json.h"

namespace storageprobe {
namespace {

using nlohmann::json;
namespace ns = tolm::fsnamespace;
namespace tr = tolm::transfer;

// Carries a library error's text out of a handler. Being a std::exception, it is caught by the
// same handlers as the JSON library's own exceptions, such as an argument of the wrong type.
struct ActionFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Unwraps a result, so that handlers can nest calls and go on only with a value. The value is
// moved out, and an error leaves the handler as an ActionFailure.
template <typename T>
T need(base::Result<T> r) {
  if (!r) throw ActionFailure(r.error().text());
  return std::move(*r);
}
void need(base::Result<void> r) {
  if (!r) throw ActionFailure(r.error().text());
}

// A missing key reads as "", so the called library decides what an absent argument means. A value
// that is present but no string throws.
std::string text(const json& j, const char* key) { return j.contains(key) ? j.at(key).get<std::string>() : ""; }

std::vector<uint8_t> readKey(const json& a) { return need(tolm::crypto::hexDecode(text(a, "readKey"))); }

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ActionFailure("cannot read " + path);
  // The braces select vector's iterator-range constructor: the bytes run from the stream's start
  // to the default iterator, which marks its end.
  return {std::istreambuf_iterator<char>(in), {}};
}

json ok() { return json{{"ok", true}}; }

json getVolume(const base::Context& ctx, const json& a) {
  auto v = need(ns::GetVolume(ctx, readKey(a), text(a, "mid")));
  json content = json::array();
  for (const auto& c : v.Content) {
    content.push_back({{"Mid", c.Mid}, {"Name", c.Name}, {"Size", c.Size}, {"Type", c.Type},
                       {"CreatedAt", c.CreatedAt}, {"UpdatedAt", c.UpdatedAt}});
  }
  json answer = ok();
  answer["volume"] = {{"Mid", v.Mid}, {"Name", v.Name}, {"Size", v.Size}, {"Content", content}};
  return answer;
}

json ls(const base::Context& ctx, const json& a) {
  auto listing = need(ns::LsDir(ctx, text(a, "mid"), readKey(a), a.value("limit", int64_t{0}),
                                a.value("offset", int64_t{0})));
  json entries = json::array();
  for (const auto& e : listing.dag.Content) entries.push_back(toJson(e));
  json records = json::array();
  for (const auto& [mid, record] : listing.records) records.push_back(mid);
  json answer = ok();
  // The total is the listing's own figure, not the number of entries returned: a window with limit
  // 2 and offset 1 on a directory of five entries answers total 5 with two entries.
  answer["total"] = listing.total;
  answer["entries"] = entries;
  answer["records"] = records;
  return answer;
}

json download(const base::Context& ctx, const json& a) {
  std::optional<int64_t> offset, limit;
  // Either key makes the read a window and the absent one becomes 0; with neither, both stay empty
  // and the whole file is read. The window counts chunks: on a file of four chunks, offset 3 with
  // limit 5 reads just the last one.
  if (a.contains("offset") || a.contains("limit")) {
    offset = a.value("offset", int64_t{0});
    limit = a.value("limit", int64_t{0});
  }
  tolm::metrics::FileDownloadedEvent event;
  // Streamed into the partial file as the chunks come, the way the file route streams to a client.
  const std::string output = text(a, "output");
  const std::string partial = output + ".part";
  std::ofstream out;
  uint64_t size = 0;
  // The first callback creates the partial file and the second appends a piece. A failed write is
  // returned as an error, so the stream can end with it instead of carrying on.
  tr::ContentSink sink{[&](std::optional<uint64_t>) -> base::Result<void> {
                         out.open(partial, std::ios::binary | std::ios::trunc);
                         if (!out) return base::fail("cannot write " + output);
                         return base::ok();
                       },
                       [&](std::span<const uint8_t> piece) -> base::Result<void> {
                         out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
                         if (!out) return base::fail("cannot write " + output);
                         size += piece.size();
                         return base::ok();
                       }};
  auto streamed = tr::StreamFileBytes(ctx, text(a, "mid"), readKey(a), &event, offset, limit, sink);
  // Taken before the outcome is looked at, because a failed read reports its counters too.
  json counters = {{"fileExtension", event.FileExtension},
                   {"nbChunks", event.NbChunks},
                   {"nbSuccessfulChunks", event.NbSuccessfulChunks.load()},
                   {"nbTotalShards", event.NbTotalShards.load()},
                   {"nbSuccessfulShards", event.NbSuccessfulShards.load()},
                   {"connectivityMode", event.connectivityMode()}};
  // Closed first, so that buffered bytes reach the file before it is renamed or removed.
  if (out.is_open()) out.close();
  if (!streamed) {
    // The error code overload does not throw, so the answer keeps the stream's own error even if
    // the removal fails.
    std::error_code ec;
    std::filesystem::remove(partial, ec);
    return json{{"ok", false}, {"error", streamed.error().text()}, {"event", counters}};
  }
  // Throws when the partial file does not exist, so the sink's first callback must have run even
  // for a file of no bytes.
  std::filesystem::rename(partial, output);
  json answer = ok();
  answer["size"] = size;
  answer["event"] = counters;
  return answer;
}

// The downloads of "reads" all at once, each as "download" does it; their answers in order, each
// with the seconds it took.
json downloads(const base::Context& ctx, const json& a) {
  const json reads = a.value("reads", json::array());
  // Sized up front: each thread writes only its own element and the vector never reallocates, so
  // no lock is needed and the answers keep the order of the reads. Each read needs an output path
  // of its own, since the partial file's name derives from it.
  std::vector<json> answers(reads.size());
  {
    // The jthreads join when this scope closes, so the answers are complete before they are copied
    // below.
    std::vector<std::jthread> running;
    for (size_t i = 0; i < reads.size(); ++i) {
      running.emplace_back([&, i] {
        json one = reads[i];
        // The outer action's key replaces one given in the read itself.
        one["readKey"] = a.value("readKey", "");
        const auto start = std::chrono::steady_clock::now();
        // An exception leaving a thread's function would end the process, out of reach of
        // downloadAction's catch. Caught here, it fails this read alone.
        try {
          answers[i] = download(ctx, one);
        } catch (const std::exception& e) {
          answers[i] = json{{"ok", false}, {"error", e.what()}};
        }
        answers[i]["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      });
    }
  }
  json answer = ok();
  answer["reads"] = answers;
  return answer;
}

// The file's metadata as the metadata-only file route reads it: its DAG's name and chunk count.
json fileDag(const base::Context& ctx, const json& a) {
  tr::FileDagFromMid file = tr::GetFileDagFromMid(ctx, text(a, "mid"), readKey(a));
  // The error comes inside the returned struct rather than as a Result, so need() does not apply.
  if (file.error) throw ActionFailure(file.error->text());
  json answer = ok();
  answer["name"] = file.dag.Name;
  answer["numChunks"] = file.dag.Chunks.size();
  return answer;
}

json thumbnails(const base::Context& ctx, const json& a) {
  auto answers = need(tr::GetThumbnails(ctx, a.value("mids", std::vector<std::string>{}), readKey(a)));
  json list = json::array();
  for (const auto& t : answers) {
    // One file's error stays in its own entry and the action still answers ok; only a failure of
    // the whole call is thrown above.
    if (t.Error) {
      list.push_back({{"mid", t.Mid}, {"error", t.Error->text()}});
    } else {
      list.push_back({{"mid", t.Mid}, {"thumbnail", tolm::crypto::hexEncode(t.Thumbnail)}});
    }
  }
  json answer = ok();
  answer["thumbnails"] = list;
  return answer;
}

// Where each chunk of a file lives: its MID, chunk DAG and shards (data shards first).
json chunks(const base::Context& ctx, const json& a) {
  const auto key = readKey(a);
  tr::FileDagFromMid file = tr::GetFileDagFromMid(ctx, text(a, "mid"), key);
  if (file.error) throw ActionFailure(file.error->text());
  std::vector<std::string> mids;
  for (const auto& c : file.dag.Chunks) mids.push_back(c.Mid);
  auto records = need(tolm::mutablelayer::GetBulkMutableRecords(ctx, mids, key));
  // Records are looked up by MID, so the order in which the bulk call returns them does not
  // matter; the loop over mids below restores the file DAG's order.
  std::map<std::string, tolm::mutablelayer::MutableRecord> byMid;
  for (auto& r : records) byMid[r.Mid] = std::move(r);
  json list = json::array();
  for (const auto& mid : mids) {
    auto found = byMid.find(mid);
    // A chunk without a record fails the whole action, so a caller never gets a layout with a gap.
    if (found == byMid.end()) throw ActionFailure("no record for chunk " + mid);
    const auto& r = found->second;
    auto dag = need(tr::GetChunkDag(ctx, r.Cid));
    json shards = json::array();
    for (const auto& s : dag.Shards) shards.push_back(s.Cid);
    list.push_back({{"mid", r.Mid}, {"chunkDag", r.Cid}, {"key", r.BlockKey}, {"data", dag.EccParam.Data},
                    {"parity", dag.EccParam.Parity}, {"shards", shards}});
  }
  json answer = ok();
  answer["chunks"] = list;
  return answer;
}

}  // namespace

std::optional<json> downloadAction(const base::Context& ctx, const std::string& name, const json& a) {
  try {
    if (name == "get-volume") return getVolume(ctx, a);
    if (name == "mkdir") {
      json answer = ok();
      answer["mid"] = need(ns::CreateSubdirectory(ctx, text(a, "parent"), text(a, "name"), readKey(a)));
      return answer;
    }
    if (name == "ls") return ls(ctx, a);
    if (name == "move") {
      need(ns::Move(ctx, text(a, "item"), text(a, "from"), text(a, "to"), readKey(a)));
      return ok();
    }
    if (name == "rename") {
      need(ns::Rename(ctx, text(a, "item"), text(a, "parent"), text(a, "name"), readKey(a)));
      return ok();
    }
    if (name == "download") return download(ctx, a);
    if (name == "downloads") return downloads(ctx, a);
    if (name == "file-dag") return fileDag(ctx, a);
    if (name == "chunks") return chunks(ctx, a);
    if (name == "thumbnail-put") {
      // The arguments are evaluated before the call, so an unreadable file or a bad key stops the
      // action before the update begins.
      need(tr::UpdateThumbnail(ctx, text(a, "mid"), readKey(a), readFile(text(a, "file"))));
      return ok();
    }
    if (name == "thumbnails") return thumbnails(ctx, a);
    if (name == "metadata") {
      need(tr::UpdateMetadata(ctx, text(a, "mid"), a.value("values", std::map<std::string, std::string>{})));
      return ok();
    }
  } catch (const std::exception& e) {
    return json{{"ok", false}, {"error", e.what()}};
  }
  // Reached only when no name matched, as a matching branch returns or throws.
  return std::nullopt;
}

}  // namespace storageprobe
