// A fake of the platform API version 2 for tests, on the same server as the version 1 fake, so
// that one platform address serves "/v1/", "/v2/" and "/actuator/health".
//
// Under "/v2/" it keeps the nine record kinds in memory by primary key ("sfsPrimaryKey"):
// create answers 201 (409 for a known primary key), read 200 or 404, update 200 (404 for an
// unknown one); the look-ups by unique ids and the key stores of an account answer lists. Before
// it stores a key store, permission record, mutable record or volume it rebuilds the record's
// update and expire messages (under the namespace its unique ids give) and checks both
// signatures with OpenSSL, answering 400 with an error body when one does not verify. Anything
// else (failures, odd types, delays) is scripted through FakeService::script. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "tests/fakes/platform/platform.h"

namespace tolm::fakes {

// Checks both signatures of a record of a signed kind ("keyStore", "permissionRecord",
// "mutableRecord", "volume"): the expire signature first, then the update signature. The error
// says which check failed; other kinds pass unchecked.
base::Result<void> checkRecordSignatures(std::string_view resource, const nlohmann::json& record);

// The messages the checks rebuild, for tests of the fake itself.
base::Result<std::string> rebuiltUpdateMessage(std::string_view resource, const nlohmann::json& record);
base::Result<std::string> rebuiltExpireMessage(std::string_view resource, const nlohmann::json& record);

class FakePlatformV2 : public FakePlatform {
 public:
  FakePlatformV2();
  ~FakePlatformV2() override { stop(); }

  // "http://127.0.0.1:<port>": the address the agent's TOLM_PLATFORM_URL names.
  std::string platformUrl() const;
  // "http://127.0.0.1:<port>/v2/".
  std::string v2BaseUrl() const;

  // A stored record of a resource ("mutableRecord", ...) by its primary key.
  std::optional<nlohmann::ordered_json> stored(const std::string& resource, const std::string& primaryKey) const;
  void putStored(const std::string& resource, const nlohmann::ordered_json& record);

 private:
  void v2Routes();

  mutable std::mutex recordsMu_;
  // resource -> primary key -> record, guarded by recordsMu_
  std::map<std::string, std::map<std::string, nlohmann::ordered_json>> records_;
};

}  // namespace tolm::fakes
