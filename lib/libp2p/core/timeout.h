// Bounds a coroutine by a time: the coroutine is cancelled (its pending operation aborted and its
// frame destroyed) when `d` passes first, and ErrTimeout is returned.
#pragma once

#include <string>

#include "lib/libp2p/core/conn.h"

namespace p2p {

template <typename T>
Task<Result<T>> withTimeout(Task<Result<T>> t, std::chrono::steady_clock::duration d, std::string what) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  auto r = co_await (std::move(t) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::unexpected(Error::withCause(what + ": timed out", ErrTimeout));
}

}  // namespace p2p
