// The background speed test: measures the node's internet connection (latency, download and
// upload speed) against the speed-test servers listed at TOLM_SPEEDTEST_URL, keeps the latest
// valid measurement in memory and in the key-value store (bucket "_AgentSpeedTestBucket", key
// "_LatestValue"), and re-measures when the measurement is older than 8 hours or the public
// address changed. Its outcome is `SpeedtestStatus` ("STARTING" or "READY"), one input of the
// node-wide storage status.
//
// Only the speed-test activity writes the result (LatestTolmAgentSpeedTestResult, latest_result.h)
// and the status. With TOLM_SPEEDTEST_URL unset every check fails with "speed-test service not
// configured": no result is ever measured and the status stays "STARTING". Every request of a
// check is bounded (see lib/speedtest), so a hung server cannot freeze the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/metrics/latest_result.h"
#include "src/tolmtypes/metrics.h"

namespace speedtest {
class Client;
}  // namespace speedtest

namespace tolm::metrics {

// A measurement at most this old is fresh; one older than the second is fully expired.
inline constexpr int64_t SpeedTestFreshSeconds = 28800;
inline constexpr int64_t SpeedTestExpiredSeconds = 43200;
// Period of the status loop.
inline constexpr std::chrono::seconds SpeedTestCheckPeriod{300};

// The speed-test activity: sets `SpeedtestStatus` to "STARTING", runs one status check
// (InitBackgroundSpeedTest), then every 300 s a check followed by UpdateStorageStatus, until
// `ctx` is done. Call it on a thread of its own, after the key-value store is open.
void RunBackgroundSpeedTest(const base::Context& ctx);

// The first step of RunBackgroundSpeedTest alone: status "STARTING", then one status check.
void InitBackgroundSpeedTest(const base::Context& ctx);

// The refresh decision.
struct RefreshDecision {
  bool refresh = false;
  bool fullyExpired = false;
  std::optional<base::Error> reason;
};
// Judges the held result and the stored record (and asks the speed-test service for the public
// address); adopts a fresh stored record for the same address as the latest result.
RefreshDecision CheckIfSpeedTestShouldBeRefreshed(const base::Context& ctx);

// Measures against the closest listed server, publishes the new result, and stores it.
base::Result<void> GenerateAndSaveSpeedTestValues(const base::Context& ctx);

// One status check (the decision, a measurement when needed, the status).
void updateSpeedTestStatus(const base::Context& ctx);

// The age check of one result against `now` (Unix milliseconds): fresh, or the error
// "SpeedTestResult is too old: ..." with whether it is fully expired.
struct AgeCheck {
  bool fullyExpired = false;
  std::optional<base::Error> tooOld;
};
AgeCheck checkIfSpeedTestResultIsRecentEnough(const TolmAgentSpeedTestResult& result, int64_t nowMillis);

// The speed-test client in use: made on first use from TOLM_SPEEDTEST_URL unless one was installed.
std::shared_ptr<speedtest::Client> speedTestClient();
// Installs `client` (null: back to the one made from the setting). For tests and start-up.
void installSpeedTestClient(std::shared_ptr<speedtest::Client> client);

}  // namespace tolm::metrics
