// A small HTTP/1.1 server: TCP and Unix-socket listeners, plain synchronous handlers, a router
// with path parameters and a middleware chain, and answers that may be streamed.
//
// Connections are read by coroutines on a small I/O thread pool. Once a request's line and
// headers are read, `headCheck` (when set) runs on a worker and may answer at once, before any of
// the body is read; otherwise the body is read (up to `maxBodyBytes` or the request's BodyCap,
// else 413) and the handler runs on a worker, so a handler may block. Requests of Unix-socket
// listeners and of TCP listeners run on separate worker pools, so TCP clients never hold the
// workers that serve local clients. A handler writes its answer through a ResponseWriter: written
// bytes are buffered and sent with a Content-Length when the handler returns, unless it calls
// `flush()`, after which the rest goes out chunked as it is written (event streams, large
// downloads). A buffered answer is sent by the connection's I/O coroutine after the handler
// returned, so a client that does not read holds no worker; only a streamed answer is written
// from the worker. The requests of one connection, pipelined or not, run one after another and
// hold at most one worker. Every write of an answer ends within `answerTimeout` plus its length
// at `minAnswerBytesPerSecond` (and with no byte moving for `writeTimeout`), else the connection
// closes. Keep-alive is honoured.
//
// `ServerRequest::ctx` is cancelled when the server stops, when the client goes away while its
// request runs, or when a write to the client fails or passes its limits (below).
// Handlers pass it to every wait on the network (block, chunk and shard fetches) so that work for
// a departed client ends. While a request runs its connection is watched: bytes of a next request
// (pipelining) are set aside for it, up to `maxPipelinedBytes` (past them the request is
// cancelled and the connection closed), and the watch goes on; a reset is a departure. A client that
// only shuts down its sending side may still be waiting for the answer, and a client that closed
// looks the same on the wire, so on a TCP HTTP/1.1 connection the server then sends one interim
// "100 Continue" (which HTTP/1.1 clients skip) before any answer: a closed client resets the
// connection and the request is cancelled, a half-closed one gets its answer.
//
// Every connection waits at most `idleTimeout` for the first byte of a request and `headerTimeout`
// for the rest of its headers (both in total); a body must keep coming (`bodyIdleTimeout` between
// reads) and keep up with its rate (below); then the connection is closed. A listener keeps at
// most `maxConnections` connections open, a TCP listener at most `maxConnectionsPerClient` from
// one client address. A new connection that finds
// its listener full first makes room by closing an idle connection (waiting for a request) of the
// address that holds the most, else the slowest connection still sending its request (for at
// least a second); only when none is found it is answered 503 and closed, as is one past its
// address's cap.
//
// The bytes of the bodies a listener holds at once (from the start of their reading until their
// handler returns) are bounded by `maxHeldBodyBytes`, those of one TCP client address by
// `maxHeldBodyBytesPerClient`: a request takes room as its body arrives (one read of 64 KiB ahead
// of the bytes read, never more than it declares), waits up to `queueTimeout` for each step, else is
// answered 503. After its first `bodyTimeout` a body must keep up with `minBodyBytesPerSecond`
// counted from its start, so a sender far below the rate is closed and leaves its room to others. Requests
// that may wait on the network (`mayWaitOnNetwork`) run at most `maxNetworkWaitsPerClient` at a
// time from one TCP client address and `maxNetworkWaits` on one TCP listener; others wait for
// their turn without a worker, up to `queueTimeout`, then get 503; the last turns of a TCP listener
// are kept for addresses that hold none. Unix-socket listeners have turns of their own
// (`localMayWaitOnNetwork`, `maxLocalNetworkWaits`, `localQueueTimeout`). Malformed requests are
// answered 400 (414 for a request line over `maxHeaderBytes`, 431 for headers over it) and the
// connection closes.
//
// Thread-safety: `listen*` and `stop` may be called from any thread; the handler is called
// concurrently from several workers and must be thread-safe itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/http/message.h"

namespace http {

struct ServerRequest {
  std::string method;   // as received, e.g. "GET"
  std::string target;   // the request target as received ("/v1/users/a%20b?x=1")
  std::string rawPath;  // the target without its query, still escaped
  std::string path;     // rawPath percent-decoded
  std::string rawQuery; // after "?", still escaped; "" when none
  Headers header;       // canonical names
  std::vector<Headers::Entry> rawHeaders;  // names exactly as the peer wrote them, in order
  std::string body;
  std::map<std::string, std::string> pathParams;  // filled by the Router (decoded)
  // The pattern of the route the Router chose for the request ("/users/:id"), or of the route
  // whose path matched when only its method differs; "" when no pattern matches the path. Set
  // before the Router's middleware runs, so middleware can name the request by its route.
  std::string route;
  std::string remoteAddress;
  // The listener the request arrived on: "<address>:<port>" as bound for TCP ("0.0.0.0:8080",
  // "[::]:8080"), the socket path for a Unix socket. Never taken from the request itself.
  std::string listener;
  base::Context ctx = base::Context::background();
  // Set by the head check when what the request asks for is already at hand, so it will not wait
  // on the network: it then takes no turn among the requests that may.
  bool servedLocally = false;

  // A path parameter of the matched route, or "".
  std::string param(std::string_view name) const;
  // The query's name-value pairs in order, decoded ("+" is a space).
  std::vector<std::pair<std::string, std::string>> queryPairs() const;
  // The first value of a query parameter, or nothing.
  std::optional<std::string> query(std::string_view name) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The answer's headers; changes after the header is sent have no effect.
  virtual Headers& header() = 0;
  // Sets the status (200 when never called). Only the first call counts.
  virtual void writeHeader(int status) = 0;
  // Appends to the answer. Fails when the peer is gone.
  virtual base::Result<void> write(std::string_view data) = 0;
  // Sends the status, the headers and what is buffered now; later writes go out at once.
  virtual base::Result<void> flush() = 0;
  virtual bool headerSent() const = 0;
  virtual int status() const = 0;

  // One whole answer with this content type.
  void send(int status, std::string_view contentType, std::string_view body);
  void json(int status, std::string_view body) { send(status, "application/json", body); }
};

using Handler = std::function<void(ServerRequest&, ResponseWriter&)>;
// Wraps the next handler of the chain; the first middleware added is the outermost.
using Middleware = std::function<Handler(Handler next)>;

// Routes by method and path pattern. A pattern is made of "/"-separated segments: literals,
// ":name" (one segment, bound to the name) and a final "*name" (the rest of the path). Segments
// are compared after percent-decoding, so "%2F" stays inside its segment. Among matching routes
// the one with more literal segments wins, then the one added first. A path that matches no
// pattern gets 404, one that matches only with another method 405 with an "Allow" header.
// Configure before serving; serving is thread-safe.
class Router {
 public:
  void handle(std::string method, std::string_view pattern, Handler handler);
  void use(Middleware middleware);
  // Replace the default 404 and 405 answers (the 405 handler finds "Allow" already set).
  void setNotFound(Handler handler) { notFound_ = std::move(handler); }
  void setMethodNotAllowed(Handler handler) { methodNotAllowed_ = std::move(handler); }
  // The handler to give a Server; the router must outlive it.
  Handler handler() const;
  void serve(ServerRequest& request, ResponseWriter& writer) const;
  // The pattern `serve` would set as the request's `route` ("" when none matches its path).
  std::string routeOf(const ServerRequest& request) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    int literals = 0;
    Handler handler;
  };
  struct Match {
    const Route* best = nullptr;  // the route for the method and path
    std::map<std::string, std::string> params;
    std::vector<std::string> allowed;  // methods of routes matching only the path
    const Route* pathOnly = nullptr;   // the first of those
  };
  Match match(const ServerRequest& request) const;
  void dispatch(ServerRequest& request, ResponseWriter& writer) const;
  std::vector<Route> routes_;
  std::vector<Middleware> middleware_;
  Handler notFound_;
  Handler methodNotAllowed_;
};

// A tighter body limit for some requests, chosen from the request line and headers alone. A
// declared length over `maxBytes` is answered by `tooLarge` before any of the body is read; a
// chunked body is read at most one byte past the limit and then answered the same way. The
// connection closes after that answer. `tooLarge` sees the request without its body.
struct BodyCap {
  size_t maxBytes = 0;
  Handler tooLarge;
};

struct ServerOptions {
  size_t maxBodyBytes = 32u << 20;
  // Consulted for every request once its headers are read (after `headCheck`); nothing keeps
  // `maxBodyBytes`.
  std::function<std::optional<BodyCap>(const ServerRequest& head)> bodyCap;
  // Runs for every request once its line and headers are read, with `body` empty, on a small
  // pool of its own (one for Unix sockets, one for TCP), never behind busy handlers.
  // Writing an answer (any status or byte) refuses the request: the answer is sent and the
  // connection closes without reading the body. Writing nothing lets the request go on: its body
  // is read into the same request, which the handler then gets as the check left it (headers,
  // context values). Checks that need only the headers (tokens, local-only routes) go here, so a
  // refused client cannot make the server hold its body.
  Handler headCheck;
  // Chosen on the line and headers, before `headCheck`: whether the check may block (a token
  // whose signing key must first be fetched). On TCP listeners such checks run on a pool of their
  // own, so that checks that never block (open routes) never wait behind them. Unset: all may.
  std::function<bool(const ServerRequest& head)> headCheckMayBlock;
  size_t maxHeaderBytes = 64u << 10;
  size_t maxPipelinedBytes = 128u << 10;
  int ioThreads = 1;
  // I/O threads of the TCP listeners: a second keeps connections read and answered while the
  // other accepts (and refuses) a burst of connections.
  int tcpIoThreads = 1;
  // Workers of the Unix-socket listeners, and of the TCP listeners (0: as many).
  int workerThreads = 4;
  int tcpWorkerThreads = 0;
  std::chrono::milliseconds idleTimeout{60'000};
  std::chrono::milliseconds headerTimeout{20'000};
  std::chrono::milliseconds bodyIdleTimeout{30'000};
  std::chrono::milliseconds bodyTimeout{10'000};
  size_t minBodyBytesPerSecond = 32u << 10;
  // An answer's write: no byte moving for `writeTimeout`, or the whole write longer than
  // `answerTimeout` plus its length at `minAnswerBytesPerSecond`, and the connection is closed.
  std::chrono::milliseconds writeTimeout{60'000};
  std::chrono::milliseconds answerTimeout{10'000};
  size_t minAnswerBytesPerSecond = 32u << 10;
  int maxConnections = 1024;          // per listener
  int maxConnectionsPerClient = 256;  // per client address, TCP listeners only
  size_t maxHeldBodyBytes = 0;           // per listener; 0: unbounded
  size_t maxHeldBodyBytesPerClient = 0;  // per client address, TCP listeners only; 0: unbounded
  // Chosen on the headers (after `headCheck`); TCP listeners only. The last
  // `maxNetworkWaitsPerClient` turns go only to client addresses that hold none.
  std::function<bool(const ServerRequest& head)> mayWaitOnNetwork;
  int maxNetworkWaits = 0;           // per TCP listener; 0: unbounded
  int maxNetworkWaitsPerClient = 0;  // per client address; 0: unbounded
  // The same for Unix-socket listeners, with a patience of their own (local clients may wait
  // longer, holding no worker meanwhile).
  std::function<bool(const ServerRequest& head)> localMayWaitOnNetwork;
  int maxLocalNetworkWaits = 0;  // per Unix-socket listener; 0: unbounded
  std::chrono::milliseconds localQueueTimeout{60'000};
  std::chrono::milliseconds queueTimeout{10'000};
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts listening on host:port (port 0 picks one) and returns the bound port.
  base::Result<uint16_t> listenTcp(const std::string& host, uint16_t port);
  // Starts listening on a Unix socket at `path` (a stale socket file there is replaced).
  base::Result<void> listenUnix(const std::string& path);
  // Serves on an already listening Unix stream socket (taking ownership of `fd`), for callers
  // that create the socket file themselves (its mode, what may be replaced). `path` is for errors.
  base::Result<void> serveUnixListener(int fd, const std::string& path);
  // Closes the listeners and every connection, ends streaming handlers (through their context)
  // and waits for running handlers to return. Idempotent.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace http
