/*
 * Runs the v2 platform client against a fake platform over HTTP and checks how it is built, which
 * headers its requests carry and when a request is sent a second time. The fixture calls
 * InitPlatformV2 with a fresh fake and a sender that counts attempts; tests then change the token
 * through SetUserJWTV2 and fetch the current client with PlatformV2Client. The retry tests put in
 * a manual clock, run the call on a second thread and move time on only after that thread is seen
 * sleeping. Client, token and clock are shared state, so the clock must be in place before the
 * call starts.
 */
#include "src/mutablev2/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/base/clock.h"
#include "src/misc/logger.h"
#include "src/store/store.h"
#include "tests/fakes/platformv2/platformv2.h"

namespace tolm::mutablev2 {
namespace {

using tolmplatformv2::GetVolumeParams;

// A sender that counts the attempts that pass through it to the real one.
class CountingDoer : public http::HttpRequestDoer {
 public:
  base::Result<http::Response> Do(const base::Context& ctx, const http::Request& r) override {
    // Counted before the send, so an attempt that never connects is counted as well; the test with
    // the closed port depends on it.
    ++attempts;
    return http::defaultDoer()->Do(ctx, r);
  }
  // Atomic because the retry tests send from a background thread while the test thread reads the
  // count.
  std::atomic<int> attempts{0};
};

class PlatformV2Wiring : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.start());
    // The URL ends in a slash here, yet requests arrive under a single "/v2/", as the rawPath
    // check of the first test shows.
    InitPlatformV2(Settings{fake.platformUrl() + "/"}, counter);
  }
  // The manual clocks are locals of the test bodies, so the pointer must not outlive the test that
  // set it.
  void TearDown() override { base::setClockForTesting(nullptr); }

  // The headers of the last request the fake received.
  std::vector<std::string> lastHeader(std::string_view name) { return fake.last()->headerValues(name); }
  // The "Authorization" value a request of this client carries when it is handed to the sender
  // (HTTP drops the blank that ends "Bearer " on the wire).
  std::string bearerOf(const PlatformV2ClientPtr& c) {
    std::string seen;
    // A call's own editor runs after the client's editors, so it sees the header they have set.
    // The request still goes out: it adds one to the counter and to what the fake received.
    auto look = [&](const base::Context&, http::Request& r) -> base::Result<void> {
      seen = r.header.value("Authorization");
      return base::ok();
    };
    EXPECT_TRUE(c->GetVolumeWithResponse(ctx, "v", {}, {look}));
    return seen;
  }
  size_t received() { return fake.received().size(); }

  fakes::FakePlatformV2 fake;
  std::shared_ptr<CountingDoer> counter = std::make_shared<CountingDoer>();
  base::Context ctx = base::Context::background();
};

TEST_F(PlatformV2Wiring, BuiltAtStartWithTheEmptyTokenUnderV2) {
  EXPECT_EQ(platformV2Base(Settings{"https://p.example//"}), "https://p.example/v2");
  EXPECT_EQ(platformV2Base(Settings{""}), "/v2");
  ASSERT_TRUE(PlatformV2Client());
  EXPECT_EQ(CurrentUserJWTV2(), "");
  ASSERT_TRUE(PlatformV2Client()->GetAccountWithResponse(ctx, "abc", {}));
  EXPECT_EQ(fake.last()->rawPath, "/v2/account/abc");
  EXPECT_EQ(lastHeader("X-Trace-Id"), std::vector<std::string>{"<nil>"});
  // Must come before bearerOf, which sends a request of its own and would make the count 2.
  EXPECT_EQ(counter->attempts, 1);
  EXPECT_EQ(bearerOf(PlatformV2Client()), "Bearer ");
  EXPECT_EQ(log().logger().name(), "agent:mutableV2");
}

// Clients are compared by pointer, so a rebuild shows as a different object. An empty token is a
// change like any other once "token-1" is held, but not right after start, when the held token is
// already empty.
TEST_F(PlatformV2Wiring, ANewTokenRebuildsTheClientOnceAndTheEmptyTokenIsAdoptedOnceOneIsHeld) {
  auto first = PlatformV2Client();
  SetUserJWTV2("");
  EXPECT_EQ(PlatformV2Client(), first);  // the empty text right after start changes nothing

  SetUserJWTV2("token-1");
  auto keyed = PlatformV2Client();
  EXPECT_NE(keyed, first);
  EXPECT_EQ(CurrentUserJWTV2(), "token-1");
  SetUserJWTV2("token-1");
  EXPECT_EQ(PlatformV2Client(), keyed);  // same bytes: no rebuild
  ASSERT_TRUE(keyed->GetVolumeWithResponse(ctx, "v", {}));
  EXPECT_EQ(lastHeader("Authorization"), std::vector<std::string>{"Bearer token-1"});

  // The old client keeps its own copy of the token it was built with.
  EXPECT_EQ(bearerOf(first), "Bearer ");

  SetUserJWTV2("");
  EXPECT_NE(PlatformV2Client(), keyed);
  EXPECT_EQ(CurrentUserJWTV2(), "");
  EXPECT_EQ(bearerOf(PlatformV2Client()), "Bearer ");
}

TEST_F(PlatformV2Wiring, ConcurrentTokenChangesLeaveOneConsistentClient) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // Thread t starts at token t % 3 and cycles: thread 1 sets token-1, token-2, token-0 and so
    // on. Which token wins is left open; the token reported and the one sent must agree
    // afterwards.
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        SetUserJWTV2("token-" + std::to_string((t + i) % 3));
        (void)PlatformV2Client();
      }
    });
  }
  // Destroying the jthreads joins them, so the token is read only after the last change.
  threads.clear();
  const std::string held = CurrentUserJWTV2();
  ASSERT_TRUE(PlatformV2Client()->GetVolumeWithResponse(ctx, "v", {}));
  EXPECT_EQ(lastHeader("Authorization"), std::vector<std::string>{"Bearer " + held});
}

TEST_F(PlatformV2Wiring, EditorsRunBearerThenTraceThenTheCallsOwn) {
  SetUserJWTV2("t");
  GetVolumeParams p;
  // The parameter sets the same header the trace editor writes later, so "from-params" never
  // reaches the wire: the value is "trace-7" with a trace id in the context and "<nil>" without
  // one.
  p.XTraceId = "from-params";
  auto traced = ctx.withValue(std::string(misc::kTraceIdKey), std::string("trace-7"));
  ASSERT_TRUE(PlatformV2Client()->GetVolumeWithResponse(traced, "v", p));
  EXPECT_EQ(lastHeader("X-Trace-Id"), std::vector<std::string>{"trace-7"});
  ASSERT_TRUE(PlatformV2Client()->GetVolumeWithResponse(ctx, "v", p));
  EXPECT_EQ(lastHeader("X-Trace-Id"), std::vector<std::string>{"<nil>"});

  std::vector<std::string> seen;
  auto look = [&](const base::Context&, http::Request& r) -> base::Result<void> {
    seen.push_back(r.header.value("Authorization") + "|" + r.header.value("X-Trace-Id"));
    r.header.set("X-Trace-Id", "from-call");
    r.header.set("Authorization", "Bearer call");
    return base::ok();
  };
  ASSERT_TRUE(PlatformV2Client()->GetVolumeWithResponse(traced, "v", p, {look}));
  // One element also proves that the editor ran once for the one request.
  EXPECT_EQ(seen, std::vector<std::string>{"Bearer t|trace-7"});
  EXPECT_EQ(lastHeader("X-Trace-Id"), std::vector<std::string>{"from-call"});
  EXPECT_EQ(lastHeader("Authorization"), std::vector<std::string>{"Bearer call"});
}

// A call on its own thread, so that the test can drive the clock while it waits.
struct BackgroundCall {
  template <typename F>
  explicit BackgroundCall(F f) : thread([this, f] { result = f(); }) {}
  // Declared before the thread, because members are initialised in this order: the other way
  // round, "not run" could be written over a finished result. The thread is also destroyed, and so
  // joined, first. Read the result only after joining.
  base::Result<int> result = std::unexpected(base::Error("not run"));
  std::jthread thread;
};

TEST_F(PlatformV2Wiring, ServerErrorsAndTransportFailuresAreRetriedOnceAfter100Ms) {
  base::ManualClock clock;
  base::setClockForTesting(&clock);
  // Brings responses of different types down to their status. An HTTP error status is a value
  // here; only a call without an answer stays an error.
  auto status = [&](auto call) -> base::Result<int> {
    auto r = call();
    if (!r) return std::unexpected(r.error());
    return r->StatusCode();
  };

  // 503, then 200: the second attempt leaves only once 100 ms have passed, with the whole body.
  fake.script("POST", "/v2/volume", fakes::CannedAnswer{503, "text/plain", "busy", {}});
  fake.script("POST", "/v2/volume", fakes::CannedAnswer{201, "application/json", "{}", {}});
  tolmplatformv2::Volume v;
  v.SfsPrimaryKey = "pk";
  {
    BackgroundCall call([&] { return status([&] { return PlatformV2Client()->CreateVolumeWithResponse(ctx, {}, v); }); });
    // Time may move only once the call sleeps; moved earlier, the 100 ms would start counting from
    // the later time and the steps below would not add up.
    ASSERT_TRUE(clock.waitForSleepers(1)) << "the sender did not wait after the 503";
    EXPECT_EQ(received(), 1u);
    // 99 ms must leave the sleeper where it is and 1 ms more must wake it, which pins the wait at
    // exactly 100 ms.
    clock.advance(std::chrono::milliseconds(99));
    EXPECT_EQ(clock.sleepers(), 1);
    EXPECT_EQ(received(), 1u);
    clock.advance(std::chrono::milliseconds(1));
    call.thread.join();
    ASSERT_TRUE(call.result) << call.result.error().text();
    EXPECT_EQ(*call.result, 201);
  }
  auto got = fake.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, got[1].body);
  EXPECT_THAT(got[1].body, ::testing::HasSubstr(R"("sfsPrimaryKey":"pk")"));

  // 502 twice: the second answer, as an answer.
  fake.clearReceived();
  fake.script("GET", "/v2/volume/x", fakes::CannedAnswer{502, "text/plain", "first", {}});
  fake.script("GET", "/v2/volume/x", fakes::CannedAnswer{502, "text/plain", "second", {}});
  {
    BackgroundCall call([&] {
      auto r = PlatformV2Client()->GetVolumeWithResponse(ctx, "x", {});
      if (!r) return base::Result<int>(std::unexpected(r.error()));
      // The -1 stands for a status that came with the wrong body, so 502 below proves that the
      // second answer was returned.
      return base::Result<int>(r->Body == "second" ? r->StatusCode() : -1);
    });
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(std::chrono::milliseconds(100));
    call.thread.join();
    ASSERT_TRUE(call.result) << call.result.error().text();
    EXPECT_EQ(*call.result, 502);
  }
  EXPECT_EQ(received(), 2u);

  // 429 and 404 end the request at once.
  for (int code : {429, 404}) {
    fake.clearReceived();
    fake.script("GET", "/v2/volume/y", fakes::CannedAnswer{code, "application/json", R"({"code":1,"message":"m"})", {}});
    // Called on the test's own thread, where nobody moves the clock: a wait before a retry would
    // hang here.
    auto r = status([&] { return PlatformV2Client()->GetVolumeWithResponse(ctx, "y", {}); });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, code);
    EXPECT_EQ(received(), 1u);
  }
}

TEST_F(PlatformV2Wiring, AnEndedContextStopsTheRetry) {
  base::ManualClock clock;
  base::setClockForTesting(&clock);
  // Cancelled during the wait: the context's error at once, no second attempt.
  fake.script("GET", "/v2/volume/z", fakes::CannedAnswer{500, "text/plain", "", {}}, true);
  auto [c, cancel] = base::withCancel(ctx);
  {
    BackgroundCall call([&, c = c] {
      auto r = PlatformV2Client()->GetVolumeWithResponse(c, "z", {});
      if (!r) return base::Result<int>(std::unexpected(r.error()));
      return base::Result<int>(r->StatusCode());
    });
    ASSERT_TRUE(clock.waitForSleepers(1));
    // The clock is not moved in this test, so the cancellation alone can end the wait and let the
    // join return.
    cancel();
    call.thread.join();
    ASSERT_FALSE(call.result);
    EXPECT_TRUE(call.result.error().is(base::ErrCanceled));
  }
  EXPECT_EQ(received(), 1u);

  // Ended before: nothing reaches the platform.
  fake.clearReceived();
  auto r = PlatformV2Client()->GetVolumeWithResponse(c, "z", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrCanceled));
  EXPECT_EQ(received(), 0u);
}

TEST_F(PlatformV2Wiring, BothAttemptsFailingToConnectGiveTheSecondError) {
  base::ManualClock clock;
  base::setClockForTesting(&clock);
  auto closed = std::make_shared<CountingDoer>();
  // Replaces the fixture's client, with a counter of its own. The port is expected to have no
  // listener, so each attempt ends without an answer.
  InitPlatformV2(Settings{"http://127.0.0.1:1"}, closed);
  BackgroundCall call([&] {
    auto r = PlatformV2Client()->GetAccountWithResponse(ctx, "a", {});
    if (!r) return base::Result<int>(std::unexpected(r.error()));
    return base::Result<int>(r->StatusCode());
  });
  ASSERT_TRUE(clock.waitForSleepers(1)) << "no wait after the first failed connection";
  EXPECT_EQ(closed->attempts, 1);
  clock.advance(std::chrono::milliseconds(100));
  call.thread.join();
  ASSERT_FALSE(call.result);
  EXPECT_EQ(closed->attempts, 2);
}

TEST_F(PlatformV2Wiring, StartEmptiesTheKeyCache) {
  store::AddSymmetricKey("perm", crypto::SymmetricKey{"k", "binary", "AES-GCM-256", "a2V5"});
  // A second start in the same process must drop keys held from before.
  InitPlatformV2(Settings{fake.platformUrl()}, counter);
  EXPECT_FALSE(store::GetSymmetricKey("perm", "k"));
  // Attempt n waits n times 100 ms.
  EXPECT_EQ(ShortLinearBackoff(1), std::chrono::milliseconds(100));
  EXPECT_EQ(ShortLinearBackoff(3), std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace tolm::mutablev2
