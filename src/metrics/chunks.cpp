#include "src/metrics/chunks.h"

#include <cmath>

#include "src/metrics/latest_result.h"

namespace tolm::metrics {
namespace {

// Adds by compare-and-swap, retried until no other writer came in between.
void addDouble(std::atomic<double>& target, double delta) {
  double current = target.load();
  while (!target.compare_exchange_weak(current, current + delta)) {
  }
}

}  // namespace

void ChunkMetrics::LogFail(Seconds d) {
  failCount_.fetch_add(1);
  addDouble(totalDelay_, d.count());
}

void ChunkMetrics::LogSuccess(Seconds d, ChunkBytes size) {
  const auto latest = LatestTolmAgentSpeedTestResult();
  if (!latest) return;
  const double reference = 0.125 * latest->upload_speed();  // megabytes per second
  successCount_.fetch_add(1);
  addDouble(totalDelay_, d.count());
  // Written so that NaN in either operand counts no ratio.
  if (!(reference > 0) || !(d.count() > 0)) return;
  const double ratio = static_cast<double>(size.value) / d.count() / reference;
  if (ratio > 0.2) efficiencyOkCount_.fetch_add(1);
  addDouble(efficiency_, ratio);
}

ChunkMetrics& UploadChunkMetrics() {
  static auto* m = new ChunkMetrics();  // lives for the process
  return *m;
}

ChunkMetrics& DownloadChunkMetrics() {
  static auto* m = new ChunkMetrics();  // lives for the process
  return *m;
}

}  // namespace tolm::metrics
