/*
 * Exercises the pin queue from one thread and from many: its counts and gauge, blocking when full,
 * the ways a consumer stops, and delivery under load. The fixture gives the core instruments a
 * registry of its own, so their values can be read back and start from zero in each test. Threads
 * are kept in step by polling a condition with a time limit. They are declared after the queue
 * they use, so they are joined before it is destroyed.
 */
#include "src/metrics/pin_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "src/metrics/instruments.h"
#include "src/metrics/testing/log_capture.h"

namespace tolm::metrics {
namespace {

using namespace std::chrono_literals;

class PinQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears instruments that may be left from elsewhere in the process before new ones are
    // installed on this fixture's registry.
    resetCoreMetricsForTesting();
    installCoreMetrics(RegisterPrometheusMetrics(registry_));
  }
  void TearDown() override {
    // Runs before the registry member is destroyed, so the installed instruments are gone by then.
    resetCoreMetricsForTesting();
    resetCidToPinForTesting();
  }
  double counter(const char* name) { return CoreMetrics()->GetCounterValue(name, {"cid_to_pin"}); }
  double queueSize() {
    for (const auto& f : registry_.Collect()) {
      if (f.name == "tolm_agent_core_queue_size" && !f.metric.empty()) return f.metric[0].gauge.value;
    }
    // No series yet gives -1, which cannot be confused with a queue size of 0.
    return -1;
  }
  prometheus::Registry registry_{prometheus::Registry::InsertBehavior::Throw};
};

TEST_F(PinQueueTest, CountsAndGaugeFollowEachOperation) {
  EXPECT_FALSE(CidToPin());
  auto q = MakeCidToPin();
  EXPECT_EQ(CidToPin(), q);
  EXPECT_EQ(q->Capacity(), kCidToPinCapacity);

  q->EnqueueCid("a");
  EXPECT_EQ(queueSize(), 0);  // the length before the id was added
  q->EnqueueCid("b");
  q->EnqueueCid("c");
  // The gauge trails the real length by one after an enqueue: it was set to 2 before "c" made the
  // length 3.
  EXPECT_EQ(queueSize(), 2);
  EXPECT_EQ(q->Length(), 3u);
  EXPECT_EQ(q->EnqueueCount(), 3u);
  EXPECT_EQ(counter("queue_enqueue_count"), 3);

  EXPECT_EQ(q->DequeueCid(), std::make_pair(std::string("a"), true));
  EXPECT_EQ(queueSize(), 2);  // the length left
  EXPECT_EQ(q->DequeueCid().first, "b");
  EXPECT_EQ(q->DequeueCid().first, "c");
  EXPECT_EQ(queueSize(), 0);
  EXPECT_EQ(q->DequeueCount(), 3u);
  EXPECT_EQ(counter("queue_dequeue_count"), 3);

  // A closed, empty queue answers at once and counts nothing.
  q->Close();
  // The count stays at 3 afterwards, so an answer of false is not a dequeue.
  EXPECT_EQ(q->DequeueCid(), std::make_pair(std::string(), false));
  EXPECT_EQ(q->DequeueCount(), 3u);

  // A new queue starts from zero; the old one stays usable by whoever holds it.
  auto fresh = MakeCidToPin(4);
  EXPECT_EQ(fresh->EnqueueCount(), 0u);
  EXPECT_EQ(q->EnqueueCount(), 3u);
}

TEST_F(PinQueueTest, AFullQueueHoldsTheProducerUntilAnIdIsTaken) {
  CidToPinHandler q(2);
  q.EnqueueCid("1");
  q.EnqueueCid("2");
  std::atomic<bool> third{false};
  std::jthread producer([&] {
    q.EnqueueCid("3");
    third = true;
  });
  // Counted before it waits for room.
  ASSERT_TRUE(testing::waitFor([&] { return q.EnqueueCount() == 3; })) << "the third id was never offered";
  // The third id is counted but has no room, since both places are taken. Only the take of "1"
  // below can let the producer go on.
  EXPECT_FALSE(third.load());
  EXPECT_EQ(q.Length(), 2u);
  EXPECT_EQ(q.DequeueCid().first, "1");
  ASSERT_TRUE(testing::waitFor([&] { return third.load(); })) << "the producer stayed blocked after a take";
  EXPECT_EQ(q.DequeueCid().first, "2");
  EXPECT_EQ(q.DequeueCid().first, "3");
}

TEST_F(PinQueueTest, ConsumersStopOnCloseOrOnTheirContext) {
  CidToPinHandler q(8);
  base::CancelScope scope(base::Context::background());
  std::atomic<bool> returned{false};
  std::pair<std::string, bool> got;
  std::jthread consumer([&] {
    got = q.DequeueCid(scope.ctx);
    returned = true;
  });
  // A check that must time out: after 100 ms the consumer still has to be waiting, or the later
  // cancel would prove nothing.
  EXPECT_FALSE(testing::waitFor([&] { return returned.load(); }, 100ms));
  scope.cancel();
  ASSERT_TRUE(testing::waitFor([&] { return returned.load(); })) << "the consumer missed its context's end";
  // The pair is an ordinary variable written by the consumer thread, so the thread is joined
  // before the pair is read.
  consumer.join();
  EXPECT_FALSE(got.second);

  // Passes whichever comes first: a consumer already waiting is woken by the close, and one that
  // arrives later finds the queue closed.
  std::jthread waiting([&] { EXPECT_FALSE(q.DequeueCid().second); });
  q.Close();
}

TEST_F(PinQueueTest, ManyProducersAndConsumersLoseNothing) {
  CidToPinHandler q(16);
  constexpr int kProducers = 4, kConsumers = 4, kEach = 500;
  std::mutex mu;
  std::multiset<std::string> taken;
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < kConsumers; ++c) {
      threads.emplace_back([&] {
        for (auto [cid, ok] = q.DequeueCid(); ok; std::tie(cid, ok) = q.DequeueCid()) {
          std::lock_guard lock(mu);
          taken.insert(cid);
        }
      });
    }
    {
      // This inner scope joins the producers, so all 4 * 500 = 2000 ids have been queued when it
      // ends.
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kEach; ++i) q.EnqueueCid(std::to_string(p) + "-" + std::to_string(i));
        });
      }
    }
    ASSERT_TRUE(testing::waitFor([&] { return q.DequeueCount() == kProducers * kEach; })) << "ids were lost";
    // Consumers leave their loop when the closed queue is empty. The enclosing scope then joins
    // them, which matters because an id is counted as dequeued before it is put into the set.
    q.Close();
  }
  EXPECT_EQ(taken.size(), size_t(kProducers * kEach));
  // The ids are distinct by producer and index, so equal sizes of set and multiset mean that no id
  // was delivered twice.
  EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()).size(), taken.size());
  EXPECT_EQ(q.EnqueueCount(), uint64_t(kProducers * kEach));
  EXPECT_EQ(counter("queue_dequeue_count"), kProducers * kEach);
}

}  // namespace
}  // namespace tolm::metrics
