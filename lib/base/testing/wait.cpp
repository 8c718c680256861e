/*
 * Polls a condition, with pauses doubling from 100 microseconds to 10 ms, until it holds or time
 * runs out.
 */
#include "lib/base/testing/wait.h"

#include <algorithm>
#include <thread>

namespace base::testing {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    if (done()) return true;
    // A last look catches a condition met since the check above.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

}  // namespace base::testing
