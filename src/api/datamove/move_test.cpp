/*
 * Drives whole moves and start-up clean-ups on real temporary directories and compares the trees
 * before and after. The fixture builds a home with a configuration file, an old location with
 * sample data and an empty target, and installs hooks that record their calls. Configuration
 * writing is left to its default unless a test replaces it, so the commit really reaches the disk.
 * Failures are provoked by a file kind the copy rejects or by a hook that returns an error, and
 * crashes by a hook that throws. Configuration, monitoring and hooks are process-wide state, so
 * the set-up resets them.
 */
#include "src/api/datamove/move.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/base/testing/files.h"
#include "src/config/state.h"
#include "src/monitoring/state.h"

namespace tolm::api::datamove {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

void writeFile(const fs::path& p, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  ::chmod(p.c_str(), mode);
}

mode_t modeOf(const fs::path& p) {
  // Zeroed and filled by lstat, so a link would report its own mode, and a missing path gives 0.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Every entry under `root` with its content or link target, for before/after comparisons.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  // The iterator does not enter linked directories, so "latest" is one entry and the blocks behind
  // it are not listed twice.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    // Links are tested first because is_regular_file follows them and would record a linked file
    // as a plain one.
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = base::testing::readFile(it->path());
    else out[rel] = "<dir>";
  }
  // Whatever is neither link nor regular file is recorded as "<dir>", a named pipe included. Modes
  // are not part of a snapshot.
  return out;
}

class MoveTest : public ::testing::Test {
 protected:
  // Also called by hand from a test that needs fresh data twice, so it must work on directories
  // that already exist.
  void SetUp() override {
    ::setenv("TOLM_HOME", home.path().c_str(), 1);
    config::resetStateForTesting();
    // Has to come after TOLM_HOME is set and the state is reset.
    ASSERT_TRUE(config::SetTolmPathVariable());
    monitoring::resetForTesting();
    old = (oldParent.path() / "data").string();
    // The live configuration and the file below name the same location, as they would in a running
    // agent; tests check both.
    config::setAgentConfig(config::AgentConfigStruct{.Class = "user", .DataLocation = old});
    writeFile(home.path() / "config.yaml", "datalocation: " + old + "\n", 0600);
    writeFile(fs::path(old) / "db" / "000001.sst", "key-value", 0640);
    writeFile(fs::path(old) / "db" / "tolm.db", "references");
    // At 300000 bytes the block is still below the copy's 1 MiB buffer, so one read takes it
    // whole.
    writeFile(fs::path(old) / "storage" / "ipfs" / "blocks" / "AB" / "CIQA.data", std::string(300000, 'b'));
    // A relative link: it stays valid after the move only if its text is copied unchanged.
    fs::create_symlink("blocks/AB", fs::path(old) / "storage" / "ipfs" / "latest");
    writeFile(fs::path(old) / "tmpTaskFiles" / "task-1", "thumbnail", 0600);
    // Left empty on purpose: an empty directory has to arrive too.
    fs::create_directories(fs::path(old) / "tmpStorage");
    // Not listed in kDataDirectories, so a move must leave it where it is.
    writeFile(fs::path(old) / "uploadpoller" / "task-1.json", "{}");
    MoveHooks h;
    h.closeRepository = [this] {
      calls.push_back("close repository");
      return base::ok();
    };
    h.closeStores = [this] { calls.push_back("close stores"); };
    h.reopenKeyValueStore = [this](const std::string& dir) { calls.push_back("reopen " + dir); };
    // writeConfig stays unset, so moves use the real writer on the temporary home.
    installMoveHooks(h);
    // Taken last, once all the sample data is in place.
    before = snapshot(old);
  }
  void TearDown() override {
    // The recording hooks capture this fixture, so they must not outlive it.
    installMoveHooks({});
    ::unsetenv("TOLM_HOME");
  }

  base::testing::TempDir home{"tolm-move-home"};
  base::testing::TempDir oldParent{"tolm-move-old"};
  base::testing::TempDir target{"tolm-move-new"};
  std::string old;
  std::vector<std::string> calls;
  std::map<std::string, std::string> before;
  const base::Context ctx = base::Context::background();
};

TEST_F(MoveTest, MovesEveryDirectoryAndCommitsThroughTheConfiguration) {
  const std::string to = target.path().string();
  // The trailing "/" checks that the location is resolved: the configuration and the reopened path
  // below carry none.
  ASSERT_TRUE(moveDataLocation(ctx, to + "/"));
  EXPECT_TRUE(monitoring::SelfMonitoringPaused);
  EXPECT_EQ(monitoring::GetStorageStatus(), "STARTING");
  monitoring::SelfMonitoringPaused = false;
  auto moved = snapshot(to);
  EXPECT_EQ(moved.count("uploadpoller"), 0u);
  // The rest of `before` must arrive unchanged, so what stays behind is taken out of the
  // expectation first.
  before.erase("uploadpoller");
  before.erase("uploadpoller/task-1.json");
  EXPECT_EQ(moved, before);
  // Modes are checked separately, since snapshot does not hold them. 0640 and 0600 differ from the
  // 0644 default of writeFile.
  EXPECT_EQ(modeOf(fs::path(to) / "db" / "000001.sst"), 0640u);
  EXPECT_EQ(modeOf(fs::path(to) / "tmpTaskFiles" / "task-1"), 0600u);
  EXPECT_TRUE(fs::is_symlink(fs::path(to) / "storage" / "ipfs" / "latest"));
  // The old directories are gone; what is not the agent's data stays.
  for (const char* d : {"db", "storage", "tmpTaskFiles", "tmpStorage"}) EXPECT_FALSE(fs::exists(fs::path(old) / d)) << d;
  EXPECT_TRUE(fs::exists(fs::path(old) / "uploadpoller" / "task-1.json"));
  EXPECT_EQ(config::AgentConfig().DataLocation, to);
  EXPECT_THAT(base::testing::readFile(home.path() / "config.yaml"), HasSubstr("datalocation: " + to));
  // The exact order matters: the repository closes before the stores, and the key-value store
  // reopens once, at the new location.
  EXPECT_EQ(calls, (std::vector<std::string>{"close repository", "close stores", "reopen " + to + "/db"}));
  EXPECT_FALSE(fs::exists(fs::path(to) / std::string(kStagingName)));
  EXPECT_FALSE(fs::exists(fs::path(to) / std::string(kPendingName)));
}

TEST_F(MoveTest, TheLiveLocationInAnyOtherSpellingIsNoMove) {
  EXPECT_TRUE(namesLiveLocation(old, old));
  EXPECT_TRUE(namesLiveLocation(old, old + "/"));
  EXPECT_TRUE(namesLiveLocation(old, old + "/./"));
  EXPECT_TRUE(namesLiveLocation(old, old + "/db/.."));
  // A link elsewhere counts as the live location because both sides are resolved before they are
  // compared.
  fs::create_symlink(old, oldParent.path() / "alias");
  EXPECT_TRUE(namesLiveLocation(old, (oldParent.path() / "alias").string()));
  EXPECT_FALSE(namesLiveLocation(old, target.path().string()));
  // A path that does not resolve is simply not the live one.
  EXPECT_FALSE(namesLiveLocation(old, "/nonexistent"));
  // The move itself refuses it too; otherwise source and target would be the same tree.
  EXPECT_FALSE(moveDataLocation(ctx, old + "/"));
  EXPECT_EQ(snapshot(old), before);
}

TEST_F(MoveTest, RefusalsTouchNothing) {
  const std::string config = base::testing::readFile(home.path() / "config.yaml");
  struct Case {
    std::string name;
    std::function<std::string()> prepare;  // returns the location to move to
    std::string error;
  };
  const std::string to = target.path().string();
  const Case cases[] = {
      {"relative", [] { return std::string("relative/dir"); }, "the new location must be an absolute path"},
      {"missing", [] { return std::string("/nonexistent/dir"); }, "Not enough space in the new location"},
      {"inside the data", [this] {
         // The target exists and is a directory, so the overlap check has to catch it and not
         // resolveLocation.
         fs::create_directories(fs::path(old) / "db" / "inner");
         return old + "/db/inner";
       }, "overlaps"},
      {"non-empty target", [to] {
         // No marker lists this directory, so the move must treat it as foreign and not clear it.
         writeFile(fs::path(to) / "storage" / "someone-elses", "x");
         return to;
       }, "already holds a non-empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    const std::string where = c.prepare();
    // Taken after prepare, which may itself have put files in the target.
    auto targetBefore = snapshot(to);
    auto r = moveDataLocation(ctx, where);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr(c.error));
    EXPECT_TRUE(calls.empty());  // nothing closed
    EXPECT_EQ(snapshot(to), targetBefore);
    auto now = snapshot(old);
    // Planted by the overlap case; erasing it is harmless in the others.
    now.erase("db/inner");
    EXPECT_EQ(now, before);
    EXPECT_EQ(base::testing::readFile(home.path() / "config.yaml"), config);
    EXPECT_EQ(config::AgentConfig().DataLocation, old);
    // Undoes what prepare planted, so the next case again matches `before`.
    fs::remove_all(fs::path(old) / "db" / "inner");
    fs::remove_all(fs::path(to) / "storage");
  }
}

TEST_F(MoveTest, AFailureBeforeTheCommitLeavesEverythingAsItWas) {
  const std::string config = base::testing::readFile(home.path() / "config.yaml");
  const std::string to = target.path().string();
  // A kind of file the copy does not carry.
  ASSERT_EQ(::mkfifo((fs::path(old) / "tmpStorage" / "pipe").c_str(), 0600), 0);
  // Retaken so that it includes the pipe.
  before = snapshot(old);
  auto r = moveDataLocation(ctx, to);
  ASSERT_FALSE(r);
  // tmpStorage is last in copy order, so three directories are already staged when the pipe fails
  // the copy. The empty target below proves that undo removed them.
  EXPECT_THAT(r.error().text(), HasSubstr("Unable to copy block storage :"));
  EXPECT_THAT(r.error().text(), HasSubstr("tmpStorage/pipe"));
  EXPECT_TRUE(snapshot(to).empty());
  EXPECT_EQ(snapshot(old), before);
  EXPECT_EQ(base::testing::readFile(home.path() / "config.yaml"), config);
  // The store must be opened again at the old location, or the agent would go on without it.
  EXPECT_EQ(calls.back(), "reopen " + old + "/db");
  fs::remove(fs::path(old) / "tmpStorage" / "pipe");

  // The commit itself fails: the placed copies go, the old data and the configuration stay.
  MoveHooks h;
  // By the time this hook runs the copies have been renamed into place, so undo has to remove the
  // placed directories and not only the staging folder.
  h.writeConfig = [](const config::AgentConfigStruct&) -> base::Result<void> { return base::fail("disk full"); };
  // Replaces the whole set, so the other hooks fall back to their defaults and `calls` grows no
  // further.
  installMoveHooks(h);
  before = snapshot(old);
  r = moveDataLocation(ctx, to);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Unable to update config :disk full");
  EXPECT_TRUE(snapshot(to).empty());
  EXPECT_EQ(snapshot(old), before);
  EXPECT_EQ(config::AgentConfig().DataLocation, old);
}

TEST_F(MoveTest, TheNextMoveClearsWhatAnInterruptedOneLeft) {
  const std::string to = target.path().string();
  // Rebuilds the state after a crash between the renames: part of the copy still staged, the
  // marker written, one directory placed.
  writeFile(fs::path(to) / std::string(kStagingName) / "db" / "partial", "torn");
  writeFile(fs::path(to) / std::string(kPendingName), "db\nstorage\ntmpTaskFiles\ntmpStorage\n");
  // Without the clearing, this file would get the move refused as a non-empty target.
  writeFile(fs::path(to) / "db" / "placed-before-the-crash", "copy");
  // Neither staged nor named by the marker, so it must survive.
  writeFile(fs::path(to) / "unrelated", "kept");
  ASSERT_TRUE(moveDataLocation(ctx, to));
  monitoring::SelfMonitoringPaused = false;
  auto moved = snapshot(to);
  EXPECT_EQ(moved.count("db/placed-before-the-crash"), 0u);
  EXPECT_EQ(moved.at("unrelated"), "kept");
  EXPECT_EQ(moved.at("db/000001.sst"), "key-value");
}

// A move killed part way (here: a hook that never returns normally stands for the kill) leaves
// its journal; the next start removes what it left, never the live data.
TEST_F(MoveTest, TheNextStartClearsWhatAKilledMoveLeft) {
  // No code in the move catches this type, so it leaves moveDataLocation without passing through
  // undo, and the disk stays as a kill would leave it. Unwinding still frees the move's lock,
  // which lets the second case run.
  struct Killed {};
  const std::string to = target.path().string();
  struct Case {
    std::string what;
    bool afterCommit;
  };
  for (const Case& c : {Case{"killed right after config.yaml was rewritten", true}, Case{"killed before it", false}}) {
    SCOPED_TRACE(c.what);
    // Each case starts from fresh directories.
    std::error_code ec;
    for (const char* d : {"db", "storage", "tmpTaskFiles", "tmpStorage"}) {
      fs::remove_all(fs::path(to) / d, ec);
      fs::remove_all(fs::path(old) / d, ec);
    }
    // Fills the old location again and points the configuration back at it, since the first case
    // ends with the target live.
    SetUp();
    MoveHooks h;
    if (c.afterCommit) {
      // This hook runs after the configuration is written but before the old directories are
      // removed, so both copies exist.
      h.reopenKeyValueStore = [](const std::string&) { throw Killed{}; };
    } else {
      // Here the copies are placed and the marker exists, but the configuration still names the
      // old location.
      h.writeConfig = [](const config::AgentConfigStruct&) -> base::Result<void> { throw Killed{}; };
    }
    installMoveHooks(h);
    EXPECT_THROW((void)moveDataLocation(ctx, to), Killed);
    monitoring::SelfMonitoringPaused = false;
    ASSERT_TRUE(fs::exists(home.path() / std::string(kJournalName)));
    // The same clean-up must pick opposite sides: after the commit the old copy goes, before it
    // the new one.
    const std::string live = c.afterCommit ? to : old;
    const std::string left = c.afterCommit ? old : to;
    ASSERT_EQ(config::AgentConfig().DataLocation, live);
    // Guards against an empty test: the clean-up must have something to remove.
    ASSERT_TRUE(fs::exists(fs::path(left) / "db")) << "the kill left no copy behind";

    clearInterruptedMove(ctx);
    for (const char* d : {"db", "storage", "tmpTaskFiles", "tmpStorage"}) {
      EXPECT_FALSE(fs::exists(fs::path(left) / d)) << d;
    }
    EXPECT_FALSE(fs::exists(fs::path(to) / std::string(kStagingName)));
    EXPECT_FALSE(fs::exists(fs::path(to) / std::string(kPendingName)));
    EXPECT_FALSE(fs::exists(home.path() / std::string(kJournalName)));
    auto kept = snapshot(live);
    EXPECT_EQ(kept.at("db/000001.sst"), "key-value");
    EXPECT_EQ(kept.at("tmpTaskFiles/task-1"), "thumbnail");
    // A second start finds nothing to do.
    clearInterruptedMove(ctx);
    // The first call removed the journal, so the second returns at once.
    EXPECT_EQ(snapshot(live).at("db/000001.sst"), "key-value");
    installMoveHooks({});
  }
}

// The live data directories, not the live root, tell what a finished move left: after a move to
// the parent of the old location the old directories lie below the new root and still go, and
// the move back then finds its target clear.
TEST_F(MoveTest, AMoveToTheParentKilledAfterItsCommitLeavesNoOldCopy) {
  struct Killed {};
  const std::string parent = oldParent.path().string();
  MoveHooks h;
  h.reopenKeyValueStore = [](const std::string&) { throw Killed{}; };
  installMoveHooks(h);
  // The old location is parent/data, so parent/data/db and parent/db lie apart and the overlap
  // check lets the move through.
  EXPECT_THROW((void)moveDataLocation(ctx, parent), Killed);
  monitoring::SelfMonitoringPaused = false;
  ASSERT_EQ(config::AgentConfig().DataLocation, parent);
  ASSERT_TRUE(fs::exists(fs::path(old) / "db")) << "the kill left no copy behind";

  clearInterruptedMove(ctx);
  for (const char* d : {"db", "storage", "tmpTaskFiles", "tmpStorage"}) {
    EXPECT_FALSE(fs::exists(fs::path(old) / d)) << d;
    EXPECT_TRUE(fs::exists(fs::path(parent) / d)) << d;
  }
  // The clean-up removes the four data directories one by one, not the old root, so other files
  // there stay.
  EXPECT_TRUE(fs::exists(fs::path(old) / "uploadpoller" / "task-1.json"));
  EXPECT_EQ(base::testing::readFile(fs::path(parent) / "db" / "000001.sst"), "key-value");

  installMoveHooks({});
  // Would be refused as non-empty if the clean-up had left one of the old directories behind.
  auto back = moveDataLocation(ctx, old);
  ASSERT_TRUE(back) << back.error().text();
  monitoring::SelfMonitoringPaused = false;
  EXPECT_EQ(config::AgentConfig().DataLocation, old);
  EXPECT_EQ(base::testing::readFile(fs::path(old) / "db" / "000001.sst"), "key-value");
  EXPECT_EQ(base::testing::readFile(fs::path(old) / "tmpTaskFiles" / "task-1"), "thumbnail");
  for (const char* d : {"db", "storage", "tmpTaskFiles", "tmpStorage"}) {
    EXPECT_FALSE(fs::exists(fs::path(parent) / d)) << d;
  }
}

TEST(Space, MissingLocationHasNone) {
  // Nothing needs to be stored, yet the answer is false, because statvfs fails on a missing path.
  EXPECT_FALSE(hasEnoughSpace("/nonexistent/location", {}));
  base::testing::TempDir dir("tolm-move-space");
  // A missing old directory counts 0, so 0 bytes are needed and any existing file system will do.
  EXPECT_TRUE(hasEnoughSpace(dir.path().string(), {"/nonexistent/old/db"}));
}

}  // namespace
}  // namespace tolm::api::datamove
