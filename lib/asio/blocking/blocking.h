// Runs a coroutine for a plain thread and waits for its result, ending it early when the Context
// is cancelled or passes its deadline: the coroutine's pending operations are cancelled (terminal
// cancellation) and the Context's error is returned in place of the error the coroutine ends
// with. The subsystems over Boost.Asio (the DHT, the libp2p stack) wrap this with their own abort
// error and rule for which errors the Context's error replaces. Never call from a thread of the
// io_context that runs `ex`: it would wait on itself.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/asio/asio.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace blocking {

struct Options {
  // Returned when the coroutine ends by an exception (an aborted operation that threw).
  base::Error aborted;
  // Once the Context is done, which of the coroutine's errors its error replaces; null: all of them.
  bool (*replacedByContext)(const base::Error&) = nullptr;
};

namespace detail {
template <typename T>
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<T>> result;
  asio::cancellation_signal sig;
  bool finished = false;  // touched only on the executor (a strand)
};
}  // namespace detail

// `ex` must be a strand (or a single-threaded executor): the completion and the cancellation
// both run there.
template <typename T>
base::Result<T> runBlocking(const base::Context& ctx, asio::any_io_executor ex, asio::awaitable<base::Result<T>> task,
                            const Options& opts) {
  if (auto e = ctx.err()) return std::unexpected(*e);
  auto st = std::make_shared<detail::State<T>>();
  asio::co_spawn(ex, std::move(task),
                 asio::bind_cancellation_slot(st->sig.slot(), [st, aborted = opts.aborted](std::exception_ptr ep,
                                                                                            base::Result<T> r) {
                   st->finished = true;
                   st->sig.slot().clear();
                   std::lock_guard l(st->mu);
                   if (ep) {
                     st->result = std::unexpected(aborted);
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
  if (!r && ctx.err() && (!opts.replacedByContext || opts.replacedByContext(r.error()))) {
    return std::unexpected(*ctx.err());
  }
  return r;
}

}  // namespace blocking
