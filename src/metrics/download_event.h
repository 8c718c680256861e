// The outcome record of one file download. The local API creates it and sets the size, times,
// success and failure reason; the transfer engine fills the extension, the chunk count and
// connectivity while it reads, and its chunk workers add to the shard and chunk counters at the
// same time (atomic). Sending it as an analytics event is not done here.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace tolm::metrics {

struct FileDownloadedEvent {
  int64_t SizeBytes = 0;
  std::string FileExtension;
  int64_t NbChunks = 0;
  std::atomic<int64_t> NbSuccessfulChunks{0};
  std::atomic<int64_t> NbTotalShards{0};
  std::atomic<int64_t> NbSuccessfulShards{0};
  int64_t TimeStart = 0;  // Unix seconds
  int64_t TimeEnd = 0;    // Unix seconds
  bool Success = false;
  std::string FailureReason;

  // "READY" or "READY_LIMITED", written by the chunk workers.
  void setConnectivityMode(const std::string& mode) {
    std::lock_guard lock(modeMu_);
    connectivityMode_ = mode;
  }
  std::string connectivityMode() const {
    std::lock_guard lock(modeMu_);
    return connectivityMode_;
  }

 private:
  mutable std::mutex modeMu_;
  std::string connectivityMode_;  // guarded by modeMu_
};

}  // namespace tolm::metrics
