/*
 * Checks the JSON form of a small registry literally, key order included, and the registry a
 * snapshot gives with no builder installed.
 */
#include "src/metrics/forms.h"

#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>

namespace tolm::metrics {
namespace {

TEST(RegistryForms, FamiliesAsJsonInTheClientDataModel) {
  prometheus::Registry registry;
  prometheus::BuildGauge().Name("tolm_agent_metrics_cpu").Help("cpu").Register(registry).Add({{"class", "user"}}).Set(2.5);
  // Add({}) makes a series without labels, so its JSON has no "label" key.
  prometheus::BuildCounter().Name("tolm_agent_metrics_sent").Help("sent").Register(registry).Add({}).Increment(3);
  auto json = GatherPrometheusMetricsAsJson(registry);
  ASSERT_TRUE(json) << json.error().text();
  EXPECT_EQ(*json,
            R"([{"name":"tolm_agent_metrics_cpu","help":"cpu","type":1,"metric":[{"label":[{"name":"class","value":"user"}],)"
            R"("gauge":{"value":2.5}}]},{"name":"tolm_agent_metrics_sent","help":"sent","type":0,"metric":[{"counter":{"value":3}}]}])");
}

TEST(RegistryForms, SnapshotRegistryIsEmptyUntilABuilderIsInstalled) {
  // Relies on the process-wide builder slot being empty: a test that installs a builder earlier in
  // this binary would have to clear it.
  auto registry = BuildTolmAgentMetricsPrometheusRegistry(tolmtypes::TolmAgentMetrics());
  EXPECT_EQ(*GatherPrometheusMetricsAsJson(*registry), "[]");
}

}  // namespace
}  // namespace tolm::metrics
