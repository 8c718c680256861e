#include "src/namespace/midlock.h"

#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "lib/base/clock.h"
#include "lib/base/format.h"

namespace tolm::fsnamespace {
namespace {

// A caller of AddMIDLocksWaiting inside a pause: a release of one of its MIDs cancels `wake`, the
// context its pause sleeps on.
struct Waiter {
  const std::vector<std::string>* mids;
  base::CancelFunc wake;
};

std::shared_mutex locksMu;  // only its exclusive side is used
std::map<std::string, int> MidLocks;  // guarded by locksMu
std::list<Waiter*> waiters;           // guarded by locksMu
uint64_t releases = 0;                // guarded by locksMu: every release so far
uint64_t wakeups = 0;                 // guarded by locksMu: pauses ended by a release

base::Error alreadyLocked(const std::string& mid) {
  return base::Error(base::sprintf("MID %s is already locked", mid));
}

// The wake-ups of the waiters for one of `released` (every waiter when it is null), to be called
// once locksMu is given back.
std::vector<base::CancelFunc> releasedLocked(const std::vector<std::string>* released) {
  ++releases;
  std::vector<base::CancelFunc> wake;
  for (Waiter* w : waiters) {
    const bool concerned = !released || std::any_of(w->mids->begin(), w->mids->end(), [&](const std::string& m) {
      return std::find(released->begin(), released->end(), m) != released->end();
    });
    if (concerned) wake.push_back(w->wake);
  }
  return wake;
}

void wakeAll(const std::vector<base::CancelFunc>& wake) {
  for (const auto& w : wake) w();
}

uint64_t releasesSoFar() {
  std::unique_lock lock(locksMu);
  return releases;
}

enum class PauseEnd { Elapsed, Released, Ended };

// Sleeps `d` on base::clock() unless one of `mids` is released meanwhile, or was since `seen`.
PauseEnd pauseUntilReleased(const base::Context& ctx, const std::vector<std::string>& mids,
                            std::chrono::nanoseconds d, uint64_t seen) {
  auto [wakeCtx, wake] = base::withCancel(ctx);
  Waiter self{&mids, wake};
  std::list<Waiter*>::iterator at;
  {
    std::unique_lock lock(locksMu);
    if (releases != seen) return PauseEnd::Released;  // a release came before this waiter was listed
    at = waiters.insert(waiters.end(), &self);
  }
  const bool slept = base::clock().sleepFor(wakeCtx, d);
  {
    std::unique_lock lock(locksMu);
    waiters.erase(at);
    if (!slept && !ctx.done()) ++wakeups;
  }
  wake();
  if (ctx.done()) return PauseEnd::Ended;
  return slept ? PauseEnd::Elapsed : PauseEnd::Released;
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

void RemoveMIDLock(const std::string& mid) { RemoveMIDLocks({mid}); }

void RemoveMIDLocks(const std::vector<std::string>& mids) {
  std::vector<base::CancelFunc> wake;
  {
    std::unique_lock lock(locksMu);
    for (const auto& mid : mids) MidLocks.erase(mid);
    wake = releasedLocked(&mids);
  }
  wakeAll(wake);
}

base::Result<void> AddMIDLocksWaiting(const base::Context& ctx, const std::vector<std::string>& mids, int tries,
                                      const std::function<std::chrono::nanoseconds()>& pause,
                                      const MIDLockTry& take) {
  const MIDLockTry& attempt = take ? take : MIDLockTry(AddMIDLocks);
  std::optional<base::Error> refusal;
  auto tryNow = [&](uint64_t& seen) {
    seen = releasesSoFar();
    auto added = attempt(mids);
    if (!added) refusal = added.error();
    return bool(added);
  };
  for (int n = 0; n < tries; ++n) {
    uint64_t seen = 0;
    if (tryNow(seen)) return base::ok();
    if (tries == 1) break;
    const auto end = base::clock().now() + pause();
    for (auto left = end - base::clock().now(); left > left.zero(); left = end - base::clock().now()) {
      const PauseEnd e = pauseUntilReleased(ctx, mids, left, seen);
      if (e == PauseEnd::Ended) return std::unexpected(*refusal);
      if (e == PauseEnd::Elapsed) break;
      if (tryNow(seen)) return base::ok();
    }
  }
  if (!refusal) refusal = base::Error("no try to take the MID locks");
  return std::unexpected(*refusal);
}

bool isMIDLocked(const std::string& mid) {
  std::unique_lock lock(locksMu);
  return MidLocks.count(mid) != 0;
}

void resetMIDLocksForTesting() {
  std::vector<base::CancelFunc> wake;
  {
    std::unique_lock lock(locksMu);
    MidLocks.clear();
    wake = releasedLocked(nullptr);
  }
  wakeAll(wake);
}

int midLockWaitersForTesting() {
  std::unique_lock lock(locksMu);
  return int(waiters.size());
}

uint64_t midLockWakeupsForTesting() {
  std::unique_lock lock(locksMu);
  return wakeups;
}

}  // namespace tolm::fsnamespace
