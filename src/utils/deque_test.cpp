/*
 * Exercises the deque through its public operations: growth and shrinking, order across the wrap
 * point, misuse, rotation, editing in the middle, the JSON form and concurrent use. Expected
 * orders are either written out or taken from a std::deque driven by the same steps. Most checks
 * compare whole contents, read from front to back, so they hold wherever the elements lie in the
 * buffer; the JSON test also pins the exact slots.
 */
#include "src/utils/deque.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "lib/base/log.h"

namespace tolm::utils {
namespace {

std::vector<int> contents(Deque<int>& d) {
  std::vector<int> out;
  for (int i = 0; i < d.Len(); ++i) out.push_back(d.At(i));
  return out;
}

Deque<int> of(std::initializer_list<int> values) {
  Deque<int> d;
  for (int v : values) d.PushBack(v);
  return d;
}

// Catches base::Panic alone, so another exception type escapes and fails the test. The fallback
// text matches none of the expected messages, so a missing panic shows up as a mismatch.
std::string panicText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const base::Panic& p) {
    return p.what();
  }
  return "(no panic)";
}

TEST(Deque, GrowsAndShrinksInPowersOfTwo) {
  Deque<int> d;
  EXPECT_EQ(d.Cap(), 0);
  d.PushBack(0);
  EXPECT_EQ(d.Cap(), 16);
  for (int i = 1; i < 16; ++i) d.PushBack(i);
  EXPECT_EQ(d.Cap(), 16);
  d.PushBack(16);
  EXPECT_EQ(d.Cap(), 32);
  while (d.Len() > 8) d.PopFront();
  // Popping down to 8 reaches a quarter of 32, which halves the buffer to 16.
  EXPECT_EQ(d.Cap(), 16);
  while (d.Len() > 0) d.PopBack();
  EXPECT_EQ(d.Cap(), 16);  // never below the minimum

  Deque<int> big;
  big.SetMinCapacity(6);
  for (int i = 0; i < 200; ++i) big.PushFront(i);
  // The minimum is 2^6 = 64, so 200 pushes grow the buffer 64, 128, 256. Popping then halves it at
  // 64 and at 32 elements, and it stays at 64 from there.
  EXPECT_EQ(big.Cap(), 256);
  while (big.Len() > 1) big.PopBack();
  EXPECT_EQ(big.Cap(), 64);
  EXPECT_EQ(big.Front(), 199);

  Deque<int> small;
  // 2^3 = 8 is below the fixed floor of 16, so the floor wins.
  small.SetMinCapacity(3);
  small.PushBack(1);
  EXPECT_EQ(small.Cap(), 16);
}

TEST(Deque, KeepsOrderAcrossWrapAndResize) {
  Deque<int> d;
  std::deque<int> ref;
  // The 1000 steps make 600 pushes, 200 front pops and 67 back pops, leaving 333 elements; on the
  // way the buffer is resized several times with its head away from slot 0.
  for (int i = 0; i < 1000; ++i) {
    switch (i % 5) {
      case 0: case 1: d.PushBack(i); ref.push_back(i); break;
      case 2: d.PushFront(i); ref.push_front(i); break;
      case 3: if (!ref.empty()) { EXPECT_EQ(d.PopFront(), ref.front()); ref.pop_front(); } break;
      case 4: if (i % 3 == 0 && !ref.empty()) { EXPECT_EQ(d.PopBack(), ref.back()); ref.pop_back(); } break;
    }
  }
  ASSERT_EQ(d.Len(), static_cast<int>(ref.size()));
  EXPECT_EQ(contents(d), std::vector<int>(ref.begin(), ref.end()));
  EXPECT_EQ(d.Front(), ref.front());
  EXPECT_EQ(d.Back(), ref.back());
}

TEST(Deque, MisuseStopsWithItsMessage) {
  Deque<int> d;
  EXPECT_EQ(panicText([&] { d.PopFront(); }), "deque: PopFront() called on empty queue");
  EXPECT_EQ(panicText([&] { d.PopBack(); }), "deque: PopBack() called on empty queue");
  EXPECT_EQ(panicText([&] { d.Front(); }), "deque: Front() called when empty");
  EXPECT_EQ(panicText([&] { d.Back(); }), "deque: Back() called when empty");
  Deque<int> five = of({1, 2, 3, 4, 5});
  EXPECT_EQ(panicText([&] { five.At(5); }), "deque: index out of range 5 with length 5");
  EXPECT_EQ(panicText([&] { five.Set(-1, 0); }), "deque: index out of range -1 with length 5");
  // Insert accepts an index equal to the length, where it appends, so 6 is the first index refused
  // here.
  EXPECT_EQ(panicText([&] { five.Insert(6, 0); }), "deque: index out of range 6 with length 5");
  EXPECT_EQ(panicText([&] { five.Remove(5); }), "deque: index out of range 5 with length 5");
}

TEST(Deque, Rotate) {
  struct Case { int k; std::vector<int> want; };
  // Rotate reduces k by the length first, and % keeps the sign: 7 becomes 2, -7 becomes -2 and 5
  // becomes 0.
  const Case cases[] = {{2, {3, 4, 5, 1, 2}}, {-1, {5, 1, 2, 3, 4}}, {7, {3, 4, 5, 1, 2}}, {0, {1, 2, 3, 4, 5}},
                        {-7, {4, 5, 1, 2, 3}}, {5, {1, 2, 3, 4, 5}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k);
    Deque<int> d = of({1, 2, 3, 4, 5});
    d.Rotate(c.k);
    EXPECT_EQ(contents(d), c.want);
  }
  // Sixteen elements fill the buffer, so head equals tail and Rotate only shifts the two indexes.
  // Rotating by 3 and then by -4 puts the head at (3 - 4) & 15 = 15.
  Deque<int> full;
  for (int i = 0; i < 16; ++i) full.PushBack(i);
  full.Rotate(3);
  EXPECT_EQ(full.At(0), 3);
  EXPECT_EQ(full.At(15), 2);
  full.Rotate(-4);
  EXPECT_EQ(full.At(0), 15);
}

TEST(Deque, InsertRemoveAndSearch) {
  Deque<int> d;
  d.Insert(0, 7);
  EXPECT_EQ(contents(d), (std::vector<int>{7}));
  d = of({1, 2, 3, 4, 5});
  d.Insert(5, 6);
  // Index 1 of 6 lies in the front half, so this pushes at the front and swaps once; the next
  // insert, at 4 of 7, pushes at the back and swaps three times.
  d.Insert(1, 10);
  d.Insert(4, 20);
  EXPECT_EQ(contents(d), (std::vector<int>{1, 10, 2, 3, 20, 4, 5, 6}));
  EXPECT_EQ(d.Remove(0), 1);
  EXPECT_EQ(d.Remove(3), 20);
  EXPECT_EQ(d.Remove(5), 6);
  EXPECT_EQ(contents(d), (std::vector<int>{10, 2, 3, 4, 5}));
  d.Set(1, 9);
  EXPECT_EQ(d.Index([](const int& v) { return v > 3; }), 0);
  EXPECT_EQ(d.RIndex([](const int& v) { return v > 3; }), 4);
  EXPECT_EQ(d.Index([](const int& v) { return v > 100; }), -1);
  d.Clear();
  EXPECT_EQ(d.Len(), 0);
  EXPECT_EQ(d.Cap(), 16);
  for (int v : d.Raw()) EXPECT_EQ(v, 0);  // cleared slots hold zero values
}

TEST(Deque, JsonFormRoundTrips) {
  Deque<int> d = of({4, 5, 6});
  d.PopFront();
  d.PushBack(7);
  const std::string json = d.MarshalJSON();
  // Slot 0 reads 0 because PopFront resets the slot that held 4, and the head has moved on to 1.
  EXPECT_EQ(json, R"({"Buf":[0,5,6,7,0,0,0,0,0,0,0,0,0,0,0,0],"Head":1,"Tail":4,"Count":3,"MinCap":16})");
  Deque<int> back;
  ASSERT_TRUE(back.UnmarshalJSON(json));
  EXPECT_EQ(contents(back), (std::vector<int>{5, 6, 7}));
  EXPECT_EQ(back.Cap(), 16);
  back.PushFront(1);
  EXPECT_EQ(contents(back), (std::vector<int>{1, 5, 6, 7}));

  Deque<int> empty;
  EXPECT_EQ(empty.MarshalJSON(), R"({"Buf":null,"Head":0,"Tail":0,"Count":0,"MinCap":0})");

  // Embedded in a larger JSON document.
  nlohmann::json doc;
  doc["jobs"] = back;
  Deque<int> again;
  doc["jobs"].get_to(again);
  EXPECT_EQ(contents(again), (std::vector<int>{1, 5, 6, 7}));
}

TEST(Deque, RefusesBadJsonAndKeepsItsState) {
  Deque<int> d = of({1, 2});
  // In order: unparsable text, three slots, a tail that should be 2, a head beyond the four slots,
  // an element of the wrong type, a count above the capacity, and no Buf key.
  const char* bad[] = {
      "not json",
      R"({"Buf":[1,2,3],"Head":0,"Tail":2,"Count":2,"MinCap":16})",
      R"({"Buf":[1,2,0,0],"Head":0,"Tail":3,"Count":2,"MinCap":16})",
      R"({"Buf":[1,2,0,0],"Head":5,"Tail":7,"Count":2,"MinCap":16})",
      R"({"Buf":["a",2,0,0],"Head":0,"Tail":2,"Count":2,"MinCap":16})",
      R"({"Buf":[1,2,0,0],"Head":0,"Tail":2,"Count":9,"MinCap":16})",
      R"({"Head":0,"Tail":0,"Count":0,"MinCap":0})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(d.UnmarshalJSON(text));
    EXPECT_EQ(contents(d), (std::vector<int>{1, 2}));
  }
}

TEST(Deque, PushesAndPopsFromManyThreads) {
  Deque<int> d;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&d, t] {
      // Each thread finishes its 1000 pushes before its 500 pops, so no pop can find the deque
      // empty, and 4 * 500 elements remain in any interleaving.
      for (int i = 0; i < 1000; ++i) (i % 2 ? d.PushBack(t) : d.PushFront(t));
      for (int i = 0; i < 500; ++i) (i % 2 ? d.PopBack() : d.PopFront());
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(d.Len(), 2000);
}

}  // namespace
}  // namespace tolm::utils
