// A fake of the platform API version 1 for tests: records kept in memory behind the real routes.
//
// Serves "/actuator/health" and, under "/v1/", mutable records (create, read, replace with the
// previous-hash check (an empty previous hash is not checked), metadata patch, batches of at most 100 items that are all-or-nothing when
// "isTransactional" is true), volumes and workspaces read from the same records, user profiles and
// devices, data accounting, send records, the swarm configuration and contributions. A conflict
// can be injected for a record id; anything else can be scripted through FakeService::script, or
// from another process through kFaultPath.
// Later fakes extend it by adding routes in a derived class. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/fakes/service/service.h"

namespace tolm::fakes {

class FakePlatform : public FakeService {
 public:
  FakePlatform();
  // Stops serving before this fake's own state goes away.
  ~FakePlatform() override { stop(); }
  std::string pathPrefix() const override { return "/v1/"; }

  // POST here {"method", "path", "status", "times"}: the next `times` requests of that method and
  // escaped path (e.g. "/v1/users/u1") answer `status`, for a test in another process; with
  // "delayMs" in place of "status" they are answered by the routes that much later; "sticky": true
  // for every later request.
  static constexpr std::string_view kFaultPath = "/v1/test/faults";

  // The next `times` writes of this record (single or in a batch) answer 409, one after another.
  void injectConflict(const std::string& mutableId, int times = 1);
  // Conflicts still waiting for this record.
  int pendingConflicts(const std::string& mutableId) const;
  // Stored records, as the platform would answer them.
  std::optional<nlohmann::ordered_json> record(const std::string& mutableId) const;
  void putRecord(const nlohmann::ordered_json& record);
  std::optional<nlohmann::ordered_json> userProfile(const std::string& userId) const;
  std::optional<nlohmann::ordered_json> dataAccounting(const std::string& accountId) const;
  void setQuota(const std::string& accountId, int64_t gibibytes);
  // The quota of every account without one of its own; none (404) unless set.
  void setDefaultQuota(int64_t gibibytes);
  // The swarm configuration answered by GET /swarms and the hashed key that /swarms/hash accepts.
  void setSwarm(nlohmann::ordered_json swarm, std::string hashedKey);
  std::vector<nlohmann::ordered_json> contributions() const;

 private:
  void routes();
  // Uses up one injected conflict of the record. Caller holds mu_.
  void takeConflict(const std::string& mutableId);
  // Applies one record write; returns the status. Caller holds mu_.
  int writeRecord(const std::string& method, const nlohmann::json& body, nlohmann::ordered_json& out, bool dryRun);

  mutable std::mutex mu_;
  std::map<std::string, nlohmann::ordered_json> records_;               // guarded by mu_
  std::map<std::string, int> conflicts_;                                // guarded by mu_
  std::map<std::string, nlohmann::ordered_json> users_;                 // guarded by mu_
  std::map<std::string, std::map<std::string, nlohmann::ordered_json>> devices_;  // guarded by mu_
  std::map<std::string, nlohmann::ordered_json> accounting_;            // guarded by mu_
  std::map<std::string, int64_t> quotas_;                               // guarded by mu_
  std::optional<int64_t> defaultQuota_;                                 // guarded by mu_
  std::map<std::string, nlohmann::ordered_json> sendRecords_;           // guarded by mu_
  int64_t nextSendId_ = 1;                                              // guarded by mu_
  nlohmann::ordered_json swarm_ = nlohmann::ordered_json::object();     // guarded by mu_
  std::string hashedSwarmKey_;                                          // guarded by mu_
  std::vector<nlohmann::ordered_json> contributions_;                   // guarded by mu_
};

}  // namespace tolm::fakes
