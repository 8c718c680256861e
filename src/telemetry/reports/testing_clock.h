// A manual clock that also counts how often a sleep began, so that a test moving time forward
// can wait until the loop under test has reacted and is parked again.
#pragma once

#include <chrono>
#include <thread>

#include "lib/base/clock.h"

namespace tolm::metrics::testing {

class SteppedClock final : public base::Clock {
 public:
  base::WallTime now() override { return inner_.now(); }
  bool sleepFor(const base::Context& ctx, std::chrono::nanoseconds d) override { return inner_.sleepFor(ctx, d); }
  // Sleeps begun, each counted once its wake-up time is fixed (so time moved after the count grew
  // counts for that sleep).
  int sleeps() { return inner_.sleepsBegun(); }
  // Moves time by `d` and waits (real time, up to 30 s: a bound on failure on a loaded machine)
  // until the one loop thread under test sleeps again, or it ended (`done` holds). False when
  // neither happened in time.
  template <typename Done>
  bool step(std::chrono::nanoseconds d, Done done) {
    const int before = inner_.sleepsBegun();
    inner_.advance(d);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A new sleep began and has taken its wake-up time (one loop thread: its last sleep ended).
    while ((inner_.sleepsBegun() <= before || inner_.sleepers() < 1) && !done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  base::ManualClock& inner() { return inner_; }

 private:
  base::ManualClock inner_;
};

}  // namespace tolm::metrics::testing
