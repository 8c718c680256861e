// Timing of one call of a named function: NewClockStartAndNewTimerFunctionSummary on entry and,
// when the timing goes out of scope (every way out of the function), the function summary's
// timer first (when the core instruments exist), then the clock's end (logged at Debug).
//
//   FunctionTiming timing("metrics.GetTolmAgentMetrics");
//
// Each timing is its own; safe on any thread.
#pragma once

#include <string_view>

#include "src/metrics/instruments.h"

namespace tolm::metrics {

class FunctionTiming {
 public:
  explicit FunctionTiming(std::string_view function, std::string_view isRpcCall = "");
  ~FunctionTiming();
  FunctionTiming(const FunctionTiming&) = delete;
  FunctionTiming& operator=(const FunctionTiming&) = delete;

 private:
  ClockAndTimer timing_;
};

}  // namespace tolm::metrics
