// A fake of the product-analytics service: POST "/track" and POST "/engage" take a JSON array of
// records, keep each record (keys in order) and answer 200 with the body "1". refuse(true) makes
// both answer 200 with "0" (the service's refusal) and keep nothing; a body that is not a JSON
// array gets 400 with "0". Thread-safe.
#pragma once

#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/service/service.h"

namespace tolm::fakes {

class FakeAnalytics : public FakeService {
 public:
  FakeAnalytics();
  ~FakeAnalytics() override { stop(); }

  std::vector<nlohmann::ordered_json> tracked() const;  // the "/track" records, in order
  std::vector<nlohmann::ordered_json> engaged() const;  // the "/engage" records, in order
  void refuse(bool on);

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::ordered_json> tracked_;  // guarded by mu_
  std::vector<nlohmann::ordered_json> engaged_;  // guarded by mu_
  bool refuse_ = false;                          // guarded by mu_
};

}  // namespace tolm::fakes
