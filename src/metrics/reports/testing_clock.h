// A manual clock that also counts how often a sleep began, so that a test moving time forward
// can wait until the loop under test has reacted and is parked again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "lib/base/clock.h"

namespace tolm::metrics::testing {

class SteppedClock final : public base::Clock {
 public:
  base::WallTime now() override { return inner_.now(); }
  bool sleepFor(const base::Context& ctx, std::chrono::nanoseconds d) override {
    {
      std::lock_guard lock(mu_);
      ++sleeps_;
      cv_.notify_all();
    }
    return inner_.sleepFor(ctx, d);
  }
  int sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  // Moves time by `d` and waits (real time, up to 30 s: a bound on failure on a loaded machine) until the one loop thread under test
  // sleeps again, or it ended (`done` holds). False when neither happened in time.
  template <typename Done>
  bool step(std::chrono::nanoseconds d, Done done) {
    std::unique_lock lock(mu_);
    const int before = sleeps_;
    lock.unlock();
    inner_.advance(d);
    lock.lock();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A new sleep began and has taken its wake-up time (one loop thread: its last sleep ended).
    while ((sleeps_ <= before || inner_.sleepers() < 1) && !done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
  }
  base::ManualClock& inner() { return inner_; }

 private:
  base::ManualClock inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  int sleeps_ = 0;  // guarded by mu_
};

}  // namespace tolm::metrics::testing
