// The platform health check: one GET of the health endpoint with a 3-second limit, whose outcome
// sets monitoring::MutableLayerStatus and the platform health text, and the loop that repeats it
// every 5 seconds of base::clock() for the life of the process.
//
// "UP" makes the mutable layer "READY"; any other status text, like an unreachable platform or
// an answer that is not the health JSON, makes it "STARTING", so an outage is never shown as
// healthy. The text of the last answer that parsed is kept as PlatformHealthStatus.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "lib/base/context.h"

namespace tolm::mutablelayer {

inline constexpr std::chrono::seconds HealthCheckPeriod{5};
inline constexpr std::chrono::seconds HealthCheckTimeout{3};

// The loop's thread, as InitMutable starts it: the loop ends when `loopCtx` is done or when this
// is destroyed, and the destruction joins the thread.
class StatusLoop {
 public:
  StatusLoop(const base::Context& loopCtx);
  ~StatusLoop();
  StatusLoop(const StatusLoop&) = delete;
  StatusLoop& operator=(const StatusLoop&) = delete;

 private:
  base::CancelScope scope_;
  std::thread thread_;
};

// One check, then UpdateStorageStatus, then the loop on a thread of the returned owner. (The
// daemon runs updateStatusIndefitely as one of its own background activities instead.)
[[nodiscard]] std::unique_ptr<StatusLoop> InitMutable(const base::Context& loopCtx);
// One check.
void UpdateMutableLayerStatus();
// The loop itself: waits a period, checks, recomputes the storage status; until `ctx` is done.
void updateStatusIndefitely(const base::Context& ctx);

}  // namespace tolm::mutablelayer
