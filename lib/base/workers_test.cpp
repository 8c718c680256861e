/*
 * Checks that a set of workers tells its running jobs about a cancel, refuses new jobs afterwards
 * and joins its threads, and that parallelFor visits each index once within its thread limit. Jobs
 * report through atomics and a locked set that outlive them. The final counts are read only after
 * the join, the destruction or the return, when no job can still change them.
 */
#include "lib/base/workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
  // Only the first cancel reports true; a repeat has nothing left to end.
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
  // A wrongly started job would add 1000, far too much to hide in the expected 50.
  EXPECT_FALSE(w->spawn([&](const Context&) { ran += 1000; }));
  w.reset();  // joins
  EXPECT_EQ(ran, 50);
}

}  // namespace
TEST(ParallelFor, EachItemRunsOnceOnAtMostTheWorkersAsked) {
  struct Case {
    size_t items, workers;
  };
  for (const Case c : {Case{0, 4}, Case{1, 4}, Case{5, 1}, Case{100, 4}, Case{3, 8}}) {
    SCOPED_TRACE(std::to_string(c.items) + " items, " + std::to_string(c.workers) + " workers");
    std::vector<std::atomic<int>> runs(c.items);
    std::mutex mu;
    std::set<std::thread::id> threads;
    parallelFor(c.items, c.workers, [&](size_t i) {
      runs[i]++;
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    });
    for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
    EXPECT_LE(threads.size(), std::max<size_t>(c.workers, 1));
    // With at most one worker or one item the work must stay on the calling thread; with no items
    // the set is empty.
    if (c.workers <= 1 || c.items <= 1) {
      EXPECT_TRUE(threads.empty() || threads == std::set{std::this_thread::get_id()});
    }
  }
}

}  // namespace base
