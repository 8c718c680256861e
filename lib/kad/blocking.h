// Runs one of the DHT's coroutines for a plain thread and waits for its result. The coroutine is
// cancelled (its pending operations aborted) when the Context is cancelled or reaches its
// deadline, and the Context's error is returned. Never call from a thread that runs `ex`'s
// io_context: it would wait on itself.
#pragma once

#include "lib/asio/asio.h"
#include "lib/asio/blocking/blocking.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace kad {

template <typename T>
using Task = asio::awaitable<T>;

inline const base::Error ErrAborted = base::Error::sentinel("dht operation aborted");

// `ex` must be a strand: the completion and the cancellation both run there. Once the Context is
// done, its error replaces whatever error the coroutine ended with.
template <typename T>
base::Result<T> runBlocking(const base::Context& ctx, asio::any_io_executor ex, Task<base::Result<T>> task) {
  return blocking::runBlocking(ctx, std::move(ex), std::move(task), blocking::Options{ErrAborted, nullptr});
}

}  // namespace kad
