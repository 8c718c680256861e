// Where the start-up starts the reporters of the agent's telemetry, each as a background
// activity of its own (started through `start`, which owns and joins them).
#pragma once

#include <functional>

#include "lib/base/context.h"

namespace tolm::agent {

using StartActivity = std::function<void(std::function<void(const base::Context&)>)>;

// The connection event, once, about 30 s after the start (every node class).
void startConnectionReport(const StartActivity& start);
// The contribution (600 s) and device-settings (120 s) reports of user, consumer and provider
// nodes, just before the task loop.
void startNodeReports(const StartActivity& start);
// The product-analytics client and its hourly "AGENT_UP" (every node class).
void startAnalytics(const StartActivity& start);
// The heartbeat (60 s) and Prometheus (300 s) events (every node class, near the end of start-up).
void startHeartbeats(const StartActivity& start);

}  // namespace tolm::agent
