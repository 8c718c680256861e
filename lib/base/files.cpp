#include "lib/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/base/format.h"
#include "lib/base/memory.h"

namespace base {

Error fileError(std::string_view op, std::string_view path, int err) {
  return Error(sprintf("%s %s: %s", op, path, std::strerror(err)));
}

namespace {

// The bytes left from fd's offset when it is a regular file; 0 when unknown.
size_t expectedSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return 0;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  return at >= 0 && at < st.st_size ? static_cast<size_t>(st.st_size - at) : 0;
}

// Reads to the end of fd into out, which holds at least one byte of room; out ends at what was read.
Result<void> readToEnd(int fd, std::string_view path, std::vector<uint8_t>& out) {
  size_t have = 0;
  for (;;) {
    if (have == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fileError("read", path, errno));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out.resize(have);
  return ok();
}

}  // namespace

Result<std::vector<uint8_t>> readAll(int fd, std::string_view path) {
  // One byte more than expected, so that the end of the file shows without another allocation.
  // A large file is read into one of the thread's kept buffers where it keeps them (memory.h).
  std::vector<uint8_t> out = largeBuffer(expectedSize(fd) + 1);
  if (auto r = readToEnd(fd, path, out); !r) return std::unexpected(r.error());
  return out;
}

Result<void> readAllInto(int fd, std::string_view path, std::vector<uint8_t>& out) {
  out.resize(expectedSize(fd) + 1);
  return readToEnd(fd, path, out);
}

Result<std::vector<uint8_t>> readFileBytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fileError("open", path, errno));
  auto bytes = readAll(fd, path);
  ::close(fd);
  return bytes;
}

}  // namespace base
