/*
 * Runs the speed-test activity against a fake HTTP service, a real store in a temporary directory
 * and a clock that moves only when told to. The tests seed the store with a record of a chosen age
 * and address, run a check, and then look at the status, the held result, the stored record and
 * the requests the fake received. The client, the held result, the store, the statuses and the
 * clock are process-wide, so the fixture sets them up and puts them back around each test. The
 * city tells results apart: "Stored City" comes from a seeded record, "Paris" from a measurement.
 */
#include "src/metrics/speedtest/speedtest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "lib/base/clock.h"
#include "lib/base/testing/files.h"
#include "lib/speedtest/speedtest.h"
#include "src/localdb/store.h"
#include "src/metrics/testing/log_capture.h"
#include "src/monitoring/state.h"
#include "tests/fakes/speedtest/speedtest.h"

namespace tolm::metrics {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Gives each test an empty store, reset statuses and a client pointed at a running fake. Nothing
// is seeded, so a test that calls no storeRecord starts like a first launch.
class SpeedTestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::setClockForTesting(&clock_);
    monitoring::resetForTesting();
    localdb::InitLocalDB((dir_.path() / "db").string());
    ASSERT_TRUE(fake_.start());
    useService(fake_.baseUrl());
  }
  // Undoes the process-wide settings while the members they refer to still exist. The clock
  // pointer in particular must not outlive clock_, which is destroyed after this returns.
  void TearDown() override {
    installSpeedTestClient(nullptr);
    setLatestSpeedTestResultForTesting(nullptr);
    localdb::store().close();
    monitoring::resetForTesting();
    base::setClockForTesting(nullptr);
  }

  // Keeps a measurement small, with two pings and 32 KiB each way, so that a test which measures
  // for real stays quick.
  void useService(const std::string& url) {
    speedtest::Options o;
    o.baseUrl = url;
    o.pingCount = 2;
    o.downloadSize = 32 * 1024;
    o.uploadSize = 32 * 1024;
    o.maxRequests = 2;
    installSpeedTestClient(std::make_shared<speedtest::Client>(o));
  }
  // Reads the same clock as the code under test. It stands still between advances, so time stamps
  // can be compared for equality and ages come out exact.
  int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count();
  }
  TolmAgentSpeedTestResult resultAged(std::chrono::seconds age, const std::string& ip) {
    TolmAgentSpeedTestResult r;
    r.set_timestamp(nowMillis() - std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
    r.set_client_ip(ip);
    r.set_server_city("Stored City");
    r.set_download_speed(12.5);
    return r;
  }
  // Writes to the store only and leaves the held result alone, which is the state a restarted
  // process finds. The ASSERTs leave this helper, not the test that called it.
  void storeRecord(std::chrono::seconds age, const std::string& ip) {
    auto bytes = tolmtypes::encodeMetricsMessage(resultAged(age, ip));
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(localdb::AddOrUpdate(localdb::AgentSpeedTestBucket, localdb::AgentSpeedTestLatestKey, *bytes));
  }
  // A missing record and one that does not decode both come back as nullopt.
  std::optional<TolmAgentSpeedTestResult> storedRecord() {
    auto bytes = localdb::Get(localdb::AgentSpeedTestBucket, localdb::AgentSpeedTestLatestKey);
    if (!bytes) return std::nullopt;
    TolmAgentSpeedTestResult r;
    if (!tolmtypes::decodeMetricsMessage(*bytes, r)) return std::nullopt;
    return r;
  }

  base::ManualClock clock_;
  base::testing::TempDir dir_{"metrics-speedtest"};
  fakes::FakeSpeedTest fake_;
  // The address the fake reports by default; a record seeded with it passes the address
  // comparison.
  const std::string fakeIp_ = fakes::FakeSpeedTestUser{}.ip;
};

// Steps over both limits by one second: 28800 s is fresh and 28801 s too old, 43200 s is not yet
// fully expired and 43201 s is.
TEST_F(SpeedTestTest, AgeLimits) {
  struct Case {
    int64_t ageMillis;
    bool tooOld, fullyExpired;
    // Part of the expected text, looked at only when tooOld is set.
    std::string_view error;
  };
  // The digit separator splits seconds from milliseconds: 28800'999 is 28800 s and 999 ms.
  const Case cases[] = {
      {28800'000, false, false, ""},
      {28800'999, false, false, ""},  // whole seconds, truncated
      {28801'000, true, false, "SpeedTestResult is too old: (28801s) (must be maximum 28800s old before being refreshed!)"},
      {43200'000, true, false, "(43200s)"},
      {43201'000, true, true, "(43201s)"},
      {-5000'000, false, false, ""},  // a time stamp in the future counts as fresh
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ageMillis);
    TolmAgentSpeedTestResult r;
    r.set_timestamp(nowMillis() - c.ageMillis);
    const AgeCheck check = checkIfSpeedTestResultIsRecentEnough(r, nowMillis());
    EXPECT_EQ(check.tooOld.has_value(), c.tooOld);
    EXPECT_EQ(check.fullyExpired, c.fullyExpired);
    if (c.tooOld) {
      EXPECT_THAT(check.tooOld->text(), HasSubstr(c.error));
    }
  }
}

// With an empty store the decision is a full refresh, and one check then goes all the way from
// measuring to READY.
TEST_F(SpeedTestTest, FirstStartMeasuresPublishesAndStores) {
  const RefreshDecision d = CheckIfSpeedTestShouldBeRefreshed(base::Context::background());
  EXPECT_TRUE(d.refresh);
  EXPECT_TRUE(d.fullyExpired);
  ASSERT_TRUE(d.reason);
  // Either error will do: the lookup may fail on the bucket or on the key.
  EXPECT_TRUE(d.reason->is(localdb::ErrKeyNotFound) || d.reason->is(localdb::ErrBucketNotFound)) << d.reason->text();

  InitBackgroundSpeedTest(base::Context::background());
  EXPECT_EQ(monitoring::SpeedtestStatus.get(), monitoring::READY);
  const auto latest = LatestTolmAgentSpeedTestResult();
  ASSERT_TRUE(latest);
  // Exact equality holds because the manual clock does not move during the measurement.
  EXPECT_EQ(latest->timestamp(), nowMillis());
  EXPECT_EQ(latest->client_ip(), fakeIp_);
  EXPECT_EQ(latest->client_latitude(), "48.8566");
  EXPECT_EQ(latest->client_longitude(), "2.3522");
  EXPECT_EQ(latest->client_isp(), "Fake Provider");
  EXPECT_EQ(latest->server_url(), fake_.serverUrl());
  EXPECT_EQ(latest->server_city(), "Paris");
  EXPECT_EQ(latest->server_country(), "France");
  EXPECT_EQ(latest->server_sponsor(), "Fake Sponsor");
  EXPECT_EQ(latest->server_id(), "4242");
  EXPECT_EQ(latest->server_host_port(), "127.0.0.1:" + std::to_string(fake_.port()));
  EXPECT_NEAR(latest->server_distance_from_client(), 4.2, 0.5);
  // The order of the three still holds after each is cut to whole milliseconds, though they may
  // then be equal.
  EXPECT_GE(latest->max_latency(), latest->latency());
  EXPECT_LE(latest->min_latency(), latest->latency());
  EXPECT_GT(latest->download_speed(), 0);
  EXPECT_GT(latest->upload_speed(), 0);
  // Matches the pingCount of 2 set in useService.
  EXPECT_EQ(fake_.hits("/server/latency"), 2);

  auto stored = storedRecord();
  ASSERT_TRUE(stored);
  // The stored bytes were encoded from the published object, so the two must serialize alike.
  EXPECT_EQ(stored->SerializeAsString(), latest->SerializeAsString());
  EXPECT_EQ(speedTestClient()->totals().downloaded, 0u);  // reset after the measurement
}

// Two hours is 7200 s, well under the 28800 s limit, so the record is adopted. No download request
// shows that nothing was measured.
TEST_F(SpeedTestTest, RestartAdoptsAFreshRecordOfTheSameAddress) {
  storeRecord(2h, fakeIp_);
  InitBackgroundSpeedTest(base::Context::background());
  EXPECT_EQ(monitoring::SpeedtestStatus.get(), monitoring::READY);
  ASSERT_TRUE(LatestTolmAgentSpeedTestResult());
  EXPECT_EQ(LatestTolmAgentSpeedTestResult()->server_city(), "Stored City");
  EXPECT_EQ(fake_.hits("/server/download"), 0);
}

// Ten hours is 36000 s, between the two limits: the record needs a refresh but is not fully
// expired, and an old record is not published even when the measurement fails.
TEST_F(SpeedTestTest, RestartWithAnOldRecordMeasuresWithoutAdoptingIt) {
  storeRecord(10h, fakeIp_);
  fake_.script("GET", "/server/download", {.status = 500, .body = "down"}, true);
  InitBackgroundSpeedTest(base::Context::background());
  // Not fully expired: the status stays as set at launch; the failed measurement changes nothing.
  EXPECT_EQ(monitoring::SpeedtestStatus.get(), monitoring::STARTING);
  EXPECT_FALSE(LatestTolmAgentSpeedTestResult());
  EXPECT_EQ(storedRecord()->server_city(), "Stored City");

  // Once the server works again, the next check measures and is ready.
  fake_.clearScript();
  // Nothing is held and the stored record is still ten hours old, so this check decides on a
  // refresh again.
  updateSpeedTestStatus(base::Context::background());
  EXPECT_EQ(monitoring::SpeedtestStatus.get(), monitoring::READY);
  EXPECT_EQ(LatestTolmAgentSpeedTestResult()->server_city(), "Paris");
  EXPECT_EQ(storedRecord()->server_city(), "Paris");
}

// The record is only an hour old, so the address alone forces the refresh.
TEST_F(SpeedTestTest, AChangedPublicAddressForcesAMeasurement) {
  storeRecord(1h, "192.0.2.99");
  const RefreshDecision d = CheckIfSpeedTestShouldBeRefreshed(base::Context::background());
  EXPECT_TRUE(d.refresh);
  EXPECT_TRUE(d.fullyExpired);
  // A changed address is a decision, not an error, so no reason is given.
  EXPECT_FALSE(d.reason);
  // The decision must not publish a record measured from another address.
  EXPECT_FALSE(LatestTolmAgentSpeedTestResult());

  InitBackgroundSpeedTest(base::Context::background());
  EXPECT_EQ(monitoring::SpeedtestStatus.get(), monitoring::READY);
  EXPECT_EQ(LatestTolmAgentSpeedTestResult()->client_ip(), fakeIp_);
  EXPECT_EQ(storedRecord()->client_ip(), fakeIp_);
}

// Being unable to learn the public address counts as fully expired, even though the record is one
// hour old.
TEST_F(SpeedTestTest, AnUnreachableServiceKeepsTheHeldResultAndDropsTheStatus) {
  storeRecord(1h, fakeIp_);
  InitBackgroundSpeedTest(base::Context::background());
  ASSERT_EQ(monitoring::SpeedtestStatus.get(), monitoring::READY);
  const auto held = LatestTolmAgentSpeedTestResult();

  fake_.stop();
  updateSpeedTestStatus(base::Context::background());
  EXPECT_EQ(monitoring::SpeedtestStatus.get(), monitoring::STARTING);
  // Compares pointers: the very same object is still held, since the failed check published
  // nothing.
  EXPECT_EQ(LatestTolmAgentSpeedTestResult(), held);

  // Without a configured service nothing is ever measured.
  installSpeedTestClient(std::make_shared<speedtest::Client>(speedtest::Options{}));
  // Clears the held result so that the last check shows nothing was adopted. The fresh record is
  // still in the store, but the address request fails before the record can be published.
  setLatestSpeedTestResultForTesting(nullptr);
  InitBackgroundSpeedTest(base::Context::background());
  EXPECT_EQ(monitoring::SpeedtestStatus.get(), monitoring::STARTING);
  EXPECT_FALSE(LatestTolmAgentSpeedTestResult());
}

// Each failure of the service fails the check's measurement: logged, nothing published or stored,
// the status as the decision left it, and the next check tries again.
TEST_F(SpeedTestTest, TheServicesFailuresFailTheMeasurement) {
  struct Case {
    std::string name;
    // Runs after the client is installed and before the first check, so the requests of the check
    // already meet the fault.
    std::function<void(fakes::FakeSpeedTest&)> arrange;
    std::string error;
    // Long enough for a busy machine to finish the requests of the cases that end by themselves.
    std::chrono::milliseconds limit = std::chrono::seconds(10);
  };
  const Case cases[] = {
      {"empty server list", [](auto& f) { f.setServers(nlohmann::json::array()); }, "no server to choose from"},
      {"list answers 500", [](auto& f) { f.failWith("/servers", 500); }, "/servers: status 500"},
      {"download answers 500", [](auto& f) { f.failWith("/server/download", 500); },
       "/server/download?size=2048: status 500"},
      {"test server refuses", [](auto& f) { f.refuseTestServer(true); }, "/server/latency\": "},
      {"download too slow", [](auto& f) { f.setDelay("/server/download", std::chrono::seconds(30)); },
       "download test: no request finished within 500 ms", std::chrono::milliseconds(500)},
      {"crafted address", [](auto& f) { f.setUser({.ip = "../../admin?x="}); },
       "the answer's address \"../../admin?x=\" is no IPv4 or IPv6 address"},
      {"download longer than asked",
       [](auto& f) {
         // Sends 1 MiB where 2048 bytes were asked for; the client must give up rather than count
         // the surplus.
         f.script("GET", "/server/download", {200, "application/octet-stream", std::string(1 << 20, 'z'), {}}, true);
       },
       "/server/download?size=2048\": the answer is longer than 2048 bytes"},
      {"empty downloads",
       [](auto& f) { f.script("GET", "/server/download", {200, "application/octet-stream", "", {}}, true); },
       "download test: the 2 requests that finished moved no byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case keeps one case's faults out of the next. The store is shared by all
    // the cases and must stay empty, which the storedRecord check at the end confirms.
    fakes::FakeSpeedTest fake;
    ASSERT_TRUE(fake.start());
    speedtest::Options o;
    o.baseUrl = fake.baseUrl();
    o.pingCount = 2;
    o.downloadSize = 32 * 1024;
    o.uploadSize = 32 * 1024;
    o.maxRequests = 2;
    o.maxTestDuration = c.limit;
    // Replaces the client of the previous case, whose fake is already gone.
    installSpeedTestClient(std::make_shared<speedtest::Client>(o));
    c.arrange(fake);
    testing::LogCapture log;
    InitBackgroundSpeedTest(base::Context::background());
    EXPECT_EQ(monitoring::SpeedtestStatus.get(), monitoring::STARTING);
    EXPECT_FALSE(LatestTolmAgentSpeedTestResult());
    EXPECT_FALSE(storedRecord());
    EXPECT_EQ(log.count("Self monitoring -- SpeedTestStatus failed to regenerate a new speed test: "), 1);
    // Exactly one, because the store is empty: the decision fails on the lookup, before it asks
    // the service, so only the measurement reports the service's error.
    EXPECT_EQ(log.count(c.error), 1) << log.text();
    // The upload is the last step, so a failure in any earlier one means no byte is sent.
    EXPECT_EQ(fake.uploadedBytes(), 0u);
  }
}

// The empty options replace the client that SetUp pointed at the fake, which is why the fake sees
// no request. Both checks log the failure, so the count is 2.
TEST_F(SpeedTestTest, WithoutAServiceEveryCheckFailsAsNotConfigured) {
  installSpeedTestClient(std::make_shared<speedtest::Client>(speedtest::Options{}));
  testing::LogCapture log;
  InitBackgroundSpeedTest(base::Context::background());
  updateSpeedTestStatus(base::Context::background());
  EXPECT_EQ(monitoring::SpeedtestStatus.get(), monitoring::STARTING);
  EXPECT_FALSE(LatestTolmAgentSpeedTestResult());
  EXPECT_EQ(log.count("Self monitoring -- SpeedTestStatus failed to regenerate a new speed test: "
                      "speed-test service not configured"),
            2);
  EXPECT_EQ(fake_.hits("/config"), 0);
}

// The record is adopted at one hour old and is 9 h old after the advance. That is 32400 s: past
// 28800 but short of 43200, hence a refresh that is not fully expired.
TEST_F(SpeedTestTest, AHeldResultPastEightHoursIsRemeasured) {
  storeRecord(1h, fakeIp_);
  InitBackgroundSpeedTest(base::Context::background());
  ASSERT_EQ(LatestTolmAgentSpeedTestResult()->server_city(), "Stored City");
  clock_.advance(8h);  // held and stored record now 9 h old
  const RefreshDecision d = CheckIfSpeedTestShouldBeRefreshed(base::Context::background());
  EXPECT_TRUE(d.refresh);
  EXPECT_FALSE(d.fullyExpired);
  ASSERT_TRUE(d.reason);
  EXPECT_THAT(d.reason->text(), HasSubstr("(32400s)"));
  updateSpeedTestStatus(base::Context::background());
  EXPECT_EQ(monitoring::SpeedtestStatus.get(), monitoring::READY);
  EXPECT_EQ(LatestTolmAgentSpeedTestResult()->server_city(), "Paris");
}

// Runs the real loop on a second thread and drives it with the manual clock. The other statuses
// are READY beforehand, so the storage status can turn READY once the loop recomputes it.
TEST_F(SpeedTestTest, TheLoopChecksEveryFiveMinutesAndRecomputesTheStorageStatus) {
  storeRecord(1h, fakeIp_);
  monitoring::ControlPlaneStatus.set(monitoring::READY);
  monitoring::DataPlaneStatus.set(monitoring::READY);
  monitoring::MutableLayerStatus.set(monitoring::READY);
  base::CancelScope scope(base::Context::background());
  std::jthread loop([&] { RunBackgroundSpeedTest(scope.ctx); });
  // Declared after the thread and therefore destroyed before it. Without the cancel, the join in
  // the destructor of jthread would wait for a loop asleep on a clock that nobody advances, also
  // when an ASSERT leaves the test early.
  struct StopFirst {
    base::CancelScope& scope;
    ~StopFirst() { scope.cancel(); }  // before the loop is joined, on every way out
  } stop{scope};
  // Waits until the loop is asleep, so that the first check is over and the advance below meets a
  // sleeper.
  ASSERT_TRUE(clock_.waitForSleepers(1)) << "the loop never waited for its period";
  EXPECT_EQ(monitoring::SpeedtestStatus.get(), monitoring::READY);
  // The first check is not followed by a recomputation.
  EXPECT_EQ(monitoring::GetStorageStatus(), monitoring::INIT);
  // Taken before the advance, as the first check has already asked for the address.
  const int userHits = fake_.hits("/config");

  clock_.advance(300s);
  // Measured on the real clock, since the manual one stands still while the loop thread works.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (monitoring::GetStorageStatus() != monitoring::READY && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(monitoring::GetStorageStatus(), monitoring::READY) << "no recomputation after the periodic check";
  // The record is still fresh after five more minutes, yet the periodic check asks for the public
  // address again.
  EXPECT_GT(fake_.hits("/config"), userHits);
}

}  // namespace
}  // namespace tolm::metrics
