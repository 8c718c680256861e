#include "src/metrics/timing.h"

#include <mutex>

namespace tolm::metrics {
namespace {

std::mutex makerMu;
FunctionSummaryTimerMaker timerMaker;  // guarded by makerMu

}  // namespace

void installFunctionSummaryTimer(FunctionSummaryTimerMaker maker) {
  std::lock_guard lock(makerMu);
  timerMaker = std::move(maker);
}

FunctionTiming::FunctionTiming(std::string function, std::string isRpcCall) : clock_(utils::Clock::started(function)) {
  FunctionSummaryTimerMaker maker;
  {
    std::lock_guard lock(makerMu);
    maker = timerMaker;
  }
  if (maker) stopTimer_ = maker(function, isRpcCall);
}

FunctionTiming::~FunctionTiming() {
  if (stopTimer_) stopTimer_();
  clock_.EndTimer();
}

}  // namespace tolm::metrics
