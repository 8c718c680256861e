// A fake of the events service: POST "/log" takes a JSON array of events, keeps them and
// answers 200 (400 for a body that is not a JSON array). Thread-safe.
#pragma once

#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/service/service.h"

namespace tolm::fakes {

class FakeEvents : public FakeService {
 public:
  FakeEvents();
  // Stops serving before this fake's own state goes away.
  ~FakeEvents() override { stop(); }
  // Every event received, in order.
  std::vector<nlohmann::ordered_json> events() const;

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::ordered_json> events_;  // guarded by mu_
};

}  // namespace tolm::fakes
