#include <sys/socket.h>

#include "lib/http/server/connection_writer.h"
#include "lib/http/server/server_impl.h"

// A connection's requests, one after another: the reading of the line and headers, the head
// check, the body under its caps and deadlines, the handler's turn on a worker while the
// connection is watched, and the close (after a linger when an answer went out early).
namespace http {

using detail::closingAnswer;
using detail::writeAll;

namespace {

// How long, and for how many bytes, a connection answered before its request was read whole is
// read and dropped before it closes.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr size_t kLingerBytes = 1u << 20;

}  // namespace

bool Server::Impl::addSession(int fd) {
  std::lock_guard lock(mu);
  if (stopped) return false;
  openSockets.insert(fd);
  ++sessions;
  return true;
}

template <typename Socket>
void Server::Impl::arm(const std::shared_ptr<Deadline>& d, const std::shared_ptr<Socket>& sock,
                       std::chrono::milliseconds timeout) {
  const uint64_t generation = ++d->generation;
  d->expired = false;
  d->timer.expires_after(timeout);
  d->timer.async_wait([d, sock, generation](boost::system::error_code ec) {
    if (ec || d->generation != generation) return;
    d->expired = true;
    boost::system::error_code ignored;
    sock->cancel(ignored);
  });
}

void Server::Impl::disarm(const std::shared_ptr<Deadline>& d) {
  ++d->generation;
  d->timer.cancel();
}

std::optional<std::string> Server::Impl::answerToReadError(const boost::system::error_code& ec,
                                                          const beast::flat_buffer& buffer, bool headerDone,
                                                          bool startLineRead) {
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
      ec == asio::error::connection_reset || ec == asio::error::bad_descriptor || ec == asio::error::broken_pipe) {
    return std::nullopt;
  }
  if (!headerDone && !startLineRead && buffer.size() == 0) return std::nullopt;
  if (ec == bhttp::error::header_limit) {
    if (!startLineRead) return closingAnswer(414, "request line too long");
    return closingAnswer(431, "request header fields too large");
  }
  return closingAnswer(400, "bad request");
}

void Server::Impl::appendTo(beast::flat_buffer& buffer, const std::string& bytes) {
  if (bytes.empty()) return;
  auto room = buffer.prepare(bytes.size());
  buffer.commit(asio::buffer_copy(room, asio::buffer(bytes)));
}

template <typename Socket>
asio::awaitable<void> Server::Impl::session(std::shared_ptr<Socket> sock, std::string remote, std::string listener,
                                            std::shared_ptr<Slot> slot) {
  int fd = sock->native_handle();
  if (!addSession(fd)) {
    std::lock_guard lock(mu);
    slot->fd = -1;  // closed with the socket, no longer to be shut down to make room
    co_return;
  }
  constexpr bool tcp = std::is_same_v<Socket, asio::ip::tcp::socket>;
  Listener& place = *slot->listener;
  const std::string& client = slot->client;
  const auto ex = co_await asio::this_coro::executor;
  auto deadline = std::make_shared<Deadline>(ex);
  beast::flat_buffer buffer;
  // Set when an answer went out before the request was read whole: the rest is read and dropped
  // for a moment before the close, so the client sees the answer rather than a reset.
  bool linger = false;
  // Set once the client shut down its sending side: what it sent before is still served.
  bool clientDone = false;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    // No limit while the headers are read: the head check answers first, then the limit
    // (the server's or the request's cap) is applied to what the body declares and brings.
    parser.body_limit(boost::none);
    parser.header_limit(static_cast<std::uint32_t>(options.maxHeaderBytes));
    boost::system::error_code ec;
    size_t n = 0;
    // The first byte of the next request within the idle time, the rest of its headers within
    // the header time.
    slot->enter(Phase::Idle);
    if (buffer.size() == 0) {
      if (clientDone) break;
      arm(deadline, sock, options.idleTimeout);
      std::tie(ec) = co_await sock->async_wait(Socket::wait_read, asio::as_tuple(asio::use_awaitable));
      disarm(deadline);
      if (ec || deadline->expired) break;
    }
    slot->enter(Phase::Request);
    arm(deadline, sock, options.headerTimeout);
    std::tie(ec, n) = co_await bhttp::async_read_header(*sock, buffer, parser, asio::as_tuple(asio::use_awaitable));
    disarm(deadline);
    if (ec) {
      // The parser takes the request line in once it is whole.
      const bool startLineRead = !parser.get().method_string().empty();
      if (auto answer = answerToReadError(ec, buffer, false, startLineRead); answer && !deadline->expired) {
        linger = writeAll(*sock, *answer, options.writeTimeout);
      }
      break;
    }

    // One request object from its headers on: the head check's changes reach the handler.
    auto req = std::make_shared<ServerRequest>(requestOf(parser.get(), remote, listener));
    auto [requestCtx, cancelRequest] = base::withCancel(ctx);
    req->ctx = requestCtx;
    struct EndOfRequest {
      base::CancelFunc cancel;
      ~EndOfRequest() { cancel(); }
    } endOfRequest{cancelRequest};

    if (options.headCheck) {
      slot->enter(Phase::Running);
      const Pool pool = !options.headCheckMayBlock || options.headCheckMayBlock(*req) ? Pool::Check : Pool::QuickCheck;
      const bool admitted =
          co_await onWorker<Socket>([this, s = sock.get(), r = req.get()] { return runHeadCheck(*s, *r); }, pool);
      if (!admitted) {
        linger = !parser.is_done();
        break;
      }
    }
    std::optional<BodyCap> cap;
    if (options.bodyCap) cap = options.bodyCap(*req);
    const uint64_t limit = cap ? cap->maxBytes : options.maxBodyBytes;
    const auto declared = parser.content_length();
    if (declared && *declared > limit) {
      if (cap) answerTooLarge(*sock, *cap, *req);
      else (void)writeAll(*sock, closingAnswer(413, "request body too large"), options.writeTimeout);
      linger = true;
      break;
    }
    // Room for the body among those the listener holds, before any of it is read.
    Gate::Hold bodyHold;
    const uint64_t expected = parser.is_done() ? 0 : declared ? *declared : limit;
    if (expected > 0 && place.bodies.bounded()) {
      slot->enter(Phase::Queued);
      auto held = co_await place.bodies.take(size_t(expected), client, options.queueTimeout);
      if (!held) {
        (void)writeAll(*sock, closingAnswer(503, "too many requests in progress"), options.writeTimeout);
        linger = true;
        break;
      }
      bodyHold = std::move(*held);
    }
    // Beast stops once a chunked body passes the limit, so it reads at most one chunk past it.
    parser.body_limit(limit);
    auto expect = parser.get()[bhttp::field::expect];
    if (beast::iequals(expect, "100-continue") && !parser.is_done()) {
      static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!writeAll(*sock, cont, options.writeTimeout)) break;
    }
    // The body: each read must bring bytes within the body's idle time, and the whole body must
    // come within its time at the minimum rate.
    slot->enter(Phase::Request);
    const auto bodyEnd =
        std::chrono::steady_clock::now() + options.bodyTimeout +
        std::chrono::milliseconds(expected * 1000 / std::max<uint64_t>(1, options.minBodyBytesPerSecond));
    while (!ec && !parser.is_done()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(bodyEnd - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        deadline->expired = true;
        ec = asio::error::timed_out;
        break;
      }
      arm(deadline, sock, std::min(options.bodyIdleTimeout, left));
      std::tie(ec, n) = co_await bhttp::async_read_some(*sock, buffer, parser, asio::as_tuple(asio::use_awaitable));
      disarm(deadline);
      slot->bytes += n;
    }
    if (ec) {
      if (ec == bhttp::error::body_limit && cap) {
        answerTooLarge(*sock, *cap, *req);
        linger = true;
      } else if (ec == bhttp::error::body_limit) {
        linger = writeAll(*sock, closingAnswer(413, "request body too large"), options.writeTimeout);
      } else if (auto answer = answerToReadError(ec, buffer, true, true);
                 answer && !deadline->expired) {
        linger = writeAll(*sock, *answer, options.writeTimeout);
      }
      break;
    }
    auto msg = parser.release();
    req->body = std::move(msg.body());
    const bool keepAlive = msg.keep_alive();
    const bool http11 = msg.version() >= 11;

    // A turn among the requests that may wait on the network, without a worker meanwhile.
    Gate::Hold networkHold;
    if (tcp && place.network.bounded() && options.mayWaitOnNetwork && options.mayWaitOnNetwork(*req)) {
      slot->enter(Phase::Queued);
      auto held = co_await place.network.take(1, client, options.queueTimeout);
      if (!held) {
        (void)writeAll(*sock, closingAnswer(503, "too many requests in progress"), options.writeTimeout);
        break;
      }
      networkHold = std::move(*held);
    }

    // The handler runs on a worker; meanwhile the connection is watched.
    slot->enter(Phase::Running);
    auto watch = std::make_shared<Watch>(ex);
    asio::co_spawn(ex, watchConnection(sock, watch, cancelRequest, options.maxHeaderBytes, tcp && http11),
                   asio::detached);
    // Only trivially destructible captures: g++ 12 may destroy a coroutine's by-value lambda
    // arguments twice.
    bool ok = co_await onWorker<Socket>([this, s = sock.get(), r = req.get(), cancel = &cancelRequest, w = watch.get()] {
      return runHandler(*s, *r, *cancel, w);
    });
    watch->running = false;
    {
      boost::system::error_code ignored;
      sock->cancel(ignored);  // ends the watch
      watch->tick.cancel();
    }
    if (!watch->done) {
      watch->finished.expires_at(asio::steady_timer::time_point::max());
      (void)co_await watch->finished.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    appendTo(buffer, watch->bytes);
    clientDone = clientDone || watch->eof;
    if (!ok || !keepAlive) break;
  }
  if (linger) {
    boost::system::error_code ignored;
    sock->shutdown(Socket::shutdown_send, ignored);
    arm(deadline, sock, kLingerTime);
    std::vector<char> scratch(64 << 10);
    size_t dropped = 0;
    while (dropped < kLingerBytes && !deadline->expired) {
      auto [ec, n] = co_await sock->async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      dropped += n;
    }
    disarm(deadline);
  }
  {
    std::lock_guard lock(mu);
    boost::system::error_code ignored;
    sock->shutdown(Socket::shutdown_both, ignored);
    openSockets.erase(fd);
    slot->fd = -1;
    sock->close(ignored);
    --sessions;
  }
  cv.notify_all();
}

template asio::awaitable<void> Server::Impl::session<asio::ip::tcp::socket>(std::shared_ptr<asio::ip::tcp::socket>, std::string, std::string,
                                                          std::shared_ptr<Slot>);
template asio::awaitable<void> Server::Impl::session<asio::local::stream_protocol::socket>(std::shared_ptr<asio::local::stream_protocol::socket>, std::string, std::string,
                                                          std::shared_ptr<Slot>);

}  // namespace http
