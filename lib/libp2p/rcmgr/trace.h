// Trace events of the resource manager. The manager hands every event to each of its reporters,
// synchronously, in the order the changes happen, while it holds its own lock: a reporter must be
// quick, thread-safe, and must never call back into the manager.
//
// Event types: "start" (limit: the whole configuration), "create_scope" (limit: the scope's),
// "destroy_scope", "reserve_memory", "block_reserve_memory", "release_memory", "add_stream",
// "block_add_stream", "remove_stream", "add_conn", "block_add_conn", "remove_conn".
// For connection events `delta` is the file-descriptor change, `deltaIn`/`deltaOut` the
// connection change by direction; for stream events `deltaIn`/`deltaOut` the stream change; for
// memory events `delta` the bytes. The totals are the scope's figures after the event (for a
// blocked event: the figures that stay).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/libp2p/rcmgr/limits.h"

namespace p2p::rcmgr {

struct TraceEvt {
  std::string type;
  std::chrono::system_clock::time_point time;
  std::string name;  // the scope's name
  std::optional<BaseLimit> limit;                     // the scope's limit, on scope events
  std::shared_ptr<const LimitConfig> configLimit;     // the whole configuration, on "start"
  int priority = 0;                                   // memory reservations
  int64_t delta = 0, deltaIn = 0, deltaOut = 0;
  int64_t memory = 0, streamsIn = 0, streamsOut = 0, connsIn = 0, connsOut = 0, fd = 0;
};

class TraceReporter {
 public:
  virtual ~TraceReporter() = default;
  virtual void consumeEvent(const TraceEvt& evt) = 0;
};

// A JSON object of the event (keys "Type", "Time", "Name", "Limit", "Priority", "Delta",
// "DeltaIn", "DeltaOut", "Memory", "StreamsIn", "StreamsOut", "ConnsIn", "ConnsOut", "FD";
// zero figures and absent limits are left out), for trace files and logs.
std::string traceEventJson(const TraceEvt& evt);

}  // namespace p2p::rcmgr
