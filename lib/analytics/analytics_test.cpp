/*
 * Runs the analytics client against a fake service and checks exact request bodies and error
 * texts. Each test starts its own fake and builds a client on its base URL. It then reads either
 * the last request the fake recorded or the error the call returned.
 */
#include "lib/analytics/analytics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fakes/analytics/analytics.h"

namespace analytics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(AnalyticsClient, WireForms) {
  tolm::fakes::FakeAnalytics fake;
  ASSERT_TRUE(fake.start());
  Client client({fake.baseUrl(), "0123456789abcdef0123456789abcdef", nullptr});
  const base::Context bg = base::Context::background();
  // The entries are out of order here, yet the body below has them sorted, with distinct_id and
  // token in their places among them.
  Properties p{{"b", int64_t(-3)}, {"a", std::string("x")}, {"f", 0.75f}, {"ok", true}, {"n", uint64_t(102400)}};
  ASSERT_TRUE(client.Track(bg, "user-1", "AGENT_UP", p));
  EXPECT_EQ(fake.last()->target, "/track");
  EXPECT_EQ(fake.last()->body, R"([{"event":"AGENT_UP","properties":{"a":"x","b":-3,"distinct_id":"user-1","f":0.75,"n":102400,)"
                    R"("ok":true,"token":"0123456789abcdef0123456789abcdef"}}])");
  ASSERT_TRUE(client.UpdateUser(bg, "user-1", "$set_once", {{"$created", std::string("2026-01-02T03:04:05+01:00")}}));
  EXPECT_EQ(fake.last()->target, "/engage");
  EXPECT_EQ(fake.last()->body, R"([{"$token":"0123456789abcdef0123456789abcdef","$distinct_id":"user-1",)"
                    R"("$set_once":{"$created":"2026-01-02T03:04:05+01:00"}}])");
  // Widened to double, 0.3f would print as about 0.30000001192; 0.75 above is exact in both widths
  // and cannot show the difference.
  EXPECT_EQ(propertiesJson({{"f", 0.3f}}), R"({"f":0.3})");
}

TEST(AnalyticsClient, RefusalsAreErrorsWithoutTheToken) {
  tolm::fakes::FakeAnalytics fake;
  ASSERT_TRUE(fake.start());
  Client client({fake.baseUrl(), "0123456789abcdef0123456789abcdef", nullptr});
  const base::Context bg = base::Context::background();
  fake.refuse(true);
  auto refused = client.Track(bg, "u", "E", {});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("refused"));
  fake.script("POST", "/engage", {.status = 401, .contentType = "text/plain", .body = "unauthorized"});
  auto status = client.UpdateUser(bg, "u", "$set", {});
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().text(), HasSubstr("401"));
  // Half the token is enough to fail this, so a shortened token is caught too.
  EXPECT_THAT(status.error().text(), Not(HasSubstr("0123456789abcdef")));
  // Nothing is expected to listen on port 1, so this error comes from the connection, not from an
  // answer.
  Client nowhere({"http://127.0.0.1:1", "0123456789abcdef0123456789abcdef", nullptr});
  auto down = nowhere.Track(bg, "u", "E", {});
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().text(), Not(HasSubstr("0123456789abcdef")));
}

}  // namespace
}  // namespace analytics
