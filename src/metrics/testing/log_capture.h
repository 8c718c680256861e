// What the metrics tests share besides the text reader: the log lines written while a capture is
// alive, and waiting on a condition with a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "lib/base/testing/logs.h"

namespace tolm::metrics::testing {

// The shared log capture, with a count of a text's occurrences in the lines so far.
class LogCapture : public base::testing::LogCapture {
 public:
  LogCapture() : base::testing::LogCapture("tolm-metrics-log") {}

  int count(const std::string& part) {
    const std::string t = text();
    int n = 0;
    for (size_t at = t.find(part); at != std::string::npos; at = t.find(part, at + 1)) ++n;
    return n;
  }
};

// Polls `cond` until it holds or `limit` (real time) has passed.
inline bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace tolm::metrics::testing
