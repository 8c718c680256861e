// Awaiting a coroutine that runs on another executor, with the awaiting coroutine's cancellation
// forwarded to it.
//
// `co_await asio::co_spawn(ex, task, asio::use_awaitable)` forwards cancellation through a handler
// that Boost 1.81 frees when the task completes, while a cancellation it has already posted to `ex`
// may still be queued there: a use-after-free when a task ends just as it is cancelled. runOn()
// forwards through a signal owned by state that every queued cancellation keeps alive, and drops a
// cancellation that arrives after the task finished.
#pragma once

#include <exception>
#include <memory>
#include <optional>

#include "lib/asio/asio.h"

namespace asio_util {

namespace detail {
struct RunOnState {
  asio::cancellation_signal sig;
  bool finished = false;  // touched only on the task's executor
};

template <typename T>
asio::awaitable<T> finishing(std::shared_ptr<RunOnState> st, asio::awaitable<T> task) {
  try {
    T r = co_await std::move(task);
    st->finished = true;
    co_return r;
  } catch (...) {
    st->finished = true;
    throw;
  }
}
}  // namespace detail

// Runs `task` on `ex` (a strand, so the task and its cancellation are serialised) and returns its
// result to the awaiting coroutine.
template <typename T>
asio::awaitable<T> runOn(asio::any_io_executor ex, asio::awaitable<T> task) {
  auto st = std::make_shared<detail::RunOnState>();
  auto cs = co_await asio::this_coro::cancellation_state;
  auto slot = cs.slot();
  if (slot.is_connected()) {
    slot.assign([st, ex](asio::cancellation_type type) {
      asio::post(ex, [st, type] {
        if (!st->finished) st->sig.emit(type);
      });
    });
  }
  std::exception_ptr failed;
  std::optional<T> r;
  try {
    r.emplace(co_await asio::co_spawn(ex, detail::finishing<T>(st, std::move(task)),
                                      asio::bind_cancellation_slot(st->sig.slot(), asio::use_awaitable)));
  } catch (...) {
    failed = std::current_exception();
  }
  if (slot.is_connected()) slot.clear();
  if (failed) std::rethrow_exception(failed);
  co_return std::move(*r);
}

}  // namespace asio_util
