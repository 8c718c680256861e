/*
 * Tests the trace id helpers, the logger wrapper and initLog together, reading back what really
 * reached the log file and the console. The fixture gives each test its own home directory and a
 * temporary stream as console. Its init passes a callback to initLog that stores the panics log's
 * descriptor, so the test process keeps its own standard error. Logging state is process-wide,
 * which is why it is reset after each test and between two setups within one test.
 */
#include "src/misc/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/testing/files.h"
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "src/misc/initlog.h"

namespace tolm::misc {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using base::testing::readFile;
using base::testing::readStream;

// The message fields of the lines in `text`.
std::vector<std::string> messages(const std::string& text) {
  // The message is what follows the last tab, so a message that itself holds a tab would be cut. A
  // line without a tab is kept whole, since npos + 1 wraps to 0.
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line.substr(line.rfind('\t') + 1));
  return out;
}

class MiscLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace("tolm-misc-log");
    home_ = tmp_->path();
    console_ = std::tmpfile();
  }
  // Logging is reset first, while the console stream and the directory it writes to still exist;
  // closing them earlier would leave the loggers with a dead stream.
  void TearDown() override {
    base::resetLoggingForTesting();
    std::fclose(console_);
    tmp_.reset();
  }
  LogConfig config(std::string level, std::string netLevel) {
    LogConfig c;
    c.tolmPath = home_;
    c.loglevel = std::move(level);
    c.tolmnetloglevel = std::move(netLevel);
    c.console = console_;
    return c;
  }
  // The descriptor stays open after this call, so a test that cares about it closes it itself.
  void init(bool consoleAtInfo, const LogConfig& c) {
    initLog(consoleAtInfo, c, [this](int fd) { panicsFd_ = fd; });
  }
  std::string fileText() { return readFile(home_ / "logs" / "agent.log"); }

  std::optional<base::testing::TempDir> tmp_;
  fs::path home_;
  std::FILE* console_ = nullptr;
  int panicsFd_ = -1;
};

TEST(TraceId, FromContext) {
  auto bg = base::Context::background();
  EXPECT_EQ(GetTraceIdFromcontext(bg), "<nil>");
  EXPECT_EQ(getPrefix(bg), "");
  auto ctx = bg.withValue("traceID", std::string("abc"));
  EXPECT_EQ(GetTraceIdFromcontext(ctx), "abc");
  EXPECT_EQ(getPrefix(ctx), "[abc] - ");
  // A context derived with another key still finds the id of its parent.
  EXPECT_EQ(GetTraceIdFromcontext(ctx.withValue("other", 1)), "abc");
}

TEST_F(MiscLogTest, WrapperPrefixesTraceIdAndReportsItsCaller) {
  init(true, config("debug", "error"));
  auto log = GenerateTolmLogger("agent:tasks");
  auto bg = base::Context::background();
  auto traced = bg.withValue("traceID", std::string("abc"));
  // The expected caller line is the one right below, so nothing may be put between this line and
  // the first log call.
  int line = __LINE__ + 1;
  log.Info(traced, "count: ", 5);
  // Neither 5 nor 6 is a string, so a blank parts them: "5 6". In the call above, "count: " is a
  // string and no blank is added.
  log.Info(bg, 5, 6);
  log.Infof(traced, "task %s failed after %v", "t1", std::chrono::seconds(90));
  log.Debugf(bg, "plain %d", 1);
  log.Debug(traced, "d");
  log.Errorf(traced, "e%d", 2);
  // The empty prefix is a string, so no blank precedes "boom"; the error and 7 are not strings and
  // get one: "boom 7".
  log.Error(bg, base::Error("boom"), 7);
  std::string text = fileText();
  EXPECT_EQ(messages(text), (std::vector<std::string>{"[abc] - count: 5", "5 6", "[abc] - task t1 failed after 1m30s",
                                                      "plain 1", "[abc] - d", "[abc] - e2", "boom 7"}));
  EXPECT_TRUE(std::regex_search(text, std::regex("\tINFO\tagent:tasks\tmisc/logger_test\\.cpp:" + std::to_string(line) +
                                                 "\t\\[abc\\] - count: 5\n")))
      << text;
  // The line must reach the file although the call ends in an exception.
  EXPECT_THROW(log.Panic(traced, "bad"), base::Panic);
  EXPECT_THAT(fileText(), HasSubstr("\tPANIC\tagent:tasks\tmisc/logger_test.cpp:"));
}

TEST_F(MiscLogTest, ContributionModeConsoleShowsErrorsOnlyWhileFileGetsDebug) {
  // The level in capitals also covers that the name is read in any letter case.
  init(false, config("DEBUG", "error"));
  auto log = GenerateTolmLogger("agent:api");
  auto bg = base::Context::background();
  log.Debugf(bg, "debug line");
  log.Infof(bg, "info line");
  log.Errorf(bg, "error line");
  EXPECT_EQ(messages(fileText()), (std::vector<std::string>{"debug line", "info line", "error line"}));
  EXPECT_EQ(messages(readStream(console_)), std::vector<std::string>{"error line"});
}

TEST_F(MiscLogTest, NetworkLevelsAndTheirWarnings) {
  init(true, config("info", "warn"));
  EXPECT_EQ(base::logger("swarm2").level(), base::LogLevel::Warn);
  EXPECT_EQ(base::logger("dht/RtRefreshManager").level(), base::LogLevel::Warn);
  // This one is set to "warn" by a fixed call in initLog; here it merely coincides with the
  // configured networking level.
  EXPECT_EQ(base::logger("provider.simple").level(), base::LogLevel::Warn);
  EXPECT_EQ(base::logger("agent:config").level(), base::LogLevel::Info);
  EXPECT_EQ(readStream(console_), "");
  // Drops the first setup, so that the second starts from fresh loggers with a console of its own.
  base::resetLoggingForTesting();

  std::FILE* second = std::tmpfile();
  LogConfig c = config("debug", "loud");
  c.console = second;
  init(true, c);
  std::string out = readStream(second);
  std::fclose(second);
  size_t count = 0;
  // Moving on by one character after a hit is enough to keep the search from finding the same
  // warning again.
  for (size_t pos = 0; (pos = out.find("Warning: Failed to set log level for subsystem ", pos)) != std::string::npos; ++pos) {
    ++count;
  }
  EXPECT_EQ(count, 32u);
  EXPECT_THAT(out, HasSubstr("Warning: Failed to set log level for subsystem autonat: unrecognized level: \"loud\"\n"));
  EXPECT_EQ(base::logger("autonat").level(), base::LogLevel::Debug);  // left at the configured level
}

TEST_F(MiscLogTest, PanicsLogIsOpenedForAppending) {
  fs::create_directories(home_ / "logs");
  std::ofstream(home_ / "logs" / "agent-panics.log") << "earlier report\n";
  init(true, config("info", "error"));
  ASSERT_GE(panicsFd_, 0);
  // The text is 9 bytes long, counting the newline.
  ASSERT_EQ(::write(panicsFd_, "panic: x\n", 9), 9);
  ::close(panicsFd_);
  EXPECT_EQ(readFile(home_ / "logs" / "agent-panics.log"), "earlier report\npanic: x\n");

  // With the directory gone, the second run has to create the file anew, which lets its permission
  // bits be checked.
  fs::remove_all(home_ / "logs");
  init(true, config("info", "error"));
  ::close(panicsFd_);
  struct stat st {};
  ASSERT_EQ(::stat((home_ / "logs" / "agent-panics.log").c_str(), &st), 0);
  // The mask 0137 covers execute for the owner, write and execute for the group and everything for
  // others. A umask may clear more bits, hence no comparison with exactly 0640.
  EXPECT_EQ(st.st_mode & 0137, 0u);  // at most 0640
}

}  // namespace
}  // namespace tolm::misc
