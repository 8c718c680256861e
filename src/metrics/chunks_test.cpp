/*
 * Checks the chunk counters under chosen upload speeds: a success without a speed-test result
 * leaves no trace, a missing speed or duration gives a count but no ratio, and concurrent
 * additions all arrive. The speed-test result is shared by the whole process, so the fixture
 * clears it after each test.
 */
#include "src/metrics/chunks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <type_traits>
#include <vector>

#include "src/metrics/latest_result.h"

namespace tolm::metrics {
namespace {

// A size and a duration cannot take each other's place, nor can plain numbers.
static_assert(std::is_invocable_v<decltype(&ChunkMetrics::LogSuccess), ChunkMetrics&, Seconds, ChunkBytes>);
static_assert(!std::is_invocable_v<decltype(&ChunkMetrics::LogSuccess), ChunkMetrics&, ChunkBytes, Seconds>);
// Both parameter types take a plain number only through an explicit constructor, so the call has
// no implicit conversion to use.
static_assert(!std::is_invocable_v<decltype(&ChunkMetrics::LogSuccess), ChunkMetrics&, double, uint64_t>);

void useUploadSpeed(double mbps) {
  auto r = std::make_shared<TolmAgentSpeedTestResult>();
  r->set_upload_speed(mbps);
  setLatestSpeedTestResultForTesting(r);
}

class ChunkMetricsTest : public ::testing::Test {
 protected:
  void TearDown() override { setLatestSpeedTestResultForTesting(nullptr); }
};

TEST_F(ChunkMetricsTest, SuccessesCountOnlyOnceASpeedTestExists) {
  ChunkMetrics m;
  m.LogSuccess(Seconds(2), ChunkBytes(4'194'304));
  m.LogFail(Seconds(1.5));
  EXPECT_EQ(m.SuccessCount(), 0);
  EXPECT_EQ(m.FailCount(), 1);
  EXPECT_DOUBLE_EQ(m.TotalDelay(), 1.5);
  EXPECT_EQ(m.Efficiency(), 0);

  useUploadSpeed(80);  // reference 10 megabytes per second
  m.LogSuccess(Seconds(2), ChunkBytes(4'194'304));
  EXPECT_EQ(m.SuccessCount(), 1);
  EXPECT_DOUBLE_EQ(m.TotalDelay(), 3.5);
  // 4,194,304 bytes / 2 s / 10 = 209,715.2, which is above 0.2 and so counts as efficient too.
  EXPECT_DOUBLE_EQ(m.Efficiency(), 209'715.2);
  EXPECT_EQ(m.EfficiencyOkCount(), 1);
}

TEST_F(ChunkMetricsTest, NoRatioWithoutASpeedOrADuration) {
  struct Case {
    const char* name;
    double uploadSpeed, seconds;
    uint64_t bytes;
    double efficiency;
    int64_t ok;
  };
  const Case cases[] = {
      {"zero upload speed", 0, 2, 1000, 0, 0},
      {"zero duration", 80, 0, 1000, 0, 0},
      {"NaN duration", 80, NAN, 1000, 0, 0},
      {"ratio at most 0.2", 8, 1, 0, 0, 0},  // counted, but not as efficient
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useUploadSpeed(c.uploadSpeed);
    ChunkMetrics m;
    m.LogSuccess(Seconds(c.seconds), ChunkBytes(c.bytes));
    // The transfer itself counts in every case; only the ratio depends on speed and duration.
    EXPECT_EQ(m.SuccessCount(), 1);
    EXPECT_EQ(m.Efficiency(), c.efficiency);
    EXPECT_EQ(m.EfficiencyOkCount(), c.ok);
  }
}

TEST_F(ChunkMetricsTest, ConcurrentAdditionsLoseNothing) {
  useUploadSpeed(8);  // reference 1 megabyte per second: a ratio of `bytes` per second
  // The exact totals below hold because no other test here adds to this shared instance.
  ChunkMetrics& m = UploadChunkMetrics();
  EXPECT_NE(&m, &DownloadChunkMetrics());
  {
    // The threads are joined when the vector goes out of scope, before the totals are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) {
          m.LogSuccess(Seconds(0.5), ChunkBytes(1));
          m.LogFail(Seconds(0.25));
        }
      });
    }
  }
  EXPECT_EQ(m.SuccessCount(), 8000);
  EXPECT_EQ(m.FailCount(), 8000);
  // A round adds 0.5 + 0.25 seconds and a ratio of 1 / 0.5 / 1 = 2; binary floating point holds
  // these sums exactly, whatever the order.
  EXPECT_DOUBLE_EQ(m.TotalDelay(), 8000 * 0.75);
  EXPECT_DOUBLE_EQ(m.Efficiency(), 8000 * 2.0);
  EXPECT_EQ(m.EfficiencyOkCount(), 8000);
}

}  // namespace
}  // namespace tolm::metrics
