/*
 * Exercises the registry with two registrations under one task id, with releases by matching and
 * foreign contexts, and with a pause that goes through the local database. Contexts are checked
 * with done(), which shows whether a particular registration was cancelled.
 */
#include "src/transfer/cancel_registry.h"

#include "src/localdb/store.h"
#include "src/localdb/tasks.h"
#include "src/tolmtypes/task/stored.h"
#include "src/transfer/fixture_test.h"

namespace tolm::transfer {
namespace {

using ::testing::HasSubstr;

class CancelRegistry : public testing::StorageTest {};

TEST_F(CancelRegistry, ClosingCancelsOnlyTheLatestHandleOfATask) {
  TaskCancelRegistry registry;
  auto [first, cancelFirst] = registry.RetrieveCancelFuncFromContext(ctx, "t1");
  auto [second, cancelSecond] = registry.RetrieveCancelFuncFromContext(ctx, "t1");
  auto [other, cancelOther] = registry.RetrieveCancelFuncFromContext(ctx, "t2");
  registry.CloseTaskByTaskID(ctx, "t1");
  EXPECT_TRUE(second.done());
  // Registering t1 again replaced the first handle without calling it, so closing the id reaches
  // the second context only.
  EXPECT_FALSE(first.done());
  EXPECT_FALSE(other.done());
  EXPECT_FALSE(registry.has("t1"));
  EXPECT_TRUE(registry.has("t2"));
  registry.CloseTaskByTaskID(ctx, "t1");  // nothing left: logged only
  EXPECT_THAT(logs.text(), HasSubstr("cannot find taskID t1"));
  // These two contexts are still live at this point and are ended through their own cancel
  // functions.
  cancelFirst();
  cancelOther();
}

TEST_F(CancelRegistry, ReleasingAContextLeavesALaterHandleOfTheTask) {
  TaskCancelRegistry registry;
  // The task's creation registers, then the queue starts the task before the creation ends.
  auto [creation, cancelCreation] = registry.RetrieveCancelFuncFromContext(ctx, "t1");
  auto [run, cancelRun] = registry.RetrieveCancelFuncFromContext(ctx, "t1");
  // The creation carries serial 1 while the map now holds the run's serial 2, so this release must
  // do nothing.
  registry.ReleaseTaskContext(ctx, "t1", creation);
  EXPECT_FALSE(run.done()) << "the creation's end cancelled the run";
  EXPECT_TRUE(registry.has("t1"));
  // The run's own release, and one for a context the registry never handed out.
  registry.ReleaseTaskContext(ctx, "t1", ctx);
  EXPECT_TRUE(registry.has("t1"));
  registry.ReleaseTaskContext(ctx, "t1", run);
  EXPECT_TRUE(run.done());
  EXPECT_FALSE(registry.has("t1"));
  cancelCreation();
  cancelRun();
}

TEST_F(CancelRegistry, PausingARunningTaskStoresItPendingThenCancelsIt) {
  task::installLocalKey(std::vector<uint8_t>(32, 1));
  // The store has to be open before the pause, because PauseTask writes the task to it.
  localdb::InitLocalDB((data.path() / "db").string());
  localdb::resetTasksForTesting();
  TaskCancelRegistry registry;
  auto [run, cancel] = registry.RetrieveCancelFuncFromContext(ctx, "t1");
  task::TaskDesc t;
  t.TaskId = "t1";
  t.Type = std::string(task::TaskTypeFileUpload);
  t.Status = std::string(task::TaskStatusInProgress);
  // Starting from a non-empty reason makes the empty one below prove that the pause cleared it.
  t.FailReason = std::string(task::FailReasonRetriable);
  task::TaskDesc paused = registry.PauseTask(ctx, t);
  EXPECT_EQ(paused.Status, "PENDING");
  EXPECT_EQ(paused.FailReason, "");
  EXPECT_TRUE(run.done());
  EXPECT_FALSE(registry.has("t1"));
  auto stored = localdb::GetTask("t1");
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->Status, "PENDING");
  EXPECT_THAT(logs.text(), HasSubstr("pausing taskID: t1"));

  task::TaskDesc unknown = t;
  unknown.TaskId = "t9";
  // Without a handle the task must come back untouched, still IN_PROGRESS and RETRIABLE.
  EXPECT_EQ(registry.PauseTask(ctx, unknown), unknown);
  // The lookup gives a task with an empty id, which shows that the pause stored nothing under t9.
  EXPECT_EQ(localdb::GetTask("t9")->TaskId, "");
  cancel();
}

}  // namespace
}  // namespace tolm::transfer
