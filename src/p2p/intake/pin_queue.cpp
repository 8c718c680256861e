/*
 * A bounded FIFO in which producers and consumers wait on one condition variable under one mutex,
 * and a finished context wakes them too.
 */
#include "src/p2p/intake/pin_queue.h"

#include "src/p2p/storage/instruments.h"

namespace tolm::p2p::intake {

CidToPinHandler::CidToPinHandler(size_t capacity) : capacity_(capacity) {}

void CidToPinHandler::notifyAll() {
  // Taking mu_ keeps the wake-up from falling between a waiter's check of its condition and its
  // sleep, where it would be lost.
  std::lock_guard lock(mu_);
  changed_.notify_all();
}

bool CidToPinHandler::EnqueueCid(const base::Context& ctx, std::string cid) {
  enqueued_.fetch_add(1);
  storage::CounterInc("queue_enqueue_count", {"cid_to_pin"});
  storage::GaugeSet("queue_size", {"cid_to_pin"}, double(Len()));
  auto wake = ctx.onDone([this] { notifyAll(); });
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return queue_.size() < capacity_ || ctx.done(); });
  // Tests space, not ctx: if a slot is free the id is queued even when ctx is done.
  if (queue_.size() >= capacity_) return false;
  queue_.push_back(std::move(cid));
  changed_.notify_all();
  return true;
}

std::optional<std::string> CidToPinHandler::DequeueCid(const base::Context& ctx) {
  auto wake = ctx.onDone([this] { notifyAll(); });
  std::string cid;
  size_t len = 0;
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !queue_.empty() || ctx.done(); });
    // A done ctx still drains: with two ids left, two calls return them and the third returns
    // nothing.
    if (queue_.empty()) return std::nullopt;
    cid = std::move(queue_.front());
    queue_.pop_front();
    len = queue_.size();
    changed_.notify_all();
  }
  dequeued_.fetch_add(1);
  storage::CounterInc("queue_dequeue_count", {"cid_to_pin"});
  storage::GaugeSet("queue_size", {"cid_to_pin"}, double(len));
  return cid;
}

size_t CidToPinHandler::Len() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace tolm::p2p::intake
