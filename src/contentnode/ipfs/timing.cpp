/*
 * Pairs a started clock with an optional duration timer made by one process-wide factory that can
 * be replaced at run time; a scoped object ends both in its destructor.
 */
#include "src/contentnode/ipfs/timing.h"

#include <mutex>

namespace tolm::contentnode {
namespace {

std::mutex factoryMu;
FunctionTimerFactory factory;  // GUARDED_BY(factoryMu)

}  // namespace

void installFunctionTimerFactory(FunctionTimerFactory f) {
  std::lock_guard lock(factoryMu);
  factory = std::move(f);
}

ClockAndTimer NewClockStartAndNewTimerFunctionSummary(const std::string& function, const std::string& isRpcCall) {
  FunctionTimerFactory f;
  {
    // Copied out so that the factory runs without the lock held and may itself call the installer.
    std::lock_guard lock(factoryMu);
    f = factory;
  }
  ClockAndTimer out{utils::Clock::started(function), nullptr};
  if (f) out.timer = f(function, isRpcCall);
  return out;
}

TimedOperation::TimedOperation(const std::string& label) : timing_(NewClockStartAndNewTimerFunctionSummary(label)) {}

TimedOperation::~TimedOperation() {
  timing_.clock.EndTimer();
  if (timing_.timer) timing_.timer();
}

}  // namespace tolm::contentnode
