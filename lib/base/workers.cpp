/*
 * Counts usable cores and runs jobs on threads that share one cancellation scope.
 */
#include "lib/base/workers.h"

#include <sched.h>

#include <algorithm>

namespace base {

int availableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  // hardware_concurrency() may return 0 when the count is unknown.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

Workers::~Workers() {
  cancel();
  join();
}

bool Workers::spawn(std::function<void(const Context&)> job) {
  std::lock_guard lock(mu_);
  if (cancelled_) return false;
  for (auto it = threads_.begin(); it != threads_.end();) {
    // Setting done is the thread's last step, so this join hardly waits while mu_ is held.
    if (it->done->load()) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back({std::thread([job = std::move(job), ctx = scope_.ctx, done] {
                        job(ctx);
                        done->store(true);
                      }),
                      done});
  return true;
}

bool Workers::cancel() {
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return false;
    cancelled_ = true;
  }
  // Called without mu_, so that a spawn() it sets off can take the lock.
  scope_.cancel();
  return true;
}

void Workers::join() {
  std::list<Worker> threads;
  {
    std::lock_guard lock(mu_);
    // Taking the list out lets running jobs call spawn() during the joins; threads added after the
    // swap are left to a later join().
    threads.swap(threads_);
  }
  for (auto& w : threads) w.thread.join();
}

}  // namespace base
