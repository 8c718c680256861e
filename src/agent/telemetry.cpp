#include "src/agent/telemetry.h"

#include <mutex>
#include <shared_mutex>

#include "src/analytics/analytics.h"
#include "src/metrics/exposition/exposition.h"
#include "src/metrics/network/network.h"
#include "src/p2p/directory.h"
#include "src/tolmtypes/metrics.h"
#include "src/metrics/contribution/contribution.h"
#include "src/metrics/reports/reports.h"

namespace tolm::agent {

void startConnectionReport(const StartActivity& start) { start(metrics::MonitorAndLogConnectionEvent); }

void startNodeReports(const StartActivity& start) {
  start(metrics::NodeContributionInfoLoop);
  start(metrics::NodeSettingsUpdateLoop);
}

void startAnalytics(const StartActivity& start) {
  analytics::InitAnalyticsClient();
  start([](const base::Context& ctx) { analytics::InitAnalytics(ctx, std::chrono::hours(1)); });
}

void startHeartbeats(const StartActivity& start) {
  start(metrics::HeartbeatService);
  start(metrics::HeartbeatForPrometheusMetricService);
}

void installNetworkMetricsServices(api::NodeServices& node) {
  node.networkPrometheusText = [] { return p2p::TolmNetworkPrometheusMetricsString(); };
  node.networkRegistryJson = []() -> base::Result<std::string> {
    auto families = metrics::GatherPrometheusMetricsAsJson(metrics::TolmNetworkPrometheusRegistry());
    if (!families) return std::unexpected(families.error());
    return metrics::metricFamiliesToJson(*families).dump();
  };
  node.withNetworkDirectory = [](const std::function<void(const std::vector<api::DirectoryEntry>&)>& body) {
    auto& directory = p2p::TolmNetworkPeersTolmAgentMetrics();
    std::unique_lock lock(directory.mu);
    std::vector<api::DirectoryEntry> entries;
    entries.reserve(directory.entries.size());
    for (const auto& [id, snapshot] : directory.entries) {
      const tolmtypes::TolmAgentMetrics* m = &snapshot;  // valid while the lock is held
      entries.push_back({id, snapshot.application_metrics().control_plane_node_id(), [m] {
                           api::MetricsForms forms;
                           forms.json = tolmtypes::metricsToJson(*m).dump();
                           auto shared = std::make_shared<const tolmtypes::TolmAgentMetrics>(*m);
                           forms.registryJson = [shared]() -> base::Result<std::string> {
                             auto families = metrics::GatherPrometheusMetricsAsJson(
                                 *metrics::BuildTolmAgentMetricsPrometheusRegistry(*shared));
                             if (!families) return std::unexpected(families.error());
                             return metrics::metricFamiliesToJson(*families).dump();
                           };
                           forms.registryText = [shared] {
                             return metrics::GatherPrometheusMetricsAsString(
                                 *metrics::BuildTolmAgentMetricsPrometheusRegistry(*shared));
                           };
                           return forms;
                         }});
    }
    body(entries);
  };
  node.networkNodes = []() -> std::optional<std::pair<int64_t, std::string>> {
    auto nodes = p2p::InternalTolmNetworkNodes();
    if (!nodes) return std::nullopt;
    return std::pair{nodes->timestamp(), tolmtypes::metricsToJson(*nodes).dump()};
  };
}

}  // namespace tolm::agent
