// The pin queue: content ids of blocks received from other agents, written to the temporary
// block directory and waiting for a pin worker to add them to the content node.
//
// `CidToPinHandler` is a bounded first-in-first-out queue for any number of producers and
// consumers, with an enqueue and a dequeue count (atomic, read without a lock). Each operation
// also feeds the core instruments "queue_enqueue_count", "queue_dequeue_count" and "queue_size"
// under the queue name "cid_to_pin". The process-wide queue `CidToPin` does not exist until the
// control plane makes it (MakeCidToPin); nothing in the agent closes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "lib/base/context.h"

namespace tolm::metrics {

inline constexpr size_t kCidToPinCapacity = 8192;

class CidToPinHandler {
 public:
  explicit CidToPinHandler(size_t capacity);

  // Counts the id (enqueue count, "queue_enqueue_count"), sets "queue_size" to the length before
  // it is added, then appends it, waiting while the queue is full. Once the queue is closed the
  // id is dropped instead of appended.
  void EnqueueCid(std::string cid);
  // The same, giving up (nothing queued, false) when `ctx` is done first or the queue is closed.
  bool EnqueueCid(const base::Context& ctx, std::string cid);
  // Waits for an id and returns it with true, counting it (dequeue count, "queue_dequeue_count")
  // and setting "queue_size" to the length left. A closed and empty queue returns ("", false) at
  // once, counting nothing; so does the context-taking form when `ctx` is done first.
  std::pair<std::string, bool> DequeueCid();
  std::pair<std::string, bool> DequeueCid(const base::Context& ctx);

  // Wakes every waiter: producers drop their ids, consumers drain what is left and then get false.
  void Close();

  size_t Length() const { return length_.load(); }
  size_t Capacity() const { return capacity_; }
  uint64_t EnqueueCount() const { return enqueueCount_.load(); }
  uint64_t DequeueCount() const { return dequeueCount_.load(); }

 private:
  std::pair<std::string, bool> take(std::unique_lock<std::mutex>& lock);

  const size_t capacity_;
  std::atomic<uint64_t> enqueueCount_{0};
  std::atomic<uint64_t> dequeueCount_{0};
  std::atomic<size_t> length_{0};  // queue_.size(), for readers without the lock
  std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<std::string> queue_;  // guarded by mu_
  bool closed_ = false;            // guarded by mu_
};

// The process-wide queue; null until MakeCidToPin.
std::shared_ptr<CidToPinHandler> CidToPin();
// Makes the process-wide queue anew (both counts at 0) and returns it. A queue made earlier
// stays valid for those who hold it.
std::shared_ptr<CidToPinHandler> MakeCidToPin(size_t capacity = kCidToPinCapacity);
// Tests: no queue again.
void resetCidToPinForTesting();

}  // namespace tolm::metrics
