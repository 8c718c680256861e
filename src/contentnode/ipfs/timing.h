// Timing of the content node's block operations: each timed operation runs a labelled Clock
// (src/utils) and, when the metrics subsystem has installed its timer factory, a timer of the
// function-duration summary, both ended on every way out of the operation.
#pragma once

#include <functional>
#include <string>

#include "src/utils/clock.h"

namespace tolm::contentnode {

// A started timer of the function-duration summary; calling it records the elapsed seconds.
using FunctionTimer = std::function<void()>;
// Makes a started timer for a function name and its "is_rpc_call" label value; an empty function
// when the summary is not available.
using FunctionTimerFactory = std::function<FunctionTimer(const std::string& function, const std::string& isRpcCall)>;

// Installed by the metrics subsystem at start-up; nullptr removes it. Thread-safe.
void installFunctionTimerFactory(FunctionTimerFactory factory);

// A Clock labelled `function` and started now, and the summary's timer for that name (no timer
// without a factory).
struct ClockAndTimer {
  utils::Clock clock;
  FunctionTimer timer;
};
ClockAndTimer NewClockStartAndNewTimerFunctionSummary(const std::string& function, const std::string& isRpcCall = "");

// Scope-bound form: starts at construction, ends the clock and records the timer at destruction.
class TimedOperation {
 public:
  explicit TimedOperation(const std::string& label);
  ~TimedOperation();
  TimedOperation(const TimedOperation&) = delete;
  TimedOperation& operator=(const TimedOperation&) = delete;

 private:
  ClockAndTimer timing_;
};

}  // namespace tolm::contentnode
