// The reports to the events service: the connection event (once, about 30 s after start, with
// the time the node needed to become ready), the heartbeat (every 60 s: connection status,
// contributed capacity, chunk counters) and the Prometheus event (every 300 s: the default
// registry in the events service's family form, every number as text).
//
// Each event is built from the live values at sending time and handed to the mutable layer's
// event sender with a background context bounded by kEventSendTimeout; a failure is logged at Error through "agent:metrics"
// and the event is lost. The three loops run on the caller's thread on base::clock() and return
// when `ctx` is done; they share nothing with each other. Every function is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/metric_family.h>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/api/tolmevents/api.h"
#include "src/tolmtypes/metrics.h"

namespace tolm::metrics {

// "ready" for "READY", "limited" for "READY_LIMITED", "fail" for any other status.
std::string connectionStatusWord(std::string_view storageStatus);

// Waits (100 ms ticks) until the storage status is "READY" or "READY_LIMITED" and notes the
// elapsed whole milliseconds; 30 s after the start it sends one connection event with that
// delay (or the elapsed time then, when the node never became ready) and returns.
void MonitorAndLogConnectionEvent(const base::Context& ctx);
void SendConnectionEvent(int32_t delayMs);
// The connection event of a snapshot, with the status word, user and node ids of now.
tolmevents::ConnectionEvent buildConnectionEvent(const tolmtypes::TolmAgentMetrics& snapshot, int32_t delayMs);

// An event that the events service has not taken within this time is given up, retries included
// (logged like any failure to send it).
inline constexpr std::chrono::seconds kEventSendTimeout{30};
// Tests: another time limit than kEventSendTimeout for the events sent from now on.
void setEventSendTimeoutForTesting(std::chrono::milliseconds timeout);

// Every 60 s, SendHeartbeat; the first one period after the start.
void HeartbeatService(const base::Context& ctx);
void SendHeartbeat();
tolmevents::HeartbeatEvent buildHeartbeatEvent();

// Every 300 s, sendPrometheusMetricsAsEvent; the first one period after the start.
void HeartbeatForPrometheusMetricService(const base::Context& ctx);
void sendPrometheusMetricsAsEvent();

// The default registry's families (sorted by name) as one JSON list in the export form: per family
// "name", "help", "type" and "metrics" (left out when empty); per member "labels" (left out when
// none), "timestamp_ms" (left out when none) and "value", or for summaries "quantiles", "count"
// and "sum", for histograms "buckets" (without the implied +Inf bucket), "count" and "sum".
// Integers are written in plain decimal, doubles in their shortest %v form ("1.5e+06", "NaN").
base::Result<std::string> ExportPrometheusToJSON();
std::string exportFamiliesToJSON(const std::vector<prometheus::MetricFamily>& families);
// The export text read back as the events service's family list, members kept as written.
base::Result<std::vector<tolmevents::PrometheusMetricFamily>> decodePrometheusFamilies(std::string_view exportJson);

}  // namespace tolm::metrics
