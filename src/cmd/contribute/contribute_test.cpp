/*
 * Tests sign-in, token refresh, swarm start and device registration against a fake identity
 * provider and a fake platform, both reached over local HTTP. The fixture points the options at a
 * directory of its own, collects console output, opened addresses and plane starts in members, and
 * stops the refresh loops after each test. The twelve-hour schedule runs on a manual clock that
 * the test moves forward, while the loop itself runs on its real background thread. Tests
 * therefore wait for that thread to act or to fall asleep before they check or advance.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/base/clock.h"
#include "src/cmd/contribute/contribute.h"
#include "src/config/state.h"
#include "src/crypto/aes.h"
#include "src/crypto/keys.h"
#include "src/env/env.h"
#include "src/mutable/state.h"
#include "tests/fakes/identity/identity.h"
#include "tests/fakes/platform/platform.h"

namespace tolm::contribute {
namespace {

using ::testing::HasSubstr;
using fakes::FakeIdentityProvider;

// The option callbacks capture this fixture, so no refresh loop and no option may outlive it;
// TearDown sees to both.
class Contribution : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(idp.start());
    ASSERT_TRUE(platform.start());
    // Process id and test name make the directory unique, so tests run side by side in several
    // processes do not share a token file.
    dir = std::filesystem::temp_directory_path() / ("contribute-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    config::resetStateForTesting();
    config::updateAgentConfig([](config::AgentConfigStruct& c) {
      // The token file's key is derived from this text, so a test that changes it makes earlier
      // files undecryptable.
      c.DataPlanePrivateKey = "data-plane-key-text";
      c.DataPlaneNodeId = "ipfs-id";
      c.ControlPlaneNodeId = "p2p-id";
    });
    env::setMachineIDForTesting("machine-1");
    std::string base = platform.baseUrl();
    mutablelayer::InitClients({base.substr(0, base.size() - 4), "http://127.0.0.1:1/", "http://127.0.0.1:1/"});
    idp.setClientId("client-123");
    Options o;
    o.idp = {"http://127.0.0.1:" + std::to_string(idp.port()), "client-123", "https://platform.example/"};
    o.refreshTokenPath = (dir / "refreshtoken").string();
    o.out = &printed;
    o.openBrowser = [this](const std::string& uri) { opened.push_back(uri); };
    o.dataLocation = dir.string();
    // Reads the member at the time of the call, so a test can change the free space between two
    // contributions.
    o.freeSpace = [this](const std::string&) -> base::Result<uint64_t> { return free; };
    o.startContentNode = [this](const std::vector<std::string>& bootstrap, const std::string& key) {
      started.push_back("content node " + std::to_string(bootstrap.size()) + " " + key);
    };
    o.startControlPlane = [this](const std::vector<std::string>& bootstrap) {
      started.push_back("control plane " + std::to_string(bootstrap.size()));
    };
    setOptions(o);
  }
  void TearDown() override {
    // The loops have to end first: they use the options, the fakes and the token file, which are
    // taken away after the join.
    loop.cancel();
    joinTokenRefreshLoops();
    setOptions({});
    std::filesystem::remove_all(dir);
  }
  // Returns the requests sent to the token endpoint so far, in the order the fake lists them. It
  // leaves out the device-code request, so index 0 is the first token request.
  std::vector<fakes::ReceivedRequest> tokenRequests() {
    std::vector<fakes::ReceivedRequest> out;
    for (auto& r : idp.received()) if (r.rawPath == "/oauth/token") out.push_back(r);
    return out;
  }

  FakeIdentityProvider idp;
  fakes::FakePlatform platform;
  std::filesystem::path dir;
  std::ostringstream printed;
  std::vector<std::string> opened;
  uint64_t free = uint64_t{100} << 30;
  std::vector<std::string> started;  // the planes' starts, in order
  base::CancelScope loop{base::Context::background()};
};

// Follows a first sign-in with no file on disk: the form bodies sent, the text for the user, the
// address opened and the file left behind.
TEST_F(Contribution, DeviceCodeSignInStoresTheRefreshTokenEncrypted) {
  idp.approveAfterPolls(1);
  ASSERT_TRUE(authenticateUserAndStartsTokenRefreshLoop(loop.ctx));
  EXPECT_EQ(mutablelayer::CurrentUserID(), "auth0|user-1");
  EXPECT_EQ(mutablelayer::CurrentAccessToken(), idp.lastAccessToken());
  ASSERT_NE(mutablelayer::PlatformClientWithAccessToken(), nullptr);

  auto sent = idp.received();
  // One device-code request and two polls, since the approval comes only after one poll has been
  // answered as pending.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0].rawPath, "/oauth/device/code");
  EXPECT_EQ(sent[0].header.value("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0].body, "client_id=client-123&scope=offline_access&audience=https%3A%2F%2Fplatform.example%2F");
  EXPECT_EQ(sent[1].body, "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=device-code-1"
                          "&client_id=client-123");
  const std::string text = printed.str();
  EXPECT_THAT(text, HasSubstr("Challenge received, user code to validate is : WXYZ-1\n"));
  EXPECT_THAT(text, HasSubstr("A browser should automatically open so you can complete the onboarding flow.\n"));
  EXPECT_THAT(text, HasSubstr("visiting the following URL in a browser \nhttps://idp.example/activate?user_code=WXYZ-1\n\n"));
  // The dot after the line break comes from the wait after the one pending poll.
  EXPECT_THAT(text, HasSubstr("Please complete the authentication challenge in browser whithin the next 30 seconds \n."));
  EXPECT_EQ(opened, std::vector<std::string>{"https://idp.example/activate?user_code=WXYZ-1"});

  struct stat st {};
  ASSERT_EQ(::stat((dir / "refreshtoken").c_str(), &st), 0);
  // The mask leaves the permission bits and drops the file type, which st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(dir / "refreshtoken", std::ios::binary);
  std::string cipher((std::istreambuf_iterator<char>(in)), {});
  // Derives the key directly from the 19 characters of the configured text and decrypts the raw
  // file with it, so the check does not lean on the loader, which is compared separately below.
  auto key = crypto::GenerateKeyFromData({reinterpret_cast<const uint8_t*>("data-plane-key-text"), 19});
  auto plain = crypto::DecryptCipherData(*key, {reinterpret_cast<const uint8_t*>(cipher.data()), cipher.size()});
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "refresh-token-3");
  EXPECT_EQ(*loadRefreshTokenFromFile(), "refresh-token-3");
}

// Walks through 34 hours and one minute of clock time: a refresh after 12 hours, a refused one 12
// hours later, another refusal after 10 more hours and a success after 60 seconds.
TEST_F(Contribution, StoredRefreshTokenSignsInSilentlyAndTheLoopRefreshesEveryTwelveHours) {
  idp.addRefreshToken("stored-token");
  ASSERT_TRUE(saveRefreshTokenToFile("stored-token"));
  idp.setRotateRefreshTokens(true);
  base::ManualClock clock;
  // Set before the sign-in, so that the loop's very first sleep is already on the manual clock.
  base::setClockForTesting(&clock);
  // However the test ends, the loop leaves the clock before the clock goes away.
  struct StopLoop {
    base::CancelScope& loop;
    ~StopLoop() {
      loop.cancel();
      joinTokenRefreshLoops();
      base::setClockForTesting(nullptr);
    }
  } stopLoop{loop};
  auto signedIn = authenticateUserAndStartsTokenRefreshLoop(loop.ctx);
  ASSERT_TRUE(signedIn) << signedIn.error().text();
  // Nothing printed and nothing opened shows that the stored token was enough and the device-code
  // exchange did not run.
  EXPECT_EQ(printed.str(), "");
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(tokenRequests().at(0).body, "grant_type=refresh_token&client_id=client-123&refresh_token=stored-token");
  // The rotated token replaces the stored one.
  const std::string first = *loadRefreshTokenFromFile();
  EXPECT_NE(first, "stored-token");

  // Advancing before the loop sleeps would be lost on it: its 12 hours would then count from the
  // later time and the refresh would not come.
  ASSERT_TRUE(clock.waitForSleepers(1));
  const std::string before = mutablelayer::CurrentAccessToken();
  idp.setSubject("auth0|user-2");
  clock.advance(std::chrono::hours(12));
  // The refresh happens on the loop's thread, so the test looks again every 10 ms of real time,
  // for up to about 3 seconds.
  for (int i = 0; i < 300 && mutablelayer::CurrentAccessToken() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(mutablelayer::CurrentAccessToken(), idp.lastAccessToken());
  EXPECT_EQ(tokenRequests().back().body, "grant_type=refresh_token&client_id=client-123&refresh_token=" + first);
  // The loop sets the access token before it saves the rotated refresh token. Waiting until it
  // sleeps again makes sure the file is written before it is read.
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_NE(*loadRefreshTokenFromFile(), first);

  // A refused refresh is never adopted: the loop waits 10 hours, then retries every minute.
  auto waitForRequests = [&](size_t n) {
    // Gives the loop up to 500 x 10 ms, about 5 seconds of real time, to send its request.
    for (int i = 0; i < 500 && tokenRequests().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return tokenRequests().size() >= n;
  };
  idp.revoke(*loadRefreshTokenFromFile());
  // Remembered to show that two refused refreshes leave the access token in use untouched.
  const std::string kept = mutablelayer::CurrentAccessToken();
  size_t requests = tokenRequests().size();
  clock.advance(std::chrono::hours(12));
  ASSERT_TRUE(waitForRequests(++requests));
  ASSERT_TRUE(clock.waitForSleepers(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  clock.advance(std::chrono::hours(10));
  ASSERT_TRUE(waitForRequests(++requests));
  ASSERT_TRUE(clock.waitForSleepers(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(mutablelayer::CurrentAccessToken(), kept);
  // The token on disk is accepted again. It is still the one the loop holds, as a refused answer
  // replaces neither, so the next single attempt succeeds.
  idp.addRefreshToken(*loadRefreshTokenFromFile());
  clock.advance(std::chrono::seconds(60));
  for (int i = 0; i < 300 && mutablelayer::CurrentAccessToken() == kept; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(mutablelayer::CurrentAccessToken(), kept);
}

TEST_F(Contribution, RefusalsAreErrorsAndNeverAdopted) {
  // A stored token the provider refuses.
  ASSERT_TRUE(saveRefreshTokenToFile("revoked"));
  // The fake was never told of this token. The refusal is returned as it is, and the device-code
  // exchange is not tried in its place.
  auto refused = authenticateUserAndStartsTokenRefreshLoop(loop.ctx);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("Unknown or invalid refresh token."));
  EXPECT_EQ(mutablelayer::CurrentAccessToken(), "");

  // The user denies the device code.
  std::filesystem::remove(dir / "refreshtoken");
  // With the file gone, the sign-in has to take the device-code path, and its polling meets the
  // refusal.
  idp.denyAll();
  auto denied = authenticateUserAndStartsTokenRefreshLoop(loop.ctx);
  ASSERT_FALSE(denied);
  EXPECT_THAT(denied.error().text(), HasSubstr("User refused."));
  // The refusal comes back before the save is reached, so no file appears.
  EXPECT_FALSE(std::filesystem::exists(dir / "refreshtoken"));

  // A final answer without a refresh token.
  idp.script("POST", "/oauth/token", {.status = 200, .body = R"({"access_token":"a"})"});
  // Status 200 with an access token is not enough here, because the polling also requires a
  // refresh token.
  EXPECT_FALSE(pollIDPForAccessAndRefreshToken("device-code-x", 5, 1));
  idp.script("POST", "/oauth/token", {.status = 500, .body = R"({"access_token":"a","refresh_token":"r"})"});
  // Both tokens are present, but the status is neither 200 nor one of the two that can mean
  // pending, so the first answer is final and the 5 seconds are not waited out.
  EXPECT_FALSE(pollIDPForAccessAndRefreshToken("device-code-x", 5, 1));
}

TEST_F(Contribution, PollingEndsWhenTheCodeExpires) {
  printed.str("");
  // A lifetime of 0 puts the deadline at the present moment, so the loop body does not run.
  auto r = pollIDPForAccessAndRefreshToken("device-code-unknown-but-pending", 0, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "authentication timed out");
  idp.setTimes(2, 1);
  ASSERT_TRUE(authenticateUserAndStartsTokenRefreshLoop(loop.ctx).error().text() == "authentication timed out");
  // Each dot stands for one wait of a second, so two in a row show that the polling did wait
  // before it gave up.
  EXPECT_THAT(printed.str(), HasSubstr(".."));
}

TEST_F(Contribution, AFileUnderAnotherDataPlaneKeyLeadsToTheDeviceSignIn) {
  idp.addRefreshToken("stored-token");
  ASSERT_TRUE(saveRefreshTokenToFile("stored-token"));
  config::updateAgentConfig([](config::AgentConfigStruct& c) { c.DataPlanePrivateKey = "a-new-data-plane-key"; });
  // The file is still there, but the key derived from the new text does not open it.
  EXPECT_FALSE(loadRefreshTokenFromFile());
  idp.approveAfterPolls(0);
  ASSERT_TRUE(authenticateUserAndStartsTokenRefreshLoop(loop.ctx));
  EXPECT_THAT(printed.str(), HasSubstr("Challenge received"));
  EXPECT_THAT(*loadRefreshTokenFromFile(), ::testing::StartsWith("refresh-token-"));

  // An empty file holds no token: the device sign-in runs again.
  std::ofstream(dir / "refreshtoken", std::ios::trunc).close();
  // The empty file loads as an empty token and not as an error, which reaches the other half of
  // the sign-in's condition.
  EXPECT_EQ(*loadRefreshTokenFromFile(), "");
  printed.str("");
  // This second sign-in starts a second loop on the same context, and one cancel in TearDown ends
  // both.
  ASSERT_TRUE(authenticateUserAndStartsTokenRefreshLoop(loop.ctx));
  EXPECT_THAT(printed.str(), HasSubstr("Challenge received"));
}

TEST_F(Contribution, OnlyWebAddressesAreOpened) {
  idp.approveAfterPolls(0);
  idp.setVerificationUriComplete("file:///etc/passwd");
  ASSERT_TRUE(authenticateUserAndStartsTokenRefreshLoop(loop.ctx));
  // The check on the scheme comes before the callback is looked up, so even the test's own opener
  // is not called. The address is still printed for the user to judge.
  EXPECT_TRUE(opened.empty());
  EXPECT_THAT(printed.str(), HasSubstr("file:///etc/passwd"));
}

// Goes through the steps of startContribution one by one, which lets the test read the error
// results that startContribution would turn into the end of the process.
TEST_F(Contribution, SwarmAndDeviceContribution) {
  idp.addRefreshToken("stored-token");
  ASSERT_TRUE(saveRefreshTokenToFile("stored-token"));
  ASSERT_TRUE(authenticateUserAndStartsTokenRefreshLoop(loop.ctx));
  platform.setSwarm(nlohmann::json{{"ipfsbootstrapNodes", {"/ip4/1.1.1.1/tcp/4001"}}, {"swarm", "key"}}, "h");
  ASSERT_TRUE(initSwarmFromPlatform());
  // The swarm names one data-plane address and no control-plane address, so the control plane is
  // started with an empty list, after the content node.
  EXPECT_EQ(started, (std::vector<std::string>{"content node 1 key", "control plane 0"}));
  EXPECT_EQ(platform.last()->header.value("X-Tolm-User-Id"), "auth0|user-1");

  // Exactly enough space passes; one byte fewer fails.
  free = (uint64_t{5} << 30) - 1;
  // 5 GB are 5 << 30 = 5368709120 bytes and 5368709119 are free. The call stops after the profile
  // step, before any device is read or written.
  EXPECT_EQ(setDeviceContribution(5, "auth0|user-1").error().text(), "there is not enough space to provide 5GB of contribution");
  free = uint64_t{5} << 30;
  ASSERT_TRUE(setDeviceContribution(5, "auth0|user-1"));
  EXPECT_EQ(ClaimedContributedSpace(), uint64_t{5} << 30);
  EXPECT_EQ(EffectiveContributedSpace(), 0);
  EXPECT_EQ(platform.last()->rawPath, "/v1/users/auth0%7Cuser-1/devices");
  // The platform knew no device yet, so one is created with an effective size of 0 and the machine
  // id set in SetUp.
  EXPECT_EQ(platform.last()->body, R"({"deviceId":"machine-1","effectiveContributionSize":0,"settings":{"ContributionGB":"5"}})");
  EXPECT_FALSE(mutablelayer::CurrentUserAccountID().empty());  // the bare profile was made

  platform.script("GET", "/v1/users/auth0%7Cuser-1/devices/machine-1",
                  {.body = R"({"deviceId":"machine-1","effectiveContributionSize":77,"settings":{"x":"y"}})"});
  free = uint64_t{6} << 30;
  auto again = setDeviceContribution(6, "auth0|user-1");
  ASSERT_TRUE(again) << again.error().text();
  // The size of 77 comes from the scripted device, and the update sends it back unchanged.
  EXPECT_EQ(EffectiveContributedSpace(), 77);
  EXPECT_EQ(platform.last()->method, "PUT");
  // The old setting "x" is gone: an update sends just the new contribution and does not merge it
  // with what the device had.
  EXPECT_EQ(platform.last()->body, R"({"effectiveContributionSize":77,"settings":{"ContributionGB":"6"}})");

  platform.script("GET", "/v1/users/u2", {.status = 500, .body = R"({"code":500,"message":"x"})"}, true);
  // Status 500 is not 404, so no bare profile is created and the status appears in the error text.
  EXPECT_EQ(setDeviceContribution(5, "u2").error().text(),
            "error retrieving the user profile for u2 - 500 : Could not retrieve the workspace for user id  u2");
}

}  // namespace
}  // namespace tolm::contribute
