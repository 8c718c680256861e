/*
 * Runs one named workspace, trash, send, accounting or password action from a JSON request and
 * answers in JSON. The dispatcher compares the name with the known actions in turn, decodes the
 * arguments with the small helpers, calls the namespace or mutable layer and builds the reply on
 * top of ok(). Failed results become exceptions in need(), and a single catch turns those into
 * error answers. Creating and opening a workspace test their main results by hand instead, because
 * their failure answers carry an extra field.
 */
#include "tests/storage-probe/namespace_actions.h"

#include "src/crypto/encoding.h"
#include "src/mutable/accounts.h"
#include "src/mutable/state.h"
#include "src/namespace/password.h"
#include "src/namespace/send.h"
#include "src/namespace/trash.h"
#include "src/namespace/workspace.h"
#include "tests/storage-probe/dag_json.h"

namespace storageprobe {
namespace {

using nlohmann::json;
namespace ns = tolm::fsnamespace;

// Derives from std::runtime_error so that the one catch in namespaceAction takes it together with
// the JSON library's own exceptions; its text becomes the "error" of the answer.
struct ActionFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Takes the result by value and moves the content out, so the caller owns what it gets and no
// error check is left to it.
template <typename T>
T need(base::Result<T> r) {
  if (!r) throw ActionFailure(r.error().text());
  return std::move(*r);
}
void need(base::Result<void> r) {
  if (!r) throw ActionFailure(r.error().text());
}

// An absent key reads as "", leaving the called function to judge a missing argument; a key whose
// value is not a string throws and ends as an error answer.
std::string text(const json& j, const char* key) { return j.contains(key) ? j.at(key).get<std::string>() : ""; }
std::vector<uint8_t> hex(const json& a, const char* key) { return need(tolm::crypto::hexDecode(text(a, key))); }
std::vector<uint8_t> readKey(const json& a) { return hex(a, "readKey"); }

json ok() { return json{{"ok", true}}; }

json toJson(const ns::WorkspaceDescriptor& d) {
  json volumes = json::array();
  for (const auto& v : d.Volumes) {
    json content = json::array();
    for (const auto& c : v.Content) {
      content.push_back({{"Mid", c.Mid}, {"Name", c.Name}, {"Size", c.Size}, {"Type", c.Type}});
    }
    volumes.push_back({{"Mid", v.Mid}, {"Name", v.Name}, {"Size", v.Size}, {"Content", content}});
  }
  return json{{"Mid", d.Mid}, {"ReadKey", d.ReadKey}, {"Volumes", volumes}, {"Trash", {{"Mid", d.Trash.Mid}}}};
}

// The id is optional in the record and is given as "" when unset, so the field is present in each
// "send-create" answer.
json sendRecord(const tolm::tolmplatformv1::TolmSendRecord& r) {
  return json{{"sendItemID", r.SendItemID.value_or("")}, {"mId", r.MId}, {"fileName", r.FileName},
              {"size", r.Size}, {"encryptedPayload", r.EncryptedPayload}};
}

json workspaceCreate(const base::Context& ctx, const json& a) {
  ns::NewWorkspace made = ns::CreateNewWorkspace(ctx, text(a, "userId"), hex(a, "masterKey"), text(a, "volumeName"));
  // "exists" lets the caller tell a user who already has a workspace from other failures.
  if (made.error) return json{{"ok", false}, {"error", made.error->text()}, {"exists", made.alreadyExists}};
  json answer = ok();
  answer["exists"] = false;
  answer["workspace"] = toJson(made.descriptor);
  return answer;
}

json workspaceOpen(const base::Context& ctx, const json& a) {
  auto read = tolm::mutablelayer::GetUserProfile(ctx, text(a, "userId"), hex(a, "masterKey"));
  // Both are tested because a read can end with neither an error nor a profile, and the profile is
  // dereferenced below. The status here is that of the profile read; further down it is that of
  // the opening.
  if (read.error || !read.profile) {
    return json{{"ok", false}, {"error", read.error ? read.error->text() : "no profile"}, {"status", read.status}};
  }
  ns::OpenedWorkspace opened = ns::GetFullWorkspace(ctx, *read.profile, text(a, "mid"));
  if (opened.error) return json{{"ok", false}, {"error", opened.error->text()}, {"status", opened.status}};
  json answer = ok();
  answer["status"] = opened.status;
  answer["workspace"] = toJson(opened.descriptor);
  return answer;
}

}  // namespace

// An empty optional means only that the name is unknown here; a known action that fails still
// returns an answer.
std::optional<json> namespaceAction(const base::Context& ctx, const std::string& name, const json& a) {
  try {
    if (name == "workspace-create") return workspaceCreate(ctx, a);
    if (name == "workspace-open") return workspaceOpen(ctx, a);
    if (name == "trash") {
      need(ns::MoveToTrash(ctx, text(a, "trash"), text(a, "item"), text(a, "parent"), text(a, "path"),
                           text(a, "volume"), readKey(a)));
      return ok();
    }
    if (name == "view-trash") {
      auto dag = need(ns::ViewTrash(ctx, text(a, "trash"), readKey(a)));
      json entries = json::array();
      for (const auto& e : dag.Content) entries.push_back(storageprobe::toJson(e));
      json answer = ok();
      answer["version"] = dag.Version;
      answer["type"] = dag.Type;
      answer["entries"] = entries;
      return answer;
    }
    if (name == "restore") {
      auto restored = need(ns::RestoreFromTrash(ctx, text(a, "trash"), text(a, "item"), readKey(a)));
      json answer = ok();
      answer["intoOriginalParent"] = restored.intoOriginalParent;
      answer["target"] = restored.targetMid;
      return answer;
    }
    if (name == "delete") {
      need(ns::PermanentlyDeleteFromTrash(ctx, text(a, "trash"), text(a, "item"), readKey(a)));
      return ok();
    }
    if (name == "empty-trash") {
      need(ns::EmptyTrash(ctx, text(a, "trash"), readKey(a)));
      return ok();
    }
    if (name == "send-create") {
      json answer = ok();
      answer["record"] = sendRecord(need(ns::CreateTolmSendRecord(ctx, text(a, "mid"), readKey(a),
                                                                  a.value("zeroKnowledge", false),
                                                                  hex(a, "derivedKey"))));
      return answer;
    }
    if (name == "send-update") {
      auto body = need(ns::UpdateTolmSendRecord(ctx, text(a, "sendItemId"), text(a, "mid"), readKey(a),
                                                hex(a, "derivedKey"), a.value("zeroKnowledge", false)));
      json answer = ok();
      answer["record"] = {{"mId", body.MId}, {"fileName", body.FileName}, {"size", body.Size},
                          {"encryptedPayload", body.EncryptedPayload}};
      return answer;
    }
    if (name == "accounting") {
      // With a read key: the accounting of the account that owns that workspace (the one its
      // uploads and deletions are charged to); without: the current account's.
      json answer = ok();
      // The account is found from the read key, so the caller can check a charge against the owner
      // even when another account is current.
      if (a.contains("readKey")) {
        const std::string account = tolm::mutablelayer::AccountIDForReadKey(readKey(a));
        auto r = need(tolm::mutablelayer::PlatformClient()->GetDataAccountingByAccountIDWithResponse(ctx, account, {}));
        answer["accountId"] = account;
        // JSON200 is null when the response held no 200 body; the size is then given as 0.
        answer["storageSize"] = r.JSON200 ? r.JSON200->StorageSize : 0;
      } else {
        answer["storageSize"] = need(tolm::mutablelayer::GetDataAccountingByAccountIDWithResponse(ctx)).StorageSize;
      }
      return answer;
    }
    if (name == "password") {
      // Both keys are passed on as text, not decoded with hex(), so a malformed one is reported in
      // the words of UpdateUserProfile.
      need(ns::UpdateUserProfile(ctx, text(a, "userId"), text(a, "old"), text(a, "new")));
      return ok();
    }
  } catch (const std::exception& e) {
    return json{{"ok", false}, {"error", e.what()}};
  }
  return std::nullopt;
}

}  // namespace storageprobe
