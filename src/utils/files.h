// File and file-system helpers. They do not log. Safe from any thread; one File may be read by
// several threads at once (reads are positioned, the file offset is not shared).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace tolm::utils {

// The end of a file was reached before any byte was read.
inline const base::Error ErrEOF = base::Error::sentinel("EOF");

// An open file descriptor, closed on destruction. Movable.
class File {
 public:
  File() = default;
  explicit File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Opens `path` read-only.
base::Result<File> OpenInReadonly(const std::string& path);

// Reads up to `size` bytes at `offset` from the start of the file. Fewer bytes come back only at
// the end of the file; none at all (offset at or past the end, size > 0) is ErrEOF. A negative
// offset or size, or a read error, is an error.
base::Result<std::vector<uint8_t>> GetChunkContentAsBytes(const File& file, int64_t offset, int64_t size);

// The total size of every entry below `path` that is not a directory (symbolic links counted by
// their own size, never followed). The first error of the walk is returned.
base::Result<int64_t> GetDirSize(const std::string& path);

// Bytes available to unprivileged users on the file system that holds `path`.
base::Result<uint64_t> GetAvailableSpace(const std::string& path);

}  // namespace tolm::utils
