// The pin queue: content ids of received blocks waiting to be pinned, in arrival order, with
// its enqueue and dequeue counts. A bounded queue: EnqueueCid waits while it is full.
//
// Every change feeds the core counters "queue_enqueue_count" / "queue_dequeue_count" and the
// gauge "queue_size" under the queue name "cid_to_pin". Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "lib/base/context.h"

namespace tolm::p2p::intake {

class CidToPinHandler {
 public:
  explicit CidToPinHandler(size_t capacity);

  // Puts `cid` at the end, waiting while the queue is full. False (nothing queued) when `ctx` is
  // done first.
  bool EnqueueCid(const base::Context& ctx, std::string cid);
  // The next id, waiting while the queue is empty; nothing when `ctx` is done first.
  std::optional<std::string> DequeueCid(const base::Context& ctx);

  size_t Len() const;
  size_t capacity() const { return capacity_; }
  uint64_t enqueueCount() const { return enqueued_.load(); }
  uint64_t dequeueCount() const { return dequeued_.load(); }

 private:
  void notifyAll();

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;  // guarded by mu_
  std::atomic<uint64_t> enqueued_{0};
  std::atomic<uint64_t> dequeued_{0};
};

}  // namespace tolm::p2p::intake
