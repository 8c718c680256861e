/*
 * Implements the shared coroutine helpers: exact reads, error mapping, wake-ups and sleeping.
 * Notifier is built on a timer that never expires by itself, so a wait on it ends when notify()
 * cancels the timer or the coroutine is cancelled.
 */
#include "lib/libp2p/core/conn.h"

namespace p2p {

Task<Result<void>> readFull(Conn& c, std::span<uint8_t> buf) {
  size_t got = 0;
  // An empty buffer succeeds without reading; an end of stream midway is returned as the error.
  while (got < buf.size()) {
    auto n = co_await c.readSome(buf.subspan(got));
    if (!n) co_return std::unexpected(n.error());
    got += *n;
  }
  co_return base::ok();
}

Error fromErrorCode(const boost::system::error_code& ec, std::string_view what) {
  if (ec == asio::error::eof) return ErrEof;
  if (ec == asio::error::operation_aborted) return ErrCanceled;
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe) {
    return Error::withCause(std::string(what) + ": " + ec.message(), ErrClosed);
  }
  return Error(std::string(what) + ": " + ec.message());
}

Notifier::Notifier(asio::any_io_executor ex) : timer_(std::move(ex)) {
  timer_.expires_at(asio::steady_timer::time_point::max());
}

Task<bool> Notifier::wait() {
  co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  // A notify and a cancelled coroutine both abort the timer wait, so only the cancellation state
  // tells them apart.
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() == asio::cancellation_type::none;
}

Task<bool> Notifier::waitFor(std::chrono::steady_clock::duration d) {
  // A private timer bounds the wait; whichever fires first ends it.
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(timer_.get_executor());
  deadline.expires_after(d);
  auto r = co_await (timer_.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                     deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return r.index() == 0 && cs.cancelled() == asio::cancellation_type::none;
}

void Notifier::notify() {
  // This wakes only waits already pending. A notify without waiters is not remembered, which is
  // why callers check their condition in a loop.
  timer_.cancel();
  timer_.expires_at(asio::steady_timer::time_point::max());
}

Task<void> sleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace p2p
