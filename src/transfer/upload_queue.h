// A bounded queue between the activities of one upload (chunk hand-over, block jobs, feedback,
// the stealing backlog), with the three outcomes a channel has: an item, nothing yet, closed.
//
// push waits while the queue is full and fails once it is closed (or the context is done);
// items queued before close() can still be taken. Waits watch the context every few
// milliseconds, so a cancelled upload never stays parked here. Capacity 0 is a hand-over: push
// returns once a taker has the item. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/base/context.h"

namespace tolm::transfer {

enum class PopStatus { Item, Empty, Closed, Done };

template <typename T>
class BlockingQueue {
 public:
  explicit BlockingQueue(size_t capacity) : capacity_(capacity) {}

  // False when closed before the item went in, or when `ctx` is done first.
  bool push(T item, const base::Context& ctx = base::Context::background()) {
    std::unique_lock lock(mu_);
    if (capacity_ == 0) {
      // Hand-over: wait for a taker, then leave the item to it.
      while (!closed_ && !ctx.done() && (waitingTakers_ <= items_.size())) cv_.wait_for(lock, kSlice);
      if (closed_ || ctx.done()) return false;
      items_.push_back(std::move(item));
      cv_.notify_all();
      return true;
    }
    while (!closed_ && !ctx.done() && items_.size() >= capacity_) cv_.wait_for(lock, kSlice);
    if (closed_ || ctx.done()) return false;
    items_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }

  // Never waits.
  PopStatus tryPop(T& out) {
    std::lock_guard lock(mu_);
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      cv_.notify_all();
      return PopStatus::Item;
    }
    return closed_ ? PopStatus::Closed : PopStatus::Empty;
  }
  // Takes the first item `wanted` accepts, leaving the others in order. Never waits; Empty when
  // none is accepted.
  template <typename Pred>
  PopStatus tryPopFirst(T& out, Pred wanted) {
    std::lock_guard lock(mu_);
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (!wanted(std::as_const(*it))) continue;
      out = std::move(*it);
      items_.erase(it);
      cv_.notify_all();
      return PopStatus::Item;
    }
    return closed_ && items_.empty() ? PopStatus::Closed : PopStatus::Empty;
  }

  // Waits for an item up to `timeout` (Empty when it passes), until closed and drained (Closed),
  // or until `ctx` is done (Done).
  PopStatus pop(T& out, const base::Context& ctx,
                std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
    const auto until = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
    std::unique_lock lock(mu_);
    ++waitingTakers_;
    cv_.notify_all();
    for (;;) {
      if (!items_.empty()) {
        out = std::move(items_.front());
        items_.pop_front();
        --waitingTakers_;
        cv_.notify_all();
        return PopStatus::Item;
      }
      if (closed_) break;
      if (ctx.done()) {
        --waitingTakers_;
        return PopStatus::Done;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) {
        --waitingTakers_;
        return PopStatus::Empty;
      }
      cv_.wait_for(lock, std::min<std::chrono::nanoseconds>(kSlice, until - now));
    }
    --waitingTakers_;
    return PopStatus::Closed;
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Closes and drops what is left (items that may refer back to the queue's owner).
  void closeAndClear() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      dropped.swap(items_);
      cv_.notify_all();
    }
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  static constexpr std::chrono::milliseconds kSlice{20};
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;     // guarded by mu_
  bool closed_ = false;     // guarded by mu_
  size_t waitingTakers_ = 0;   // guarded by mu_
};

}  // namespace tolm::transfer
