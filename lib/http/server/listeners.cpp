/*
 * Opens TCP and Unix listening sockets and runs an accept coroutine on each. The listen functions
 * count the loop and register a closer for its acceptor under `mu` before they spawn acceptLoop.
 * For a new connection the loop asks takeSlot for room, which may have shedOne shut down another
 * one, and then starts a session or answers 503. When a loop ends it lowers `acceptLoops` and
 * notifies `cv`.
 */
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/http/server/connection_writer.h"
#include "lib/http/server/server_impl.h"

// The listeners: their sockets, the accepting of connections, and the caps on a listener's
// connections (closing an idle or slow one to make room for a new one).
namespace http {

using detail::closingAnswer;

// Returns null when the connection is refused. The client's own cap is tested first, so a client
// at its cap cannot push out somebody else's connection. Looking up an unknown client with []
// creates an entry of 0, which both refusals erase again; otherwise the map would grow with
// refused addresses.
std::shared_ptr<Server::Impl::Slot> Server::Impl::takeSlot(const std::shared_ptr<Listener>& listener,
                                                         const std::string& client, int fd) {
  std::lock_guard lock(mu);
  if (listener->tcp && listener->perClient[client] >= options.maxConnectionsPerClient) {
    if (listener->perClient[client] == 0) listener->perClient.erase(client);
    return nullptr;
  }
  // A successful shedOne has already lowered `open`, so the increment below restores the count: at
  // a cap of 100 it goes from 100 to 99 and back.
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

// Needs `mu` held by the caller. An idle connection goes first: the one whose client holds the
// most, then the one idle longest. Without an idle one the lowest byte rate loses, and a running
// request is never chosen. Returns false when nothing qualifies.
bool Server::Impl::shedOne(Listener& listener) {
  const int64_t now = nowNs();
  // takeSlot counts clients only for TCP, so on a Unix listener this gives 0 for each slot and age
  // alone decides among the idle ones.
  auto holds = [&](const Slot* s) {
    auto it = listener.perClient.find(s->client);
    return it == listener.perClient.end() ? 0 : it->second;
  };
  Slot* idle = nullptr;
  Slot* slow = nullptr;
  double slowest = 0;
  for (Slot* s : listener.slots) {
    // A shed slot is not taken out of the set here and its counts are already given back; choosing
    // it again would lower them twice.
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
    // Under a second the rate says too little. Past that, 2000 bytes in 4 s give 500 per second
    // and lose to 3000 bytes in 2 s at 1500, so the first is closed.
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
  // The room is given back now, not when the session ends, so the caller can use it at once.
  victim->shed = true;
  --listener.open;
  if (listener.tcp && --listener.perClient[victim->client] <= 0) listener.perClient.erase(victim->client);
  return true;
}

template <typename Acceptor, typename Socket>
asio::awaitable<void> Server::Impl::acceptLoop(std::shared_ptr<Acceptor> acceptor, std::string name) {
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
      // Closing the acceptor aborts the pending accept, which is how this loop is told to end.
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
      // If the peer has already gone, the lookup fails and `client` stays empty; such connections
      // are counted together under the empty key.
      if (!e2) {
        client = ep.address().to_string();
        remote = client + ":" + std::to_string(ep.port());
      }
    } else {
      remote = "@";
    }
    auto slot = takeSlot(listener, client, sock->native_handle());
    if (!slot) {
      // Built once and sent in a single try that does not block, because waiting on one client
      // here would hold up later accepts.
      static const std::string busy = closingAnswer(503, "too many connections");
      (void)::send(sock->native_handle(), busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      boost::system::error_code ignored;
      sock->close(ignored);
      continue;
    }
    // The strand keeps the session's handlers from running at the same time, even with several
    // threads on the context.
    asio::co_spawn(asio::make_strand(acceptor->get_executor()), session(sock, std::move(remote), name, std::move(slot)),
                   asio::detached);
  }
  {
    std::lock_guard lock(mu);
    --acceptLoops;
  }
  cv.notify_all();
}

// Returns the port really bound, which matters when `port` is 0 and the system picks one. Each
// step runs only while `ec` is clear, so the first error is the one reported.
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
  // Brackets set an IPv6 address apart from its port, as in "[::1]:8080".
  std::string listener = local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string();
  listener += ":" + std::to_string(bound);
  {
    std::lock_guard lock(impl_->mu);
    // Tested under the same lock that registers the closer, so no loop starts once `stopped` is
    // set.
    if (impl_->stopped) return base::fail("server stopped");
    ++impl_->acceptLoops;
    // The close is posted to the acceptor's own context, since an acceptor must not be used from
    // two threads at once.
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
  // A socket file left from an earlier run would make bind fail. lstat does not follow links, so a
  // symlink or a regular file at this path is left alone.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  boost::system::error_code ec;
  auto acceptor = std::make_shared<asio::local::stream_protocol::acceptor>(impl_->io);
  asio::local::stream_protocol::endpoint ep(path);
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::fail("listen unix " + path + ": " + ec.message());
  // Gives up the descriptor without closing it, so that serveUnixListener can adopt it.
  const int fd = acceptor->release(ec);
  if (ec) return base::fail("listen unix " + path + ": " + ec.message());
  return serveUnixListener(fd, path);
}

// Takes ownership of `fd`, which must already be a listening Unix stream socket: it is closed here
// if assign fails, and by the acceptor otherwise. `path` serves only as a name.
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
