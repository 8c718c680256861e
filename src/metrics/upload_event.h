// The outcome record of one upload task, filled by the transfer engine while the task runs and
// kept (encoded) in the task's working state. The shard and chunk counters are atomic, so that the
// chunk workers of one upload add to them at the same time; the rest is written by the upload's
// own activity. Copies take a snapshot of every field. Sending it as an analytics event is not
// done here.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace tolm::metrics {

using ChunkStrategy = std::string;
inline constexpr std::string_view ChunkStrategyStatic = "static";

struct FileUploadEvent {
  FileUploadEvent() = default;
  FileUploadEvent(const FileUploadEvent& other);
  FileUploadEvent& operator=(const FileUploadEvent& other);

  std::string TaskID;
  int64_t SizeBytes = 0;
  std::string FileExtension;
  ChunkStrategy Strategy;
  std::atomic<int64_t> NbDataShards{0};
  std::atomic<int64_t> NbParityShards{0};
  std::atomic<int64_t> NbDataShardsUploaded{0};
  std::atomic<int64_t> NbParityShardsUploaded{0};
  std::atomic<int64_t> NbChunks{0};
  std::atomic<int64_t> NbChunksUploaded{0};
  std::atomic<int64_t> SuccessfulShardPins{0};
  int64_t TimeStart = 0;  // Unix seconds
  int64_t TimeEnd = 0;    // Unix seconds
  bool Success = false;
  std::atomic<int64_t> TotalNumberOfProxiedBlocks{0};
  std::atomic<int64_t> TotalNumberOfBlocks{0};
  std::string FailureReason;
  std::string ConnectivityMode;  // "READY" or "READY_LIMITED"

  // Seconds spent per labelled step.
  void addTimeProfiling(const std::string& label, double seconds);
  std::map<std::string, double> timeProfiling() const;

  bool operator==(const FileUploadEvent& other) const;

 private:
  mutable std::mutex profilingMu_;
  std::map<std::string, double> timeProfiling_;  // guarded by profilingMu_
};

// One MessagePack map keyed by the field names (TimeProfiling included), and back: names not
// known are skipped, nil counts as missing, a value of the wrong type is an error.
std::vector<uint8_t> encodeFileUploadEvent(const FileUploadEvent& event);
base::Result<FileUploadEvent> decodeFileUploadEvent(std::span<const uint8_t> bytes);

}  // namespace tolm::metrics
