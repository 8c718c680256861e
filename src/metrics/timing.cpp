/*
 * Starts a clock and a summary timer when an object is built and ends both when it is destroyed.
 */
#include "src/metrics/timing.h"

namespace tolm::metrics {

FunctionTiming::FunctionTiming(std::string_view function, std::string_view isRpcCall)
    : timing_(NewClockStartAndNewTimerFunctionSummary(function, {isRpcCall})) {}

FunctionTiming::~FunctionTiming() {
  if (timing_.timer) timing_.timer->ObserveDuration();
  timing_.clock.EndTimer();
}

}  // namespace tolm::metrics
