#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/base/testing/files.h"
#include "lib/http/client/client.h"
#include "src/config/state.h"
#include "src/health/geoip.h"
#include "src/health/scores.h"
#include "src/metrics/latest_result.h"
#include "src/metrics/testing/log_capture.h"
#include "tests/fakes/geoip/geoip.h"

namespace tolm::health {
namespace {

using ::testing::HasSubstr;

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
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

// A fixture tree of /proc and /sys files, a fake `df` first on PATH, the geo-IP fake and the
// configured data location.
class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(geo.start());
    geoUrl.emplace("TOLM_GEOIP_URL", "http://127.0.0.1:" + std::to_string(geo.port()));
    std::filesystem::create_directories(bin.path());
    path.emplace("PATH", bin.path().string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""));
    setHostRootForTesting(root.path().string());
    config::resetStateForTesting();
    config::updateAgentConfig([&](config::AgentConfigStruct& c) { c.DataLocation = root.path().string(); });
    metrics::setLatestSpeedTestResultForTesting(nullptr);
    resetScoreInputsForTesting();
  }
  void TearDown() override {
    setHostRootForTesting("/");
    metrics::setLatestSpeedTestResultForTesting(nullptr);
    config::resetStateForTesting();
  }
  void write(const std::string& file, const std::string& content) {
    const auto full = root.path() / file.substr(1);
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full) << content;
  }
  // `df` answering with `device` as the file system's source (the kept disk facts forgotten).
  void fakeDf(const std::string& device) {
    resetScoreInputsForTesting();
    const auto script = bin.path() / "df";
    std::ofstream(script) << "#!/bin/sh\necho 'Filesystem 1K-blocks Used Available Use% Mounted on'\n"
                          << "echo '" << device << " 1000 10 990 1% /data'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  // The host's processors and memory (the kept inputs forgotten).
  void host(int cpus, int mhz, uint64_t memoryKiB) {
    resetScoreInputsForTesting();
    std::string info;
    for (int i = 0; i < cpus; ++i) info += "processor\t: " + std::to_string(i) + "\ncpu MHz\t\t: " + std::to_string(mhz) + ".000\n\n";
    write("/proc/cpuinfo", info);
    write("/proc/meminfo", "MemTotal:       " + std::to_string(memoryKiB) + " kB\nMemFree:  1 kB\n");
  }
  // A speed-test result (the kept inputs forgotten).
  void speedTest(double down, double up, const std::string& ip = "203.0.113.7") {
    resetScoreInputsForTesting();
    auto r = std::make_shared<metrics::TolmAgentSpeedTestResult>();
    r->set_download_speed(down);
    r->set_upload_speed(up);
    r->set_client_ip(ip);
    metrics::setLatestSpeedTestResultForTesting(r);
  }
  void disks() {
    write("/sys/block/nvme0n1/queue/rotational", "0\n");
    write("/sys/block/nvme0n1/nvme0n1p1/partition", "1\n");
    write("/sys/block/sda/queue/rotational", "1\n");
    write("/sys/block/sda/sda1/partition", "1\n");
    write("/sys/block/sdb/queue/rotational", "0\n");
    write("/sys/block/sdb/sdb1/partition", "1\n");
  }

  base::testing::TempDir root{"tolm-health-root"};
  base::testing::TempDir bin{"tolm-health-bin"};
  fakes::FakeGeoIP geo;
  std::optional<ScopedEnv> geoUrl;
  std::optional<ScopedEnv> path;
};

TEST(HealthTiers, StrictBelowAtEveryEdge) {
  struct Case {
    double value;
    int32_t cpu, speed;
  };
  const Case cases[] = {{1.19, 1, 1}, {1.2, 2, 1}, {2.0, 6, 1}, {2.79, 9, 1}, {2.8, 10, 1}, {49.9, 10, 1},
                        {50, 10, 2},  {75, 10, 3}, {249.9, 10, 9}, {250, 10, 10}, {1e9, 10, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(cpuTier(c.value), c.cpu);
    EXPECT_EQ(speedTier(c.value), c.speed);
  }
  constexpr uint64_t GiB = uint64_t(1) << 30;
  EXPECT_EQ(memoryTier(4 * GiB - 1), 1);
  EXPECT_EQ(memoryTier(4 * GiB), 3);
  EXPECT_EQ(memoryTier(uint64_t(15.5 * GiB)), 5);
  EXPECT_EQ(memoryTier(16 * GiB), 7);
  EXPECT_EQ(memoryTier(64 * GiB), 9);
  EXPECT_EQ(memoryTier(128 * GiB), 10);
}

TEST(HealthTiers, CountryTable) {
  const std::pair<const char*, int32_t> cases[] = {{"AO", 1}, {"ZW", 1}, {"BA", 2}, {"XK", 3}, {"US", 7}, {"DE", 5},
                                                   {"CH", 10}, {"SE", 10}, {"FR", 9}, {"PL", 4}, {"Default", 4},
                                                   {"ZZ", 4},  {"ch", 4},  {"", 4}};
  for (const auto& [code, score] : cases) EXPECT_EQ(countryScore(code), score) << code;
}

TEST(HealthDf, TakesTheFirstFieldOfTheSecondLine) {
  EXPECT_EQ(*parseDfOutput("Filesystem 1K-blocks\n/dev/sda1  100 5\n"), "/dev/sda1");
  EXPECT_EQ(*parseDfOutput("h\n\t  overlay x\n"), "overlay");
  EXPECT_EQ(parseDfOutput("Filesystem only").error().text(), "unexpected df output length");
  EXPECT_EQ(parseDfOutput("Filesystem\n   \n").error().text(), "df Result length is zero");
  // The real command on a real directory.
  base::testing::TempDir dir{"tolm-df"};
  auto device = getVolumeName(base::Context::background(), dir.path().string());
  ASSERT_TRUE(device) << device.error().text();
  EXPECT_FALSE(device->empty());
}

TEST(HealthDrive, FirstMatchingPartitionInInventoryOrderDecides) {
  std::vector<hoststats::BlockDevice> inventory(3);
  inventory[0].name = "sda";
  inventory[0].partitions = {"sda1", "sda10"};
  inventory[1].name = "nvme0n1";
  inventory[1].ssd = inventory[1].nvme = true;
  inventory[1].partitions = {"nvme0n1p1"};
  inventory[2].name = "sdb";
  inventory[2].ssd = true;
  inventory[2].partitions = {"sdb1"};
  EXPECT_EQ(*driveTypeScore(inventory, "/dev/sda10"), kHddScore);
  EXPECT_EQ(*driveTypeScore(inventory, "/dev/nvme0n1p1"), kNvmeScore);
  EXPECT_EQ(*driveTypeScore(inventory, "/dev/sdb1"), kSsdScore);
  for (const char* device : {"overlay", "/dev/mapper/vg-root", "server:/share"}) {
    auto r = driveTypeScore(inventory, device);
    ASSERT_FALSE(r) << device;
    EXPECT_EQ(r.error().text(), "No matching found for Device Partitions and FileSystem Name");
  }
}

TEST_F(HealthTest, PerformanceFromTheHostAndTheSpeedTest) {
  host(8, 2000, 16252928);  // 15.5 GiB
  auto none = CalculatePeformanceScore();
  EXPECT_EQ(none.value, -1);
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->text(), "LatestTolmAgentSpeedTestResult is not initialized");

  speedTest(90, 20);
  auto score = CalculatePeformanceScore();
  EXPECT_FALSE(score.error);
  EXPECT_FLOAT_EQ(score.value, 37.5f);  // (6 + 5 + 3 + 1) x 2.5

  host(4, 2800, 4194304);  // 2.8 GHz, exactly 4 GiB
  speedTest(250, 249.9);
  EXPECT_FLOAT_EQ(CalculatePeformanceScore().value, (10 + 3 + 10 + 9) * 2.5f);

  write("/proc/cpuinfo", "");
  resetScoreInputsForTesting();
  auto noCpu = CalculatePeformanceScore();
  EXPECT_EQ(noCpu.value, -1);
  EXPECT_TRUE(noCpu.error);
  std::filesystem::remove(root.path() / "proc/meminfo");
  resetScoreInputsForTesting();
  auto noMemory = CalculatePeformanceScore();
  EXPECT_EQ(noMemory.value, -1);
  ASSERT_TRUE(noMemory.error);
  EXPECT_THAT(noMemory.error->text(), HasSubstr("meminfo"));
}

TEST_F(HealthTest, GreenScoreAndItsFallbacks) {
  disks();
  struct Case {
    std::string device;
    std::string country;  // "" : no speed test yet
    float score;
    std::string error;
  };
  const Case cases[] = {
      {"/dev/nvme0n1p1", "CH", 100, ""},
      {"/dev/sda1", "AO", 3, ""},
      {"/dev/sdb1", "ZZ", 28, ""},
      {"/dev/nvme0n1p1", "", 40, "LatestTolmAgentSpeedTestResult is not initialized"},
      {"overlay", "CH", 12, "No matching found for Device Partitions and FileSystem Name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device + " " + c.country);
    fakeDf(c.device);
    metrics::setLatestSpeedTestResultForTesting(nullptr);
    if (!c.country.empty()) {
      speedTest(100, 100);
      geo.setDefaultRecord({{"country_code", c.country}, {"region", "R"}});
    }
    auto score = CaculateGreenScore(base::Context::background());
    EXPECT_FLOAT_EQ(score.value, c.score);
    if (c.error.empty()) {
      EXPECT_FALSE(score.error) << score.error->text();
    } else {
      ASSERT_TRUE(score.error);
      EXPECT_EQ(score.error->text(), c.error);
    }
  }

  // No data location at all; a failing df.
  config::updateAgentConfig([](config::AgentConfigStruct& c) { c.DataLocation.reset(); });
  auto empty = CaculateGreenScore(base::Context::background());
  EXPECT_FLOAT_EQ(empty.value, 12);
  EXPECT_EQ(empty.error->text(), "DataLocation Value is Empty");
  config::updateAgentConfig([&](config::AgentConfigStruct& c) { c.DataLocation = root.path().string(); });
  std::ofstream(bin.path() / "df") << "#!/bin/sh\nexit 1\n";
  resetScoreInputsForTesting();
  auto failing = CaculateGreenScore(base::Context::background());
  EXPECT_FLOAT_EQ(failing.value, 12);
  EXPECT_EQ(failing.error->text(), "exit status 1");
}

// The scores are open to anyone over TCP: however often and by however many they are asked,
// `df` runs, the geo-IP service is asked and the host's processors are read once per kept period
// and input, a failing service included; another data location is another input; a computation
// whose caller ended is not kept.
TEST_F(HealthTest, TheScoresSlowInputsAreKept) {
  disks();
  const auto runs = bin.path() / "df-runs";
  auto dfRuns = [&] {
    std::ifstream in(runs);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  };
  std::ofstream(bin.path() / "df") << "#!/bin/sh\necho run >> '" << runs.string() << "'\n"
                                   << "echo 'Filesystem 1K-blocks Used Available Use% Mounted on'\n"
                                   << "echo '/dev/nvme0n1p1 1000 10 990 1% /data'\n";
  std::filesystem::permissions(bin.path() / "df", std::filesystem::perms::owner_all);
  speedTest(100, 100);
  geo.setDefaultRecord({{"country_code", "CH"}, {"region", "R"}});
  const base::Context bg = base::Context::background();

  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < 8; ++t) {
      callers.emplace_back([&] {
        for (int i = 0; i < 25; ++i) {
          auto score = CaculateGreenScore(bg);
          if (score.value != 100 || score.error) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(dfRuns(), 1);
  EXPECT_EQ(geo.received().size(), 1u);

  // Another data location is looked at afresh, once.
  base::testing::TempDir other{"tolm-health-other"};
  config::updateAgentConfig([&](config::AgentConfigStruct& c) { c.DataLocation = other.path().string(); });
  for (int i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(CaculateGreenScore(bg).value, 100);
  EXPECT_EQ(dfRuns(), 2);
  EXPECT_EQ(geo.received().size(), 1u);

  // A failing service is asked once as well; its failure is answered meanwhile.
  resetScoreInputsForTesting();
  geo.clearReceived();
  geo.failWith("down for maintenance");
  for (int i = 0; i < 20; ++i) {
    auto score = CaculateGreenScore(bg);
    EXPECT_FLOAT_EQ(score.value, 40);
    ASSERT_TRUE(score.error);
    EXPECT_EQ(score.error->text(), "down for maintenance");
  }
  EXPECT_EQ(geo.received().size(), 1u);

  // A caller that ended first returns at once; the computation goes on and serves the next one.
  geo.failWith(std::nullopt);
  resetScoreInputsForTesting();
  geo.clearReceived();
  const auto dfBefore = dfRuns();
  auto [ended, cancel] = base::withCancel(bg);
  cancel();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(CaculateGreenScore(ended).error);
  auto live = CaculateGreenScore(bg);
  EXPECT_FLOAT_EQ(live.value, 100);
  EXPECT_FALSE(live.error) << live.error->text();
  EXPECT_EQ(geo.received().size(), 1u) << "callers that left kept the lookup from being kept";
  EXPECT_EQ(dfRuns(), dfBefore + 1);

  // The host's processors and memory are read once a period too.
  host(8, 2000, 16252928);
  speedTest(90, 20);
  EXPECT_FLOAT_EQ(CalculatePeformanceScore().value, 37.5f);
  write("/proc/cpuinfo", "processor\t: 0\ncpu MHz\t\t: 2800.000\n\n");
  EXPECT_FLOAT_EQ(CalculatePeformanceScore().value, 37.5f) << "the processors were read again";
  resetScoreInputsForTesting();
  EXPECT_FLOAT_EQ(CalculatePeformanceScore().value, (10 + 5 + 3 + 1) * 2.5f);
}

TEST_F(HealthTest, GreenScoreWithoutAnInventoryFallsBack) {
  fakeDf("/dev/sda1");  // the fixture tree has no /sys/block
  speedTest(100, 100);
  auto score = CaculateGreenScore(base::Context::background());
  EXPECT_FLOAT_EQ(score.value, 12);
  EXPECT_EQ(score.error->text(), "No matching found for Device Partitions and FileSystem Name");
}

TEST_F(HealthTest, GeoIPAsksForExactlyTheAddressAndReadsAnyStatus) {
  auto record = GetGeoIP(base::Context::background(), "203.0.113.7");
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->ip, "203.0.113.7");
  EXPECT_EQ(record->country_code, "CH");
  EXPECT_EQ(record->region, "Zurich");
  EXPECT_FLOAT_EQ(record->latitude, 47.3769f);
  ASSERT_EQ(geo.received().size(), 1u);
  EXPECT_EQ(geo.received()[0].method, "GET");
  EXPECT_EQ(geo.received()[0].target, "/203.0.113.7/json");

  auto v6 = GetGeoIP(base::Context::background(), "2001:db8::1");
  ASSERT_TRUE(v6) << v6.error().text();
  EXPECT_EQ(geo.received().back().target, "/2001:db8::1/json");

  geo.setServerError(true);
  auto served = GetGeoIP(base::Context::background(), "203.0.113.7");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->country_code, "CH");
}

TEST_F(HealthTest, GeoIPFailures) {
  metrics::testing::LogCapture logs;
  const base::Context bg = base::Context::background();
  geo.failWith("Reserved IP Address");
  auto flagged = GetGeoIP(bg, "192.168.1.1");
  ASSERT_FALSE(flagged);
  EXPECT_EQ(flagged.error().text(), "Reserved IP Address");
  EXPECT_THAT(logs.text(), HasSubstr("GeoIP failed http://127.0.0.1:" + std::to_string(geo.port()) +
                                     "/192.168.1.1/json: Reserved IP Address"));
  geo.failWith(std::nullopt);

  geo.setNonJson(true);
  auto garbage = GetGeoIP(bg, "192.0.2.1");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(logs.count("GeoIP failed"), 2);
  geo.setNonJson(false);

  // A crafted address never reaches the service.
  geo.clearReceived();
  // (inet_pton reads only up to a NUL: the whole text must be the address.)
  const std::vector<std::string> craftedAddresses = {"1.2.3.4/../admin", "1.2.3.4?x=1", "example.com", "", "1.2.3.4 ",
                                                     "../../etc", std::string("198.51.100.9\0../../admin?x=", 27),
                                                     std::string("1.2.3.4\0", 8)};
  for (const std::string& crafted : craftedAddresses) {
    auto r = GetGeoIP(bg, crafted);
    ASSERT_FALSE(r) << crafted;
    EXPECT_THAT(r.error().text(), HasSubstr("invalid IP address")) << crafted;
  }
  EXPECT_TRUE(geo.received().empty());

  // The green score then falls back to drive score x 4 without asking.
  disks();
  fakeDf("/dev/nvme0n1p1");
  speedTest(100, 100, "10.0.0.1/x");
  auto green = CaculateGreenScore(base::Context::background());
  EXPECT_FLOAT_EQ(green.value, 40);
  EXPECT_TRUE(geo.received().empty());

  // Nothing listens: a transport failure.
  ScopedEnv nowhere("TOLM_GEOIP_URL", "http://127.0.0.1:1");
  EXPECT_FALSE(GetGeoIP(bg, "192.0.2.1"));
}

// A service that answers a byte at a time, or too much, cannot hold a lookup (and the health
// scores) for ever: each lookup ends at its time limit or with its caller.
TEST_F(HealthTest, GeoIPLookupsEndAtTheirTimeLimitOrWithTheirCaller) {
  using namespace std::chrono_literals;
  const base::Context bg = base::Context::background();
  geo.setDrip(100ms);
  setGeoIPTimeoutForTesting(500ms);
  auto start = std::chrono::steady_clock::now();
  auto dripped = GetGeoIP(bg, "192.0.2.1");
  ASSERT_FALSE(dripped);
  EXPECT_TRUE(dripped.error().is(base::ErrDeadlineExceeded)) << dripped.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  // The green score gives its fallback with the reason.
  disks();
  fakeDf("/dev/nvme0n1p1");
  speedTest(100, 100);
  auto green = CaculateGreenScore(bg);
  EXPECT_FLOAT_EQ(green.value, 40);
  ASSERT_TRUE(green.error);
  EXPECT_TRUE(green.error->is(base::ErrDeadlineExceeded)) << green.error->text();

  // The caller's end comes first when it is earlier.
  setGeoIPTimeoutForTesting(kGeoIPTimeout);
  geo.clearReceived();
  resetScoreInputsForTesting();
  auto [ctx, cancel] = base::withCancel(bg);
  std::jthread canceller([&, cancel = cancel] {
    EXPECT_TRUE(metrics::testing::waitFor([&] { return !geo.received().empty(); })) << "no lookup reached the service";
    cancel();
  });
  start = std::chrono::steady_clock::now();
  auto cancelled = CaculateGreenScore(ctx);
  canceller.join();
  ASSERT_TRUE(cancelled.error);
  EXPECT_TRUE(cancelled.error->is(base::ErrCanceled)) << cancelled.error->text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kGeoIPTimeout);
  geo.setDrip(0ms);

  // An answer far longer than any record.
  fakes::CannedAnswer huge;
  huge.body = R"({"country_code":"CH","org":")" + std::string(1 << 20, 'x') + R"("})";
  geo.script("GET", "/192.0.2.1/json", huge);
  auto tooLong = GetGeoIP(bg, "192.0.2.1");
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(tooLong.error().is(http::ErrResponseTooLarge)) << tooLong.error().text();
}

TEST_F(HealthTest, GeoIPFollowsRedirectsWithinLimits) {
  fakes::CannedAnswer moved;
  moved.status = 302;
  moved.headers = {{"Location", "/198.51.100.1/json"}};
  geo.script("GET", "/192.0.2.1/json", moved);
  auto r = GetGeoIP(base::Context::background(), "192.0.2.1");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->ip, "198.51.100.1");

  fakes::CannedAnswer loop;
  loop.status = 302;
  loop.headers = {{"Location", "/192.0.2.1/json"}};
  geo.script("GET", "/192.0.2.1/json", loop, true);
  auto looping = GetGeoIP(base::Context::background(), "192.0.2.1");
  ASSERT_FALSE(looping);
  EXPECT_THAT(looping.error().text(), HasSubstr("10 redirects"));
  geo.clearScript();

  fakes::CannedAnswer file;
  file.status = 301;
  file.headers = {{"Location", "file:///etc/passwd"}};
  geo.script("GET", "/192.0.2.1/json", file);
  auto refused = GetGeoIP(base::Context::background(), "192.0.2.1");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("only http and https"));
}

}  // namespace
}  // namespace tolm::health
