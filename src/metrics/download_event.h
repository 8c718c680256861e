// The outcome record of one file download: made and finished by the local API's download, its
// chunk and shard counters filled by the transfer engine during the read (atomic, so that the
// chunk readers of one download add to them at the same time; the rest is written by the
// download's own activity). Copies take a snapshot of every field.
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
  // The storage status during the read ("READY" or "READY_LIMITED"): written by the chunk
  // workers through setConnectivityMode, guarded by modeMu_; read directly only once the
  // download has ended.
  std::string ConnectivityMode;

  void setConnectivityMode(const std::string& mode) {
    std::lock_guard lock(modeMu_);
    ConnectivityMode = mode;
  }
  std::string connectivityMode() const {
    std::lock_guard lock(modeMu_);
    return ConnectivityMode;
  }

 private:
  mutable std::mutex modeMu_;
};

}  // namespace tolm::metrics
