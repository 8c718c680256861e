// A labelled execution timer: one per measured activity.
//
// Time comes from the process-wide base::clock(), so tests drive it with a ManualClock.
// CumulateTimer locks; StartTimer, EndTimer and DurationInSeconds expect one user at a time.
// Callers may set Start directly.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "lib/base/clock.h"

namespace tolm::utils {

using ExecTimeLabel = std::string;

struct Clock {
  ExecTimeLabel Label;
  base::WallTime Start{};
  base::WallTime End{};
  std::chrono::nanoseconds Duration{0};

  Clock() = default;
  explicit Clock(ExecTimeLabel label) : Label(std::move(label)) {}
  // A clock already started.
  static Clock started(ExecTimeLabel label);
  // Copies the fields; the copy has its own lock.
  Clock(const Clock& other);
  Clock& operator=(const Clock& other);

  // Start = now.
  void StartTimer();
  // Under the lock: End = now; Duration += now - Start. Pairs with StartTimer to add up slices.
  void CumulateTimer();
  // End = now; Duration = now - Start (replacing what was accumulated); logs at Debug
  // "Clock timer <label> : <seconds, 2 decimals> s" through "agent:utils".
  void EndTimer();
  // Duration in seconds, rounded to 2 decimal places.
  double DurationInSeconds() const;

 private:
  std::mutex mu_;
};

}  // namespace tolm::utils
