/*
 * Picks a secret from a flag, a file or an environment variable and returns it as text or an
 * error. offeredSecret chooses the source and hands a file path to readSecretFile, which checks
 * the opened descriptor rather than the path, so the file it checks is the file it reads.
 */
#include "src/cmd/secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/base/format.h"

namespace tolm::cmd {

namespace {
// A token or credential is a line of text; a larger file is no secret file.
constexpr size_t kMaxSecretBytes = 4096;
}  // namespace

base::Result<std::string> readSecretFile(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, so it gets as far as the
  // regular-file check.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return base::fail(base::sprintf("cannot open the secret file %s: %s", path, std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::fail(base::sprintf("the secret file %s is not a regular file", path));
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return base::fail(base::sprintf("the secret file %s must belong to the agent's user", path));
  }
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return base::fail(base::sprintf("the secret file %s is open to other users (mode %s): make it 0600", path, mode));
  }
  std::string text;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return base::fail(base::sprintf("cannot read the secret file %s: %s", path, std::strerror(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Counted before trimming: 4096 bytes pass, and one more, even a final newline, is refused.
    if (text.size() > kMaxSecretBytes) {
      ::close(fd);
      return base::fail(base::sprintf("the secret file %s holds more than %d bytes", path, kMaxSecretBytes));
    }
  }
  ::close(fd);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
    text.pop_back();
  }
  return text;
}

base::Result<std::string> offeredSecret(const std::string& flag, const std::string& file, const char* variable) {
  std::string fromEnvironment;
  // Copied and unset before any source is chosen, so the variable goes even when the flag wins or
  // the file is refused.
  if (const char* v = std::getenv(variable)) fromEnvironment = v;
  ::unsetenv(variable);
  if (!flag.empty()) return flag;
  // A refused file ends the search with its error; the environment is no fallback.
  if (!file.empty()) return readSecretFile(file);
  return fromEnvironment;
}

}  // namespace tolm::cmd
