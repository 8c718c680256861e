/*
 * Passes each reporter function to the caller's `start`, which runs it on a thread of its own, so
 * nothing here waits for a report.
 */
#include "src/agent/telemetry.h"

#include <chrono>

#include "src/analytics/analytics.h"
#include "src/telemetry/contribution/contribution.h"
#include "src/telemetry/reports/reports.h"

namespace tolm::agent {

void startConnectionReport(const StartActivity& start) { start(metrics::MonitorAndLogConnectionEvent); }

void startNodeReports(const StartActivity& start) {
  start(metrics::NodeContributionInfoLoop);
  start(metrics::NodeSettingsUpdateLoop);
}

void startAnalytics(const StartActivity& start) {
  // Runs on the caller's thread, so the set-up has returned before the hourly activity begins.
  analytics::InitAnalyticsClient();
  start([](const base::Context& ctx) { analytics::InitAnalytics(ctx, std::chrono::hours(1)); });
}

void startHeartbeats(const StartActivity& start) {
  start(metrics::HeartbeatService);
  start(metrics::HeartbeatForPrometheusMetricService);
}

}  // namespace tolm::agent
