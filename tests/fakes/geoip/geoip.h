// A fake of the IP-geolocation service: GET "/<ip>/json" answers the record set for that address
// by setRecord (keys as the service writes them), else the default record (country "CH",
// region "Zurich"), with the address in "ip". Knobs: failWith(reason) answers
// {"error":true,"reason":..} with status 200; setNonJson answers a body that is no JSON;
// setServerError answers 500 with a JSON record all the same; setDrip answers 200 and then one
// space every interval, never ending the answer (until the client leaves or the fake stops).
// Other paths get 404. Every request is recorded (FakeService::received). Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/fakes/service/service.h"

namespace tolm::fakes {

class FakeGeoIP : public FakeService {
 public:
  FakeGeoIP();
  ~FakeGeoIP() override;

  void setRecord(const std::string& ip, nlohmann::ordered_json record);
  void setDefaultRecord(nlohmann::ordered_json record);
  // Every answer becomes {"error":true,"reason":reason}; nullopt ends that.
  void failWith(std::optional<std::string> reason);
  void setNonJson(bool on);
  void setServerError(bool on);
  // Zero: normal answers again.
  void setDrip(std::chrono::milliseconds interval);

 private:
  mutable std::mutex mu_;
  std::map<std::string, nlohmann::ordered_json> records_;  // guarded by mu_
  nlohmann::ordered_json defaultRecord_;                   // guarded by mu_
  std::optional<std::string> failReason_;                  // guarded by mu_
  bool nonJson_ = false;                                   // guarded by mu_
  bool serverError_ = false;                               // guarded by mu_
  std::chrono::milliseconds drip_{0};                      // guarded by mu_
  bool stopping_ = false;                                  // guarded by mu_
  std::condition_variable stopCv_;
};

}  // namespace tolm::fakes
