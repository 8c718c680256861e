// The state of a Server behind its interface, shared by the files that implement it: the
// listeners and their caps (listeners.cpp), a connection's reading and answering (session.cpp),
// the watch on a connection while its request runs (connection_watch.cpp), and the I/O threads
// and worker pools that requests and head checks run on, with the server's stop (server.cpp).
//
// Threads: the connection's coroutines run on a strand of the listener's I/O context (one for
// Unix sockets, one for TCP); handlers and head checks run on worker pools, never on I/O threads.
// The members marked "guarded by mu" are read and written under `mu`.
#pragma once

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "lib/asio/asio.h"
#include "lib/http/server/connection_writer.h"
#include "lib/http/server/gate.h"
#include "lib/http/server/server.h"

namespace http {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

struct Server::Impl {
  using Gate = detail::Gate;

  // Where a connection is, for the choice of one to close when its listener is full.
  enum class Phase { Idle, Request, Queued, Running };
  struct Slot;
  // The connections of one listener, for its caps.
  struct Listener {
    Listener(bool isTcp, const ServerOptions& o)
        : tcp(isTcp),
          bodies(o.maxHeldBodyBytes, isTcp ? o.maxHeldBodyBytesPerClient : 0),
          network(size_t(std::max(0, isTcp ? o.maxNetworkWaits : o.maxLocalNetworkWaits)),
                  isTcp ? size_t(std::max(0, o.maxNetworkWaitsPerClient)) : 0,
                  isTcp ? size_t(std::max(0, o.maxNetworkWaitsPerClient)) : 0) {}
    std::string name;
    bool tcp = false;
    int open = 0;                             // guarded by Impl::mu
    std::map<std::string, int> perClient;     // client address -> open connections; guarded by Impl::mu
    std::set<Slot*> slots;                    // guarded by Impl::mu
    Gate bodies;   // body bytes held
    Gate network;  // requests that may wait on the network
  };
  // Holds one connection's place in its listener's caps until the session ends (or the
  // connection is closed to make room).
  struct Slot {
    Impl* impl;
    std::shared_ptr<Listener> listener;
    std::string client;
    int fd = -1;        // guarded by Impl::mu; -1 once the session closed it
    bool shed = false;  // guarded by Impl::mu: closed to make room, no longer counted
    std::atomic<Phase> phase{Phase::Idle};
    std::atomic<int64_t> since{nowNs()};  // when the phase began
    std::atomic<uint64_t> bytes{0};       // of the request read in this phase
    void enter(Phase p) {
      bytes = 0;
      since = nowNs();
      phase = p;
    }
    ~Slot() {
      std::lock_guard lock(impl->mu);
      listener->slots.erase(this);
      if (shed) return;
      --listener->open;
      if (listener->tcp && --listener->perClient[client] <= 0) listener->perClient.erase(client);
    }
  };
  static int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // What a request's connection watch found while its handler ran.
  struct Watch {
    explicit Watch(asio::any_io_executor ex) : finished(ex), tick(ex) {}
    std::string bytes;  // of the next requests, set aside for them
    bool running = true;
    bool done = false;
    bool eof = false;  // the client shut down its sending side
    bool overflow = false;  // the client sent more than may be set aside: the request was cancelled
    // 0 nothing sent yet, 1 the watch's interim answer going out, 2 the answer begun.
    std::atomic<int> sending{0};
    asio::steady_timer finished;  // cancelled when the watch ends
    asio::steady_timer tick;
  };
  // Claims the connection for the answer's bytes (once the watch's interim answer, if any, is out).
  static void claimForAnswer(Watch* w);

  // The read deadline of a connection: when it passes, the connection's pending read is cancelled.
  struct Deadline {
    explicit Deadline(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    uint64_t generation = 0;
    bool expired = false;
  };

  Handler handler;
  ServerOptions options;
  // Unix-socket connections and TCP connections are read on I/O threads of their own, so that
  // however busy TCP clients keep theirs, the socket's connections are read at once.
  asio::io_context io;
  asio::io_context tcpIo;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> tcpWork;
  std::vector<std::thread> ioThreads;
  asio::thread_pool workers;     // Unix-socket requests
  asio::thread_pool tcpWorkers;  // TCP requests
  // Head checks, apart from the handlers, so that a refusal never waits for a busy handler.
  asio::thread_pool checks{2};
  asio::thread_pool tcpChecks{2};
  asio::thread_pool tcpQuickChecks{2};  // TCP checks that never block (see headCheckMayBlock)
  base::Context ctx;
  base::CancelFunc cancel;

  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;                  // guarded by mu
  std::set<int> openSockets;             // guarded by mu: native handles of live connections
  int sessions = 0;                      // guarded by mu
  int acceptLoops = 0;                   // guarded by mu
  std::vector<std::function<void()>> closeAcceptors;  // guarded by mu
  std::vector<std::shared_ptr<Listener>> listeners;   // guarded by mu

  Impl(Handler h, ServerOptions o);

  // ---- the listeners (listeners.cpp) ----

  template <typename Acceptor, typename Socket>
  asio::awaitable<void> acceptLoop(std::shared_ptr<Acceptor> acceptor, std::string name);
  // A place for a new connection under its listener's caps, or nothing when it is full and no
  // connection could be closed to make room.
  std::shared_ptr<Slot> takeSlot(const std::shared_ptr<Listener>& listener, const std::string& client, int fd);
  // Closes one connection of a full listener to make room: an idle one (no request under way, none
  // waiting to be read) of the client address that holds the most (the longest idle among them), else the one sending its request (or waiting in
  // a queue) most slowly for at least a second. False when every connection is busy with a
  // running request or has only just begun. Called with `mu` held.
  bool shedOne(Listener& listener);

  // ---- a connection (session.cpp) ----

  bool addSession(int fd);
  template <typename Socket>
  static void arm(const std::shared_ptr<Deadline>& d, const std::shared_ptr<Socket>& sock,
                  std::chrono::milliseconds timeout);
  static void disarm(const std::shared_ptr<Deadline>& d);
  // The answer to a request that could not be read: what the parser found wrong, or nothing
  // when the client went away or was too slow.
  static std::optional<std::string> answerToReadError(const boost::system::error_code& ec,
                                                      const beast::flat_buffer& buffer, bool headerDone,
                                                      bool startLineRead);
  // Bytes of a next request set aside by the watch, and the body bytes whose reading a request
  // waits for (a chunked body: its limit).
  static void appendTo(beast::flat_buffer& buffer, const std::string& bytes);
  // The request line and headers of `msg` into a new request (no body). A filled request, not a
  // returned one: g++ 12 mishandles a temporary of this type inside a coroutine.
  static void fillRequest(ServerRequest& req, const bhttp::request<bhttp::string_body>& msg, const std::string& remote,
                          const std::string& listener);
  // Reads and answers the requests of one accepted connection until it closes, then closes it.
  template <typename Socket>
  asio::awaitable<void> session(std::shared_ptr<Socket> sock, std::string remote, std::string listener,
                                std::shared_ptr<Slot> slot);

  // ---- the watch while a request runs (connection_watch.cpp) ----

  // Watches a connection while its request runs. Bytes of a next request (pipelining) are set
  // aside, up to `limit`, and the watch goes on; past the limit (the connection then closes), on a
  // reset or on an error the request is cancelled. When the
  // client shuts down its sending side it may have closed or may still wait for the answer: on
  // HTTP/1.1 over TCP, before any answer byte, one interim "100 Continue" goes out, which a closed
  // peer answers with a reset; the connection is then checked for that reset until the request
  // ends.
  template <typename Socket>
  static asio::awaitable<void> watchConnection(std::shared_ptr<Socket> sock, std::shared_ptr<Watch> w,
                                               base::CancelFunc cancelRequest, size_t limit, bool mayProbe);

  // ---- the workers (server.cpp) ----

  enum class Pool { Handler, Check, QuickCheck };
  // Runs `fn` on the pool of that kind for the connection's listener (a Unix socket has one
  // head-check pool) and resumes the coroutine with its result.
  template <typename Socket, typename Fn>
  asio::awaitable<bool> onWorker(Fn fn, Pool kind = Pool::Handler) {
    constexpr bool tcp = std::is_same_v<Socket, asio::ip::tcp::socket>;
    asio::thread_pool& pool = kind == Pool::Handler ? (tcp ? tcpWorkers : workers)
                              : !tcp                ? checks
                              : kind == Pool::Check ? tcpChecks
                                                    : tcpQuickChecks;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [&pool, fn = std::move(fn)](auto handler) mutable {
          asio::post(pool, [fn = std::move(fn), handler = std::move(handler)]() mutable {
            bool result = fn();
            auto ex = asio::get_associated_executor(handler);
            asio::dispatch(ex, [handler = std::move(handler), result]() mutable { std::move(handler)(result); });
          });
        },
        asio::use_awaitable);
  }

  detail::WriteLimits writeLimits() const;
  // The cap's answer (a small one), after which the connection closes.
  std::string answerTooLarge(const BodyCap& cap, ServerRequest& head);
  // True when the head check let the request go on; otherwise `answer` holds its answer.
  bool runHeadCheck(ServerRequest& req, std::string& answer);
  // Runs the handler and completes its answer: a streamed one is written from the worker, a
  // buffered one is left in `deferred` for the connection to send. False when the connection must
  // close after that.
  template <typename Socket>
  bool runHandler(Socket& sock, ServerRequest& req, const base::CancelFunc& cancelRequest, Watch* watch,
                  std::string& deferred);
  // Waits, before a TCP connection's next request is read, until the client has taken all but a
  // few kilobytes of its answers, within the time a write of what is left may take; false when it
  // did not (the connection then closes). At once on a Unix socket, whose buffer is small and fixed.
  template <typename Socket>
  asio::awaitable<bool> awaitAnswersTaken(std::shared_ptr<Socket> sock, std::shared_ptr<Deadline> deadline);
  // Sends `data` from the connection's coroutine within the write limits; false when it could not.
  template <typename Socket>
  asio::awaitable<bool> sendAnswer(std::shared_ptr<Socket> sock, std::shared_ptr<Deadline> deadline,
                                   const std::string& data);

  // Closes the listeners and every connection, ends the requests' contexts and waits for the
  // sessions, the I/O threads and the pools to end. Idempotent.
  void stop();
};

}  // namespace http
