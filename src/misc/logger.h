// Loggers of the packages that act for a request or a task: each line starts with the trace id
// that the context carries ("[<trace id>] - "), and reports as caller the code that called the
// wrapper. Work without a trace id logs without prefix. Thread-safe.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/format.h"
#include "lib/base/log.h"

namespace tolm::misc {

// The key under which contexts carry the trace id.
inline constexpr std::string_view kTraceIdKey = "traceID";

// The trace id the context carries under "traceID" as by a generic print (a text unchanged),
// or "<nil>" when it carries none.
std::string GetTraceIdFromcontext(const base::Context& ctx);

// "[<trace id>] - ", or "" when the context carries no trace id.
std::string getPrefix(const base::Context& ctx);

// `onto` carrying the trace id of `from` (unchanged when `from` carries none): for work that
// outlives the request or task it is done for, under a context of its own, yet logs as theirs.
base::Context withTraceIdOf(const base::Context& onto, const base::Context& from);

// The context argument of a print-style call, remembering where the call was written.
struct ContextAtCaller {
  ContextAtCaller(const base::Context& c, std::source_location l = std::source_location::current())
      : ctx(c), loc(l) {}
  const base::Context& ctx;
  std::source_location loc;
};

class TolmEventLogger {
 public:
  explicit TolmEventLogger(base::Logger& logger) : logger_(&logger) {}

  base::Logger& logger() const { return *logger_; }

  // Print-style: prefix, then the operands, a blank between two neighbours only when neither is
  // a string.
  template <typename... A>
  void Debug(ContextAtCaller c, const A&... a) const { print(base::LogLevel::Debug, c, a...); }
  template <typename... A>
  void Debugf(const base::Context& ctx, base::LogTemplate t, const A&... a) const {
    printFormatted(base::LogLevel::Debug, ctx, t, a...);
  }
  template <typename... A>
  void Error(ContextAtCaller c, const A&... a) const { print(base::LogLevel::Error, c, a...); }
  template <typename... A>
  void Errorf(const base::Context& ctx, base::LogTemplate t, const A&... a) const {
    printFormatted(base::LogLevel::Error, ctx, t, a...);
  }
  template <typename... A>
  void Info(ContextAtCaller c, const A&... a) const { print(base::LogLevel::Info, c, a...); }
  template <typename... A>
  void Infof(const base::Context& ctx, base::LogTemplate t, const A&... a) const {
    printFormatted(base::LogLevel::Info, ctx, t, a...);
  }
  // Writes the line at PANIC, then throws base::Panic.
  template <typename... A>
  [[noreturn]] void Panic(ContextAtCaller c, const A&... a) const {
    print(base::LogLevel::Panic, c, a...);
    __builtin_unreachable();
  }

 private:
  template <typename... A>
  void print(base::LogLevel level, const ContextAtCaller& c, const A&... a) const {
    if (!logger_->enabled(level) && level < base::LogLevel::Panic) return;
    std::string prefix = getPrefix(c.ctx);
    const base::FmtArg args[] = {base::makeFmtArg(prefix), base::makeFmtArg(a)...};
    logger_->write(level, c.loc, base::vsprint(args));
  }
  template <typename... A>
  void printFormatted(base::LogLevel level, const base::Context& ctx, const base::LogTemplate& t, const A&... a) const {
    if (!logger_->enabled(level)) return;
    logger_->write(level, t.loc, getPrefix(ctx) + base::sprintf(t.text, a...));
  }

  base::Logger* logger_;
};

// The wrapper of the named logger `name`.
TolmEventLogger GenerateTolmLogger(std::string_view name);

}  // namespace tolm::misc
