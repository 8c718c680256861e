/*
 * Checks both renderings of the registry and the node-metrics answers against one fixed snapshot
 * with every part filled. The text checks send that snapshot through the registry and the text
 * exposition, then parse the text back into families, so values, labels and help strings are
 * compared as a scraper would read them. Tests that need other input change their own copy of the
 * snapshot before rendering. Families are told apart by name prefix, and since some prefixes
 * contain others, the order of those prefix tests matters.
 */
#include "src/metrics/exposition/exposition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "src/metrics/testing/promtext.h"

namespace tolm::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tolmtypes::TolmAgentMetrics;

// Sets every part but not every field. The contributing account id and the 5-minute load stay
// unset, and later tests rely on that: the id must show as an empty label in the text, and both
// must be left out of the json-original form.
TolmAgentMetrics fullSnapshot() {
  TolmAgentMetrics m;
  // The parts carry different time stamps, so the check on tolm_agent_metrics_timestamp fails if a
  // part's stamp is published in place of this one.
  m.set_timestamp(1700000000999);
  auto* host = m.mutable_host_system_metrics();
  host->set_timestamp(1700000000100);
  host->set_hostname("node-7");
  host->set_machine_id("m-1");
  host->set_cpu_arch("amd64");
  host->set_operating_system("linux");
  host->set_cpu_total(4);
  host->set_cpu_average_frequency(2300);
  host->set_cpu_average_cache_size(640);
  host->set_cpu_load_1(0.25);
  // 16 GiB, 17179869184 bytes, does not fit in 32 bits; the shift needs the uint64_t operand, as a
  // plain int would overflow.
  host->set_memory_total(uint64_t{16} << 30);
  host->set_memory_usage(42.5);
  // The order matters: the label test expects exactly "fpu,vme,sse".
  for (const char* f : {"fpu", "vme", "sse"}) host->add_cpu_flags(f);
  auto* st = host->mutable_latest_speed_test_result();
  st->set_timestamp(1699990000000);
  st->set_client_ip("203.0.113.9");
  st->set_client_isp("Provider");
  st->set_server_city("Paris");
  st->set_server_host_port("speed.example:8080");
  st->set_latency(12);
  st->set_download_speed(93.5);
  st->set_upload_speed(40);
  auto* app = m.mutable_application_metrics();
  app->set_timestamp(1700000000200);
  app->set_version("1.19.2");
  app->set_class_("storage");
  app->set_tolm_platform_root_api("https://platform.example");
  app->set_control_plane_node_id("cp");
  app->set_control_plane_node_network_reachability("Public");
  app->set_data_plane_node_id("dp");
  app->set_total_data_location_directory_space(4096000);
  app->set_used_data_location_directory_space(3072000);
  // A ratio from 0 to 1, here 3072000 / 4096000 = 0.75, and the gauge must show that same 0.75.
  app->set_usage_data_location_directory_space(0.75);
  app->set_uptime(90);
  // Must not be zero: the json-original form leaves zeros out, and one test looks for this 3 there
  // while another checks that no gauge carries it.
  app->set_num_cid_to_pin_queue(3);
  auto* rm = app->mutable_resource_manager_metrics();
  rm->set_timestamp(1700000000300);
  rm->set_control_plane_system_stats_system_limits_max_conns_inbound(100);
  // A negative figure, to show that the sign survives the conversion to double.
  rm->set_data_plane_transient_stats_memory_stats_curr_memory(-1);
  return m;
}

// Renders and parses in one step. It returns a value, so it can't use ASSERT, which needs a void
// function; a failure is recorded by EXPECT and an empty list is returned. Loops over that list
// then do nothing, but the test has already failed. The registry is a temporary that lives until
// the end of its statement, long enough for the gathering.
std::vector<testing::Family> familiesOf(const TolmAgentMetrics& m) {
  auto text = GatherPrometheusMetricsAsString(*BuildTolmAgentMetricsPrometheusRegistry(m));
  EXPECT_TRUE(text);
  auto parsed = testing::parseText(text ? *text : "");
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().text());
  return parsed ? *parsed : std::vector<testing::Family>{};
}

// The map points into the given vector, which must outlive it and stay unchanged; passing a
// temporary would leave dangling pointers. If a name came twice, the later family would win.
std::map<std::string, const testing::Family*> byName(const std::vector<testing::Family>& families) {
  std::map<std::string, const testing::Family*> out;
  for (const auto& f : families) out[f.name] = &f;
  return out;
}

// The prefixes nest: names under kSpeed also start with kHost, and names under kRm also start with
// kApp. Code that sorts families by prefix must test the longer one first or exclude it
// explicitly.
constexpr std::string_view kHost = "tolm_agent_metrics_tolm_agent_host_system_metrics_";
constexpr std::string_view kApp = "tolm_agent_metrics_tolm_agent_application_metrics_";
constexpr std::string_view kRm = "tolm_agent_metrics_tolm_agent_application_metrics_tolm_agent_resource_manager_metrics_";
constexpr std::string_view kSpeed = "tolm_agent_metrics_tolm_agent_host_system_metrics_tolm_agent_speed_test_result_";

// The 82 families are 1 + 12 + 8 + 12 + 49; the first is the snapshot's own time stamp, which
// matches none of the four prefixes.
TEST(NodeExposition, EightyTwoGaugesOfOneSeriesEach) {
  const auto families = familiesOf(fullSnapshot());
  ASSERT_EQ(families.size(), 82u);
  // Families come sorted by name, and "ti" of timestamp sorts before "to" of the tolm_agent parts,
  // so this one leads.
  EXPECT_EQ(families.front().name, "tolm_agent_metrics_timestamp");
  int host = 0, speed = 0, app = 0, rm = 0;
  for (const auto& f : families) {
    EXPECT_EQ(f.type, "gauge") << f.name;
    EXPECT_EQ(f.samples.size(), 1u) << f.name;
    const std::string_view n = f.name;
    // Longer prefixes come first; with kHost ahead of kSpeed the counts would be 20 and 0 instead
    // of 12 and 8.
    if (n.starts_with(kRm)) ++rm;
    else if (n.starts_with(kSpeed)) ++speed;
    else if (n.starts_with(kHost)) ++host;
    else if (n.starts_with(kApp)) ++app;
  }
  EXPECT_EQ(host, 12);
  EXPECT_EQ(speed, 8);
  EXPECT_EQ(app, 12);
  EXPECT_EQ(rm, 49);

  const auto named = byName(families);
  // Help strings are compared character by character, spelling and capitals included, so any
  // change to a published help text has to be made here too.
  const std::pair<std::string, std::string> helps[] = {
      {"tolm_agent_metrics_timestamp",
       "Unix timestamp in millisecond of the internal TolmAgentMetrics instanciated struct"},
      {std::string(kHost) + "timestamp",
       "Unix timestamp in millisecond of the internal TolmAgentMetrics.TolmAgenthostSystemMetrics instanciated struct"},
      {std::string(kHost) + "cpu_average_frequency", "Average frequency of the PUs on the host system (in Mhz)"},
      {std::string(kHost) + "memory_usage", "Memory usage (%)"},
      {std::string(kSpeed) + "timestamp",
       "Unix timestamp in millisecond of the internal "
       "TolmAgentMetrics.TolmAgentHostSystemMetrics.TolmAgentSpeedTestResult instanciated struct"},
      {std::string(kSpeed) + "max_latency", "Max latency in ms with the server which was used for the speed test"},
      {std::string(kApp) + "timestamp",
       "Unix timestamp in millisecond of the internal TolmAgentMetrics.TolmAgentapplicationMetrics instanciated struct"},
      {std::string(kApp) + "available_usage_data_location_directory_space", "Data location directory space usage in %"},
      {std::string(kApp) + "claimed_usage_contributed_space", "Claimed usage contributed space in %"},
      {std::string(kApp) + "uptime", "Tolm-agent uptime"},
      {std::string(kRm) + "timestamp",
       "Unix timestamp in millisecond of the internal "
       "TolmAgentMetrics.TolmAgentapplicationMetrics.TolmAgentResourceManagerMetrics instanciated struct"},
      {std::string(kRm) + "control_plane_system_stats_system_limits_max_conns_inbound",
       "Control Plane resource manager system stats system limits max conns inbound"},
      {std::string(kRm) + "data_plane_transient_stats_memory_stats_curr_memory",
       "Data Plane resource manager transient stats memory stats curr memory"},
  };
  for (const auto& [name, help] : helps) {
    // Stops the test here, since the at() below would throw on a missing name.
    ASSERT_TRUE(named.contains(name)) << name;
    EXPECT_EQ(named.at(name)->help, help);
  }
  // The usage field is published with "available_" in front, so its plain field name must not
  // appear.
  EXPECT_FALSE(named.contains(std::string(kApp) + "usage_data_location_directory_space"));
  EXPECT_FALSE(named.contains(std::string(kApp) + "num_cid_to_pin_queue"));  // not published

  // Values, converted to doubles.
  auto value = [&](const std::string& name) { return named.at(name)->samples[0].value; };
  // Exact comparison is sound: the stamp is below 2^53 and so has an exact double, and 16 GiB is a
  // power of two.
  EXPECT_EQ(value("tolm_agent_metrics_timestamp"), 1700000000999);
  EXPECT_EQ(value(std::string(kHost) + "memory_total"), double(uint64_t{16} << 30));
  EXPECT_EQ(value(std::string(kApp) + "available_usage_data_location_directory_space"), 0.75);
  EXPECT_EQ(value(std::string(kSpeed) + "download_speed"), 93.5);
  EXPECT_EQ(value(std::string(kRm) + "control_plane_system_stats_system_limits_max_conns_inbound"), 100);
  EXPECT_EQ(value(std::string(kRm) + "data_plane_transient_stats_memory_stats_curr_memory"), -1);
  EXPECT_TRUE(named.at(std::string(kRm) + "timestamp")->samples[0].labels.empty());
}

TEST(NodeExposition, LabelsOfEachPart) {
  TolmAgentMetrics m = fullSnapshot();
  auto families = familiesOf(m);
  for (const auto& f : families) {
    const auto& s = f.samples[0];
    if (f.name.starts_with(kSpeed)) {
      // The snapshot sets only four of these texts, so the count of 12 also shows that unset texts
      // keep their label, with an empty value.
      EXPECT_EQ(s.labels.size(), 12u) << f.name;
      EXPECT_EQ(s.label("client_ip"), "203.0.113.9");
      EXPECT_EQ(s.label("server_city"), "Paris");
      EXPECT_EQ(s.label("server_host_port"), "speed.example:8080");
    } else if (f.name.starts_with(kRm) || f.name == "tolm_agent_metrics_timestamp") {
      // This branch has to come before the kApp one, or the label-free resource-manager families
      // would be held to 16 labels.
      EXPECT_TRUE(s.labels.empty()) << f.name;
    } else if (f.name.starts_with(kHost)) {
      EXPECT_EQ(s.labels.size(), 5u) << f.name;
      EXPECT_EQ(s.label("cpu_flags"), "fpu,vme,sse");
      EXPECT_EQ(s.label("hostname"), "node-7");
      EXPECT_EQ(s.label("operating_system"), "linux");
    } else if (f.name.starts_with(kApp)) {
      EXPECT_EQ(s.labels.size(), 16u) << f.name;
      EXPECT_EQ(s.label("contributing_account_id"), "");
      EXPECT_EQ(s.label("control_plane_node_network_reachability"), "Public");
      EXPECT_EQ(s.label("tolm_platform_root_api"), "https://platform.example");
      EXPECT_EQ(s.label("class"), "storage");
    }
  }

  // An empty flag list gives an empty value; a user shows under its id.
  m.mutable_host_system_metrics()->clear_cpu_flags();
  m.mutable_application_metrics()->set_contributing_account_id("user-1");
  for (const auto& f : familiesOf(m)) {
    // Speed-test families share the host prefix but have their own labels, without cpu_flags, so
    // they are excluded.
    if (f.name.starts_with(kHost) && !f.name.starts_with(kSpeed)) {
      EXPECT_EQ(f.samples[0].label("cpu_flags"), "");
      EXPECT_EQ(f.samples[0].labels.size(), 5u);
    }
    if (f.name.starts_with(kApp) && !f.name.starts_with(kRm)) {
      EXPECT_EQ(f.samples[0].label("contributing_account_id"), "user-1");
    }
  }
}

// A peer's snapshot may lack parts: their families have no series and do not appear.
TEST(NodeExposition, MissingPartsGiveNoSeries) {
  // One row of the table: cut removes a part from the snapshot in place, and families is the
  // number that must remain.
  struct Case {
    const char* name;
    std::function<void(TolmAgentMetrics&)> cut;
    size_t families;
  };
  // Dropping a part drops what is nested in it. Without the host part the speed test goes too, 82
  // - 12 - 8 = 62; without the application part the resource manager goes too, 82 - 12 - 49 = 21.
  // An empty snapshot still publishes its time stamp, as 0.
  const Case cases[] = {
      {"no speed test", [](auto& m) { m.mutable_host_system_metrics()->clear_latest_speed_test_result(); }, 74},
      {"no host part", [](auto& m) { m.clear_host_system_metrics(); }, 62},
      {"no resource-manager part", [](auto& m) { m.mutable_application_metrics()->clear_resource_manager_metrics(); },
       33},
      {"no application part", [](auto& m) { m.clear_application_metrics(); }, 21},
      {"nothing but the time stamp", [](auto& m) { m = TolmAgentMetrics(); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new snapshot for each row, so that cuts don't add up.
    TolmAgentMetrics m = fullSnapshot();
    c.cut(m);
    EXPECT_EQ(familiesOf(m).size(), c.families);
  }
}

TEST(NodeExposition, FamiliesAsJson) {
  auto families = GatherPrometheusMetricsAsJson(*BuildTolmAgentMetricsPrometheusRegistry(fullSnapshot()));
  ASSERT_TRUE(families);
  const auto json = metricFamiliesToJson(*families);
  ASSERT_EQ(json.size(), 82u);
  // Comparing the dumped text also fixes the key order, the absence of a "label" key on an
  // unlabelled series, and the value being written as a double, with ".0".
  EXPECT_EQ(json[0].dump(),
            R"({"name":"tolm_agent_metrics_timestamp","help":"Unix timestamp in millisecond of the internal )"
            R"(TolmAgentMetrics instanciated struct","type":1,"metric":[{"gauge":{"value":1700000000999.0}}]})");
  // Without this flag the test would pass if the loop never met the cpu_total family.
  bool sawLabels = false;
  for (const auto& f : json) {
    if (f["name"] != std::string(kHost) + "cpu_total") continue;
    sawLabels = true;
    const auto& labels = f["metric"][0]["label"];
    ASSERT_EQ(labels.size(), 5u);
    EXPECT_EQ(labels[0].dump(), R"({"name":"cpu_arch","value":"amd64"})");  // ascending label names
    EXPECT_EQ(f["metric"][0]["gauge"]["value"], 4.0);
  }
  EXPECT_TRUE(sawLabels);
}

TEST(NodeExposition, AnswersOfTheNodeMetricsRequest) {
  const base::Result<TolmAgentMetrics> none =
      std::unexpected(base::Error("LatestTolmAgentSpeedTestResult variable is nil"));
  const MetricsAnswer failed = answerNodeMetrics(none, "prometheus");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "Error when getting metrics: LatestTolmAgentSpeedTestResult variable is nil");

  const base::Result<TolmAgentMetrics> snapshot = fullSnapshot();
  const MetricsAnswer text = answerNodeMetrics(snapshot, "prometheus");
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.contentType, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(text.body, StartsWith("# HELP tolm_agent_metrics_timestamp "));
  // An unknown format gets the text form. Equal bodies also require that two renderings of one
  // snapshot come out identical.
  EXPECT_EQ(answerNodeMetrics(snapshot, "anything").body, text.body);

  const MetricsAnswer json = answerNodeMetrics(snapshot, "json");
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.contentType, "application/json");
  EXPECT_EQ(nlohmann::json::parse(json.body).size(), 82u);

  const MetricsAnswer original = answerNodeMetrics(snapshot, "json-original");
  EXPECT_EQ(original.status, 200);
  const auto j = nlohmann::json::parse(original.body);
  EXPECT_EQ(j["timestamp"], 1700000000999);
  EXPECT_EQ(j["application_metrics"]["num_cid_to_pin_queue"], 3);
  EXPECT_FALSE(j["application_metrics"].contains("contributing_account_id"));  // empty: left out
  EXPECT_FALSE(j["host_system_metrics"].contains("cpu_load_5"));               // zero: left out
  EXPECT_EQ(j["host_system_metrics"]["cpu_flags"], nlohmann::json::array({"fpu", "vme", "sse"}));
  // Searched in the raw body because protobuf's usual JSON mapping writes 64-bit integers as
  // quoted strings; the digits must follow the colon directly.
  EXPECT_THAT(original.body, HasSubstr("\"memory_total\":17179869184"));  // a plain number
}

// Four threads render ten snapshots each. The stamp t * 1000 + i is different in every round, for
// example 2003 for thread 2, round 3, so a value leaking from another registry would be noticed.
TEST(NodeExposition, ConcurrentRegistriesAreEachTheirOwn) {
  std::atomic<int> good{0};
  {
    // The jthreads join when this vector is destroyed at the end of the block, so the count is
    // read only after all rounds are done.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          TolmAgentMetrics m = fullSnapshot();
          m.set_timestamp(t * 1000 + i);
          auto text = GatherPrometheusMetricsAsString(*BuildTolmAgentMetricsPrometheusRegistry(m));
          // The newlines on both sides make this match a whole sample line; without the last one,
          // stamp 1 would also be found in 1001.
          if (text && text->find("\ntolm_agent_metrics_timestamp " + std::to_string(t * 1000 + i) + "\n") !=
                          std::string::npos) {
            ++good;
          }
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 40);
}

}  // namespace
}  // namespace tolm::metrics
