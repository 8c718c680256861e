/*
 * Ranks upload steps and gives their progress percent from one constant table that is searched by
 * exact text. An unknown step never stops the caller: it is reported on standard output and a
 * default is returned.
 */
#include "src/tolmtypes/task/task.h"

#include <cstdio>

namespace tolm::task {
namespace {

struct StepInfo {
  std::string_view step;
  int order;
  int64_t progress;  // -1: none
};

constexpr StepInfo kSteps[] = {
    {StepStartUploadPoller, 7, -1}, {StepPrepareFileDag, 8, 1},  {StepChunking, 9, 2},
    {StepChunkUpload, 10, 3},       {StepMutableRecord, 11, 98}, {StepAsyncMutableUp, 12, 99},
    {StepSuccessful, 13, 100},
};

const StepInfo* findStep(std::string_view step) {
  for (const auto& s : kSteps) {
    if (s.step == step) return &s;
  }
  return nullptr;
}

}  // namespace

bool IsBeforeStep(std::string_view step, std::string_view other) {
  const StepInfo* a = findStep(step);
  const StepInfo* b = findStep(other);
  if (!a || !b) {
    std::string line = "warning (please fix this)! Step progress not implemented for either ";
    line.append(step).append(" or ").append(other).append("\n");
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return true;
  }
  // Equal steps count as before: CHUNKING against itself is 9 >= 9, true, while SUCCESSFUL against
  // CHUNKING is 9 >= 13, false.
  return b->order >= a->order;
}

int64_t TaskStepToProgress(std::string_view step) {
  const StepInfo* s = findStep(step);
  // START_UPLOADPOLLER has an order but no percent, so it can be compared above yet gives 0 here.
  if (!s || s->progress < 0) {
    std::string line = "warning (please fix this)! Step progress not implemented for ";
    line.append(step).append("\n");
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  return s->progress;
}

}  // namespace tolm::task
