#include "src/events/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/base/unix_socket.h"

namespace tolm::events {
namespace {

base::Logger& log() { return base::logger("agent:eventStream"); }

// Go's JSON encoder writes these three as escapes, so that a line is safe inside HTML.
std::string escapeHtml(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string eventSocketPath() {
  const char* v = std::getenv("TOLM_EVENTS_SOCKET");
  if (v && *v) return v;
  return std::string(DefaultEventSocketPath);
}

base::Result<int> listenEventSocket(const std::string& path) { return base::listenUnixSocket(path); }

TaskEvent TaskDescToTaskEvent(const task::TaskDesc& t) {
  TaskEvent e;
  e.Id = t.TaskId;
  e.Type = t.Type;
  e.Progress = t.Progress;
  e.Status = t.Status;
  if (!t.Payload.empty()) {
    auto parsed = nlohmann::json::parse(t.Payload, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
      std::vector<std::pair<std::string, std::string>> members;
      for (auto it = parsed.begin(); it != parsed.end(); ++it) {  // nlohmann objects iterate sorted
        members.emplace_back(it.key(), it.value().is_string() ? it.value().get<std::string>() : std::string());
      }
      e.JsonMetadata = std::move(members);
    }
  }
  e.FailReason = t.FailReason;
  e.ErrorMessage = t.ErrorMessage;
  if (t.Type == task::TaskTypeFileUpload || t.Type == task::TaskTypeFileUpdate) {
    if (const auto* m = t.uploadMetadata()) {
      e.ResultMid = m->FileMid;
    } else {
      log().error("task.Metadata FileUploadOrUpdateMetadata conversion failed");
    }
  }
  e.Timestamps = t.TimeStamps;
  e.NbTentatives = t.NbTentatives;
  return e;
}

base::Result<std::string> encodeTaskEvent(const task::TaskDesc& task) {
  TaskEvent e = TaskDescToTaskEvent(task);
  nlohmann::ordered_json j;
  j["Id"] = e.Id;
  j["Type"] = e.Type;
  j["Progress"] = e.Progress;
  j["Status"] = e.Status;
  if (e.JsonMetadata) {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    for (const auto& [k, v] : *e.JsonMetadata) m[k] = v;
    j["JsonMetadata"] = std::move(m);
  } else {
    j["JsonMetadata"] = nullptr;
  }
  j["FailReason"] = e.FailReason;
  j["ErrorMessage"] = e.ErrorMessage;
  j["ResultMid"] = e.ResultMid;
  nlohmann::ordered_json executions = nlohmann::ordered_json::array();
  for (const auto& x : e.Timestamps.Executions) {
    nlohmann::ordered_json one;
    one["Started"] = x.Started;
    one["Stopped"] = x.Stopped;
    one["Succeeded"] = x.Succeeded;
    one["Failed"] = x.Failed;
    executions.push_back(std::move(one));
  }
  nlohmann::ordered_json ts;
  ts["Submitted"] = e.Timestamps.Submitted;
  ts["Executions"] = std::move(executions);
  j["Timestamps"] = std::move(ts);
  j["NbTentatives"] = e.NbTentatives;
  try {
    std::string line = escapeHtml(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    line.push_back('\n');
    return line;
  } catch (const std::exception&) {
    return std::unexpected(ErrUnableToParseTaskData);
  }
}

EventStream::~EventStream() {
  std::lock_guard lock(clientsMu_);
  for (int fd : clients_) ::close(fd);
  clients_.clear();
}

base::Result<void> EventStream::send(const task::TaskDesc& task) {
  auto line = encodeTaskEvent(task);
  if (!line) return base::fail(ErrUnableToParseTaskData);
  log().debugf("%s", std::string_view(*line).substr(0, line->size() - 1));
  sendLine(std::move(*line));
  return base::ok();
}

void EventStream::sendLine(std::string line) {
  std::unique_lock lock(queueMu_);
  queueCv_.wait(lock, [&] { return stopped_ || queue_.size() < QueueCapacity; });
  if (stopped_) return;
  queue_.push_back(std::move(line));
  queueCv_.notify_all();
}

size_t EventStream::clientCount() {
  std::lock_guard lock(clientsMu_);
  return clients_.size();
}

size_t EventStream::queued() {
  std::lock_guard lock(queueMu_);
  return queue_.size();
}

void EventStream::setWriteBoundForTesting(std::chrono::milliseconds bound) {
  std::lock_guard lock(queueMu_);
  options_.writeBound = bound;
}

bool EventStream::writeAll(int fd, const std::string& line) {
  std::chrono::milliseconds bound;
  {
    std::lock_guard lock(queueMu_);
    bound = options_.writeBound;
  }
  auto deadline = std::chrono::steady_clock::now() + bound;
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno != EINTR) return false;
      if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
      continue;
    }
    return false;
  }
  return true;
}

void EventStream::broadcast(const base::Context& ctx) {
  auto reg = ctx.onDone([this] {
    std::lock_guard lock(queueMu_);
    queueCv_.notify_all();
  });
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(queueMu_);
      queueCv_.wait(lock, [&] { return !queue_.empty() || ctx.done(); });
      if (ctx.done()) return;
      line = std::move(queue_.front());
      queue_.pop_front();
      queueCv_.notify_all();
    }
    std::vector<int> clients;
    {
      std::lock_guard lock(clientsMu_);
      clients = clients_;
    }
    std::vector<int> failed;
    for (int fd : clients) {
      if (!writeAll(fd, line)) {
        ::close(fd);
        failed.push_back(fd);
      }
    }
    if (!failed.empty()) {
      std::lock_guard lock(clientsMu_);
      std::erase_if(clients_, [&](int fd) { return std::find(failed.begin(), failed.end(), fd) != failed.end(); });
    }
  }
}

void EventStream::run(const base::Context& ctx, int listenerFd) {
  {
    std::lock_guard lock(queueMu_);
    stopped_ = false;
  }
  std::jthread broadcaster([this, ctx] { broadcast(ctx); });
  if (listenerFd >= 0) {
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto reg = ctx.onDone([wake] {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake, &one, sizeof(one));
    });
    while (!ctx.done()) {
      pollfd fds[2] = {{listenerFd, POLLIN, 0}, {wake, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        log().error("Event socket listening error: ", std::string(std::strerror(errno)));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if (fds[1].revents) break;
      if (!(fds[0].revents & POLLIN)) continue;
      int client = ::accept4(listenerFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        log().error("Event socket listening error: ", std::string(std::strerror(errno)));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      std::lock_guard lock(clientsMu_);
      clients_.push_back(client);
    }
    reg.reset();
    ::close(wake);
    ::close(listenerFd);
  }
  broadcaster.join();
  {
    std::lock_guard lock(queueMu_);
    stopped_ = true;
    queue_.clear();
    queueCv_.notify_all();
  }
  std::lock_guard lock(clientsMu_);
  for (int fd : clients_) ::close(fd);
  clients_.clear();
}

EventStream& stream() {
  static EventStream* s = new EventStream();  // lives for the process
  return *s;
}

base::Result<void> Send(const task::TaskDesc& task) { return stream().send(task); }

void Initialize(const base::Context& ctx, int listenerFd) { stream().run(ctx, listenerFd); }

}  // namespace tolm::events
