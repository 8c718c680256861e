/*
 * Turns stored tasks, directory listings and volumes into JSON text. Each conversion streams its
 * answer through a Writer in a single pass, so the order of the calls is the order of the keys,
 * which is alphabetical within each fixed object; a new key has to go in at its sorted place.
 * Directory answers combine the DAG's entries with the mutable records looked up by mid, while
 * volume answers take everything from the descriptor. No state outlives a call.
 */
#include "src/api/handlers/mapping.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "lib/base/json/writer.h"

namespace tolm::api {
namespace {

// Accepts only text that is a number from end to end: "12" gives 12, while "12ab", " 12", "+12"
// and out-of-range values give nullopt.
std::optional<int64_t> parseInt64(const std::string& text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v, 10);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::string TaskDescToTaskInfo(const task::TaskDesc& t) {
  base::json::Writer w;
  w.beginObject();
  w.key("errorMessage").value(t.ErrorMessage);
  w.key("failReason").value(t.FailReason);
  w.key("id").value(t.TaskId);
  // With exceptions turned off, a malformed payload yields a discarded value instead of throwing,
  // so the rest of the task is still answered.
  const nlohmann::json payload = nlohmann::json::parse(t.Payload, nullptr, false);
  if (!payload.is_discarded() && !payload.is_null()) {
    w.key("jsonMetadata");
    if (payload.is_object()) {
      w.beginObject();
      // get<std::string>() throws on a value of another type, hence the is_string() test first.
      // The parsed object iterates in sorted key order, not in the payload's own order.
      for (const auto& [k, v] : payload.items()) w.key(k).value(v.is_string() ? v.get<std::string>() : std::string());
      w.endObject();
    } else {
      w.null();
    }
  }
  w.key("nbTentatives").value(t.NbTentatives);
  w.key("progress").value(t.Progress);
  if ((t.Type == task::TaskTypeFileUpload || t.Type == task::TaskTypeFileUpdate) && t.uploadMetadata()) {
    w.key("resultMid").value(t.uploadMetadata()->FileMid);
  }
  w.key("status").value(t.Status);
  w.key("timestamps").beginObject().key("executions").beginArray();
  for (const auto& e : t.TimeStamps.Executions) {
    w.beginObject()
        .key("failed").value(e.Failed)
        .key("started").value(e.Started)
        .key("stopped").value(e.Stopped)
        .key("succeeded").value(e.Succeeded)
        .endObject();
  }
  w.endArray().key("submitted").value(t.TimeStamps.Submitted).endObject();
  w.key("type").value(t.Type);
  w.endObject();
  return w.str();
}

// The two times fall back independently: with CreatedAt 5, UpdatedAt 6, createDate "17" and
// updateDate "9x", the result is {17, 6}.
std::pair<int64_t, int64_t> recordTimes(const mutablelayer::MutableRecord& r) {
  int64_t created = r.CreatedAt, updated = r.UpdatedAt;
  if (r.Metadata) {
    if (auto it = r.Metadata->find("createDate"); it != r.Metadata->end()) {
      if (auto v = parseInt64(it->second)) created = *v;
    }
    if (auto it = r.Metadata->find("updateDate"); it != r.Metadata->end()) {
      if (auto v = parseInt64(it->second)) updated = *v;
    }
  }
  return {created, updated};
}

// The match is exact and case-sensitive, so "directory" in lower case gives "file".
std::string itemKind(const std::string& type) { return type == "Directory" ? "directory" : "file"; }

std::string FolderDagToDirectory(const std::string& mid,
                                 const std::map<std::string, mutablelayer::MutableRecord>& records, int64_t total,
                                 const tolmtypes::TolmFolderDag& dag) {
  base::json::Writer w;
  w.beginObject().key("children").beginArray();
  for (const auto& entry : dag.Content) {
    // An entry without a record keeps its DAG size and reports 0 for both times.
    int64_t size = entry.Size, created = 0, updated = 0;
    if (auto it = records.find(entry.Mid); it != records.end()) {
      // A record size of 0 doesn't override the size in the DAG entry.
      if (it->second.Size != 0) size = it->second.Size;
      std::tie(created, updated) = recordTimes(it->second);
    }
    w.beginObject()
        .key("createdAt").value(created)
        .key("kind").value(itemKind(entry.Type))
        .key("mid").value(entry.Mid)
        .key("name").value(entry.Name)
        .key("size").value(size)
        .key("updatedAt").value(updated)
        .endObject();
  }
  w.endArray();
  int64_t created = 0, updated = 0;
  if (auto it = records.find(mid); it != records.end()) std::tie(created, updated) = recordTimes(it->second);
  w.key("createdAt").value(created);
  w.key("mid").value(mid);
  w.key("name").value(dag.Name);
  w.key("totalItems").value(total);
  w.key("updatedAt").value(updated);
  w.endObject();
  return w.str();
}

// Appends one complete object to the caller's writer, so a volume can be nested in a larger
// answer.
void VolumeDescriptorToApiVolume(base::json::Writer& w, const fsnamespace::VolumeDescriptor& volume) {
  w.beginObject().key("children");
  // An empty volume gives null here, whereas an empty directory listing gives [].
  if (volume.Content.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& entry : volume.Content) {
      w.beginObject()
          .key("createdAt").value(entry.CreatedAt)
          .key("kind").value(itemKind(entry.Type))
          .key("mid").value(entry.Mid)
          .key("name").value(entry.Name)
          .key("size").value(entry.Size)
          .key("updatedAt").value(entry.UpdatedAt)
          .endObject();
    }
    w.endArray();
  }
  w.key("name").value(volume.Name);
  w.key("size").value(volume.Size < 0 ? int64_t{0} : volume.Size);
  w.key("version").value(int64_t{0});
  w.key("volumeMID").value(volume.Mid);
  w.endObject();
}

std::string VolumeDescriptorToApiVolume(const fsnamespace::VolumeDescriptor& volume) {
  base::json::Writer w;
  VolumeDescriptorToApiVolume(w, volume);
  return w.str();
}

}  // namespace tolm::api
