#include "src/metrics/chunk_metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "src/metrics/speedtest.h"

namespace tolm::metrics {
namespace {

TEST(ChunkMetrics, SuccessesCountOnlyOnceASpeedTestMeasuredTheUploadSpeed) {
  setLatestSpeedTestResultForTesting(nullptr);
  ChunkMetrics m;
  m.LogFail(0.5);
  m.LogSuccess(1.0, 1000);
  EXPECT_EQ(m.FailCount, 1);
  EXPECT_EQ(m.SuccessCount, 0);
  EXPECT_DOUBLE_EQ(m.TotalDelay, 0.5);

  auto result = std::make_shared<TolmAgentSpeedTestResult>();
  result->set_upload_speed(80);  // 10 MB/s
  setLatestSpeedTestResultForTesting(result);
  m.LogSuccess(2.0, 10);       // 5 B/s over 10 MB/s: a ratio of 0.5
  m.LogSuccess(4.0, 1);        // 0.025: not efficient
  m.LogSuccess(0.0, 1000);     // no duration: counted without a ratio
  EXPECT_EQ(m.SuccessCount, 3);
  EXPECT_EQ(m.EfficiencyOkCount, 1);
  EXPECT_DOUBLE_EQ(m.Efficiency, 0.525);
  EXPECT_DOUBLE_EQ(m.TotalDelay, 6.5);

  // The workers of several downloads add at once.
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < 8; ++t) {
      workers.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) m.LogFail(0.25);
      });
    }
  }
  EXPECT_EQ(m.FailCount, 8001);
  EXPECT_DOUBLE_EQ(m.TotalDelay, 6.5 + 2000.0);
  setLatestSpeedTestResultForTesting(nullptr);
  EXPECT_NE(&UploadChunkMetrics(), &DownloadChunkMetrics());
}

}  // namespace
}  // namespace tolm::metrics
