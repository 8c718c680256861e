// The MID lock table's waiting form: a waiter takes its locks when they are given back, not at the
// end of a pause, within the bound its tries and pauses give. The clock is a manual one that
// never moves unless told: a waiter that only slept its pauses out would never get the lock.
#include "src/namespace/midlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "lib/base/clock.h"
#include "lib/base/testing/wait.h"

namespace tolm::fsnamespace {
namespace {

using namespace std::chrono_literals;
using base::testing::eventually;

class MidLockWaiting : public testing::Test {
 protected:
  void SetUp() override {
    resetMIDLocksForTesting();
    base::setClockForTesting(&clock);
  }
  void TearDown() override {
    base::setClockForTesting(nullptr);
    resetMIDLocksForTesting();
  }

  // A waiter on its own thread: `tries` tries of `mids`, 100 ms pauses, each try counted.
  std::future<base::Result<void>> wait(std::vector<std::string> mids, int tries,
                                       const base::Context& ctx = base::Context::background()) {
    return std::async(std::launch::async, [this, mids = std::move(mids), tries, ctx] {
      return AddMIDLocksWaiting(ctx, mids, tries, [] { return std::chrono::nanoseconds(100ms); },
                                [this](const std::vector<std::string>& m) {
                                  tried++;
                                  if (beforeTry) beforeTry(tried.load());
                                  return AddMIDLocks(m);
                                });
    });
  }
  // Moves the clock on by one pause for each sleep begun, once it has begun.
  std::jthread endEveryPause() {
    return std::jthread([this](std::stop_token st) {
      int last = -1;
      while (!st.stop_requested()) {
        const int begun = clock.sleepsBegun();
        if (clock.sleepers() >= 1 && begun != last) {
          last = begun;
          clock.advance(100ms);
        } else {
          std::this_thread::sleep_for(1ms);
        }
      }
    });
  }
  // Whether the waiter returned in time; one that did not is let go (its pauses ended) so the
  // test fails instead of hanging.
  bool ready(std::future<base::Result<void>>& f) {
    if (f.wait_for(30s) == std::future_status::ready) return true;
    while (f.wait_for(10ms) != std::future_status::ready) clock.advance(1h);
    return false;
  }

  base::ManualClock clock;
  std::atomic<int> tried{0};
  std::function<void(int)> beforeTry;
};

TEST_F(MidLockWaiting, AWaiterTakesItsLocksWhenTheyAreGivenBack) {
  struct Case {
    const char* name;
    std::vector<std::string> held, wanted;
  };
  const Case cases[] = {
      {"one held, one wanted", {"a"}, {"a"}},
      {"both wanted, one held", {"b"}, {"a", "b"}},
      {"both held, released together", {"a", "b"}, {"b", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetMIDLocksForTesting();
    tried = 0;
    ASSERT_TRUE(AddMIDLocks(c.held));
    const auto start = clock.now();
    const uint64_t wokenBefore = midLockWakeupsForTesting();
    auto waiter = wait(c.wanted, 10);
    ASSERT_TRUE(eventually([] { return midLockWaitersForTesting() == 1; })) << "the waiter never paused";
    RemoveMIDLocks(c.held);
    ASSERT_TRUE(ready(waiter)) << "the release did not wake the waiter";
    EXPECT_TRUE(waiter.get());
    for (const auto& m : c.wanted) EXPECT_TRUE(isMIDLocked(m)) << m;
    EXPECT_EQ(tried.load(), 2);  // refused once, then taken on the release
    EXPECT_EQ(midLockWakeupsForTesting(), wokenBefore + 1);
    EXPECT_EQ(clock.now(), start);  // no pause ran out
    EXPECT_EQ(midLockWaitersForTesting(), 0);
  }
}

// Tries and pauses as the caller gives them when nothing is released: `tries` tries, and the
// failure after the last pause; one try alone never waits.
TEST_F(MidLockWaiting, AHeldLockIsRefusedAfterTheTriesAndTheirPauses) {
  for (int tries : {1, 3, 10}) {
    SCOPED_TRACE(tries);
    resetMIDLocksForTesting();
    tried = 0;
    ASSERT_TRUE(AddMIDLock("a"));
    const auto start = clock.now();
    auto waiter = wait({"a"}, tries);
    auto ticker = endEveryPause();
    ASSERT_TRUE(ready(waiter));
    auto got = waiter.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "MID a is already locked");
    EXPECT_EQ(tried.load(), tries);
    EXPECT_EQ(clock.now() - start, tries == 1 ? 0ms : tries * 100ms);
    EXPECT_TRUE(isMIDLocked("a"));
  }
}

// A release that another taker wins: the waiter, refused again, waits out the rest of the same
// pause, so its whole wait stays within its tries' pauses.
TEST_F(MidLockWaiting, ARetryRefusedAfterAReleaseKeepsTheSamePause) {
  ASSERT_TRUE(AddMIDLock("a"));
  beforeTry = [](int n) {
    if (n == 2) {
      ASSERT_TRUE(AddMIDLock("a"));  // another caller takes it between release and retry
    }
  };
  const auto start = clock.now();
  auto waiter = wait({"a"}, 2);
  ASSERT_TRUE(eventually([] { return midLockWaitersForTesting() == 1; }));
  RemoveMIDLock("a");
  ASSERT_TRUE(eventually([&] { return tried.load() == 2 && midLockWaitersForTesting() == 1; }))
      << "the waiter did not try again and go back to its pause";
  EXPECT_EQ(clock.now(), start);
  auto ticker = endEveryPause();
  ASSERT_TRUE(ready(waiter));
  EXPECT_FALSE(waiter.get());
  EXPECT_EQ(tried.load(), 3);  // the two of the caller, and the one the release brought
  EXPECT_EQ(clock.now() - start, 200ms);
}

TEST_F(MidLockWaiting, AnEndedRequestStopsWaitingAtOnce) {
  ASSERT_TRUE(AddMIDLock("a"));
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  const auto start = clock.now();
  auto waiter = wait({"a"}, 50, ctx);
  ASSERT_TRUE(eventually([] { return midLockWaitersForTesting() == 1; }));
  cancel();
  ASSERT_TRUE(ready(waiter));
  auto got = waiter.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "MID a is already locked");
  EXPECT_EQ(tried.load(), 1);
  EXPECT_EQ(clock.now(), start);
  EXPECT_TRUE(isMIDLocked("a"));
}

}  // namespace
}  // namespace tolm::fsnamespace
