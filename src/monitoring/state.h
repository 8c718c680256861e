// The node-wide storage status and the four component statuses it is derived from.
//
// `StorageStatus` is read and written only under `StorageStatusMutex` (readers share it); the
// component statuses are whole values, each written by its own component. `UpdateStorageStatus`
// derives the node-wide status; every component calls it right after refreshing its own status.
// All functions are safe to call from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace tolm::monitoring {

// The values of StorageStatusEnum; no other text is ever assigned.
inline constexpr std::string_view INIT = "INIT";
inline constexpr std::string_view IDLE = "IDLE";
inline constexpr std::string_view STARTING = "STARTING";
inline constexpr std::string_view READY = "READY";
inline constexpr std::string_view READY_LIMITED = "READY_LIMITED";

// A status text read and written as a whole value.
class StatusValue {
 public:
  explicit StatusValue(std::string_view initial) : value_(initial) {}
  std::string get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(std::string_view v) {
    std::lock_guard lock(mu_);
    value_ = v;
  }

 private:
  mutable std::mutex mu_;
  std::string value_;  // guarded by mu_
};

// Guards StorageStatus. Use the two functions below rather than taking it by hand.
extern std::shared_mutex StorageStatusMutex;
std::string GetStorageStatus();
// The status for a caller that already holds StorageStatusMutex (shared or exclusive).
std::string storageStatusWhileLocked();
// A direct write (start-up, data-location move), under the lock.
void SetStorageStatus(std::string_view status);
// When the storage status was last "READY": when it was last set to it, or changed from it;
// nothing when it never was.
std::optional<std::chrono::steady_clock::time_point> lastReadyAt();

extern StatusValue MutableLayerStatus;  // "INIT" at start
extern StatusValue ControlPlaneStatus;  // "IDLE" at start
extern StatusValue DataPlaneStatus;     // "IDLE" at start
extern StatusValue SpeedtestStatus;     // "IDLE" at start

// While set, UpdateStorageStatus leaves the status as it is (a move of the data location).
extern std::atomic<bool> SelfMonitoringPaused;

// Recomputes StorageStatus from the component statuses and the force-limited switch.
void UpdateStorageStatus();

// What the derivation reads from elsewhere: the configuration's force-limited switch and the
// current user id (only for the log line). The start-up installs them; absent, they read as off
// and empty.
struct StatusInputs {
  std::function<bool()> forceLimitedConnectivity;
  std::function<std::string()> currentUserId;
};
void installStatusInputs(StatusInputs inputs);

// A text of at most 6 bytes unchanged; else its first 3 bytes, one "*" per byte beyond 6, and
// its last 3 bytes.
std::string anonymizeString(std::string_view text);

// Back to the start values, inputs removed. For tests.
void resetForTesting();

}  // namespace tolm::monitoring
