/*
 * Routes log messages from named loggers to a set of outputs, by default stderr alone and after
 * setupLogging a rotating file plus a console. Logger::write checks the logger's own level, takes
 * a snapshot of the outputs from the registry and hands the message to each output whose level
 * allows it. The file sink writes on the caller's thread, while a worker thread of its own prunes
 * and compresses rotated files. The registry lock covers only lookups and swaps, never the writing
 * itself. Panic and Fatal end in an exception or process exit after the outputs have been tried.
 */
#include "lib/base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "lib/base/clock.h"

namespace base {

namespace {

// Indexed by the numeric value of LogLevel, so the order must match the enum.
constexpr std::string_view kLevelNames[] = {"DEBUG", "INFO", "WARN", "ERROR", "DPANIC", "PANIC", "FATAL"};

// Our seven levels ride on spdlog's seven level values, in order.
spdlog::level::level_enum toSpd(LogLevel l) { return static_cast<spdlog::level::level_enum>(static_cast<int>(l)); }
LogLevel fromSpd(spdlog::level::level_enum l) { return static_cast<LogLevel>(static_cast<int>(l)); }

// "dir/file.cpp" of a source path.
std::string_view callerPath(std::string_view file) {
  // Keeps the last directory and the file: "/src/lib/base/log.cpp" gives "base/log.cpp". A path
  // with fewer than two slashes, or whose only slash comes first, is returned whole.
  size_t last = file.rfind('/');
  if (last == std::string_view::npos || last == 0) return file;
  size_t prev = file.rfind('/', last - 1);
  return prev == std::string_view::npos ? file : file.substr(prev + 1);
}

void appendLocalTime(spdlog::memory_buf_t& dest, std::chrono::system_clock::time_point t) {
  auto sinceEpoch = t.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - secs).count();
  // duration_cast rounds toward zero, so times before 1970 give a negative remainder. At -1.25 s,
  // secs is -1 and ms is -250, which become -2 and 750.
  if (ms < 0) {
    ms += 1000;
    secs -= std::chrono::seconds(1);
  }
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  // strftime has no milliseconds, so they are put in by hand between the seconds and the zone
  // offset.
  int n2 = std::snprintf(buf + n, sizeof(buf) - n, ".%03d", static_cast<int>(ms));
  n += static_cast<size_t>(n2);
  n += std::strftime(buf + n, sizeof(buf) - n, "%z", &tm);
  dest.append(buf, buf + n);
}

// time TAB LEVEL TAB name TAB dir/file:line TAB message LF
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    appendLocalTime(dest, msg.time);
    dest.push_back('\t');
    auto name = levelName(fromSpd(msg.level));
    dest.append(name.data(), name.data() + name.size());
    dest.push_back('\t');
    dest.append(msg.logger_name.data(), msg.logger_name.data() + msg.logger_name.size());
    dest.push_back('\t');
    // Without a source location the column is left empty but its tabs stay, so the number of
    // columns does not change.
    if (msg.source.filename != nullptr) {
      auto file = callerPath(msg.source.filename);
      dest.append(file.data(), file.data() + file.size());
      dest.push_back(':');
      auto line = std::to_string(msg.source.line);
      dest.append(line.data(), line.data() + line.size());
    }
    dest.push_back('\t');
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

using ConsoleSink = spdlog::sinks::stdout_sink_base<spdlog::details::console_mutex>;

// ----- the rotating, compressing file -----

constexpr std::string_view kTimeFormatExample = "2006-01-02T15-04-05.000";

// Gives a fixed-width UTC stamp for file names. Rounding down keeps the milliseconds within 0 to
// 999, and UTC avoids the repeated hour when daylight saving ends.
std::string backupTimeText(WallTime t) {
  auto sinceEpoch = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H-%M-%S", &tm);
  std::snprintf(buf + n, sizeof(buf) - n, ".%03d", static_cast<int>(ms));
  return buf;
}

// Reads back what backupTimeText wrote. The length must match the example's 23 characters and all
// seven numbers must be found; otherwise the caller treats the file as not its own.
std::optional<WallTime> parseBackupTime(std::string_view s) {
  if (s.size() != kTimeFormatExample.size()) return std::nullopt;
  std::tm tm{};
  int ms = 0;
  std::string text(s);
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC, matching gmtime_r in backupTimeText; mktime would shift the
  // result by the local offset.
  std::time_t tt = timegm(&tm);
  return WallTime(std::chrono::seconds(tt)) + std::chrono::milliseconds(ms);
}

// Compresses src into a temporary file, renames that to dst and only then deletes src. A failure
// leaves src in place for a later maintenance pass, and dst never holds partial data. The ".tmp"
// ending keeps maintain() from taking an unfinished file for a backup.
Result<void> gzipFile(const std::filesystem::path& src, const std::filesystem::path& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(sprintf("open %s: %s", src.string(), std::strerror(errno)));
  std::string tmp = dst.string() + ".tmp";
  gzFile out = gzopen(tmp.c_str(), "wb6");
  if (out == nullptr) {
    ::close(in);
    return fail(sprintf("create %s", tmp));
  }
  ::chmod(tmp.c_str(), 0600);
  std::vector<char> buf(1 << 16);
  bool good = true;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      good = false;
      break;
    }
    if (n == 0) break;
    if (gzwrite(out, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      good = false;
      break;
    }
  }
  ::close(in);
  // Closing writes out the remaining compressed data and the trailer, so a full disk may show up
  // only here.
  if (gzclose(out) != Z_OK) good = false;
  if (!good) {
    ::unlink(tmp.c_str());
    return fail(sprintf("compress %s", src.string()));
  }
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return fail(sprintf("rename %s: %s", tmp, std::strerror(errno)));
  }
  ::unlink(src.c_str());
  return ok();
}

// Appends to agent.log and moves it aside when it would grow past the limit. The base class's
// mutex_ guards the open file and workMu_ guards the worker's flags. Callers may take workMu_
// while holding mutex_; the worker never takes mutex_, so the two cannot deadlock.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(std::filesystem::path dir, uint64_t maxBytes, int maxAgeDays, int maxBackups)
      : dir_(std::move(dir)), maxBytes_(maxBytes), maxAgeDays_(maxAgeDays), maxBackups_(maxBackups) {
    // Started in the constructor body, when every member the thread uses has been initialised.
    worker_ = std::jthread([this](std::stop_token st) { maintenanceLoop(st); });
  }
  ~RotatingFileSink() override {
    worker_.request_stop();
    {
      // Taking the lock makes sure the worker is not between testing its condition and going to
      // sleep, where it would miss this wake-up.
      std::lock_guard lk(workMu_);
      workCv_.notify_all();
    }
    worker_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  Result<void> open() {
    std::lock_guard lk(mutex_);
    auto r = openLocked();
    // Asked for even when opening failed, so backups left by an earlier run are pruned and
    // compressed at startup.
    requestMaintenance();
    return r;
  }

  void waitIdle() {
    std::unique_lock lk(workMu_);
    // Both flags are needed: pending_ is a pass not yet begun, busy_ one now running.
    idleCv_.wait(lk, [&] { return !pending_ && !busy_; });
  }

 protected:
  // Called by base_sink with mutex_ held, so the Locked helpers can be used directly.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // A file that could not be opened is tried again at each message; until that works, messages
    // to this sink are dropped.
    if (fd_ < 0 && !openLocked()) return;
    // With a limit of 1000, 850 bytes plus a 150-byte line still fits, while 900 plus 150 rotates
    // first. A line longer than the limit goes into an empty file instead of causing a rotation
    // with nothing to move.
    if (size_ > 0 && size_ + buf.size() > maxBytes_) rotateLocked();
    // Rotation closes the old file and may fail to open the new one.
    if (fd_ < 0) return;
    const char* p = buf.data();
    size_t left = buf.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
      size_ += static_cast<uint64_t>(n);
    }
  }
  // Nothing to do: lines go straight to write(), with no buffer kept in the process.
  void flush_() override {}

 private:
  std::filesystem::path current() const { return dir_ / "agent.log"; }

  Result<void> openLocked() {
    std::error_code ec;
    if (!std::filesystem::exists(dir_, ec)) {
      std::filesystem::create_directories(dir_, ec);
      ::chmod(dir_.c_str(), 0750);
    }
    fd_ = ::open(current().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) return fail(sprintf("open %s: %s", current().string(), std::strerror(errno)));
    struct stat st {};
    // An existing file is continued, so its present size must count toward the limit after a
    // restart.
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return ok();
  }

  // Moves the current file aside under a UTC time stamp and starts a new one.
  void rotateLocked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    WallTime t = base::clock().now();
    // Keeps stamps rising even if the wall clock is set back, so the order of names remains the
    // order of rotation.
    if (t <= lastBackup_) t = lastBackup_ + std::chrono::milliseconds(1);
    std::filesystem::path backup;
    std::error_code ec;
    for (;;) {
      backup = dir_ / ("agent-" + backupTimeText(t) + ".log");
      std::filesystem::path gz = backup;
      gz += ".gz";
      // Both forms are checked because the worker may already have replaced the plain copy with
      // its ".gz". Two rotations within one millisecond also meet here, and the later one moves on
      // by a millisecond.
      if (!std::filesystem::exists(backup, ec) && !std::filesystem::exists(gz, ec)) break;
      t += std::chrono::milliseconds(1);
    }
    lastBackup_ = t;
    std::filesystem::rename(current(), backup, ec);
    (void)openLocked();
    requestMaintenance();
  }

  // Requests made before the worker wakes merge into one pass, which is enough because a pass
  // scans the whole directory.
  void requestMaintenance() {
    std::lock_guard lk(workMu_);
    pending_ = true;
    workCv_.notify_all();
  }

  void maintenanceLoop(std::stop_token st) {
    std::unique_lock lk(workMu_);
    for (;;) {
      workCv_.wait(lk, [&] { return pending_ || st.stop_requested(); });
      // A pass already asked for is still carried out before the thread stops.
      if (!pending_ && st.stop_requested()) return;
      // Cleared before the pass, so a request arriving while maintain() runs sets it again and
      // leads to another pass.
      pending_ = false;
      busy_ = true;
      // Released during the slow work; otherwise a logging thread that rotates would wait in
      // requestMaintenance() until compression ended.
      lk.unlock();
      maintain();
      lk.lock();
      busy_ = false;
      idleCv_.notify_all();
    }
  }

  struct Backup {
    WallTime time;
    std::filesystem::path path;
    bool compressed;
  };

  // Removes copies beyond the count or older than the age, then compresses what is left.
  void maintain() {
    std::vector<Backup> backups;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
      std::string name = entry.path().filename().string();
      // The live file "agent.log" lacks the dash, so it is never pruned or compressed here.
      if (!name.starts_with("agent-")) continue;
      bool compressed = name.ends_with(".log.gz");
      if (!compressed && !name.ends_with(".log")) continue;
      // Cuts off the 6-character prefix and the ending of 7 or 4.
      // "agent-2006-01-02T15-04-05.000.log.gz" has 36 characters, which leaves the 23 of the
      // stamp.
      std::string_view stamp = std::string_view(name).substr(6, name.size() - 6 - (compressed ? 7 : 4));
      auto t = parseBackupTime(stamp);
      if (!t) continue;
      backups.push_back({*t, entry.path(), compressed});
    }
    // Newest first, so the count limit below drops the oldest copies.
    std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });
    // A half-compressed copy has both forms; count it once.
    std::vector<Backup> kept;
    std::vector<WallTime> seen;
    WallTime cutoff = base::clock().now() - std::chrono::hours(24) * maxAgeDays_;
    for (const auto& b : backups) {
      bool dup = std::find(seen.begin(), seen.end(), b.time) != seen.end();
      if (!dup) seen.push_back(b.time);
      // Counts distinct times, not files. With a limit of 2 and the newest backup present in both
      // forms, the count runs 1, 1, 2, 3 and only the third time is removed. A limit of 0 turns
      // this check off, as it does for age.
      bool tooMany = maxBackups_ > 0 && seen.size() > static_cast<size_t>(maxBackups_);
      bool tooOld = maxAgeDays_ > 0 && b.time < cutoff;
      if (tooMany || tooOld) {
        std::filesystem::remove(b.path, ec);
      } else {
        kept.push_back(b);
      }
    }
    for (const auto& b : kept) {
      if (b.compressed) continue;
      // If the ".gz" already exists, it is made again from the plain copy and replaced by the
      // rename in gzipFile.
      std::filesystem::path gz = b.path;
      gz += ".gz";
      (void)gzipFile(b.path, gz);
    }
  }

  // These four are const, which lets the worker read them without a lock.
  const std::filesystem::path dir_;
  const uint64_t maxBytes_;
  const int maxAgeDays_;
  const int maxBackups_;
  int fd_ = -1;           // guarded by mutex_
  uint64_t size_ = 0;     // guarded by mutex_
  WallTime lastBackup_{};  // guarded by mutex_

  std::mutex workMu_;
  std::condition_variable workCv_, idleCv_;
  bool pending_ = false;  // guarded by workMu_
  bool busy_ = false;     // guarded by workMu_
  std::jthread worker_;
};

// ----- outputs and the registry -----

struct Output {
  spdlog::sink_ptr sink;
  // The lowest level this output accepts, applied after the logger's own level.
  LogLevel level;
};

// Treated as read-only once published, so threads can walk a snapshot without a lock. The file
// member is the same sink as in the list, kept by its own type for waitIdle(), and is null for the
// default outputs.
struct Outputs {
  std::vector<Output> list;
  std::shared_ptr<RotatingFileSink> file;
};

std::shared_ptr<const Outputs> defaultOutputs() {
  auto out = std::make_shared<Outputs>();
  auto sink = std::make_shared<ConsoleSink>(stderr);
  sink->set_formatter(std::make_unique<LineFormatter>());
  out->list.push_back({sink, LogLevel::Error});
  return out;
}

struct Registry {
  std::mutex mu;
  // Held by pointer so that references handed out by logger() stay valid as the map grows;
  // std::less<> allows lookup by string_view without building a string.
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;  // guarded by mu
  LogLevel defaultLevel = LogLevel::Error;                              // guarded by mu
  std::shared_ptr<const Outputs> outputs;                               // guarded by mu
};

Registry& registry() {
  // The initialiser runs once, even with several threads. Nothing called inside it may call
  // registry() again, as that would re-enter the initialisation.
  static Registry* r = [] {
    auto* reg = new Registry();  // never destroyed: loggers may be used during exit
    reg->outputs = defaultOutputs();
    installPanicHandler();
    return reg;
  }();
  return *r;
}

// Copies the shared pointer under the lock, so the sinks stay alive for the caller even if the
// outputs are replaced meanwhile.
std::shared_ptr<const Outputs> currentOutputs() {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  return r.outputs;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Prints the active exception straight to descriptor 2, without the loggers or their locks, whose
// state is unknown at this point. It then exits with status 2, running no destructors or exit
// handlers.
[[noreturn]] void panicTerminate() {
  std::string text = "panic: ";
  if (auto e = std::current_exception()) {
    try {
      // Rethrowing is the way to reach the exception's type and its message.
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      text += ex.what();
    } catch (...) {
      text += "unknown exception";
    }
  } else {
    text += "terminate called";
  }
  text += "\n";
  [[maybe_unused]] ssize_t n = ::write(2, text.data(), text.size());
  std::_Exit(2);
}

}  // namespace

std::string_view levelName(LogLevel level) {
  int i = static_cast<int>(level);
  if (i < 0 || i > 6) return "UNKNOWN";
  return kLevelNames[i];
}

// Ignores ASCII letter case, so "Warn" gives index 2, LogLevel 2. The list must stay in the enum's
// order.
Result<LogLevel> parseLogLevel(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(asciiLower(c));
  static constexpr std::string_view names[] = {"debug", "info", "warn", "error", "dpanic", "panic", "fatal"};
  for (int i = 0; i < 7; ++i) {
    if (lower == names[i]) return static_cast<LogLevel>(i);
  }
  return fail(sprintf("unrecognized level: %q", text));
}

void Logger::write(LogLevel level, const std::source_location& caller, std::string_view message) {
  if (enabled(level)) {
    auto outputs = currentOutputs();
    spdlog::details::log_msg msg(std::chrono::system_clock::now(),
                                 spdlog::source_loc(caller.file_name(), static_cast<int>(caller.line()), caller.function_name()),
                                 spdlog::string_view_t(name_.data(), name_.size()), toSpd(level),
                                 spdlog::string_view_t(message.data(), message.size()));
    for (const auto& o : outputs->list) {
      if (level < o.level) continue;
      try {
        o.sink->log(msg);
      } catch (...) {
        // A failing output must not take the caller down.
      }
    }
  }
  // Outside the enabled() check: Panic throws and Fatal exits even when the message itself was
  // filtered out.
  if (level == LogLevel::Panic) throw Panic(std::string(message));
  if (level == LogLevel::Fatal) {
    flushLogs();
    std::_Exit(1);
  }
}

// Returns the same logger for the same name, creating it at the current default level on first
// use.
Logger& logger(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.loggers.find(name);
  if (it != r.loggers.end()) return *it->second;
  auto [pos, _] = r.loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name), r.defaultLevel));
  return *pos->second;
}

Result<void> setLogLevel(std::string_view name, std::string_view levelText) {
  auto level = parseLogLevel(levelText);
  if (!level) return std::unexpected(level.error());
  // Creates the logger if it does not exist yet, so a level can be set before the first use of the
  // name.
  logger(name).setLevel(*level);
  return ok();
}

void setAllLogLevels(LogLevel level) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  // Changed under the same lock as the existing loggers, so one created at the same moment cannot
  // keep the old level.
  r.defaultLevel = level;
  for (auto& [_, l] : r.loggers) l->setLevel(level);
}

Result<void> setupLogging(const LogSetup& setup) {
  // A nonzero test size wins over the megabyte setting; if both are 0, the limit is 100 MiB.
  uint64_t maxBytes = setup.rotationSizeBytesForTesting ? setup.rotationSizeBytesForTesting
                                                        : setup.rotationSizeMB * 1024ULL * 1024ULL;
  if (maxBytes == 0) maxBytes = 100ULL * 1024 * 1024;
  auto file = std::make_shared<RotatingFileSink>(setup.dir, maxBytes, setup.rotationDays, setup.maxBackups);
  file->set_formatter(std::make_unique<LineFormatter>());
  // The result is returned only at the end. The outputs are installed even after a failure, so the
  // console works and the file sink keeps trying to open its file.
  auto opened = file->open();
  auto console = std::make_shared<ConsoleSink>(setup.console ? setup.console : stdout);
  console->set_formatter(std::make_unique<LineFormatter>());
  auto outputs = std::make_shared<Outputs>();
  outputs->list.push_back({file, setup.level});
  outputs->list.push_back({console, setup.consoleLevel});
  outputs->file = file;
  {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    r.outputs = outputs;
  }
  // Called after the block above has released r.mu, because it locks the same non-recursive mutex.
  setAllLogLevels(setup.level);
  return opened;
}

void resetLoggingForTesting() {
  Registry& r = registry();
  std::shared_ptr<const Outputs> old;
  {
    std::lock_guard lk(r.mu);
    // The old outputs move into a variable declared outside the lock, so a file sink's destructor,
    // which joins its worker, does not run while r.mu is held.
    old = std::exchange(r.outputs, defaultOutputs());
  }
  setAllLogLevels(LogLevel::Error);
  // A thread that took the old outputs just before the swap may still be writing to them; the
  // caller closes its console file next, so wait (a write is short) until nobody else holds them.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A count of 1 means that only the local variable still holds them.
  while (old.use_count() > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void waitForLogMaintenance() {
  auto outputs = currentOutputs();
  if (outputs->file) outputs->file->waitIdle();
}

void flushLogs() {
  auto outputs = currentOutputs();
  for (const auto& o : outputs->list) {
    try {
      o.sink->flush();
    } catch (...) {
    }
  }
}

void installPanicHandler() { std::set_terminate(panicTerminate); }

std::string redact(std::string_view secret) {
  // An empty secret stays empty, so a missing value can be told from a hidden one. For "abcd" the
  // text is "[redacted 4 bytes]", which shows the length only.
  if (secret.empty()) return "";
  return sprintf("[redacted %d bytes]", secret.size());
}

}  // namespace base
