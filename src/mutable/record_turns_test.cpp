#include "src/mutable/record_turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>


namespace tolm::mutablelayer {
namespace {

// A turn on overlapping records waits for the holder and then holds them all; one on other
// records does not wait; a waiter whose context ends gives up holding nothing.
TEST(RecordTurns, OverlappingTurnsTakeTurnsAndAWaiterGivesUpWithItsContext) {
  auto first = takeRecordTurn(base::Context::background(), {"a", "b", "a"});
  ASSERT_TRUE(first);
  EXPECT_TRUE(isRecordTurnHeld("a"));
  EXPECT_TRUE(isRecordTurnHeld("b"));

  auto other = takeRecordTurn(base::Context::background(), {"c"});
  ASSERT_TRUE(other) << "a turn on other records waited";

  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::atomic<bool> gaveUp{false};
  std::jthread impatient([&, ctx = ctx] {
    auto t = takeRecordTurn(ctx, {"b", "d"});
    gaveUp = !t;
  });
  std::atomic<bool> taken{false};
  std::jthread patient([&] {
    auto t = takeRecordTurn(base::Context::background(), {"b", "e"});
    taken = bool(t);
  });
  cancel();
  impatient.join();
  EXPECT_TRUE(gaveUp.load());
  EXPECT_FALSE(isRecordTurnHeld("d")) << "a waiter that gave up holds what it asked for";
  EXPECT_FALSE(taken.load()) << "a turn on a held record did not wait";
  first->reset();
  patient.join();
  EXPECT_TRUE(taken.load());
  EXPECT_FALSE(isRecordTurnHeld("b"));
  EXPECT_FALSE(isRecordTurnHeld("e"));
}

}  // namespace
}  // namespace tolm::mutablelayer
