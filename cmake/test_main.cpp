// The main of every test binary: GoogleTest and GoogleMock with a watchdog that turns a hang into
// a fast failure with a clue.
//
// A test case that runs longer than TOLM_TEST_CASE_TIMEOUT seconds (120 unless set), or a binary
// that has used four fifths of its ctest timeout (TOLM_TEST_TIMEOUT seconds, set by the build),
// is taken as hung. The watchdog then prints which test is running and for how long, the stacks
// of every thread (through gdb when it can attach; otherwise each thread's return addresses from
// a signal handler), and aborts, well before ctest would kill the binary without a word.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

std::optional<seconds> secondsFromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n <= 0) return std::nullopt;
  return seconds(n);
}

void say(const std::string& text) {
  std::fflush(stdout);
  std::string line = "[ WATCHDOG ] " + text + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

// ---- The processes a hung binary started (agents, networks, fakes) would outlive its abort and
// load the machine for the tests after it, so the watchdog kills all of them before it aborts.

// The parent of every process, read from /proc/<pid>/stat.
std::vector<std::pair<pid_t, pid_t>> processParents() {
  std::vector<std::pair<pid_t, pid_t>> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::string path = std::string("/proc/") + e->d_name + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so read after the last ')'.
    const char* close = std::strrchr(buf, ')');
    if (!close) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(close + 1, " %c %ld", &state, &ppid) == 2) out.emplace_back(static_cast<pid_t>(pid), static_cast<pid_t>(ppid));
  }
  ::closedir(proc);
  return out;
}

int killDescendants() {
  const auto parents = processParents();
  std::vector<pid_t> found{::getpid()};
  for (size_t i = 0; i < found.size(); ++i) {
    for (const auto& [pid, ppid] : parents) {
      if (ppid == found[i]) found.push_back(pid);
    }
  }
  for (size_t i = 1; i < found.size(); ++i) ::kill(found[i], SIGKILL);
  return static_cast<int>(found.size()) - 1;
}

// ---- Stacks without gdb: every thread prints its own return addresses from a signal handler.

std::atomic<int> dumped{0};

void dumpOwnStack(int) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char head[64];
  int len = std::snprintf(head, sizeof head, "--- thread %ld\n", long(::syscall(SYS_gettid)));
  [[maybe_unused]] auto w = ::write(STDERR_FILENO, head, size_t(len));
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  dumped.fetch_add(1);
}

void dumpStacksBySignal() {
  const int sig = SIGRTMIN + 5;
  struct sigaction sa {};
  sa.sa_handler = dumpOwnStack;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return;
  std::vector<long> tids;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') tids.push_back(std::strtol(e->d_name, nullptr, 10));
  }
  ::closedir(dir);
  for (long tid : tids) {
    int before = dumped.load();
    if (::syscall(SYS_tgkill, ::getpid(), tid, sig) != 0) continue;
    // One thread at a time, so that the stacks do not interleave; a thread that cannot take
    // the signal within a second is skipped.
    for (int i = 0; i < 100 && dumped.load() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// ---- Stacks through gdb, attached to this process.

bool dumpStacksWithGdb() {
  // Lets a debugger that is not our parent attach where the kernel restricts ptrace.
  ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  std::string pid = std::to_string(::getpid());
  std::vector<std::string> args = {"gdb", "-p", pid, "-batch", "-nx", "-q",
                                   "-ex", "set pagination off", "-ex", "set print frame-arguments none",
                                   "-ex", "thread apply all bt 40"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, STDERR_FILENO, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t child = 0;
  int rc = ::posix_spawnp(&child, "gdb", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  const auto giveUp = Clock::now() + seconds(90);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (r < 0) return false;
    if (Clock::now() > giveUp) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// ---- The watchdog.

class Watchdog : public ::testing::EmptyTestEventListener {
 public:
  Watchdog(seconds caseLimit, std::optional<seconds> binaryLimit)
      : caseLimit_(caseLimit), started_(Clock::now()) {
    if (binaryLimit) binaryDeadline_ = started_ + *binaryLimit * 4 / 5;
    thread_ = std::thread([this] { run(); });
  }
  ~Watchdog() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void OnTestStart(const ::testing::TestInfo& info) override {
    std::lock_guard lock(mu_);
    running_ = std::string(info.test_suite_name()) + "." + info.name();
    caseStarted_ = Clock::now();
    cv_.notify_all();
  }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    std::lock_guard lock(mu_);
    last_ = std::string(info.test_suite_name()) + "." + info.name();
    running_.reset();
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      std::optional<Clock::time_point> deadline = binaryDeadline_;
      if (running_) deadline = std::min(deadline.value_or(Clock::time_point::max()), caseStarted_ + caseLimit_);
      if (stopped_) return;
      if (!deadline) {
        cv_.wait(lock);
        continue;
      }
      if (Clock::now() < *deadline) {
        cv_.wait_until(lock, *deadline);
        continue;
      }
      fire(lock);
    }
  }

  [[noreturn]] void fire(std::unique_lock<std::mutex>& lock) {
    auto now = Clock::now();
    std::string what;
    if (running_) {
      auto ran = std::chrono::duration_cast<seconds>(now - caseStarted_).count();
      what = running_.value() + " has run for " + std::to_string(ran) + " s";
    } else {
      what = "no test is running (" + (last_ ? "the last to end was " + *last_ : std::string("none has started")) + ")";
    }
    auto total = std::chrono::duration_cast<seconds>(now - started_).count();
    lock.unlock();
    say(what + "; the binary has run for " + std::to_string(total) + " s (limits: " +
        std::to_string(caseLimit_.count()) + " s a test case, TOLM_TEST_CASE_TIMEOUT; four fifths of" +
        " TOLM_TEST_TIMEOUT for the binary). Taken as hung. Stacks of every thread follow.");
    if (!dumpStacksWithGdb()) {
      say("gdb could not attach; return addresses of each thread instead:");
      dumpStacksBySignal();
    }
    const int killed = killDescendants();
    if (killed > 0) say("killed " + std::to_string(killed) + " processes the binary had started");
    say("aborting the hung test binary");
    std::abort();
  }

  const seconds caseLimit_;
  const Clock::time_point started_;
  std::optional<Clock::time_point> binaryDeadline_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> running_;  // guarded by mu_
  Clock::time_point caseStarted_;       // guarded by mu_
  std::optional<std::string> last_;     // guarded by mu_
  bool stopped_ = false;                // guarded by mu_
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  // The watchdog is a second thread in every test binary, so death tests re-run the binary
  // instead of forking a copy of a threaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::testing::InitGoogleMock(&argc, argv);
  // backtrace() loads its unwinder on first use, which a signal handler must not do.
  void* warm[1];
  ::backtrace(warm, 1);
  auto caseLimit = secondsFromEnv("TOLM_TEST_CASE_TIMEOUT").value_or(seconds(120));
  // Owned by GoogleTest's listener list once appended; released before exit so that the
  // watchdog thread is joined while the listener list still exists.
  auto* watchdog = new Watchdog(caseLimit, secondsFromEnv("TOLM_TEST_TIMEOUT"));
  auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
  listeners.Append(watchdog);
  int rc = RUN_ALL_TESTS();
  delete listeners.Release(watchdog);
  return rc;
}
