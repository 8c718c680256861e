#include "lib/libp2p/core/crypto_pool.h"

#include <algorithm>

#include "lib/base/workers.h"

namespace p2p {

namespace {
// Eases a spinning core while it polls (and lets a sibling hardware thread run).
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
}  // namespace

CryptoBatch::CryptoBatch(size_t parts, std::function<void(size_t)> fn) : parts_(parts), fn_(std::move(fn)), left_(parts) {
  if (parts == 0) fn_ = nullptr;
}

bool CryptoBatch::runOne() {
  size_t i = next_.fetch_add(1, std::memory_order_relaxed);
  if (i >= parts_) return false;
  fn_(i);
  if (left_.fetch_sub(1, std::memory_order_acq_rel) == 1) finish();
  return true;
}

void CryptoBatch::finish() {
  std::move_only_function<void()> resume;
  {
    std::lock_guard l(mu_);
    // Every part has run: nobody calls fn_ again, and what it captured may go.
    fn_ = nullptr;
    resume = std::move(resume_);
  }
  finished_.notify_all();
  if (resume) resume();
  if (settled_) settled_();
}

Task<void> CryptoBatch::wait() {
  while (runOne()) {
  }
  if (done()) co_return;
  // The other parts are running: they end within about a part's time, sooner than a suspended
  // coroutine would be resumed through the io_context.
  for (auto until = std::chrono::steady_clock::now() + kSpinWait; !done() && std::chrono::steady_clock::now() < until;) {
    for (int i = 0; i < 64 && !done(); i++) cpuRelax();
  }
  if (done()) co_return;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.untracked);
        std::unique_lock l(mu_);
        if (done()) {
          l.unlock();
          asio::post(ex, std::move(handler));
          return;
        }
        // The wait stays counted as work of the coroutine's io_context, and the count is given
        // back by the resuming handler on the io_context's own thread: a pool thread touches the
        // io_context only to post, before the coroutine can go on and end it.
        auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        resume_ = [ex, work = std::move(work), h = std::move(handler)]() mutable {
          asio::post(ex, [work = std::move(work), h = std::move(h)]() mutable { std::move(h)(); });
        };
      },
      asio::use_awaitable);
}

void CryptoBatch::waitBlocking() {
  std::unique_lock l(mu_);
  finished_.wait(l, [&] { return done(); });
}

CryptoPool& CryptoPool::shared() {
  // The strands that wait for a batch run parts too; on 8 cores three threads beside them did
  // better than four or six, which competed with the strands for the cores.
  static CryptoPool pool(std::clamp(base::availableCores() / 2, 1, 3));
  return pool;
}

CryptoPool::CryptoPool(int threads) {
  threads = std::max(1, threads);
  for (int i = 0; i < threads; i++) threads_.emplace_back([this] { run(); });
}

CryptoPool::~CryptoPool() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

std::shared_ptr<CryptoBatch> CryptoPool::start(size_t parts, std::function<void(size_t)> fn) {
  auto b = std::make_shared<CryptoBatch>(parts, std::move(fn));
  started_.fetch_add(1, std::memory_order_relaxed);
  if (parts > 0) {
    std::lock_guard l(liveMu_);
    uint64_t seq = nextSeq_++;
    live_.insert(seq);
    b->settled_ = [this, seq] {
      {
        std::lock_guard l(liveMu_);
        live_.erase(seq);
      }
      settledCv_.notify_all();
    };
  }
  size_t helpers = std::min(parts, threads_.size());
  size_t wake = 0;
  {
    std::lock_guard l(mu_);
    for (size_t i = 0; i < helpers; i++) queue_.push_back(b);
    queued_.store(queue_.size(), std::memory_order_relaxed);
    wake = std::min(helpers, sleepers_);
  }
  for (size_t i = 0; i < wake; i++) wake_.notify_one();
  return b;
}

void CryptoPool::quiesce() {
  std::unique_lock l(liveMu_);
  const uint64_t target = nextSeq_;
  settledCv_.wait(l, [&] { return live_.empty() || *live_.begin() >= target; });
}

void CryptoPool::run() {
  for (;;) {
    std::shared_ptr<CryptoBatch> b;
    // A busy connection starts its next batch within a part's time or two: look for it a little
    // while before sleeping, so that starting it rarely has to wake a thread.
    for (auto until = std::chrono::steady_clock::now() + kSpinIdle; queued_.load(std::memory_order_relaxed) == 0 &&
                                                                     std::chrono::steady_clock::now() < until;) {
      for (int i = 0; i < 64; i++) cpuRelax();
    }
    {
      std::unique_lock l(mu_);
      sleepers_++;
      wake_.wait(l, [&] { return stopping_ || !queue_.empty(); });
      sleepers_--;
      // Batches already started still run to the end before the thread stops.
      if (queue_.empty()) return;
      b = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
    }
    while (b->runOne()) {
    }
  }
}

}  // namespace p2p
