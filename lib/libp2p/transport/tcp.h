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
  tcp::socket socket_;
  tcp::endpoint local_, remote_;
};

// Connects to `ep` with a socket on `strand`.
Task<Result<std::unique_ptr<TcpConn>>> dialTcp(asio::any_io_executor strand, tcp::endpoint ep);

// Opens a listening socket (SO_REUSEADDR, IPV6_V6ONLY for IPv6 endpoints).
Result<tcp::acceptor> listenTcp(asio::any_io_executor ex, tcp::endpoint ep);

}  // namespace p2p
