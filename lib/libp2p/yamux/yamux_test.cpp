#include "lib/libp2p/yamux/yamux.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>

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

// A read that waits with nothing buffered takes what arrives straight into its buffer; what does
// not fit is buffered behind it. Whatever the read sizes and however the frames come in pieces,
// the reader gets the stream's bytes once each and in order.
TEST(Yamux, WaitingReadsGetTheBytesInOrder) {
  struct Case {
    size_t readSize;
    size_t piece;  // bytes of the connection fed at a time
  };
  for (auto c : {Case{1, 5000}, Case{7, 70000}, Case{4096, 1000}, Case{100000, 37}, Case{100000, 300000}}) {
    SCOPED_TRACE(::testing::Message() << "reads of " << c.readSize << ", fed " << c.piece << " at a time");
    asio::io_context io;
    auto fed = std::make_unique<FedConn>(io.get_executor());
    auto* conn = fed.get();
    auto session = Session::create(std::move(fed), true);
    std::shared_ptr<Stream> stream;
    session->start([&](std::shared_ptr<Stream> s) { stream = s; }, [](const Error&) {});
    // The peer's stream 2: three data frames, the last with FIN.
    Bytes wire, data;
    uint8_t h[12];
    encodeHeader(Header{0, FrameType::WindowUpdate, SYN, 2, 0}, h);
    wire.insert(wire.end(), h, h + 12);
    for (uint32_t len : {3u, 65536u, 50000u}) {
      encodeHeader(Header{0, FrameType::Data, uint16_t(len == 50000 ? FIN : 0), 2, len}, h);
      wire.insert(wire.end(), h, h + 12);
      for (uint32_t i = 0; i < len; i++) data.push_back(uint8_t(data.size() * 31 + 7));
      wire.insert(wire.end(), data.end() - len, data.end());
    }
    Bytes got;
    bool ended = false;
    auto readAll = [&]() -> Task<void> {
      Bytes buf(c.readSize);
      for (;;) {
        auto n = co_await stream->readSome(buf);
        if (!n) {
          EXPECT_TRUE(n.error().is(ErrEof)) << n.error().text();
          break;
        }
        got.insert(got.end(), buf.begin(), buf.begin() + long(*n));
      }
      ended = true;
    };
    conn->feed(std::span(wire).first(12));
    testing::pumpUntil(io, [&] { return stream != nullptr; });
    asio::co_spawn(io, readAll(), asio::detached);
    for (size_t at = 12; at < wire.size(); at += c.piece) {
      conn->feed(std::span(wire).subspan(at, std::min(c.piece, wire.size() - at)));
      for (int i = 0; i < 4; i++) io.restart(), io.poll();
    }
    testing::pumpUntil(io, [&] { return ended; });
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    session->close();
    for (int i = 0; i < 20; i++) io.restart(), io.poll();
  }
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

// A connection that records what the session writes, for a test that plays the peer.
class RecordingConn final : public Conn {
 public:
  explicit RecordingConn(asio::any_io_executor ex) : in_(ex) {}
  void feed(std::span<const uint8_t> b) { in_.feed(b); }
  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override { return in_.readSome(buf); }
  Task<Result<void>> write(std::span<const uint8_t> data) override {
    written.insert(written.end(), data.begin(), data.end());
    co_return base::ok();
  }
  Task<Result<void>> closeWrite() override { co_return base::ok(); }
  void close() override {}
  asio::any_io_executor executor() override { return in_.executor(); }
  Bytes written;

 private:
  FedConn in_;
};

// The peer's side of one stream it opened, stepped through simulated time: each window update
// reaches the peer `rtt` after the session wrote it, and the peer at once sends all it may (in
// frames of 64 KiB) until `total`, the way a writer blocked on its window does. The stream's
// reader takes up to 64 KiB every `readEvery`. Tracks what the peer may have outstanding (sent
// and unread, plus what it may still send) by the updates on the wire.
struct WindowSim {
  static constexpr uint32_t kStreamId = 2;
  static constexpr auto kStep = std::chrono::microseconds(50);
  asio::io_context io;
  std::chrono::steady_clock::time_point now{};
  RecordingConn* conn = nullptr;
  std::shared_ptr<Session> session;
  std::shared_ptr<Stream> stream;
  std::chrono::steady_clock::duration rtt = std::chrono::milliseconds(1);
  std::chrono::steady_clock::duration readEvery{};
  uint64_t total = 0;
  uint64_t sent = 0, read = 0;
  uint64_t granted = kInitialWindow;    // as the session granted it
  uint64_t peerCredit = kInitialWindow;  // as the peer knows it
  uint64_t maxOutstanding = 0;
  std::optional<uint32_t> goAway;
  std::optional<Error> closedWith;
  std::deque<std::pair<std::chrono::steady_clock::time_point, uint32_t>> onTheWay;
  size_t parsed = 0;
  bool reading = false;
  std::chrono::steady_clock::time_point nextRead{};

  explicit WindowSim(Config cfg) {
    cfg.keepAliveInterval = {};
    cfg.now = [this] { return now; };
    auto c = std::make_unique<RecordingConn>(io.get_executor());
    conn = c.get();
    session = Session::create(std::move(c), true, cfg);
    session->start([this](std::shared_ptr<Stream> s) { stream = s; }, [this](const Error& e) { closedWith = e; });
    frame(FrameType::WindowUpdate, SYN, 0);
    io.poll();
  }
  ~WindowSim() {
    session->abort();
    for (int i = 0; i < 20; i++) io.restart(), io.poll();
  }
  void frame(FrameType t, uint16_t flags, uint32_t length, uint8_t fill = 0) {
    Bytes f(12 + (t == FrameType::Data ? length : 0), fill);
    encodeHeader(Header{0, t, flags, kStreamId, length}, f.data());
    conn->feed(f);
  }
  void parseWritten() {
    auto& w = conn->written;
    while (w.size() - parsed >= 12) {
      auto h = decodeHeader(w.data() + parsed);
      ASSERT_TRUE(h);
      parsed += 12 + (h->type == FrameType::Data ? h->length : 0);
      if (h->type == FrameType::GoAway) goAway = h->length;
      if (h->type == FrameType::WindowUpdate && h->streamId == kStreamId && h->length > 0) {
        granted += h->length;
        onTheWay.emplace_back(now, h->length);
      }
    }
  }
  void step() {
    io.restart();
    io.poll();
    parseWritten();
    while (!onTheWay.empty() && onTheWay.front().first + rtt <= now) {
      peerCredit += onTheWay.front().second;
      onTheWay.pop_front();
    }
    while (sent < std::min(peerCredit, total)) {
      uint32_t n = uint32_t(std::min<uint64_t>({64 * 1024, peerCredit - sent, total - sent}));
      frame(FrameType::Data, 0, n, 7);
      sent += n;
    }
    if (!reading && now >= nextRead && stream) {
      reading = true;
      asio::co_spawn(io, [this]() -> Task<void> {
        Bytes buf(64 * 1024);
        auto n = co_await stream->readSome(buf);
        if (n) read += *n;
        reading = false;
        nextRead = now + readEvery;
      }, asio::detached);
    }
    io.restart();
    io.poll();
    parseWritten();
    maxOutstanding = std::max(maxOutstanding, granted - read);
    // The window grows by no more than the reader has read.
    EXPECT_LE(granted - read, kInitialWindow + read);
    now += kStep;
  }
  void runFor(std::chrono::steady_clock::duration d) {
    for (auto end = now + d; now < end;) step();
  }
};

TEST(YamuxWindow, GrowsOnlyWhileTheReaderKeepsUpAndWithinItsLimits) {
  struct Case {
    const char* name;
    std::chrono::microseconds readEvery;
    uint32_t maxWindow;
    uint64_t maxGrowth;
    uint64_t wantAtLeast, wantAtMost;  // what the peer may have outstanding, at its highest
  };
  const Case cases[] = {
      {"fast reader: grows to the cap", std::chrono::microseconds(0), 1u << 20, 16u << 20, 1u << 20, 1u << 20},
      {"fast reader, growth off", std::chrono::microseconds(0), kInitialWindow, 16u << 20, kInitialWindow, kInitialWindow},
      {"fast reader, session limit", std::chrono::microseconds(0), 4u << 20, 128 * 1024, kInitialWindow + 128 * 1024,
       kInitialWindow + 128 * 1024},
      {"slow reader: today's window", std::chrono::microseconds(5000), 4u << 20, 16u << 20, kInitialWindow, kInitialWindow},
      {"reader slower than the round trip", std::chrono::microseconds(1500), 4u << 20, 16u << 20, kInitialWindow, kInitialWindow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.maxReceiveWindow = c.maxWindow;
    cfg.maxWindowGrowth = c.maxGrowth;
    WindowSim sim(cfg);
    ASSERT_TRUE(sim.stream);
    sim.readEvery = c.readEvery;
    sim.total = 64u << 20;
    sim.runFor(std::chrono::milliseconds(300));
    EXPECT_GT(sim.read, 2u << 20);
    EXPECT_GE(sim.maxOutstanding, c.wantAtLeast);
    EXPECT_LE(sim.maxOutstanding, c.wantAtMost);
    EXPECT_FALSE(sim.goAway);
    EXPECT_FALSE(sim.closedWith);
  }
}

// A reader that kept up and then stops: the peer fills what it was granted and no more, and
// while the reader stays away or comes back slowly the window does not grow any further.
TEST(YamuxWindow, AReaderThatFallsBehindStopsTheGrowth) {
  WindowSim sim(Config{});
  ASSERT_TRUE(sim.stream);
  sim.total = 256u << 20;
  while (sim.granted - sim.read < (1u << 20) && sim.now < std::chrono::steady_clock::time_point{} + std::chrono::seconds(1)) sim.step();
  sim.readEvery = std::chrono::seconds(10);
  sim.runFor(std::chrono::milliseconds(20));
  const uint64_t window = sim.maxOutstanding;
  ASSERT_GE(window, 1u << 20);
  ASSERT_LT(window, Config{}.maxReceiveWindow);
  EXPECT_EQ(sim.sent, sim.granted);  // the peer used all it was granted and waits
  EXPECT_LE(sim.sent - sim.read, window);
  const uint64_t readBefore = sim.read;
  sim.readEvery = std::chrono::milliseconds(5);
  sim.nextRead = sim.now;
  sim.runFor(std::chrono::milliseconds(300));
  EXPECT_GT(sim.read - readBefore, 3u << 20);
  EXPECT_EQ(sim.maxOutstanding, window);
}

// A peer that sends beyond what it was granted ends the session with a protocol error, whether
// the window grew or not; exactly what it was granted is taken.
TEST(YamuxWindow, DataBeyondTheGrantEndsTheSession) {
  for (uint32_t maxWindow : {kInitialWindow, 1u << 20}) {
    SCOPED_TRACE(maxWindow);
    Config cfg;
    cfg.maxReceiveWindow = maxWindow;
    WindowSim sim(cfg);
    ASSERT_TRUE(sim.stream);
    sim.total = 8u << 20;
    sim.runFor(std::chrono::milliseconds(100));
    ASSERT_EQ(sim.sent, sim.total);
    sim.readEvery = std::chrono::seconds(10);
    sim.runFor(std::chrono::milliseconds(5));
    uint64_t left = sim.granted - sim.sent;
    if (maxWindow > kInitialWindow) {
      EXPECT_GT(sim.granted - sim.read, kInitialWindow);
    }
    sim.frame(FrameType::Data, 0, uint32_t(left), 1);
    sim.runFor(std::chrono::milliseconds(1));
    EXPECT_FALSE(sim.session->isClosed());
    sim.frame(FrameType::Data, 0, 1, 1);
    sim.runFor(std::chrono::milliseconds(1));
    EXPECT_TRUE(sim.session->isClosed());
    ASSERT_TRUE(sim.closedWith);
    EXPECT_TRUE(sim.closedWith->is(ErrProtocol)) << sim.closedWith->text();
  }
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

namespace p2p::yamux {
namespace {

// The bytes a session sends for one stream whose data is written by `write`, as they reach the
// other end of its connection (no session there): the stream's opening and its data frames.
Bytes wireOf(size_t total, std::function<Task<Result<void>>(Stream&)> write) {
  asio::io_context io;
  auto pair = testing::run(io, testing::tcpPair(io.get_executor()));
  auto session = Session::create(std::move(pair.a), true, Config{});
  session->start([](std::shared_ptr<Stream> s) { s->reset(); }, [](const Error&) {});
  auto s = testing::run(io, session->openStream());
  EXPECT_TRUE(s);
  EXPECT_TRUE(testing::run(io, write(**s)));
  const size_t frames = (total + Config{}.maxFrame - 1) / Config{}.maxFrame;
  Bytes wire(12 + 12 * frames + total);
  EXPECT_TRUE(testing::run(io, readFull(*pair.b, wire)));
  session->close();
  for (int i = 0; i < 100; i++) io.restart(), io.poll();
  return wire;
}

// A write of parts makes the frames one write of the same bytes joined makes, wherever the
// parts begin and end against the frames (empty parts, parts across a frame's end, a part of
// several frames).
TEST(Yamux, AWriteOfPartsMakesTheFramesOfOneJoinedWrite) {
  const size_t frame = Config{}.maxFrame;
  const std::vector<std::vector<size_t>> cases = {
      {5}, {0, 7, 0}, {frame}, {frame - 3, 6, frame}, {3, 2 * frame + 11, 0, 40}, {1, 1, 1, frame * 3 - 3},
  };
  for (const auto& sizes : cases) {
    std::vector<Bytes> parts;
    Bytes joined;
    for (size_t n : sizes) {
      Bytes p(n);
      for (size_t i = 0; i < n; ++i) p[i] = uint8_t(joined.size() + i);
      joined.insert(joined.end(), p.begin(), p.end());
      parts.push_back(std::move(p));
    }
    std::vector<std::span<const uint8_t>> views(parts.begin(), parts.end());
    SCOPED_TRACE(std::to_string(sizes.size()) + " parts, " + std::to_string(joined.size()) + " bytes");
    auto fromParts = wireOf(joined.size(), [&](Stream& s) { return s.writeParts(views); });
    auto fromJoined = wireOf(joined.size(), [&](Stream& s) { return s.write(joined); });
    EXPECT_EQ(fromParts, fromJoined);
  }
}

}  // namespace
}  // namespace p2p::yamux
