#include "src/mutable/record_turns.h"

#include <algorithm>
#include <chrono>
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
  std::unique_lock lock(turnsMu);
  auto free = [&] { return std::none_of(mids.begin(), mids.end(), [](const auto& m) { return heldMids.contains(m); }); };
  // The context's end is seen within one slice; a turn given back wakes the waiter at once.
  while (!free()) {
    if (ctx.done()) return std::unexpected(*ctx.err());
    turnsFreed.wait_for(lock, std::chrono::milliseconds(50));
  }
  heldMids.insert(mids.begin(), mids.end());
  return std::make_unique<RecordTurn>(std::move(mids));
}

bool isRecordTurnHeld(const std::string& mid) {
  std::lock_guard lock(turnsMu);
  return heldMids.contains(mid);
}

}  // namespace tolm::mutablelayer
