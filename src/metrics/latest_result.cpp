/*
 * Keeps one process-wide atomic shared pointer, swapped whole by each publish and copied out by
 * each read.
 */
#include "src/metrics/latest_result.h"

#include <atomic>

namespace tolm::metrics {
namespace {

std::atomic<std::shared_ptr<const TolmAgentSpeedTestResult>>& latest() {
  static auto* value = new std::atomic<std::shared_ptr<const TolmAgentSpeedTestResult>>();  // lives for the process
  return *value;
}

}  // namespace

std::shared_ptr<const TolmAgentSpeedTestResult> LatestTolmAgentSpeedTestResult() {
  return latest().load(std::memory_order_acquire);
}

void publishSpeedTestResult(std::shared_ptr<const TolmAgentSpeedTestResult> result) {
  // Pairs with the acquire load: a reader that gets this pointer also sees the record as written
  // before it.
  latest().store(std::move(result), std::memory_order_release);
}

}  // namespace tolm::metrics
