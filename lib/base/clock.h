// Time for every period, timeout and back-off of the agent. Production code asks `base::clock()`;
// tests install a ManualClock and move time forward instead of waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "lib/base/context.h"

namespace base {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time.
  virtual WallTime now() = 0;
  // Sleeps for `d` of this clock's time. Returns false, early, when `ctx` is done first.
  virtual bool sleepFor(const Context& ctx, std::chrono::nanoseconds d) = 0;
};

// The process-wide clock: the system clock unless a test installed another.
Clock& clock();
// Installs `c` (not owned) as the process-wide clock; nullptr restores the system clock.
void setClockForTesting(Clock* c);

// Whole seconds since the Unix epoch by `clock()`.
int64_t unixSeconds();
// The same by the system clock, whatever clock a test installed.
int64_t systemUnixSeconds();

class SystemClock final : public Clock {
 public:
  WallTime now() override { return std::chrono::system_clock::now(); }
  bool sleepFor(const Context& ctx, std::chrono::nanoseconds d) override { return !ctx.waitFor(d); }
};

// A clock that moves only when told. Sleepers wake when `advance` passes their wake-up time.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime start = WallTime(std::chrono::hours(24 * 365 * 54)));
  WallTime now() override;
  bool sleepFor(const Context& ctx, std::chrono::nanoseconds d) override;
  void advance(std::chrono::nanoseconds d);
  void set(WallTime t);
  // Number of threads currently inside sleepFor: lets a test wait until a loop is parked.
  int sleepers();
  // Number of sleeps begun so far, each counted once its wake-up time is fixed: a test that
  // moves time on after seeing the count grow moves it past that sleep's start.
  int sleepsBegun();
  // Blocks (real time, up to `timeout`) until at least `n` threads sleep on this clock.
  bool waitForSleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  WallTime now_;      // guarded by mu_
  int sleepers_ = 0;  // guarded by mu_
  int begun_ = 0;     // guarded by mu_
};

}  // namespace base
