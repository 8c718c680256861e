/*
 * Checks the logging library by its visible results: tests log through real loggers, then read
 * back what reached agent.log, the console stream or standard error. The fixture gives each of its
 * tests a fresh directory and a temporary console file. Loggers and outputs are shared by the
 * whole process, so teardown puts the outputs back to their state before setup. Two tests do
 * without the fixture: the one on process exits, which runs its statements in child processes, and
 * the one on masking secrets.
 */
#include "lib/base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/testing/files.h"
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace base {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using base::testing::readFile;
using base::testing::readStream;

// Unpacks a whole gzip file into memory. A file that can't be opened gives "", and a read error
// ends the loop like the end of the file does, so the caller gets the bytes unpacked up to there.
std::string gunzip(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  std::string out;
  if (!f) return out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace("tolm-log-test");
    dir_ = tmp_->path();
    console_ = std::tmpfile();
  }
  void TearDown() override {
    // The reset comes first because the logger still writes to console_ and to the file under
    // tmp_; closing or removing these earlier would leave it with dead outputs.
    resetLoggingForTesting();
    std::fclose(console_);
    tmp_.reset();
  }
  // The "logs" directory is not made here, so setupLogging has to create it; the check of its
  // permissions depends on that.
  LogSetup setup(LogLevel level, LogLevel consoleLevel) {
    LogSetup s;
    s.dir = dir_ / "logs";
    s.level = level;
    s.consoleLevel = consoleLevel;
    s.console = console_;
    return s;
  }
  std::string fileText() { return readFile(dir_ / "logs" / "agent.log"); }

  // Optional so that TearDown can choose the moment the directory goes, after the logger has let
  // go of it.
  std::optional<testing::TempDir> tmp_;
  fs::path dir_;
  std::FILE* console_ = nullptr;
};

TEST_F(LogTest, LineFormatIsTimeLevelNameCallerMessage) {
  ASSERT_TRUE(setupLogging(setup(LogLevel::Debug, LogLevel::Info)));
  // The logging call must stay on the line right after this one, because the expected caller line
  // is computed as __LINE__ + 1. A comment or blank line between the two breaks the test.
  int line = __LINE__ + 1;
  logger("test:format").infof("loaded %s in %v", "config.yaml", std::chrono::milliseconds(1520));
  // Print-style spacing: a blank goes only between neighbours that are both not strings, so 5 and
  // 6 become "5 6" while "count: " and " and " bring their own blanks.
  int line2 = __LINE__ + 1;
  logger("test:format").info("count: ", 5, " and ", 5, 6);
  std::string text = fileText();
  std::regex re(
      "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}[+-]\\d{4}\tINFO\ttest:format\tbase/log_test\\.cpp:" +
      std::to_string(line) + "\tloaded config\\.yaml in 1\\.52s\n" +
      "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}[+-]\\d{4}\tINFO\ttest:format\tbase/log_test\\.cpp:" +
      std::to_string(line2) + "\tcount: 5 and 5 6\n$");
  EXPECT_TRUE(std::regex_match(text, re)) << text;
  EXPECT_EQ(readStream(console_), text);  // the same form on both outputs
  // Owner all plus group read and execute is mode 0750.
  EXPECT_EQ(fs::status(dir_ / "logs").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// A test reads the console while the code under test goes on logging from other threads: no line
// logged meanwhile may be lost or written over what was there.
TEST_F(LogTest, ConsoleReadWhileThreadsLogKeepsEveryLine) {
  ASSERT_TRUE(setupLogging(setup(LogLevel::Info, LogLevel::Info)));
  constexpr int kThreads = 4, kLines = 400;
  std::atomic<int> running{kThreads};
  {
    // The writers are joined when this block ends, so the final read below sees a finished
    // console.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) logger("test:read").infof("line %d of writer %d", i, t);
        --running;
      });
    }
    while (running > 0) (void)readStream(console_);
  }
  const std::string text = readStream(console_);
  size_t lines = 0;
  // Counts messages by a text each holds once, and then newlines. Both must give 4 * 400 = 1600: a
  // lost line lowers both, a torn one can upset either.
  for (size_t at = text.find(" of writer "); at != std::string::npos; at = text.find(" of writer ", at + 1)) ++lines;
  EXPECT_EQ(lines, size_t(kThreads * kLines));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kThreads * kLines);
}

TEST_F(LogTest, TimeIsLocalWithNumericZone) {
  // POSIX zone rules, so that no time-zone database is needed.
  const std::pair<const char*, const char*> zones[] = {{"CET-1", "+0100"}, {"NST+3:30", "-0330"}, {"UTC0", "+0000"}};
  // POSIX zone rules count hours west of UTC as positive, so the signs turn round: "CET-1" is
  // +0100 and "NST+3:30" is -0330.
  for (const auto& [tz, offset] : zones) {
    SCOPED_TRACE(tz);
    // Starts each round with no log file, since the pattern below must match the whole file as a
    // single line.
    fs::remove_all(dir_ / "logs");
    setenv("TZ", tz, 1);
    tzset();
    ASSERT_TRUE(setupLogging(setup(LogLevel::Info, LogLevel::Error)));
    logger("test:tz").warnf("w");
    std::string text = fileText();
    // The literal ends in a backslash that escapes the sign of the offset; a bare "+" would be
    // read as a repetition.
    EXPECT_TRUE(std::regex_match(
        text, std::regex(std::string("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}\\") + offset + "\tWARN\t.*\n")))
        << text;
    resetLoggingForTesting();
  }
  unsetenv("TZ");
  tzset();
}

// Tries pairs of logger and console levels. In the last one the console would take INFO, but the
// logger at ERROR has already dropped it. PANIC and FATAL are left out because they would throw or
// end the process.
TEST_F(LogTest, LineNeedsLoggerLevelAndOutputLevel) {
  struct Case {
    LogLevel level, console;
    std::vector<std::string> inFile, onConsole;
  };
  const Case cases[] = {
      // loglevel debug in contribution mode: the file gets DEBUG, the console ERROR only
      {LogLevel::Debug, LogLevel::Error, {"DEBUG", "INFO", "WARN", "ERROR", "DPANIC"}, {"ERROR", "DPANIC"}},
      // the daemon: console at INFO
      {LogLevel::Debug, LogLevel::Info, {"DEBUG", "INFO", "WARN", "ERROR", "DPANIC"}, {"INFO", "WARN", "ERROR", "DPANIC"}},
      {LogLevel::Error, LogLevel::Info, {"ERROR", "DPANIC"}, {"ERROR", "DPANIC"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "logs");
    // A console of its own per case, so that only this case's lines are counted; it is closed
    // after the reset, when the logger no longer uses it.
    std::FILE* fresh = std::tmpfile();
    LogSetup s = setup(c.level, c.console);
    s.console = fresh;
    ASSERT_TRUE(setupLogging(s));
    Logger& l = logger("test:levels");
    l.debugf("d");
    l.infof("i");
    l.warnf("w");
    l.errorf("e");
    l.dpanicf("dp");
    // Takes the level from between the first and second tab: in "<time>\tINFO\ttest:levels..."
    // that is "INFO".
    auto levelsIn = [](const std::string& text) {
      std::vector<std::string> out;
      std::istringstream in(text);
      std::string line;
      while (std::getline(in, line)) {
        auto a = line.find('\t');
        auto b = line.find('\t', a + 1);
        out.push_back(line.substr(a + 1, b - a - 1));
      }
      return out;
    };
    EXPECT_EQ(levelsIn(fileText()), c.inFile);
    EXPECT_EQ(levelsIn(readStream(fresh)), c.onConsole);
    resetLoggingForTesting();
    std::fclose(fresh);
  }
}

TEST_F(LogTest, PerLoggerLevelAndLevelTexts) {
  ASSERT_TRUE(setupLogging(setup(LogLevel::Info, LogLevel::Info)));
  // Must follow setupLogging, which sets every logger's level and would undo this one.
  ASSERT_TRUE(setLogLevel("test:quiet", "ERROR"));
  logger("test:quiet").infof("hidden");
  logger("test:quiet").errorf("shown");
  auto bad = setLogLevel("test:quiet", "verbose");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unrecognized level: \"verbose\"");
  EXPECT_EQ(logger("test:quiet").level(), LogLevel::Error);
  std::string text = fileText();
  EXPECT_THAT(text, Not(HasSubstr("hidden")));
  EXPECT_THAT(text, HasSubstr("shown"));
  EXPECT_EQ(parseLogLevel("Debug").value(), LogLevel::Debug);
  EXPECT_EQ(parseLogLevel("dpanic").value(), LogLevel::DPanic);
  EXPECT_EQ(&logger("test:quiet"), &logger(std::string("test:quiet")));
}

TEST_F(LogTest, BeforeSetupOnlyErrorsGoToStandardError) {
  // The fixture's SetUp configures no logging, but an explicit reset keeps this test independent
  // of what ran before it.
  resetLoggingForTesting();
  ::testing::internal::CaptureStderr();
  logger("test:early").infof("not shown");
  logger("test:early").errorf("shown %d", 1);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, Not(HasSubstr("not shown")));
  EXPECT_TRUE(std::regex_search(err, std::regex("\tERROR\ttest:early\tbase/log_test\\.cpp:\\d+\tshown 1\n"))) << err;
}

TEST_F(LogTest, PanicWritesThenThrows) {
  ASSERT_TRUE(setupLogging(setup(LogLevel::Info, LogLevel::Info)));
  try {
    logger("test:panic").panicf("broken %s", "state");
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "broken state");
  }
  EXPECT_THROW(logger("test:panic").panic("a", 1), Panic);
  EXPECT_THAT(fileText(), HasSubstr("\tPANIC\ttest:panic\t"));
  // Above the logger's level the line is not written, but the panic still happens.
  logger("test:quiet-panic").setLevel(LogLevel::Fatal);
  // panicf writes without asking enabled() first, so the throw can't be lost to the level; dpanicf
  // below does ask, and returns quietly.
  EXPECT_THROW(logger("test:quiet-panic").panicf("unseen"), Panic);
  logger("test:quiet-panic").dpanicf("unseen too");
  EXPECT_THAT(fileText(), Not(HasSubstr("unseen")));
}

TEST(LogDeathTest, UncaughtPanicExitsTwoAndFatalExitsOne) {
  // The threadsafe style runs the test binary anew for the child instead of only forking, which
  // suits a statement that starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        installPanicHandler();
        std::jthread t([] { logger("test:death").panicf("lost %d", 3); });
      },
      ::testing::ExitedWithCode(2), "panic: lost 3");
  // No setupLogging has run in the child, so the FATAL line goes to standard error, where the
  // pattern is matched.
  EXPECT_EXIT(logger("test:death").fatalf("gone"), ::testing::ExitedWithCode(1), "\tFATAL\ttest:death\t.*gone");
}

TEST_F(LogTest, RotatesCompressesAndKeepsTen) {
  LogSetup s = setup(LogLevel::Info, LogLevel::Error);
  s.rotationSizeBytesForTesting = 2000;
  s.rotationDays = 30;
  fs::create_directories(s.dir);
  // Old copies already there: twelve recent ones and one past the age limit.
  auto now = std::chrono::system_clock::now();
  // Builds the time part of a rotated copy's name, such as 2024-03-01T10-15-30.000. Fixed widths
  // with the year first make the order of names the order of times.
  auto stamp = [](std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H-%M-%S.000", &tm);
    return std::string(buf);
  };
  // Forty days old against a limit of 30, so age alone is reason enough to remove it.
  std::string oldest = "agent-" + stamp(now - std::chrono::hours(24 * 40)) + ".log.gz";
  std::ofstream(s.dir / oldest) << "x";
  for (int i = 1; i <= 12; ++i) {
    std::ofstream(s.dir / ("agent-" + stamp(now - std::chrono::hours(i)) + ".log.gz")) << "x";
  }
  std::ofstream(s.dir / "unrelated.txt") << "keep";
  ASSERT_TRUE(setupLogging(s));
  Logger& l = logger("test:rotate");
  std::string payload(100, 'p');
  for (int i = 0; i < 60; ++i) l.infof("line %03d %s", i, payload);
  // Compression and removal run in the background; listing the directory earlier could still find
  // uncompressed or surplus copies.
  waitForLogMaintenance();

  std::vector<std::string> gz, plain;
  for (const auto& e : fs::directory_iterator(s.dir)) {
    std::string name = e.path().filename().string();
    if (name.ends_with(".log.gz")) gz.push_back(name);
    else if (name != "agent.log") plain.push_back(name);
  }
  std::sort(gz.begin(), gz.end());
  EXPECT_EQ(gz.size(), 10u);
  EXPECT_EQ(plain, std::vector<std::string>{"unrelated.txt"});
  EXPECT_FALSE(fs::exists(s.dir / oldest));
  EXPECT_LE(fs::file_size(s.dir / "agent.log"), 2000u);
  // The newest copies are ours, compressed, whole lines, in order and without loss.
  std::string newest = gunzip(s.dir / gz.back());
  EXPECT_THAT(newest, HasSubstr("\tINFO\ttest:rotate\t"));
  EXPECT_EQ(newest.back(), '\n');
  EXPECT_LE(newest.size(), 2000u);
  std::string all;
  for (size_t i = gz.size() - 3; i < gz.size(); ++i) all += gunzip(s.dir / gz[i]);
  all += fileText();
  EXPECT_THAT(all, HasSubstr("line 059"));
  EXPECT_LT(all.find("line 040"), all.find("line 041"));
}

TEST(Redact, ShowsNothingOfTheSecret) {
  // The length is the only thing shown: 20 + 8 + 4 = 32 bytes, dots included.
  EXPECT_EQ(redact("eyJhbGciOiJSUzI1NiJ9.payload.sig"), "[redacted 32 bytes]");
  EXPECT_EQ(redact(""), "");
}

}  // namespace
}  // namespace base
