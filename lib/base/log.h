// Named, levelled loggers.
//
//   base::logger("agent:config").infof("loaded %s in %v", path, elapsed);
//   base::logger("agent:cmd").error("could not start: ", err);
//
// Every name has exactly one Logger (made on first use, never destroyed); `logger(name)` is
// thread-safe and the reference stays valid for the life of the process. A line is written when
// its level is at least the logger's level and at least the output's level. Each line is one
// write to each output, in the form
//   2024-03-01T10:15:30.123+0100 <TAB> INFO <TAB> agent:config <TAB> config/load.cpp:42 <TAB> message
// (local time with milliseconds and numeric zone; caller = last directory and file name of the
// code that asked for the line, and its line number).
//
// Before setupLogging() every logger writes ERROR and above only, to standard error.
// PANIC lines throw base::Panic after they are written: the top of an activity may catch it;
// uncaught, the process prints "panic: <text>" on standard error and exits with status 2.
// FATAL lines flush every output and end the process with status 1. DPANIC only logs.
//
// Secrets: never log a bearer or refresh token, a read key, a master key or a swarm key; pass
// such values through base::redact() when a line must mention them.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/base/error.h"
#include "lib/base/format.h"

namespace base {

enum class LogLevel : int8_t { Debug = 0, Info, Warn, Error, DPanic, Panic, Fatal };

// "DEBUG", "INFO", "WARN", "ERROR", "DPANIC", "PANIC", "FATAL".
std::string_view levelName(LogLevel level);
// Reads a level name regardless of letter case; fails with `unrecognized level: "x"`.
Result<LogLevel> parseLogLevel(std::string_view text);

// The exception a PANIC line raises. Catch it only at the top of an activity.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& text) : std::runtime_error(text) {}
};

// A message template that remembers where it was written (the caller of debugf/infof/...).
struct LogTemplate {
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  LogTemplate(const S& s, std::source_location l = std::source_location::current()) : text(s), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

// The first operand of a print-style call, remembering where the call was written.
struct LogFirstArg {
  template <typename T>
  LogFirstArg(const T& v, std::source_location l = std::source_location::current()) : arg(makeFmtArg(v)), loc(l) {}
  FmtArg arg;
  std::source_location loc;
};

class Logger {
 public:
  explicit Logger(std::string name, LogLevel level) : name_(std::move(name)), level_(static_cast<int>(level)) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }
  LogLevel level() const { return static_cast<LogLevel>(level_.load(std::memory_order_relaxed)); }
  void setLevel(LogLevel level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  // Whether a line at `level` is written (PANIC and FATAL end the activity or process even when not).
  bool enabled(LogLevel level) const { return level >= this->level(); }

  // Writes `message` at `level` as coming from `caller`; then throws Panic (PANIC) or ends the
  // process (FATAL). Wrappers that add to messages call this with their caller's location.
  void write(LogLevel level, const std::source_location& caller, std::string_view message);

  template <typename... A>
  void debugf(LogTemplate t, const A&... a) { logf(LogLevel::Debug, t, a...); }
  template <typename... A>
  void infof(LogTemplate t, const A&... a) { logf(LogLevel::Info, t, a...); }
  template <typename... A>
  void warnf(LogTemplate t, const A&... a) { logf(LogLevel::Warn, t, a...); }
  template <typename... A>
  void errorf(LogTemplate t, const A&... a) { logf(LogLevel::Error, t, a...); }
  template <typename... A>
  void dpanicf(LogTemplate t, const A&... a) { logf(LogLevel::DPanic, t, a...); }
  template <typename... A>
  [[noreturn]] void panicf(LogTemplate t, const A&... a) {
    write(LogLevel::Panic, t.loc, sprintf(t.text, a...));
    __builtin_unreachable();
  }
  template <typename... A>
  [[noreturn]] void fatalf(LogTemplate t, const A&... a) {
    write(LogLevel::Fatal, t.loc, sprintf(t.text, a...));
    __builtin_unreachable();
  }

  // Print-style: operands as by %v, a blank between two neighbours only when neither is a string.
  template <typename... A>
  void debug(LogFirstArg first, const A&... a) { log(LogLevel::Debug, first, a...); }
  template <typename... A>
  void info(LogFirstArg first, const A&... a) { log(LogLevel::Info, first, a...); }
  template <typename... A>
  void warn(LogFirstArg first, const A&... a) { log(LogLevel::Warn, first, a...); }
  template <typename... A>
  void error(LogFirstArg first, const A&... a) { log(LogLevel::Error, first, a...); }
  template <typename... A>
  [[noreturn]] void panic(LogFirstArg first, const A&... a) {
    log(LogLevel::Panic, first, a...);
    __builtin_unreachable();
  }
  template <typename... A>
  [[noreturn]] void fatal(LogFirstArg first, const A&... a) {
    log(LogLevel::Fatal, first, a...);
    __builtin_unreachable();
  }

 private:
  template <typename... A>
  void logf(LogLevel level, const LogTemplate& t, const A&... a) {
    if (!enabled(level)) return;
    write(level, t.loc, sprintf(t.text, a...));
  }
  template <typename... A>
  void log(LogLevel level, const LogFirstArg& first, const A&... a) {
    if (!enabled(level) && level < LogLevel::Panic) return;
    const FmtArg args[] = {first.arg, makeFmtArg(a)...};
    write(level, first.loc, vsprint(args));
  }

  const std::string name_;
  std::atomic<int> level_;
};

// The logger named `name` (made on first use with the current default level).
Logger& logger(std::string_view name);

// Sets the level of the logger `name` (making it when missing) from a level name. Fails, leaving
// the level as it was, when the text is not a level name.
Result<void> setLogLevel(std::string_view name, std::string_view levelText);

// Sets every existing logger, and the default of loggers made later, to `level`.
void setAllLogLevels(LogLevel level);

struct LogSetup {
  std::filesystem::path dir;  // where "agent.log" and its rotated copies live; made 0750
  LogLevel level = LogLevel::Info;   // the file output's level, and every logger's level
  LogLevel consoleLevel = LogLevel::Info;
  uint64_t rotationSizeMB = 100;     // the file rotates when it would grow past this
  int rotationDays = 30;             // rotated copies older than this are removed (0: kept)
  int maxBackups = 10;               // rotated copies kept at most (0: no limit)
  uint64_t rotationSizeBytesForTesting = 0;  // when set, replaces rotationSizeMB
  std::FILE* console = nullptr;      // the console output; standard output when null
};

// Makes the rotated file and the console the only outputs of every logger, and sets every
// logger's level to `setup.level`. May be called again (tests); lines in flight finish on the
// outputs they started on.
Result<void> setupLogging(const LogSetup& setup);

// Returns to the state before setupLogging (ERROR and above to standard error), once no other
// thread is still writing to the outputs it replaced (so a test may close its console file). For
// tests.
void resetLoggingForTesting();

// Waits until background work of the file output (compression, removal of old copies) is done.
void waitForLogMaintenance();

// Flushes every output.
void flushLogs();

// Makes an uncaught exception end the process with status 2 after printing "panic: <text>" on
// standard error. Installed on first use of a logger; calling it again is harmless.
void installPanicHandler();

// Masks a secret (bearer or refresh token, read key, master key, swarm key) for a log line:
// "[redacted 812 bytes]", nothing of the value itself; "" stays "" so that absence still shows.
std::string redact(std::string_view secret);

}  // namespace base
