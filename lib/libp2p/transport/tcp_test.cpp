#include "lib/libp2p/transport/tcp.h"

#include "lib/libp2p/transport/testing.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace p2p {
namespace {

const tcp::endpoint kLoopback(asio::ip::make_address("127.0.0.1"), 0);

struct Loop {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread t{[this] { io.run(); }};
  ~Loop() {
    work.reset();
    io.stop();
    t.join();
  }
};

// The remote port of the next connection `acc` accepts.
Task<int> acceptedPort(tcp::acceptor& acc) {
  auto s = co_await acc.async_accept(asio::use_awaitable);
  co_return s.remote_endpoint().port();
}

TEST(Tcp, DialFromTheListeningPortWhileTheListenerStaysExclusive) {
  Loop loop;
  auto a = listenTcp(loop.io.get_executor(), kLoopback);
  auto b = listenTcp(loop.io.get_executor(), kLoopback);
  ASSERT_TRUE(a && b);
  const auto aEp = a->local_endpoint(), bEp = b->local_endpoint();
  ASSERT_NE(aEp.port(), bEp.port());
  // A second listener on a taken port still fails.
  EXPECT_FALSE(listenTcp(loop.io.get_executor(), aEp));

  auto accepted = asio::co_spawn(b->get_executor(), acceptedPort(*b), asio::use_future);
  auto dialed = asio::co_spawn(asio::make_strand(loop.io), dialTcpFrom(asio::make_strand(loop.io), aEp, bEp), asio::use_future);
  auto conn = dialed.get();
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ((*conn)->localEndpoint(), aEp);
  EXPECT_EQ(accepted.get(), aEp.port());

  // The same pair of endpoints cannot be dialled twice at once.
  auto again = asio::co_spawn(asio::make_strand(loop.io), dialTcpFrom(asio::make_strand(loop.io), aEp, bEp), asio::use_future).get();
  EXPECT_FALSE(again);
  (*conn)->close();
}

// Reads until `want` bytes came or the stream ended, in reads much smaller than the write.
Task<Bytes> readAll(Conn& c, size_t want) {
  Bytes got;
  Bytes buf(64 * 1024);
  while (got.size() < want) {
    auto n = co_await c.readSome(buf);
    if (!n) break;
    got.insert(got.end(), buf.begin(), buf.begin() + long(*n));
  }
  co_return got;
}

TEST(Tcp, AWriteLargerThanTheSocketTakesArrivesWholeAndInOrder) {
  // The socket takes part of the write at once; the rest waits until the reader made room.
  asio::io_context io;
  auto pair = testing::run(io, testing::tcpPair(io.get_executor()));
  Bytes data(8u << 20);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + i / 4093);
  auto wrote = asio::co_spawn(pair.a->executor(), pair.a->write(data), asio::use_future);
  auto read = asio::co_spawn(pair.b->executor(), readAll(*pair.b, data.size()), asio::use_future);
  auto w = testing::wait(io, wrote);
  EXPECT_TRUE(w) << w.error().text();
  EXPECT_TRUE(testing::wait(io, read) == data);
  // After the writer closes, the reader sees the end of the stream.
  ASSERT_TRUE(testing::run(io, pair.a->closeWrite()));
  uint8_t one[1];
  auto end = testing::run(io, pair.b->readSome(one));
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(ErrEof));
}

}  // namespace
}  // namespace p2p
