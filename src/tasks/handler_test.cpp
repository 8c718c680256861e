/*
 * Runs the task queue against a localdb store in a temporary directory, with a manual clock and a
 * fake transfer engine that serves as both task manager and cancel registry. Loop tests start
 * ExecuteNextTask on a thread and advance the clock each time the loop sleeps on it. The other
 * tests call runLoopRound, the handler or the retry checks from the test thread, so effects can be
 * checked as soon as the call returns. Outcomes are read from two sides: what the engine recorded,
 * and the task records read back from localdb.
 */
#include "src/tasks/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <filesystem>
#include <thread>

#include "lib/base/clock.h"
#include "src/events/stream.h"
#include "src/localdb/store.h"
#include "src/localdb/tasks.h"
#include "src/monitoring/state.h"
#include "src/tasks/services.h"
#include "src/tolmtypes/task/stored.h"

namespace tolm::tasks {
namespace {

namespace fs = std::filesystem;
using task::TaskDesc;

// The transfer engine, faked: runs record their order and end "SUCCESSFUL".
class FakeEngine final : public TaskManagerInterface, public TaskCancelRegistryInterface {
 public:
  base::Result<void> ExecuteTask(const base::Context& ctx, TaskDesc t) override {
    int now = ++running;
    maxRunning = std::max(maxRunning.load(), now);
    {
      // The lock ends with this block, before the wait at the gate. Held any longer, one gated run
      // would keep the other runs from recording themselves and the test from reading the lists.
      std::lock_guard lock(mu);
      executed.push_back(t.TaskId);
      const std::string* trace = ctx.valueAs<std::string>("traceID");
      // A context without a trace id is recorded as an empty text, so traceIds keeps one entry per
      // run and a missing id shows up in the comparison.
      traceIds.push_back(trace ? *trace : "");
    }
    {
      // A gated engine holds every run until the test opens the gate.
      std::unique_lock lock(gateMu);
      gateCv.wait(lock, [&] { return gateOpen; });
    }
    t.Status = "SUCCESSFUL";
    t.Progress = 100;
    auto saved = localdb::AddOrUpdateTask(t.TaskId, t);
    // The count drops only after the result is saved, so a test that sees `running` back at 0 can
    // expect the final statuses in the store.
    --running;
    // CloseTaskByTaskID takes `mu` itself, and std::mutex is not recursive, so it has to be called
    // with the lock released.
    CloseTaskByTaskID(ctx, t.TaskId);
    return saved;
  }
  base::Result<void> PrepareTask(const base::Context&, TaskDesc t, std::span<const uint8_t> thumbnail,
                                 std::span<const uint8_t> readKey) override {
    std::lock_guard lock(mu);
    // Recorded before the failure check, so `prepared` also holds tasks whose preparation then
    // fails. A failing call stores nothing, which means that a "FAILED" record found afterwards
    // was written by the handler.
    prepared.push_back(t);
    thumbnailSize = thumbnail.size();
    readKeySize = readKey.size();
    if (failPrepare) return base::fail("Unable to generate the key - boom");
    return localdb::AddOrUpdateTask(t.TaskId, t);
  }
  std::pair<base::Context, base::CancelFunc> RetrieveCancelFuncFromContext(const base::Context& ctx,
                                                                          const std::string& id) override {
    auto [child, cancel] = base::withCancel(ctx);
    std::lock_guard lock(mu);
    // Registering an id again replaces its earlier handle without cancelling it. `registered`
    // counts calls and never goes down, while `handles` shrinks on release, so together they tell
    // "never registered" from "registered and released".
    handles[id] = cancel;
    ++registered;
    return {child, cancel};
  }
  void CloseTaskByTaskID(const base::Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    auto it = handles.find(id);
    // An id without a handle is ignored, so a run that has closed its own task can be released
    // again by its caller without effect.
    if (it == handles.end()) return;
    it->second();
    handles.erase(it);
  }
  void ReleaseTaskContext(const base::Context& ctx, const std::string& id, const base::Context&) override {
    CloseTaskByTaskID(ctx, id);
  }
  TaskDesc PauseTask(const base::Context& ctx, TaskDesc t) override {
    t.Status = "PENDING";
    t.FailReason = "";
    (void)localdb::AddOrUpdateTask(t.TaskId, t);
    CloseTaskByTaskID(ctx, t.TaskId);
    // Taken only now because CloseTaskByTaskID, just above, locks the same mutex.
    std::lock_guard lock(mu);
    paused.push_back(t.TaskId);
    return t;
  }

  // Guards the lists, the handles and the counters that are not atomic. A loop test that polls
  // them while runs are in progress has to take it as well.
  std::mutex mu;
  std::vector<std::string> executed, traceIds, paused;
  std::vector<TaskDesc> prepared;
  std::map<std::string, base::CancelFunc> handles;
  int registered = 0;
  size_t thumbnailSize = 0, readKeySize = 0;
  bool failPrepare = false;
  // Atomic because the loop tests poll them from the test thread without taking `mu`.
  std::atomic<int> running{0}, maxRunning{0};
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool gateOpen = true;  // guarded by gateMu
  void setGate(bool open) {
    std::lock_guard lock(gateMu);
    gateOpen = open;
    // Each held run waits on this one condition variable, so waking a single waiter would leave
    // the others blocked behind an open gate.
    gateCv.notify_all();
  }
};

// Gives each test its own store directory, clock and engine, installed in process-wide slots. The
// default setup is a queue able to run: storage is READY and the gate is open. The user and
// account ids start out empty, so a test that expects runs calls setIds first.
class TaskQueueTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running side by side out of each
    // other's store; the removal below clears what an aborted run with the same name may have
    // left.
    root_ = fs::temp_directory_path() / ("tolm-tasks-" + std::to_string(::getpid()) + "-" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    base::setClockForTesting(&clock_);
    task::installLocalKey(std::vector<uint8_t>(32, 7));
    localdb::InitLocalDB((root_ / "db").string());
    localdb::resetTasksForTesting();
    resetForTesting();
    engine_ = std::make_shared<FakeEngine>();
    installTaskManager(engine_);
    installTaskCancelRegistry(engine_);
    // The sources read the fixture's fields on every call instead of capturing a value, so setIds
    // takes effect on a loop that is already running. The lock is needed because that loop calls
    // them from another thread.
    localdb::installUserIdSource([this] {
      std::lock_guard lock(idMu_);
      return userId_;
    });
    installAccountIdSource([this] {
      std::lock_guard lock(idMu_);
      return accountId_;
    });
    monitoring::SetStorageStatus(monitoring::READY);
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    stopEvents_ = cancel;
    events_ = std::jthread([ctx] { events::Initialize(ctx, -1); });
  }
  void TearDown() override {
    // The cancel has to come before the join, since it is what tells the event activity to end.
    // The store is closed only after that activity has finished, and the directory is removed
    // last.
    stopEvents_();
    events_.join();
    localdb::store().close();
    localdb::resetTasksForTesting();
    resetForTesting();
    monitoring::resetForTesting();
    task::installLocalKey({});
    // The installed pointer refers to a member of this fixture, so it must be cleared before the
    // fixture is destroyed.
    base::setClockForTesting(nullptr);
    fs::remove_all(root_);
  }

  // Whole seconds of the manual clock. The value stands still until a test advances it, which lets
  // the retry tests hit a limit to the exact second.
  int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  }
  // A task with working state that can be resumed and no executions. Made "FAILED", it is
  // therefore due for a retry at once, unless the test adds a failure time or replaces the
  // metadata.
  TaskDesc makeTask(std::string id, std::string status = "PENDING") {
    TaskDesc t;
    t.TaskId = std::move(id);
    t.Type = "FILE_UPLOAD";
    t.Status = std::move(status);
    t.TimeStamps.Submitted = now();
    t.Metadata = task::FileUploadOrUpdateMetadata{.ParentMid = "parent"};
    return t;
  }
  // A failed ASSERT in a helper returns from the helper only; the calling test carries on and is
  // reported as failed.
  void save(const TaskDesc& t) { ASSERT_TRUE(localdb::AddOrUpdateTask(t.TaskId, t)); }
  TaskDesc stored(const std::string& id) { return localdb::LoadTasks()->at(id); }
  void setIds(std::string user, std::string account) {
    std::lock_guard lock(idMu_);
    userId_ = std::move(user);
    accountId_ = std::move(account);
  }

  fs::path root_;
  base::ManualClock clock_;
  std::shared_ptr<FakeEngine> engine_;
  std::mutex idMu_;
  std::string userId_, accountId_;  // guarded by idMu_
  base::CancelFunc stopEvents_;
  std::jthread events_;
  TaskHandlerImpl handler_;
  base::Context ctx_ = base::Context::background();
};

TEST_F(TaskQueueTest, LoopRunsTasksOfARestartSideBySide) {
  setIds("", "");
  for (const char* id : {"1ef-b", "1ef-a", "1ef-c"}) save(makeTask(id));  // queued before sign-in
  TaskDesc running = makeTask("1ef-0", "IN_PROGRESS");
  // The last of the four values is the failure time that the retry schedule counts from, as in
  // RetrySchedule. Left at 0, it stands for a run cut off before it could record how it ended.
  running.TimeStamps.Executions.push_back({now() - 5, 0, 0, 0});
  save(running);
  // A restart: a new store and an empty cache.
  localdb::store().close();
  localdb::resetTasksForTesting();
  localdb::installUserIdSource([this] {
    std::lock_guard lock(idMu_);
    return userId_;
  });
  // The same directory as in SetUp: with the cache emptied, the loop can learn of the four tasks
  // only from what the closed store had written.
  localdb::InitLocalDB((root_ / "db").string());

  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::jthread loop([this, ctx] { handler_.ExecuteNextTask(ctx); });
  for (int i = 0; i < 5; ++i) {
    // Time moves only once the loop is asleep on the manual clock, so that each step ends one wait
    // of the loop instead of passing while it is still busy with a round.
    ASSERT_TRUE(clock_.waitForSleepers(1));
    clock_.advance(LoopPeriod);
  }
  EXPECT_TRUE(engine_->executed.empty());  // still waiting for the user and the account ids
  setIds("user", "account");
  // Measured in real time, because the manual clock moves only when this loop advances it and
  // could not end a test that hangs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(engine_->mu);
      if (engine_->executed.size() >= 4) break;
    }
    ASSERT_TRUE(clock_.waitForSleepers(1));
    clock_.advance(LoopPeriod);
    // A short real pause lets the runs, which are on activities of their own, make progress
    // between two simulated periods.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  cancel();
  loop.join();
  // The interrupted task failed at start and, its failure time unknown, was retried at once,
  // once no pending one was left to start.
  EXPECT_THAT(engine_->executed, testing::UnorderedElementsAre("1ef-a", "1ef-b", "1ef-c", "1ef-0"));
  // Each run's context carries its own task id as "traceID". The order is left open because
  // overlapping runs may reach the engine in any order.
  EXPECT_THAT(engine_->traceIds, testing::UnorderedElementsAre("1ef-a", "1ef-b", "1ef-c", "1ef-0"));
  EXPECT_EQ(stored("1ef-0").NbTentatives, 1);
  auto all = localdb::GetAllTasks();
  for (const auto& t : *all) EXPECT_EQ(t.Status, "SUCCESSFUL") << t.TaskId;
  // The tasks were saved while the user id was empty. With the user known, the bucket "tasks"
  // holds nothing any more, yet stored() above still finds "1ef-0".
  EXPECT_EQ(localdb::GetAll("tasks").error().text(), "bucket is empty");
  EXPECT_TRUE(engine_->handles.empty());
}

// Runs overlap up to the bound, oldest first, each task once; the waiting ones start as runs return.
TEST_F(TaskQueueTest, LoopRunsUpToTheBoundAtOnceEachTaskOnce) {
  setIds("user", "account");
  const size_t n = MaxRunningTasks + 3;
  // With a bound of 12 this makes 15 tasks, "t100" to "t114". Starting at 100 gives ids of equal
  // length, so their text order is the order of saving; the first twelve are those below "t112",
  // which the Lt check further down relies on.
  for (size_t i = 0; i < n; ++i) save(makeTask("t" + std::to_string(100 + i)));
  engine_->setGate(false);
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::jthread loop([this, ctx] { handler_.ExecuteNextTask(ctx); });
  // Locals are destroyed in reverse order, so this must be declared after `loop` to act ahead of
  // the jthread's joining destructor. A failed ASSERT leaves the body early, and with the context
  // not cancelled that join would never end.
  struct StopLoop {  // before the loop is joined, however the test ends
    base::CancelFunc& cancel;
    FakeEngine& engine;
    ~StopLoop() {
      engine.setGate(true);
      cancel();
    }
  } stop{cancel, *engine_};
  // Steps the clock one period at a time until `done` holds; gives false after 30 real seconds or
  // when the loop no longer goes to sleep. `done` is called without any lock, so it takes `mu`
  // itself if it reads guarded fields.
  auto advanceUntil = [&](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!clock_.waitForSleepers(1)) return false;
      clock_.advance(LoopPeriod);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  };
  ASSERT_TRUE(advanceUntil([&] { return size_t(engine_->running.load()) == MaxRunningTasks; }));
  for (int i = 0; i < 10; ++i) {  // more rounds start nothing more, and nothing twice
    ASSERT_TRUE(clock_.waitForSleepers(1));
    clock_.advance(LoopPeriod);
  }
  EXPECT_EQ(size_t(engine_->maxRunning.load()), MaxRunningTasks);
  EXPECT_EQ(runningTasks().size(), MaxRunningTasks);
  {
    std::lock_guard lock(engine_->mu);
    EXPECT_EQ(engine_->executed.size(), MaxRunningTasks);
    EXPECT_THAT(engine_->executed, testing::Each(testing::Lt("t" + std::to_string(100 + MaxRunningTasks))));
  }
  engine_->setGate(true);
  ASSERT_TRUE(advanceUntil([&] {
    std::lock_guard lock(engine_->mu);
    // `executed` grows when a run starts, so its size alone does not show that the last runs have
    // finished; the zero count adds that.
    return engine_->executed.size() >= n && engine_->running.load() == 0;
  })) << testing::PrintToString(engine_->executed) << " running " << engine_->running.load() << " in the loop "
      << testing::PrintToString(runningTasks());
  cancel();
  loop.join();
  std::set<std::string> once(engine_->executed.begin(), engine_->executed.end());
  EXPECT_EQ(once.size(), n);
  auto all = localdb::GetAllTasks();
  for (const auto& t : *all) EXPECT_EQ(t.Status, "SUCCESSFUL") << t.TaskId;
  EXPECT_TRUE(runningTasks().empty());
}

TEST_F(TaskQueueTest, NothingRunsUnlessStorageIsReady) {
  setIds("user", "account");
  save(makeTask("a"));
  // It has no executions and so would be due at once: if a round went on to the retries despite
  // the storage status, this task would change to "PENDING".
  TaskDesc failed = makeTask("f", "FAILED");
  save(failed);
  for (auto status : {monitoring::IDLE, monitoring::STARTING, monitoring::INIT}) {
    monitoring::SetStorageStatus(status);
    runLoopRound(ctx_);
  }
  EXPECT_TRUE(engine_->executed.empty());
  EXPECT_EQ(stored("f").Status, "FAILED");
  monitoring::SetStorageStatus(monitoring::READY_LIMITED);
  runLoopRound(ctx_);
  EXPECT_THAT(engine_->executed, testing::ElementsAre("a"));
}

TEST_F(TaskQueueTest, RetrySchedule) {
  struct Case {
    int64_t attempts;
    int64_t failedAgo;
    int64_t submittedAgo;
    bool due;
  };
  const int64_t day = 24 * 3600;
  // The limit itself is not yet due: one attempt waits 10 x 2 = 20 s, so 20 is false and 21 true.
  // From five attempts on the wait stays at 320 s, hence 321 is enough for 7 and for 12. The last
  // two cases each miss one of the two give-up conditions, 9 attempts after 31 days and 10
  // attempts after 29, and so are still retried.
  const Case cases[] = {
      {0, 10, 60, false},        {0, 11, 60, true},          {1, 20, 60, false},       {1, 21, 60, true},
      {4, 160, 60, false},       {4, 161, 60, true},         {7, 320, 60, false},      {7, 321, 60, true},
      {12, 321, 60, true},       {9, 321, 31 * day, true},   {10, 321, 29 * day, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.attempts << " attempts, failed " << c.failedAgo << " s ago");
    TaskDesc t = makeTask("t", "FAILED");
    t.NbTentatives = c.attempts;
    t.TimeStamps.Submitted = now() - c.submittedAgo;
    t.TimeStamps.Executions.push_back({0, 0, 0, now() - c.failedAgo});
    EXPECT_EQ(shouldRetryTask(ctx_, t), c.due);
  }
  TaskDesc never = makeTask("n", "FAILED");
  EXPECT_TRUE(shouldRetryTask(ctx_, never));  // no execution: at once
}

TEST_F(TaskQueueTest, GivenUpOnceAfterThirtyDaysAndTenAttempts) {
  setIds("user", "account");
  TaskDesc t = makeTask("old", "FAILED");
  t.FailReason = "RETRIABLE";
  t.NbTentatives = 10;
  t.TimeStamps.Submitted = now() - 31 * 24 * 3600;
  // 1000 s is well past the longest wait of 320 s, so the task is due by the schedule and only the
  // give-up rule can stop it.
  t.TimeStamps.Executions.push_back({0, 0, 0, now() - 1000});
  save(t);
  runLoopRound(ctx_);
  TaskDesc after = stored("old");
  EXPECT_EQ(after.Status, "FAILED");
  EXPECT_EQ(after.FailReason, "TOO_MANY_RETRIES");
  EXPECT_EQ(after.ErrorMessage, "too_many_retries");
  // Not written again: a later round leaves the record alone (no event is queued).
  for (int i = 0; i < 3; ++i) {
    TaskDesc again = stored("old");
    // shouldRetryTask may change the task it is given, so the comparison after it covers that
    // object, while the fresh read in the next pass covers the store.
    EXPECT_FALSE(shouldRetryTask(ctx_, again));
    EXPECT_EQ(again, after);
  }
  EXPECT_TRUE(engine_->executed.empty());
}

TEST_F(TaskQueueTest, RetriesResetProgressAndCount) {
  setIds("user", "account");
  TaskDesc t = makeTask("r", "FAILED");
  t.FailReason = "RETRIABLE";
  t.Step = "CHUNK_UPLOAD";
  t.ErrorMessage = "not_enough_peers";
  t.Progress = 40;
  t.TimeStamps.Executions.push_back({0, 0, 0, now() - 5});
  save(t);
  runLoopRound(ctx_);
  EXPECT_EQ(stored("r").Status, "FAILED");  // 5 s < 10 s
  // 5 + 6 = 11 s since the failure, just over the 10 s that apply with no earlier retry.
  clock_.advance(std::chrono::seconds(6));
  runLoopRound(ctx_);
  TaskDesc after = stored("r");
  // The round that retries a task only puts it back in the queue; starting it is left to a later
  // round. Progress and the fail reason are cleared, while the step and the error message of the
  // failed run stay readable.
  EXPECT_EQ(after.Status, "PENDING");
  EXPECT_EQ(after.Progress, 0);
  EXPECT_EQ(after.FailReason, "");
  EXPECT_EQ(after.NbTentatives, 1);
  EXPECT_EQ(after.Step, "CHUNK_UPLOAD");
  EXPECT_EQ(after.ErrorMessage, "not_enough_peers");
}

TEST_F(TaskQueueTest, EarlierWorkingStateIsMarkedNotRetriable) {
  setIds("user", "account");
  TaskDesc t = makeTask("e", "FAILED");
  // Metadata of another type than the one makeTask sets, and below none at all: both count as
  // working state that cannot be resumed. Neither task has an execution, so both are due and a
  // single round gets to them.
  t.Metadata = task::FileUploadMetadata{.FileMid = "m"};
  save(t);
  TaskDesc none = makeTask("n", "FAILED");
  none.Metadata = std::monostate{};
  save(none);
  runLoopRound(ctx_);
  EXPECT_EQ(stored("e").FailReason, "NOT_RETRIABLE");
  EXPECT_EQ(stored("n").FailReason, "NOT_RETRIABLE");
  EXPECT_EQ(stored("e").Status, "FAILED");
}

TEST_F(TaskQueueTest, UnknownTypeDoesNotBlockTheQueue) {
  setIds("user", "account");
  // The id sorts ahead of "2-next", so the unknown type is taken first. That uses up the first
  // round, which fails the task for good, and the second round reaches the next one.
  TaskDesc odd = makeTask("1-odd");
  odd.Type = "FILE_SHRED";
  save(odd);
  save(makeTask("2-next"));
  runLoopRound(ctx_);
  EXPECT_EQ(stored("1-odd").Status, "FAILED");
  EXPECT_EQ(stored("1-odd").FailReason, "NOT_RETRIABLE");
  runLoopRound(ctx_);
  EXPECT_THAT(engine_->executed, testing::ElementsAre("2-next"));
  EXPECT_TRUE(engine_->handles.empty());
}

TEST_F(TaskQueueTest, ErrorsOfTheQueue) {
  setIds("user", "account");
  TaskDesc notRetriable = makeTask("nr", "FAILED");
  notRetriable.FailReason = "NOT_RETRIABLE";
  save(notRetriable);
  save(makeTask("pending"));
  // Only the stored status says that it runs, as no round has started it; the refusal to delete it
  // below therefore rests on that status.
  save(makeTask("running", "IN_PROGRESS"));

  struct Case {
    std::string what;
    base::Result<void> result;
    std::string text;
  };
  // Drops the value and keeps the error, so that results of different types fit in one table.
  auto asVoid = [](auto r) -> base::Result<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  Case cases[] = {
      {"get unknown", asVoid(handler_.GetTaskByID(ctx_, "missing")), "key not found"},
      {"retry unknown", asVoid(handler_.RetryTask(ctx_, "missing", "tok")), "key not found in the bucket"},
      {"delete unknown", handler_.DeleteTaskById(ctx_, "missing"), "key not found in the bucket"},
      {"retry not retriable", asVoid(handler_.RetryTask(ctx_, "nr", "tok")), "not a failed task"},
      {"retry pending", asVoid(handler_.RetryTask(ctx_, "pending", "tok")), "not a failed task"},
      {"delete pending", handler_.DeleteTaskById(ctx_, "pending"), "not allowed"},
      {"delete running", handler_.DeleteTaskById(ctx_, "running"), "not allowed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().text(), c.text);
  }
  // The texts are compared above; is() also checks that the error is the sentinel callers test
  // for.
  EXPECT_TRUE(handler_.GetTaskByID(ctx_, "missing").error().is(localdb::ErrKeyNotFound));
  EXPECT_TRUE(handler_.DeleteTaskById(ctx_, "pending").error().is(ErrNotAllowed));
  EXPECT_EQ(handler_.GetTaskByID(ctx_, "pending")->TaskId, "pending");
}

TEST_F(TaskQueueTest, RetryAndDeleteOnRequest) {
  setIds("user", "account");
  TaskDesc canceled = makeTask("c", "CANCELED");
  canceled.FailReason = "USER_CANCEL";
  canceled.NbTentatives = 3;
  canceled.Progress = 50;
  save(canceled);
  auto retried = handler_.RetryTask(ctx_, "c", "bearer");
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->Status, "PENDING");
  EXPECT_EQ(stored("c").Status, "PENDING");
  // Unlike an automatic retry, one made on request does not add to the count, so it does not
  // lengthen the next wait.
  EXPECT_EQ(stored("c").NbTentatives, 3);
  EXPECT_EQ(stored("c").Progress, 0);
  // The token passed to RetryTask does not end up in the stored record.
  EXPECT_EQ(stored("c").UserJWT, "");

  save(makeTask("s1", "SUCCESSFUL"));
  save(makeTask("s2", "SUCCESSFUL"));
  save(makeTask("f", "FAILED"));
  ASSERT_TRUE(handler_.DeleteTaskById(ctx_, "f"));
  ASSERT_TRUE(handler_.DeleteCompletedTasks(ctx_));
  auto left = handler_.GetTasks(ctx_);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].TaskId, "c");
  EXPECT_EQ(localdb::LoadTasks()->size(), 1u);
}

TEST_F(TaskQueueTest, PauseSendsRunningTasksBackAndHoldsTheLoop) {
  setIds("user", "account");
  save(makeTask("run", "IN_PROGRESS"));
  ASSERT_TRUE(handler_.PauseAllTasks(ctx_));
  EXPECT_TRUE(tasksPaused());
  EXPECT_THAT(engine_->paused, testing::ElementsAre("run"));
  EXPECT_EQ(stored("run").Status, "PENDING");
  // The task is "PENDING" again and storage is ready, so the pause flag is all that keeps this
  // round from starting it.
  runLoopRound(ctx_);
  EXPECT_TRUE(engine_->executed.empty());
  ASSERT_TRUE(handler_.UnpauseAllTasks(ctx_));
  runLoopRound(ctx_);
  EXPECT_THAT(engine_->executed, testing::ElementsAre("run"));
}

TEST_F(TaskQueueTest, CreateTaskBuildsTheWorkingState) {
  setIds("user", "account");
  TaskDesc t = makeTask("new");
  // Emptied so that the working state checked below can only have come from the payload.
  t.Metadata = std::monostate{};
  t.Payload = R"({"parentMid":"pm","FileName":"a.txt","FILEPATH":"/tmp/a.txt","createDate":1700000000.6,)"
              R"("updateDate":"1700000000","accessDate":12})";
  std::vector<uint8_t> thumb(10, 1), key(32, 2);
  auto created = handler_.CreateTask(ctx_, t, thumb, key);
  ASSERT_TRUE(created);
  ASSERT_EQ(engine_->prepared.size(), 1u);
  EXPECT_EQ(engine_->thumbnailSize, 10u);
  EXPECT_EQ(engine_->readKeySize, 32u);
  const auto* m = engine_->prepared[0].uploadMetadata();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->ParentMid, "pm");
  EXPECT_EQ(m->FileName, "a.txt");
  EXPECT_EQ(m->FilePath, "/tmp/a.txt");
  EXPECT_FALSE(m->IsUpdate);
  // Numeric dates become whole seconds, rounded to the nearest: 1700000000.6 gives "1700000001".
  // "updateDate" is given as a text and is left out.
  EXPECT_EQ(m->FileDates, (std::map<std::string, std::string>{{"accessDate", "12"}, {"createDate", "1700000001"}}));
  EXPECT_EQ(stored("new").Status, "PENDING");
  EXPECT_EQ(engine_->registered, 1);
  EXPECT_TRUE(engine_->handles.empty());  // released on return

  TaskDesc u = makeTask("upd");
  u.Type = "FILE_UPDATE";
  u.Payload = R"({"parentMid":"pm","mid":"file-mid","filePath":"/tmp/b"})";
  ASSERT_TRUE(handler_.CreateTask(ctx_, u, {}, key));
  const auto* um = engine_->prepared[1].uploadMetadata();
  EXPECT_TRUE(um->IsUpdate);
  EXPECT_EQ(um->FileMid, "file-mid");
  EXPECT_EQ(um->FilePath, "/tmp/b");
}

// The path is read by the rule the admitting route reads it with: the first member, in key order,
// whose name matches ignoring case and whose value is a text.
TEST_F(TaskQueueTest, FilePathIsTheFirstTextMemberOfItsNameIgnoringCase) {
  setIds("user", "account");
  struct Case {
    const char* payload;
    const char* path;
  };
  // Capitals sort before small letters, so "FILEPATH" is looked at before "filePath". In the first
  // case its value 1 is no text and the search goes on to "/abs"; in the third it is a text and
  // wins with "/up". If no member qualifies, the path stays empty and the task is still created.
  const Case cases[] = {
      {R"({"parentMid":"pm","FILEPATH":1,"filePath":"/abs"})", "/abs"},
      {R"({"parentMid":"pm","FilePath":null,"filepath":"/low"})", "/low"},
      {R"({"parentMid":"pm","FILEPATH":"/up","filePath":"/abs"})", "/up"},
      {R"({"parentMid":"pm","filePath":{"a":1}})", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    TaskDesc t = makeTask("k" + std::to_string(n++));
    t.Metadata = std::monostate{};
    t.Payload = c.payload;
    ASSERT_TRUE(handler_.CreateTask(ctx_, t, {}, {}));
    const auto* m = engine_->prepared.back().uploadMetadata();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->FilePath, c.path);
  }
}

TEST_F(TaskQueueTest, CreateTaskRefusals) {
  setIds("user", "account");
  TaskDesc other = makeTask("other");
  other.Type = "SOMETHING";
  // The payload is not JSON, yet the call succeeds: for a type the queue does not handle, it is
  // not a reason to refuse.
  other.Payload = "not json";
  auto same = handler_.CreateTask(ctx_, other, {}, {});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, other);

  // In turn: no JSON, JSON that is not an object, no "parentMid", and a "parentMid" that is not a
  // text.
  for (std::string payload : {"not json", "[1]", R"({"filename":"x"})", R"({"parentMid":5})"}) {
    SCOPED_TRACE(payload);
    TaskDesc t = makeTask("bad");
    t.Payload = payload;
    EXPECT_FALSE(handler_.CreateTask(ctx_, t, {}, {}));
  }
  TaskDesc update = makeTask("bad-update");
  update.Type = "FILE_UPDATE";
  update.Payload = R"({"parentMid":"p"})";
  EXPECT_TRUE(handler_.CreateTask(ctx_, update, {}, {}).error().is(ErrInvalidTaskPayload));
  EXPECT_TRUE(engine_->prepared.empty());
  // A refused payload leaves no record, whereas a preparation that fails in the engine is stored
  // as "FAILED".
  EXPECT_TRUE(localdb::GetAllTasks()->empty());
}

TEST_F(TaskQueueTest, FailedPreparationIsStoredNotRetriable) {
  setIds("user", "account");
  engine_->failPrepare = true;
  TaskDesc t = makeTask("p");
  t.Payload = R"({"parentMid":"pm"})";
  auto r = handler_.CreateTask(ctx_, t, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Unable to generate the key - boom");
  TaskDesc s = stored("p");
  EXPECT_EQ(s.Status, "FAILED");
  EXPECT_EQ(s.FailReason, "NOT_RETRIABLE");
  EXPECT_EQ(s.ErrorMessage, "prepare_task_failure");
  // "NOT_RETRIABLE" rules out a retry on request too, so the task can only be deleted.
  EXPECT_FALSE(handler_.RetryTask(ctx_, "p", ""));
}

}  // namespace
}  // namespace tolm::tasks
