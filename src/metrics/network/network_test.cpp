/*
 * Checks how a directory of agent reports is summed into network-wide Prometheus figures and how
 * those figures come out as text. A helper builds reports with known numbers, the builder under
 * test turns a directory of them into a node list, a text and an optional error, and two small
 * parsers pick sample lines out of that text. The network tests run under a manual clock, so the
 * aggregation timestamp can be compared exactly. The registry read in the second test keeps its
 * content between builds, while the exposition test uses a registry of its own.
 */
#include "src/metrics/network/network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <prometheus/family.h>
#include <prometheus/gauge.h>

#include <sstream>

#include "lib/base/clock.h"
#include "src/metrics/exposition/exposition.h"

namespace tolm::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Both node ids are derived from the class, so two agents of one class share them and a test can
// work out the expected id from the class alone. Fields not set here keep their protobuf defaults,
// which is why several labels are expected with an empty value.
tolmtypes::TolmAgentMetrics agent(const std::string& cls, int64_t timestamp, bool withSpeedTest = true) {
  tolmtypes::TolmAgentMetrics m;
  m.set_timestamp(timestamp);
  auto* app = m.mutable_application_metrics();
  app->set_class_(cls);
  app->set_version("1.19.2");
  app->set_uptime(60);
  app->set_control_plane_node_id("cp-" + cls);
  app->set_data_plane_node_id("dp-" + cls);
  app->set_claimed_contributed_space(1000);
  app->set_claimed_effective_contributed_space(100);
  app->set_total_data_location_directory_space(5000);
  app->set_used_data_location_directory_space(2500);
  app->set_control_plane_node_network_reachability("Unknown");
  app->set_data_plane_node_operating_dht_mode("Unknown");
  auto* host = m.mutable_host_system_metrics();
  host->set_cpu_arch("amd64");
  host->set_operating_system("linux");
  host->set_cpu_total(4);
  // The fraction is deliberate for the sums: two such agents give 2000.5 + 2000.5 = 4001, so a
  // figure cut to a whole number before adding would show up as 4000. The upload speed works
  // alike, with 20.25 + 20.25 = 40.5.
  host->set_cpu_average_frequency(2000.5);
  host->set_cpu_average_cache_size(512);
  host->set_memory_total(8000);
  host->set_memory_used(2000);
  // Without this block the report has no speed-test submessage at all, which is a different case
  // from one holding zeros.
  if (withSpeedTest) {
    auto* st = host->mutable_latest_speed_test_result();
    st->set_client_latitude("48.85");
    st->set_client_longitude("2.35");
    st->set_download_speed(100);
    st->set_upload_speed(20.25);
  }
  return m;
}

// The sample lines of one family in `text`.
std::vector<std::string> samples(const std::string& text, const std::string& family) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The name must start the line and be followed by a brace or a space. This skips the HELP and
    // TYPE lines, which start with "#", and keeps a longer name with the same beginning from
    // matching: "tolm_network_cpu" does not pick up "tolm_network_cpu_total".
    if (line.rfind(family + "{", 0) == 0 || line.rfind(family + " ", 0) == 0) out.push_back(line);
  }
  return out;
}

// The value of the single sample of `family`.
double value(const std::string& text, const std::string& family) {
  auto lines = samples(text, family);
  // An EXPECT is used because the ASSERT macros need a function returning void. The -1 for no line
  // lets the caller's own comparison fail as well instead of reading past an empty vector.
  EXPECT_EQ(lines.size(), 1u) << family;
  if (lines.empty()) return -1;
  // The value is what follows the last space, so spaces inside label values do no harm.
  return std::stod(lines[0].substr(lines[0].rfind(' ') + 1));
}

// The full label set of a storage agent in ascending order of label name. Unset report fields
// still appear, with empty values, so the whole string has to match for a sample to be found.
constexpr const char* kLabels =
    R"({agent_version="1.19.2",class="storage",control_plane_node_configured_dht_mode="",)"
    R"(control_plane_node_nat_device_type="",control_plane_node_nat_transport_protocol="",)"
    R"(control_plane_node_network_reachability="Unknown",control_plane_node_operating_dht_mode="",)"
    R"(cpu_arch="amd64",data_plane_node_configured_dht_mode="",data_plane_node_nat_device_type="",)"
    R"(data_plane_node_nat_transport_protocol="",data_plane_node_network_reachability="",)"
    R"(data_plane_node_operating_dht_mode="Unknown",operating_system="linux"})";

class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override { base::setClockForTesting(&clock_); }
  // The clock is a member of the fixture, so the global pointer has to be taken back before the
  // fixture is destroyed.
  void TearDown() override { base::setClockForTesting(nullptr); }
  base::ManualClock clock_;
};

// Four agents with three label sets: the two storage agents fall into one series, and the user and
// gateway agents get one each.
TEST_F(NetworkTest, SumsAgentsWithEqualLabelsIntoOneSeriesAndCountsClasses) {
  const std::map<std::string, tolmtypes::TolmAgentMetrics> directory = {
      {"a", agent("storage", 1000)},
      {"b", agent("storage", 3000)},
      {"c", agent("user", 2000, false)},
      {"d", agent("gateway", 6000)},
  };
  const NetworkMetrics out = BuildTolmNetworkMetricsForPrometheus(directory, 1500);
  ASSERT_TRUE(out.Nodes);
  ASSERT_FALSE(out.Error);
  // The clock is not advanced between the build and this line, so the same conversion to
  // milliseconds must give the same number.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count();
  EXPECT_EQ(out.Nodes->timestamp(), now);
  const auto& st = out.Nodes->statistics();
  EXPECT_EQ(st.storage(), 2u);
  EXPECT_EQ(st.user(), 1u);
  EXPECT_EQ(st.super(), 0u);
  EXPECT_EQ(st.provider(), 0u);
  EXPECT_EQ(st.consumer(), 0u);
  EXPECT_EQ(st.total(), 4u);  // the "gateway" agent counts only here
  ASSERT_EQ(out.Nodes->nodes_size(), 4);
  // The node list is per agent and not summed: the two storage agents stay two entries, each with
  // an uptime of 60 and not 120.
  for (const auto& n : out.Nodes->nodes()) {
    EXPECT_EQ(n.data_plane_node_id(), "dp-" + n.class_());
    EXPECT_EQ(n.uptime(), 60u);
    if (n.class_() == "user") {
      EXPECT_EQ(n.latitude(), "");
      EXPECT_EQ(n.longitude(), "");
    } else {
      EXPECT_EQ(n.latitude(), "48.85");
      EXPECT_EQ(n.longitude(), "2.35");
    }
  }

  const std::string& text = out.PrometheusText;
  const std::string storage = kLabels;
  EXPECT_THAT(text, HasSubstr("# HELP tolm_network_total_nodes Total number of nodes\n# TYPE tolm_network_total_nodes gauge\n"));
  // Two storage agents give a count of 2 and twice each figure of the helper, for example 1000 +
  // 1000 = 2000 for the claimed space and 2 * 512 = 1024 for the cache size.
  EXPECT_THAT(text, HasSubstr("tolm_network_total_nodes" + storage + " 2\n"));
  EXPECT_THAT(text, HasSubstr("tolm_network_claimed_contributed_space" + storage + " 2000\n"));
  EXPECT_THAT(text, HasSubstr("tolm_network_download_speed" + storage + " 200\n"));
  EXPECT_THAT(text, HasSubstr("tolm_network_upload_speed" + storage + " 40.5\n"));
  EXPECT_THAT(text, HasSubstr("tolm_network_cpu_average_frequency_total" + storage + " 4001\n"));
  EXPECT_THAT(text, HasSubstr("tolm_network_cpu_average_cache_size_total" + storage + " 1024\n"));
  EXPECT_THAT(text, HasSubstr("tolm_network_memory_used" + storage + " 4000\n"));
  EXPECT_EQ(samples(text, "tolm_network_total_nodes").size(), 3u);  // storage, user, gateway
  // The user agent without a speed-test result adds nothing to the speeds.
  for (const auto& line : samples(text, "tolm_network_download_speed")) {
    // The user series is present with a value of 0; it is not left out.
    if (line.find("class=\"user\"") != std::string::npos) {
      EXPECT_THAT(line, ::testing::EndsWith(" 0"));
    }
  }
  // The mean over all agents, whatever their class: (1000 + 3000 + 2000 + 6000) / 4 = 3000.
  EXPECT_DOUBLE_EQ(value(text, "tolm_network_average_node_metrics_timestamp"), 3000);
  EXPECT_DOUBLE_EQ(value(text, "tolm_network_node_metrics_aggregation_time"), 1500);
  // The control plane passes milliseconds, and the help says so.
  EXPECT_THAT(text, HasSubstr("# HELP tolm_network_node_metrics_aggregation_time The time it took in milliseconds to "
                              "perform the last node metrics aggregation\n"));
  EXPECT_DOUBLE_EQ(value(text, "tolm_network_node_metrics_aggregation_timestamp"), static_cast<double>(now));
  // Families come in ascending order of name.
  EXPECT_LT(text.find("# HELP tolm_network_average_node_metrics_timestamp"), text.find("# HELP tolm_network_claimed"));
  EXPECT_LT(text.find("# HELP tolm_network_upload_speed"), text.find("# HELP tolm_network_used_data"));
}

TEST_F(NetworkTest, AnEmptyDirectoryLeavesTheRegistryAsItWasAndAgentsThatLeftDisappear) {
  std::map<std::string, tolmtypes::TolmAgentMetrics> directory = {{"a", agent("storage", 1000)},
                                                                  {"b", agent("super", 1000)}};
  const NetworkMetrics first = BuildTolmNetworkMetricsForPrometheus(directory, 7);
  ASSERT_TRUE(first.Nodes);
  // A copy of the registry's text, compared below to show that the empty build changed nothing in
  // it.
  auto before = GatherPrometheusMetricsAsString(TolmNetworkPrometheusRegistry());
  ASSERT_TRUE(before);

  // An empty directory is not an error: there are no nodes and no text, and the error stays unset.
  const NetworkMetrics empty = BuildTolmNetworkMetricsForPrometheus(std::map<std::string, tolmtypes::TolmAgentMetrics>{}, 9);
  EXPECT_FALSE(empty.Nodes);
  EXPECT_EQ(empty.PrometheusText, "");
  EXPECT_FALSE(empty.Error);
  EXPECT_EQ(*GatherPrometheusMetricsAsString(TolmNetworkPrometheusRegistry()), *before);

  directory.erase("b");
  const NetworkMetrics second = BuildTolmNetworkMetricsForPrometheus(directory, 8);
  ASSERT_TRUE(second.Nodes);
  EXPECT_EQ(second.Nodes->statistics().super(), 0u);
  // The first result holds its own text, so it still shows the class that the second build has
  // dropped.
  EXPECT_THAT(first.PrometheusText, HasSubstr("class=\"super\""));
  EXPECT_THAT(second.PrometheusText, Not(HasSubstr("class=\"super\"")));
  EXPECT_EQ(samples(second.PrometheusText, "tolm_network_total_nodes").size(), 1u);

  // A peer's texts stay inside their label values.
  const NetworkMetrics odd = BuildTolmNetworkMetricsForPrometheus(
      std::map<std::string, tolmtypes::TolmAgentMetrics>{{"e", agent("x\"} 1\ninjected 1", 1)}}, 1);
  // The class holds a real line break, and the raw string here expects it as a backslash and an
  // "n". Written unescaped, it would begin a new line "injected 1", which the next check would
  // find as a sample.
  EXPECT_THAT(odd.PrometheusText, HasSubstr(R"(class="x\"} 1\ninjected 1")"));
  EXPECT_TRUE(samples(odd.PrometheusText, "injected").empty());

  // Directories of shared snapshots aggregate alike.
  std::map<std::string, std::shared_ptr<tolmtypes::TolmAgentMetrics>> shared = {
      {"a", std::make_shared<tolmtypes::TolmAgentMetrics>(agent("user", 10))}};
  const NetworkMetrics third = BuildTolmNetworkMetricsForPrometheus(shared, 1);
  ASSERT_TRUE(third.Nodes);
  EXPECT_EQ(third.Nodes->statistics().user(), 1u);
}

// Label pairs, series and families are all added out of order here, so the exact text below proves
// all three sorts. The series with x="a" comes first although it was added second.
TEST(Exposition, SortsFamiliesSeriesAndLabelsAndLeavesEmptyFamiliesOut) {
  prometheus::Registry registry;
  auto& b = prometheus::BuildGauge().Name("zeta").Help("Last family").Register(registry);
  b.Add({{"y", "2"}, {"x", "b"}}).Set(1);
  b.Add({{"y", "1"}, {"x", "a"}}).Set(2.5);
  // A series without labels is written without braces, as "alpha -3".
  prometheus::BuildGauge().Name("alpha").Help("First family").Register(registry).Add({}).Set(-3);
  prometheus::BuildGauge().Name("empty").Help("No series").Register(registry);
  auto text = GatherPrometheusMetricsAsString(registry);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "# HELP alpha First family\n# TYPE alpha gauge\nalpha -3\n"
            "# HELP zeta Last family\n# TYPE zeta gauge\nzeta{x=\"a\",y=\"1\"} 2.5\nzeta{x=\"b\",y=\"2\"} 1\n");
  EXPECT_EQ(PrometheusTextContentType, "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace
}  // namespace tolm::metrics
