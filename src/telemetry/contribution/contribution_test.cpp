/*
 * Tests both reports against a fake platform and a fake geo-IP server. The fixture replaces the
 * process-wide inputs (configuration, free space, offer, speed-test result, clock) and puts them
 * back afterwards. The loop tests run the real loop in a thread and step the clock period by
 * period, then read the requests the platform received; the failure test calls the functions
 * directly. Signatures are checked with OpenSSL itself, not with the crypto module that made them.
 */
#include "src/telemetry/contribution/contribution.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "lib/base/testing/files.h"
#include "src/config/state.h"
#include "src/contentnode/contribution/space.h"
#include "src/env/env.h"
#include "src/metrics/latest_result.h"
#include "src/metrics/testing/log_capture.h"
#include "src/monitoring/state.h"
#include "src/mutable/devices.h"
#include "src/mutable/fixture_test.h"
#include "src/mutable/state.h"
#include "src/telemetry/reports/testing_clock.h"
#include "tests/fakes/geoip/geoip.h"

namespace tolm::metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr uint64_t GiB = uint64_t(1) << 30;

std::string unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "";
  // EVP_DecodeBlock returns three bytes for every four characters and counts padding as zero
  // bytes. "TQ==" gives n = 3 with two '=' signs, so one byte remains.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Verifies an RSASSA-PKCS1-v1_5 SHA-256 signature (Base64) of `text` with OpenSSL against the
// public-key header (Base64 of a PEM "PUBLIC KEY" text).
bool opensslVerifies(const std::string& publicKeyHeader, const std::string& text, const std::string& signature) {
  const std::string pem = unbase64(publicKeyHeader);
  if (!pem.starts_with("-----BEGIN PUBLIC KEY-----\n")) return false;
  // The BIO reads from pem's memory without copying it, so pem has to outlive the BIO.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return false;
  const std::string sig = unbase64(signature);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // For an RSA key OpenSSL uses PKCS #1 v1.5 padding unless told otherwise, so no padding is set
  // here. A mismatch can return 0 or a negative value, hence the comparison with 1.
  const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

class ContributionTest : public mutablelayer::MutableTest {
 protected:
  void SetUp() override {
    MutableTest::SetUp();
    ASSERT_TRUE(geo.start());
    ::setenv("TOLM_GEOIP_URL", ("http://127.0.0.1:" + std::to_string(geo.port())).c_str(), 1);
    config::updateAgentConfig([&](config::AgentConfigStruct& c) {
      c.Class = "user";
      c.ControlPlanePrivateKey = mutablelayer::kTestControlPlaneKey;
      c.ControlPlaneNodeId = "node-1";
      c.DataLocation = dir.path().string();
    });
    // Reads the member at each call, so a test changes the free space by assigning to free, even
    // while a loop runs.
    setFreeSpaceSourceForTesting([this](const std::string&) { return free.load(); });
    // The offer exceeds the 40 GiB initially free, so free space is the limit until a test raises
    // it.
    contribute::setContributedSpaceForTesting(100 * GiB, 0);
    setLatestSpeedTestResultForTesting(nullptr);
    base::setClockForTesting(&clock);
  }
  void TearDown() override {
    // The clock and the free-space source refer to members of this fixture, so both are
    // uninstalled before those members are destroyed.
    base::setClockForTesting(nullptr);
    setFreeSpaceSourceForTesting(nullptr);
    setLatestSpeedTestResultForTesting(nullptr);
    contribute::setContributedSpaceForTesting(0, 0);
    mutablelayer::SetCurrentUserAccountID("");
    mutablelayer::SetCurrentIdentity("", "");
    ::unsetenv("TOLM_GEOIP_URL");
  }
  // Installs a new result object; updateNodeAccountContribution picks it up at its next refresh.
  void speedTest(double down, const std::string& ip) {
    auto r = std::make_shared<TolmAgentSpeedTestResult>();
    r->set_download_speed(down);
    r->set_client_ip(ip);
    setLatestSpeedTestResultForTesting(r);
  }
  // The contribution requests the platform received.
  std::vector<fakes::ReceivedRequest> reports() {
    std::vector<fakes::ReceivedRequest> out;
    for (auto& r : platform.received()) {
      if (r.target == "/v1/nodeAccountContribution") out.push_back(r);
    }
    return out;
  }

  fakes::FakeGeoIP geo;
  metrics::testing::SteppedClock clock;
  base::testing::TempDir dir{"tolm-contribution"};
  // Atomic because the loop thread reads it through the source while the test body writes it.
  std::atomic<uint64_t> free{40 * GiB};
};

// Pins the number forms that go into the signature: 6.5 stays plain, 1500000 turns into 1.5e+06,
// and 40 / 6 keeps the sixteen digits that read back as the same double.
TEST(ContributionSignedText, RunsTheFieldsTogether) {
  NodeAccountContribution r;
  r.NodeID = "N";
  r.OwningAccountId = "A";
  r.TimeStamp = 1700000000;
  r.AvailableContributionGBH = 6.5;
  r.MachineID = "M";
  EXPECT_EQ(nodeAccountContributionSignedText(r), "NA17000000006.5M");
  r.AvailableContributionGBH = 1500000;
  EXPECT_EQ(nodeAccountContributionSignedText(r), "NA17000000001.5e+06M");
  r.AvailableContributionGBH = 40.0 / 6;
  EXPECT_EQ(nodeAccountContributionSignedText(r), "NA17000000006.666666666666667M");
}

TEST_F(ContributionTest, GigabyteHoursOfOnePeriod) {
  NodeAccountContribution r;
  updateNodeAccountContribution(r);
  EXPECT_DOUBLE_EQ(r.AvailableContributionGBH, 40.0 / 6);
  // Exact equality holds because scaling by 2^-30 loses nothing; the division by 6 is the one step
  // that rounds.
  EXPECT_EQ(r.AvailableContributionGBH, 6.666666666666667);
  // Now the 100 GiB offer is the smaller side, so the result is 100 / 6.
  free = 500 * GiB;
  updateNodeAccountContribution(r);
  EXPECT_EQ(r.AvailableContributionGBH, 100.0 / 6);
  EXPECT_FALSE(r.BandWidth);
  EXPECT_FALSE(r.Region);
}

// Four periods on one record: a report without a speed test, one with it, a skipped period, and a
// report that spans the last two.
TEST_F(ContributionTest, SignedReportsEveryTenMinutesOnlyWhenReady) {
  monitoring::SetStorageStatus(monitoring::READY);
  mutablelayer::SetCurrentUserAccountID("acct-1");
  // Taken before the loop starts, with no clock step in between, so it equals the PeriodEnd set at
  // launch and thus the first periodStart.
  const int64_t launched = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::atomic<bool> done{false};
  std::jthread loop([&] {
    NodeContributionInfoLoop(ctx);
    done = true;
  });
  // Once the loop sleeps in its ticker the record has been built. Stepping the clock earlier could
  // shift the launch time that the period checks rely on.
  ASSERT_TRUE(metrics::testing::waitFor([&] { return clock.sleeps() >= 1; }));
  // The argument is the total number of reports so far, so passing the same number twice asserts a
  // period without a report.
  auto period = [&](size_t expected) {
    EXPECT_TRUE(clock.step(600s, [&] { return done.load(); }));
    EXPECT_TRUE(metrics::testing::waitFor([&] { return reports().size() >= expected; }));
    EXPECT_EQ(reports().size(), expected);
  };

  period(1);
  ASSERT_FALSE(reports().empty()) << "no report was sent";
  auto first = reports().back();
  auto body = nlohmann::json::parse(first.body);
  EXPECT_FALSE(body.contains("bandWidth"));
  EXPECT_FALSE(body.contains("region"));
  EXPECT_EQ(body["nodeID"], "node-1");
  EXPECT_EQ(body["machineID"], "machine-1");
  EXPECT_EQ(body["owningAccountId"], "acct-1");
  EXPECT_EQ(body["periodStart"], launched);
  EXPECT_EQ(body["periodEnd"], launched + 600);
  EXPECT_EQ(body["timeStamp"], launched + 600);
  EXPECT_EQ(body["availableContributionGBH"].get<double>(), 40.0 / 6);
  // Written out here instead of taken from nodeAccountContributionSignedText, so a change to that
  // format makes the verification fail.
  const std::string signedText = "node-1acct-1" + std::to_string(launched + 600) + "6.666666666666667machine-1";
  EXPECT_TRUE(opensslVerifies(first.header.value("x-node-public-key"), signedText,
                              first.header.value("x-node-contribution-sig")))
      << "the signature does not verify over " << signedText;

  speedTest(93.7, "203.0.113.9");
  period(2);
  ASSERT_FALSE(reports().empty());
  body = nlohmann::json::parse(reports().back().body);
  EXPECT_EQ(body["bandWidth"], 93);
  EXPECT_EQ(body["region"], "CH/Zurich");
  // The second period begins where the first ended.
  EXPECT_EQ(body["periodStart"], launched + 600);
  // The address looked up is the client address of the speed-test result.
  EXPECT_EQ(geo.received().back().target, "/203.0.113.9/json");

  // Limited connectivity: no report, and the next one covers both periods.
  monitoring::SetStorageStatus(monitoring::READY_LIMITED);
  period(2);
  monitoring::SetStorageStatus(monitoring::READY);
  geo.failWith("Reserved IP Address");
  // Offer and free space are both 9,000,000 GiB, a sixth of which is 1,500,000. That value takes
  // the exponent form in the signed text, while the JSON body is compared as a number.
  free = 1500000 * 6 * GiB;
  contribute::setContributedSpaceForTesting(1500000 * 6 * GiB, 0);
  period(3);
  ASSERT_FALSE(reports().empty());
  auto third = reports().back();
  body = nlohmann::json::parse(third.body);
  // The second report ended at 1200 s, the tick at 1800 s was skipped, and this one went out at
  // 2400 s.
  EXPECT_EQ(body["periodStart"], launched + 1200);
  EXPECT_EQ(body["periodEnd"], launched + 2400);
  EXPECT_EQ(body["availableContributionGBH"].get<double>(), 1500000.0);
  // The failed lookup replaces the earlier "CH/Zurich" instead of leaving it in the reused record.
  EXPECT_EQ(body["region"], "/");
  EXPECT_EQ(body["bandWidth"], 93);
  EXPECT_TRUE(opensslVerifies(third.header.value("x-node-public-key"),
                              "node-1acct-1" + std::to_string(launched + 2400) + "1.5e+06machine-1",
                              third.header.value("x-node-contribution-sig")));
  // Ends the ticker's wait so that the loop returns; the jthread joins at the end of the scope and
  // would otherwise block.
  cancel();
}

TEST_F(ContributionTest, FailuresAreLoggedAndNothingIsSent) {
  // No loop runs in this test, so there is no ticker to step.
  base::setClockForTesting(nullptr);
  metrics::testing::LogCapture logs;
  monitoring::SetStorageStatus(monitoring::READY);
  mutablelayer::SetCurrentUserAccountID("acct-1");

  // No account yet: nothing, successfully.
  mutablelayer::SetCurrentUserAccountID("");
  NodeAccountContribution record;
  // This record and these headers are used again below for the refusing and the unreachable
  // platform, where signing has to succeed first.
  auto headers = buildNodeAccountContribution(record);
  ASSERT_TRUE(headers) << headers.error().text();
  EXPECT_TRUE(StreamNodeContributionInfo(record, *headers));
  EXPECT_TRUE(reports().empty());
  mutablelayer::SetCurrentUserAccountID("acct-1");

  // The platform refuses: logged, not an error of the report.
  platform.script("POST", "/v1/nodeAccountContribution", {.status = 403, .body = R"({"code":403,"message":"no"})"});
  EXPECT_TRUE(StreamNodeContributionInfo(record, *headers));
  EXPECT_THAT(logs.text(), HasSubstr("Platform: \n"));

  // No key: the launch and every report fail; nothing is sent.
  platform.clearReceived();
  // The refused request was received too, so it had to be cleared for the later check that nothing
  // was sent.
  config::updateAgentConfig([](config::AgentConfigStruct& c) { c.ControlPlanePrivateKey.reset(); });
  NodeAccountContribution bare;
  auto none = buildNodeAccountContribution(bare);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "invalid configuration, 'controlplaneprivatekey' or 'controlplanenodeid' is nil");
  // The machine id is filled in before the configuration check and PeriodEnd after it, so a failed
  // build leaves just the former.
  EXPECT_EQ(bare.MachineID, "machine-1");
  EXPECT_EQ(bare.PeriodEnd, 0);
  CreateNodeAccountContributionParams empty;
  // Status and account id are both set, so the call gets as far as signing. The message names the
  // key alone, since signing does not check the node id.
  auto refused = StreamNodeContributionInfo(bare, empty);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid configuration, 'controlplaneprivatekey' is nil");
  EXPECT_THAT(logs.text(), HasSubstr("signNodeAccountContribution error: invalid configuration, 'controlplaneprivatekey' is nil"));

  // A key that is set but cannot be loaded passes the emptiness check and fails while being
  // parsed, with a different message.
  config::updateAgentConfig([](config::AgentConfigStruct& c) { c.ControlPlanePrivateKey = "bm90IGEga2V5"; });
  auto bad = buildNodeAccountContribution(bare);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid configuration, unable to load key from 'controlplaneprivatekey' field");
  EXPECT_TRUE(reports().empty());

  // The platform cannot be reached: the transport error is returned.
  config::updateAgentConfig([](config::AgentConfigStruct& c) { c.ControlPlanePrivateKey = mutablelayer::kTestControlPlaneKey; });
  // The usable key is back in place, so signing succeeds and the failure comes from the call
  // itself.
  platform.stop();
  auto unreachable = StreamNodeContributionInfo(record, *headers);
  EXPECT_FALSE(unreachable);
}

// The first tick has no user and sends nothing. After the identity is set, the next tick sends one
// update, and not a second before its 120 s are over.
TEST_F(ContributionTest, DeviceSettingsEveryTwoMinutesOnceAUserIsKnown) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::atomic<bool> done{false};
  std::jthread loop([&] {
    NodeSettingsUpdateLoop(ctx);
    done = true;
  });
  // Settings updates are recognised by their PATCH method.
  auto patches = [&] {
    std::vector<fakes::ReceivedRequest> out;
    for (auto& r : platform.received()) {
      if (r.method == "PATCH") out.push_back(r);
    }
    return out;
  };
  ASSERT_TRUE(metrics::testing::waitFor([&] { return clock.sleeps() >= 1; }));
  ASSERT_TRUE(clock.step(120s, [&] { return done.load(); }));
  // The tick did happen, but SendNodeSettingsUpdate returns early on an empty user id.
  EXPECT_TRUE(patches().empty()) << "settings sent without a user";

  mutablelayer::SetCurrentIdentity("user-1", "token");
  mutablelayer::Device device;
  // The same id as this machine's, which is the last part of the request path checked below.
  device.DeviceId = "machine-1";
  ASSERT_TRUE(mutablelayer::CreateDevice(base::Context::background(), "user-1", device));
  // Unlike the contribution report, the settings go out in this status too, and carry it.
  monitoring::SetStorageStatus(monitoring::READY_LIMITED);
  // One second short of the period, so the loop must still be waiting; the step of 1 s below
  // completes the 120 s.
  clock.inner().advance(119s);
  EXPECT_TRUE(patches().empty());
  ASSERT_TRUE(clock.step(1s, [&] { return done.load(); }));
  ASSERT_TRUE(metrics::testing::waitFor([&] { return patches().size() == 1; })) << "no settings after 120 s";
  const auto patch = patches()[0];
  EXPECT_EQ(patch.target, "/v1/users/user-1/devices/machine-1");
  const auto settings = nlohmann::json::parse(patch.body)["settings"];
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  // The host name differs between machines, so device_name is compared with itself here and just
  // has to be non-empty below. Comparing the whole object also catches an additional key.
  EXPECT_EQ(settings, (nlohmann::json{{"agent_version", "1.19.2"},
                                      {"operating_system", "linux"},
                                      {"status", "READY_LIMITED"},
                                      {"timestamp", std::to_string(now)},
                                      {"device_name", settings["device_name"]}}));
  EXPECT_NE(settings["device_name"], "");
  cancel();
}

}  // namespace
}  // namespace tolm::metrics
