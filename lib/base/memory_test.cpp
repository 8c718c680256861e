#include "lib/base/memory.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <thread>

#include "lib/base/clock.h"
#include "lib/base/testing/wait.h"

namespace base {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

bool allAre(const std::vector<uint8_t>& v, uint8_t b) {
  return std::all_of(v.begin(), v.end(), [b](uint8_t x) { return x == b; });
}

// A buffer of its own (not one of the kept ones).
std::vector<uint8_t> filled(size_t n, uint8_t b) { return std::vector<uint8_t>(n, b); }

TEST(LargeBuffers, NewOnesAreZeroedAndNothingIsKeptOutsideAReuseScope) {
  reuseLater(filled(5 * kMiB, 0xab));
  const auto again = largeBuffer(5 * kMiB);
  EXPECT_EQ(again.size(), 5 * kMiB);
  EXPECT_TRUE(allAre(again, 0));
}

TEST(LargeBuffers, AScopeServesTheSmallestKeptBufferThatHoldsTheRequest) {
  ReusedLargeBuffers reuse;
  auto big = filled(8 * kMiB, 1);
  auto medium = filled(5 * kMiB, 2);
  const uint8_t* bigAt = big.data();
  const uint8_t* mediumAt = medium.data();
  reuseLater(std::move(big));
  reuseLater(std::move(medium));
  EXPECT_TRUE(big.empty() && medium.empty());

  const auto a = largeBuffer(4 * kMiB + 1);  // both hold it: the smaller serves
  EXPECT_EQ(a.data(), mediumAt);
  EXPECT_EQ(a.size(), 4 * kMiB + 1);
  EXPECT_TRUE(allAre(a, 2));  // the old bytes: the caller overwrites them
  const auto b = largeBuffer(6 * kMiB);
  EXPECT_EQ(b.data(), bigAt);
  const auto c = largeBuffer(6 * kMiB);  // none left: a new, zeroed one
  EXPECT_NE(c.data(), bigAt);
  EXPECT_TRUE(allAre(c, 0));
}

TEST(LargeBuffers, AKeptBufferGrownWithinItsCapacityIsZeroedPastItsOldSize) {
  ReusedLargeBuffers reuse;
  auto v = filled(8 * kMiB, 7);
  v.resize(4 * kMiB);  // as a compressor leaves its output: capacity kept
  reuseLater(std::move(v));
  const auto grown = largeBuffer(6 * kMiB);
  ASSERT_EQ(grown.size(), 6 * kMiB);
  EXPECT_TRUE(std::all_of(grown.begin(), grown.begin() + 4 * kMiB, [](uint8_t x) { return x == 7; }));
  EXPECT_TRUE(std::all_of(grown.begin() + 4 * kMiB, grown.end(), [](uint8_t x) { return x == 0; }));
}

TEST(LargeBuffers, SmallBuffersAndSmallRequestsPassTheKeptOnesBy) {
  ReusedLargeBuffers reuse;
  reuseLater(filled(kMiB / 2, 3));  // below the kept size: freed
  EXPECT_TRUE(allAre(largeBuffer(kMiB / 2), 0));
  reuseLater(filled(6 * kMiB, 4));
  EXPECT_TRUE(allAre(largeBuffer(kMiB / 2), 0));  // small requests get their own
  EXPECT_TRUE(allAre(largeBuffer(6 * kMiB), 4));  // the kept one was still there
}

TEST(LargeBuffers, KeptBuffersGoFromTheThreadThatGivesThemToTheOneThatTakesThem) {
  KeptBuffers handed;
  const uint8_t* at = nullptr;
  std::thread giver([&] {
    ReusedLargeBuffers reuse;
    auto v = filled(6 * kMiB, 5);
    at = v.data();
    reuseLater(std::move(v));
    handed = takeKeptBuffers();
    EXPECT_TRUE(allAre(largeBuffer(6 * kMiB), 0));  // the giver keeps none afterwards
  });
  giver.join();
  ASSERT_FALSE(handed.empty());
  std::thread taker([&] {
    ReusedLargeBuffers reuse;
    keepBuffers(std::move(handed));
    const auto again = largeBuffer(6 * kMiB);
    EXPECT_EQ(again.data(), at);
    EXPECT_TRUE(allAre(again, 5));
  });
  taker.join();

  // Outside a scope the handed buffers are freed, not kept.
  KeptBuffers more;
  std::thread([&] {
    ReusedLargeBuffers reuse;
    reuseLater(filled(6 * kMiB, 6));
    more = takeKeptBuffers();
  }).join();
  keepBuffers(std::move(more));
  EXPECT_TRUE(allAre(largeBuffer(6 * kMiB), 0));
}

TEST(LargeBuffers, AtMostFourAreKeptAndTheSmallestGivesWay) {
  ReusedLargeBuffers reuse;
  for (size_t mib : {2, 5, 6, 7}) reuseLater(filled(mib * kMiB, uint8_t(mib)));
  reuseLater(filled(8 * kMiB, 8));  // replaces the 2 MiB one
  reuseLater(filled(2 * kMiB, 9));  // smaller than all kept: freed
  for (size_t mib : {5, 6, 7, 8}) {
    SCOPED_TRACE(mib);
    EXPECT_TRUE(allAre(largeBuffer(mib * kMiB), uint8_t(mib)));
  }
  EXPECT_TRUE(allAre(largeBuffer(2 * kMiB), 0));
}

TEST(LargeBuffers, KeptBuffersBelongToTheirThreadAndGoWithItsOutermostScope) {
  {
    ReusedLargeBuffers outer;
    {
      ReusedLargeBuffers inner;
      reuseLater(filled(5 * kMiB, 5));
    }
    std::vector<uint8_t> elsewhere;
    std::thread([&] {
      ReusedLargeBuffers theirs;
      elsewhere = largeBuffer(5 * kMiB);
    }).join();
    EXPECT_TRUE(allAre(elsewhere, 0));
    EXPECT_TRUE(allAre(largeBuffer(5 * kMiB), 5));  // kept past the inner scope
    reuseLater(filled(5 * kMiB, 6));
  }
  EXPECT_TRUE(allAre(largeBuffer(5 * kMiB), 0));
}

std::chrono::nanoseconds cpuNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Trims once per quiet spell: a quiet period trims, the next quiet ones do not, a busy period
// lets the next quiet one trim again.
TEST(IdleTrim, TrimsOnceWhenTheProcessGoesQuiet) {
  ManualClock clock;
  setClockForTesting(&clock);
  const uint64_t before = idleTrims();
  CancelScope scope(Context::background());
  std::thread loop([&] { trimMemoryWhenIdle(scope.ctx, {.period = std::chrono::seconds(1), .quietShare = 0.05}); });
  int sleeps = 1;
  auto period = [&] {
    ASSERT_TRUE(testing::eventually([&] { return clock.sleepsBegun() >= sleeps; }));
    clock.advance(std::chrono::seconds(1));
    ++sleeps;
    ASSERT_TRUE(testing::eventually([&] { return clock.sleepsBegun() >= sleeps; }));  // that period's check is done
  };
  period();
  EXPECT_EQ(idleTrims() - before, 1u);
  period();
  EXPECT_EQ(idleTrims() - before, 1u);
  // A busy period: several times the quiet share of the period, however long it takes.
  const auto cpu0 = cpuNow();
  volatile uint64_t spin = 0;
  while (cpuNow() - cpu0 < std::chrono::milliseconds(250)) spin = spin + 1;
  period();
  EXPECT_EQ(idleTrims() - before, 1u);
  period();
  EXPECT_EQ(idleTrims() - before, 2u);
  scope.cancel();
  loop.join();
  setClockForTesting(nullptr);
}

}  // namespace
}  // namespace base
