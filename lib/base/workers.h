// Threads for a service's blocking jobs, under one cancellation scope; and parallelFor, which
// runs the items of one job on a few threads and returns once they have all ended.
//
// spawn() runs a job on a thread of its own with the set's Context; threads that have finished
// are joined as new ones start. cancel() cancels that Context and refuses further jobs; join()
// waits for every thread. Services hold the set in a shared_ptr and hand it to callbacks that may
// outlive them: after cancel() a callback's spawn() does nothing, so a job can never start on a
// service that is going away. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/base/context.h"

namespace base {

// The cores the calling thread may run on (its CPU affinity, which new threads inherit), at least 1.
int availableCores();

// Runs fn(i) for every i in [0, n) on `workers` threads, the caller's among them (each takes the
// next item as it ends one); returns when all have ended. One worker or one item: on the caller's
// thread alone.
template <typename F>
void parallelFor(size_t n, size_t workers, F fn) {
  if (workers <= 1 || n <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t i = next++; i < n; i = next++) fn(i);
  };
  std::vector<std::jthread> threads;
  for (size_t t = 1; t < workers; ++t) threads.emplace_back(run);
  run();
}

class Workers {
 public:
  Workers() = default;
  ~Workers();  // cancel() and join()
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // False (and `job` not run) once cancelled.
  bool spawn(std::function<void(const Context&)> job);
  // True for the call that cancelled, false when already cancelled.
  bool cancel();
  void join();
  const Context& context() const { return scope_.ctx; }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  CancelScope scope_{Context::background()};
  std::mutex mu_;
  std::list<Worker> threads_;  // GUARDED_BY(mu_)
  bool cancelled_ = false;     // GUARDED_BY(mu_)
};

}  // namespace base
