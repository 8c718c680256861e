// `LatestTolmAgentSpeedTestResult`: the latest valid speed-test measurement, absent until the
// first one is measured or adopted from the store.
//
// Only the speed-test activity publishes, and it publishes a new record as a whole; a published
// record is never changed. Readers on any thread take the reference once and keep a complete,
// immutable value for as long as they hold it.
#pragma once

#include <memory>

#include "src/tolmtypes/metrics.h"

namespace tolm::metrics {

using tolmtypes::TolmAgentSpeedTestResult;

// The latest result; null until the first one.
std::shared_ptr<const TolmAgentSpeedTestResult> LatestTolmAgentSpeedTestResult();

// Replaces the latest result (the speed test's own step; null only for tests).
void publishSpeedTestResult(std::shared_ptr<const TolmAgentSpeedTestResult> result);

inline void setLatestSpeedTestResultForTesting(std::shared_ptr<const TolmAgentSpeedTestResult> result) {
  publishSpeedTestResult(std::move(result));
}

}  // namespace tolm::metrics
