/*
 * Runs a coroutine beside a request's worker that drains the socket whenever it turns readable
 * and, once the client has ended its sending side, looks for a hang-up every 200 ms. It shares the
 * Watch with the answering side: `running` ends its loops, `sending` settles who may write to the
 * socket, and `done` with the cancel of `finished` announces its end.
 */
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "lib/http/server/server_impl.h"

// The watch on a connection while its request runs on a worker: pipelined bytes set aside,
// a departed client's request cancelled.
namespace http {

// Moves `sending` from 0 to 2, after which the probe's exchange from 0 to 1 fails and no interim
// response can land inside the answer. While the probe holds 1 this spins, but only briefly, as
// that send does not block. A repeated claim finds 2 and returns.
void Server::Impl::claimForAnswer(Watch* w) {
  if (!w) return;
  for (;;) {
    int expected = 0;
    if (w->sending.compare_exchange_weak(expected, 2) || expected == 2) return;
    std::this_thread::yield();
  }
}

template <typename Socket>
asio::awaitable<void> Server::Impl::watchConnection(std::shared_ptr<Socket> sock, std::shared_ptr<Watch> w,
                                                    base::CancelFunc cancelRequest, size_t limit, bool mayProbe) {
  const int fd = sock->native_handle();
  while (w->running) {
    auto [ec] = co_await sock->async_wait(Socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec || !w->running) break;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // Tested before the append, so a read never takes the stored bytes past `limit`: with 4000
    // held and a limit of 4096, 100 more cancel the request.
    if (n > 0 && w->bytes.size() + size_t(n) > limit) {
      w->overflow = true;
      cancelRequest();
      break;
    }
    if (n > 0) {
      w->bytes.append(buf, size_t(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n < 0) {
      cancelRequest();
      break;
    }
    // The peer may have closed only its sending side and still read the answer, so this alone does
    // not cancel the request.
    w->eof = true;
    int idle = 0;
    if (mayProbe && w->sending.compare_exchange_strong(idle, 1)) {
      static constexpr std::string_view kProbe = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)::send(fd, kProbe.data(), kProbe.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      w->sending = 0;
    }
    // A reset shows as a hang-up or an error on the connection.
    while (w->running) {
      pollfd p{fd, 0, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR))) {
        cancelRequest();
        break;
      }
      w->tick.expires_after(std::chrono::milliseconds(200));
      (void)co_await w->tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    break;
  }
  w->done = true;
  w->finished.cancel();
}

template asio::awaitable<void> Server::Impl::watchConnection<asio::ip::tcp::socket>(std::shared_ptr<asio::ip::tcp::socket>, std::shared_ptr<Watch>,
                                                                  base::CancelFunc, size_t, bool);
template asio::awaitable<void> Server::Impl::watchConnection<asio::local::stream_protocol::socket>(std::shared_ptr<asio::local::stream_protocol::socket>, std::shared_ptr<Watch>,
                                                                  base::CancelFunc, size_t, bool);

}  // namespace http
