/*
 * Turns the answer records into JSON through one `write` overload per record, each adding to the
 * writer it is given. Records that contain others call the matching overload right after writing
 * the key, so nesting follows the structure of the data. Two helpers decide what happens to
 * optional fields: one drops the key, the other keeps it and writes null. The order of the calls
 * is the order of the keys in the answer, so moving a line changes the output text.
 */
#include "src/api/schemas/schemas.h"

namespace tolm::api::schemas {
namespace {

// Tests presence and not the value: a field set to 0 or "" is still written, so a `numChunks` of 0
// gives "numChunks":0 while an unset one leaves no key.
template <typename T>
void whenSet(base::json::Writer& w, std::string_view key, const std::optional<T>& v) {
  if (v) w.key(key).value(*v);
}

// Writes the key in every case and leaves the value to the list overload, which gives null for no
// list, [] for an empty one and otherwise the elements through their own `write`.
template <typename T>
void list(base::json::Writer& w, std::string_view key, const std::optional<std::vector<T>>& items) {
  w.key(key);
  write(w, items);
}

}  // namespace

void write(base::json::Writer& w, const Error& v) {
  w.beginObject().key("code").value(v.code).key("message").value(v.message).endObject();
}

void write(base::json::Writer& w, const TaskExecutions& v) {
  w.beginObject()
      .key("failed").value(v.failed)
      .key("started").value(v.started)
      .key("stopped").value(v.stopped)
      .key("succeeded").value(v.succeeded)
      .endObject();
}

void write(base::json::Writer& w, const TaskTimeStamps& v) {
  w.beginObject().key("executions").beginArray();
  for (const auto& e : v.executions) write(w, e);
  w.endArray().key("submitted").value(v.submitted).endObject();
}

void write(base::json::Writer& w, const TaskInfo& v) {
  w.beginObject().key("errorMessage").value(v.errorMessage).key("failReason").value(v.failReason);
  w.key("id").value(v.id);
  // Three outcomes: nothing set leaves the key out, a map becomes an object with its keys in
  // ascending order, and the monostate becomes null. Once the key is written a value has to
  // follow, hence the explicit null in the else branch.
  if (v.jsonMetadata) {
    w.key("jsonMetadata");
    // `get_if` gives a null pointer when the variant holds the monostate, so this test selects the
    // branch without throwing.
    if (const auto* members = std::get_if<std::map<std::string, std::string>>(&*v.jsonMetadata)) {
      w.beginObject();
      for (const auto& [k, text] : *members) w.key(k).value(text);
      w.endObject();
    } else {
      w.null();
    }
  }
  w.key("nbTentatives").value(v.nbTentatives).key("progress").value(v.progress);
  whenSet(w, "resultMid", v.resultMid);
  w.key("status").value(v.status).key("timestamps");
  write(w, v.timestamps);
  w.key("type").value(v.type).endObject();
}

// With no field set the result is {}, since the braces are written regardless.
void write(base::json::Writer& w, const FileMetadata& v) {
  w.beginObject();
  whenSet(w, "accessDate", v.accessDate);
  whenSet(w, "createDate", v.createDate);
  whenSet(w, "size", v.size);
  whenSet(w, "updateDate", v.updateDate);
  w.endObject();
}

void write(base::json::Writer& w, const File& v) {
  w.beginObject();
  whenSet(w, "createdAt", v.createdAt);
  // Presence is decided here for the whole object: metadata that is set but has no dates still
  // appears as "metaData":{}.
  if (v.metaData) {
    w.key("metaData");
    write(w, *v.metaData);
  }
  w.key("mid").value(v.mid).key("name").value(v.name);
  whenSet(w, "numChunks", v.numChunks);
  w.key("size").value(v.size);
  whenSet(w, "updatedAt", v.updatedAt);
  w.endObject();
}

void write(base::json::Writer& w, const FileThumbNail& v) {
  // The thumbnail is not optional, so empty bytes become "" and never null; the bytes 1, 2, 3
  // become "AQID".
  w.beginObject().key("mid").value(v.mid).key("thumbnail").bytes(v.thumbnail).endObject();
}

void write(base::json::Writer& w, const Item& v) {
  w.beginObject();
  whenSet(w, "createdAt", v.createdAt);
  w.key("kind").value(v.kind).key("mid").value(v.mid).key("name").value(v.name);
  whenSet(w, "permissionID", v.permissionID);
  whenSet(w, "permissionPublicKeyID", v.permissionPublicKeyID);
  whenSet(w, "size", v.size);
  whenSet(w, "updatedAt", v.updatedAt);
  w.endObject();
}

void write(base::json::Writer& w, const Directory& v) {
  w.beginObject();
  // A directory whose children were not filled shows null, which a client can tell from the [] of
  // an empty directory.
  list(w, "children", v.children);
  whenSet(w, "createdAt", v.createdAt);
  w.key("mid").value(v.mid).key("name").value(v.name);
  whenSet(w, "totalItems", v.totalItems);
  whenSet(w, "updatedAt", v.updatedAt);
  w.endObject();
}

void write(base::json::Writer& w, const Workspace& v) {
  w.beginObject().key("read_key").value(v.read_key).key("workspace_mid").value(v.workspace_mid).endObject();
}

void write(base::json::Writer& w, const Volume& v) {
  w.beginObject();
  list(w, "children", v.children);
  w.key("name").value(v.name).key("size").value(v.size);
  whenSet(w, "trashMID", v.trashMID);
  whenSet(w, "trashPermissionID", v.trashPermissionID);
  whenSet(w, "trashPermissionPublicKeyID", v.trashPermissionPublicKeyID);
  w.key("version").value(v.version).key("volumeMID").value(v.volumeMID);
  whenSet(w, "volumePermissionID", v.volumePermissionID);
  whenSet(w, "volumePermissionPublicKeyID", v.volumePermissionPublicKeyID);
  w.endObject();
}

void write(base::json::Writer& w, const WorkspaceContext& v) {
  w.beginObject().key("read_key").value(v.read_key);
  whenSet(w, "trash_mid", v.trash_mid);
  // Each volume is written by its own overload, which in turn lists its items, so the null and []
  // rules apply again at that inner level.
  list(w, "volumes", v.volumes);
  w.key("workspace_mid").value(v.workspace_mid);
  whenSet(w, "workspacev2_id", v.workspacev2_id);
  w.endObject();
}

void write(base::json::Writer& w, const TrashItem& v) {
  w.beginObject().key("kind").value(v.kind).key("mid").value(v.mid).key("name").value(v.name);
  w.key("originalPath").value(v.originalPath);
  whenSet(w, "size", v.size);
  w.endObject();
}

void write(base::json::Writer& w, const UntrashOperationResponse& v) {
  w.beginObject().key("parentMid").value(v.parentMid).endObject();
}

void write(base::json::Writer& w, const Settings& v) {
  w.beginObject();
  whenSet(w, "dataLocation", v.dataLocation);
  whenSet(w, "storageSize", v.storageSize);
  w.endObject();
}

void write(base::json::Writer& w, const StorageNode& v) {
  w.beginObject();
  whenSet(w, "address", v.address);
  w.key("id").value(v.id).endObject();
}

void write(base::json::Writer& w, const CIDInfo& v) {
  w.beginObject();
  whenSet(w, "cid", v.cid);
  whenSet(w, "size", v.size);
  w.endObject();
}

void write(base::json::Writer& w, const P2PChunkResponse& v) {
  w.beginObject().key("chunk");
  // Keeps a failed item apart from an empty block: no chunk gives null, a chunk of zero bytes
  // gives "".
  if (v.chunk) w.bytes(*v.chunk);
  else w.null();
  w.key("cid").value(v.cid).key("error").value(v.error).endObject();
}

void write(base::json::Writer& w, const PutBlockResponse& v) {
  w.beginObject().key("cid").value(v.cid).key("hashCID").value(v.hashCID).endObject();
}

}  // namespace tolm::api::schemas
