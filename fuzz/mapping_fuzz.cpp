// The REST handlers' mapping of stored values into answers, and the thumbnail body's Base64. The
// first byte picks what the rest is:
//   0  a task's payload: the task answer is one JSON object whose "jsonMetadata" carries the
//      payload's members (texts as they are, other values as "") when the payload is an object;
//   1  a folder DAG as stored: the directory answer is one JSON object with one child per entry;
//   2  a record's "createDate" metadata: read only when it is a base-10 64-bit integer;
//   3  a thumbnail body: what decodes encodes back to the same text.
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz.h"
#include "lib/multiformats/multibase.h"
#include "src/api/handlers/mapping.h"
#include "src/tolmtypes/dag_codec.h"

namespace {

using nlohmann::json;
namespace api = tolm::api;
namespace tt = tolm::tolmtypes;

void taskAnswer(const std::string& payload) {
  tolm::task::TaskDesc task{.TaskId = "t1", .Type = "FILE_UPLOAD", .Status = "PENDING", .Payload = payload};
  task.TimeStamps.Executions.push_back({});
  const json answer = json::parse(api::TaskDescToTaskInfo(task), nullptr, false);
  if (!answer.is_object() || answer.value("id", "") != "t1") std::abort();
  const json given = json::parse(payload, nullptr, false);
  if (given.is_discarded() || given.is_null()) {
    if (answer.contains("jsonMetadata")) std::abort();
    return;
  }
  const json& meta = answer.at("jsonMetadata");
  if (!given.is_object()) {
    if (!meta.is_null()) std::abort();
    return;
  }
  if (!meta.is_object() || meta.size() != given.size()) std::abort();
  for (const auto& [k, v] : given.items()) {
    if (meta.at(k) != (v.is_string() ? v : json(""))) std::abort();
  }
}

void directoryAnswer(std::span<const uint8_t> bytes) {
  auto dag = tt::decodeFolderDag(bytes);
  if (!dag) return;
  std::map<std::string, tolm::mutablelayer::MutableRecord> records;
  for (const auto& e : dag->Content) records[e.Mid] = {.Mid = e.Mid, .Size = e.Size ^ 1};
  const json answer = json::parse(api::FolderDagToDirectory("m", records, 7, *dag), nullptr, false);
  if (!answer.is_object() || !answer.at("children").is_array() || answer.at("children").size() != dag->Content.size()) {
    std::abort();
  }
}

void recordTime(const std::string& text) {
  tolm::mutablelayer::MutableRecord record{.CreatedAt = 5, .Metadata = std::map<std::string, std::string>{{"createDate", text}}};
  const int64_t created = api::recordTimes(record).first;
  errno = 0;
  char* end = nullptr;
  const long long v = text.empty() || std::isspace(static_cast<unsigned char>(text[0])) || text[0] == '+'
                          ? 0
                          : std::strtoll(text.c_str(), &end, 10);
  const bool integer = end != nullptr && end == text.c_str() + text.size() && errno == 0;
  if (created != (integer ? v : 5)) std::abort();
}

void thumbnail(std::string_view text) {
  auto image = mf::decodeBase(mf::Base::Base64Pad, text);
  if (image && mf::encodeBase(mf::Base::Base64Pad, *image) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: taskAnswer(rest); break;
    case 1: directoryAnswer({data + 1, size - 1}); break;
    case 2: recordTime(rest); break;
    default: thumbnail(rest); break;
  }
  return 0;
}

std::vector<tolm::fuzz::Seed> tolm::fuzz::seeds() {
  auto tagged = [](uint8_t tag, std::string_view body) {
    std::vector<uint8_t> out{tag};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  tt::TolmFolderDag folder{.Name = "photos", .Version = 1, .Type = "Directory"};
  folder.Content.push_back({.Mid = std::string(64, 'a'), .Version = 1, .Size = 12, .Type = "File", .Name = "a.jpg"});
  folder.Content.push_back({.Mid = std::string(64, 'b'), .Version = 2, .Size = 0, .Type = "Directory", .Name = "sub"});
  std::vector<uint8_t> dag{1};
  if (auto bytes = tt::encodeDag(folder)) dag.insert(dag.end(), bytes->begin(), bytes->end());
  const std::string image = "\x89PNG\r\n\x1a\n thumbnail";
  return {{"task-payload-object", tagged(0, json{{"name", "a.jpg"}, {"size", 12}, {"tags", {"x"}}}.dump())},
          {"task-payload-array", tagged(0, json::array({1, 2}).dump())},
          {"folder-dag", std::move(dag)},
          {"create-date", tagged(2, "1700000000")},
          {"thumbnail", tagged(3, mf::encodeBase(mf::Base::Base64Pad, mf::asBytes(image)))}};
}
