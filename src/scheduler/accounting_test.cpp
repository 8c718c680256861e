/*
 * Tests the reconciliation and its schedule against in-memory services and a manual clock, so
 * pauses of a minute and periods of 12 hours pass without real waiting. SetUp installs functions
 * that forward to FakeServices and fills the volume and trash with entries worth 123 in total; a
 * test then changes an input and looks at what was sent, locked or logged. The code under test
 * runs on a second thread while the test's thread moves the clock. The two keep in step through
 * the clock's sleepers and the fake's counters, which are read under its mutex.
 */
#include "src/scheduler/accounting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "lib/base/clock.h"
#include "lib/base/log.h"
#include "lib/base/testing/files.h"
#include "lib/base/testing/logs.h"

namespace tolm::scheduler {
namespace {

using tolmtypes::MidDesc;
using tolmtypes::TrashMidDesc;

// The platform, the DAGs and the lock table, faked.
class FakeServices {
 public:
  Workspace currentWorkspace() {
    std::lock_guard lock(mu);
    return workspace;
  }
  // Only the workspace's own read key has an account.
  std::string workspaceAccountId(const std::vector<uint8_t>& key) {
    // These bytes are the decoded form of the default readKeyHex "0a0b", so an undecoded or
    // altered key finds no owner.
    std::lock_guard lock(mu);
    return key == std::vector<uint8_t>{0x0a, 0x0b} ? ownerAccount : std::string();
  }
  base::Result<void> AddMIDLocks(const std::vector<std::string>& mids) {
    std::lock_guard lock(mu);
    // Counted before the check, so a refused attempt counts too; reconcile() relies on this to see
    // that an attempt has begun.
    ++attempts;
    // All ids are checked before the first is inserted, so a refused call leaves nothing locked.
    for (const auto& m : mids) {
      if (locked.count(m) || lockedElsewhere.count(m)) return base::fail("MID " + m + " is already locked");
    }
    for (const auto& m : mids) locked.insert(m);
    return base::ok();
  }
  void RemoveMIDLocks(const std::vector<std::string>& mids) {
    std::lock_guard lock(mu);
    for (const auto& m : mids) locked.erase(m);
  }
  base::Result<Volume> GetVolume(const base::Context&, const std::string& mid, const std::vector<uint8_t>& key) {
    std::lock_guard lock(mu);
    // Stored even when the call is about to fail. An empty `readKey` therefore tells a test that
    // no attempt came this far.
    readKey = key;
    // Clears itself, so the first call fails and the next one succeeds.
    if (failVolumeOnce) {
      failVolumeOnce = false;
      return base::fail("platform down");
    }
    // The block key is hexadecimal text; GetVolumeDag below expects it as the two bytes 0x00 and
    // 0xff.
    return Volume{mid, "bafyvolume", "00ff", 0};
  }
  base::Result<tolmtypes::TolmVolumeDag> GetVolumeDag(const base::Context&, const std::string& cid,
                                                      const std::vector<uint8_t>& blockKey) {
    EXPECT_EQ(cid, "bafyvolume");
    EXPECT_EQ(blockKey, (std::vector<uint8_t>{0x00, 0xff}));
    return volumeDag;
  }
  base::Result<tolmtypes::TolmTrashDag> GetTrashDagFromMid(const base::Context&, const std::string&,
                                                           const std::vector<uint8_t>&) {
    return trashDag;
  }
  base::Result<std::vector<RecordSize>> GetDescendantsMutableRecords(const base::Context&, const std::string& mid,
                                                                     const std::vector<uint8_t>&,
                                                                     bool continueOnFailure) {
    // Skipping failed subdirectories would give a partial sum, so the caller must ask for the
    // strict mode.
    EXPECT_FALSE(continueOnFailure);
    if (failingDirs.count(mid)) return base::fail("Unable to retrieve items- " + mid);
    // A directory the test did not describe yields an empty list and adds nothing.
    return directories[mid];
  }
  base::Result<int64_t> GetDataAccountingByAccountIDWithResponse(const base::Context&, const std::string& account) {
    EXPECT_EQ(account, "account-1");
    return platform;
  }
  base::Result<void> IncreaseDataAccounting(const base::Context&, const std::string& account, int64_t size) {
    std::lock_guard lock(mu);
    EXPECT_EQ(account, "account-1");
    // Keeps every amount in order, so tests can check the number of sends as well as their values.
    // The `platform` figure is left unchanged.
    sent.push_back(size);
    return base::ok();
  }

  // Not recursive: a caller must let go of it before calling a method that takes it.
  std::mutex mu;
  Workspace workspace{"volume-mid", "trash-mid", "0a0b"};
  // `locked` holds what the code under test has taken. `lockedElsewhere` is set by a test to play
  // another holder, and RemoveMIDLocks does not touch it.
  std::set<std::string> locked, lockedElsewhere;
  int attempts = 0;
  bool failVolumeOnce = false;
  std::vector<uint8_t> readKey;
  tolmtypes::TolmVolumeDag volumeDag;
  tolmtypes::TolmTrashDag trashDag;
  std::map<std::string, std::vector<RecordSize>> directories;
  std::set<std::string> failingDirs;
  int64_t platform = 0;
  std::vector<int64_t> sent;
  std::string ownerAccount = "account-1";
};


// Counts occurrences anywhere in the text, not whole lines. The search resumes one character
// further on, so overlapping matches count as well.
int count(const std::string& text, const std::string& line) {
  int n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// The services as the start-up installs them, backed by the fake.
DataAccountingServices servicesOf(const std::shared_ptr<FakeServices>& f) {
  // Each lambda holds its own shared_ptr to the fake, so the fake lives at least as long as the
  // installed table.
  DataAccountingServices s;
  s.currentWorkspace = [f] { return f->currentWorkspace(); };
  s.workspaceAccountId = [f](const std::vector<uint8_t>& key) { return f->workspaceAccountId(key); };
  s.AddMIDLocks = [f](const std::vector<std::string>& mids) { return f->AddMIDLocks(mids); };
  s.RemoveMIDLocks = [f](const std::vector<std::string>& mids) { f->RemoveMIDLocks(mids); };
  s.GetVolume = [f](const base::Context& ctx, const std::string& mid, const std::vector<uint8_t>& key) {
    return f->GetVolume(ctx, mid, key);
  };
  s.GetVolumeDag = [f](const base::Context& ctx, const std::string& cid, const std::vector<uint8_t>& key) {
    return f->GetVolumeDag(ctx, cid, key);
  };
  s.GetTrashDagFromMid = [f](const base::Context& ctx, const std::string& mid, const std::vector<uint8_t>& key) {
    return f->GetTrashDagFromMid(ctx, mid, key);
  };
  s.GetDescendantsMutableRecords = [f](const base::Context& ctx, const std::string& mid,
                                       const std::vector<uint8_t>& key, bool goOn) {
    return f->GetDescendantsMutableRecords(ctx, mid, key, goOn);
  };
  s.GetDataAccountingByAccountIDWithResponse = [f](const base::Context& ctx, const std::string& account) {
    return f->GetDataAccountingByAccountIDWithResponse(ctx, account);
  };
  s.IncreaseDataAccounting = [f](const base::Context& ctx, const std::string& account, int64_t size) {
    return f->IncreaseDataAccounting(ctx, account, size);
  };
  return s;
}

class DataAccountingTest : public testing::Test {
 protected:
  void SetUp() {
    // The code under test takes its time from base::clock(), so the manual clock has to be in
    // place before a test starts it.
    base::setClockForTesting(&clock_);
    fake_ = std::make_shared<FakeServices>();
    installDataAccountingServices(servicesOf(fake_));
    // Volume: a file (10), a directory (its own record 1 + descendants 100 and, again, the file),
    // a file also in the trash (5). Trash: that file again and a file of 7.
    fake_->volumeDag.Content = {MidDesc{.Mid = "f1", .Size = 10, .Type = "File"},
                                MidDesc{.Mid = "d1", .Size = 999, .Type = "Directory"},
                                MidDesc{.Mid = "f2", .Size = 5, .Type = "File"}};
    fake_->directories["d1"] = {{"d1", 1}, {"f3", 100}, {"f1", 10}};
    fake_->trashDag.Content = {TrashMidDesc{.Mid = "f2", .Size = 5, .Type = "File"},
                               TrashMidDesc{.Mid = "t1", .Size = 7, .Type = "File"}};
  }
  // Undoes both global settings. The clock is a member of the fixture, so the global pointer to it
  // has to be cleared before the fixture is destroyed.
  void TearDown() {
    installDataAccountingServices({});
    base::setClockForTesting(nullptr);
  }
  // Runs one reconciliation, moving the clock past each 60-second pause; returns the time it took.
  std::chrono::seconds reconcile() {
    auto start = clock_.now();
    // Declared before the thread that writes it, so the thread is joined before the flag goes
    // away.
    std::atomic<bool> done{false};
    std::jthread run([&] {
      updateDataAccountInfo(base::Context::background());
      done = true;
    });
    auto attempts = [&] {
      std::lock_guard lock(fake_->mu);
      return fake_->attempts;
    };
    while (!done) {
      // The short timeout brings the loop back to check `done`, since a run that never pauses has
      // no sleeper to wait for.
      if (!clock_.waitForSleepers(1, std::chrono::milliseconds(20))) continue;
      // Read before the clock moves. Read later, it could already include the woken attempt, and
      // the wait below would then last until its limit or the end of the run.
      int before = attempts();
      clock_.advance(AttemptPause);
      // Wait until the woken attempt has run, so that each pause is passed exactly once.
      for (int i = 0; i < 5000 && !done && attempts() == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Measured on the manual clock, so the result is 60 seconds for each pause, however long the
    // test really took.
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - start);
  }

  base::ManualClock clock_;
  std::shared_ptr<FakeServices> fake_;
};

TEST_F(DataAccountingTest, SendsTheDifferenceCountingEachRecordOnce) {
  fake_->platform = 100;
  // Zero means success on the first attempt, which has no pause before it.
  EXPECT_EQ(reconcile(), std::chrono::seconds(0));
  // 10 + (1 + 100) + 5 + 7 = 123; minus 100.
  EXPECT_THAT(fake_->sent, testing::ElementsAre(23));
  EXPECT_EQ(fake_->readKey, (std::vector<uint8_t>{0x0a, 0x0b}));
  // The locks are released after a success too.
  EXPECT_TRUE(fake_->locked.empty());
}

TEST_F(DataAccountingTest, EqualOrLargerPlatformFigure) {
  // Equal to the sum held, so the difference is 0 and no send takes place.
  fake_->platform = 123;
  reconcile();
  EXPECT_TRUE(fake_->sent.empty());
  fake_->platform = 200;
  reconcile();
  // 123 - 200: a figure that is too high is corrected with a negative amount.
  EXPECT_THAT(fake_->sent, testing::ElementsAre(-77));
}

// The figure compared and the difference sent are those of the workspace's owner; a workspace
// whose owner is not known (a read key no profile showed) sends nothing rather than charge another.
TEST_F(DataAccountingTest, OnlyTheWorkspaceOwnersAccountIsCompared) {
  fake_->platform = 100;
  // An empty account stands for an unknown owner. The ids are already locked when this is found
  // out, hence the check on `locked` below.
  fake_->ownerAccount = "";
  reconcile();
  EXPECT_TRUE(fake_->sent.empty());
  EXPECT_TRUE(fake_->locked.empty());
  fake_->ownerAccount = "account-1";
  reconcile();
  EXPECT_THAT(fake_->sent, testing::ElementsAre(23));
}

TEST_F(DataAccountingTest, NotReadyBeforeAWorkspaceIsOpened) {
  // Tries all parts missing, then only the read key, then only the volume id; one empty part is
  // enough to stop.
  for (Workspace ws : {Workspace{}, Workspace{"v", "t", ""}, Workspace{"", "t", "00"}}) {
    fake_->workspace = ws;
    reconcile();
  }
  // Zero attempts shows that readiness is decided before any lock is requested.
  EXPECT_EQ(fake_->attempts, 0);
  EXPECT_TRUE(fake_->sent.empty());
}

TEST_F(DataAccountingTest, FourAttemptsSixtySecondsApartWhileLocked) {
  // Only the first of the two ids is taken, which is enough to refuse both.
  fake_->lockedElsewhere = {"volume-mid"};
  base::testing::LogCapture logs{"tolm-scheduler-log"};
  // Four attempts have three pauses between them: 3 * 60 = 180.
  EXPECT_EQ(reconcile(), std::chrono::seconds(180));
  EXPECT_EQ(fake_->attempts, 4);
  EXPECT_TRUE(fake_->sent.empty());
  const std::string text = logs.text();
  EXPECT_EQ(count(text, "Unable to get Mid Lock. Failed with error MID volume-mid is already locked"), 4);
  EXPECT_EQ(count(text, "Sleeping for 1 Minute"), 3);
  EXPECT_EQ(count(text, "Failed to UpdateDataAccountInfo after all Retries. Will be Retried again after 12 Hours"), 1);
}

// As the agent runs while no workspace source is installed: every other service may be there,
// nothing is locked, read or sent.
TEST_F(DataAccountingTest, WithoutAWorkspaceSourceTheCheckIsNotReady) {
  DataAccountingServices partial = servicesOf(fake_);
  // Assigning nullptr empties the std::function, which the check treats as not installed.
  partial.currentWorkspace = nullptr;
  installDataAccountingServices(partial);
  base::testing::LogCapture logs{"tolm-scheduler-log"};
  reconcile();
  EXPECT_EQ(fake_->attempts, 0);
  EXPECT_TRUE(fake_->readKey.empty());
  EXPECT_EQ(count(logs.text(), "Can not update data accounting, agent is not ready"), 1);

  // A workspace known but the namespace's lock table missing: each attempt fails and nothing is sent.
  partial = servicesOf(fake_);
  partial.AddMIDLocks = nullptr;
  partial.RemoveMIDLocks = nullptr;
  // AddMIDLocks normally counts the attempts but is gone here, so this function does it. The inner
  // block ends first because currentWorkspace() takes the same mutex.
  partial.currentWorkspace = [f = fake_] {
    {
      std::lock_guard lock(f->mu);
      ++f->attempts;  // lets reconcile() see each attempt begin
    }
    return f->currentWorkspace();
  };
  installDataAccountingServices(partial);
  reconcile();
  // No key was recorded, so no attempt went on to read the volume without the locks.
  EXPECT_TRUE(fake_->readKey.empty());
  EXPECT_TRUE(fake_->sent.empty());
  EXPECT_EQ(count(logs.text(), "Unable to get Mid Lock. Failed with error the MID lock table is not available"), 4);
}

TEST_F(DataAccountingTest, NextAttemptLocksAgainAfterAFailure) {
  // The failure comes after the ids are locked. Had the first attempt kept them, the fake would
  // refuse the second one and nothing would be sent.
  fake_->failVolumeOnce = true;
  // One pause, between the failed attempt and the one that succeeds.
  EXPECT_EQ(reconcile(), std::chrono::seconds(60));
  EXPECT_EQ(fake_->attempts, 2);
  EXPECT_EQ(fake_->sent.size(), 1u);
}

TEST_F(DataAccountingTest, NothingIsSentWhenAPartOfTheSumFails) {
  // f1 comes before d1 and is already summed when the directory fails; that partial 10 must not be
  // sent.
  fake_->failingDirs = {"d1"};
  reconcile();
  EXPECT_EQ(fake_->attempts, 4);
  EXPECT_TRUE(fake_->sent.empty());
}

TEST_F(DataAccountingTest, ReadKeyMustBeHex) {
  // The length is even, so it is the digit 'g' that is refused. Decoding happens after locking,
  // which is why `locked` is checked as well.
  fake_->workspace.readKeyHex = "0g";
  reconcile();
  EXPECT_TRUE(fake_->sent.empty());
  EXPECT_TRUE(fake_->locked.empty());
  // Three digits cannot form whole bytes.
  EXPECT_FALSE(decodeHex("abc"));
  // Upper and lower case may be mixed: FF is 255 and a0 is 10 * 16 = 160.
  EXPECT_EQ(*decodeHex("00FFa0"), (std::vector<uint8_t>{0, 255, 160}));
}

TEST_F(DataAccountingTest, FirstCheckTwelveHoursAfterStart) {
  fake_->platform = 100;
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::jthread checker([ctx] { DataAccountChecker(ctx); });
  // Waits until the checker sleeps, and so has fixed its first time, before moving the clock;
  // otherwise the 12 hours could be counted from a later start.
  ASSERT_TRUE(clock_.waitForSleepers(1));
  clock_.advance(std::chrono::hours(11));
  // At 11 hours the checker must still be asleep.
  ASSERT_TRUE(clock_.waitForSleepers(1));
  EXPECT_TRUE(fake_->sent.empty());
  clock_.advance(std::chrono::hours(1));
  // The check runs on the other thread, so poll for its result, for about a second of real time at
  // least.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(fake_->mu);
      if (!fake_->sent.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(fake_->sent.size(), 1u);
  // The loop has to be asleep again before the clock moves, so that the next 12 hours end exactly
  // one period.
  ASSERT_TRUE(clock_.waitForSleepers(1));
  clock_.advance(std::chrono::hours(12));
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(fake_->mu);
      if (fake_->sent.size() == 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A second send is expected because the fake's figure stays at 100, which leaves the same
  // difference of 23.
  EXPECT_EQ(fake_->sent.size(), 2u);
  // Ends the checker's loop; the jthread joins on leaving the test and would otherwise wait for it
  // without end.
  cancel();
}

}  // namespace
}  // namespace tolm::scheduler
