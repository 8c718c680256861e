#include "src/namespace/midlock.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "lib/base/format.h"

namespace tolm::fsnamespace {
namespace {

std::shared_mutex locksMu;  // only its exclusive side is used
std::map<std::string, int> MidLocks;  // guarded by locksMu

base::Error alreadyLocked(const std::string& mid) {
  return base::Error(base::sprintf("MID %s is already locked", mid));
}

}  // namespace

base::Result<void> AddMIDLock(const std::string& mid) {
  std::unique_lock lock(locksMu);
  if (MidLocks.count(mid)) return std::unexpected(alreadyLocked(mid));
  MidLocks[mid] = 1;
  return base::ok();
}

base::Result<void> AddMIDLocks(const std::vector<std::string>& mids) {
  std::unique_lock lock(locksMu);
  for (const auto& mid : mids) {
    if (MidLocks.count(mid)) return std::unexpected(alreadyLocked(mid));
  }
  for (const auto& mid : mids) MidLocks[mid] = 1;
  return base::ok();
}

void RemoveMIDLock(const std::string& mid) {
  std::unique_lock lock(locksMu);
  MidLocks.erase(mid);
}

void RemoveMIDLocks(const std::vector<std::string>& mids) {
  std::unique_lock lock(locksMu);
  for (const auto& mid : mids) MidLocks.erase(mid);
}

bool isMIDLocked(const std::string& mid) {
  std::unique_lock lock(locksMu);
  return MidLocks.count(mid) != 0;
}

void resetMIDLocksForTesting() {
  std::unique_lock lock(locksMu);
  MidLocks.clear();
}

}  // namespace tolm::fsnamespace
