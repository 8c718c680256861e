// The blocking face over the stack's coroutines, for the agent's own threads: runs a coroutine on
// an executor and waits for its result, ending it early when the Context is cancelled or passes
// its deadline (the coroutine's pending operation is cancelled and the Context's error returned).
// Never call from a thread of the io_context that runs `ex` (it would wait on itself).
#pragma once

#include "lib/asio/blocking/blocking.h"
#include "lib/base/context.h"
#include "lib/libp2p/core/conn.h"

namespace p2p {

namespace detail {
// The errors a cancelled operation of the stack ends with; the Context's error replaces only these.
inline bool endedByCancellation(const Error& e) { return e.is(ErrCanceled) || e.is(ErrClosed) || e.is(ErrReset); }
}  // namespace detail

// `ex` must be a strand (or a single-threaded executor): the completion and the cancellation
// both run there.
template <typename T>
Result<T> runBlocking(const base::Context& ctx, asio::any_io_executor ex, Task<Result<T>> task) {
  return blocking::runBlocking(ctx, std::move(ex), std::move(task), blocking::Options{ErrCanceled, &detail::endedByCancellation});
}

}  // namespace p2p
