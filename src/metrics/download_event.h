// The outcome record of one file download. The local API creates it and sets the size, times,
// success and failure reason; the transfer engine fills the extension, the chunk count and
// connectivity while it reads, and its chunk workers add to the shard and chunk counters at the
// same time (atomic; the connectivity mode under its own lock). Copies take a snapshot of every
// field, for the analytics event sent once the download is over.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace tolm::metrics {

struct FileDownloadedEvent {
  FileDownloadedEvent() = default;
  FileDownloadedEvent(const FileDownloadedEvent& o) { *this = o; }
  FileDownloadedEvent& operator=(const FileDownloadedEvent& o) {
    if (this == &o) return *this;
    SizeBytes = o.SizeBytes;
    FileExtension = o.FileExtension;
    NbChunks = o.NbChunks;
    NbSuccessfulChunks = o.NbSuccessfulChunks.load();
    NbTotalShards = o.NbTotalShards.load();
    NbSuccessfulShards = o.NbSuccessfulShards.load();
    TimeStart = o.TimeStart;
    TimeEnd = o.TimeEnd;
    Success = o.Success;
    FailureReason = o.FailureReason;
    setConnectivityMode(o.connectivityMode());
    return *this;
  }

  int64_t SizeBytes = 0;  // bytes returned, set on success
  std::string FileExtension;
  int64_t NbChunks = 0;
  std::atomic<int64_t> NbSuccessfulChunks{0};
  std::atomic<int64_t> NbTotalShards{0};
  std::atomic<int64_t> NbSuccessfulShards{0};
  int64_t TimeStart = 0;  // Unix seconds
  int64_t TimeEnd = 0;    // Unix seconds
  bool Success = false;
  std::string FailureReason;

  // "READY" or "READY_LIMITED" (the storage status during the read), written by the chunk workers.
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
