/*
 * Runs the process collector against a hand-made proc tree with known figures and then against the
 * real one. The first test writes each file the collector reads, compares all six families and
 * removes one file to see which figures go missing. The second can only check that live figures
 * are there and positive.
 */
#include "src/metrics/process_collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "lib/base/testing/files.h"
#include "src/metrics/registry.h"

namespace tolm::metrics {
namespace {

// Keeps the type beside the values, because a sample's number sits in a different member for a
// counter and for a gauge.
std::map<std::string, std::pair<prometheus::MetricType, std::vector<double>>> collected(const prometheus::Collectable& c) {
  std::map<std::string, std::pair<prometheus::MetricType, std::vector<double>>> out;
  for (const auto& f : c.Collect()) {
    auto& e = out[f.name];
    e.first = f.type;
    for (const auto& m : f.metric) e.second.push_back(f.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value);
  }
  return out;
}

TEST(ProcessCollector, ReadsTheProcFiles) {
  base::testing::TempDir root("proc");
  std::filesystem::create_directories(root.path() / "self/fd");
  // Opening the stream creates an empty file; four entries stand for four open descriptors.
  for (const char* fd : {"0", "1", "2", "7"}) std::ofstream(root.path() / "self/fd" / fd);
  // The command name holds a space and a parenthesis.
  std::string stat = "42 (tolm agent) S 1 42 42 0 -1 4194560 100 0 0 0 ";
  const long ticks = sysconf(_SC_CLK_TCK);
  // The times are multiples of the machine's own tick rate, so the results do not depend on it: 3
  // + 1 gives 4 seconds of CPU time, and 50 seconds after boot gives 1700000050.
  stat += std::to_string(3 * ticks) + " " + std::to_string(ticks) + " 0 0 20 0 12 0 " + std::to_string(50 * ticks) +
          " 123456789 1000 18446744073709551615\n";
  std::ofstream(root.path() / "self/stat") << stat;
  // The soft and hard limits differ, so reading the wrong column would give 524288 and not 1024.
  std::ofstream(root.path() / "self/limits") << "Limit                     Soft Limit           Hard Limit           Units\n"
                                                "Max open files            1024                 524288               files\n";
  std::ofstream(root.path() / "stat") << "cpu  1 2 3\nbtime 1700000000\n";

  const auto figures = collected(*processCollector(root.path().string()));
  using prometheus::MetricType;
  const std::map<std::string, std::pair<MetricType, std::vector<double>>> expected = {
      {"process_cpu_seconds_total", {MetricType::Counter, {4}}},
      {"process_max_fds", {MetricType::Gauge, {1024}}},
      {"process_open_fds", {MetricType::Gauge, {4}}},
      {"process_resident_memory_bytes", {MetricType::Gauge, {1000.0 * sysconf(_SC_PAGESIZE)}}},
      {"process_start_time_seconds", {MetricType::Gauge, {1700000050}}},
      {"process_virtual_memory_bytes", {MetricType::Gauge, {123456789}}},
  };
  EXPECT_EQ(figures, expected);

  // Files that cannot be read leave their figures out.
  std::filesystem::remove(root.path() / "self/stat");
  const auto partial = collected(*processCollector(root.path().string()));
  // The family is still listed, only without a value, so looking it up by name succeeds.
  EXPECT_TRUE(partial.at("process_cpu_seconds_total").second.empty());
  EXPECT_EQ(partial.at("process_max_fds").second, std::vector<double>{1024});
}

TEST(ProcessCollector, ThisProcessHasPlausibleFigures) {
  const auto figures = collected(*processCollector());
  for (const auto& [name, entry] : figures) {
    // Exactly one value per family means that each file could be read and parsed on this system.
    ASSERT_EQ(entry.second.size(), 1u) << name;
    EXPECT_GT(entry.second[0], 0) << name;
  }
  EXPECT_EQ(figures.size(), 6u);
}

}  // namespace
}  // namespace tolm::metrics
