// The answer bodies of the local API as records, and their JSON writers: keys in the order the
// API lists them, a key marked "when set" left out while its field holds nothing, the others
// always written. A list or byte field that holds nothing is written as null, an empty one as []
// or "" (bytes as standard Base64 with padding); numbers of type number are single-precision and
// written in their shortest form; counts of the network summary are unsigned 64-bit.
//
// Plain values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/base/json/writer.h"

namespace tolm::api::schemas {

using Bytes = std::vector<uint8_t>;

struct Error {
  int32_t code = 0;
  std::string message;
};

struct TaskExecutions {
  int64_t failed = 0, started = 0, stopped = 0, succeeded = 0;  // Unix seconds, 0 until it happens
};
struct TaskTimeStamps {
  std::vector<TaskExecutions> executions;  // always written ([] when the task never ran)
  int64_t submitted = 0;                   // "finished" is never sent
};
struct TaskInfo {
  // "jsonMetadata": an object of texts, null (`std::monostate`), or left out (nullopt).
  using Metadata = std::variant<std::monostate, std::map<std::string, std::string>>;
  std::string errorMessage;
  std::string failReason;
  std::string id;
  std::optional<Metadata> jsonMetadata;
  int64_t nbTentatives = 0;
  float progress = 0;
  std::optional<std::string> resultMid;  // only for tasks that carry upload metadata
  std::string status;
  TaskTimeStamps timestamps;
  std::string type;
};

struct FileMetadata {
  std::optional<int64_t> accessDate, createDate, size, updateDate;
};
struct File {
  std::optional<int64_t> createdAt;
  std::optional<FileMetadata> metaData;
  std::string mid;
  std::string name;
  std::optional<int64_t> numChunks;
  int64_t size = 0;
  std::optional<int64_t> updatedAt;
};
struct FileThumbNail {
  std::string mid;
  Bytes thumbnail;  // "" when the thumbnail could not be read
};

struct Item {
  std::optional<int64_t> createdAt;
  std::string kind;  // "directory" or "file"
  std::string mid;
  std::string name;
  std::optional<std::string> permissionID, permissionPublicKeyID;
  std::optional<int64_t> size;
  std::optional<int64_t> updatedAt;
};
struct Directory {
  std::optional<std::vector<Item>> children;  // null when not filled
  std::optional<int64_t> createdAt;
  std::string mid;
  std::string name;
  std::optional<int64_t> totalItems;
  std::optional<int64_t> updatedAt;
};

struct Workspace {
  std::string read_key;
  std::string workspace_mid;
};
struct Volume {
  std::optional<std::vector<Item>> children;
  std::string name;
  int64_t size = 0;
  std::optional<std::string> trashMID, trashPermissionID, trashPermissionPublicKeyID;
  int64_t version = 0;  // the record's own value; no default is applied to answers
  std::string volumeMID;
  std::optional<std::string> volumePermissionID, volumePermissionPublicKeyID;
};
struct WorkspaceContext {
  std::string read_key;
  std::optional<std::string> trash_mid;
  std::optional<std::vector<Volume>> volumes;
  std::string workspace_mid;
  std::optional<std::string> workspacev2_id;
};

struct TrashItem {
  std::string kind;
  std::string mid;
  std::string name;
  std::string originalPath;
  std::optional<int64_t> size;
};
struct UntrashOperationResponse {
  std::string parentMid;
};

struct Settings {
  std::optional<std::string> dataLocation;
  std::optional<float> storageSize;
};

struct StorageNode {
  std::optional<std::string> address;
  std::string id;
};

struct CIDInfo {
  std::optional<std::string> cid;
  std::optional<int64_t> size;
};
struct P2PChunkResponse {
  std::optional<Bytes> chunk;  // null for a failed item
  std::string cid;
  std::string error;
};
struct PutBlockResponse {
  std::string cid;
  std::string hashCID;
};

void write(base::json::Writer& w, const Error& v);
void write(base::json::Writer& w, const TaskExecutions& v);
void write(base::json::Writer& w, const TaskTimeStamps& v);
void write(base::json::Writer& w, const TaskInfo& v);
void write(base::json::Writer& w, const FileMetadata& v);
void write(base::json::Writer& w, const File& v);
void write(base::json::Writer& w, const FileThumbNail& v);
void write(base::json::Writer& w, const Item& v);
void write(base::json::Writer& w, const Directory& v);
void write(base::json::Writer& w, const Workspace& v);
void write(base::json::Writer& w, const Volume& v);
void write(base::json::Writer& w, const WorkspaceContext& v);
void write(base::json::Writer& w, const TrashItem& v);
void write(base::json::Writer& w, const UntrashOperationResponse& v);
void write(base::json::Writer& w, const Settings& v);
void write(base::json::Writer& w, const StorageNode& v);
void write(base::json::Writer& w, const CIDInfo& v);
void write(base::json::Writer& w, const P2PChunkResponse& v);
void write(base::json::Writer& w, const PutBlockResponse& v);

// A list answer; nothing (nullopt) is written as null.
template <typename T>
void write(base::json::Writer& w, const std::optional<std::vector<T>>& list) {
  if (!list) {
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& item : *list) write(w, item);
  w.endArray();
}

// The value's JSON text, with the line break that ends an answer body.
template <typename T>
std::string toJson(const T& value) {
  base::json::Writer w;
  write(w, value);
  auto text = w.finish();
  return (text ? *text : std::string("null")) + "\n";
}

}  // namespace tolm::api::schemas
