/*
 * Turns a trace event into one JSON object. Ordered JSON keeps the keys in insertion order, so the
 * sequence of assignments below is the sequence in the output, and the tests compare it literally.
 */
#include "lib/libp2p/rcmgr/trace.h"

#include <nlohmann/json.hpp>

namespace p2p::rcmgr {

namespace {

nlohmann::ordered_json limitJson(const BaseLimit& l) {
  nlohmann::ordered_json o;
  o["Streams"] = l.streams;
  o["StreamsInbound"] = l.streamsInbound;
  o["StreamsOutbound"] = l.streamsOutbound;
  o["Conns"] = l.conns;
  o["ConnsInbound"] = l.connsInbound;
  o["ConnsOutbound"] = l.connsOutbound;
  o["FD"] = l.fd;
  o["Memory"] = l.memory;
  return o;
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  // What remains after the whole seconds: 1.5 s past the epoch gives second 1 and 500000000
  // nanoseconds, padded to nine digits.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(nanos));
  return buf;
}

}  // namespace

std::string traceEventJson(const TraceEvt& e) {
  nlohmann::ordered_json o;
  o["Type"] = e.type;
  o["Time"] = rfc3339(e.time);
  if (!e.name.empty()) o["Name"] = e.name;
  // A scope's own limit takes precedence. For a whole configuration only the system and transient
  // limits are written.
  if (e.limit) {
    o["Limit"] = limitJson(*e.limit);
  } else if (e.configLimit) {
    o["Limit"] = {{"System", limitJson(e.configLimit->system)}, {"Transient", limitJson(e.configLimit->transient)}};
  }
  // Leaves out zeros, so a reader must take a missing figure as 0; limits, by contrast, are
  // written in full.
  auto put = [&](const char* k, int64_t v) {
    if (v != 0) o[k] = v;
  };
  put("Priority", e.priority);
  put("Delta", e.delta);
  put("DeltaIn", e.deltaIn);
  put("DeltaOut", e.deltaOut);
  put("Memory", e.memory);
  put("StreamsIn", e.streamsIn);
  put("StreamsOut", e.streamsOut);
  put("ConnsIn", e.connsIn);
  put("ConnsOut", e.connsOut);
  put("FD", e.fd);
  return o.dump();
}

}  // namespace p2p::rcmgr
