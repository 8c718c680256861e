// TCP as a Conn: a socket bound to a connection's strand. Listening and dialing work on IPv4 and
// IPv6 endpoints; the host maps multiaddresses to endpoints.
#pragma once

#include <memory>

#include "lib/libp2p/core/conn.h"

namespace p2p {

using tcp = asio::ip::tcp;

class TcpConn final : public Conn {
 public:
  explicit TcpConn(tcp::socket socket);
  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override;
  Task<Result<void>> write(std::span<const uint8_t> data) override;
  Task<Result<void>> closeWrite() override;
  void close() override;
  asio::any_io_executor executor() override { return socket_.get_executor(); }
  tcp::endpoint localEndpoint() const { return local_; }
  tcp::endpoint remoteEndpoint() const { return remote_; }

 private:
  static constexpr int kMaxImmediateReads = 4;
  tcp::socket socket_;
  tcp::endpoint local_, remote_;
  int immediateReads_ = 0;
};

// Connects to `ep` with a socket on `strand`.
Task<Result<std::unique_ptr<TcpConn>>> dialTcp(asio::any_io_executor strand, tcp::endpoint ep);

// Connects to `ep` from a socket bound to `local`, typically our listening port (SO_REUSEADDR and
// SO_REUSEPORT, so that it shares the port with the listener). A NAT in front of us then maps the
// connection to the port we announce, and two peers dialling each other this way at the same
// moment get one connection (TCP simultaneous open).
Task<Result<std::unique_ptr<TcpConn>>> dialTcpFrom(asio::any_io_executor strand, tcp::endpoint local, tcp::endpoint ep);

// Opens a listening socket (SO_REUSEADDR, IPV6_V6ONLY for IPv6 endpoints). The port is bound
// exclusively (another listener on it fails as usual; port 0 picks a port nobody uses) and then
// opened with SO_REUSEPORT to dialTcpFrom's sockets.
Result<tcp::acceptor> listenTcp(asio::any_io_executor ex, tcp::endpoint ep);

}  // namespace p2p
