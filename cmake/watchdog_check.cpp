// A test binary that hangs on purpose, run by the build's own check of the hang watchdog
// (cmake/test_main.cpp): the check passes when the watchdog names this test and aborts it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

// Waits on a condition that nothing ever signals, the way a lost wake-up hangs a test.
void waitForeverForAWakeUp() {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  cv.wait(lock, [] { return false; });
}

TEST(Watchdog, HangsUntilTheWatchdogAbortsIt) { waitForeverForAWakeUp(); }

}  // namespace
