#include "lib/libp2p/core/crypto_pool.h"

#include <gtest/gtest.h>

#include <future>

#include "lib/base/testing/wait.h"

namespace p2p {
namespace {

TEST(CryptoPool, RunsEveryPartOnceAndResumesOnTheStrand) {
  struct Case {
    int threads;
    size_t parts;
  };
  const Case cases[] = {{1, 1}, {2, 7}, {4, 64}, {3, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, " << c.parts << " parts");
    CryptoPool pool(c.threads);
    asio::io_context io;
    auto strand = asio::make_strand(io);
    std::vector<std::atomic<int>> runs(c.parts);
    auto f = asio::co_spawn(
        strand,
        [&]() -> Task<bool> {
          auto batch = pool.start(c.parts, [&](size_t i) { runs[i]++; });
          co_await batch->wait();
          co_return batch->done() && strand.running_in_this_thread();
        },
        asio::use_future);
    io.run();
    EXPECT_TRUE(f.get());
    for (size_t i = 0; i < c.parts; i++) EXPECT_EQ(runs[i].load(), 1) << "part " << i;
  }
}

TEST(CryptoPool, StoppingRunsTheBatchesAlreadyStarted) {
  std::atomic<int> ran = 0;
  std::shared_ptr<CryptoBatch> batch;
  {
    CryptoPool pool(1);
    batch = pool.start(100, [&](size_t) { ran++; });
  }
  EXPECT_EQ(ran.load(), 100);
  EXPECT_TRUE(batch->done());
}

// A coroutine frame destroyed while its batch still runs (the io_context goes away while the
// frame waits on something else) must not be freed under the parts that write into it.
TEST(CryptoPool, GuardHoldsTheFrameUntilItsPartsEnd) {
  constexpr size_t kParts = 8;
  CryptoPool pool(2);
  std::atomic<bool> armed = false, frameDying = false, release = false;
  std::atomic<size_t> partsDone = 0;
  auto io = std::make_unique<asio::io_context>();
  struct OnDestroy {
    std::atomic<bool>& flag;
    ~OnDestroy() { flag = true; }
  };
  asio::co_spawn(
      *io,
      [&]() -> Task<void> {
        std::vector<int> local(kParts * 1024);
        BatchGuard guard(pool.start(kParts, [&, data = local.data()](size_t i) {
          while (!release) std::this_thread::yield();
          for (size_t j = 0; j < 1024; j++) data[i * 1024 + j] = int(i);
          partsDone++;
        }));
        OnDestroy dying{frameDying};  // destroyed before the guard
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
        armed = true;
        co_await forever.async_wait(asio::use_awaitable);
      },
      asio::detached);
  while (!armed) io->run_one();
  std::thread releaser([&] {
    if (base::testing::eventually([&] { return frameDying.load(); })) release = true;
  });
  io.reset();  // destroys the suspended frame
  EXPECT_EQ(partsDone.load(), kParts) << "the frame went before its parts ended";
  release = true;
  releaser.join();
}

// An io_context's owner stops its threads, then quiesces the pool before the io_context goes: a
// batch still running when the threads stopped hands its waiter's resumption to the io_context
// before quiesce() returns, never after.
TEST(CryptoPool, QuiesceWaitsUntilRunningBatchesHaveResumedTheirWaiters) {
  CryptoPool pool(2);
  asio::io_context io;
  std::atomic<int> started = 0;
  std::atomic<bool> release = false, suspended = false, resumed = false, quiesced = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto batch = pool.start(2, [&](size_t) {
          started++;
          while (!release) std::this_thread::yield();
        });
        // Both parts are taken by the pool's threads, so the wait suspends.
        while (started < 2) co_await sleepFor(std::chrono::milliseconds(1));
        suspended = true;
        co_await batch->wait();
        resumed = true;
      },
      asio::detached);
  std::jthread runner([&] { io.run(); });
  ASSERT_TRUE(base::testing::eventually([&] { return suspended.load(); }));
  io.stop();
  runner.join();
  std::jthread quiescer([&] {
    pool.quiesce();
    quiesced = true;
  });
  EXPECT_FALSE(quiesced.load()) << "quiesce returned while a batch was still running";
  release = true;
  ASSERT_TRUE(base::testing::eventually([&] { return quiesced.load(); }));
  quiescer.join();
  // The resumption was posted to the io_context: running it again resumes the waiter.
  io.restart();
  io.run();
  EXPECT_TRUE(resumed.load());
}

}  // namespace
}  // namespace p2p
