// Runs one of the DHT's coroutines for a plain thread and waits for its result. The coroutine is
// cancelled (its pending operations aborted) when the Context is cancelled or reaches its
// deadline, and the Context's error is returned. Never call from a thread that runs `ex`'s
// io_context: it would wait on itself.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/asio/asio.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace kad {

template <typename T>
using Task = asio::awaitable<T>;

inline const base::Error ErrAborted = base::Error::sentinel("dht operation aborted");

namespace detail {
template <typename T>
struct BlockingState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<T>> result;
  asio::cancellation_signal sig;
  bool finished = false;  // touched only on the executor (a strand)
};
}  // namespace detail

// `ex` must be a strand: the completion and the cancellation both run there.
template <typename T>
base::Result<T> runBlocking(const base::Context& ctx, asio::any_io_executor ex, Task<base::Result<T>> task) {
  if (auto e = ctx.err()) return std::unexpected(*e);
  auto st = std::make_shared<detail::BlockingState<T>>();
  asio::co_spawn(ex, std::move(task),
                 asio::bind_cancellation_slot(st->sig.slot(), [st](std::exception_ptr ep, base::Result<T> r) {
                   st->finished = true;
                   std::lock_guard l(st->mu);
                   if (ep) {
                     st->result = std::unexpected(ErrAborted);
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
  base::Result<T> r = std::move(*st->result);
  if (!r && ctx.err()) return std::unexpected(*ctx.err());
  return r;
}

}  // namespace kad
