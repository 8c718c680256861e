#include "lib/libp2p/yamux/yamux.h"

#include <gtest/gtest.h>

#include "lib/libp2p/noise/noise.h"
#include "lib/libp2p/pnet/pnet.h"
#include "lib/libp2p/transport/testing.h"

namespace p2p::yamux {
namespace {

TEST(YamuxHeader, FixedVector) {
  uint8_t h[12];
  encodeHeader(Header{0, FrameType::WindowUpdate, SYN | ACK, 0x01020304, 0x00040000}, h);
  const uint8_t want[12] = {0, 1, 0, 3, 1, 2, 3, 4, 0, 4, 0, 0};
  EXPECT_EQ(std::memcmp(h, want, 12), 0);
  auto d = decodeHeader(h);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->streamId, 0x01020304u);
  EXPECT_EQ(d->flags, SYN | ACK);
  uint8_t bad[12] = {1};
  EXPECT_FALSE(decodeHeader(bad));
  uint8_t badType[12] = {0, 9};
  EXPECT_FALSE(decodeHeader(badType));
}

// Two sessions over the whole stack: TCP, private network, Noise, yamux.
struct Stack {
  asio::io_context io;
  std::shared_ptr<Session> client, server;
  std::vector<std::shared_ptr<Stream>> accepted;
  std::function<void(std::shared_ptr<Stream>)> onServerStream = [this](std::shared_ptr<Stream> s) { accepted.push_back(s); };
  testing::Ed25519Identity idA, idB;

  Stack(Config cfg = {}) {
    auto pair = testing::run(io, testing::tcpPair(io.get_executor()));
    Psk psk{};
    psk[5] = 9;
    auto opts = [](testing::Ed25519Identity& id) {
      noise::Options o;
      o.identity.publicKey = id.publicKey;
      o.identity.sign = [&id](std::span<const uint8_t> d) { return id.sign(d); };
      o.verify = testing::Ed25519Identity::verify;
      o.muxers = {std::string(kProtocolId)};
      return o;
    };
    auto oa = opts(idA), ob = opts(idB);
    oa.expectedPeer = idB.peerId;
    auto fb = asio::co_spawn(io, [&]() -> Task<Result<noise::Secured>> {
      auto p = co_await protectConn(std::move(pair.b), psk);
      co_return co_await noise::secureInbound(std::move(*p), ob);
    }, asio::use_future);
    auto a = testing::run(io, [&]() -> Task<Result<noise::Secured>> {
      auto p = co_await protectConn(std::move(pair.a), psk);
      co_return co_await noise::secureOutbound(std::move(*p), oa);
    }());
    auto b = testing::wait(io, fb);
    if (!a || !b) throw std::runtime_error("handshake failed");
    EXPECT_EQ(a->remotePeer, idB.peerId);
    EXPECT_EQ(b->remotePeer, idA.peerId);
    EXPECT_EQ(a->muxer, kProtocolId);
    EXPECT_EQ(b->muxer, kProtocolId);
    client = Session::create(std::move(a->conn), true, cfg);
    server = Session::create(std::move(b->conn), false, cfg);
    client->start([](std::shared_ptr<Stream> s) { s->reset(); }, [](const Error&) {});
    server->start([this](std::shared_ptr<Stream> s) { onServerStream(s); }, [](const Error&) {});
  }
  ~Stack() {
    client->close();
    server->close();
    for (int i = 0; i < 100; i++) io.restart(), io.poll();
  }
  template <typename T>
  T run(Task<T> t) { return testing::run(io, std::move(t)); }
};

Task<void> echo(std::shared_ptr<Stream> s) {
  Bytes buf(100000);
  for (;;) {
    auto n = co_await s->readSome(buf);
    if (!n) break;
    if (!co_await s->write(std::span(buf).first(*n))) break;
  }
  co_await s->closeWrite();
}

TEST(Yamux, EchoesMegabytesOnConcurrentStreams) {
  Stack st;
  st.onServerStream = [&](std::shared_ptr<Stream> s) { asio::co_spawn(st.io, echo(s), asio::detached); };
  constexpr int kStreams = 8;
  constexpr size_t kBytes = 3 * 1024 * 1024 + 17;
  int done = 0;
  for (int i = 0; i < kStreams; i++) {
    asio::co_spawn(st.io, [&, i]() -> Task<void> {
      auto s = co_await st.client->openStream();
      EXPECT_TRUE(s);
      Bytes data(kBytes);
      for (size_t j = 0; j < kBytes; j++) data[j] = uint8_t(j * 7 + i);
      // Writer and reader at once: the echo cannot buffer more than a window.
      asio::co_spawn(st.io, [s = *s, &data]() -> Task<void> {
        EXPECT_TRUE(co_await s->write(data));
        EXPECT_TRUE(co_await s->closeWrite());
      }, asio::detached);
      Bytes got, buf(50000);
      for (;;) {
        auto n = co_await (*s)->readSome(buf);
        if (!n) {
          EXPECT_TRUE(n.error().is(ErrEof)) << n.error().text();
          break;
        }
        got.insert(got.end(), buf.begin(), buf.begin() + long(*n));
      }
      EXPECT_EQ(got.size(), kBytes);
      EXPECT_TRUE(got == data);
      done++;
    }, asio::detached);
  }
  testing::pumpUntil(st.io, [&] { return done == kStreams; });
  for (int i = 0; i < 50; i++) st.io.restart(), st.io.poll();
  EXPECT_EQ(st.client->numStreams(), 0u);
  EXPECT_EQ(st.server->numStreams(), 0u);
}

// Frames far larger than one read of the connection reach their stream piece by piece; a stream
// reset by its reader in the middle of such a frame drops the rest, and the frames of the other
// streams after it arrive intact.
TEST(Yamux, ResetInsideALargeFrameLeavesOtherStreamsIntact) {
  Config cfg;
  cfg.receiveWindow = 4u << 20;
  cfg.maxFrame = 2u << 20;
  cfg.maxOutbox = 8u << 20;
  Stack st(cfg);
  auto doomed = st.run(st.client->openStream());
  auto kept = st.run(st.client->openStream());
  ASSERT_TRUE(doomed && kept);
  Bytes big(3u << 20), data(3u << 20);
  for (size_t j = 0; j < data.size(); j++) data[j] = uint8_t(j * 13 + 1);
  ASSERT_TRUE(st.run((*doomed)->write(big)));
  ASSERT_TRUE(st.run((*kept)->write(data)));
  ASSERT_TRUE(st.run((*kept)->closeWrite()));
  testing::pumpUntil(st.io, [&] { return st.accepted.size() == 2; });
  Bytes buf(1000);
  ASSERT_TRUE(st.run(st.accepted[0]->readSome(buf)));
  st.accepted[0]->reset();
  Bytes got(data.size());
  ASSERT_TRUE(st.run(readFull(*st.accepted[1], got)));
  EXPECT_TRUE(got == data);
  auto eof = st.run(st.accepted[1]->readSome(buf));
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().is(ErrEof));
  EXPECT_FALSE(st.server->isClosed());
}

TEST(Yamux, ResetAndHalfClose) {
  Stack st;
  auto s = st.run(st.client->openStream());
  ASSERT_TRUE(s);
  Bytes hello = {'h', 'i'};
  ASSERT_TRUE(st.run((*s)->write(hello)));
  testing::pumpUntil(st.io, [&] { return !st.accepted.empty(); });
  auto peer = st.accepted[0];
  Bytes buf(2);
  ASSERT_TRUE(st.run(readFull(*peer, buf)));
  // Half-close: the peer reads EOF but can still answer.
  ASSERT_TRUE(st.run((*s)->closeWrite()));
  auto eof = st.run(peer->readSome(buf));
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().is(ErrEof));
  ASSERT_TRUE(st.run(peer->write(hello)));
  ASSERT_TRUE(st.run(readFull(**s, buf)));
  EXPECT_EQ(buf, hello);
  // Reset: both sides fail from then on.
  peer->reset();
  auto r = st.run((*s)->readSome(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrReset));
  EXPECT_TRUE(st.run((*s)->write(hello)).error().is(ErrReset));
  // A stream refused by the other side (the client resets what it is offered).
  auto fromServer = st.run(st.server->openStream());
  ASSERT_TRUE(fromServer);
  auto refused = st.run((*fromServer)->readSome(buf));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrReset));
}

TEST(Yamux, LimitsStreamsAndPings) {
  Config cfg;
  cfg.maxStreams = 2;
  Stack st(cfg);
  auto a = st.run(st.client->openStream());
  auto b = st.run(st.client->openStream());
  ASSERT_TRUE(a && b);
  auto c = st.run(st.client->openStream());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrLimit));
  auto rtt = st.run(st.client->ping());
  ASSERT_TRUE(rtt) << rtt.error().text();
  EXPECT_EQ(st.server->numStreams(), 2u);
}

TEST(Yamux, SessionCloseFailsStreams) {
  Stack st;
  auto s = st.run(st.client->openStream());
  ASSERT_TRUE(s);
  st.server->close();
  Bytes buf(4);
  auto r = st.run((*s)->readSome(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrClosed));
  EXPECT_TRUE(st.client->isClosed());
}


// A connection whose incoming bytes the test feeds; like a decrypting layer, it keeps handing out
// what it has buffered after close().
class FedConn final : public Conn {
 public:
  explicit FedConn(asio::any_io_executor ex) : ex_(ex), wake_(ex) {}
  void feed(std::span<const uint8_t> b) {
    in_.insert(in_.end(), b.begin(), b.end());
    wake_.notify();
  }
  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override {
    while (in_.empty()) {
      if (!co_await wake_.wait()) co_return std::unexpected(ErrCanceled);
    }
    size_t n = std::min(buf.size(), in_.size());
    std::copy_n(in_.begin(), n, buf.begin());
    in_.erase(in_.begin(), in_.begin() + long(n));
    co_return n;
  }
  Task<Result<void>> write(std::span<const uint8_t>) override { co_return base::ok(); }
  Task<Result<void>> closeWrite() override { co_return base::ok(); }
  void close() override {}
  asio::any_io_executor executor() override { return ex_; }

 private:
  asio::any_io_executor ex_;
  Notifier wake_;
  Bytes in_;
};

TEST(Yamux, FramesReadAfterCloseOpenNoStream) {
  asio::io_context io;
  auto fed = std::make_unique<FedConn>(io.get_executor());
  auto* conn = fed.get();
  auto session = Session::create(std::move(fed), true);
  int offered = 0;
  session->start([&](std::shared_ptr<Stream>) { offered++; }, [](const Error&) {});
  io.poll();
  session->close();
  // A new stream from the peer that arrives while the session is closing.
  uint8_t syn[12];
  encodeHeader(Header{0, FrameType::WindowUpdate, SYN, 2, 0}, syn);
  conn->feed(syn);
  for (int i = 0; i < 20; i++) io.restart(), io.poll();
  EXPECT_TRUE(session->isClosed());
  EXPECT_EQ(session->numStreams(), 0u);
  EXPECT_EQ(offered, 0);
  std::weak_ptr<Session> weak = session;
  session.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(Yamux, StreamsOutlivingTheirSessionLetItGo) {
  std::weak_ptr<Session> weak;
  std::shared_ptr<Stream> kept;
  Bytes buf(4);
  {
    Stack st;
    auto s = st.run(st.client->openStream());
    ASSERT_TRUE(s);
    int ends = 0;
    (*s)->onEnd([&] { ends++; });
    kept = *s;
    weak = st.client;
    st.client->close();
    testing::pumpUntil(st.io, [&] { return st.client->isClosed(); });
    EXPECT_EQ(ends, 1);
    (*s)->onEnd([&] { ends++; });  // already ended: runs at once
    EXPECT_EQ(ends, 2);
    st.client.reset();
    for (int i = 0; i < 20; i++) st.io.restart(), st.io.poll();
    EXPECT_TRUE(weak.expired());
    auto r = st.run(kept->readSome(buf));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrClosed));
    EXPECT_TRUE(st.run(kept->write(buf)).error().is(ErrClosed));
    kept->reset();
    st.client = Session::create(std::make_unique<FedConn>(st.io.get_executor()), true);  // for ~Stack
    kept.reset();
  }
}

TEST(Yamux, EndHookRunsOnceOnResetAndOnBothFins) {
  Stack st;
  auto a = st.run(st.client->openStream());
  auto b = st.run(st.client->openStream());
  ASSERT_TRUE(a && b);
  int endA = 0, endB = 0;
  (*a)->onEnd([&] { endA++; });
  (*b)->onEnd([&] { endB++; });
  Bytes x = {'x'};
  ASSERT_TRUE(st.run((*a)->write(x)));
  ASSERT_TRUE(st.run((*b)->write(x)));
  testing::pumpUntil(st.io, [&] { return st.accepted.size() == 2; });
  (*a)->reset();
  (*a)->reset();
  EXPECT_EQ(endA, 1);
  ASSERT_TRUE(st.run((*b)->closeWrite()));
  EXPECT_EQ(endB, 0);  // the peer may still write
  auto peerB = st.accepted[0]->id() == (*b)->id() ? st.accepted[0] : st.accepted[1];
  ASSERT_TRUE(st.run(peerB->closeWrite()));
  testing::pumpUntil(st.io, [&] { return endB == 1; });
  EXPECT_EQ(st.client->numStreams(), 0u);
}

TEST(Yamux, ReleasedAfterFinThePeerReadsEverythingAndMayStillWrite) {
  Stack st;
  auto s = st.run(st.client->openStream());
  ASSERT_TRUE(s);
  int ended = 0;
  (*s)->onEnd([&] { ended++; });
  Bytes answer(200000);  // within one window: nobody reads it until later
  for (size_t i = 0; i < answer.size(); i++) answer[i] = uint8_t(i * 13);
  ASSERT_TRUE(st.run((*s)->write(answer)));
  ASSERT_TRUE(st.run((*s)->closeWrite()));
  testing::pumpUntil(st.io, [&] { return !st.accepted.empty(); });
  auto peer = st.accepted[0];
  // The peer has sent something we never read; then we give the stream up.
  Bytes unread(1000, 5);
  ASSERT_TRUE(st.run(peer->write(unread)));
  for (int i = 0; i < 20; i++) st.io.restart(), st.io.poll();
  (*s)->release();
  EXPECT_EQ(ended, 0);
  // No reset reaches the peer: it reads all we wrote and the end of stream, and it can go on
  // writing more than one window (dropped, with window updates) before it closes its side.
  Bytes got(answer.size());
  ASSERT_TRUE(st.run(readFull(*peer, got)));
  EXPECT_TRUE(got == answer);
  Bytes one(1);
  auto eof = st.run(peer->readSome(one));
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().is(ErrEof));
  Bytes more(kInitialWindow + 100000, 6);
  ASSERT_TRUE(st.run(peer->write(more)));
  ASSERT_TRUE(st.run(peer->closeWrite()));
  testing::pumpUntil(st.io, [&] { return ended == 1; });
  EXPECT_EQ(st.client->numStreams(), 0u);
}

TEST(Yamux, ReleasedWhileOpenIsReset) {
  Stack st;
  auto s = st.run(st.client->openStream());
  ASSERT_TRUE(s);
  Bytes x = {'x'};
  ASSERT_TRUE(st.run((*s)->write(x)));
  testing::pumpUntil(st.io, [&] { return !st.accepted.empty(); });
  (*s)->release();
  Bytes buf(8);
  auto r = st.run(st.accepted[0]->readSome(buf));
  if (r) r = st.run(st.accepted[0]->readSome(buf));  // the byte written before the reset
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrReset));
}

}  // namespace
}  // namespace p2p::yamux
