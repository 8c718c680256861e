/*
 * Replaces a leftover socket at a path with a new listening one, checking path lengths and
 * removing the temporary names on failure.
 */
#include "lib/base/unix_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "lib/base/format.h"

namespace base {

Result<int> listenUnixSocket(const std::string& path) {
  sockaddr_un addr{};
  // sun_path must also hold the closing zero byte, hence >= rather than >.
  if (path.size() >= sizeof(addr.sun_path)) return fail("socket path too long: " + path);
  struct stat st {};
  // lstat doesn't follow links, so a symbolic link here is refused even if it leads to a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return fail(sprintf("%s exists and is not a socket; refusing to replace it", path));
    }
    ::unlink(path.c_str());
  }
  // Bind inside a private directory, restrict the socket, then move it into place: the socket is
  // never reachable with wider rights than 0600.
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) parent = ".";
  // Made beside the target so that the final rename stays within one file system, as rename
  // requires.
  std::string dir = (parent / ".tolm-sock-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return fail(sprintf("create %s: %s", dir, std::strerror(errno)));
  const std::string tmpPath = dir + "/s";
  auto cleanup = [&] {
    ::unlink(tmpPath.c_str());
    ::rmdir(dir.c_str());
  };
  // The temporary path can be longer than the requested one: /run/a.sock has 11 bytes, its
  // temporary name under /run has 24.
  if (tmpPath.size() >= sizeof(addr.sun_path)) {
    cleanup();
    return fail("socket path too long: " + tmpPath);
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    cleanup();
    return fail(sprintf("socket: %s", std::strerror(errno)));
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, tmpPath.c_str(), tmpPath.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::chmod(tmpPath.c_str(), 0600) != 0 ||
      ::listen(fd, 128) != 0 || ::rename(tmpPath.c_str(), path.c_str()) != 0) {
    // The message is built first because close and the cleanup may change errno.
    auto err = Error(sprintf("listen unix %s: %s", path, std::strerror(errno)));
    ::close(fd);
    cleanup();
    return std::unexpected(err);
  }
  ::rmdir(dir.c_str());
  return fd;
}

}  // namespace base
