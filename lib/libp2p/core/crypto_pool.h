// A few threads for the cipher work of large reads and writes, so that the bytes of one
// connection are sealed and opened on several cores while its strand sends and receives. Only
// big transfers come here (the layers decide by size); small messages keep running on the strand,
// with their latency unchanged.
//
// A batch is a fixed number of independent parts (one Noise message, one range of a key stream),
// run as fn(part) for part = 0 .. parts-1. The pool's threads claim the parts one by one; the
// coroutine that waits for a batch claims the parts nobody has taken yet and runs them itself
// before it suspends, so a batch never waits for a busy pool. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "lib/libp2p/core/conn.h"

namespace p2p {

// How long a waiting coroutine spins for the parts others run before it suspends, and how long an
// idle pool thread looks for new batches before it sleeps.
inline constexpr std::chrono::microseconds kSpinWait{200}, kSpinIdle{100};

class CryptoBatch {
 public:
  CryptoBatch(size_t parts, std::function<void(size_t)> fn);
  CryptoBatch(const CryptoBatch&) = delete;
  CryptoBatch& operator=(const CryptoBatch&) = delete;

  // Runs the parts not yet claimed on the calling coroutine's thread, then completes (on the
  // coroutine's executor) once every part has run, wherever it ran. Not cancellable: a part that
  // runs writes into its caller's buffers, so the caller must not go on before it ends.
  Task<void> wait();
  // Blocks the calling thread until every part has run.
  void waitBlocking();
  // True once every part has run; what the parts wrote is then visible to the caller.
  bool done() const { return left_.load(std::memory_order_acquire) == 0; }

  // Claims and runs one part; false when none is left to claim. For the pool's threads.
  bool runOne();

 private:
  friend class CryptoPool;
  void finish();

  const size_t parts_;
  std::function<void(size_t)> fn_;  // reset once every part has run
  std::atomic<size_t> next_{0};     // the next part to claim
  std::atomic<size_t> left_;        // parts not finished yet
  std::mutex mu_;
  std::condition_variable finished_;  // for waitBlocking()
  std::move_only_function<void()> resume_;  // GUARDED_BY(mu_): resumes a suspended wait()
  std::function<void()> settled_;           // set before the batch starts: runs last, after resume_
};

// Keeps a started batch from outliving its caller's buffers: when the owning coroutine frame is
// destroyed without having awaited the batch (the io_context shut down while the frame waited
// on something else), the destructor blocks until the parts still running end.
class BatchGuard {
 public:
  BatchGuard() = default;
  explicit BatchGuard(std::shared_ptr<CryptoBatch> b) : batch_(std::move(b)) {}
  BatchGuard(BatchGuard&&) noexcept = default;
  BatchGuard& operator=(BatchGuard&& o) noexcept {
    reset();
    batch_ = std::move(o.batch_);
    return *this;
  }
  ~BatchGuard() { reset(); }
  CryptoBatch* operator->() const { return batch_.get(); }
  explicit operator bool() const { return batch_ != nullptr; }
  void reset() {
    if (batch_) batch_->waitBlocking();
    batch_.reset();
  }

 private:
  std::shared_ptr<CryptoBatch> batch_;
};

class CryptoPool {
 public:
  // The process's pool: half the cores the process may use, at most 3 and at least 1 thread;
  // started on first use, stopped and joined when the process exits.
  static CryptoPool& shared();

  explicit CryptoPool(int threads);
  // Stops the threads once the batches already started have been run, and joins them.
  ~CryptoPool();
  CryptoPool(const CryptoPool&) = delete;
  CryptoPool& operator=(const CryptoPool&) = delete;

  int threads() const { return int(threads_.size()); }
  // Batches started so far (for tests, to know that a transfer took the parallel path).
  uint64_t batchesStarted() const { return started_.load(std::memory_order_relaxed); }
  // Starts `parts` calls of fn(part), which must be safe to run side by side for different parts.
  // The caller awaits the batch (or holds it in a BatchGuard) before it frees what fn touches.
  std::shared_ptr<CryptoBatch> start(size_t parts, std::function<void(size_t)> fn);
  // Returns once every batch started before the call has run and has handed its waiting
  // coroutine's resumption to that coroutine's io_context. An owner of an io_context calls it
  // after its threads stopped and before the io_context goes: no pool thread touches it after.
  void quiesce();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<CryptoBatch>> queue_;  // GUARDED_BY(mu_): one entry per thread a batch may use
  std::atomic<size_t> queued_{0};                   // queue_.size(), for threads looking without the lock
  size_t sleepers_ = 0;                             // GUARDED_BY(mu_): threads waiting on wake_
  bool stopping_ = false;                           // GUARDED_BY(mu_)
  std::atomic<uint64_t> started_{0};
  std::mutex liveMu_;
  std::condition_variable settledCv_;
  uint64_t nextSeq_ = 0;    // GUARDED_BY(liveMu_)
  std::set<uint64_t> live_;  // GUARDED_BY(liveMu_): batches started and not settled, by start order
  std::vector<std::thread> threads_;
};

}  // namespace p2p
