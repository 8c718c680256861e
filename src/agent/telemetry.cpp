#include "src/agent/telemetry.h"

#include "src/metrics/reports/reports.h"

namespace tolm::agent {

void startConnectionReport(const StartActivity& start) { start(metrics::MonitorAndLogConnectionEvent); }

void startHeartbeats(const StartActivity& start) {
  start(metrics::HeartbeatService);
  start(metrics::HeartbeatForPrometheusMetricService);
}

}  // namespace tolm::agent
