// A hand-over of one value at a time without a buffer: `put` returns only once a `take` has
// received the value, so the giver waits for the taker. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "lib/base/context.h"

namespace tolm::p2p {

template <typename T>
class Handover {
 public:
  // Hands `value` over, waiting until a taker has it. False (the value withdrawn) when `ctx` is
  // done first.
  bool put(const base::Context& ctx, T value) {
    auto wake = ctx.onDone([this] { notifyAll(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !slot_ || ctx.done(); });
    if (ctx.done()) return false;
    slot_ = std::move(value);
    const uint64_t mine = ++given_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= mine || ctx.done(); });
    if (taken_ >= mine) return true;
    slot_.reset();
    cv_.notify_all();
    return false;
  }

  // Takes the next value handed over; nothing when `ctx` is done first.
  std::optional<T> take(const base::Context& ctx) {
    auto wake = ctx.onDone([this] { notifyAll(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value() || ctx.done(); });
    if (!slot_) return std::nullopt;
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    taken_ = given_;
    cv_.notify_all();
    return out;
  }

 private:
  void notifyAll() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;  // guarded by mu_
  uint64_t given_ = 0;     // guarded by mu_: values put so far
  uint64_t taken_ = 0;     // guarded by mu_: the last value taken
};

}  // namespace tolm::p2p
