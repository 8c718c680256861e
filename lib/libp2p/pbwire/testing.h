// In-memory stream pairs for the tests of the protocols over blocking streams.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "lib/libp2p/pbwire/stream.h"

namespace p2p::pbwire::testing {

// One direction of an in-memory stream pair.
struct Pipe {
  // Guards data, closed and reset; each change that a waiting reader must notice is followed by a
  // notify on cv.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<uint8_t> data;
  bool closed = false, reset = false;
};

// One side of a pair: it reads from in_ and writes to out_, while the other side holds the same
// two pipes swapped. The contexts are ignored, so a blocked read ends only with data, a close or a
// reset.
class End : public BlockingStream {
 public:
  End(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out) : in_(std::move(in)), out_(std::move(out)) {}
  base::Result<size_t> read(const base::Context&, std::span<uint8_t> buf) override {
    std::unique_lock lock(in_->mu);
    in_->cv.wait(lock, [&] { return !in_->data.empty() || in_->closed || in_->reset; });
    // A reset wins over buffered data, whereas after a close the reader first drains what is left
    // and only then gets 0.
    if (in_->reset) return base::fail("stream reset");
    if (in_->data.empty()) return 0;
    size_t n = std::min(buf.size(), in_->data.size());
    std::copy_n(in_->data.begin(), n, buf.begin());
    in_->data.erase(in_->data.begin(), in_->data.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  base::Result<void> write(const base::Context&, std::span<const uint8_t> d) override {
    std::lock_guard lock(out_->mu);
    if (out_->reset || out_->closed) return base::fail("stream closed");
    out_->data.insert(out_->data.end(), d.begin(), d.end());
    out_->cv.notify_all();
    return {};
  }
  base::Result<void> closeWrite(const base::Context&) override {
    std::lock_guard lock(out_->mu);
    out_->closed = true;
    out_->cv.notify_all();
    return {};
  }
  void reset() override {
    // Marking both directions wakes readers on either side. The locks are held one at a time, so
    // two ends resetting together cannot deadlock.
    for (auto* p : {in_.get(), out_.get()}) {
      std::lock_guard lock(p->mu);
      p->reset = true;
      p->cv.notify_all();
    }
  }
  bool wasReset() {
    // Since reset() marks both pipes, looking at one also shows a reset made by the other side.
    std::lock_guard lock(in_->mu);
    return in_->reset;
  }

 private:
  std::shared_ptr<Pipe> in_, out_;
};

// The pipes are crossed: x carries bytes from the second end to the first, and y the other way.
inline std::pair<std::unique_ptr<End>, std::unique_ptr<End>> pair() {
  auto x = std::make_shared<Pipe>(), y = std::make_shared<Pipe>();
  return {std::make_unique<End>(x, y), std::make_unique<End>(y, x)};
}

}  // namespace p2p::pbwire::testing
