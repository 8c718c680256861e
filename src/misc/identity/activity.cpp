/*
 * Keeps one process-wide set of names behind a reader-writer lock; starting inserts, completing
 * erases, and the status tells whether any are left.
 */
#include "src/misc/identity/activity.h"

#include <mutex>
#include <set>
#include <shared_mutex>

#include "lib/base/log.h"

namespace tolm::misc {
namespace {

std::shared_mutex activitiesMutex;
std::set<std::string> activities;  // guarded by activitiesMutex

base::Logger& log() { return base::logger("agent:misc"); }

}  // namespace

void StartActivity(const std::string& name) {
  std::unique_lock lock(activitiesMutex);
  log().debugf("Activity starting for %s", name);
  // A set does not count: a name started twice is gone after one completion.
  activities.insert(name);
}

void CompleteActivity(const std::string& name) {
  std::unique_lock lock(activitiesMutex);
  activities.erase(name);
  log().debugf("Activity completed for %s", name);
}

std::string GetActivityStatus() {
  // Only reads the set, so status calls may overlap.
  std::shared_lock lock(activitiesMutex);
  log().debugf("%v activities running", activities.size());
  return activities.empty() ? "IDLE" : "BUSY";
}

}  // namespace tolm::misc
