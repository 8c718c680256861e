// The blocking face over the stack's coroutines, for the agent's own threads: runs a coroutine on
// an executor and waits for its result, ending it early when the Context is cancelled or passes
// its deadline (the coroutine's pending operation is cancelled and the Context's error returned).
// Never call from a thread of the io_context that runs `ex` (it would wait on itself).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/base/context.h"
#include "lib/libp2p/core/conn.h"

namespace p2p {

namespace detail {
template <typename T>
struct BlockingState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<T>> result;
  asio::cancellation_signal sig;
  bool finished = false;  // touched only on the executor (a strand)
};
}  // namespace detail

// `ex` must be a strand (or a single-threaded executor): the completion and the cancellation
// both run there.
template <typename T>
Result<T> runBlocking(const base::Context& ctx, asio::any_io_executor ex, Task<Result<T>> task) {
  if (auto e = ctx.err()) return std::unexpected(*e);
  auto st = std::make_shared<detail::BlockingState<T>>();
  asio::co_spawn(ex, std::move(task),
                 asio::bind_cancellation_slot(st->sig.slot(), [st](std::exception_ptr ep, Result<T> r) {
                   st->finished = true;
                   st->sig.slot().clear();
                   std::lock_guard l(st->mu);
                   if (ep) {
                     st->result = std::unexpected(ErrCanceled);
                   } else {
                     st->result = std::move(r);
                   }
                   st->cv.notify_all();
                 }));
  auto reg = ctx.onDone([st, ex] {
    asio::post(ex, [st] {
      if (!st->finished) st->sig.emit(asio::cancellation_type::terminal);
    });
  });
  std::unique_lock l(st->mu);
  st->cv.wait(l, [&] { return st->result.has_value(); });
  Result<T> r = std::move(*st->result);
  if (!r && ctx.err() && (r.error().is(ErrCanceled) || r.error().is(ErrClosed) || r.error().is(ErrReset))) {
    return std::unexpected(*ctx.err());
  }
  return r;
}

}  // namespace p2p
