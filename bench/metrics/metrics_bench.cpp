// The cost of counting through the core instruments: CounterInc of "function_call_count" by short
// name and label values, from 8 threads at once, against prometheus-cpp's own
// family.Add(labels).Increment() with the same labels on the same kind of family. Both sides
// build their labels at every call, as their callers do. Ends with the ratio line of the goal
// (at most 1.5).
#include <benchmark/benchmark.h>

#include <prometheus/counter.h>
#include <prometheus/registry.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "src/metrics/instruments.h"

namespace {

using Clock = std::chrono::steady_clock;
using tolm::metrics::CounterInc;

constexpr int kThreads = 8;
// A few function names, as the callers of a busy node use them.
const std::string kFunctions[] = {"storage.CreateUploadHandler", "storage.newUploadWorker", "p2p.SelectPeers",
                                  "storage.doStreamUploadJob"};

prometheus::Registry& directRegistry() {
  static auto* r = new prometheus::Registry();
  return *r;
}
prometheus::Family<prometheus::Counter>& directFamily() {
  static auto* f = &prometheus::BuildCounter()
                        .Name("bench_direct_function_call_count")
                        .Help("Amount of times function has been called")
                        .Register(directRegistry());
  return *f;
}

void viaCoreInstruments(int i) { CounterInc("function_call_count", {kFunctions[i & 3], "true", ""}); }

void direct(int i) {
  directFamily().Add({{"function", kFunctions[i & 3]}, {"has_succeeded_counter", "true"}, {"is_rpc_call", ""}}).Increment();
}

// Wall time of kThreads threads doing `calls` calls each, started together.
template <typename F>
Clock::duration run(F f, int calls) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      ++ready;
      while (!go) std::this_thread::yield();
      for (int i = 0; i < calls; ++i) f(i);
    });
  }
  while (ready < kThreads) std::this_thread::yield();
  const auto start = Clock::now();
  go = true;
  threads.clear();
  return Clock::now() - start;
}

void BM_CounterInc(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) viaCoreInstruments(i++);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterInc)->Threads(1)->Threads(kThreads)->UseRealTime();

void BM_DirectAddIncrement(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) direct(i++);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectAddIncrement)->Threads(1)->Threads(kThreads)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  tolm::metrics::installCoreMetrics(tolm::metrics::RegisterPrometheusMetrics());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Rounds taking turns, so that a busy moment of the machine weighs on both alike; the goal's
  // figure is the median of the rounds' ratios.
  constexpr int kRounds = 21, kCalls = 20000;
  std::vector<double> ratios;
  Clock::duration ours{}, theirs{};
  for (int r = 0; r < kRounds; ++r) {
    const bool oursFirst = r % 2 == 0;
    Clock::duration a{}, b{};
    if (oursFirst) {
      a = run(viaCoreInstruments, kCalls);
      b = run(direct, kCalls);
    } else {
      b = run(direct, kCalls);
      a = run(viaCoreInstruments, kCalls);
    }
    ours += a;
    theirs += b;
    ratios.push_back(std::chrono::duration<double>(a) / std::chrono::duration<double>(b));
  }
  std::sort(ratios.begin(), ratios.end());
  const double total = double(kRounds) * kCalls * kThreads;
  std::printf("function_call_count increments from %d threads: %.0f/s through CounterInc, %.0f/s directly "
              "(%d rounds of %d calls per thread; rounds' ratios from %.3f to %.3f)\n",
              kThreads, total / std::chrono::duration<double>(ours).count(),
              total / std::chrono::duration<double>(theirs).count(), kRounds, kCalls, ratios.front(), ratios.back());
  std::printf("ratio: counter_inc/direct = %.3f\n", ratios[ratios.size() / 2]);
  return 0;
}
