// The byte-stream abstraction every layer of the libp2p stack is written against, and the small
// coroutine tools they share. A Conn is a reliable, ordered, duplex byte stream (a TCP socket, a
// private-network or Noise wrapper around another Conn, a yamux stream). All of a Conn's
// operations run on its executor (the connection's strand); a Conn is not thread-safe and must
// only be used from coroutines running there. At most one read and one write may be pending.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lib/asio/asio.h"
#include "lib/base/error.h"
#include "lib/libp2p/core/bytes.h"

namespace p2p {

template <typename T>
using Task = asio::awaitable<T>;


// The key stream of a layer that XORs every byte it writes with a seekable stream cipher (the
// private network), lent to the layer above so that it can apply it to its own output, in
// parallel ranges, while it prepares a large write.
class KeyStream {
 public:
  // XORs `data` in place as the bytes at stream position `offset` onwards. Thread-safe: disjoint
  // ranges may be done side by side.
  virtual void xorAt(uint64_t offset, std::span<uint8_t> data) const = 0;

 protected:
  ~KeyStream() = default;
};

// A run of a layer's key stream: the key stream (null for a layer that passes bytes as they are)
// and the stream position of the run's first byte.
struct KeyStreamRange {
  const KeyStream* keyStream = nullptr;
  uint64_t offset = 0;
};

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at least one byte into `buf` (non-empty) and returns how many. Fails with ErrEof once
  // the remote side closed its writing half and everything before was read.
  virtual Task<Result<size_t>> readSome(std::span<uint8_t> buf) = 0;
  // Writes all of `data`.
  virtual Task<Result<void>> write(std::span<const uint8_t> data) = 0;
  // Writes all of `data`, which the caller no longer needs: a layer that transforms bytes one by
  // one (the private network's key stream) does it in place instead of through a buffer of its
  // own. The default is write().
  virtual Task<Result<void>> writeScratch(std::span<uint8_t> data) { return write(data); }
  // For a layer above that prepares a large write on several threads: reserves the stream
  // positions of the next `n` bytes written. The caller XORs exactly those n bytes with the
  // returned key stream (when there is one; from any thread, while the Conn lives) and then
  // hands them, and nothing else in between, to writeClaimed(); several claims are written in
  // the order they were made. The default has no key stream of its own.
  virtual KeyStreamRange claimWrite(size_t n) {
    (void)n;
    return {};
  }
  // Writes bytes prepared for the oldest claim not yet written (the whole of it). The default,
  // for layers without a key stream, is writeScratch().
  virtual Task<Result<void>> writeClaimed(std::span<uint8_t> data) { return writeScratch(data); }
  // For a layer above that opens large reads on several threads: as readSome(), but the bytes
  // are left as they came from below this layer's key stream, and `range` says which run of it
  // they take (the caller XORs them, from any thread, while the Conn lives). A layer without a key
  // stream returns its bytes ready and a range without one. Once a caller reads this way it reads
  // only this way.
  virtual Task<Result<size_t>> readSomeUntransformed(std::span<uint8_t> buf, KeyStreamRange& range) {
    range = {};
    return readSome(buf);
  }
  // Closes the writing half (the remote reads end of stream); reading stays possible where the
  // layer supports half-closing. Layers without half-closing close fully.
  virtual Task<Result<void>> closeWrite() = 0;
  // Closes at once in both directions; pending operations fail. Idempotent.
  virtual void close() = 0;
  virtual asio::any_io_executor executor() = 0;
};

// Reads exactly buf.size() bytes.
Task<Result<void>> readFull(Conn& c, std::span<uint8_t> buf);

// Wraps a Boost error code as an Error (end-of-file becomes ErrEof, aborted becomes ErrCanceled).
Error fromErrorCode(const boost::system::error_code& ec, std::string_view what);

// A wake-up signal for coroutines on one strand: waiters block in wait() until notify().
// Use in a loop around the awaited condition (`while (!ready) co_await n.wait();`). Cancellation of
// the waiting coroutine makes wait() return false.
class Notifier {
 public:
  explicit Notifier(asio::any_io_executor ex);
  Task<bool> wait();
  // Waits at most `d`; returns false on timeout or cancellation.
  Task<bool> waitFor(std::chrono::steady_clock::duration d);
  void notify();

 private:
  asio::steady_timer timer_;
};

// Sleeps on the current coroutine's executor.
Task<void> sleepFor(std::chrono::steady_clock::duration d);

}  // namespace p2p
