// The upload job's checkpoint written: its JSON form key by key (the read key and the thumbnail's
// block key sealed under the local key), written whole to a temporary file beside it, synced and
// renamed over it. Its restore is in upload_checkpoint_restore.cpp.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "src/crypto/encoding.h"
#include "src/transfer/storage.h"
#include "src/transfer/upload_checkpoint_codec.h"
#include "src/transfer/upload_poller.h"

namespace tolm::transfer {
namespace {

using json = nlohmann::ordered_json;
using Time = std::chrono::system_clock::time_point;
using detail::formatTime;
using detail::metadataJson;
using detail::seal;

// Writes `text` to `path` whole: a temporary file beside it, synced, renamed over it.
base::Result<void> writeWhole(const std::string& path, const std::string& text) {
  // The name is fixed, so two writers of one path would overwrite each other's temporary file;
  // Save holds saveMu_ across this call.
  const std::string tmp = path + ".tmp";
  // O_TRUNC drops what an interrupted earlier write may have left, and 0600 keeps a newly created
  // file to its owner.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail("open " + tmp + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    // A write may take fewer bytes than asked: if 4096 of 10000 go through, the next call starts
    // at offset 4096 with 5904 left.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Copied first, because close and unlink may change errno.
      const std::string err = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::fail("write " + tmp + ": " + err);
    }
    done += size_t(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return base::fail("sync " + tmp);
  }
  // Replaces the old file in one step, so a reader finds either the old text or the new one whole.
  // It must follow the sync, or the name could point to data not yet on disk.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    return base::fail("rename " + tmp + ": " + err);
  }
  return base::ok();
}

}  // namespace

// A failure to seal a key or encode the metadata returns before Save writes, so the previous
// checkpoint stays as it was.
base::Result<std::string> UploadPoller::checkpointJson() {
  json j;
  std::lock_guard lock(taskMu_);
  (void)syncTaskMetadata();
  std::map<int64_t, workingChunkJob> act = active();
  std::map<int64_t, resultChunkJob> succ = successful();
  j["TaskId"] = TaskId;
  j["NumWorkers"] = NumWorkers;
  j["NumChunks"] = NumChunks;
  j["FilePath"] = FilePath;
  j["FileSize"] = FileSize;
  // A missing ModTime is written as the clock's epoch, while a missing ChangeTime leaves its key
  // out.
  j["ModTime"] = ModTime ? formatTime(*ModTime) : formatTime(Time{});
  if (ChangeTime) j["ChangeTime"] = formatTime(*ChangeTime);
  j["ChunkSize"] = ChunkSize;
  j["FailureCount"] = FailureCount.load();
  j["Runnable"] = Runnable.toJson();
  json jobs = json::object();
  // JSON keys are text, so index 3 becomes "3"; the ordered object keeps the map's numeric order,
  // with "2" ahead of "10".
  for (const auto& [w, a] : act) jobs[std::to_string(w)] = json{{"ChunkIdx", a.ChunkIdx}, {"ChunkFailureCount", a.ChunkFailureCount}};
  j["Active"] = json{{"ChunkJobs", jobs}};
  json results = json::object();
  for (const auto& [i, r] : succ) {
    results[std::to_string(i)] =
        json{{"ChunkIdx", r.ChunkIdx}, {"ChunkCID", r.ChunkCID}, {"ChunkMID", r.ChunkMID}, {"ChunkCidDescSize", r.ChunkCidDescSize}};
  }
  j["Successfull"] = json{{"ChunkResults", results}};
  auto sealedReadKey = seal(CipheredReadKey);
  if (!sealedReadKey) return std::unexpected(sealedReadKey.error());
  j["CipheredReadKey"] = crypto::base64Encode(*sealedReadKey);
  // Taken while taskMu_ is held; code that needs both must keep this order or risk a deadlock.
  std::shared_lock records(FileMetadata.mutableRecordsMutex.mu);
  auto meta = metadataJson(FileMetadata);
  records.unlock();
  if (!meta) return std::unexpected(meta.error());
  j["FileMetadata"] = *meta;
  json mids = json::object();
  for (const auto& [i, mid] : MidPerChunkIndex) mids[std::to_string(i)] = mid;
  j["MidPerChunkIndex"] = mids;
  json times = json::object();
  for (const auto& [label, c] : timers()) {
    times[label] = json{{"Label", c.Label}, {"Start", formatTime(c.Start)}, {"End", formatTime(c.End)},
                        {"Duration", int64_t(c.Duration.count())}};
  }
  j["UploadTime"] = times;
  j["IsLowChunkCount"] = IsLowChunkCount;
  std::string thumbKey;
  // The key's raw bytes are sealed, not its hex text, so a reader must undo hex, unseal, then
  // encode to hex again. With no key the entry stays an empty string.
  if (!thumbnail_.BlockKey.empty()) {
    auto raw = crypto::hexDecode(thumbnail_.BlockKey);
    if (!raw) return std::unexpected(raw.error());
    auto sealed = seal(*raw);
    if (!sealed) return std::unexpected(sealed.error());
    thumbKey = crypto::hexEncode(*sealed);
  }
  j["ThumbnailInfo"] = json{{"IsUploaded", thumbnail_.IsUploaded},
                            {"ThumbnailCID", thumbnail_.ThumbnailCID},
                            {"FileMid", thumbnail_.FileMid},
                            {"BlockKey", thumbKey}};
  return j.dump();
}

base::Result<void> UploadPoller::Save() {
  // Covers both the snapshot and the write, so an older snapshot cannot replace a newer one.
  std::lock_guard saving(saveMu_);
  startTimer({"SavingCheckpoints"});
  const std::string dir = dataLocation() + "/uploadpoller";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::fail("create " + dir + ": " + ec.message());
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  // taskMu_ is released when this returns, so the disk work below does not hold it.
  auto text = checkpointJson();
  if (!text) return std::unexpected(text.error());
  const std::string path = checkpointPath(TaskId);
  if (auto w = writeWhole(path, *text); !w) return w;
  log().Debug(ctx_, "UploadPoller Core Saving checkpoint file [ok]... ", path);
  // Runs after the JSON was built, so the file just written cannot include this call's effect on
  // the timer.
  cumulateTimer({"SavingCheckpoints"});
  return base::ok();
}

}  // namespace tolm::transfer
