// Cumulative counters of chunk transfers for the life of the process: one instance for the
// upload's chunk jobs, one for the download's chunk reads. Every field is atomic and only grows;
// the fields of one transfer are updated one after another, so a reader may see a success before
// its duration. Successes count only once a speed test has measured the upload speed (both
// instances compare with it); failures count from the start. Safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace tolm::metrics {

class ChunkMetrics {
 public:
  // One failed transfer that took `seconds`.
  void LogFail(double seconds);
  // One successful transfer of `size` bytes that took `seconds`; nothing is counted while no
  // speed-test result exists. The efficiency ratio is bytes per second over the measured upload
  // speed in megabytes per second.
  void LogSuccess(double seconds, int64_t size);

  std::atomic<int64_t> SuccessCount{0};
  std::atomic<int64_t> FailCount{0};
  std::atomic<double> TotalDelay{0};
  std::atomic<double> Efficiency{0};
  std::atomic<int64_t> EfficiencyOkCount{0};
};

// The two process-wide instances.
ChunkMetrics& UploadChunkMetrics();
ChunkMetrics& DownloadChunkMetrics();

}  // namespace tolm::metrics
