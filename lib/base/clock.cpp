/*
 * Keeps the process-wide clock and implements the manual one. A manual sleeper fixes its wake-up
 * time under the mutex and waits until advance, set or its context wakes it. One condition
 * variable serves both the sleepers and waitForSleepers, so changes are announced with notify_all.
 */
#include "lib/base/clock.h"

#include <atomic>

namespace base {
namespace {
SystemClock systemClock;
std::atomic<Clock*> installed{nullptr};
}  // namespace

Clock& clock() {
  // Pairs with the release store, so a thread that sees the pointer also sees the clock's
  // construction.
  Clock* c = installed.load(std::memory_order_acquire);
  return c ? *c : systemClock;
}

void setClockForTesting(Clock* c) { installed.store(c, std::memory_order_release); }

int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock().now().time_since_epoch()).count();
}

int64_t systemUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

ManualClock::ManualClock(WallTime start) : now_(start) {}

WallTime ManualClock::now() {
  std::lock_guard lock(mu_);
  return now_;
}

bool ManualClock::sleepFor(const Context& ctx, std::chrono::nanoseconds d) {
  // Registered before locking, since an already done context runs the callback at once and it
  // takes mu_. Being declared first, reg is also destroyed after the lock is released, so its wait
  // for a running callback cannot deadlock.
  auto reg = ctx.onDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // At time 100 s, a 5 s sleep wakes at 105 s: advancing 3 s leaves it waiting, 2 s more ends it.
  const WallTime wake = now_ + std::chrono::duration_cast<WallTime::duration>(d);
  ++sleepers_;
  ++begun_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return now_ >= wake || ctx.done(); });
  --sleepers_;
  return now_ >= wake && !ctx.done();
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<WallTime::duration>(d);
  cv_.notify_all();
}

void ManualClock::set(WallTime t) {
  std::lock_guard lock(mu_);
  now_ = t;
  cv_.notify_all();
}

int ManualClock::sleepsBegun() {
  std::lock_guard lock(mu_);
  return begun_;
}

int ManualClock::sleepers() {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool ManualClock::waitForSleepers(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

}  // namespace base
