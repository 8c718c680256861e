/*
 * Converts the storage DAG records and their descriptors to JSON and reads the descriptors back
 * from it. Each record writer passes its descriptors to the toJson overload for their type, so a
 * descriptor has the same shape wherever it is nested. The readers go the other way but cover
 * descriptors only, building on two small accessors that supply defaults. Nothing is kept between
 * calls. Member names are spelled out separately in writer and reader, so a rename on one side
 * alone makes the reader silently return a default.
 */
#include "tests/storage-probe/dag_json.h"

#include <stdexcept>

#include "src/crypto/encoding.h"

namespace storageprobe {
namespace {

using nlohmann::json;
namespace tt = tolm::tolmtypes;

// contains() is false for anything but an object, so a non-object element reads as empty too. A
// member that is present but null is not absent: get() throws on it.
std::string text(const json& j, const char* key) { return j.contains(key) ? j.at(key).get<std::string>() : ""; }
// A fractional number is truncated, so 1.9 reads as 1.
int64_t number(const json& j, const char* key) { return j.contains(key) ? j.at(key).get<int64_t>() : 0; }

// Starting from json::array() makes an empty vector come out as [] instead of null. Callers wrap
// toJson in a lambda because an overloaded name cannot be deduced as F.
template <typename T, typename F>
json listOf(const std::vector<T>& items, F convert) {
  json out = json::array();
  for (const auto& i : items) out.push_back(convert(i));
  return out;
}

}  // namespace

// The double braces around Key make Encryption an object, {"Key": "0aff"}; a single pair would
// give the array ["Key", "0aff"].
json toJson(const tt::CidDesc& d) {
  return json{{"Cid", d.Cid},   {"Version", d.Version}, {"Size", d.Size},       {"Encryption", {{"Key", tolm::crypto::hexEncode(d.Encryption.Key)}}},
              {"Type", d.Type}, {"MPTR", d.MPTR},       {"HashCID", d.HashCID}};
}
json toJson(const tt::MidDesc& d) {
  return json{{"Mid", d.Mid}, {"Version", d.Version}, {"Size", d.Size}, {"Type", d.Type}, {"Name", d.Name}};
}
json toJson(const tt::TrashMidDesc& d) {
  return json{{"Version", d.Version},     {"Mid", d.Mid},
              {"Size", d.Size},           {"Type", d.Type},
              {"Name", d.Name},           {"OriginalPath", d.OriginalPath},
              {"OriginalParentMid", d.OriginalParentMid}, {"OriginalVolumeMid", d.OriginalVolumeMid},
              {"TrashDate", d.TrashDate}};
}
json toJson(const tt::TolmChunkDag& r) {
  return json{{"Type", r.Type},
              {"Version", r.Version},
              {"EccParam", {{"Data", r.EccParam.Data}, {"Parity", r.EccParam.Parity}}},
              {"Shards", listOf(r.Shards, [](const auto& d) { return toJson(d); })},
              {"Size", r.Size}};
}
json toJson(const tt::TolmFileDag& r) {
  return json{{"Name", r.Name}, {"Version", r.Version}, {"Type", r.Type},
              {"Chunks", listOf(r.Chunks, [](const auto& d) { return toJson(d); })}};
}
json toJson(const tt::TolmFolderDag& r) {
  return json{{"Name", r.Name},
              {"Version", r.Version},
              {"Type", r.Type},
              {"Content", listOf(r.Content, [](const auto& d) { return toJson(d); })},
              {"VolumeMid", r.VolumeMid}};
}
json toJson(const tt::TolmVolumeDag& r) {
  return json{{"Name", r.Name}, {"Version", r.Version}, {"Type", r.Type},
              {"Content", listOf(r.Content, [](const auto& d) { return toJson(d); })}};
}
json toJson(const tt::TolmTrashDag& r) {
  return json{{"Version", r.Version}, {"Type", r.Type},
              {"Content", listOf(r.Content, [](const auto& d) { return toJson(d); })}};
}
json toJson(const tt::TolmWorkspaceDag& r) {
  return json{{"Type", r.Type}, {"Version", r.Version},
              {"Volumes", listOf(r.Volumes, [](const auto& d) { return toJson(d); })}, {"Trash", toJson(r.Trash)}};
}

tt::CidDesc cidDescFromJson(const json& j) {
  tt::CidDesc d;
  d.Cid = text(j, "Cid");
  d.Version = number(j, "Version");
  d.Size = number(j, "Size");
  if (j.contains("Encryption")) {
    auto key = tolm::crypto::hexDecode(text(j.at("Encryption"), "Key"));
    // Bad hexadecimal raises std::runtime_error, which a handler for nlohmann::json::exception
    // does not catch.
    if (!key) throw std::runtime_error("Encryption.Key: " + key.error().text());
    d.Encryption.Key = *key;
  }
  d.Type = text(j, "Type");
  d.MPTR = text(j, "MPTR");
  d.HashCID = text(j, "HashCID");
  return d;
}
// Null gives an empty list. One bad element throws out of the loop, so callers never get a partial
// list.
std::vector<tt::CidDesc> cidDescsFromJson(const json& j) {
  std::vector<tt::CidDesc> out;
  if (j.is_null()) return out;
  for (const auto& e : j) out.push_back(cidDescFromJson(e));
  return out;
}
tt::MidDesc midDescFromJson(const json& j) {
  // Values are matched to fields by position, so swapping two fields of the same type in MidDesc
  // would still compile and mix them up.
  return tt::MidDesc{text(j, "Mid"), number(j, "Version"), number(j, "Size"), text(j, "Type"), text(j, "Name")};
}
std::vector<tt::MidDesc> midDescsFromJson(const json& j) {
  std::vector<tt::MidDesc> out;
  if (j.is_null()) return out;
  for (const auto& e : j) out.push_back(midDescFromJson(e));
  return out;
}
std::vector<tt::TrashMidDesc> trashDescsFromJson(const json& j) {
  std::vector<tt::TrashMidDesc> out;
  if (j.is_null()) return out;
  for (const auto& e : j) {
    // Positional as well, and here Version comes before Mid, unlike in MidDesc.
    out.push_back(tt::TrashMidDesc{number(e, "Version"), text(e, "Mid"), number(e, "Size"), text(e, "Type"),
                                   text(e, "Name"), text(e, "OriginalPath"), text(e, "OriginalParentMid"),
                                   text(e, "OriginalVolumeMid"), number(e, "TrashDate")});
  }
  return out;
}

}  // namespace storageprobe
