// The upload job's file: opened and checked (a regular file, its size within MaxFileSize, the
// room the user has, for a checkpointed run its modification and change times as saved), its
// chunks read side by side under the file lock, and the last look that it did not change before
// its records make the upload visible.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "lib/base/format.h"
#include "lib/base/memory.h"
#include "src/contentnode/contribution/contribution.h"
#include "src/transfer/storage.h"
#include "src/transfer/upload_poller.h"

namespace tolm::transfer {

// ---- the file ----

base::Result<int64_t> UploadPoller::openFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    log().Error(ctx_, "UploadPoller Core checking file error:", std::string(std::strerror(errno)));
    return std::unexpected(task::ErrFileError);
  }
  if (!S_ISREG(st.st_mode)) {
    // A FIFO or a device would hang or never end the reads.
    log().Error(ctx_, "UploadPoller Core checking file error:", path, " is not a regular file");
    return std::unexpected(task::ErrFileError);
  }
  // Cut to the clock's tick by the same conversion as in checkFileUnchanged, so the value kept in
  // ModTime compares equal there while the file is untouched.
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // A ModTime already set is the one the earlier chunks were read under. On a mismatch the
  // checkpoint goes too, or a later run would join chunks of the old content to chunks of the new.
  if (ModTime && *ModTime != mtime) {
    log().Infof(ctx_, "UploadPoller Core dropping the checkpoint of task %s: the modification time of %s changed since it was saved",
                TaskId, path);
    std::error_code ec;
    std::filesystem::remove(checkpointPath(TaskId), ec);
    return base::fail(base::sprintf(
        "modified datetimes are different between actual file datetime and recorded save file datetime %v != %v",
        std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count(),
        std::chrono::duration_cast<std::chrono::nanoseconds>(ModTime->time_since_epoch()).count()));
  }
  if (!ModTime) ModTime = mtime;
  const auto ctime = changeTimeOf(st);
  // The change time also moves when the mode or the link count changes, so a chmod between two
  // runs is enough to drop the checkpoint.
  if (ChangeTime && *ChangeTime != ctime) {
    log().Infof(ctx_, "UploadPoller Core dropping the checkpoint of task %s: %s was changed since it was saved", TaskId, path);
    std::error_code ec;
    std::filesystem::remove(checkpointPath(TaskId), ec);
    return std::unexpected(ErrFileChanged);
  }
  if (!ChangeTime) ChangeTime = ctime;
  const int64_t size = int64_t(st.st_size);
  if (size > MaxFileSize) return std::unexpected(task::ErrFileSizeTooLarge);
  {
    // Exclusive against the shared lock retrieveChunkContent holds across its reads: a descriptor
    // closed under a reader could have its number reused for another file.
    std::lock_guard lock(fileMu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return base::fail("open " + path + ": " + std::strerror(errno));
    struct stat opened {};
    // Taken from the descriptor, not the path: they identify the file the chunks are read from,
    // which checkFileUnchanged compares with what the path leads to later.
    if (::fstat(fd_, &opened) == 0) {
      fileDev_ = opened.st_dev;
      fileIno_ = opened.st_ino;
    }
  }
  int64_t needed = size;
  bool update = false;
  std::string fileMid;
  {
    std::lock_guard lock(taskMu_);
    update = FileMetadata.IsUpdate;
    fileMid = FileMetadata.FileMid;
  }
  if (update) {
    auto current = mutablelayer::GetMutableRecord(ctx_, fileMid, CipheredReadKey);
    if (!current) {
      log().Error(ctx_, "UploadPoller Core cannot read the record of the updated file: ", current.error());
      return std::unexpected(current.error());
    }
    // An update needs room for its growth alone: 10,000 bytes that become 12,000 ask for 2,000. A
    // file that shrinks gives a negative number and skips the space check, whose unsigned cast
    // would make it huge.
    needed = size - current->Size;
  }
  if (needed > 0 && !contribution::UserCanUpload(ctx_, uint64_t(needed))) return std::unexpected(task::ErrNotEnoughSpace);
  return size;
}

// Any stat failure counts as gone, a directory that can no longer be searched as well as a deleted
// file. Launch asks before the chunks and on both sides of the aggregation.
bool UploadPoller::fileGone() {
  struct stat st {};
  if (::stat(FilePath.c_str(), &st) == 0) return false;
  log().Error(ctx_, "UploadPoller Core checking file error:", std::string(std::strerror(errno)));
  return true;
}

// Reads up to ChunkSize bytes at the offset. pread leaves the shared file position alone, so lanes
// can read side by side on one descriptor. With 75,497,471 bytes in chunks of 18,874,367, the
// fifth chunk starts at 75,497,468 and returns 3 bytes.
base::Result<std::vector<uint8_t>> UploadPoller::retrieveChunkContent(int64_t offset) {
  std::vector<uint8_t> out = base::largeBuffer(size_t(std::max<int64_t>(ChunkSize, 0)));
  size_t got = 0;
  {
    std::shared_lock lock(fileMu_);
    if (fd_ < 0) return base::fail("the file is not open");
    while (got < out.size()) {
      const ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, off_t(offset + int64_t(got)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::fail(std::string("read: ") + std::strerror(errno));
      }
      if (n == 0) break;
      got += size_t(n);
    }
  }
  // Checked after the read: a write before or during it shows in the size or modification time.
  if (auto unchanged = checkFileUnchanged(); !unchanged) return std::unexpected(unchanged.error());
  out.resize(got);
  if (got == 0) return base::fail("EOF");
  return out;
}

// Compares the path's file with what openFile recorded; the first difference found becomes the
// logged reason. The result is ErrFileChanged, which processJob answers by stopping the whole run
// instead of retrying the chunk.
base::Result<void> UploadPoller::checkFileUnchanged() {
  dev_t dev = 0;
  ino_t ino = 0;
  {
    std::shared_lock lock(fileMu_);
    if (fd_ < 0) return base::ok();  // nothing was read from a file
    dev = fileDev_;
    ino = fileIno_;
  }
  struct stat st {};
  if (::stat(FilePath.c_str(), &st) != 0) {
    log().Error(ctx_, "UploadPoller Core checking file error:", std::string(std::strerror(errno)));
    return std::unexpected(task::ErrFileError);
  }
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  std::string why;
  // A program that saves by renaming a new file over the old one leaves the descriptor on the old
  // content; the device and inode show it even when size and times match.
  if (st.st_dev != dev || st.st_ino != ino) {
    why = "another file now has its path";
  } else if (int64_t(st.st_size) != FileSize) {
    why = base::sprintf("its size went from %d to %d bytes", FileSize, int64_t(st.st_size));
  } else if (ModTime && mtime != *ModTime) {
    why = "its modification time changed";
  } else if (ChangeTime && changeTimeOf(st) != *ChangeTime) {
    // A same-size rewrite whose modification time was put back.
    why = "its change time moved";
  }
  if (why.empty()) return base::ok();
  log().Errorf(ctx_, "UploadPoller Core the file %s changed during its upload (%s): the upload stops", FilePath, why);
  return std::unexpected(ErrFileChanged);
}

}  // namespace tolm::transfer
