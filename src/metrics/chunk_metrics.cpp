/*
 * Adds chunk transfers to atomic totals, using a compare-and-swap loop for the floating-point
 * sums, and rates a success against the upload speed of the latest speed test.
 */
#include "src/metrics/chunk_metrics.h"

#include <cmath>

#include "src/metrics/speedtest.h"

namespace tolm::metrics {
namespace {

void addDouble(std::atomic<double>& value, double delta) {
  double current = value.load();
  while (!value.compare_exchange_weak(current, current + delta)) {
  }
}

}  // namespace

void ChunkMetrics::LogFail(double seconds) {
  FailCount.fetch_add(1);
  addDouble(TotalDelay, seconds);
}

void ChunkMetrics::LogSuccess(double seconds, int64_t size) {
  auto latest = LatestTolmAgentSpeedTestResult();
  if (!latest) return;
  const double rate = 0.125 * latest->upload_speed();
  SuccessCount.fetch_add(1);
  addDouble(TotalDelay, seconds);
  // The negated comparisons are also true for NaN, so such a rate or duration leaves the transfer
  // counted but without a ratio.
  if (!(rate > 0) || !(seconds > 0)) return;
  const double ratio = static_cast<double>(size) / seconds / rate;
  if (std::isnan(ratio)) return;
  if (ratio > 0.2) EfficiencyOkCount.fetch_add(1);
  addDouble(Efficiency, ratio);
}

ChunkMetrics& UploadChunkMetrics() {
  static ChunkMetrics metrics;
  return metrics;
}

ChunkMetrics& DownloadChunkMetrics() {
  static ChunkMetrics metrics;
  return metrics;
}

}  // namespace tolm::metrics
