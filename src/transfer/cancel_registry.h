// The cancel handles of the upload tasks being prepared or run: the cancel function of each
// task's context, by task id. The task queue registers a handle when it creates or runs a task;
// the cancel route, a chunk worker that gives up, the end of a run and the queue's pause close
// it. Every operation takes the registry's lock exclusively and calls a cancel function while
// holding it (cancel functions only mark contexts done and never block). Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "lib/base/context.h"
#include "src/tasks/services.h"
#include "src/tolmtypes/task/task.h"

namespace tolm::transfer {

class TaskCancelRegistry final : public tasks::TaskCancelRegistryInterface {
 public:
  // A cancellable child of `ctx`; its cancel function replaces any registered under `taskId`.
  std::pair<base::Context, base::CancelFunc> RetrieveCancelFuncFromContext(const base::Context& ctx,
                                                                          const std::string& taskId) override;
  // Calls and removes the task's cancel function; an id without one is logged at Debug
  // ("cannot find taskID ") and nothing else happens.
  void CloseTaskByTaskID(const base::Context& ctx, const std::string& taskId) override;
  // The same for the handle registered with `taskCtx` only; another one under the id stays.
  void ReleaseTaskContext(const base::Context& ctx, const std::string& taskId, const base::Context& taskCtx) override;
  // For a registered task: "PENDING" with no fail reason, saved with AddOrUpdateTask (a failure
  // to save is ignored), then its run cancelled and its handle removed. Otherwise the task is
  // returned unchanged.
  task::TaskDesc PauseTask(const base::Context& ctx, task::TaskDesc task) override;

  // Whether a handle is registered under the id.
  bool has(const std::string& taskId) const;

 private:
  struct Handle {
    uint64_t serial = 0;  // also a value of the context handed out, to tell registrations apart
    base::CancelFunc cancel;
  };
  mutable std::shared_mutex mu_;
  std::map<std::string, Handle> cancels_;  // guarded by mu_
  uint64_t lastSerial_ = 0;                // guarded by mu_
};

// The package's registry, made empty at first use and kept for the life of the process.
std::shared_ptr<TaskCancelRegistry> taskCancelRegistry();

}  // namespace tolm::transfer
