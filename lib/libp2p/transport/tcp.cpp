#include "lib/libp2p/transport/tcp.h"

#include <sys/socket.h>

namespace p2p {

TcpConn::TcpConn(tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  local_ = socket_.local_endpoint(ec);
  remote_ = socket_.remote_endpoint(ec);
  socket_.set_option(tcp::no_delay(true), ec);
  // Reads and writes try the socket directly first (would_block instead of waiting).
  socket_.non_blocking(true, ec);
}

Task<Result<size_t>> TcpConn::readSome(std::span<uint8_t> buf) {
  // Bytes already in the socket are taken at once; a read goes through the reactor only when the
  // socket is empty, and after a few immediate reads in a row, so that a reader kept busy by a
  // fast peer still lets the strand's other work run.
  if (immediateReads_ < kMaxImmediateReads) {
    boost::system::error_code ec;
    size_t n = socket_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (!ec) {
      immediateReads_++;
      co_return n;
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return std::unexpected(fromErrorCode(ec, "tcp read"));
  }
  immediateReads_ = 0;
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(fromErrorCode(ec, "tcp read"));
  co_return n;
}

Task<Result<void>> TcpConn::write(std::span<const uint8_t> data) {
  // Straight into the socket while it takes the bytes; the reactor waits only for the rest. (The
  // composed async_write would also hand the socket at most 64 KiB per call, each call a round
  // through the io_context.)
  while (!data.empty()) {
    boost::system::error_code ec;
    size_t n = socket_.write_some(asio::buffer(data.data(), data.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wec] = co_await socket_.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      if (wec) co_return std::unexpected(fromErrorCode(wec, "tcp write"));
      continue;
    }
    if (ec) co_return std::unexpected(fromErrorCode(ec, "tcp write"));
    data = data.subspan(n);
  }
  co_return base::ok();
}

Task<Result<void>> TcpConn::closeWrite() {
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return std::unexpected(fromErrorCode(ec, "tcp shutdown"));
  co_return base::ok();
}

void TcpConn::close() {
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

Task<Result<std::unique_ptr<TcpConn>>> dialTcp(asio::any_io_executor strand, tcp::endpoint ep) {
  tcp::socket s(strand);
  auto [ec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(fromErrorCode(ec, "dial " + ep.address().to_string() + ":" + std::to_string(ep.port())));
  co_return std::make_unique<TcpConn>(std::move(s));
}

namespace {
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
std::string endpointText(const tcp::endpoint& ep) { return ep.address().to_string() + ":" + std::to_string(ep.port()); }
}  // namespace

Task<Result<std::unique_ptr<TcpConn>>> dialTcpFrom(asio::any_io_executor strand, tcp::endpoint local, tcp::endpoint ep) {
  tcp::socket s(strand);
  boost::system::error_code ec;
  s.open(ep.protocol(), ec);
  if (!ec) s.set_option(tcp::socket::reuse_address(true), ec);
  if (!ec) s.set_option(ReusePort(true), ec);
  if (!ec && ep.address().is_v6()) s.set_option(asio::ip::v6_only(true), ec);
  if (!ec) s.bind(local, ec);
  if (ec) co_return std::unexpected(fromErrorCode(ec, "dial " + endpointText(ep) + " from " + endpointText(local)));
  auto [cec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return std::unexpected(fromErrorCode(cec, "dial " + endpointText(ep) + " from " + endpointText(local)));
  co_return std::make_unique<TcpConn>(std::move(s));
}

Result<tcp::acceptor> listenTcp(asio::any_io_executor ex, tcp::endpoint ep) {
  tcp::acceptor a(ex);
  boost::system::error_code ec;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && ep.address().is_v6()) a.set_option(asio::ip::v6_only(true), ec);
  if (!ec) a.bind(ep, ec);
  // After the bind, so that the bind itself stays exclusive.
  if (!ec) a.set_option(ReusePort(true), ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(Error("listen on " + ep.address().to_string() + ":" + std::to_string(ep.port()) + ": " + ec.message()));
  return a;
}

}  // namespace p2p
