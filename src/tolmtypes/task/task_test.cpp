/*
 * Checks the step order and percents with their printed warnings, the texts of the shared error
 * values, and the copying of a working state whose lock is held. Standard output is captured
 * around the step calls because the warnings are part of what is tested.
 */
#include "src/tolmtypes/task/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolm::task {
namespace {

TEST(TaskSteps, IsBeforeStepFollowsTheUploadOrder) {
  struct Case {
    std::string_view step, other;
    bool before;
  };
  const Case cases[] = {
      {StepChunking, StepChunking, true},
      {StepSuccessful, StepChunking, false},
      {StepChunking, StepSuccessful, true},
      {StepStartUploadPoller, StepPrepareFileDag, true},
      {StepAsyncMutableUp, StepMutableRecord, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + std::string(c.other));
    testing::internal::CaptureStdout();
    EXPECT_EQ(IsBeforeStep(c.step, c.other), c.before);
    // An unknown step also answers true, so only the empty output proves that both steps were
    // found in the table.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
}

TEST(TaskSteps, UnknownStepsWarnAndAnswerTrue) {
  testing::internal::CaptureStdout();
  EXPECT_TRUE(IsBeforeStep("", StepChunking));
  // One unknown side is enough: SUCCESSFUL has the highest order, yet the answer is still true.
  EXPECT_TRUE(IsBeforeStep(StepSuccessful, ""));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "warning (please fix this)! Step progress not implemented for either  or CHUNKING\n"
            "warning (please fix this)! Step progress not implemented for either SUCCESSFUL or \n");
}

TEST(TaskSteps, Progress) {
  struct Case {
    std::string_view step;
    int64_t progress;
  };
  const Case cases[] = {{StepPrepareFileDag, 1}, {StepChunking, 2},     {StepChunkUpload, 3},
                        {StepMutableRecord, 98}, {StepAsyncMutableUp, 99}, {StepSuccessful, 100}};
  for (const auto& c : cases) EXPECT_EQ(TaskStepToProgress(c.step), c.progress) << c.step;

  // The first step is known but has no percent, the second is not in the table; both must warn and
  // give 0.
  testing::internal::CaptureStdout();
  EXPECT_EQ(TaskStepToProgress(StepStartUploadPoller), 0);
  EXPECT_EQ(TaskStepToProgress(""), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "warning (please fix this)! Step progress not implemented for START_UPLOADPOLLER\n"
            "warning (please fix this)! Step progress not implemented for \n");
}

TEST(TaskErrors, SharedValuesCarryTheirCodes) {
  EXPECT_EQ(ErrNotEnoughPeers.text(), "not_enough_peers");
  EXPECT_EQ(ErrTooManyRetries.text(), "too_many_retries");
  // Wrapping adds context but must keep the identity that callers test with is().
  auto wrapped = ErrFileError.wrap("upload");
  EXPECT_TRUE(wrapped.is(ErrFileError));
  EXPECT_FALSE(wrapped.is(ErrNotEnoughSpace));
}

TEST(TaskMetadata, CopiesGetTheirOwnLock) {
  FileUploadOrUpdateMetadata m;
  m.FileMid = "abc";
  m.LockMutableRecordsMutex();
  FileUploadOrUpdateMetadata copy = m;  // must not deadlock nor share the held lock
  EXPECT_TRUE(copy.mutableRecordsMutex.mu.try_lock());
  copy.mutableRecordsMutex.mu.unlock();
  m.UnlockMutableRecordsMutex();
  // The lock's own comparison is always true, so equality here depends on the stored fields alone.
  EXPECT_EQ(copy, m);
}

}  // namespace
}  // namespace tolm::task
