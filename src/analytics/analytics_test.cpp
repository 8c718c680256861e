/*
 * Tests the parsing and property rules directly, and the sending against a fake service in the
 * same process. The fixture points the settings at that service, builds the client and puts a
 * private directory first on PATH, where a test can place its own lspci. LogAgentUp sends on the
 * test's thread and can be checked at once; events sent in the background need
 * waitForEventTasksForTesting first. The client, identity, configuration and time limit are
 * process-wide, so they are put back after use.
 */
#include "src/analytics/analytics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "lib/base/testing/files.h"
#include "src/config/state.h"
#include "src/contentnode/contribution/space.h"
#include "src/env/env.h"
#include "src/metrics/testing/log_capture.h"
#include "src/mutable/state.h"
#include "tests/fakes/analytics/analytics.h"

namespace tolm::analytics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Recognisable text, so that a test can search the captured log for it and show that the token is
// not written there.
constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

// The second display has two bracketed parts, so its name ends before the first one and the model
// in brackets is lost. The indented lines and the Ethernet controller hold no display word and
// must add nothing.
constexpr char kTwoDisplays[] =
    "00:02.0 VGA compatible controller [0300]: Intel Corporation UHD Graphics 630 [8086:3e92] (rev 02)\n"
    "\tSubsystem: Dell Device [1028:085a]\n"
    "\tKernel driver in use: i915\n"
    "01:00.0 3D controller [0302]: NVIDIA Corporation GA102 [GeForce RTX 3090] [10de:2204] (rev a1)\n"
    "02:00.0 Ethernet controller [0200]: Intel Corporation I210 [8086:1533]\n";

// Sets or, for a null value, unsets an environment variable for its lifetime, then restores what
// was there before, including the unset state. Only the pointer to the name is kept, so the name
// must outlive the object; string literals do.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string because the pointer from getenv may become invalid
    // once setenv changes the variable.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AnalyticsGpu, DisplayControllersOfThePciListing) {
  // The blanks before the comma and at the end belong to the expected result: the parser trims
  // first and cuts at the bracket afterwards.
  EXPECT_EQ(*parseGpuNames(kTwoDisplays), "Intel Corporation UHD Graphics 630 , NVIDIA Corporation GA102 ");
  EXPECT_EQ(*parseGpuNames("03:00.0 Display controller [0380]: Vendor Model\n"), "Vendor Model");
  // Four ways to find no name: no input, no display word, only two pieces between colons, and a
  // third piece that starts with a bracket and so leaves an empty name.
  for (const char* none : {"", "02:00.0 Ethernet controller [0200]: Intel I210\n", "VGA only one: piece\n",
                           "00:02.0 VGA compatible controller [0300]: [8086:3e92]\n"}) {
    auto r = parseGpuNames(none);
    ASSERT_FALSE(r) << none;
    EXPECT_EQ(r.error().text(), "GPU name not found");
  }
}

TEST(AnalyticsLocale, FromTheLocaleVariables) {
  struct Case {
    const char *all, *messages, *lang, *tag;
  };
  // The cases cover the order of the variables as well as the format: LC_ALL beats LANG in the
  // second, an empty LC_ALL gives way to LC_MESSAGES in the third, and the semicolon in the last
  // is a character no tag may hold.
  const Case cases[] = {{nullptr, nullptr, "en_US.UTF-8", "en-US"}, {"de_CH.UTF-8@euro", nullptr, "en_US", "de-CH"},
                        {"", "fr_FR", "en_US", "fr-FR"},           {nullptr, nullptr, "C", "und"},
                        {nullptr, nullptr, "POSIX", "und"},        {nullptr, nullptr, nullptr, "und"},
                        {nullptr, nullptr, "C.UTF-8", "und"},      {nullptr, nullptr, "x;y", "und"}};
  for (const auto& c : cases) {
    // Made anew in each round, so the variables are restored before the next case sets its own and
    // no value leaks from one case to another.
    EnvVar all("LC_ALL", c.all), messages("LC_MESSAGES", c.messages), lang("LANG", c.lang);
    EXPECT_EQ(systemLocale(), c.tag) << (c.lang ? c.lang : "(unset)");
  }
}

TEST(AnalyticsFileEvents, PropertiesOfTheRecords) {
  metrics::FileUploadEvent up;
  up.TaskID = "t-1";
  up.SizeBytes = 1000;
  up.FileExtension = ".txt";
  up.Strategy = "static";
  up.NbDataShards = 4;
  up.NbParityShards = 2;
  up.NbChunks = 3;
  up.TimeStart = 1700000000;
  up.TimeEnd = 1700000042;
  up.Success = true;
  up.ConnectivityMode = "READY";
  auto p = fileUploadedProperties(up).values;
  // The exact count makes the test fail when a property is added or lost, including those not
  // checked by name below.
  EXPECT_EQ(p.size(), 15u);
  // The difference of the two times set above. std::get throws for another alternative, so this
  // also pins the type in which the number is stored.
  EXPECT_EQ(std::get<int64_t>(p["durationSec"]), 42);
  EXPECT_TRUE(std::get<bool>(p["success"]));
  EXPECT_EQ(std::get<std::string>(p["chunkStrategy"]), "static");
  EXPECT_EQ(std::get<int64_t>(p["nbParityShards"]), 2);
  EXPECT_EQ(std::get<std::string>(p["connectivity_mode"]), "READY");
  EXPECT_TRUE(p.contains("numParityShardsUploaded"));

  metrics::FileDownloadedEvent down;
  down.Success = false;
  down.FailureReason = "not enough shards";
  down.NbChunks = 2;
  down.NbTotalShards = 12;
  auto d = fileDownloadedProperties(down).values;
  EXPECT_EQ(d.size(), 10u);
  EXPECT_FALSE(std::get<bool>(d["success"]));
  EXPECT_EQ(std::get<std::string>(d["failReason"]), "not enough shards");
  // The size was not set on this record, yet the property is present with 0: file events do not
  // leave out zero figures as the hourly report does.
  EXPECT_EQ(std::get<int64_t>(d["sizeBytes"]), 0);
  EXPECT_EQ(std::get<int64_t>(d["nbTotalShards"]), 12);
}

TEST(AnalyticsProperties, OwnPropertiesWin) {
  TolmEventProperties common{{{"class", std::string("user")}, {"os", std::string("linux")}}};
  TolmEventProperties own{{{"class", std::string("mine")}}};
  // The second call passes null, which must change nothing, and relies on the first returning the
  // object itself.
  common.ConcatProps(&own).ConcatProps(nullptr);
  EXPECT_EQ(std::get<std::string>(common.values["class"]), "mine");
  EXPECT_EQ(std::get<std::string>(common.values["os"]), "linux");
}

class AnalyticsTest : public ::testing::Test {
 protected:
  // The settings must be in place before InitAnalyticsClient, which reads them at the call. LANG
  // is "C" and the other two locale variables are unset, so the locale starts undetermined
  // whatever the host uses.
  void SetUp() override {
    ASSERT_TRUE(fake.start());
    url.emplace("TOLM_ANALYTICS_URL", fake.baseUrl().c_str());
    token.emplace("TOLM_ANALYTICS_TOKEN", kToken);
    std::filesystem::create_directories(bin.path());
    // The private directory comes first, so a script put there is found before an lspci of the
    // host, while the shell tools it needs remain reachable.
    path.emplace("PATH", (bin.path().string() + ":" + std::getenv("PATH")).c_str());
    lang.emplace("LANG", "C");
    all.emplace("LC_ALL", nullptr);
    messages.emplace("LC_MESSAGES", nullptr);
    config::resetStateForTesting();
    config::updateAgentConfig([&](config::AgentConfigStruct& c) {
      c.Class = "provider";
      // An existing directory, so the file system query has real figures to report.
      c.DataLocation = dir.path().string();
    });
    env::setMachineIDForTesting("machine-1");
    mutablelayer::SetCurrentIdentity("", "");
    contribute::setContributedSpaceForTesting(0, 0);
    InitAnalyticsClient();
  }
  void TearDown() override {
    // Sender threads outlive the test, so queued events have to finish while the fake service and
    // the state they use still exist.
    ASSERT_TRUE(waitForEventTasksForTesting());
    mutablelayer::SetCurrentIdentity("", "");
    contribute::setContributedSpaceForTesting(0, 0);
    url.reset();
    token.reset();
    // Rebuilds the client from the restored settings, so the next test does not start with one
    // that points at this fake.
    InitAnalyticsClient();
    config::resetStateForTesting();
  }
  // Installs a shell script as lspci that prints the given text. It exits with 9 unless its first
  // argument is -vnn, so a change of the arguments shows up as a missing GPU name. The text goes
  // through a file, which spares quoting it for the shell.
  void fakeLspci(const std::string& output) {
    const auto script = bin.path() / "lspci";
    std::ofstream(bin.path() / "lspci.out") << output;
    std::ofstream(script) << "#!/bin/sh\n[ \"$1\" = -vnn ] || exit 9\ncat '" << (bin.path() / "lspci.out").string()
                          << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }

  fakes::FakeAnalytics fake;
  base::testing::TempDir bin{"tolm-analytics-bin"};
  base::testing::TempDir dir{"tolm-analytics-data"};
  // Calling emplace on a filled optional first destroys the old EnvVar, which restores the
  // variable, and then saves that restored value. A test can therefore override a setting and the
  // host's value still comes back at the end.
  std::optional<EnvVar> url, token, path, lang, all, messages;
};

TEST_F(AnalyticsTest, AgentUpNeedsAUserAndUpdatesTheProfile) {
  fakeLspci(kTwoDisplays);
  LogAgentUp();
  EXPECT_TRUE(fake.tracked().empty()) << "AGENT_UP without a user";
  EXPECT_TRUE(fake.engaged().empty());

  mutablelayer::SetCurrentIdentity("user-1", "jwt");
  // One figure is non-zero and one is zero, so a single report shows both the property that is
  // sent and the one that is left out.
  contribute::setContributedSpaceForTesting(5 * 1024, 0);
  LogAgentUp();
  ASSERT_EQ(fake.tracked().size(), 1u);
  const auto e = fake.tracked()[0];
  EXPECT_EQ(e["event"], "AGENT_UP");
  const auto p = e["properties"];
  EXPECT_EQ(p["token"], kToken);
  EXPECT_EQ(p["distinct_id"], "user-1");
  EXPECT_EQ(p["userId"], "user-1");
  EXPECT_EQ(p["os"], "linux");
  EXPECT_EQ(p["version"], "1.19.2");
  EXPECT_EQ(p["hostId"], "machine-1");
  EXPECT_EQ(p["arch"], "amd64");
  EXPECT_EQ(p["source"], "Agent");
  EXPECT_EQ(p["class"], "provider");
  EXPECT_EQ(p["GpuName"], "Intel Corporation UHD Graphics 630 , NVIDIA Corporation GA102 ");
  EXPECT_GT(p["node_avail_bytes"].get<uint64_t>(), 0u);
  // Expects a fraction strictly between 0 and 1, so the file system under the temporary directory
  // must be neither empty nor full.
  EXPECT_GT(p["node_use_percentage"].get<double>(), 0);
  EXPECT_LT(p["node_use_percentage"].get<double>(), 1);
  EXPECT_EQ(p["contribution_user_size"], 5 * 1024);
  EXPECT_FALSE(p.contains("effective_used_storage"));
  EXPECT_FALSE(p.contains("time"));
  EXPECT_FALSE(p.contains("ip"));

  const auto profile = fake.engaged();
  ASSERT_EQ(profile.size(), 2u);
  EXPECT_EQ(profile[0]["$token"], kToken);
  EXPECT_EQ(profile[0]["$distinct_id"], "user-1");
  ASSERT_TRUE(profile[0].contains("$set_once"));
  const std::string created = profile[0]["$set_once"]["$created"];
  EXPECT_TRUE(std::regex_match(created, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << created;
  const auto set = profile[1]["$set"];
  EXPECT_EQ(set["$os"], "linux");
  EXPECT_EQ(set["hostId"], "machine-1");
  // Event and profile are filled from the same report, so the figures match even if the free space
  // changes between the requests.
  EXPECT_EQ(set["node_avail_bytes"], p["node_avail_bytes"]);
  EXPECT_EQ(set["contribution_user_size_last"], 5 * 1024);
  EXPECT_FALSE(set.contains("effective_used_storage_last"));
  EXPECT_FALSE(set.contains("locale")) << "the undetermined locale was sent";

  // Overrides the fixture's "C" for the rest of the test. The second report adds two more profile
  // updates, so index 3 is its $set.
  EnvVar english("LANG", "en_US.UTF-8");
  LogAgentUp();
  ASSERT_EQ(fake.engaged().size(), 4u);
  EXPECT_EQ(fake.engaged()[3]["$set"]["locale"], "en-US");
}

TEST_F(AnalyticsTest, FileEventsGoOutOnTheirOwnTasksEvenWithoutAUser) {
  // No lspci on this PATH: the events go out without "GpuName".
  path.emplace("PATH", bin.path().c_str());
  metrics::testing::LogCapture logs;
  InitAnalyticsClient();
  metrics::FileUploadEvent up;
  up.TimeStart = 100;
  up.TimeEnd = 142;
  up.Success = false;
  up.FailureReason = "no peers";
  LogFileUploaded(up);
  metrics::FileDownloadedEvent down;
  down.FailureReason = "gone";
  LogFileDownloaded(down);
  ASSERT_TRUE(waitForEventTasksForTesting());
  auto tracked = fake.tracked();
  ASSERT_EQ(tracked.size(), 2u);
  // Two sender threads deliver the events, so their order of arrival is not fixed; they are looked
  // up by name instead.
  std::map<std::string, nlohmann::ordered_json> byName;
  for (auto& t : tracked) byName[t["event"]] = t["properties"];
  ASSERT_TRUE(byName.contains("FILE_UPLOADED"));
  ASSERT_TRUE(byName.contains("FILE_DOWNLOADED"));
  EXPECT_EQ(byName["FILE_UPLOADED"]["durationSec"], 42);
  EXPECT_EQ(byName["FILE_UPLOADED"]["failureReason"], "no peers");
  // File events do not need a signed-in user, unlike AGENT_UP; the user is then sent as an empty
  // string.
  EXPECT_EQ(byName["FILE_UPLOADED"]["userId"], "");
  EXPECT_FALSE(byName["FILE_UPLOADED"].contains("GpuName"));
  EXPECT_EQ(byName["FILE_DOWNLOADED"]["failReason"], "gone");
  EXPECT_EQ(byName["FILE_DOWNLOADED"]["success"], false);
  EXPECT_THAT(logs.text(), HasSubstr("Error fetching GPU name:"));
  EXPECT_THAT(logs.text(), HasSubstr("Logged event : FILE_UPLOADED"));

  // A refusing service: one Error line per event, never the token.
  fake.refuse(true);
  LogFileDownloaded(down);
  ASSERT_TRUE(waitForEventTasksForTesting());
  // Still the two from before: the fake does not count a refused event as tracked.
  EXPECT_EQ(fake.tracked().size(), 2u);
  EXPECT_THAT(logs.text(), HasSubstr("Analytics service: unable to track event FILE_DOWNLOADED"));
  EXPECT_THAT(logs.text(), Not(HasSubstr(kToken)));
}

// A slow service holds at most kSenders requests, each for at most its time limit; the events
// past the queue are dropped with one line each instead of piling threads up.
TEST_F(AnalyticsTest, ASlowServiceHoldsABoundedNumberOfSenders) {
  path.emplace("PATH", bin.path().c_str());
  metrics::testing::LogCapture logs;
  InitAnalyticsClient();
  // Far shorter than the 60 second delay below, so the held requests end by their time limit and
  // not by an answer.
  setRequestTimeoutForTesting(std::chrono::seconds(2));
  fakes::CannedAnswer slow;
  slow.contentType = "text/plain";
  slow.body = "1";
  slow.delay = std::chrono::seconds(60);
  // One slow answer for each sender; the later events meet the fake's usual answer.
  for (size_t i = 0; i < kSenders; ++i) fake.script("POST", "/track", slow);
  metrics::FileDownloadedEvent down;
  for (size_t i = 0; i < kSenders; ++i) LogFileDownloaded(down);
  // Both senders wait on the service; the queue takes kQueueCapacity more events, no further one.
  ASSERT_TRUE(metrics::testing::waitFor([&] { return fake.received().size() >= kSenders; }));
  // With both senders held, 16 + 5 = 21 events meet an empty queue of 16 places: 16 wait and 5 are
  // dropped. Had a request not reached the service yet, its event could still occupy a place and
  // change these counts.
  constexpr size_t kMore = kQueueCapacity + 5;
  for (size_t i = 0; i < kMore; ++i) LogFileDownloaded(down);
  // Can be checked without waiting, because the drop is logged on the calling thread.
  EXPECT_EQ(logs.count("too many events waiting, event FILE_DOWNLOADED dropped"), 5);
  // The two held requests end at their time limit; the queued events then go out.
  ASSERT_TRUE(waitForEventTasksForTesting(std::chrono::seconds(60)));
  EXPECT_EQ(logs.count("Analytics service: unable to track event FILE_DOWNLOADED"), static_cast<int>(kSenders));
  EXPECT_EQ(logs.count("deadline exceeded"), static_cast<int>(kSenders));
  EXPECT_EQ(fake.tracked().size(), kQueueCapacity);
  // The limit is process-wide, so the tests that follow need the usual one back.
  setRequestTimeoutForTesting(kRequestTimeout);
}

// Reports queued behind a slow service go out as they were made: each names the user signed in
// when it was queued, in its event and in its profile update.
TEST_F(AnalyticsTest, QueuedReportsNameTheUserOfTheirMoment) {
  path.emplace("PATH", bin.path().c_str());
  InitAnalyticsClient();
  // Two file events hold both senders on a slow service while the reports queue up.
  fakes::CannedAnswer slow;
  slow.contentType = "text/plain";
  slow.body = "1";
  // Below the usual request limit, so the held requests are answered and do not fail, yet long
  // enough for the loop below to fill the queue.
  slow.delay = std::chrono::seconds(2);
  for (size_t i = 0; i < kSenders; ++i) fake.script("POST", "/track", slow);
  metrics::FileDownloadedEvent down;
  for (size_t i = 0; i < kSenders; ++i) LogFileDownloaded(down);
  ASSERT_TRUE(metrics::testing::waitFor([&] { return fake.received().size() >= kSenders; }));
  std::set<std::string> users;
  // Exactly as many reports as the queue has places, so none is dropped while both senders are
  // held.
  for (size_t i = 0; i < kQueueCapacity; ++i) {
    const std::string user = "aud-sub-" + std::to_string(i);
    users.insert(user);
    mutablelayer::SetCurrentIdentity(user, "jwt");
    LogAgentUpInBackground();
  }
  // Signed in before the queue drains. If the user were read at sending time, the reports would
  // name this one, which is not among those expected.
  mutablelayer::SetCurrentIdentity("aud-sub-last", "jwt");
  ASSERT_TRUE(waitForEventTasksForTesting(std::chrono::seconds(60)));
  // A multiset, so a user reported twice fails the comparison. The profile updates go into a plain
  // set, because each report makes two of them for the same user.
  std::multiset<std::string> tracked;
  std::set<std::string> engaged;
  for (const auto& t : fake.tracked()) {
    ASSERT_EQ(t["event"], "AGENT_UP");
    EXPECT_EQ(t["properties"]["distinct_id"], t["properties"]["userId"]);
    tracked.insert(t["properties"]["userId"].get<std::string>());
  }
  for (const auto& e : fake.engaged()) engaged.insert(e["$distinct_id"].get<std::string>());
  EXPECT_EQ(tracked, std::multiset<std::string>(users.begin(), users.end()));
  EXPECT_EQ(engaged, users);
}

TEST_F(AnalyticsTest, NothingIsSentWithoutTheSettings) {
  metrics::testing::LogCapture logs;
  // Unsets the token alone and leaves the address in place, which shows that one missing setting
  // is enough.
  token.emplace("TOLM_ANALYTICS_TOKEN", nullptr);
  InitAnalyticsClient();
  mutablelayer::SetCurrentIdentity("user-1", "jwt");
  LogAgentUp();
  LogFileUploaded({});
  LogAgentUpInBackground();
  ASSERT_TRUE(waitForEventTasksForTesting());
  EXPECT_TRUE(fake.received().empty());
  // The line comes from building the client, not from sending, so the three calls above add no
  // more of them.
  EXPECT_EQ(logs.count("Product analytics is off"), 1);
}

}  // namespace
}  // namespace tolm::analytics
