// The platform health check: one GET of the health endpoint with a 3-second limit, whose outcome
// sets monitoring::MutableLayerStatus and the platform health text, and the loop that repeats it
// every 5 seconds of base::clock() for the life of the process.
//
// "UP" makes the mutable layer "READY"; any other status text, like an unreachable platform or
// an answer that is not the health JSON, makes it "STARTING", so an outage is never shown as
// healthy. The text of the last answer that parsed is kept as PlatformHealthStatus.
#pragma once

#include <chrono>

#include "lib/base/context.h"

namespace tolm::mutablelayer {

inline constexpr std::chrono::seconds HealthCheckPeriod{5};
inline constexpr std::chrono::seconds HealthCheckTimeout{3};

// One check, then UpdateStorageStatus, then the loop in the background (on a detached thread
// that ends when `loopCtx` is done; the daemon passes a context that never is).
void InitMutable(const base::Context& loopCtx);
// One check.
void UpdateMutableLayerStatus();
// The loop itself: waits a period, checks, recomputes the storage status; until `ctx` is done.
void updateStatusIndefitely(const base::Context& ctx);

}  // namespace tolm::mutablelayer
