/*
 * Turns the trace id that a context carries into the prefix of log lines, and copies that id from
 * one context to another.
 */
#include "src/misc/logger.h"

#include <cstdint>

namespace tolm::misc {

std::string GetTraceIdFromcontext(const base::Context& ctx) {
  const std::any* v = ctx.value(kTraceIdKey);
  if (v == nullptr || !v->has_value()) return "<nil>";
  if (auto s = std::any_cast<std::string>(v)) return *s;
  if (auto s = std::any_cast<std::string_view>(v)) return std::string(*s);
  // A null C string counts as no id, because building a std::string from it would be undefined.
  if (auto s = std::any_cast<const char*>(v)) return *s ? std::string(*s) : "<nil>";
  if (auto i = std::any_cast<int>(v)) return base::sprint(*i);
  if (auto i = std::any_cast<int64_t>(v)) return base::sprint(*i);
  if (auto i = std::any_cast<uint64_t>(v)) return base::sprint(*i);
  return "<nil>";
}

std::string getPrefix(const base::Context& ctx) {
  std::string id = GetTraceIdFromcontext(ctx);
  // "<nil>" doubles as the marker for no id, so a text id that reads exactly "<nil>" gets no
  // prefix either.
  if (id == "<nil>") return "";
  return base::sprintf("[%s] - ", id);
}

TolmEventLogger GenerateTolmLogger(std::string_view name) { return TolmEventLogger(base::logger(name)); }

base::Context withTraceIdOf(const base::Context& onto, const base::Context& from) {
  const auto* trace = from.valueAs<std::string>(kTraceIdKey);
  return trace ? onto.withValue(std::string(kTraceIdKey), *trace) : onto;
}

}  // namespace tolm::misc
