/*
 * Hands content ids from producers to consumers through a bounded queue under one mutex, with one
 * condition variable for room and one for ids. Enqueuing counts first, waits for room and appends;
 * the dequeue forms differ in their wait and share one removal step. Closing is final and wakes
 * both sides. A second mutex guards the pointer to the process-wide queue.
 */
#include "src/metrics/pin_queue.h"

#include <chrono>

#include "src/metrics/instruments.h"

namespace tolm::metrics {
namespace {

constexpr std::string_view kQueueName = "cid_to_pin";

std::mutex gQueueMu;
// The pointer is allocated once and not deleted, so it stays usable while other static objects are
// destroyed.
std::shared_ptr<CidToPinHandler>& queueRef() {  // guarded by gQueueMu
  static auto* q = new std::shared_ptr<CidToPinHandler>();
  return *q;
}

}  // namespace

// With a capacity of 0 the test for room could not succeed, and producers would wait until the
// queue is closed.
CidToPinHandler::CidToPinHandler(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

void CidToPinHandler::EnqueueCid(std::string cid) {
  enqueueCount_.fetch_add(1);
  CounterInc("queue_enqueue_count", {kQueueName});
  GaugeSet("queue_size", {kQueueName}, static_cast<double>(length_.load()));
  std::unique_lock lock(mu_);
  notFull_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
  if (closed_) return;
  queue_.push_back(std::move(cid));
  length_.store(queue_.size());
  lock.unlock();
  notEmpty_.notify_one();
}

bool CidToPinHandler::EnqueueCid(const base::Context& ctx, std::string cid) {
  enqueueCount_.fetch_add(1);
  CounterInc("queue_enqueue_count", {kQueueName});
  GaugeSet("queue_size", {kQueueName}, static_cast<double>(length_.load()));
  // As in the dequeue: the context is looked at between short waits.
  std::unique_lock lock(mu_);
  // The wait returns false after 50 ms without room, so a finished context is noticed within about
  // that time. If there is room, the id is queued without looking at the context.
  while (!notFull_.wait_for(lock, std::chrono::milliseconds(50), [&] { return closed_ || queue_.size() < capacity_; })) {
    if (ctx.done()) return false;
  }
  if (closed_) return false;
  queue_.push_back(std::move(cid));
  length_.store(queue_.size());
  lock.unlock();
  notEmpty_.notify_one();
  return true;
}

// Needs the lock held. When an id is taken the lock is released here, before the notification and
// the instruments; when the queue is empty it stays with the caller.
std::pair<std::string, bool> CidToPinHandler::take(std::unique_lock<std::mutex>& lock) {
  if (queue_.empty()) return {"", false};
  std::string cid = std::move(queue_.front());
  queue_.pop_front();
  const size_t left = queue_.size();
  length_.store(left);
  lock.unlock();
  notFull_.notify_one();
  dequeueCount_.fetch_add(1);
  CounterInc("queue_dequeue_count", {kQueueName});
  GaugeSet("queue_size", {kQueueName}, static_cast<double>(left));
  return {std::move(cid), true};
}

std::pair<std::string, bool> CidToPinHandler::DequeueCid() {
  std::unique_lock lock(mu_);
  notEmpty_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  return take(lock);
}

std::pair<std::string, bool> CidToPinHandler::DequeueCid(const base::Context& ctx) {
  // The context's end wakes the wait (under the lock, so it cannot fall between the check and the
  // wait): idle workers sleep instead of polling. The registration is released after the lock, as
  // its callback takes it.
  const base::DoneRegistration wake = ctx.onDone([this] {
    std::lock_guard guard(mu_);
    notEmpty_.notify_all();
  });
  std::unique_lock lock(mu_);
  // If the context is done but ids remain, one is still returned with true.
  notEmpty_.wait(lock, [&] { return closed_ || !queue_.empty() || ctx.done(); });
  return take(lock);
}

void CidToPinHandler::Close() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so a waiter cannot check the flag, miss the change and then sleep
    // through the notification.
    closed_ = true;
  }
  notFull_.notify_all();
  notEmpty_.notify_all();
}

std::shared_ptr<CidToPinHandler> CidToPin() {
  std::lock_guard lock(gQueueMu);
  return queueRef();
}

std::shared_ptr<CidToPinHandler> MakeCidToPin(size_t capacity) {
  auto q = std::make_shared<CidToPinHandler>(capacity);
  std::lock_guard lock(gQueueMu);
  queueRef() = q;
  return q;
}

void resetCidToPinForTesting() {
  std::lock_guard lock(gQueueMu);
  queueRef().reset();
}

}  // namespace tolm::metrics
