#include "lib/http/server/server.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "lib/asio/asio.h"

namespace http {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Writes all of `data` on a connected socket, blocking the caller (a worker) until it is sent,
// the peer is gone, or no byte could be sent for `timeout`. Each call hands the kernel all that
// is left: asio::write cuts every call to 64 KiB, which cost a large answer a third of its speed.
bool writeAllFd(int fd, std::string_view data, std::chrono::milliseconds timeout) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      int ready;
      do {
        ready = ::poll(&p, 1, int(timeout.count()));
      } while (ready < 0 && errno == EINTR);
      if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
      continue;
    }
    return false;
  }
  return true;
}

template <typename Socket>
bool writeAll(Socket& sock, std::string_view data, std::chrono::milliseconds timeout) {
  return writeAllFd(sock.native_handle(), data, timeout);
}

// A short fixed answer after which the connection closes.
std::string closingAnswer(int status, std::string_view text) {
  std::string body = std::string(text) + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(statusText(status)) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

std::vector<std::string> splitPath(std::string_view rawPath) {
  std::vector<std::string> out;
  if (rawPath.starts_with('/')) rawPath.remove_prefix(1);
  size_t start = 0;
  for (;;) {
    size_t slash = rawPath.find('/', start);
    out.push_back(percentDecode(rawPath.substr(start, slash - start), false));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The writer of one answer; writes synchronously on the connection's socket from the worker.
class ConnectionWriter : public ResponseWriter {
 public:
  using Send = std::function<bool(std::string_view)>;
  ConnectionWriter(Send send, bool head) : send_(std::move(send)), head_(head) {}

  Headers& header() override { return header_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  base::Result<void> write(std::string_view data) override {
    if (failed_) return base::fail("connection closed");
    if (status_ == 0) status_ = 200;
    if (!headerSent_) {
      buffer_.append(data);
      return base::ok();
    }
    if (data.empty() || head_ || !bodyAllowed()) return base::ok();
    bool ok;
    if (chunked_) {
      char size[32];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      std::string frame(size, n);
      frame.append(data);
      frame.append("\r\n");
      ok = send_(frame);
    } else {
      ok = send_(data);
    }
    if (!ok) failed_ = true;
    return ok ? base::ok() : base::fail("connection closed");
  }
  base::Result<void> flush() override {
    if (failed_) return base::fail("connection closed");
    if (headerSent_) return base::ok();
    if (status_ == 0) status_ = 200;
    bool explicitLength = header_.has("Content-Length");
    chunked_ = !explicitLength && bodyAllowed();
    if (chunked_) header_.set("Transfer-Encoding", "chunked");
    if (!sendHeader()) return base::fail("connection closed");
    std::string pending = std::move(buffer_);
    buffer_.clear();
    return write(pending);
  }
  bool headerSent() const override { return headerSent_; }
  int status() const override { return status_ == 0 ? 200 : status_; }

  // Completes the answer after the handler returned; false when the connection must close.
  bool finish() {
    if (failed_) return false;
    if (status_ == 0) status_ = 200;
    if (!headerSent_) {
      if (bodyAllowed()) {
        header_.set("Content-Length", std::to_string(buffer_.size()));
      } else {
        header_.del("Content-Length");
      }
      // Header and body in one write: a second small write would wait for the peer's ACK.
      return sendHeader(!head_ && bodyAllowed() ? std::string_view(buffer_) : std::string_view());
    }
    if (chunked_ && !head_) return send_("0\r\n\r\n");
    return true;
  }
  bool closeRequested() const { return header_.value("Connection") == "close"; }
  // True once anything was asked of the writer: a status, a header sent or a byte written.
  bool answered() const { return status_ != 0 || headerSent_ || !buffer_.empty(); }

 private:
  bool bodyAllowed() const { return !(status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200)); }
  bool sendHeader(std::string_view body = {}) {
    std::string text = statusText(status_).empty() ? std::string("status code ") + std::to_string(status_)
                                                     : std::string(statusText(status_));
    std::string out = "HTTP/1.1 " + std::to_string(status_) + " " + text + "\r\n";
    for (const auto& [name, value] : header_.entries()) {
      if (!validHeaderName(name) || !validHeaderValue(value)) continue;  // never split a header
      out += name + ": " + value + "\r\n";
    }
    out += "\r\n";
    out.append(body);
    headerSent_ = true;
    if (!send_(out)) {
      failed_ = true;
      return false;
    }
    return true;
  }

  Send send_;
  bool head_;
  Headers header_;
  int status_ = 0;
  std::string buffer_;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
};

}  // namespace

// ---- ServerRequest ----

std::string ServerRequest::param(std::string_view name) const {
  auto it = pathParams.find(std::string(name));
  return it == pathParams.end() ? std::string() : it->second;
}

std::vector<std::pair<std::string, std::string>> ServerRequest::queryPairs() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string name = percentDecode(part.substr(0, eq), true);
      std::string value = eq == std::string_view::npos ? std::string() : percentDecode(part.substr(eq + 1), true);
      out.emplace_back(std::move(name), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

std::optional<std::string> ServerRequest::query(std::string_view name) const {
  for (auto& [n, v] : queryPairs()) {
    if (n == name) return v;
  }
  return std::nullopt;
}

void ResponseWriter::send(int status, std::string_view contentType, std::string_view body) {
  header().set("Content-Type", std::string(contentType));
  writeHeader(status);
  (void)write(body);
}

// ---- Router ----

void Router::handle(std::string method, std::string_view pattern, Handler handler) {
  Route r{std::move(method), std::string(pattern), splitPath(pattern), 0, std::move(handler)};
  for (const auto& s : r.segments) {
    if (!s.starts_with(':') && !s.starts_with('*')) ++r.literals;
  }
  routes_.push_back(std::move(r));
}

void Router::use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

Handler Router::handler() const {
  return [this](ServerRequest& req, ResponseWriter& w) { serve(req, w); };
}

std::string Router::routeOf(const ServerRequest& request) const {
  const Match found = match(request);
  return found.best ? found.best->pattern : found.pathOnly ? found.pathOnly->pattern : std::string();
}

void Router::serve(ServerRequest& request, ResponseWriter& writer) const {
  const Match found = match(request);
  request.route = found.best ? found.best->pattern : found.pathOnly ? found.pathOnly->pattern : std::string();
  Handler h = [this](ServerRequest& req, ResponseWriter& w) { dispatch(req, w); };
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) h = (*it)(std::move(h));
  h(request, writer);
}

Router::Match Router::match(const ServerRequest& request) const {
  std::vector<std::string> segs = splitPath(request.rawPath);
  Match out;
  for (const auto& route : routes_) {
    std::map<std::string, std::string> params;
    bool matches = true;
    size_t i = 0;
    for (; i < route.segments.size(); ++i) {
      const std::string& p = route.segments[i];
      if (p.starts_with('*')) {
        std::string rest;
        for (size_t j = i; j < segs.size(); ++j) rest += (j > i ? "/" : "") + segs[j];
        params[p.substr(1)] = rest;
        i = segs.size();
        break;
      }
      if (i >= segs.size()) { matches = false; break; }
      if (p.starts_with(':')) {
        params[p.substr(1)] = segs[i];
      } else if (p != segs[i]) {
        matches = false;
        break;
      }
    }
    if (!matches || i != segs.size()) continue;
    bool methodMatches = route.method == request.method || (request.method == "HEAD" && route.method == "GET");
    if (!methodMatches) {
      out.allowed.push_back(route.method);
      if (!out.pathOnly) out.pathOnly = &route;
      continue;
    }
    if (!out.best || route.literals > out.best->literals) {
      out.best = &route;
      out.params = std::move(params);
    }
  }
  return out;
}

void Router::dispatch(ServerRequest& request, ResponseWriter& writer) const {
  // Matched again: a middleware may have changed the path.
  Match found = match(request);
  request.route = found.best ? found.best->pattern : found.pathOnly ? found.pathOnly->pattern : std::string();
  if (found.best) {
    request.pathParams = std::move(found.params);
    found.best->handler(request, writer);
    return;
  }
  if (!found.allowed.empty()) {
    std::string allow;
    for (const auto& m : found.allowed) allow += (allow.empty() ? "" : ", ") + m;
    writer.header().set("Allow", allow);
    if (methodNotAllowed_) return methodNotAllowed_(request, writer);
    writer.send(405, "text/plain; charset=utf-8", "method not allowed\n");
    return;
  }
  if (notFound_) {
    notFound_(request, writer);
    return;
  }
  writer.send(404, "text/plain; charset=utf-8", "404 page not found\n");
}

// ---- Server ----

// How long, and for how many bytes, a connection answered before its request was read whole is
// read and dropped before it closes.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr size_t kLingerBytes = 1u << 20;

// A bounded amount shared by the requests of one listener (body bytes, network waits), with a
// bound per client key. Takers that do not fit wait, on their own strand, for a release or their
// patience to run out; releases hand room to waiters in their order of arrival.
class Gate {
 public:
  Gate(size_t total, size_t perKey) : total_(total), perKey_(perKey) {}
  bool bounded() const { return total_ > 0 || perKey_ > 0; }

  // Holds what was taken until it is destroyed.
  class Hold {
   public:
    Hold() = default;
    Hold(Gate* gate, size_t amount, std::string key) : gate_(gate), amount_(amount), key_(std::move(key)) {}
    Hold(Hold&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)), amount_(o.amount_), key_(std::move(o.key_)) {}
    Hold& operator=(Hold&& o) noexcept {
      if (this != &o) {
        reset();
        gate_ = std::exchange(o.gate_, nullptr);
        amount_ = o.amount_;
        key_ = std::move(o.key_);
      }
      return *this;
    }
    ~Hold() { reset(); }
    void reset() {
      if (gate_) std::exchange(gate_, nullptr)->release(amount_, key_);
    }

   private:
    Gate* gate_ = nullptr;
    size_t amount_ = 0;
    std::string key_;
  };

  // Takes `amount` for `key`, waiting up to `patience`; an empty hold when it could not.
  asio::awaitable<std::optional<Hold>> take(size_t amount, std::string key, std::chrono::milliseconds patience) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    auto waiter = std::make_shared<Waiter>(Waiter{amount, key, timer});
    {
      std::lock_guard lock(mu_);
      if (fits(amount, key)) {
        use(amount, key);
        co_return Hold(this, amount, key);
      }
      if (stopped_ || (total_ > 0 && amount > total_) || (perKey_ > 0 && amount > perKey_)) co_return std::nullopt;
      timer->expires_after(patience);
      waiters_.push_back(waiter);
    }
    // A grant cancels the timer through this strand, so it cannot come before the wait starts.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mu_);
    if (waiter->granted) co_return Hold(this, amount, key);
    std::erase(waiters_, waiter);
    co_return std::nullopt;
  }

  // Ends every wait (the server stops); later takers that do not fit are refused at once.
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& w : waiters_) wake(w);
  }

 private:
  struct Waiter {
    size_t amount;
    std::string key;
    std::shared_ptr<asio::steady_timer> timer;
    bool granted = false;
  };
  bool fits(size_t amount, const std::string& key) const {
    if (total_ > 0 && used_ + amount > total_) return false;
    if (perKey_ > 0) {
      auto it = perKeyUsed_.find(key);
      if ((it == perKeyUsed_.end() ? 0 : it->second) + amount > perKey_) return false;
    }
    return true;
  }
  void use(size_t amount, const std::string& key) {
    used_ += amount;
    if (perKey_ > 0) perKeyUsed_[key] += amount;
  }
  static void wake(const std::shared_ptr<Waiter>& w) {
    asio::post(w->timer->get_executor(), [timer = w->timer] { timer->cancel(); });
  }
  void release(size_t amount, const std::string& key) {
    std::lock_guard lock(mu_);
    used_ -= amount;
    if (perKey_ > 0) {
      auto it = perKeyUsed_.find(key);
      if (it != perKeyUsed_.end() && (it->second -= amount) == 0) perKeyUsed_.erase(it);
    }
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (!fits((*it)->amount, (*it)->key)) {
        ++it;
        continue;
      }
      use((*it)->amount, (*it)->key);
      (*it)->granted = true;
      wake(*it);
      it = waiters_.erase(it);
    }
  }

  const size_t total_;
  const size_t perKey_;
  std::mutex mu_;
  size_t used_ = 0;                           // guarded by mu_
  std::map<std::string, size_t> perKeyUsed_;  // guarded by mu_
  std::list<std::shared_ptr<Waiter>> waiters_;  // guarded by mu_
  bool stopped_ = false;                      // guarded by mu_
};

struct Server::Impl {
  // Where a connection is, for the choice of one to close when its listener is full.
  enum class Phase { Idle, Request, Queued, Running };
  struct Slot;
  // The connections of one listener, for its caps.
  struct Listener {
    Listener(bool isTcp, const ServerOptions& o)
        : tcp(isTcp),
          bodies(o.maxHeldBodyBytes, isTcp ? o.maxHeldBodyBytesPerClient : 0),
          network(isTcp ? size_t(std::max(0, o.maxNetworkWaits)) : 0,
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
    // 0 nothing sent yet, 1 the watch's interim answer going out, 2 the answer begun.
    std::atomic<int> sending{0};
    asio::steady_timer finished;  // cancelled when the watch ends
    asio::steady_timer tick;
  };
  // Claims the connection for the answer's bytes (once the watch's interim answer, if any, is out).
  static void claimForAnswer(Watch* w) {
    if (!w) return;
    for (;;) {
      int expected = 0;
      if (w->sending.compare_exchange_weak(expected, 2) || expected == 2) return;
      std::this_thread::yield();
    }
  }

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

  Impl(Handler h, ServerOptions o)
      : handler(std::move(h)),
        options(o),
        workers(static_cast<size_t>(std::max(1, o.workerThreads))),
        tcpWorkers(static_cast<size_t>(std::max(1, o.tcpWorkerThreads > 0 ? o.tcpWorkerThreads : o.workerThreads))) {
    auto [c, cancelFn] = base::withCancel(base::Context::background());
    ctx = c;
    cancel = cancelFn;
    work.emplace(io.get_executor());
    tcpWork.emplace(tcpIo.get_executor());
    for (int i = 0; i < std::max(1, options.ioThreads); ++i) {
      ioThreads.emplace_back([this] { io.run(); });
      ioThreads.emplace_back([this] { tcpIo.run(); });
    }
  }

  bool addSession(int fd) {
    std::lock_guard lock(mu);
    if (stopped) return false;
    openSockets.insert(fd);
    ++sessions;
    return true;
  }

  template <typename Socket>
  static void arm(const std::shared_ptr<Deadline>& d, const std::shared_ptr<Socket>& sock,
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
  static void disarm(const std::shared_ptr<Deadline>& d) {
    ++d->generation;
    d->timer.cancel();
  }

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

  // The answer to a request that could not be read: what the parser found wrong, or nothing
  // when the client went away or was too slow.
  static std::optional<std::string> answerToReadError(const boost::system::error_code& ec,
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

  // Bytes of a next request set aside by the watch, and the body bytes whose reading a request
  // waits for (a chunked body: its limit).
  static void appendTo(beast::flat_buffer& buffer, const std::string& bytes) {
    if (bytes.empty()) return;
    auto room = buffer.prepare(bytes.size());
    buffer.commit(asio::buffer_copy(room, asio::buffer(bytes)));
  }

  template <typename Socket>
  asio::awaitable<void> session(std::shared_ptr<Socket> sock, std::string remote, std::string listener,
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

  // Watches a connection while its request runs. Bytes of a next request (pipelining) are set
  // aside, up to `limit`, and the watch goes on; a reset or an error cancels the request. When the
  // client shuts down its sending side it may have closed or may still wait for the answer: on
  // HTTP/1.1 over TCP, before any answer byte, one interim "100 Continue" goes out, which a closed
  // peer answers with a reset; the connection is then checked for that reset until the request
  // ends.
  template <typename Socket>
  static asio::awaitable<void> watchConnection(std::shared_ptr<Socket> sock, std::shared_ptr<Watch> w,
                                               base::CancelFunc cancelRequest, size_t limit, bool mayProbe) {
    const int fd = sock->native_handle();
    while (w->running && w->bytes.size() < limit) {
      auto [ec] = co_await sock->async_wait(Socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec || !w->running) break;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, limit - w->bytes.size()), MSG_DONTWAIT);
      if (n > 0) {
        w->bytes.append(buf, size_t(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n < 0) {
        cancelRequest();
        break;
      }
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

  // The request line and headers of `msg` as a request (no body).
  static ServerRequest requestOf(const bhttp::request<bhttp::string_body>& msg, const std::string& remote,
                                 const std::string& listener) {
    ServerRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    size_t q = req.target.find('?');
    req.rawPath = req.target.substr(0, q);
    if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
    req.path = percentDecode(req.rawPath, false);
    for (const auto& f : msg) {
      req.rawHeaders.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.header.add(f.name_string(), std::string(f.value()));
    }
    req.remoteAddress = remote;
    req.listener = listener;
    return req;
  }

  // The cap's answer, written at once (a small one) on the connection, which then closes.
  template <typename Socket>
  void answerTooLarge(Socket& sock, const BodyCap& cap, ServerRequest& head) {
    const auto timeout = options.writeTimeout;
    ConnectionWriter writer([&sock, timeout](std::string_view data) { return writeAll(sock, data, timeout); },
                            head.method == "HEAD");
    writer.header().set("Connection", "close");
    try {
      if (cap.tooLarge) cap.tooLarge(head, writer);
      else writer.send(413, "text/plain; charset=utf-8", "request body too large\n");
    } catch (const std::exception&) {
      if (!writer.headerSent()) writer.send(413, "text/plain; charset=utf-8", "request body too large\n");
    }
    (void)writer.finish();
  }

  // True when the head check let the request go on; otherwise its answer has been sent.
  template <typename Socket>
  bool runHeadCheck(Socket& sock, ServerRequest& req) {
    const auto timeout = options.writeTimeout;
    ConnectionWriter writer([&sock, timeout](std::string_view data) { return writeAll(sock, data, timeout); },
                            req.method == "HEAD");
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

  template <typename Socket>
  bool runHandler(Socket& sock, ServerRequest& req, const base::CancelFunc& cancelRequest, Watch* watch) {
    const auto timeout = options.writeTimeout;
    ConnectionWriter writer(
        [&sock, cancelRequest, timeout, watch](std::string_view data) {
          claimForAnswer(watch);
          const bool ok = writeAll(sock, data, timeout);
          if (!ok) cancelRequest();
          return ok;
        },
        req.method == "HEAD");
    try {
      handler(req, writer);
    } catch (const std::exception& e) {
      if (!writer.headerSent()) {
        ConnectionWriter fresh(
            [&sock, timeout, watch](std::string_view data) {
              claimForAnswer(watch);
              return writeAll(sock, data, timeout);
            },
            false);
        fresh.send(500, "text/plain; charset=utf-8", "internal server error\n");
        fresh.finish();
        return false;
      }
      return false;
    }
    bool ok = writer.finish();
    return ok && !writer.closeRequested();
  }

  // A place for a new connection under its listener's caps, or nothing when it is full and no
  // connection could be closed to make room.
  std::shared_ptr<Slot> takeSlot(const std::shared_ptr<Listener>& listener, const std::string& client, int fd) {
    std::lock_guard lock(mu);
    if (listener->tcp && listener->perClient[client] >= options.maxConnectionsPerClient) {
      if (listener->perClient[client] == 0) listener->perClient.erase(client);
      return nullptr;
    }
    if (listener->open >= options.maxConnections && !shedOne(*listener)) {
      if (listener->tcp && listener->perClient[client] == 0) listener->perClient.erase(client);
      return nullptr;
    }
    if (listener->tcp) ++listener->perClient[client];
    ++listener->open;
    auto slot = std::shared_ptr<Slot>(new Slot{this, listener, client});
    slot->fd = fd;
    listener->slots.insert(slot.get());
    return slot;
  }

  // Closes one connection of a full listener to make room: an idle one (no request under way, none
  // waiting to be read) of the client address that holds the most (the longest idle among them), else the one sending its request (or waiting in
  // a queue) most slowly for at least a second. False when every connection is busy with a
  // running request or has only just begun. Called with `mu` held.
  bool shedOne(Listener& listener) {
    const int64_t now = nowNs();
    auto holds = [&](const Slot* s) {
      auto it = listener.perClient.find(s->client);
      return it == listener.perClient.end() ? 0 : it->second;
    };
    Slot* idle = nullptr;
    Slot* slow = nullptr;
    double slowest = 0;
    for (Slot* s : listener.slots) {
      if (s->shed || s->fd < 0) continue;
      const Phase phase = s->phase.load();
      const int64_t since = s->since.load();
      if (phase == Phase::Idle) {
        // A connection whose request has come but is not read yet is not idle.
        int pending = 0;
        if (::ioctl(s->fd, FIONREAD, &pending) == 0 && pending > 0) continue;
        if (!idle || holds(s) > holds(idle) || (holds(s) == holds(idle) && since < idle->since.load())) idle = s;
        continue;
      }
      if (phase == Phase::Running) continue;
      const double seconds = double(now - since) / 1e9;
      if (seconds < 1.0) continue;
      const double rate = double(s->bytes.load()) / seconds;
      if (!slow || rate < slowest || (rate == slowest && holds(s) > holds(slow))) {
        slow = s;
        slowest = rate;
      }
    }
    Slot* victim = idle ? idle : slow;
    if (!victim) return false;
    ::shutdown(victim->fd, SHUT_RDWR);  // its session ends and closes it
    victim->shed = true;
    --listener.open;
    if (listener.tcp && --listener.perClient[victim->client] <= 0) listener.perClient.erase(victim->client);
    return true;
  }

  template <typename Acceptor, typename Socket>
  asio::awaitable<void> acceptLoop(std::shared_ptr<Acceptor> acceptor, std::string name) {
    auto listener = std::make_shared<Listener>(std::is_same_v<Socket, asio::ip::tcp::socket>, options);
    listener->name = name;
    {
      std::lock_guard lock(mu);
      listeners.push_back(listener);
    }
    for (;;) {
      auto accepted = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      boost::system::error_code ec = std::get<0>(accepted);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) break;
        // Out of descriptors or memory: the listener stays up and tries again shortly,
        // instead of spinning or giving up.
        asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      auto sock = std::make_shared<Socket>(std::move(std::get<1>(accepted)));
      std::string remote, client;
      if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>) {
        boost::system::error_code e2;
        sock->set_option(asio::ip::tcp::no_delay(true), e2);
        auto ep = sock->remote_endpoint(e2);
        if (!e2) {
          client = ep.address().to_string();
          remote = client + ":" + std::to_string(ep.port());
        }
      } else {
        remote = "@";
      }
      auto slot = takeSlot(listener, client, sock->native_handle());
      if (!slot) {
        static const std::string busy = closingAnswer(503, "too many connections");
        (void)::send(sock->native_handle(), busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        boost::system::error_code ignored;
        sock->close(ignored);
        continue;
      }
      asio::co_spawn(asio::make_strand(acceptor->get_executor()), session(sock, std::move(remote), name, std::move(slot)),
                     asio::detached);
    }
    {
      std::lock_guard lock(mu);
      --acceptLoops;
    }
    cv.notify_all();
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      stopped = true;
      for (auto& close : closeAcceptors) close();
      for (int fd : openSockets) ::shutdown(fd, SHUT_RDWR);
      for (auto& l : listeners) l->bodies.stop(), l->network.stop();
    }
    cancel();
    {
      std::unique_lock lock(mu);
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
};

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), options)) {}

Server::~Server() { stop(); }

void Server::stop() { impl_->stop(); }

base::Result<uint16_t> Server::listenTcp(const std::string& host, uint16_t port) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return base::fail("listen on " + host + ": " + ec.message());
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(impl_->tcpIo);
  asio::ip::tcp::endpoint ep(address, port);
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::fail("listen tcp " + host + ":" + std::to_string(port) + ": " + ec.message());
  const auto local = acceptor->local_endpoint();
  const uint16_t bound = local.port();
  std::string listener = local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string();
  listener += ":" + std::to_string(bound);
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return base::fail("server stopped");
    ++impl_->acceptLoops;
    impl_->closeAcceptors.push_back([acceptor, io = &impl_->tcpIo] {
      asio::post(*io, [acceptor] {
        boost::system::error_code ignored;
        acceptor->close(ignored);
      });
    });
  }
  asio::co_spawn(impl_->tcpIo,
                 impl_->acceptLoop<asio::ip::tcp::acceptor, asio::ip::tcp::socket>(acceptor, std::move(listener)),
                 asio::detached);
  return bound;
}

base::Result<void> Server::listenUnix(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  boost::system::error_code ec;
  auto acceptor = std::make_shared<asio::local::stream_protocol::acceptor>(impl_->io);
  asio::local::stream_protocol::endpoint ep(path);
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::fail("listen unix " + path + ": " + ec.message());
  const int fd = acceptor->release(ec);
  if (ec) return base::fail("listen unix " + path + ": " + ec.message());
  return serveUnixListener(fd, path);
}

base::Result<void> Server::serveUnixListener(int fd, const std::string& path) {
  boost::system::error_code ec;
  auto acceptor = std::make_shared<asio::local::stream_protocol::acceptor>(impl_->io);
  acceptor->assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return base::fail("listen unix " + path + ": " + ec.message());
  }
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return base::fail("server stopped");
    ++impl_->acceptLoops;
    impl_->closeAcceptors.push_back([acceptor, io = &impl_->io] {
      asio::post(*io, [acceptor] {
        boost::system::error_code ignored;
        acceptor->close(ignored);
      });
    });
  }
  asio::co_spawn(impl_->io,
                 impl_->acceptLoop<asio::local::stream_protocol::acceptor, asio::local::stream_protocol::socket>(
                     acceptor, path),
                 asio::detached);
  return base::ok();
}

}  // namespace http
