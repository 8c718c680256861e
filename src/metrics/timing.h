// Timing of one call of a named function: a labelled Clock started now and, once the core
// instruments exist, the core function summary's timer. When the timing goes out of scope the
// timer records the elapsed time first, then the clock ends (logging its duration at Debug).
//
// Until the core instruments install their timer maker, a timing has its clock only. Thread-safe:
// each timing is its own, and the maker is replaced as a whole.
#pragma once

#include <functional>
#include <string>

#include "src/utils/clock.h"

namespace tolm::metrics {

// Returns the function summary's timer for `function` (and its is_rpc_call label value), to be
// called once when the timed work ends; an empty function when the summary is not available.
using FunctionSummaryTimerMaker =
    std::function<std::function<void()>(const std::string& function, const std::string& isRpcCall)>;
// Installs `maker` (empty: back to timing by the clock alone).
void installFunctionSummaryTimer(FunctionSummaryTimerMaker maker);

class FunctionTiming {
 public:
  explicit FunctionTiming(std::string function, std::string isRpcCall = "");
  ~FunctionTiming();
  FunctionTiming(const FunctionTiming&) = delete;
  FunctionTiming& operator=(const FunctionTiming&) = delete;

 private:
  utils::Clock clock_;
  std::function<void()> stopTimer_;
};

}  // namespace tolm::metrics
