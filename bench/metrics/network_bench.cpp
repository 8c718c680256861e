// The cost of the super node's network aggregation: one BuildTolmNetworkMetricsForPrometheus over
// a directory of 10,000 snapshots (the directory's read lock is held meanwhile), against decoding
// the same 10,000 snapshots from their protobuf bytes, as the directory build does when it reads
// the agents' records. The aggregation logs as the agent does (info lines into a log file). Ends
// with the ratio line of the goal (at most 4).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "lib/base/log.h"
#include "lib/base/testing/files.h"
#include "src/metrics/network/network.h"
#include "src/tolmtypes/metrics.h"

namespace {

using Clock = std::chrono::steady_clock;
using tolm::tolmtypes::TolmAgentMetrics;

constexpr int kAgents = 10000;

// Agents of a network: a few classes, versions and connectivity kinds, so that the gauges hold
// several label sets, as a real network's do.
std::map<std::string, TolmAgentMetrics> directory() {
  static const char* classes[] = {"storage", "user", "provider", "consumer", "super"};
  static const char* reach[] = {"Public", "Private", "Unknown"};
  std::map<std::string, TolmAgentMetrics> out;
  for (int i = 0; i < kAgents; ++i) {
    TolmAgentMetrics m;
    m.set_timestamp(1700000000000 + i);
    auto* app = m.mutable_application_metrics();
    app->set_class_(classes[i % 5]);
    app->set_version(i % 7 ? "1.19.2" : "1.19.1");
    app->set_control_plane_node_id("12D3KooW" + std::to_string(1000000 + i));
    app->set_data_plane_node_id("QmPeer" + std::to_string(1000000 + i));
    app->set_uptime(3600 + i);
    app->set_claimed_contributed_space(uint64_t(100) << 30);
    app->set_claimed_effective_contributed_space(uint64_t(i) << 20);
    app->set_total_data_location_directory_space(uint64_t(500) << 30);
    app->set_used_data_location_directory_space(uint64_t(i) << 21);
    app->set_control_plane_node_network_reachability(reach[i % 3]);
    app->set_data_plane_node_network_reachability(reach[(i / 3) % 3]);
    for (auto* s : {app->mutable_control_plane_node_nat_device_type(), app->mutable_data_plane_node_nat_device_type()}) *s = "Cone";
    for (auto* s : {app->mutable_control_plane_node_nat_transport_protocol(),
                    app->mutable_data_plane_node_nat_transport_protocol()}) *s = "TCP";
    for (auto* s : {app->mutable_control_plane_node_configured_dht_mode(), app->mutable_data_plane_node_configured_dht_mode(),
                    app->mutable_control_plane_node_operating_dht_mode(), app->mutable_data_plane_node_operating_dht_mode()}) {
      *s = i % 2 ? "Server" : "Client";
    }
    auto* host = m.mutable_host_system_metrics();
    host->set_cpu_arch("amd64");
    host->set_operating_system("linux");
    host->set_cpu_total(8);
    host->set_cpu_average_frequency(2400.5);
    host->set_cpu_average_cache_size(512);
    host->set_memory_total(uint64_t(16) << 30);
    host->set_memory_used(uint64_t(i) << 22);
    host->set_hostname("host-" + std::to_string(i));
    host->add_cpu_flags("sse4_2");
    auto* speed = host->mutable_latest_speed_test_result();
    speed->set_download_speed(93.5);
    speed->set_upload_speed(20.25);
    speed->set_client_ip("203.0.113.7");
    speed->set_client_latitude("48.8566");
    speed->set_client_longitude("2.3522");
    out.emplace(app->control_plane_node_id(), std::move(m));
  }
  return out;
}

std::vector<std::string> encoded(const std::map<std::string, TolmAgentMetrics>& dir) {
  std::vector<std::string> out;
  out.reserve(dir.size());
  for (const auto& [id, m] : dir) out.push_back(m.SerializeAsString());
  return out;
}

Clock::duration aggregate(const std::map<std::string, TolmAgentMetrics>& dir) {
  const auto start = Clock::now();
  auto result = tolm::metrics::BuildTolmNetworkMetricsForPrometheus(dir, 1500);
  benchmark::DoNotOptimize(result.PrometheusText.data());
  return Clock::now() - start;
}

Clock::duration decode(const std::vector<std::string>& bytes) {
  const auto start = Clock::now();
  for (const auto& b : bytes) {
    TolmAgentMetrics m;
    m.ParseFromString(b);
    benchmark::DoNotOptimize(m.timestamp());
  }
  return Clock::now() - start;
}

void BM_Aggregate(benchmark::State& state) {
  static const auto dir = directory();
  for (auto _ : state) aggregate(dir);
  state.SetItemsProcessed(state.iterations() * kAgents);
}
BENCHMARK(BM_Aggregate)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  static const auto bytes = encoded(directory());
  for (auto _ : state) decode(bytes);
  state.SetItemsProcessed(state.iterations() * kAgents);
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  base::testing::TempDir logs{"tolm-network-bench"};
  base::LogSetup setup;
  setup.dir = logs.path();
  setup.level = base::LogLevel::Info;
  setup.consoleLevel = base::LogLevel::Fatal;
  if (!base::setupLogging(setup)) return 1;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  // The goal: rounds of one aggregation against one decode of the same agents, the median ratio.
  const auto dir = directory();
  const auto bytes = encoded(dir);
  constexpr int kRounds = 7;
  std::vector<double> ratios;
  for (int i = 0; i < kRounds; ++i) {
    const double a = std::chrono::duration<double>(aggregate(dir)).count();
    const double d = std::chrono::duration<double>(decode(bytes)).count();
    ratios.push_back(a / d);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("%d agents, %d rounds; rounds' ratios from %.3f to %.3f\n", kAgents, kRounds, ratios.front(), ratios.back());
  std::printf("ratio: aggregate/decode = %.3f\n", ratios[ratios.size() / 2]);
  base::resetLoggingForTesting();
  return 0;
}
