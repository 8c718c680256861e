// A periodic ticker on base::clock(): ticks fall at start + k x period. A consumer that comes back
// late finds at most one tick waiting (delivered at once); the ticks it missed beyond that are
// dropped, so a slow period delays the next one and is never made up.
//
// One owner thread; not safe for concurrent use.
#pragma once

#include <chrono>

#include "lib/base/clock.h"
#include "lib/base/context.h"

namespace base {

class Ticker {
 public:
  explicit Ticker(std::chrono::nanoseconds period);
  // Waits for the next tick. False, early, when `ctx` is done first.
  bool wait(const Context& ctx);

 private:
  std::chrono::nanoseconds period_;
  WallTime last_;  // the tick consumed last (the start before the first)
};

}  // namespace base
