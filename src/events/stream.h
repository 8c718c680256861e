// The task-event stream: every time a task is saved, removed or changes state, one JSON line
// describing it goes to every local client connected to the event socket. Clients only read.
//
// Lines pass through a queue of 20; `Send` blocks while 20 lines wait. One broadcaster writes
// each line to every client in order of acceptance; a client whose write fails, or does not
// finish within the write bound, is closed and dropped. Lines sent while no client is connected
// are dropped. All members are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/tolmtypes/task/task.h"

namespace tolm::events {

inline constexpr std::string_view DefaultEventSocketPath = "/tmp/tolm-agent-events.sock";
inline constexpr size_t QueueCapacity = 20;

inline const base::Error ErrUnableToParseTaskData = base::Error::sentinel("unable to parse task data");

// The path of the event socket: TOLM_EVENTS_SOCKET when set and not empty, else the default.
std::string eventSocketPath();

// Listens on the event socket at `path` with mode 0600 (base::listenUnixSocket: a socket left
// there is replaced, any other file is an error). Returns the listening descriptor.
base::Result<int> listenEventSocket(const std::string& path);

// The content of one line.
struct TaskEvent {
  std::string Id;
  std::string Type;
  int64_t Progress = 0;
  std::string Status;
  std::optional<std::vector<std::pair<std::string, std::string>>> JsonMetadata;  // sorted by name; null when absent
  std::string FailReason;
  std::string ErrorMessage;
  std::string ResultMid;
  task::TaskTimeStamps Timestamps;  // a copy of the task's
  int64_t NbTentatives = 0;
};

// The event of `task`. "JsonMetadata" holds the members of a JSON object `Payload` (texts as
// they are, other values as the empty text), else null; "ResultMid" the working state's FileMid.
TaskEvent TaskDescToTaskEvent(const task::TaskDesc& task);

// The JSON line (with its line feed) of `task`: "Id", "Type", "Progress", "Status",
// "JsonMetadata", "FailReason", "ErrorMessage", "ResultMid", "Timestamps", "NbTentatives".
base::Result<std::string> encodeTaskEvent(const task::TaskDesc& task);

class EventStream {
 public:
  struct Options {
    // How long one write to one client may block before the client counts as failed.
    std::chrono::milliseconds writeBound = std::chrono::seconds(5);
  };
  EventStream() : EventStream(Options{}) {}
  explicit EventStream(Options options) : options_(options) {}
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Runs the broadcaster and, when `listenerFd` >= 0, accepts clients on it, until `ctx` is done.
  // Takes ownership of `listenerFd`. Afterwards every client is closed and later lines dropped.
  void run(const base::Context& ctx, int listenerFd);

  // Encodes and queues `task`, waiting while the queue is full. Fails "unable to parse task data"
  // when the task cannot be encoded (nothing is queued).
  base::Result<void> send(const task::TaskDesc& task);
  // Queues an already encoded line.
  void sendLine(std::string line);

  // Number of connected clients (for tests and the benchmark).
  size_t clientCount();
  // Number of lines waiting in the queue.
  size_t queued();

  void setWriteBoundForTesting(std::chrono::milliseconds bound);

 private:
  void broadcast(const base::Context& ctx);
  bool writeAll(int fd, const std::string& line);

  Options options_;

  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::deque<std::string> queue_;  // guarded by queueMu_
  bool stopped_ = false;           // guarded by queueMu_

  std::mutex clientsMu_;
  std::vector<int> clients_;  // guarded by clientsMu_, in order of acceptance
};

// The process-wide stream.
EventStream& stream();

// Sends `task` on the process-wide stream.
base::Result<void> Send(const task::TaskDesc& task);

// Runs the process-wide stream on `listenerFd` until `ctx` is done (for the daemon: never).
void Initialize(const base::Context& ctx, int listenerFd);

}  // namespace tolm::events
