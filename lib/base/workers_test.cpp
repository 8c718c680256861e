#include "lib/base/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace base {
namespace {

TEST(Workers, JobsRunWithTheSetsContextAndCancelEndsThem) {
  Workers w;
  std::atomic<int> finished = 0;
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(w.spawn([&](const Context& ctx) {
      // Waits until cancelled.
      while (!ctx.done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      finished++;
    }));
  }
  EXPECT_TRUE(w.cancel());
  EXPECT_FALSE(w.cancel());
  w.join();
  EXPECT_EQ(finished, 4);
}

TEST(Workers, NothingStartsOnceCancelledAndFinishedThreadsAreJoined) {
  auto w = std::make_shared<Workers>();
  std::atomic<int> ran = 0;
  for (int i = 0; i < 50; i++) {
    ASSERT_TRUE(w->spawn([&](const Context&) { ran++; }));
  }
  w->cancel();
  EXPECT_FALSE(w->spawn([&](const Context&) { ran += 1000; }));
  w.reset();  // joins
  EXPECT_EQ(ran, 50);
}

}  // namespace
}  // namespace base
