#include "lib/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/base/clock.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenButNotParents) {
  auto [parent, cancelParent] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(parent);
  auto [grandchild, cancelGrandchild] = withCancel(child.withValue("traceID", std::string("t1")));
  cancelChild();
  EXPECT_FALSE(parent.done());
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(grandchild.err()->is(ErrCanceled));
  ASSERT_NE(grandchild.valueAs<std::string>("traceID"), nullptr);
  EXPECT_EQ(*grandchild.valueAs<std::string>("traceID"), "t1");
  EXPECT_EQ(parent.value("traceID"), nullptr);
  cancelParent();
  cancelGrandchild();
}

TEST(Context, DeadlineFiresAndWakesWaiters) {
  auto [ctx, cancel] = withTimeout(Context::background(), 50ms);
  std::atomic<bool> called{false};
  auto reg = ctx.onDone([&] { called = true; });
  EXPECT_TRUE(ctx.waitFor(10s));
  EXPECT_TRUE(ctx.err()->is(ErrDeadlineExceeded));
  // The deadline's callbacks run on the timer thread, after waiters have been woken.
  for (int i = 0; i < 10000 && !called; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(called);
  // A child cannot outlive its parent's deadline.
  auto [child, cancelChild] = withTimeout(ctx, 1h);
  EXPECT_TRUE(child.done());
  cancel();
  cancelChild();
}

TEST(Context, UnregisteredCallbackDoesNotRun) {
  auto [ctx, cancel] = withCancel(Context::background());
  int calls = 0;
  {
    auto reg = ctx.onDone([&] { ++calls; });
  }
  cancel();
  EXPECT_EQ(calls, 0);
  auto late = ctx.onDone([&] { ++calls; });  // already done: runs at once
  EXPECT_EQ(calls, 1);
}

TEST(Context, ResetWaitsForTheCallbackRunningOnAnotherThread) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, resetCalled = false, returned = false;  // guarded by mu
  std::atomic<bool> destroyed{false};
  struct Guard {
    std::atomic<bool>* destroyed;
    ~Guard() { *destroyed = true; }
  };
  auto guard = std::make_shared<Guard>(Guard{&destroyed});
  DoneRegistration reg = ctx.onDone([&, guard] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return resetCalled; })) << "the reset was never started";
    returned = true;
  });
  guard.reset();
  std::jthread canceller([c = cancel] { c(); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; })) << "the callback never ran";
    resetCalled = true;
    cv.notify_all();
  }
  reg.reset();
  // Nothing of the callback is left once the reset returns: it ran to its end and what it
  // captured is gone.
  std::lock_guard lock(mu);
  EXPECT_TRUE(returned);
  EXPECT_TRUE(destroyed);
}

TEST(Context, CallbacksMayDropRegistrationsOfTheirOwnContext) {
  auto [ctx, cancel] = withCancel(Context::background());
  DoneRegistration first, second;
  CancelFunc cancelChild;
  int calls = 0;
  // On the cancelling thread none of these waits: its own registration, one not yet run, and
  // the registration a child context holds on this one.
  first = ctx.onDone([&] {
    ++calls;
    first.reset();
    second.reset();
    cancelChild();
  });
  auto [child, c] = withCancel(ctx);
  cancelChild = c;
  second = ctx.onDone([&] { calls += 10; });
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(child.err()->is(ErrCanceled));
}

TEST(ManualClock, SleepersWakeOnAdvanceOrCancel) {
  ManualClock clock;
  std::atomic<int> woke{0};
  std::jthread sleeper([&] {
    if (clock.sleepFor(Context::background(), 320s)) ++woke;
  });
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(319s);
  EXPECT_EQ(woke.load(), 0);
  clock.advance(1s);
  sleeper.join();
  EXPECT_EQ(woke.load(), 1);

  auto [ctx, cancel] = withCancel(Context::background());
  std::jthread cancelled([&, c = ctx] { EXPECT_FALSE(clock.sleepFor(c, 1h)); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  cancel();
}

}  // namespace
}  // namespace base
