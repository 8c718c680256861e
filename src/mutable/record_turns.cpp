/*
 * Keeps one process-wide set of held MIDs under a mutex. Taking a turn waits until none of its
 * MIDs is in the set and inserts them before the lock is let go; destroying the turn removes them
 * and wakes the waiters.
 */
#include "src/mutable/record_turns.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

namespace tolm::mutablelayer {
namespace {

std::mutex turnsMu;
std::condition_variable turnsFreed;
std::set<std::string> heldMids;  // guarded by turnsMu

}  // namespace

RecordTurn::~RecordTurn() {
  {
    std::lock_guard lock(turnsMu);
    for (const auto& mid : mids_) heldMids.erase(mid);
  }
  turnsFreed.notify_all();
}

base::Result<std::unique_ptr<RecordTurn>> takeRecordTurn(const base::Context& ctx, std::vector<std::string> mids) {
  std::sort(mids.begin(), mids.end());
  mids.erase(std::unique(mids.begin(), mids.end()), mids.end());
  // A turn given back, or the context's end, wakes the waiter at once.
  const base::DoneRegistration wake = ctx.onDone([] {
    // Without the lock, the notify could fall between a waiter's test of ctx.done() and its sleep,
    // and be lost.
    std::lock_guard lock(turnsMu);
    turnsFreed.notify_all();
  });
  std::unique_lock lock(turnsMu);
  auto free = [&] { return std::none_of(mids.begin(), mids.end(), [](const auto& m) { return heldMids.contains(m); }); };
  turnsFreed.wait(lock, [&] { return free() || ctx.done(); });
  // Tests the MIDs, not the context: a free turn is granted even if the context has ended.
  if (!free()) return std::unexpected(*ctx.err());
  heldMids.insert(mids.begin(), mids.end());
  return std::make_unique<RecordTurn>(std::move(mids));
}

bool isRecordTurnHeld(const std::string& mid) {
  std::lock_guard lock(turnsMu);
  return heldMids.contains(mid);
}

}  // namespace tolm::mutablelayer
