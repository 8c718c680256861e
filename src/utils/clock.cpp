/*
 * Measures the time since StartTimer in two ways: CumulateTimer adds it to Duration, while
 * EndTimer overwrites Duration with it and logs the result. Neither moves Start, so each slice to
 * be added needs its own StartTimer first, or earlier time is counted again.
 */
#include "src/utils/clock.h"

#include "lib/base/log.h"
#include "src/utils/math.h"

namespace tolm::utils {

Clock Clock::started(ExecTimeLabel label) {
  Clock c(std::move(label));
  c.StartTimer();
  return c;
}

// Written out by hand because a std::mutex can't be copied.
Clock::Clock(const Clock& other) : Label(other.Label), Start(other.Start), End(other.End), Duration(other.Duration) {}

Clock& Clock::operator=(const Clock& other) {
  if (this != &other) {
    Label = other.Label;
    Start = other.Start;
    End = other.End;
    Duration = other.Duration;
  }
  return *this;
}

void Clock::StartTimer() { Start = base::clock().now(); }

void Clock::CumulateTimer() {
  std::lock_guard lock(mu_);
  const auto now = base::clock().now();
  End = now;
  Duration += std::chrono::duration_cast<std::chrono::nanoseconds>(now - Start);
}

void Clock::EndTimer() {
  const auto now = base::clock().now();
  End = now;
  Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(now - Start);
  base::logger("agent:utils").debug("Clock timer ", Label, " : ", DurationInSeconds(), " s");
}

double Clock::DurationInSeconds() const {
  return RoundFloat(std::chrono::duration<double>(Duration).count(), 2);
}

}  // namespace tolm::utils
