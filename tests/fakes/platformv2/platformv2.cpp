/*
 * Turns each "/v2/" request into a read or write of whole JSON records held in records_. The
 * constructor registers the routes: one loop gives every kind its create, read and replace
 * handlers, and the list look-ups are added after it. A write is parsed and signature-checked
 * first, and only then takes recordsMu_ for the existence check and the store. Tests reach the
 * same map directly through stored and putStored.
 */
#include "tests/fakes/platformv2/platformv2.h"

#include <vector>

namespace tolm::fakes {
namespace {

using json = nlohmann::ordered_json;

const char* const kResources[] = {"account",       "accountPermission", "identity",
                                  "identityAccount", "keyStore",        "mutableRecord",
                                  "permissionRecord", "storageWorkspaceVolume", "volume"};

// A missing or non-string id comes back as empty text, so a look-up given an empty value
// ("accountId=") matches records that have no such id.
std::string uniqueId(const json& record, const char* name) {
  auto ids = record.find("sfsUniqueIDs");
  if (ids == record.end() || !ids->is_object()) return {};
  auto it = ids->find(name);
  return it != ids->end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

FakePlatformV2::FakePlatformV2() { v2Routes(); }

std::string FakePlatformV2::platformUrl() const { return "http://127.0.0.1:" + std::to_string(port()); }
std::string FakePlatformV2::v2BaseUrl() const { return platformUrl() + "/v2/"; }

// Takes recordsMu_ itself, so a caller must not already hold it. The record is returned as a copy
// and stays usable after the lock is released.
std::optional<json> FakePlatformV2::stored(const std::string& resource, const std::string& primaryKey) const {
  std::lock_guard lock(recordsMu_);
  auto r = records_.find(resource);
  if (r == records_.end()) return std::nullopt;
  auto it = r->second.find(primaryKey);
  if (it == r->second.end()) return std::nullopt;
  return it->second;
}

// Skips the signature and duplicate checks of the routes: a record with the same primary key is
// replaced, and one without a key is kept under the empty key.
void FakePlatformV2::putStored(const std::string& resource, const json& record) {
  std::lock_guard lock(recordsMu_);
  records_[resource][record.value("sfsPrimaryKey", "")] = record;
}

void FakePlatformV2::v2Routes() {
  auto& r = router();
  for (const char* name : kResources) {
    // The handlers capture this string by value because they run long after the loop has ended.
    const std::string resource = name;
    const std::string base = "/v2/" + resource;
    // A body that is a JSON object whose signatures (for the signed kinds) verify.
    auto checkedBody = [resource](http::ServerRequest& req, http::ResponseWriter& w) -> std::optional<json> {
      // With exceptions off, a syntax error gives a discarded value, which is tested below. Valid
      // JSON that is no object, such as "[1]", is refused too.
      auto body = json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) {
        sendError(w, 400, "invalid body");
        return std::nullopt;
      }
      // The check takes the key-sorted JSON type. Losing the received member order does no harm,
      // since the messages are rebuilt in a fixed order; the ordered body is what gets stored.
      if (auto ok = checkRecordSignatures(resource, nlohmann::json(body)); !ok) {
        sendError(w, 400, ok.error().text());
        return std::nullopt;
      }
      return body;
    };
    r.handle("POST", base, [this, resource, checkedBody](http::ServerRequest& req, http::ResponseWriter& w) {
      auto body = checkedBody(req, w);
      if (!body) return;
      const std::string key = body->value("sfsPrimaryKey", "");
      if (key.empty()) return sendError(w, 400, "sfsPrimaryKey is missing");
      // Held from the existence check to the store, so of two simultaneous creates with one key,
      // one answers 201 and the other 409.
      std::lock_guard lock(recordsMu_);
      auto& kind = records_[resource];
      if (kind.count(key)) return sendError(w, 409, "a record with this primary key exists");
      kind[key] = *body;
      w.json(201, body->dump());
    });
    r.handle("GET", base + "/:id", [this, resource](http::ServerRequest& req, http::ResponseWriter& w) {
      auto rec = stored(resource, req.param("id"));
      if (!rec) return sendError(w, 404, "record not found");
      w.json(200, rec->dump());
    });
    r.handle("PUT", base + "/:id", [this, resource, checkedBody](http::ServerRequest& req, http::ResponseWriter& w) {
      auto body = checkedBody(req, w);
      if (!body) return;
      const std::string key = req.param("id");
      std::lock_guard lock(recordsMu_);
      auto& kind = records_[resource];
      // Tested before the key comparison, so an unknown id answers 404 even if the body names
      // another key.
      if (!kind.count(key)) return sendError(w, 404, "record not found");
      if (body->value("sfsPrimaryKey", "") != key) return sendError(w, 400, "sfsPrimaryKey does not match the path");
      // Replaces the whole record; members the new body leaves out are gone.
      kind[key] = *body;
      w.json(200, body->dump());
    });
  }

  // Look-ups: every record of the kind whose unique ids equal the query's given ids.
  auto lookup = [this](std::string resource, std::vector<std::pair<std::string, std::string>> queryToId) {
    // Captures copies, because lookup and its arguments no longer exist when a request arrives.
    return [this, resource, queryToId](http::ServerRequest& req, http::ResponseWriter& w) {
      // Only the presence of the parameter counts; its value is not compared with anything.
      if (!req.query("namespace")) return sendError(w, 400, "namespace is required");
      json out = json::array();
      std::lock_guard lock(recordsMu_);
      for (const auto& [key, rec] : records_[resource]) {
        bool match = true;
        for (const auto& [q, id] : queryToId) {
          // A parameter that is not given does not narrow the result; those given must all match.
          if (auto v = req.query(q); v && uniqueId(rec, id.c_str()) != *v) match = false;
        }
        if (match) out.push_back(rec);
      }
      w.json(200, out.dump());
    };
  };
  // Each pair is the query parameter, then the name inside sfsUniqueIDs; the two can differ in
  // case.
  r.handle("GET", "/v2/accountPermission",
           lookup("accountPermission", {{"AccountPermissionID", "accountPermissionID"}, {"IdentityID", "identityID"}}));
  r.handle("GET", "/v2/identityAccount", lookup("identityAccount", {{"identityId", "identityID"}, {"accountId", "accountID"}}));
  r.handle("GET", "/v2/storageWorkspaceVolume",
           lookup("storageWorkspaceVolume", {{"workspaceID", "workspaceID"}, {"volumeID", "volumeID"}}));
  // Needs no namespace, and an account without key stores gets an empty list, not 404.
  r.handle("GET", "/v2/keyStore/accountID/:id", [this](http::ServerRequest& req, http::ResponseWriter& w) {
    json out = json::array();
    std::lock_guard lock(recordsMu_);
    for (const auto& [key, rec] : records_["keyStore"]) {
      if (uniqueId(rec, "accountID") == req.param("id")) out.push_back(rec);
    }
    w.json(200, out.dump());
  });
}

}  // namespace tolm::fakes
