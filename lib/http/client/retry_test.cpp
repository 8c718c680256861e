/*
 * Drives RetryingDoer with a scripted inner sender in place of a network, so outcomes are fixed
 * and the bodies sent are recorded. The table test uses waits of a microsecond; the clock test
 * installs a manual clock for the whole process, runs the retry in a second thread and moves time
 * by hand. That clock is a local variable, so it is uninstalled before the test ends.
 */
#include "lib/http/client/retry.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "lib/base/clock.h"

namespace http {
namespace {

// A sender that hands out scripted outcomes and counts the attempts.
class ScriptedDoer : public HttpRequestDoer {
 public:
  explicit ScriptedDoer(std::deque<base::Result<Response>> outcomes) : outcomes_(std::move(outcomes)) {}
  base::Result<Response> Do(const base::Context&, const Request& r) override {
    std::lock_guard lock(mu_);
    bodies.push_back(r.body.value_or(""));
    // Copied, not moved, because the last outcome stays in the queue and answers all further
    // attempts: a lone 503 serves both attempts of its case. The script must hold at least one
    // outcome.
    auto next = outcomes_.front();
    if (outcomes_.size() > 1) outcomes_.pop_front();
    return next;
  }
  std::vector<std::string> bodies;

 private:
  std::mutex mu_;
  std::deque<base::Result<Response>> outcomes_;
};

Response status(int code) { return Response{code, std::to_string(code), {}, "b"}; }

TEST(RetryingDoer, RepeatsTransportFailuresAndServerErrorsOnly) {
  struct Case {
    std::deque<base::Result<Response>> outcomes;
    int maxAttempts;
    size_t wantAttempts;
    int wantStatus;  // 0: an error
  };
  const base::Error broken("connection refused");
  Case cases[] = {
      {{status(200)}, 2, 1, 200},
      {{status(429)}, 2, 1, 429},
      {{status(404)}, 3, 1, 404},
      {{status(500), status(201)}, 2, 2, 201},
      {{std::unexpected(broken), status(200)}, 2, 2, 200},
      {{status(503)}, 2, 2, 503},
      {{std::unexpected(broken)}, 3, 3, 0},
      {{status(500)}, 1, 1, 500},
  };
  for (auto& c : cases) {
    auto inner = std::make_shared<ScriptedDoer>(c.outcomes);
    RetryingDoer doer(inner, RetryPolicy{c.maxAttempts, [](int) { return std::chrono::microseconds(1); }});
    auto r = doer.Do(base::Context::background(), Request{"POST", "http://x/", {}, std::string("same body")});
    EXPECT_EQ(inner->bodies.size(), c.wantAttempts);
    // The body must survive the first attempt unchanged, or a repeated POST would send something
    // else.
    for (const auto& b : inner->bodies) EXPECT_EQ(b, "same body");
    if (c.wantStatus == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "connection refused");
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->statusCode, c.wantStatus);
    }
  }
}

TEST(RetryingDoer, WaitsOnTheClockAndStopsWithTheContext) {
  base::ManualClock clock;
  base::setClockForTesting(&clock);
  auto inner = std::make_shared<ScriptedDoer>(std::deque<base::Result<Response>>{status(500), status(200)});
  // Attempt 1 waits 1 << 1 = 2 seconds, which is what the clock is advanced by below.
  RetryingDoer doer(inner, RetryPolicy{2, [](int n) { return std::chrono::seconds(1 << n); }});
  base::Result<Response> r = std::unexpected(base::Error("not run"));
  std::thread t([&] { r = doer.Do(base::Context::background(), Request{"GET", "http://x/", {}, {}}); });
  // Time is moved only once the retry is asleep, so that the advance covers its whole wait. `r` is
  // written by the thread and read after the join, and so needs no lock.
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(std::chrono::seconds(2));
  t.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusCode, 200);

  auto failing = std::make_shared<ScriptedDoer>(std::deque<base::Result<Response>>{status(500)});
  RetryingDoer slow(failing, RetryPolicy{2, [](int) { return std::chrono::hours(1); }});
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::thread t2([&] { r = slow.Do(ctx, Request{"GET", "http://x/", {}, {}}); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  // The clock is not advanced here, so the cancel is what ends the one-hour wait; the context's
  // error then comes back instead of the 500.
  cancel();
  t2.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrCanceled));
  EXPECT_EQ(failing->bodies.size(), 1u);
  base::setClockForTesting(nullptr);
}

}  // namespace
}  // namespace http
