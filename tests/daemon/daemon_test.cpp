// The daemon as a whole: each node class started with a temporary HOME creates its sockets and
// directories, answers on the REST socket and stops on SIGTERM with the clean-up lines.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/daemon/nodes.h"
#include "tests/harness/agent_process.h"

namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using daemontest::optionsFor;
using daemontest::writeTolmConfig;

// Whether `text` holds each line of `lines` in order. Other threads may still log while the exit
// handler runs, so its lines need not be next to each other.
bool holdsLinesInOrder(const std::string& text, const std::string& lines) {
  const std::string hay = "\n" + text;
  size_t at = 0;
  for (size_t from = 0; from < lines.size();) {
    size_t end = lines.find('\n', from);
    if (end == std::string::npos) end = lines.size();
    const std::string line = "\n" + lines.substr(from, end - from) + "\n";
    const size_t found = hay.find(line, at);
    if (found == std::string::npos) return false;
    at = found + line.size() - 1;  // the line's own newline may start the next match
    from = end + 1;
  }
  return true;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

const char* const kCleanUpLines =
    "Executing cleanup function before exiting...\n"
    "Shutting down IPFS service...\n"
    "IPFS service was not running.\n"
    "Shutting down P2P network...\n"
    "P2P network was not running.\n"
    "Cleanup completed. Exiting program.\n";
// Storage and super nodes: their content node and control plane were started.
const char* const kTolmNodeCleanUpLines =
    "Executing cleanup function before exiting...\n"
    "Shutting down IPFS service...\n"
    "IPFS service shut down successfully.\n"
    "Shutting down P2P network...\n"
    "P2P network shut down successfully.\n"
    "Cleanup completed. Exiting program.\n";

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (fs::temp_directory_path() / "tolm-daemon-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempHome() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Daemon, EachClassServesAndStopsCleanly) {
  for (const std::string nodeClass : {"user", "storage", "super"}) {
    SCOPED_TRACE(nodeClass);
    TempHome home;
    auto options = optionsFor(nodeClass);
    options.home = home.path();
    const bool tolmNode = nodeClass != "user";
    if (tolmNode) writeTolmConfig(home.path());
    auto agent = harness::AgentProcess::start(options);
    ASSERT_TRUE(agent) << agent.error().text();
    auto& a = **agent;
    auto serving = a.waitUntilServing();
    ASSERT_TRUE(serving) << serving.error().text() << "\nstdout: " << a.stdoutText();

    for (const auto& socket : {a.restSocket(), a.eventSocket()}) {
      mode_t mode = modeOf(socket);
      EXPECT_TRUE(S_ISSOCK(mode)) << socket;
      EXPECT_EQ(mode & 0777, 0600u) << socket;
    }
    for (const char* dir : {"/tmpStorage", "/tmpTaskFiles", "/db", "/logs"}) {
      EXPECT_TRUE(fs::is_directory(a.tolmPath() + dir)) << dir;
    }
    EXPECT_TRUE(fs::exists(a.tolmPath() + "/db/tolm.db"));

    // Storage and super nodes check bearer tokens on the Unix socket too (for a request that the
    // API document accepts; one it refuses gets its 400 first).
    auto answer = a.request("POST", "/tasks", {{"X-Tolm-Read-Key", "00"}});
    ASSERT_TRUE(answer) << answer.error().text();
    if (tolmNode) {
      EXPECT_EQ(answer->status, 401);
      EXPECT_THAT(answer->body, HasSubstr("No Authorization Header"));
    } else {
      EXPECT_NE(answer->status, 401);
    }

    if (tolmNode) {
      EXPECT_TRUE(daemontest::waitUntil([&] { return a.stdoutText().find("IPFS node peer ID: ") != std::string::npos; }, 60s))
          << a.stdoutText();
      // The control-plane host exists once the DHT is bootstrapped.
      EXPECT_TRUE(daemontest::waitUntil([&] { return a.stdoutText().find("Bootstrapping the DHT") != std::string::npos; }, 60s))
          << a.stdoutText();
    }
    EXPECT_EQ(a.stop(SIGTERM), 0) << a.stderrText();
    EXPECT_TRUE(holdsLinesInOrder(a.stdoutText(), tolmNode ? kTolmNodeCleanUpLines : kCleanUpLines))
        << a.stdoutText();
    EXPECT_THAT(a.stdoutText(), HasSubstr("Agent started in : "));
  }
}

TEST(Daemon, StorageNodeWithoutTokenStopsWithStatusTwo) {
  TempHome home;
  auto options = optionsFor("storage", /*withToken=*/false);
  options.home = home.path();
  writeTolmConfig(home.path());
  auto agent = harness::AgentProcess::start(options);
  ASSERT_TRUE(agent) << agent.error().text();
  auto status = (*agent)->wait(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 2);
  // The configuration was written before the token check refused the start.
  EXPECT_TRUE(fs::exists(home.path() + "/.tolm/config.yaml"));
}

TEST(Daemon, AFileAtTheSocketPathIsNeverRemoved) {
  TempHome home;
  auto options = optionsFor("user");
  options.home = home.path();
  options.env["TOLM_API_SOCKET"] = home.path() + "/notes.txt";
  std::ofstream(home.path() + "/notes.txt") << "keep me";
  auto agent = harness::AgentProcess::start(options);
  ASSERT_TRUE(agent) << agent.error().text();
  auto status = (*agent)->wait(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 2);
  std::ifstream in(home.path() + "/notes.txt");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
}

}  // namespace
