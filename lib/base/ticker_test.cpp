/*
 * Checks tick times on a hand-moved clock, with waits on other threads so that the main one can
 * move time, and checks that cancelling ends a wait.
 */
#include "lib/base/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, TicksEveryPeriodAndDropsMissedTicks) {
  ManualClock clock;
  setClockForTesting(&clock);
  const WallTime start = clock.now();
  Ticker ticker(60s);
  const Context bg = Context::background();
  std::atomic<int> ticks{0};
  std::jthread consumer([&] {
    ASSERT_TRUE(ticker.wait(bg));
    ticks = 1;
    ASSERT_TRUE(ticker.wait(bg));
    ticks = 2;
  });
  // Makes sure the consumer is asleep inside wait() before time moves, so that the sleeping path
  // is the one tested.
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(59s);
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_EQ(ticks.load(), 0);
  clock.advance(1s);
  // The consumer wakes in real time, so it gets up to 2000 x 5 ms, or 10 s, to record the tick.
  for (int i = 0; i < 2000 && ticks.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(ticks.load(), 1) << "no tick at 60 s";
  ASSERT_TRUE(clock.waitForSleepers(1)) << "the second wait did not start";
  clock.advance(60s);
  consumer.join();
  EXPECT_EQ(ticks.load(), 2);

  // Back 150 s after the tick of 120 s: the tick of 180 s at once, that of 240 s dropped, the next
  // at 300 s.
  clock.set(start + 120s + 150s);
  // At 270 s, with 120 s the last tick, (270 - 120) / 60 = 2 moves the ticker to 240 s without
  // sleeping.
  EXPECT_TRUE(ticker.wait(bg));
  std::atomic<bool> third{false};
  std::jthread late([&] {
    EXPECT_TRUE(ticker.wait(bg));
    third = true;
  });
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.set(start + 299s);
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_FALSE(third.load());
  clock.set(start + 300s);
  late.join();
  EXPECT_TRUE(third.load());
  setClockForTesting(nullptr);
}

TEST(Ticker, StopsWhenTheContextIsDone) {
  auto [ctx, cancel] = withCancel(Context::background());
  Ticker ticker(std::chrono::hours(1));
  // Whether cancel() lands before or during the wait, the result must be false; waiter is joined
  // at the end of the scope.
  std::jthread waiter([&] { EXPECT_FALSE(ticker.wait(ctx)); });
  cancel();
}

}  // namespace
}  // namespace base
