// A fake of the product-analytics service: POST "/track" and POST "/engage" take a JSON array of
// records, keep each record (keys in order) and answer 200 with the body "1". refuse(true) makes
// both answer 200 with "0" (the service's refusal) and keep nothing; a body that is not a JSON
// array gets 400 with "0". hold(true) makes both wait before they answer, until hold(false) or
// the fake's end, and counts the requests waiting at once. Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/service/service.h"

namespace tolm::fakes {

class FakeAnalytics : public FakeService {
 public:
  FakeAnalytics();
  ~FakeAnalytics() override;

  std::vector<nlohmann::ordered_json> tracked() const;  // the "/track" records, in order
  std::vector<nlohmann::ordered_json> engaged() const;  // the "/engage" records, in order
  void refuse(bool on);
  void hold(bool on);
  int waiting() const;     // requests held right now
  int mostWaiting() const; // the most requests held at once so far

 private:
  mutable std::mutex mu_;
  std::condition_variable released_;
  bool hold_ = false;      // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  int waiting_ = 0;        // guarded by mu_
  int mostWaiting_ = 0;    // guarded by mu_
  std::vector<nlohmann::ordered_json> tracked_;  // guarded by mu_
  std::vector<nlohmann::ordered_json> engaged_;  // guarded by mu_
  bool refuse_ = false;                          // guarded by mu_
};

}  // namespace tolm::fakes
