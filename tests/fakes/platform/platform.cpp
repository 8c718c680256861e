/*
 * Keeps a platform's REST resources in memory and serves them as JSON. Mutable records, volumes
 * and workspaces are views of one map, records_, and their creation and replacement go through
 * writeRecord, which enforces the previous-hash check and the conflicts a test injects. Users,
 * devices, quotas, accounting, send records and contributions have their own containers with
 * simpler rules. Handlers either lock mu_ themselves or call a public getter that does, while
 * writeRecord and takeConflict expect the caller to hold it. Tests prepare and inspect the same
 * state through the public methods, without HTTP.
 */
#include "tests/fakes/platform/platform.h"

namespace tolm::fakes {
namespace {

using json = nlohmann::ordered_json;

// Parses without exceptions, so malformed or empty text gives nullopt. A valid body may still be
// an array, a number or null, which is why callers also check its type.
std::optional<nlohmann::json> parseBody(const http::ServerRequest& r) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// A missing member and one that is not a string both give an empty string, so callers can reject
// the two cases with one empty() test.
std::string str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A batch body carries every number as a decimal string.
json batchBody(const json& record) {
  json out = json::object();
  for (auto it = record.begin(); it != record.end(); ++it) {
    // Metadata keeps its JSON structure. Strings are copied as they are, because dump() would wrap
    // them in quotes; other values become their JSON text, so 42 turns into "42".
    if (it.key() == "metadata") out[it.key()] = it.value();
    else if (it.value().is_string()) out[it.key()] = it.value();
    else out[it.key()] = it.value().dump();
  }
  return out;
}

// A batch request body turned back into a record (numbers from their strings).
nlohmann::json fromBatchBody(const nlohmann::json& body) {
  nlohmann::json out = nlohmann::json::object();
  for (auto it = body.begin(); it != body.end(); ++it) {
    const std::string& k = it.key();
    // Conversion goes by member name, not by content, so a hash or id made up of digits stays a
    // string.
    if ((k == "size" || k == "createdAt" || k == "updatedAt" || k == "expire") && it.value().is_string()) {
      try {
        out[k] = std::stoll(it.value().get<std::string>());
      } catch (...) {
        // Reached when the text does not start with a number or does not fit in 64 bits: "abc"
        // becomes 0 instead of failing the batch.
        out[k] = 0;
      }
    } else {
      out[k] = it.value();
    }
  }
  return out;
}

}  // namespace

FakePlatform::FakePlatform() { routes(); }

void FakePlatform::injectConflict(const std::string& mutableId, int times) {
  std::lock_guard lock(mu_);
  // Calls add up: 2 and then 1 leave three conflicts. Ignoring zero and negative counts keeps each
  // entry positive, which matters because writeRecord treats the mere presence of an entry as a
  // conflict.
  if (times > 0) conflicts_[mutableId] += times;
}

int FakePlatform::pendingConflicts(const std::string& mutableId) const {
  std::lock_guard lock(mu_);
  auto it = conflicts_.find(mutableId);
  return it == conflicts_.end() ? 0 : it->second;
}

// Uses up one injected conflict; the caller holds mu_. The entry is erased when its count reaches
// zero, otherwise writes to this id would go on being refused.
void FakePlatform::takeConflict(const std::string& mutableId) {
  auto it = conflicts_.find(mutableId);
  if (it != conflicts_.end() && --it->second <= 0) conflicts_.erase(it);
}

std::optional<nlohmann::ordered_json> FakePlatform::record(const std::string& mutableId) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(mutableId);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

// Stores the record directly, replacing an earlier one with the same id, without the hash check or
// the injected conflicts that writes over HTTP meet.
void FakePlatform::putRecord(const nlohmann::ordered_json& record) {
  std::lock_guard lock(mu_);
  records_[record.value("mutableId", "")] = record;
}

std::optional<nlohmann::ordered_json> FakePlatform::userProfile(const std::string& userId) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(userId);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

std::optional<nlohmann::ordered_json> FakePlatform::dataAccounting(const std::string& accountId) const {
  std::lock_guard lock(mu_);
  auto it = accounting_.find(accountId);
  if (it == accounting_.end()) return std::nullopt;
  return it->second;
}

void FakePlatform::setQuota(const std::string& accountId, int64_t gibibytes) {
  std::lock_guard lock(mu_);
  quotas_[accountId] = gibibytes;
}

void FakePlatform::setDefaultQuota(int64_t gibibytes) {
  std::lock_guard lock(mu_);
  defaultQuota_ = gibibytes;
}

// An empty hashedKey makes the hash lookup route answer 404 for whatever hash is asked.
void FakePlatform::setSwarm(nlohmann::ordered_json swarm, std::string hashedKey) {
  std::lock_guard lock(mu_);
  swarm_ = std::move(swarm);
  hashedSwarmKey_ = std::move(hashedKey);
}

std::vector<nlohmann::ordered_json> FakePlatform::contributions() const {
  std::lock_guard lock(mu_);
  return contributions_;
}

// Returns the HTTP status and fills `out` only on success; the caller holds mu_. "POST" creates,
// and other methods update an existing record. A dry run makes the same checks and computes the
// same result but leaves records_ and conflicts_ untouched.
int FakePlatform::writeRecord(const std::string& method, const nlohmann::json& body, json& out, bool dryRun) {
  std::string id = str(body, "mutableId");
  if (id.empty()) return 400;
  // Tested before the record is looked up, so an injected conflict also refuses the creation of a
  // new id or an update of an unknown one.
  if (conflicts_.count(id)) {
    if (!dryRun) takeConflict(id);
    return 409;
  }
  auto it = records_.find(id);
  if (method == "POST") {
    if (it != records_.end()) return 409;
    // previousHashCid is a condition on the write, not part of the record, so it is left out of
    // what is stored.
    json rec = json::object();
    for (auto m = body.begin(); m != body.end(); ++m) {
      if (m.key() != "previousHashCid") rec[m.key()] = m.value();
    }
    if (!dryRun) records_[id] = rec;
    out = rec;
    return 201;
  }
  if (it == records_.end()) return 404;
  // Optimistic locking: with "A" stored as hashCid, an update naming "A" as previous and "B" as
  // its new hash succeeds. A second writer that still names "A" then gets 409.
  std::string previous = str(body, "previousHashCid");
  // An empty previous hash is not checked: records written by older agents carry none.
  if (!previous.empty() && previous != it->second.value("hashCid", "")) return 409;
  // Starts from the stored record, so members absent from the body survive: {"size":1,"expire":5}
  // updated with {"size":3} gives {"size":3,"expire":5}.
  json rec = it->second;
  for (auto m = body.begin(); m != body.end(); ++m) {
    if (m.key() != "previousHashCid") rec[m.key()] = m.value();
  }
  if (!dryRun) it->second = rec;
  out = rec;
  return 200;
}

// The handlers capture `this`, so they see what the test changes between requests. Those that read
// through record(), userProfile() or dataAccounting() take no lock of their own, since these
// getters lock mu_.
void FakePlatform::routes() {
  auto& r = router();
  r.handle("GET", "/actuator/health", [](http::ServerRequest&, http::ResponseWriter& w) {
    w.json(200, R"({"status":"UP"})");
  });

  // The fault switch of a test in another process: {"method", "path", "status", "times"} makes the
  // next `times` (default 1) requests of that method and escaped path answer `status` with an
  // error body, before any route; {"method", "path", "delayMs", "times"} holds them back that long
  // and then lets the routes answer. "sticky": true keeps the fault for every later request.
  r.handle("POST", std::string(kFaultPath), [this](http::ServerRequest& req, http::ResponseWriter& w) {
    auto body = parseBody(req);
    // The type test must come first: operator[] with a name throws on an array, while on an object
    // it adds a null for a missing member, which then fails the integer test.
    const bool delayed = body && body->is_object() && (*body)["delayMs"].is_number_integer();
    if (!body || !body->is_object() || str(*body, "path").empty() ||
        (!delayed && !(*body)["status"].is_number_integer())) {
      return sendError(w, 400, "invalid fault");
    }
    const int times = body->value("times", 1);
    CannedAnswer failing;
    // A delay takes precedence: when both "delayMs" and "status" are given, the status is ignored
    // and the real route answers after the wait.
    if (delayed) {
      failing.delay = std::chrono::milliseconds((*body)["delayMs"].get<int64_t>());
      failing.passThrough = true;
    } else {
      failing.status = (*body)["status"].get<int>();
      failing.body = json{{"code", failing.status}, {"message", "injected fault"}}.dump();
    }
    const bool sticky = body->value("sticky", false);
    // A sticky fault stays in force, so it is scripted once; otherwise each scripted answer serves
    // one request, and "times": 3 queues three of them.
    for (int i = 0; i < (sticky ? 1 : times); ++i) script(str(*body, "method"), str(*body, "path"), failing, sticky);
    w.json(200, json{{"queued", times}}.dump());
  });

  r.handle("POST", "/v1/mutablerecords", [this](http::ServerRequest& req, http::ResponseWriter& w) {
    auto body = parseBody(req);
    if (!body || !body->is_object()) return sendError(w, 400, "invalid body");
    std::lock_guard lock(mu_);
    json out;
    int status = writeRecord("POST", *body, out, false);
    if (status == 201) return w.json(201, out.dump());
    sendError(w, status, status == 409 ? "record already exists" : "invalid record");
  });
  r.handle("GET", "/v1/mutablerecords/:id", [this](http::ServerRequest& req, http::ResponseWriter& w) {
    auto rec = record(req.param("id"));
    if (!rec) return sendError(w, 404, "record not found");
    w.json(200, rec->dump());
  });
  // Serves records and workspaces alike, since both live in records_. The id from the path
  // overwrites the one in the body, so a request cannot update a different record than the one it
  // addresses.
  auto replace = [this](http::ServerRequest& req, http::ResponseWriter& w) {
    auto body = parseBody(req);
    if (!body || !body->is_object()) return sendError(w, 400, "invalid body");
    (*body)["mutableId"] = req.param("id");
    std::lock_guard lock(mu_);
    json out;
    int status = writeRecord("PUT", *body, out, false);
    if (status == 200) return w.json(200, out.dump());
    sendError(w, status, status == 409 ? "previous hash does not match" : "record not found");
  };
  r.handle("PUT", "/v1/mutablerecords/:id", replace);
  r.handle("PUT", "/v1/workspaces/:id", replace);
  r.handle("PATCH", "/v1/mutablerecords/:id/metadata", [this](http::ServerRequest& req, http::ResponseWriter& w) {
    auto body = parseBody(req);
    if (!body || !body->is_object()) return sendError(w, 400, "invalid body");
    std::lock_guard lock(mu_);
    auto it = records_.find(req.param("id"));
    if (it == records_.end()) return sendError(w, 404, "record not found");
    // Replaces the metadata as a whole, without merging. Neither the previous hash nor injected
    // conflicts are consulted here, because this route bypasses writeRecord.
    it->second["metadata"] = *body;
    w.json(200, it->second["metadata"].dump());
  });
  r.handle("POST", "/v1/mutablerecords/batch", [this](http::ServerRequest& req, http::ResponseWriter& w) {
    auto body = parseBody(req);
    if (!body || !body->is_array()) return sendError(w, 400, "invalid body");
    if (body->size() > 100) return sendError(w, 400, "too many items in one batch");
    bool transactional = req.header.value("Istransactional") == "true";
    std::lock_guard lock(mu_);
    if (transactional) {
      // All or nothing: a dry run first; any conflict refuses the whole batch.
      for (const auto& item : *body) {
        std::string method = str(item, "method");
        // Reads change nothing and cannot conflict; a missing record is reported later in that
        // item's own entry.
        if (method == "GET") continue;
        json out;
        int status = writeRecord(method, fromBatchBody(item.value("body", nlohmann::json::object())), out, true);
        if (status == 409) {
          // Tells an injected conflict from a real hash mismatch. The dry run did not use up the
          // injected one, so it is taken here: after injectConflict(id, 1) one batch is refused
          // and the retry can pass.
          if (auto id = str(item.value("body", nlohmann::json::object()), "mutableId"); conflicts_.count(id)) {
            takeConflict(id);
          }
          return sendError(w, 409, "previous hash does not match");
        }
        if (status >= 400) return sendError(w, status, "invalid batch item");
      }
    }
    // Items run in order, and each gets an entry at its own position with its own code, while the
    // response itself is 200. A GET therefore sees what earlier items of the batch wrote.
    json answer = json::array();
    for (const auto& item : *body) {
      std::string method = str(item, "method");
      nlohmann::json b = fromBatchBody(item.value("body", nlohmann::json::object()));
      json entry = json::object();
      if (method == "GET") {
        auto it = records_.find(str(b, "mutableId"));
        if (it == records_.end()) {
          entry["body"] = json{{"message", "record not found"}};
          entry["code"] = 404;
        } else {
          entry["body"] = batchBody(it->second);
          entry["code"] = 200;
        }
      } else {
        json out;
        int status = writeRecord(method, b, out, false);
        entry["body"] = status < 300 ? batchBody(out) : json{{"message", "refused"}};
        entry["code"] = status;
      }
      answer.push_back(entry);
    }
    w.json(200, answer.dump());
  });

  // Builds a handler that shows selected members of a record. A missing "size" becomes 0 and a
  // missing "encrypted..." member an empty string, while others such as "createdAt" are left out.
  // The inner lambda copies the list, because the parameter is gone by the time a request arrives.
  auto readAs = [this](std::vector<std::string> members) {
    return [this, members](http::ServerRequest& req, http::ResponseWriter& w) {
      auto rec = record(req.param("id"));
      if (!rec) return sendError(w, 404, "record not found");
      json out = json::object();
      for (const auto& m : members) {
        if (rec->contains(m)) out[m] = (*rec)[m];
        else if (m == "size") out[m] = 0;
        else if (m.starts_with("encrypted")) out[m] = "";
      }
      w.json(200, out.dump());
    };
  };
  r.handle("GET", "/v1/volumes/:id",
           readAs({"createdAt", "encryptedBlockKey", "encryptedCid", "encryptedDedupKey", "expire", "mutableId", "size",
                   "updatedAt"}));
  r.handle("GET", "/v1/workspaces/:id", readAs({"encryptedBlockKey", "encryptedCid", "mutableId"}));
  r.handle("POST", "/v1/workspaces", [this](http::ServerRequest& req, http::ResponseWriter& w) {
    auto body = parseBody(req);
    if (!body || !body->is_object() || str(*body, "mutableId").empty()) return sendError(w, 400, "invalid workspace");
    std::lock_guard lock(mu_);
    json out;
    // The id was checked above, so the one failure left is 409, from an existing record of any
    // kind with this id or from an injected conflict.
    int status = writeRecord("POST", *body, out, false);
    if (status == 201) return w.json(201, out.dump());
    sendError(w, status, "workspace already exists");
  });

  r.handle("POST", "/v1/users", [this](http::ServerRequest& req, http::ResponseWriter& w) {
    auto body = parseBody(req);
    if (!body || !body->is_object() || str(*body, "userId").empty()) return sendError(w, 400, "invalid profile");
    std::lock_guard lock(mu_);
    std::string id = str(*body, "userId");
    if (users_.count(id)) return sendError(w, 409, "profile already exists");
    users_[id] = *body;
    w.json(201, users_[id].dump());
  });
  r.handle("GET", "/v1/users/:id", [this](http::ServerRequest& req, http::ResponseWriter& w) {
    auto p = userProfile(req.param("id"));
    if (!p) return sendError(w, 404, "profile not found");
    w.json(200, p->dump());
  });
  r.handle("PUT", "/v1/users/:id", [this](http::ServerRequest& req, http::ResponseWriter& w) {
    auto body = parseBody(req);
    if (!body || !body->is_object()) return sendError(w, 400, "invalid profile");
    std::lock_guard lock(mu_);
    auto it = users_.find(req.param("id"));
    if (it == users_.end()) return sendError(w, 404, "profile not found");
    // Merges: members the body does not name keep their stored values.
    for (auto m = body->begin(); m != body->end(); ++m) it->second[m.key()] = m.value();
    w.json(200, it->second.dump());
  });
  r.handle("GET", "/v1/users/:id/devices", [this](http::ServerRequest& req, http::ResponseWriter& w) {
    std::lock_guard lock(mu_);
    json list = json::array();
    // operator[] adds an empty entry for an unknown user, so the answer is an empty list and not
    // 404. A user needs no profile to have devices.
    for (const auto& [id, d] : devices_[req.param("id")]) list.push_back(d);
    w.json(200, list.dump());
  });
  r.handle("POST", "/v1/users/:id/devices", [this](http::ServerRequest& req, http::ResponseWriter& w) {
    auto body = parseBody(req);
    if (!body || !body->is_object() || str(*body, "deviceId").empty()) return sendError(w, 400, "invalid device");
    std::lock_guard lock(mu_);
    auto& devices = devices_[req.param("id")];
    std::string id = str(*body, "deviceId");
    if (devices.count(id)) return sendError(w, 409, "device already exists");
    devices[id] = *body;
    w.json(201, devices[id].dump());
  });
  r.handle("GET", "/v1/users/:id/devices/:device", [this](http::ServerRequest& req, http::ResponseWriter& w) {
    std::lock_guard lock(mu_);
    auto& devices = devices_[req.param("id")];
    auto it = devices.find(req.param("device"));
    if (it == devices.end()) return sendError(w, 404, "device not found");
    w.json(200, it->second.dump());
  });
  // One handler body for two methods: PUT merges the members it is sent, while PATCH understands
  // just a size increase and new settings and ignores the rest.
  auto updateDevice = [this](bool increase) {
    return [this, increase](http::ServerRequest& req, http::ResponseWriter& w) {
      auto body = parseBody(req);
      if (!body || !body->is_object()) return sendError(w, 400, "invalid device");
      std::lock_guard lock(mu_);
      auto& devices = devices_[req.param("id")];
      auto it = devices.find(req.param("device"));
      if (it == devices.end()) return sendError(w, 404, "device not found");
      if (increase) {
        if (body->contains("increaseEffectiveContributionSize")) {
          // The increase is added to the stored size, with a missing size counting as 0: 100 and
          // an increase of 50 give 150.
          it->second["effectiveContributionSize"] = it->second.value("effectiveContributionSize", int64_t{0}) +
                                                    (*body)["increaseEffectiveContributionSize"].get<int64_t>();
        }
        if (body->contains("settings")) it->second["settings"] = (*body)["settings"];
      } else {
        for (auto m = body->begin(); m != body->end(); ++m) it->second[m.key()] = m.value();
      }
      w.json(200, it->second.dump());
    };
  };
  r.handle("PUT", "/v1/users/:id/devices/:device", updateDevice(false));
  r.handle("PATCH", "/v1/users/:id/devices/:device", updateDevice(true));

  r.handle("GET", "/v1/accountQuota/availableStorage/:id", [this](http::ServerRequest& req, http::ResponseWriter& w) {
    std::lock_guard lock(mu_);
    // An account's own quota wins over the default; 404 needs both to be missing. The number is
    // answered as the test set it, without conversion.
    auto it = quotas_.find(req.param("id"));
    if (it == quotas_.end() && !defaultQuota_) return sendError(w, 404, "no quota");
    w.json(200, json{{"availableStorage", it == quotas_.end() ? *defaultQuota_ : it->second}, {"timeStamp", 0}}.dump());
  });
  r.handle("GET", "/v1/dataAccounting/:id", [this](http::ServerRequest& req, http::ResponseWriter& w) {
    auto a = dataAccounting(req.param("id"));
    if (!a) return sendError(w, 404, "no data accounting");
    w.json(200, a->dump());
  });
  r.handle("PATCH", "/v1/dataAccounting/:id", [this](http::ServerRequest& req, http::ResponseWriter& w) {
    auto body = parseBody(req);
    if (!body || !body->is_object() || !(*body)["storageSize"].is_number_integer()) {
      return sendError(w, 400, "invalid change");
    }
    std::lock_guard lock(mu_);
    // The first change creates the account's entry: operator[] yields a null value, which the next
    // line turns into a zero total. Until then the GET route answers 404.
    auto& a = accounting_[req.param("id")];
    if (a.is_null()) a = json{{"owningAccountId", req.param("id")}, {"storageSize", 0}, {"timeStamp", 0}};
    // The body carries a change, not a total: 100 followed by -30 leaves 70. The time stamp and
    // node id are simply those of the latest change.
    a["storageSize"] = a["storageSize"].get<int64_t>() + (*body)["storageSize"].get<int64_t>();
    a["timeStamp"] = body->value("timeStamp", int64_t{0});
    a["nodeID"] = str(*body, "nodeID");
    w.json(200, a.dump());
  });

  r.handle("POST", "/v1/tolmSendRecord", [this](http::ServerRequest& req, http::ResponseWriter& w) {
    auto body = parseBody(req);
    if (!body || !body->is_object()) return sendError(w, 400, "invalid send record");
    std::lock_guard lock(mu_);
    json rec = *body;
    std::string id = "send-" + std::to_string(nextSendId_++);
    // Set after copying the body, so the generated id replaces one the client may have sent.
    rec["sendItemID"] = id;
    sendRecords_[id] = rec;
    w.json(201, rec.dump());
  });
  r.handle("GET", "/v1/tolmSendRecord/:id", [this](http::ServerRequest& req, http::ResponseWriter& w) {
    std::lock_guard lock(mu_);
    auto it = sendRecords_.find(req.param("id"));
    if (it == sendRecords_.end()) return sendError(w, 404, "send record not found");
    w.json(200, it->second.dump());
  });
  r.handle("PUT", "/v1/tolmSendRecord/:id", [this](http::ServerRequest& req, http::ResponseWriter& w) {
    auto body = parseBody(req);
    if (!body || !body->is_object()) return sendError(w, 400, "invalid send record");
    std::lock_guard lock(mu_);
    auto it = sendRecords_.find(req.param("id"));
    if (it == sendRecords_.end()) return sendError(w, 404, "send record not found");
    // Unlike the PUT for users, this replaces the whole record: members missing from the body are
    // lost. The id is written back from the path so that it survives.
    json rec = *body;
    rec["sendItemID"] = req.param("id");
    it->second = rec;
    w.json(200, rec.dump());
  });

  r.handle("GET", "/v1/swarms", [this](http::ServerRequest&, http::ResponseWriter& w) {
    std::lock_guard lock(mu_);
    w.json(200, swarm_.dump());
  });
  r.handle("HEAD", "/v1/swarms/hash/:hash", [this](http::ServerRequest& req, http::ResponseWriter& w) {
    std::lock_guard lock(mu_);
    // A HEAD answer has no body, so the status alone tells whether the hash matches. The empty()
    // test keeps an unset key from matching.
    w.writeHeader(!hashedSwarmKey_.empty() && req.param("hash") == hashedSwarmKey_ ? 204 : 404);
  });
  r.handle("POST", "/v1/nodeAccountContribution", [this](http::ServerRequest& req, http::ResponseWriter& w) {
    auto body = parseBody(req);
    if (!body || !body->is_object()) return sendError(w, 400, "invalid contribution");
    std::lock_guard lock(mu_);
    // Appended as received, repeats included, so a test can count the posts and check their order
    // through contributions().
    contributions_.push_back(*body);
    w.json(201, json(*body).dump());
  });
}

}  // namespace tolm::fakes
