// The core instruments the control plane feeds: call counters and function timers of the metrics
// subsystem, installed by it at start-up. While none is installed nothing is counted or timed.
// Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tolm::p2p {

struct Instruments {
  // Adds one to a core counter ("function_call_count" with its labels ...).
  std::function<void(const std::string& name, const std::vector<std::string>& labels)> counterInc;
  // Records a timed function's elapsed time under its name.
  std::function<void(const std::string& function, std::chrono::nanoseconds elapsed)> observeFunction;
};
void installInstruments(Instruments instruments);

// Adds one to "function_call_count" with (function, succeeded "true"/"false", no RPC label).
void countFunctionCall(const std::string& function, bool succeeded);

// Times the enclosing scope under `function`.
class FunctionTimer {
 public:
  explicit FunctionTimer(std::string function)
      : function_(std::move(function)), start_(std::chrono::steady_clock::now()) {}
  ~FunctionTimer();
  FunctionTimer(const FunctionTimer&) = delete;
  FunctionTimer& operator=(const FunctionTimer&) = delete;

 private:
  std::string function_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace tolm::p2p
