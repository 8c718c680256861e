/*
 * Builds a two-way byte stream in memory from two one-way queues, so that RPC code can run without
 * a network. Each end reads from one Channel and writes to the other; both ends share the
 * channels, so these outlive whichever end goes first. Readers, writers and context callbacks meet
 * at the channel's one condition variable, which is why every change notifies all waiters. A read
 * of 0 bytes into a non-empty buffer means the writer has closed and the queue is drained.
 */
#include <condition_variable>
#include <deque>
#include <mutex>

#include "lib/p2prpc/stream.h"

namespace p2prpc {
namespace {

const Error ErrPipeReset = Error::sentinel("stream reset");

// One direction of the pipe.
struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<uint8_t> data;  // guarded by mu
  bool closed = false;       // writer closed; guarded by mu
  bool reset = false;        // guarded by mu
  size_t window = 0;         // bytes a writer may have unread (0: any number)
};

class PipeEnd final : public ByteStream {
 public:
  PipeEnd(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out, mf::PeerId remote)
      : in_(std::move(in)), out_(std::move(out)), remote_(std::move(remote)) {}
  // Dropping an end closes its outgoing side, so the peer can still read what was sent and then
  // sees the end, and resets its incoming side, so the peer's writes fail instead of filling a
  // queue nobody reads. The two locks are taken one after the other, never together, so both ends
  // can go at the same time without a deadlock.
  ~PipeEnd() override {
    {
      std::lock_guard lock(out_->mu);
      out_->closed = true;
      out_->cv.notify_all();
    }
    std::lock_guard lock(in_->mu);
    in_->reset = true;
    in_->cv.notify_all();
  }

  Result<size_t> read(const base::Context& ctx, std::span<uint8_t> buf) override {
    // Registered before taking the lock and dropped after it: the callback takes the lock, and
    // it runs at once when the context is already done.
    auto reg = ctx.onDone([ch = in_] {
      std::lock_guard l(ch->mu);
      ch->cv.notify_all();
    });
    std::unique_lock lock(in_->mu);
    in_->cv.wait(lock, [&] { return !in_->data.empty() || in_->closed || in_->reset || ctx.done(); });
    // Bytes already queued win over a reset and over a done context: both are reported only once
    // the queue is empty. A closed, empty channel passes both checks and gives n = 0.
    if (in_->data.empty() && in_->reset) return std::unexpected(ErrPipeReset);
    if (in_->data.empty() && ctx.done()) return std::unexpected(*ctx.err());
    size_t n = std::min(buf.size(), in_->data.size());
    for (size_t i = 0; i < n; ++i) {
      buf[i] = in_->data.front();
      in_->data.pop_front();
    }
    in_->cv.notify_all();  // a writer may wait for room
    return n;
  }

  Result<void> write(const base::Context& ctx, std::span<const uint8_t> data) override {
    if (ctx.done()) return std::unexpected(*ctx.err());
    auto reg = ctx.onDone([ch = out_] {
      std::lock_guard l(ch->mu);
      ch->cv.notify_all();
    });
    std::unique_lock lock(out_->mu);
    while (!data.empty()) {
      const size_t window = out_->window;
      out_->cv.wait(lock, [&] { return window == 0 || out_->data.size() < window || out_->reset || ctx.done(); });
      if (out_->reset) return std::unexpected(ErrPipeReset);
      if (out_->closed) return base::fail("write on closed stream");
      if (ctx.done()) return std::unexpected(*ctx.err());
      // Getting here with a window means there is room, so the subtraction can't wrap. With a
      // window of 65536 and 65000 unread bytes, 536 go in now and the loop waits for the reader
      // before it adds more.
      const size_t n = window == 0 ? data.size() : std::min(data.size(), window - out_->data.size());
      out_->data.insert(out_->data.end(), data.begin(), data.begin() + long(n));
      data = data.subspan(n);
      out_->cv.notify_all();
    }
    return {};
  }

  Result<void> closeWrite(const base::Context&) override {
    std::lock_guard lock(out_->mu);
    out_->closed = true;
    out_->cv.notify_all();
    return {};
  }

  void reset() override {
    for (auto* ch : {in_.get(), out_.get()}) {
      std::lock_guard lock(ch->mu);
      ch->reset = true;
      ch->cv.notify_all();
    }
  }

  mf::PeerId remotePeer() const override { return remote_; }

 private:
  std::shared_ptr<Channel> in_, out_;
  mf::PeerId remote_;
};

}  // namespace

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> makePipe(const mf::PeerId& aPeer,
                                                                              const mf::PeerId& bPeer, size_t window) {
  auto ab = std::make_shared<Channel>();
  auto ba = std::make_shared<Channel>();
  ab->window = ba->window = window;
  // The channels are crossed: what one end writes the other reads. The first end is held by aPeer
  // and so reports bPeer as its remote, and the second the other way round.
  return {std::make_unique<PipeEnd>(ba, ab, bPeer), std::make_unique<PipeEnd>(ab, ba, aPeer)};
}

}  // namespace p2prpc
