// A reference store that cannot be opened ends the daemon's start: "Open DB failed", a report in
// "agent-panics.log", exit status 2, no socket, and the damaged file kept as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <fstream>

#include "lib/base/testing/files.h"
#include "tests/daemon/nodes.h"
#include "tests/harness/agent_process.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

class ReferenceStore : public ::testing::Test {
 protected:
  harness::AgentOptions options() const {
    auto o = daemontest::optionsFor("user", /*withToken=*/false);
    o.home = home_.path().string();
    return o;
  }
  std::string dbDir() const { return home_.path().string() + "/.tolm/db"; }

  // Starts the daemon on the damaged store and checks how the start ends.
  void expectRefusedStart() {
    auto agent = harness::AgentProcess::start(options());
    ASSERT_TRUE(agent) << agent.error().text();
    auto& a = **agent;
    auto status = a.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "the agent kept running\nstdout: " << a.stdoutText();
    EXPECT_EQ(*status, 2);
    const std::string out = a.stdoutText();
    EXPECT_THAT(out, HasSubstr("Open DB failed"));
    EXPECT_THAT(out, Not(HasSubstr("Agent started in : ")));
    EXPECT_THAT(base::testing::readFile(a.tolmPath() + "/logs/agent-panics.log"), HasSubstr("panic: Open DB failed"));
    EXPECT_FALSE(fs::exists(a.restSocket()));
    EXPECT_FALSE(fs::exists(a.eventSocket()));
  }

  base::testing::TempDir home_{"tolm-refstore"};
};

TEST_F(ReferenceStore, ATruncatedDatabaseEndsTheStartAndIsKept) {
  {
    auto agent = harness::AgentProcess::start(options());
    ASSERT_TRUE(agent) << agent.error().text();
    auto serving = (*agent)->waitUntilServing();
    ASSERT_TRUE(serving) << serving.error().text();
    ASSERT_EQ((*agent)->stop(SIGTERM), 0);
    // A stopped agent leaves its sockets; the next start must make none.
    fs::remove((*agent)->restSocket());
    fs::remove((*agent)->eventSocket());
  }
  // Every page of the store into the file itself, then the file cut short.
  const std::string file = dbDir() + "/tolm.db";
  {
    SQLite::Database db(file, SQLite::OPEN_READWRITE);
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    db.exec("PRAGMA journal_mode=DELETE");
  }
  ASSERT_GT(fs::file_size(file), 5000u);
  fs::resize_file(file, 5000);
  fs::remove(file + "-wal");
  fs::remove(file + "-shm");
  const std::string damaged = base::testing::readFile(file);

  expectRefusedStart();
  EXPECT_EQ(base::testing::readFile(file), damaged) << "the damaged store was changed";
}

TEST_F(ReferenceStore, ADirectoryInPlaceOfTheDatabaseEndsTheStart) {
  fs::create_directories(dbDir() + "/tolm.db");
  std::ofstream(dbDir() + "/tolm.db/notes.txt") << "keep me";
  expectRefusedStart();
  EXPECT_TRUE(fs::is_directory(dbDir() + "/tolm.db"));
  EXPECT_EQ(base::testing::readFile(dbDir() + "/tolm.db/notes.txt"), "keep me");
}

}  // namespace
