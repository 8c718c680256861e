// Chunk transfer counters: for the life of the process, how many chunk transfers succeeded or
// failed, how long they took and how their throughput compares with the upload speed of the
// latest speed test. Two instances: UploadChunkMetrics() (upload jobs) and
// DownloadChunkMetrics() (chunk downloads, which are compared with the upload speed too).
//
// Every field is atomic and only grows; there is no lock. A transfer's fields are updated one
// after another, so a reader may see a success counted before its duration is added.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tolm::metrics {

// The length of a chunk, in bytes. A type of its own so that a size and a duration cannot be
// passed in each other's place.
struct ChunkBytes {
  explicit constexpr ChunkBytes(uint64_t n) : value(n) {}
  uint64_t value;
};

using Seconds = std::chrono::duration<double>;

class ChunkMetrics {
 public:
  // One failed transfer of duration `d`: FailCount + 1, TotalDelay + d.
  void LogFail(Seconds d);
  // One successful transfer of `size` bytes in `d`. Counts nothing while there is no speed-test
  // result. Else SuccessCount + 1 and TotalDelay + d; and when the reference rate r (0.125 x the
  // upload speed, megabytes per second) and d are both above 0, the ratio size / d / r is added
  // to Efficiency, and EfficiencyOkCount grows by 1 when the ratio exceeds 0.2.
  void LogSuccess(Seconds d, ChunkBytes size);

  int64_t SuccessCount() const { return successCount_.load(); }
  int64_t FailCount() const { return failCount_.load(); }
  double TotalDelay() const { return totalDelay_.load(); }  // seconds
  double Efficiency() const { return efficiency_.load(); }
  int64_t EfficiencyOkCount() const { return efficiencyOkCount_.load(); }

 private:
  std::atomic<int64_t> successCount_{0};
  std::atomic<int64_t> failCount_{0};
  std::atomic<double> totalDelay_{0};
  std::atomic<double> efficiency_{0};
  std::atomic<int64_t> efficiencyOkCount_{0};
};

ChunkMetrics& UploadChunkMetrics();
ChunkMetrics& DownloadChunkMetrics();

}  // namespace tolm::metrics
