/*
 * Multiplexes streams over one connection with a few cooperating coroutines. The read loop parses
 * frames from a read-ahead buffer and passes their payload to the stream, which copies it into a
 * waiting reader's buffer or queues it. Writers and control frames append to one outbox that the
 * write loop sends in batches, so frames leave in the order they were queued. Readers return
 * credit through window updates, and writers wait when credit or outbox space runs out. State is
 * shared without locks because everything runs on the connection's strand, so it can change only
 * across a co_await and is checked again after each one.
 */
#include "lib/libp2p/yamux/yamux.h"

#include <cstring>

namespace p2p::yamux {

namespace {
Error protocolError(std::string text) { return Error::withCause("yamux: " + text, ErrProtocol); }
constexpr uint32_t kGoAwayNormal = 0, kGoAwayProtocolError = 1;
}  // namespace

// ---- Stream ----

Stream::Stream(std::shared_ptr<Session> s, uint32_t id, uint32_t receiveWindow)
    : session_(s),
      ex_(s->executor()),
      id_(id),
      readWake_(ex_),
      writeWake_(ex_),
      recvWindow_(receiveWindow),
      windowSize_(receiveWindow),
      granted_(receiveWindow),
      lastUpdate_(s->now()) {}

asio::any_io_executor Stream::executor() { return ex_; }

namespace {
// Lends a waiting reader's buffer to the stream (`slot`, nothing of it filled yet) for as long as
// the read waits, the coroutine's frame included (a frame destroyed while it waits takes its
// buffer back).
class Lend {
 public:
  Lend(std::span<uint8_t>& slot, size_t& filled, std::span<uint8_t> buf) : slot_(slot) {
    slot_ = buf;
    filled = 0;
  }
  ~Lend() { slot_ = {}; }
  Lend(const Lend&) = delete;
  Lend& operator=(const Lend&) = delete;

 private:
  std::span<uint8_t>& slot_;
};
}  // namespace

// Buffered bytes are looked at before the reset, FIN and closed flags, so data that arrived ahead
// of the end is still delivered, and the error comes on the read after it.
Task<Result<size_t>> Stream::readSome(std::span<uint8_t> buf) {
  // Holds the stream while the read is suspended, since the session may drop its own reference in
  // the meantime.
  auto self = shared_from_this();
  size_t n = 0;
  for (;;) {
    if (recvPos_ < recv_.size()) break;
    if (reset_) co_return std::unexpected(ErrReset);
    if (remoteFin_) co_return std::unexpected(ErrEof);
    if (closed_) co_return std::unexpected(ErrClosed);
    bool woke = false;
    // Only one read at a time can lend its buffer. A second reader, or one with an empty buffer,
    // just waits for a wake and looks at recv_ again.
    if (buf.empty() || !lent_.empty()) {
      woke = co_await readWake_.wait();
    } else {
      // Nothing buffered: what arrives while we wait is copied straight into the caller's buffer.
      Lend lend(lent_, lentFilled_, buf);
      woke = co_await readWake_.wait();
      n = lentFilled_;
    }
    // Bytes already in the caller's buffer are its, even when the wait was cancelled.
    if (n > 0) break;
    if (!woke) co_return std::unexpected(ErrCanceled);
  }
  if (n == 0) {
    n = std::min(buf.size(), recv_.size() - recvPos_);
    std::memcpy(buf.data(), recv_.data() + recvPos_, n);
    recvPos_ += n;
    if (recvPos_ == recv_.size()) {
      recv_.clear();
      recvPos_ = 0;
    } else if (recvPos_ > 64 * 1024 && recvPos_ * 2 > recv_.size()) {
      recv_.erase(recv_.begin(), recv_.begin() + long(recvPos_));
      recvPos_ = 0;
    }
  }
  consumed_ += n;
  auto session = session_.lock();
  // Small reads add up in consumed_ until half the window is reached, 128 KiB of a 256 KiB window,
  // so that not every read costs a frame. After the peer's FIN no more data is due and credit
  // would be pointless.
  if (session && consumed_ >= windowSize_ / 2 && !remoteFin_ && !reset_ && !session->closed_) sendWindowUpdate(*session);
  co_return n;
}

// Grants back what was read plus any growth. For example, with a 256 KiB window, 128 KiB read, a
// 30 ms round trip and the last update 40 ms ago, the window grows by 128 KiB to 384 KiB if the
// limits allow, and the update carries 256 KiB.
void Stream::sendWindowUpdate(Session& session) {
  auto now = session.now();
  uint64_t delta = consumed_;
  // Half a window read within two update round trips: the reader keeps up and the window is what
  // holds the peer back. Grow by what was read, within the stream's and the session's limits.
  if (rtt_.count() > 0 && now - lastUpdate_ < 2 * rtt_ && windowSize_ < session.cfg_.maxReceiveWindow &&
      session.windowGrowth_ < session.cfg_.maxWindowGrowth) {
    // Neither subtraction can wrap, because the condition above requires both limits to be
    // strictly greater than the current values.
    uint64_t grow = std::min({consumed_, uint64_t(session.cfg_.maxReceiveWindow - windowSize_),
                              session.cfg_.maxWindowGrowth - session.windowGrowth_});
    windowSize_ += uint32_t(grow);
    grown_ += grow;
    session.windowGrowth_ += grow;
    delta += grow;
  }
  // When all four slots are taken the oldest grant is forgotten. That costs at most one round-trip
  // sample and leaves the credit itself untouched.
  if (numGrants_ == grants_.size()) {
    std::move(grants_.begin() + 1, grants_.end(), grants_.begin());
    --numGrants_;
  }
  // Must record granted_ before delta is added: onFrame looks for a frame starting at exactly this
  // offset.
  grants_[numGrants_++] = Grant{granted_, now};
  session.sendControl(FrameType::WindowUpdate, 0, id_, uint32_t(delta));
  recvWindow_ += delta;
  granted_ += delta;
  consumed_ = 0;
  lastUpdate_ = now;
}

// Works on stream offsets. If 262144 bytes were granted before an update, a frame starting at
// 262144 yields a sample. One that starts at 200000 and runs past that offset does not, and the
// next frame discards the grant as passed.
void Stream::onFrame(uint32_t length) {
  uint64_t start = received_;
  received_ += length;
  // Grants the peer went past inside a frame did not stop it. A frame that begins exactly where
  // one ended was sent after the peer had used everything before it, so after the update reached
  // it: the time since we sent the update is one round trip of a window update.
  size_t passed = 0;
  while (passed < numGrants_ && grants_[passed].before < start) ++passed;
  // An empty frame takes no credit, so it proves nothing about the update having arrived.
  if (passed < numGrants_ && grants_[passed].before == start && length > 0) {
    if (auto session = session_.lock()) rtt_ = session->now() - grants_[passed].sent;
    ++passed;
  }
  std::move(grants_.begin() + long(passed), grants_.begin() + long(numGrants_), grants_.begin());
  numGrants_ -= passed;
}

Task<Result<void>> Stream::write(std::span<const uint8_t> data) {
  // The array lives in this coroutine's frame, so the span stays valid while writeParts is
  // suspended.
  const std::span<const uint8_t> one[] = {data};
  co_return co_await writeParts(one);
}

// Success means that all bytes were copied into the session's outbox, not that they were sent. An
// error can come after some of the data has already been queued. Every wait returns to the top of
// the loop, because the stream or session may have ended meanwhile. With nothing to write it
// succeeds without looking at the stream's state.
Task<Result<void>> Stream::writeParts(std::span<const std::span<const uint8_t>> parts) {
  auto self = shared_from_this();
  size_t left = 0;
  for (auto& p : parts) left += p.size();
  size_t part = 0, pos = 0;  // the next byte to send: parts[part][pos]
  while (left > 0) {
    if (reset_) co_return std::unexpected(ErrReset);
    if (localFin_) co_return std::unexpected(Error::withCause("yamux: write after close", ErrClosed));
    auto session = session_.lock();
    if (closed_ || !session || session->closed_) co_return std::unexpected(ErrClosed);
    if (sendWindow_ == 0) {
      if (!co_await writeWake_.wait()) co_return std::unexpected(ErrCanceled);
      continue;
    }
    // The size is tested before a frame is added, so one data frame can take the outbox past
    // maxOutbox.
    if (session->outbox_.size() >= session->cfg_.maxOutbox) {
      if (!co_await session->spaceWake_.wait()) co_return std::unexpected(ErrCanceled);
      continue;
    }
    size_t n = std::min({left, size_t(sendWindow_), session->cfg_.maxFrame});
    session->sendData(id_, 0, parts.subspan(part), pos, n);
    sendWindow_ -= n;
    left -= n;
    // Steps over finished and empty parts: with parts of 10, 0 and 20 bytes, sending 10 moves on
    // to the start of the third. Testing `left` stops the walk after the last byte.
    for (pos += n; part < parts.size() && pos >= parts[part].size() && left > 0; ++part) pos -= parts[part].size();
  }
  co_return base::ok();
}

// FIN rides on a window update of zero and queues behind data already written, so the peer gets
// that data first. Closing again succeeds without a second FIN.
Task<Result<void>> Stream::closeWrite() {
  auto self = shared_from_this();
  if (reset_) co_return std::unexpected(ErrReset);
  if (localFin_ || closed_) co_return base::ok();
  auto session = session_.lock();
  if (!session) co_return std::unexpected(ErrClosed);
  localFin_ = true;
  session->sendControl(FrameType::WindowUpdate, FIN, id_, 0);
  if (remoteFin_) session->removeStream(id_);
  co_return base::ok();
}

void Stream::reset() {
  if (reset_ || closed_) return;
  // Once both directions have finished, the peer is done with the stream and needs no RST.
  bool wasOpen = !(localFin_ && remoteFin_);
  reset_ = true;
  auto session = session_.lock();
  if (session && wasOpen && !session->closed_) session->sendControl(FrameType::WindowUpdate, RST, id_, 0);
  readWake_.notify();
  writeWake_.notify();
  if (session) {
    // The session's map may hold the last reference, so nothing here touches the stream after this
    // call.
    session->removeStream(id_);
  } else {
    ended();
  }
}

void Stream::release() {
  if (reset_ || closed_) return;
  if (!localFin_) {
    reset();
    return;
  }
  if (remoteFin_) return;  // both directions closed: the session has let the stream go already
  discard_ = true;
  uint64_t unread = recv_.size() - recvPos_ + consumed_ + lentFilled_;
  recv_.clear();
  recvPos_ = 0;
  lentFilled_ = 0;  // dropped like the rest: the waiting read goes on waiting
  consumed_ = 0;
  auto session = session_.lock();
  if (session && unread > 0 && !session->closed_) {
    session->sendControl(FrameType::WindowUpdate, 0, id_, uint32_t(unread));
    recvWindow_ += unread;
    granted_ += unread;
  }
}

void Stream::onData(std::span<const uint8_t> data) {
  if (reset_) return;
  if (discard_) {
    auto session = session_.lock();
    // Credit goes straight back for dropped bytes, so the peer can keep sending until its FIN.
    if (session && !data.empty() && !session->closed_) session->sendControl(FrameType::WindowUpdate, 0, id_, uint32_t(data.size()));
    return;  // the window was never taken
  }
  // Cannot wrap: handleFrame has checked the whole frame against recvWindow_ before passing on its
  // first piece.
  recvWindow_ -= data.size();
  // The lent buffer is filled only while recv_ is empty, or later bytes would overtake queued
  // ones. With 10 bytes lent and a piece of 16, 10 go to the reader and 6 to recv_.
  if (lentFilled_ < lent_.size() && recv_.empty()) {
    size_t n = std::min(data.size(), lent_.size() - lentFilled_);
    std::memcpy(lent_.data() + lentFilled_, data.data(), n);
    lentFilled_ += n;
    data = data.subspan(n);
  }
  recv_.insert(recv_.end(), data.begin(), data.end());
  readWake_.notify();
}

void Stream::onRemoteFin() {
  remoteFin_ = true;
  readWake_.notify();
  // Leaving the map does not lose unread data: whoever still holds the stream can read it to the
  // end.
  if (auto session = session_.lock(); session && localFin_) session->removeStream(id_);
}

void Stream::onReset() {
  reset_ = true;
  readWake_.notify();
  writeWake_.notify();
}

void Stream::onWindowUpdate(uint32_t delta) {
  sendWindow_ += delta;
  writeWake_.notify();
}

// closed_ is the last flag readSome tests, so bytes already buffered remain readable after the
// session is gone.
void Stream::onSessionClosed() {
  closed_ = true;
  readWake_.notify();
  writeWake_.notify();
  ended();
}

// Holds a single hook: setting another before the stream ends replaces the first.
void Stream::onEnd(std::function<void()> fn) {
  if (ended_) {
    if (fn) fn();
    return;
  }
  onEnd_ = std::move(fn);
}

void Stream::ended() {
  if (ended_) return;
  ended_ = true;
  if (auto session = session_.lock(); session && grown_ > 0) {
    // Hands this stream's growth back to the shared budget, so the session's other streams can
    // grow in its place.
    session->windowGrowth_ -= grown_;
    grown_ = 0;
  }
  // The hook is moved out before it runs, so whatever it captured is released when it returns.
  if (auto fn = std::move(onEnd_)) {
    onEnd_ = nullptr;
    fn();
  }
}

// ---- Session ----

Session::Session(std::unique_ptr<Conn> conn, bool client, Config cfg)
    : conn_(std::move(conn)),
      client_(client),
      cfg_(cfg),
      nextId_(client ? 1 : 2),
      writerWake_(conn_->executor()),
      spaceWake_(conn_->executor()),
      pingWake_(conn_->executor()),
      keepAliveTimer_(conn_->executor()) {}

Session::~Session() = default;

std::shared_ptr<Session> Session::create(std::unique_ptr<Conn> conn, bool client, Config cfg) {
  return std::shared_ptr<Session>(new Session(std::move(conn), client, cfg));
}

// The handlers are stored before the loops are spawned because the read loop may need them. Each
// loop holds a reference to the session, which therefore lives until its loops have ended.
void Session::start(InboundHandler onInbound, CloseHandler onClose) {
  onInbound_ = std::move(onInbound);
  onClose_ = std::move(onClose);
  auto self = shared_from_this();
  asio::co_spawn(executor(), runLoop(self, &Session::readLoop), asio::detached);
  asio::co_spawn(executor(), runLoop(self, &Session::writeLoop), asio::detached);
  if (cfg_.keepAliveInterval.count() > 0) {
    asio::co_spawn(executor(), runLoop(self, &Session::keepAliveLoop), asio::detached);
  }
}

// Never waits and ignores maxOutbox, so plain functions such as reset and onData can call it.
void Session::sendControl(FrameType t, uint16_t flags, uint32_t id, uint32_t length) {
  if (closed_) return;
  uint8_t h[12];
  encodeHeader(Header{0, t, flags, id, length}, h);
  outbox_.insert(outbox_.end(), h, h + 12);
  writerWake_.notify();
}

void Session::sendData(uint32_t id, uint16_t flags, std::span<const std::span<const uint8_t>> parts, size_t pos, size_t n) {
  uint8_t h[12];
  encodeHeader(Header{0, FrameType::Data, flags, id, uint32_t(n)}, h);
  outbox_.insert(outbox_.end(), h, h + 12);
  // Only the first part starts at `pos`: with parts of 10 and 20 bytes, pos 4 and n 16, it copies
  // 6 bytes and then 10. The parts must hold at least n bytes from there.
  for (size_t i = 0; n > 0; ++i, pos = 0) {
    const size_t take = std::min(n, parts[i].size() - pos);
    outbox_.insert(outbox_.end(), parts[i].begin() + long(pos), parts[i].begin() + long(pos + take));
    n -= take;
  }
  writerWake_.notify();
}

void Session::removeStream(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // Keeps the stream alive through ended(), and the entry is erased first so an end hook already
  // sees the stream gone from the map.
  auto s = std::move(it->second);
  streams_.erase(it);
  s->ended();
}

Task<Result<std::shared_ptr<Stream>>> Session::openStream() {
  if (closed_) co_return std::unexpected(ErrClosed);
  if (goAwayReceived_) co_return std::unexpected(Error::withCause("yamux: peer is going away", ErrClosed));
  // Streams opened by either side count towards this limit.
  if (streams_.size() >= cfg_.maxStreams) {
    co_return std::unexpected(Error::withCause("yamux: too many streams (" + std::to_string(streams_.size()) + ")", ErrLimit));
  }
  // Stops before adding 2 could wrap the id around to values already used.
  if (nextId_ > 0xfffffffd) co_return std::unexpected(Error::withCause("yamux: stream ids exhausted", ErrLimit));
  uint32_t id = nextId_;
  nextId_ += 2;
  auto s = std::make_shared<Stream>(shared_from_this(), id, cfg_.receiveWindow);
  streams_[id] = s;
  // The peer assumes 256 KiB for a new stream, so the SYN grants only the excess: a receiveWindow
  // of 1 MiB sends 768 KiB.
  uint32_t extra = cfg_.receiveWindow > kInitialWindow ? cfg_.receiveWindow - kInitialWindow : 0;
  sendControl(FrameType::WindowUpdate, SYN, id, extra);
  // Returned without waiting for the peer's ACK; the caller may write at once against the initial
  // send window.
  co_return s;
}

void Session::fail(const Error& e) {
  if (closed_) return;
  // Set before any callback runs, so a hook that closes or fails the session again returns at
  // once.
  closed_ = true;
  conn_->close();
  // Moved out because end hooks may reach removeStream, which would otherwise change the map
  // during the loop.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) s->onSessionClosed();
  // The waiting loops and writers wake, see closed_ and finish, which drops the references they
  // hold to the session.
  writerWake_.notify();
  spaceWake_.notify();
  pingWake_.notify();
  keepAliveTimer_.cancel();
  if (onClose_) {
    auto cb = std::move(onClose_);
    onClose_ = nullptr;
    cb(e);
  }
  onInbound_ = nullptr;
}

void Session::close() {
  if (closed_) return;
  // GoAway goes out with whatever is queued, then the connection closes.
  sendControl(FrameType::GoAway, 0, 0, kGoAwayNormal);
  auto self = shared_from_this();
  asio::co_spawn(executor(), runLoop(self, &Session::flushAndClose), asio::detached);
}

void Session::abort() { fail(Error::withCause("yamux: session aborted", ErrClosed)); }

// The loops are member coroutines that keep only a raw `this`. The `self` parameter is stored in
// this coroutine's frame and keeps the session alive for them.
Task<void> Session::runLoop(std::shared_ptr<Session> self, Task<void> (Session::*loop)()) { co_await (self.get()->*loop)(); }

Task<void> Session::flushAndClose() {
  if (!closed_ && !outbox_.empty()) {
    Bytes out = std::move(outbox_);
    outbox_.clear();
    co_await conn_->write(out);
  }
  fail(Error::withCause("yamux: session closed", ErrClosed));
}

Task<void> Session::writeLoop() {
  while (!closed_) {
    if (outbox_.empty()) {
      co_await writerWake_.wait();
      continue;
    }
    // Frames queued during the write collect in the other buffer, so the bytes handed to the
    // connection neither move nor change. Swapping also reuses the capacity of both.
    std::swap(outbox_, writing_);
    outbox_.clear();
    auto w = co_await conn_->write(writing_);
    writing_.clear();
    if (!w) {
      fail(w.error().wrap("yamux: write"));
      break;
    }
    spaceWake_.notify();
  }
}

Task<Result<void>> Session::readMore() {
  // Called only once what is buffered is used up or shorter than a header: the rest moves to the
  // front and the connection fills the buffer behind it (Noise decrypts straight into it).
  size_t left = rend_ - rpos_;
  // memmove, because the two ranges can overlap when rpos_ is smaller than what is left.
  if (left > 0 && rpos_ > 0) std::memmove(rbuf_.get(), rbuf_.get() + rpos_, left);
  rpos_ = 0;
  rend_ = left;
  // Fewer than 12 bytes are left here, so there is always room to read: with 5 left, up to 262139
  // bytes can follow.
  auto r = co_await conn_->readSome(std::span(rbuf_.get() + rend_, kReadAhead - rend_));
  if (!r) co_return std::unexpected(r.error());
  rend_ += *r;
  co_return base::ok();
}

Task<void> Session::readLoop() {
  rbuf_ = std::make_unique_for_overwrite<uint8_t[]>(kReadAhead);
  while (!closed_) {
    Result<void> r;
    while (r && rend_ - rpos_ < 12 && !closed_) r = co_await readMore();
    if (closed_) break;  // closed while reading: frames still buffered are dropped
    if (!r) {
      fail(r.error().is(ErrEof) ? Error::withCause("yamux: connection closed by peer", ErrClosed) : r.error());
      break;
    }
    auto h = decodeHeader(rbuf_.get() + rpos_);
    // Leaves rpos_ at the payload, which handleFrame consumes in full, so the next turn starts at
    // a header again.
    rpos_ += 12;
    if (!h) {
      sendControl(FrameType::GoAway, 0, 0, kGoAwayProtocolError);
      fail(h.error());
      break;
    }
    auto handled = co_await handleFrame(*h);
    if (!handled) {
      if (handled.error().is(ErrProtocol)) sendControl(FrameType::GoAway, 0, 0, kGoAwayProtocolError);
      fail(handled.error());
      break;
    }
  }
}

// Flags are handled around the payload: SYN first, then the data or credit, then RST or FIN. A
// single frame can therefore open a stream, carry its data and finish it.
Task<Result<void>> Session::handleFrame(const Header& h) {
  if (closed_) co_return std::unexpected(ErrClosed);
  if (h.type == FrameType::Ping) {
    if (h.flags & SYN) {
      // The reply returns the ping's own value, by which the sender matches it.
      sendControl(FrameType::Ping, ACK, 0, h.length);
    } else if (h.flags & ACK) {
      if (auto it = pings_.find(h.length); it != pings_.end()) it->second = true;
      pingWake_.notify();
    }
    co_return base::ok();
  }
  if (h.type == FrameType::GoAway) {
    // Streams already open carry on; only new ones are refused, in both directions.
    goAwayReceived_ = true;
    co_return base::ok();
  }
  std::shared_ptr<Stream> s;
  if (auto it = streams_.find(h.streamId); it != streams_.end()) s = it->second;
  if (h.flags & SYN) {
    if (s) co_return std::unexpected(protocolError("duplicate stream " + std::to_string(h.streamId)));
    // The peer's ids have the parity we do not use: as client we accept 2 and reject 3, as
    // listener the reverse.
    bool theirs = (h.streamId % 2 == 1) == !client_;
    if (h.streamId == 0 || !theirs) co_return std::unexpected(protocolError("bad stream id " + std::to_string(h.streamId)));
    if (streams_.size() >= cfg_.maxStreams || goAwayReceived_) {
      // `s` stays null for a refused stream, yet the code below still reads past any payload so
      // the next header is found.
      sendControl(FrameType::WindowUpdate, RST, h.streamId, 0);
    } else {
      s = std::make_shared<Stream>(shared_from_this(), h.streamId, cfg_.receiveWindow);
      // Registered and acknowledged before the handler runs, so anything the handler sends on the
      // stream follows the ACK.
      streams_[h.streamId] = s;
      uint32_t extra = cfg_.receiveWindow > kInitialWindow ? cfg_.receiveWindow - kInitialWindow : 0;
      sendControl(FrameType::WindowUpdate, ACK, h.streamId, extra);
      if (onInbound_) onInbound_(s);
    }
  }
  if (h.type == FrameType::WindowUpdate) {
    if (s) {
      // sendWindow_ is 64 bits wide, so the sum itself cannot wrap before it is compared.
      if (s->sendWindow_ + h.length > 0xffffffffull) co_return std::unexpected(protocolError("window overflow"));
      s->onWindowUpdate(h.length);
    }
  } else if (h.length > 0) {
    // Data: never more than the window we granted, even for a stream we no longer know (whose
    // window may have grown).
    uint64_t allowed = s ? s->recvWindow_ : std::max(cfg_.receiveWindow, cfg_.maxReceiveWindow);
    if (h.length > allowed) {
      co_return std::unexpected(protocolError("data frame of " + std::to_string(h.length) + " bytes exceeds the window of " +
                                              std::to_string(allowed)));
    }
    if (s) s->onFrame(h.length);
    // Handed to the stream piece by piece as it arrives. The stream may end (and leave the map)
    // while a read waits: each piece looks it up again, and the rest of the frame is dropped.
    for (size_t left = h.length; left > 0;) {
      // readMore may run only now, as it moves the buffer and would invalidate pieces still in
      // use.
      if (rpos_ == rend_) {
        auto r = co_await readMore();
        if (!r) co_return std::unexpected(r.error());
        if (closed_) co_return std::unexpected(ErrClosed);
      }
      size_t n = std::min(left, rend_ - rpos_);
      if (auto it = streams_.find(h.streamId); it != streams_.end()) it->second->onData(std::span(rbuf_.get() + rpos_, n));
      rpos_ += n;
      left -= n;
    }
  }
  // RST takes precedence when both flags are set, and no RST is sent in reply.
  if (s && (h.flags & RST)) {
    s->onReset();
    removeStream(h.streamId);
  } else if (s && (h.flags & FIN)) {
    s->onRemoteFin();
  }
  co_return base::ok();
}

Task<Result<std::chrono::steady_clock::duration>> Session::ping() {
  if (closed_) co_return std::unexpected(ErrClosed);
  auto self = shared_from_this();
  uint32_t id = nextPing_++;
  pings_[id] = false;
  auto start = std::chrono::steady_clock::now();
  sendControl(FrameType::Ping, SYN, 0, id);
  auto deadline = start + cfg_.keepAliveTimeout;
  // One wake serves all outstanding pings, so each checks its own entry and otherwise waits for
  // the time remaining until its deadline.
  while (!pings_[id] && !closed_) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    co_await pingWake_.waitFor(deadline - now);
  }
  // Read before the entry is erased, since operator[] would add it again as unanswered.
  bool answered = pings_[id];
  pings_.erase(id);
  if (!answered) co_return std::unexpected(closed_ ? ErrClosed : Error::withCause("yamux: ping timed out", ErrTimeout));
  co_return std::chrono::steady_clock::now() - start;
}

// The interval starts after the previous ping finished, so pings from this loop never overlap.
// With the defaults, a peer that falls silent right after answering is detected after about 60
// seconds: 30 idle and 30 waiting.
Task<void> Session::keepAliveLoop() {
  while (!closed_) {
    keepAliveTimer_.expires_after(cfg_.keepAliveInterval);
    // The timer's result is ignored: fail cancels it after setting closed_, which the next line
    // tests.
    co_await keepAliveTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (closed_) break;
    auto r = co_await ping();
    if (!r && !closed_) {
      fail(Error::withCause("yamux: keep-alive failed: " + r.error().text(), ErrTimeout));
    }
  }
}

}  // namespace p2p::yamux
