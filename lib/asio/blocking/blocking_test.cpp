/*
 * Checks which error runBlocking returns when a coroutine finishes, throws or is cancelled. The
 * test thread blocks while a second thread runs the io_context, since a wait on that thread would
 * never end. The long timer wait ends only through the Context, by deadline or by cancel, so the
 * result shows how the two errors were weighed.
 */
#include "lib/asio/blocking/blocking.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace blocking {
namespace {

const base::Error ErrAbortedForTest = base::Error::sentinel("aborted for the test");
const base::Error ErrStopped = base::Error::sentinel("stopped by cancellation");
const base::Error ErrOther = base::Error::sentinel("some other failure");

// As a rule, lets the Context's error replace ErrStopped and nothing else.
bool onlyStopped(const base::Error& e) { return e.is(ErrStopped); }

class RunBlockingTest : public ::testing::Test {
 protected:
  RunBlockingTest() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~RunBlockingTest() override {
    // Dropping the guard and stopping lets run() return even with handlers pending; the join must
    // come before io_ and thread_ are destroyed.
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::any_io_executor strand() { return asio::make_strand(io_); }

  // Declaration order matters: the guard must exist before the thread calls run(), which would
  // return at once without work.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Waits on a timer far in the future; a cancelled wait throws, or gives `onCancel` when set.
asio::awaitable<base::Result<int>> waitLong(std::optional<base::Error> onCancel) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  if (!onCancel) {
    co_await t.async_wait(asio::use_awaitable);
    co_return 1;
  }
  // as_tuple hands the error over as a value, so this wait does not throw and the coroutine can
  // choose its own error.
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(*onCancel);
  co_return 1;
}

TEST_F(RunBlockingTest, GivesTheResultOrTheContextsErrorByTheRule) {
  auto value = [](int v) -> asio::awaitable<base::Result<int>> { co_return v; };
  auto ok = runBlocking(base::Context::background(), strand(), value(7), Options{ErrAbortedForTest, nullptr});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);

  // The context is done before the call, so runBlocking returns its error without starting the
  // coroutine, and 7 never appears.
  auto [done, cancelDone] = base::withCancel(base::Context::background());
  cancelDone();
  auto early = runBlocking(done, strand(), value(7), Options{ErrAbortedForTest, nullptr});
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().is(base::ErrCanceled));

  struct Case {
    std::optional<base::Error> onCancel;
    bool (*rule)(const base::Error&);
    base::Error want;
  };
  // In the second row the deadline cancels the timer, the wait throws, and runBlocking stores
  // ErrAbortedForTest; onlyStopped rejects that error, so it is returned unchanged.
  const Case cases[] = {
      {std::nullopt, nullptr, base::ErrDeadlineExceeded},     // thrown abort, every error replaced
      {std::nullopt, onlyStopped, ErrAbortedForTest},         // thrown abort, not replaced
      {ErrStopped, onlyStopped, base::ErrDeadlineExceeded},   // a cancellation-type error is replaced
      {ErrOther, onlyStopped, ErrOther},                      // any other error stays
      {ErrOther, nullptr, base::ErrDeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.text());
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), std::chrono::milliseconds(20));
    auto r = runBlocking(ctx, strand(), waitLong(c.onCancel), Options{ErrAbortedForTest, c.rule});
    cancel();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(c.want)) << r.error().text();
  }
}

TEST_F(RunBlockingTest, CancellingTheContextEndsThePendingOperation) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  // The delay lets the wait begin first; an earlier cancel would give the same error through the
  // check on entry.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  auto r = runBlocking(ctx, strand(), waitLong(std::nullopt), Options{ErrAbortedForTest, nullptr});
  // Joined before the assertions, because a failed ASSERT returns and destroying a joinable thread
  // ends the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrCanceled));
}

}  // namespace
}  // namespace blocking
