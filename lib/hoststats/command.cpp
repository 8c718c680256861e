/*
 * Starts a program with its output tied to a pipe, gathers what it writes, and turns every way it
 * can end into either the text or an error. The parent first gives up its write end, then
 * alternates between checking the context, polling and reading until end of file or a failure.
 * Once a child was started, both outcomes lead through the same waitpid, so it leaves no zombie.
 */
#include "lib/hoststats/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "lib/base/format.h"

extern char** environ;

namespace hoststats {
namespace {

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

base::Error exitError(int status) {
  if (WIFEXITED(status)) return base::Error(base::sprintf("exit status %d", WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) return base::Error(base::sprintf("signal: %s", ::strsignal(WTERMSIG(status))));
  return base::Error("command ended abnormally");
}

}  // namespace

base::Result<std::string> runCommand(const base::Context& ctx, const std::vector<std::string>& argv,
                                     const CommandOptions& options) {
  if (argv.empty()) return base::fail("no command given");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(base::sprintf("pipe: %s", std::strerror(errno)));
  Fd readEnd{fds[0]};
  Fd writeEnd{fds[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 lose O_CLOEXEC, so the program keeps descriptors 1 and 2 while the
  // pipe's original ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 1);
  if (options.mergeStderr) posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 2);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, which is why errno is not consulted below.
  const int spawned = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    if (spawned == ENOENT) {
      return base::fail(base::sprintf("exec: %q: executable file not found in $PATH", argv[0]));
    }
    return base::fail(base::sprintf("exec: %q: %s", argv[0], std::strerror(spawned)));
  }
  ::close(writeEnd.fd);
  // Keeps the destructor from closing the same number again. The parent's copy had to go, since
  // read reports end of file only when no writer is left.
  writeEnd.fd = -1;

  std::string out;
  std::optional<base::Error> failure;
  char buf[8192];
  for (;;) {
    if (ctx.done()) {
      failure = ctx.err().value_or(base::Error("context done"));
      break;
    }
    pollfd p{readEnd.fd, POLLIN, 0};
    // The 100 ms limit bounds how long a cancel can go unnoticed while the command is silent.
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      failure = base::Error(base::sprintf("poll: %s", std::strerror(errno)));
      break;
    }
    if (ready == 0) continue;
    const ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = base::Error(base::sprintf("read: %s", std::strerror(errno)));
      break;
    }
    if (n == 0) break;
    // Checked before appending: with a limit of 100 and 90 bytes held, 10 more pass and 11 fail.
    if (out.size() + static_cast<size_t>(n) > options.maxOutput) {
      failure = base::Error(base::sprintf("output of %s is larger than %d bytes", argv[0], options.maxOutput));
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  // The kill comes before the wait, which could otherwise block on a command that is still
  // running.
  if (failure) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Tested before the status, which would only tell of our own SIGKILL.
  if (failure) return std::unexpected(*failure);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(exitError(status));
  return out;
}

}  // namespace hoststats
