/*
 * Keeps the node-wide storage status and derives it from the four component statuses.
 * UpdateStorageStatus reads the components under the exclusive status lock, picks IDLE, READY,
 * READY_LIMITED or STARTING, and logs the result unless it is IDLE. Each write of the status is
 * preceded by noteReady, which stamps the time that lastReadyAt returns. Locks are taken in one
 * order, the status lock first and then a component's or the inputs' own.
 */
#include "src/monitoring/state.h"

#include "lib/base/log.h"

namespace tolm::monitoring {
namespace {

std::string storageStatus(INIT);  // guarded by StorageStatusMutex
// The steady clock's count when the status was last READY (set to it, or changed from it); 0: never.
std::atomic<int64_t> readyAt{0};

// Under StorageStatusMutex, before the status changes from `from` to `to`.
void noteReady(std::string_view from, std::string_view to) {
  // Leaving READY is stamped as well as entering it, so a status set READY at 100 and changed at
  // 500 gives 500. Writing READY over READY also renews the time.
  if (from == READY || to == READY) readyAt = std::chrono::steady_clock::now().time_since_epoch().count();
}

std::mutex inputsMutex;
StatusInputs inputs;  // guarded by inputsMutex

// Returns a copy, so that the callbacks run without inputsMutex held.
StatusInputs currentInputs() {
  std::lock_guard lock(inputsMutex);
  return inputs;
}

}  // namespace

std::shared_mutex StorageStatusMutex;
StatusValue MutableLayerStatus(INIT);
StatusValue ControlPlaneStatus(IDLE);
StatusValue DataPlaneStatus(IDLE);
StatusValue SpeedtestStatus(IDLE);
std::atomic<bool> SelfMonitoringPaused{false};

std::string GetStorageStatus() {
  std::shared_lock lock(StorageStatusMutex);
  return storageStatus;
}

// Takes no lock itself: std::shared_mutex must not be locked again by a thread that already holds
// it.
std::string storageStatusWhileLocked() { return storageStatus; }

void SetStorageStatus(std::string_view status) {
  std::unique_lock lock(StorageStatusMutex);
  // Must come before the assignment, while storageStatus still holds the old value.
  noteReady(storageStatus, status);
  storageStatus = status;
}

std::optional<std::chrono::steady_clock::time_point> lastReadyAt() {
  const int64_t at = readyAt.load();
  if (at == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
}

void installStatusInputs(StatusInputs in) {
  std::lock_guard lock(inputsMutex);
  inputs = std::move(in);
}

void UpdateStorageStatus() {
  auto& log = base::logger("agent:monitoring");
  if (SelfMonitoringPaused.load()) {
    log.infof("Self monitoring Paused");
    return;
  }
  // Held from reading the components to writing the result, so of two concurrent updates the later
  // one cannot write a result derived from older values.
  std::unique_lock lock(StorageStatusMutex);
  const std::string mutableLayer = MutableLayerStatus.get();
  const std::string controlPlane = ControlPlaneStatus.get();
  const std::string dataPlane = DataPlaneStatus.get();
  const std::string speedtest = SpeedtestStatus.get();
  // Checked first, so an idle node reads IDLE even when the mutable layer and the speed test are
  // READY.
  if (controlPlane == IDLE && dataPlane == IDLE) {
    noteReady(storageStatus, IDLE);
    storageStatus = IDLE;
    return;
  }
  const StatusInputs in = currentInputs();
  // The callbacks run under StorageStatusMutex, so they must not call GetStorageStatus,
  // SetStorageStatus or UpdateStorageStatus.
  const std::string user = anonymizeString(in.currentUserId ? in.currentUserId() : std::string());
  if (mutableLayer == READY) {
    const bool forced = in.forceLimitedConnectivity && in.forceLimitedConnectivity();
    // With the mutable layer READY, one lagging component or the forced switch is enough for
    // READY_LIMITED, for example a speed test still STARTING.
    if (controlPlane == READY && dataPlane == READY && speedtest == READY && !forced) {
      noteReady(storageStatus, READY);
      storageStatus = READY;
      log.infof(
          "Self monitoring -- All the connectivity requirements are met! (MutableLayerStatus: %s, "
          "ControlPlaneStatus: %s, DataPlaneStatus: %s, SpeedtestStatus: %s). StorageStatus is %s, user ID is %s",
          mutableLayer, controlPlane, dataPlane, speedtest, storageStatus, user);
    } else {
      noteReady(storageStatus, READY_LIMITED);
      storageStatus = READY_LIMITED;
      log.infof(
          "Self monitoring -- Limited connectivity requirements are met! (MutableLayerStatus: %s, "
          "ControlPlaneStatus: %s, DataPlaneStatus: %s, SpeedtestStatus: %s). StorageStatus is %s, user ID is %s",
          mutableLayer, controlPlane, dataPlane, speedtest, storageStatus, user);
    }
    return;
  }
  noteReady(storageStatus, STARTING);
  storageStatus = STARTING;
  log.infof(
      "Self monitoring -- All the connectivity requirements are not met! (MutableLayerStatus: %s, "
      "ControlPlaneStatus: %s, DataPlaneStatus: %s, SpeedtestStatus: %s). All components must be 'READY'), "
      "StorageStatus is %s, user ID is %s",
      mutableLayer, controlPlane, dataPlane, speedtest, storageStatus, user);
}

std::string anonymizeString(std::string_view text) {
  if (text.size() <= 6) return std::string(text);
  std::string out(text.substr(0, 3));
  // 7 bytes give one star: "abcdefg" becomes "abc*efg".
  out.append(text.size() - 6, '*');
  out.append(text.substr(text.size() - 3));
  return out;
}

void resetForTesting() {
  SetStorageStatus(INIT);
  // Cleared after SetStorageStatus, which stamps the time when the old status was READY.
  readyAt = 0;
  MutableLayerStatus.set(INIT);
  ControlPlaneStatus.set(IDLE);
  DataPlaneStatus.set(IDLE);
  SpeedtestStatus.set(IDLE);
  SelfMonitoringPaused = false;
  installStatusInputs({});
}

}  // namespace tolm::monitoring
