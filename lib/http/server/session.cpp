#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "lib/http/server/connection_writer.h"
#include "lib/http/server/server_impl.h"

// A connection's requests, one after another: the reading of the line and headers, the head
// check, the body under its caps and deadlines, the handler's turn on a worker while the
// connection is watched, and the close (after a linger when an answer went out early).
namespace http {

using detail::closingAnswer;

namespace {

// How long, and for how many bytes, a connection answered before its request was read whole is
// read and dropped before it closes.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr size_t kLingerBytes = 1u << 20;
// Room among the held bodies is taken as a body arrives, one read ahead of the bytes read (a read
// of the body brings at most kBodyReadBytes).
constexpr uint64_t kBodyReadBytes = 64u << 10;
// A TCP client's next request is read only once the answers it has not taken yet (in the kernel,
// unsent) are at most this many bytes: a client that pipelines requests and never reads costs a
// few dozen answers before its wait runs out, not the megabytes of answers its send buffer grows to.
constexpr int kAnswerBacklog = 16u << 10;
// How often a wait for a client to take its answers looks at what is left.
constexpr std::chrono::milliseconds kBacklogTick{1000};

// The bytes of answers a TCP connection holds unsent, or 0 when the kernel cannot tell.
int unsentBytes(int fd) {
  int unsent = 0;
  return ::ioctl(fd, SIOCOUTQNSD, &unsent) == 0 ? unsent : 0;
}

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

template <typename Socket>
asio::awaitable<bool> Server::Impl::sendAnswer(std::shared_ptr<Socket> sock, std::shared_ptr<Deadline> deadline,
                                               const std::string& data) {
  if (data.empty()) co_return true;
  arm(deadline, sock, writeLimits().timeFor(data.size()));
  std::string_view left = data;
  boost::system::error_code ec;
  while (!left.empty() && !ec) {
    size_t n = 0;
    std::tie(ec, n) =
        co_await sock->async_write_some(asio::buffer(left.data(), left.size()), asio::as_tuple(asio::use_awaitable));
    left.remove_prefix(std::min(n, left.size()));
  }
  const bool sent = left.empty() && !deadline->expired;
  disarm(deadline);
  co_return sent;
}

template <typename Socket>
asio::awaitable<bool> Server::Impl::awaitAnswersTaken(std::shared_ptr<Socket> sock,
                                                      std::shared_ptr<Deadline> deadline) {
  if constexpr (!std::is_same_v<Socket, asio::ip::tcp::socket>) {
    co_return true;
  } else {
    const int fd = sock->native_handle();
    const int unsent = unsentBytes(fd);
    if (unsent <= kAnswerBacklog) co_return true;
    // The same time as a write of what is left: a slow reader keeps its connection.
    const auto end = std::chrono::steady_clock::now() + writeLimits().timeFor(size_t(unsent));
    // Writable, with a low-water mark, means the unsent bytes fell below it. The wait is looked at
    // again every tick in case a wake-up was missed.
    int mark = kAnswerBacklog;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &mark, sizeof mark);
    bool taken = false;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      arm(deadline, sock, std::min(kBacklogTick, left));
      auto [ec] = co_await sock->async_wait(Socket::wait_write, asio::as_tuple(asio::use_awaitable));
      const bool ticked = deadline->expired;
      disarm(deadline);
      if (unsentBytes(fd) <= kAnswerBacklog) {
        taken = true;
        break;
      }
      if (ec && !(ticked && ec == asio::error::operation_aborted)) break;
    }
    mark = 0;  // back to the system's default
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &mark, sizeof mark);
    co_return taken;
  }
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
  static const std::string kBusy = closingAnswer(503, "too many requests in progress");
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
    if (!co_await awaitAnswersTaken(sock, deadline)) break;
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
        linger = co_await sendAnswer(sock, deadline, *answer);
      }
      break;
    }

    // One request object from its headers on: the head check's changes reach the handler.
    auto req = std::make_shared<ServerRequest>();
    fillRequest(*req, parser.get(), remote, listener);
    auto [requestCtx, cancelRequest] = base::withCancel(ctx);
    req->ctx = requestCtx;
    struct EndOfRequest {
      base::CancelFunc cancel;
      ~EndOfRequest() { cancel(); }
    } endOfRequest{cancelRequest};

    if (options.headCheck) {
      slot->enter(Phase::Running);
      const Pool pool = !options.headCheckMayBlock || options.headCheckMayBlock(*req) ? Pool::Check : Pool::QuickCheck;
      auto refusal = std::make_shared<std::string>();
      const bool admitted = co_await onWorker<Socket>(
          [this, r = req.get(), out = refusal.get()] { return runHeadCheck(*r, *out); }, pool);
      if (!admitted) {
        linger = co_await sendAnswer(sock, deadline, *refusal);
        linger = linger && !parser.is_done();
        break;
      }
    }
    std::optional<BodyCap> cap;
    if (options.bodyCap) cap = options.bodyCap(*req);
    const uint64_t limit = cap ? cap->maxBytes : options.maxBodyBytes;
    const auto declared = parser.content_length();
    if (declared && *declared > limit) {
      const std::string answer = cap ? answerTooLarge(*cap, *req) : closingAnswer(413, "request body too large");
      (void)co_await sendAnswer(sock, deadline, answer);
      linger = true;
      break;
    }
    // Room for the body among those the listener holds, taken as its bytes arrive (a step ahead
    // of them), never on what the request declares.
    std::vector<Gate::Hold> bodyHolds;
    uint64_t heldBytes = 0;
    const uint64_t expected = parser.is_done() ? 0 : declared ? *declared : limit;
    bool roomRefused = false;
    // Beast stops once a chunked body passes the limit, so it reads at most one chunk past it.
    parser.body_limit(limit);
    auto expect = parser.get()[bhttp::field::expect];
    if (beast::iequals(expect, "100-continue") && !parser.is_done()) {
      static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!co_await sendAnswer(sock, deadline, cont)) break;
    }
    // The body: each read must bring bytes within the body's idle time, and the body must keep up
    // with the minimum rate after its first `bodyTimeout`: a sender that falls behind is closed
    // and its room goes to others. Time spent waiting for room is not the sender's.
    slot->enter(Phase::Request);
    auto bodyStart = std::chrono::steady_clock::now();
    while (!ec && !parser.is_done()) {
      const uint64_t received = parser.get().body().size();
      const uint64_t want = std::min<uint64_t>(expected, received + buffer.size() + kBodyReadBytes);
      if (place.bodies.bounded() && heldBytes < want) {
        const uint64_t step = want - heldBytes;
        const auto waitStart = std::chrono::steady_clock::now();
        slot->enter(Phase::Queued);
        auto held = co_await place.bodies.take(size_t(step), client, options.queueTimeout);
        slot->enter(Phase::Request);
        if (!held) {
          roomRefused = true;
          break;
        }
        bodyHolds.push_back(std::move(*held));
        heldBytes += step;
        bodyStart += std::chrono::steady_clock::now() - waitStart;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          bodyStart + options.bodyTimeout +
          std::chrono::milliseconds(received * 1000 / std::max<uint64_t>(1, options.minBodyBytesPerSecond)) -
          std::chrono::steady_clock::now());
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
    if (roomRefused) {
      (void)co_await sendAnswer(sock, deadline, kBusy);
      linger = true;
      break;
    }
    if (ec) {
      if (ec == bhttp::error::body_limit) {
        const std::string answer = cap ? answerTooLarge(*cap, *req) : closingAnswer(413, "request body too large");
        linger = co_await sendAnswer(sock, deadline, answer);
      } else if (auto answer = answerToReadError(ec, buffer, true, true);
                 answer && !deadline->expired) {
        linger = co_await sendAnswer(sock, deadline, *answer);
      }
      break;
    }
    auto msg = parser.release();
    req->body = std::move(msg.body());
    const bool keepAlive = msg.keep_alive();
    const bool http11 = msg.version() >= 11;

    // A turn among the requests that may wait on the network, without a worker meanwhile.
    Gate::Hold networkHold;
    const auto& waitsOnNetwork = tcp ? options.mayWaitOnNetwork : options.localMayWaitOnNetwork;
    if (place.network.bounded() && !req->servedLocally && waitsOnNetwork && waitsOnNetwork(*req)) {
      slot->enter(Phase::Queued);
      auto held = co_await place.network.take(1, client, tcp ? options.queueTimeout : options.localQueueTimeout);
      if (!held) {
        (void)co_await sendAnswer(sock, deadline, kBusy);
        break;
      }
      networkHold = std::move(*held);
    }

    // The handler runs on a worker; meanwhile the connection is watched.
    slot->enter(Phase::Running);
    auto watch = std::make_shared<Watch>(ex);
    asio::co_spawn(ex, watchConnection(sock, watch, cancelRequest, options.maxPipelinedBytes, tcp && http11),
                   asio::detached);
    auto deferred = std::make_shared<std::string>();
    // Only trivially destructible captures: g++ 12 may destroy a coroutine's by-value lambda
    // arguments twice.
    bool ok = co_await onWorker<Socket>([this, s = sock.get(), r = req.get(), cancel = &cancelRequest, w = watch.get(),
                                         out = deferred.get()] { return runHandler(*s, *r, *cancel, w, *out); });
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
    if (watch->overflow) break;  // the request was cancelled; its answer is not owed
    // The buffered answer goes out from here, without a worker.
    if (!deferred->empty() && !co_await sendAnswer(sock, deadline, *deferred)) break;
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

template asio::awaitable<bool> Server::Impl::sendAnswer<asio::ip::tcp::socket>(std::shared_ptr<asio::ip::tcp::socket>, std::shared_ptr<Deadline>, const std::string&);
template asio::awaitable<bool> Server::Impl::sendAnswer<asio::local::stream_protocol::socket>(std::shared_ptr<asio::local::stream_protocol::socket>, std::shared_ptr<Deadline>, const std::string&);
template asio::awaitable<void> Server::Impl::session<asio::ip::tcp::socket>(std::shared_ptr<asio::ip::tcp::socket>, std::string, std::string,
                                                          std::shared_ptr<Slot>);
template asio::awaitable<void> Server::Impl::session<asio::local::stream_protocol::socket>(std::shared_ptr<asio::local::stream_protocol::socket>, std::string, std::string,
                                                          std::shared_ptr<Slot>);

}  // namespace http
