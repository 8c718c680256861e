// The transfer engine's side of the task queue: UploadPollerHandler prepares a new upload task
// and runs a queued one to its end (job built or restored from its checkpoint, file DAG prepared,
// chunks, records, parent), turning the outcome into the task's status, fail reason and error
// code. Installed as the queue's TaskManager at start-up. Holds no state; thread-safe.
//
// Outcomes: success "SUCCESSFUL" (checkpoint and temporary blocks removed); a peer shortage at
// build or preparation "FAILED"/"RETRIABLE"/"not_enough_peers"; a file too large or no room left
// "FAILED"/"TOO_MANY_RETRIES"; any other build or preparation failure, or a failed bulk record
// write, "FAILED"/"NOT_RETRIABLE" (checkpoint removed); a chunk that failed six times
// "FAILED"/"RETRIABLE" naming the chunk's last error (failureCode: "not_enough_peers" for a peer
// shortage), never the cancellation that follows it; a user cancel "CANCELED"/"USER_CANCEL"/
// "user_context_cancellation"; a pause leaves the task as the pause stored it ("PENDING"); any
// other run failure "FAILED"/"RETRIABLE" with the error's text. Kept checkpoints are resumed.
#pragma once

#include <memory>

#include "src/tasks/services.h"
#include "src/tolmtypes/task/task.h"

namespace tolm::transfer {

class UploadPollerHandler final : public tasks::TaskManagerInterface {
 public:
  base::Result<void> ExecuteTask(const base::Context& ctx, task::TaskDesc task) override;
  base::Result<void> PrepareTask(const base::Context& ctx, task::TaskDesc task, std::span<const uint8_t> thumbnail,
                                 std::span<const uint8_t> readKey) override;
};

// Sets the last execution's failure time (logs when there is none), the status, fail reason and
// code, and stores the task; a storage error is ignored.
void failTask(const base::Context& ctx, task::TaskDesc& task, std::string_view reason, std::string_view message);
void cancelTask(const base::Context& ctx, task::TaskDesc& task, std::string_view reason, std::string_view message);

}  // namespace tolm::transfer
