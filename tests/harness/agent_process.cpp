/*
 * Starts an agent as a child process, talks to it over its Unix socket and sees to its end. start
 * settles the home directory, environment and output files before spawning; waitUntilServing then
 * polls until an HTTP answer comes back or the child exits. wait is the one place that reaps the
 * child, and it stores the result in exitStatus_. stop and the destructor check that field first,
 * because a reaped pid may already belong to another process.
 */
#include "tests/harness/agent_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace harness {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Follows the shell convention: a child killed by SIGKILL (9) yields 137, while a normal exit with
// 3 yields 3.
int decodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

base::Result<HttpAnswer> unixHttpRequest(const std::string& socketPath, const std::string& method,
                                         const std::string& target, const std::map<std::string, std::string>& headers,
                                         const std::string& body) {
  sockaddr_un addr{};
  // The path needs room for its terminating null, so a length equal to the array size is already
  // too long.
  if (socketPath.size() >= sizeof(addr.sun_path)) return base::fail("socket path too long");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::fail(std::string("connect: ") + std::strerror(err));
  }
  // "Connection: close" makes the server end the stream after its answer, which is how the read
  // loop below knows it has everything.
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // One write may take only part of the request, so the loop goes on from where the last one
  // ended.
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = ::write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) {
      ::close(fd);
      return base::fail("write failed");
    }
    sent += size_t(n);
  }
  std::string raw;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) raw.append(buf, size_t(n));
  ::close(fd);
  auto end = raw.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters with the code at offset 9; anything shorter, or without the
  // blank line that ends the headers, is no answer.
  if (raw.size() < 12 || end == std::string::npos) return base::fail("no HTTP answer");
  HttpAnswer answer;
  answer.status = std::atoi(raw.substr(9, 3).c_str());
  answer.headers = raw.substr(0, end);
  answer.body = raw.substr(end + 4);
  return answer;
}

base::Result<std::unique_ptr<AgentProcess>> AgentProcess::start(AgentOptions options) {
  // Held by unique_ptr from the start: on an early error return the destructor removes a temporary
  // home, and pid_ is still -1, so nothing is killed.
  std::unique_ptr<AgentProcess> agent(new AgentProcess());
  if (options.binary.empty()) {
    const char* bin = std::getenv("TOLM_AGENT_BINARY");
    if (bin == nullptr) return base::fail("TOLM_AGENT_BINARY is not set");
    options.binary = bin;
  }
  if (options.home.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "tolm-agent-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) return base::fail("cannot make a temporary HOME");
    options.home = tmpl;
    agent->ownsHome_ = true;
  }
  agent->home_ = options.home;
  auto setDefault = [&](const std::string& name, const std::string& value) {
    if (!options.env.contains(name)) options.env[name] = value;
  };
  setDefault("HOME", options.home);
  setDefault("TOLM_API_SOCKET", options.home + "/agent.sock");
  setDefault("TOLM_EVENTS_SOCKET", options.home + "/events.sock");
  // Read back from the map, so the accessors name the sockets the child is given, whether default
  // or set by the caller.
  agent->restSocket_ = options.env["TOLM_API_SOCKET"];
  agent->eventSocket_ = options.env["TOLM_EVENTS_SOCKET"];
  // The child's output files go here, so a home passed in by the caller must already exist.
  agent->stdoutPath_ = options.home + "/agent.stdout";
  agent->stderrPath_ = options.home + "/agent.stderr";

  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // Split at the first '=', so values may contain more of them.
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Keeps this process's own TOLM_HOME from reaching the child; erased before the merge, so one
  // set in options.env survives.
  env.erase("TOLM_HOME");
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers refer into envStrings, which must therefore be complete by now and stay
  // unchanged until the spawn. The same holds for argStrings and argv.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings{options.binary};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Files rather than pipes: the child cannot block on a full pipe, and its output can be read
  // while it runs. Truncating drops the output of an earlier run in the same home.
  posix_spawn_file_actions_addopen(&actions, 1, agent->stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, agent->stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The child starts with no signal blocked and the default actions, whatever this process
  // blocks (a parent that waits for its stop signal with sigwait blocks SIGTERM).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The mask and the default actions take effect only with these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // posix_spawn does not search PATH, and it returns the error number itself instead of setting
  // errno.
  int rc = posix_spawn(&pid, options.binary.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::fail(std::string("spawn ") + options.binary + ": " + std::strerror(rc));
  agent->pid_ = pid;
  return agent;
}

AgentProcess::~AgentProcess() {
  // The child is killed and reaped before its home is removed, so it cannot write there meanwhile.
  if (pid_ > 0 && !exitStatus_) stop(SIGKILL);
  if (ownsHome_) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(home_, ec);
  }
}

std::optional<int> AgentProcess::wait(std::chrono::milliseconds timeout) {
  if (exitStatus_) return exitStatus_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    // A child can be reaped only once, hence the stored status. Polling comes before the deadline
    // check, so a timeout of 0 still makes one try.
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      exitStatus_ = decodeStatus(raw);
      return exitStatus_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int AgentProcess::stop(int signal, std::chrono::milliseconds timeout) {
  if (exitStatus_) return *exitStatus_;
  ::kill(pid_, signal);
  // If the signal has not ended the child within the timeout, SIGKILL follows; -1 means that it
  // could not be reaped even then.
  if (auto status = wait(timeout)) return *status;
  ::kill(pid_, SIGKILL);
  return wait(std::chrono::seconds(10)).value_or(-1);
}

base::Result<void> AgentProcess::waitUntilServing(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto answer = request("GET", "/health"); answer) return {};
    // Notices an agent that died during startup, so the caller gets its status and stderr at once
    // instead of waiting out the timeout.
    if (auto status = wait(std::chrono::milliseconds(0))) {
      return base::fail("agent exited with status " + std::to_string(*status) + "; stderr: " + stderrText());
    }
    if (std::chrono::steady_clock::now() >= deadline) return base::fail("agent did not serve in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool AgentProcess::waitForFile(const std::string& path, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Tests only that the path exists; the file may still be being written when this returns true.
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

base::Result<HttpAnswer> AgentProcess::request(const std::string& method, const std::string& target,
                                               const std::map<std::string, std::string>& headers,
                                               const std::string& body) const {
  return unixHttpRequest(restSocket_, method, target, headers, body);
}

// Both files are read afresh on each call, so a running child's output so far is visible and
// callers can poll it.
std::string AgentProcess::stdoutText() const { return readFile(stdoutPath_); }
std::string AgentProcess::stderrText() const { return readFile(stderrPath_); }

}  // namespace harness
