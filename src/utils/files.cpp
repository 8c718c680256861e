/*
 * Wraps POSIX and std::filesystem calls for reading files and measuring disk use, returning
 * failures as errors. OpenInReadonly hands out a File that owns its descriptor, and
 * GetChunkContentAsBytes borrows that File for positioned reads; the size and space queries work
 * from a path alone.
 */
#include "src/utils/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tolm::utils {
namespace {

base::Error osError(const char* op, const std::string& path, int err) {
  return base::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

}  // namespace

File& File::operator=(File&& o) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    // Ownership has passed on; otherwise both destructors would close the same descriptor.
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<File> OpenInReadonly(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::fail(osError("open", path, errno));
  return File(fd, path);
}

base::Result<std::vector<uint8_t>> GetChunkContentAsBytes(const File& file, int64_t offset, int64_t size) {
  if (offset < 0) return base::fail(osError("seek", file.path(), EINVAL));
  if (size < 0) return base::fail(osError("read", file.path(), EINVAL));
  std::vector<uint8_t> out(static_cast<size_t>(size));
  size_t got = 0;
  while (got < out.size()) {
    // pread may return less than asked, so the loop continues from what it has until the request
    // is filled or the file ends.
    const ssize_t n = ::pread(file.fd(), out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(osError("read", file.path(), errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // For a 100-byte file, offset 90 with size 20 returns 10 bytes, while offset 100 gives ErrEOF. A
  // size of 0 gives an empty result.
  if (got == 0 && size > 0) return base::fail(ErrEOF);
  out.resize(got);
  return out;
}

base::Result<int64_t> GetDirSize(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  int64_t total = 0;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::fail(osError("lstat", path, errno));
  if (!S_ISDIR(st.st_mode)) return static_cast<int64_t>(st.st_size);
  fs::recursive_directory_iterator it(path, fs::directory_options::none, ec);
  if (ec) return base::fail("open " + path + ": " + ec.message());
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return base::fail(ec.message());
    const std::string entry = it->path().string();
    if (::lstat(entry.c_str(), &st) != 0) return base::fail(osError("lstat", entry, errno));
    if (!S_ISDIR(st.st_mode)) total += st.st_size;
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so this check
  // keeps a broken-off walk from returning a partial total.
  if (ec) return base::fail(ec.message());
  return total;
}

base::Result<uint64_t> GetAvailableSpace(const std::string& path) {
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) return base::fail(osError("statfs", path, errno));
  return static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
}

}  // namespace tolm::utils
