/*
 * Checks which tokens and trace ids the clients put on their requests, when a request is repeated,
 * and how health answers turn into status values. The tests call the process-wide functions, then
 * look at the requests that the fixture's platform, helperNode and events objects recorded.
 * Clients, tokens and monitoring statuses are shared by the whole process, so a test sets the
 * values it depends on before it acts. Clients are fetched anew after a token change, because one
 * obtained earlier keeps its old token.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lib/base/clock.h"
#include "src/mutable/fixture_test.h"
#include "src/mutable/devices.h"
#include "src/mutable/health.h"

namespace tolm::mutablelayer {
namespace {

using Clients = MutableTest;

base::Context traced(const std::string& id) { return base::Context::background().withValue("traceID", id); }

TEST_F(Clients, UserTokenKeysPlatformHelperAndEventsClientsButNeverTheAnonymousOne) {
  // The empty token is ignored, so the client fetched next is still the one built without a token.
  SetUserJWT("");
  auto before = PlatformClient();
  SetUserJWT("user-token");
  auto after = PlatformClient();
  // A rebuild makes a new object, so comparing pointers shows whether one took place; holding the
  // old pointer keeps its address from being reused.
  EXPECT_NE(before, after);
  SetUserJWT("user-token");  // the same token rebuilds nothing
  EXPECT_EQ(PlatformClient(), after);
  EXPECT_EQ(CurrentUserJWT(), "user-token");

  ASSERT_TRUE(PlatformClient()->GetUserProfileWithResponse(ctx, "u", {}));
  EXPECT_EQ(platform.last()->header.value("Authorization"), "Bearer user-token");
  ASSERT_TRUE(HelperClient()->GetP2pStorageBlockBlockCidWithResponse(ctx, "c", {}));
  EXPECT_EQ(helperNode.last()->header.value("Authorization"), "Bearer user-token");
  ASSERT_TRUE(TolmEventsClient()->PostLogWithBodyWithResponse(ctx, "application/json", "[]"));
  EXPECT_EQ(events.last()->header.value("X-Api-Token"), "user-token");
  EXPECT_FALSE(events.last()->header.has("Authorization"));

  // This call goes out without Authorization even though a user token has been adopted just above.
  EXPECT_FALSE(IsValidSendID(ctx, "send-1"));
  EXPECT_EQ(platform.last()->rawPath, "/v1/tolmSendRecord/send-1");
  EXPECT_FALSE(platform.last()->header.has("Authorization"));
}

TEST_F(Clients, AccessTokenAlwaysRebuildsAndLeavesTheUserTokenAlone) {
  SetUserJWT("user-token");
  EXPECT_EQ(PlatformClientWithAccessToken(), nullptr);
  // The identity must be stored first, since ApplyAccessToken takes the token from it to key the
  // clients.
  SetCurrentIdentity("user-1", "agent-token");
  ApplyAccessToken();
  auto first = PlatformClient();
  ApplyAccessToken();
  // The access token has not changed between the two calls, yet a new client is expected;
  // SetUserJWT, by contrast, skips an equal token.
  EXPECT_NE(PlatformClient(), first);
  ASSERT_NE(PlatformClientWithAccessToken(), nullptr);
  EXPECT_EQ(CurrentUserJWT(), "user-token");
  ASSERT_TRUE(PlatformClient()->GetUserProfileWithResponse(ctx, "u", {}));
  EXPECT_EQ(platform.last()->header.value("Authorization"), "Bearer agent-token");
  ASSERT_TRUE(TolmEventsClient()->PostLogWithBodyWithResponse(ctx, "application/json", "[]"));
  EXPECT_EQ(events.last()->header.value("X-Api-Token"), "agent-token");
  // The old user token is still the current one, so adopting it again changes nothing.
  SetUserJWT("user-token");
  ASSERT_TRUE(PlatformClient()->GetUserProfileWithResponse(ctx, "u", {}));
  EXPECT_EQ(platform.last()->header.value("Authorization"), "Bearer agent-token");
}

TEST_F(Clients, TraceIdComesFromTheContextOnly) {
  tolmplatformv1::GetUserProfileParams params;
  // The generated call would send this value itself; the trace-id editor must replace it with the
  // context's id, or remove it when the context has none.
  params.XTraceId = "from-parameter";
  ASSERT_TRUE(PlatformClient()->GetUserProfileWithResponse(traced("trace-1"), "u", params));
  // Comparing the full list of values also shows that the header was replaced and not added a
  // second time.
  EXPECT_EQ(platform.last()->headerValues("X-Trace-Id"), std::vector<std::string>{"trace-1"});
  ASSERT_TRUE(PlatformClient()->GetUserProfileWithResponse(ctx, "u", params));
  EXPECT_FALSE(platform.last()->header.has("X-Trace-Id"));
  ASSERT_TRUE(HelperClient()->GetP2pStorageBlockBlockCidWithResponse(traced("trace-2"), "c", {}));
  EXPECT_EQ(helperNode.last()->header.value("X-Trace-Id"), "trace-2");
}

TEST_F(Clients, RetryingSenderRepeatsOnceAfterFiveHundredsOnly) {
  struct Case {
    std::vector<int> script;
    int wantStatus;
    size_t wantRequests;
  };
  // With {503, 503} the second answer comes back as a normal response with status 503, not as an
  // error. Statuses below 500, 429 included, end after one request.
  const Case cases[] = {
      {{503, 200}, 200, 2},
      {{503, 503}, 503, 2},
      {{400}, 400, 1},
      {{429}, 429, 1},
      {{404}, 404, 1},
  };
  for (const auto& c : cases) {
    // Requests of the previous case would otherwise be counted in this one.
    platform.clearReceived();
    for (int s : c.script) platform.script("POST", "/v1/mutablerecords", {.status = s, .body = R"({"code":1,"message":"m"})"});
    tolmplatformv1::MutableRecord body;
    body.MutableId = "m";
    const auto start = std::chrono::steady_clock::now();
    auto r = PlatformClient()->CreateMutableRecordWithResponse(ctx, {}, body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->StatusCode(), c.wantStatus);
    auto got = platform.received();
    ASSERT_EQ(got.size(), c.wantRequests);
    if (c.wantRequests == 2) {
      // The wait before the second attempt is ShortLinearBackoff(1), 1 x 100 ms, so the whole call
      // cannot take less.
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
      // The repeated request must carry the complete body again, not what the first attempt left
      // unread.
      EXPECT_EQ(got[0].body, got[1].body);
    }
    platform.clearScript();
  }
  EXPECT_EQ(ShortLinearBackoff(1), std::chrono::milliseconds(100));
  EXPECT_EQ(ShortLinearBackoff(3), std::chrono::milliseconds(300));
}

TEST_F(Clients, RefusedConnectionTwiceIsTheTransportError) {
  // The settings are taken before the platform stops, so the rebuilt clients point at an address
  // that no longer answers.
  ServiceSettings s = settings();
  platform.stop();
  InitClients(s);
  auto r = PlatformClient()->GetUserProfileWithResponse(ctx, "u", {});
  // With no answer at all the result holds an error, unlike a 503, which still yields a response.
  EXPECT_FALSE(r);
}

using Health = MutableTest;

TEST_F(Health, AnswersDriveTheMutableLayerAndStorageStatus) {
  // The other statuses are fixed at READY so that the storage status moves with the mutable layer
  // alone.
  monitoring::ControlPlaneStatus.set(monitoring::READY);
  monitoring::DataPlaneStatus.set(monitoring::READY);
  monitoring::SpeedtestStatus.set(monitoring::READY);
  struct Step {
    int status;
    std::string body;
    std::string wantLayer, wantText, wantStorage;
  };
  // The steps build on each other. Lower-case "up" is stored as text but does not count as
  // healthy. The 502 page does not parse, so the text stays "UP" from the step before while the
  // layer still drops to STARTING.
  const Step steps[] = {
      {200, R"({"status":"UP","components":{"mongo":{"status":"UP"}}})", "READY", "UP", "READY"},
      {503, R"({"status":"DOWN"})", "STARTING", "DOWN", "STARTING"},
      {200, R"({"status":"UP"})", "READY", "UP", "READY"},
      {200, R"({"status":"up"})", "STARTING", "up", "STARTING"},
      {200, R"({"status":"UP"})", "READY", "UP", "READY"},
      {502, "<html>bad gateway</html>", "STARTING", "UP", "STARTING"},
  };
  for (const auto& s : steps) {
    platform.script("GET", "/actuator/health", {.status = s.status, .body = s.body});
    UpdateMutableLayerStatus();
    // The storage status is derived from the layer status, so it is recomputed after the check.
    monitoring::UpdateStorageStatus();
    EXPECT_EQ(monitoring::MutableLayerStatus.get(), s.wantLayer) << s.body;
    EXPECT_EQ(PlatformHealthStatus(), s.wantText) << s.body;
    EXPECT_EQ(monitoring::GetStorageStatus(), s.wantStorage) << s.body;
  }
  // The check carries neither token nor trace id.
  SetUserJWT("t");
  UpdateMutableLayerStatus();
  EXPECT_FALSE(platform.last()->header.has("Authorization"));
  EXPECT_FALSE(platform.last()->header.has("X-Trace-Id"));
}

TEST_F(Health, UnreachableOrSlowPlatformIsStartingAndKeepsTheText) {
  monitoring::DataPlaneStatus.set(monitoring::READY);
  UpdateMutableLayerStatus();
  EXPECT_EQ(monitoring::MutableLayerStatus.get(), "READY");
  platform.script("GET", "/actuator/health", {.body = R"({"status":"UP"})", .delay = std::chrono::seconds(5)});
  const auto start = std::chrono::steady_clock::now();
  UpdateMutableLayerStatus();
  // The answer is delayed by 5 s, so returning within 4.5 s means the check gave up waiting for
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
  EXPECT_EQ(monitoring::MutableLayerStatus.get(), "STARTING");
  EXPECT_EQ(PlatformHealthStatus(), "UP");

  ServiceSettings s = settings();
  platform.stop();
  InitClients(s);
  base::CancelScope loop(base::Context::background());
  auto statusLoop = InitMutable(loop.ctx);
  EXPECT_EQ(monitoring::MutableLayerStatus.get(), "STARTING");
  EXPECT_EQ(monitoring::GetStorageStatus(), "STARTING");
}

TEST_F(Health, LoopChecksEveryFiveSecondsOfTheProcessClock) {
  base::ManualClock clock;
  // The clock is installed before InitMutable so that the loop sleeps on it from its first wait.
  base::setClockForTesting(&clock);
  base::CancelScope loop(base::Context::background());
  monitoring::DataPlaneStatus.set(monitoring::READY);
  auto statusLoop = InitMutable(loop.ctx);
  EXPECT_EQ(monitoring::GetStorageStatus(), "READY_LIMITED");
  // Time may move only once the loop is asleep; advancing earlier would make its 5 s count from a
  // later moment.
  ASSERT_TRUE(clock.waitForSleepers(1));
  const size_t checks = platform.received().size();
  platform.script("GET", "/actuator/health", {.body = R"({"status":"DOWN"})"}, true);
  clock.advance(std::chrono::seconds(4));
  // Real time for a loop that woke too early to send its request; at 4 s of 5 the count must not
  // have changed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(platform.received().size(), checks);
  clock.advance(std::chrono::seconds(1));
  // The advance to 4 + 1 = 5 s wakes the loop on another thread, so the result is polled for up to
  // 200 x 10 ms.
  for (int i = 0; i < 200 && monitoring::GetStorageStatus() != "STARTING"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(monitoring::GetStorageStatus(), "STARTING");
  EXPECT_EQ(PlatformHealthStatus(), "DOWN");
  loop.cancel();
  // The loop leaves the clock before the clock goes away.
  for (int i = 0; i < 500 && clock.sleepers() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The clock is a local object, so the process must stop pointing at it before the test returns.
  base::setClockForTesting(nullptr);
}

}  // namespace
}  // namespace tolm::mutablelayer
