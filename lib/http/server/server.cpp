/*
 * Runs handlers and head checks against writers that can collect the answer in a string, and sets
 * the order in which threads start and end. A refusal is returned whole for the caller to send; a
 * handler's answer is too, unless it is streamed to the socket. stop lets the sessions end while
 * the I/O threads still run, and only then stops the contexts and joins threads and pools.
 */
#include "lib/http/server/server.h"

#include <sys/socket.h>

#include "lib/http/server/connection_writer.h"
#include "lib/http/server/server_impl.h"

// The server's threads: its I/O contexts, the worker pools that run handlers and head checks
// (and what a worker does with a request), and the stop that ends them all.
namespace http {

using detail::ConnectionWriter;
using detail::writeAll;

Server::Impl::Impl(Handler h, ServerOptions o)
    : handler(std::move(h)),
      options(o),
      workers(static_cast<size_t>(std::max(1, o.workerThreads))),
      tcpWorkers(static_cast<size_t>(std::max(1, o.tcpWorkerThreads > 0 ? o.tcpWorkerThreads : o.workerThreads))) {
  auto [c, cancelFn] = base::withCancel(base::Context::background());
  ctx = c;
  cancel = cancelFn;
  // The work guards come before the threads: run() returns once a context has no work, so without
  // them the threads could end before a listener exists.
  work.emplace(io.get_executor());
  tcpWork.emplace(tcpIo.get_executor());
  for (int i = 0; i < std::max(1, options.ioThreads); ++i) ioThreads.emplace_back([this] { io.run(); });
  for (int i = 0; i < std::max(1, options.tcpIoThreads); ++i) ioThreads.emplace_back([this] { tcpIo.run(); });
}

detail::WriteLimits Server::Impl::writeLimits() const {
  return {options.writeTimeout, options.answerTimeout, options.minAnswerBytesPerSecond};
}

std::string Server::Impl::answerTooLarge(const BodyCap& cap, ServerRequest& head) {
  std::string out;
  ConnectionWriter writer([](std::string_view) { return false; }, head.method == "HEAD");
  writer.deferTo(&out);
  writer.header().set("Connection", "close");
  try {
    if (cap.tooLarge) cap.tooLarge(head, writer);
    else writer.send(413, "text/plain; charset=utf-8", "request body too large\n");
  } catch (const std::exception&) {
    if (!writer.headerSent()) writer.send(413, "text/plain; charset=utf-8", "request body too large\n");
  }
  (void)writer.finish();
  return out;
}

// Returns true when the check wrote nothing and the request may go on; false leaves the refusal in
// answer. A check that throws before its header is sent is answered 500, so the request is refused
// and not let through unchecked.
bool Server::Impl::runHeadCheck(ServerRequest& req, std::string& answer) {
  ConnectionWriter writer([](std::string_view) { return false; }, req.method == "HEAD");
  writer.deferTo(&answer);
  try {
    options.headCheck(req, writer);
  } catch (const std::exception&) {
    if (!writer.headerSent()) writer.send(500, "text/plain; charset=utf-8", "internal server error\n");
  }
  if (!writer.answered()) return true;
  writer.header().set("Connection", "close");
  (void)writer.finish();
  return false;
}

// Returns whether the connection may serve another request. A buffered answer is left in deferred,
// while streamed bytes pass through the lambda, where a failed write cancels the request so that
// waits on its context end.
template <typename Socket>
bool Server::Impl::runHandler(Socket& sock, ServerRequest& req, const base::CancelFunc& cancelRequest, Watch* watch,
                              std::string& deferred) {
  const auto limits = writeLimits();
  ConnectionWriter writer(
      [&sock, cancelRequest, limits, watch](std::string_view data) {
        claimForAnswer(watch);
        const bool ok = writeAll(sock, data, limits);
        if (!ok) cancelRequest();
        return ok;
      },
      req.method == "HEAD");
  writer.deferTo(&deferred);
  try {
    handler(req, writer);
  } catch (const std::exception& e) {
    if (!writer.headerSent()) {
      // Drops what the handler had buffered; the second writer keeps its status and headers out of
      // the 500.
      deferred.clear();
      ConnectionWriter fresh([](std::string_view) { return false; }, false);
      fresh.deferTo(&deferred);
      fresh.send(500, "text/plain; charset=utf-8", "internal server error\n");
      fresh.finish();
    }
    return false;
  }
  bool ok = writer.finish();
  return ok && !writer.closeRequested();
}

// The template's body is in this source file, so a further socket type needs its own instantiation
// here to link.
template bool Server::Impl::runHandler<asio::ip::tcp::socket>(asio::ip::tcp::socket&, ServerRequest&, const base::CancelFunc&, Watch*, std::string&);
template bool Server::Impl::runHandler<asio::local::stream_protocol::socket>(asio::local::stream_protocol::socket&, ServerRequest&, const base::CancelFunc&, Watch*, std::string&);

void Server::Impl::stop() {
  {
    std::lock_guard lock(mu);
    if (stopped) return;
    stopped = true;
    for (auto& close : closeAcceptors) close();
    // shutdown ends pending reads and writes but keeps the descriptor open, so its number is not
    // reused while a session still holds it.
    for (int fd : openSockets) ::shutdown(fd, SHUT_RDWR);
    for (auto& l : listeners) l->bodies.stop(), l->network.stop();
  }
  cancel();
  {
    std::unique_lock lock(mu);
    // Sessions need the I/O threads to finish, so the contexts must still run here; stopping them
    // earlier could leave the counts above zero and this wait endless.
    cv.wait(lock, [&] { return sessions == 0 && acceptLoops == 0; });
  }
  work.reset();
  tcpWork.reset();
  io.stop();
  tcpIo.stop();
  for (auto& t : ioThreads) t.join();
  ioThreads.clear();
  workers.join();
  tcpWorkers.join();
  checks.join();
  tcpChecks.join();
  tcpQuickChecks.join();
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), options)) {}

Server::~Server() { stop(); }

void Server::stop() { impl_->stop(); }

}  // namespace http
