// The "/yamux/1.0.0" stream multiplexer over one secured connection: 12-byte frame headers
// (version, type, flags, stream id, length; big-endian), per-stream flow control with a 256 KiB
// initial window and window updates, half-closing (FIN), resets (RST), pings as keep-alive and
// GoAway. The dialer's streams have odd ids, the listener's even ones.
//
// Limits: a peer may have at most Config::maxStreams streams open (more are reset), may never
// send beyond the window we granted (the session ends with a protocol error), and each stream
// buffers at most one window of unread data.
//
// Window tuning: a stream's window starts at Config::receiveWindow and grows, up to
// Config::maxReceiveWindow, while its reader keeps up and the window is what holds the peer
// back: when the peer used up all it had been granted before an update (its next frame begins
// exactly where that grant ended, so it waited for the update) and the reader then consumes half
// a window within two of those update round trips, the next update also grants what was just
// consumed once more. The window never grows by more than the reader has read, so the peer may
// have at most receiveWindow plus what was read outstanding; a slow reader keeps today's window.
// All streams of a session together grow by at most Config::maxWindowGrowth. Growing only sends
// larger window updates: the peer sees the same frames as from any yamux implementation.
//
// Threading: a Session and its Streams live on the connection's strand (the executor of the
// underlying Conn); call them only from coroutines there. Streams are shared_ptrs; a stream dropped
// without close/reset stays open until the session ends. A session holds its open streams and a
// stream holds its session weakly: a stream that outlives its session fails with ErrClosed.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "lib/libp2p/core/conn.h"
#include "lib/libp2p/yamux/frame.h"

namespace p2p::yamux {

inline constexpr std::string_view kProtocolId = "/yamux/1.0.0";
struct Config {
  uint32_t receiveWindow = kInitialWindow;  // what we grant each stream at first
  // The most a stream's window grows to (no growth when not above receiveWindow). 4 MiB holds the
  // largest message of the protocols on top (a bitswap message), covers a gigabit link with 30 ms
  // round trips, and keeps what a stream can buffer at 16 times today's window.
  uint32_t maxReceiveWindow = 4u << 20;
  // How far the windows of one session's streams may grow beyond receiveWindow in all: a peer with
  // many streams cannot make us buffer more than maxStreams * receiveWindow + this.
  uint64_t maxWindowGrowth = 16u << 20;
  size_t maxStreams = 512;
  size_t maxFrame = 64 * 1024;      // payload bytes per data frame we send
  size_t maxOutbox = 1024 * 1024;   // queued bytes before writers wait
  std::chrono::steady_clock::duration keepAliveInterval = std::chrono::seconds(30);
  std::chrono::steady_clock::duration keepAliveTimeout = std::chrono::seconds(30);
  // Where window tuning reads the time; null: the steady clock. For tests.
  std::function<std::chrono::steady_clock::time_point()> now;
};

class Session;

class Stream final : public Conn, public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<Session> s, uint32_t id, uint32_t receiveWindow);
  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override;
  Task<Result<void>> write(std::span<const uint8_t> data) override;
  // Writes the parts one after the other, in the frames one write of them all would make.
  Task<Result<void>> writeParts(std::span<const std::span<const uint8_t>> parts);
  // Sends FIN: the peer reads end of stream; we may still read.
  Task<Result<void>> closeWrite() override;
  // Resets the stream (RST): both directions end at once on both sides.
  void close() override { reset(); }
  void reset();
  // Gives the stream up. One whose write side is already closed ends gently: what the peer still
  // sends is dropped (with window updates, so it can finish) and the stream ends at its FIN, so
  // the peer keeps everything we wrote. Any other stream is reset. (On the strand.)
  void release();
  asio::any_io_executor executor() override;
  uint32_t id() const { return id_; }
  // Runs `fn` once when the stream ends: reset by either side, closed in both directions, or its
  // session ended. Runs at once when the stream has already ended. (On the strand.)
  void onEnd(std::function<void()> fn);

 private:
  friend class Session;
  using TimePoint = std::chrono::steady_clock::time_point;
  // A data frame of `length` bytes is about to arrive (before its bytes come through onData).
  void onFrame(uint32_t length);
  // Sends a window update for what was read since the last one (and for any growth).
  void sendWindowUpdate(Session& session);
  void onData(std::span<const uint8_t> data);
  void onRemoteFin();
  void onReset();
  void onWindowUpdate(uint32_t delta);
  void onSessionClosed();
  void ended();

  // Weak: the session holds its streams, and a stream outliving its session just fails.
  std::weak_ptr<Session> session_;
  asio::any_io_executor ex_;
  uint32_t id_;
  Notifier readWake_, writeWake_;
  Bytes recv_;
  size_t recvPos_ = 0;
  // The buffer of a read waiting with recv_ empty, and how much of it arrived data has filled.
  std::span<uint8_t> lent_;
  size_t lentFilled_ = 0;
  uint64_t recvWindow_;    // what the peer may still send
  uint64_t consumed_ = 0;  // read since our last window update
  uint32_t windowSize_;    // recvWindow_ + unread + consumed_: what the peer may have outstanding
  // Window tuning (see the top of this file). Offsets count the stream's data bytes from its start.
  uint64_t received_ = 0;  // data bytes the peer has sent
  uint64_t granted_;       // data bytes the peer may send in all
  struct Grant {
    uint64_t before;  // granted_ before the update
    TimePoint sent;
  };
  std::array<Grant, 4> grants_{};  // updates whose `before` the peer has not passed yet, oldest first
  size_t numGrants_ = 0;
  TimePoint lastUpdate_;                      // the last update, or the stream's start
  std::chrono::steady_clock::duration rtt_{};  // the latest update round trip; zero before one is seen
  uint64_t grown_ = 0;                         // this stream's part of the session's windowGrowth_
  uint64_t sendWindow_ = kInitialWindow;
  bool localFin_ = false, remoteFin_ = false, reset_ = false, closed_ = false;
  bool ended_ = false;
  bool discard_ = false;  // released after our FIN: incoming data is dropped
  std::function<void()> onEnd_;
};

class Session final : public std::enable_shared_from_this<Session> {
 public:
  using InboundHandler = std::function<void(std::shared_ptr<Stream>)>;
  using CloseHandler = std::function<void(const Error&)>;

  // `client`: this side dialed the connection.
  static std::shared_ptr<Session> create(std::unique_ptr<Conn> conn, bool client, Config cfg = {});
  ~Session();

  // Starts reading, writing and keep-alive. `onInbound` receives the peer's new streams;
  // `onClose` runs once when the session ends, with the reason.
  void start(InboundHandler onInbound, CloseHandler onClose);
  Task<Result<std::shared_ptr<Stream>>> openStream();
  // Sends GoAway (best effort) and closes the connection; every stream fails with ErrClosed.
  void close();
  // Ends the session at once without sending anything: every stream fails (its end hook runs),
  // every waiter wakes, the connection closes. Only for when nothing runs on the strand any more
  // (its io_context stopped).
  void abort();
  bool isClosed() const { return closed_; }
  size_t numStreams() const { return streams_.size(); }
  asio::any_io_executor executor() { return conn_->executor(); }
  // Round trip of one yamux ping.
  Task<Result<std::chrono::steady_clock::duration>> ping();

 private:
  friend class Stream;
  Session(std::unique_ptr<Conn> conn, bool client, Config cfg);
  static Task<void> runLoop(std::shared_ptr<Session> self, Task<void> (Session::*loop)());
  std::chrono::steady_clock::time_point now() const { return cfg_.now ? cfg_.now() : std::chrono::steady_clock::now(); }
  Task<void> flushAndClose();
  Task<void> readLoop();
  Task<void> writeLoop();
  Task<void> keepAliveLoop();
  Task<Result<void>> handleFrame(const Header& h);
  Task<Result<void>> readMore();
  void sendControl(FrameType t, uint16_t flags, uint32_t id, uint32_t length);
  // Queues a data frame of the `n` bytes of `parts` from parts[0][pos] on.
  void sendData(uint32_t id, uint16_t flags, std::span<const std::span<const uint8_t>> parts, size_t pos, size_t n);
  void removeStream(uint32_t id);
  void fail(const Error& e);

  std::unique_ptr<Conn> conn_;
  bool client_;
  Config cfg_;
  uint32_t nextId_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
  InboundHandler onInbound_;
  CloseHandler onClose_;
  Bytes outbox_, writing_;
  Notifier writerWake_, spaceWake_, pingWake_;
  bool closed_ = false, goAwayReceived_ = false;
  uint64_t windowGrowth_ = 0;  // how far the streams' windows have grown beyond cfg_.receiveWindow in all
  uint32_t nextPing_ = 1;
  std::map<uint32_t, bool> pings_;  // outstanding ping id -> answered
  // What the connection delivered and the read loop has not handled yet: rbuf_[rpos_, rend_).
  static constexpr size_t kReadAhead = 256 * 1024;
  std::unique_ptr<uint8_t[]> rbuf_;
  size_t rpos_ = 0, rend_ = 0;
  asio::steady_timer keepAliveTimer_;
};

}  // namespace p2p::yamux
