// The resident memory that a process allocating as the agent does keeps once a burst is over.
//
// A burst: kThreads threads each make and free kRounds buffers of 256 KiB to 4 MiB (the blocks and
// messages that come from the allocator's arenas), writing every page and holding kHeld at a
// time; every 16th buffer leaves a small record behind that outlives the burst, as a node's state
// does, so that the free memory between such records cannot go back with an arena's top. Then the
// process goes quiet.
//
// Two set-ups, each in a child process of its own:
//   before  the thresholds of base::keepLargeBuffersMapped without its arena cap, and no trim: the
//           allocator's own defaults otherwise (up to eight arenas per core)
//   agent   base::keepLargeBuffersMapped and base::trimMemoryWhenIdle as the agent runs them
// Printed per set-up: resident memory at the start, at the burst's peak, right after the burst and
// once quiet (the agent's set-up: once its idle trim has run, at most 60 s after the burst), and
// the burst's time (the arenas keep their memory during a burst, so the cap must not slow it).
//   ratio: idle_memory = the agent set-up's growth once quiet / 100 MiB (goal at most 1)
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/memory.h"

namespace {

constexpr int kThreads = 64;
constexpr int kRounds = 64;
constexpr int kHeld = 4;
constexpr size_t kMiB = size_t{1} << 20;

double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / static_cast<double>(kMiB);
}

double peakMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The burst; returns its seconds. The records left behind stay in `kept`.
double burst(std::vector<std::vector<void*>>& kept) {
  kept.assign(kThreads, {});
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1);
      std::uniform_int_distribution<size_t> size(256 << 10, 4 << 20);
      std::vector<void*> held;
      ++ready;
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        const size_t n = size(random);
        void* p = std::malloc(n);
        std::memset(p, i & 0xff, n);
        held.push_back(p);
        if (held.size() > kHeld) {
          std::free(held.front());
          held.erase(held.begin());
        }
        if (i % 16 == 0) {
          void* record = std::malloc(512);
          std::memset(record, 1, 512);
          kept[t].push_back(record);
        }
      }
      for (void* p : held) std::free(p);
    });
  }
  while (ready < kThreads) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  go = true;
  for (auto& th : threads) th.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One set-up in this (child) process; prints its lines and returns the growth once quiet in MiB.
double run(bool agent) {
  std::thread trimmer;
  base::CancelScope quiet(base::Context::background());
  if (agent) {
    base::keepLargeBuffersMapped();
    trimmer = std::thread([&] { base::trimMemoryWhenIdle(quiet.ctx); });
  } else {
    mallopt(M_MMAP_THRESHOLD, (4 << 20) + (64 << 10));
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
  }
  const double start = residentMiB();
  std::vector<std::vector<void*>> kept;
  const double seconds = burst(kept);
  const double after = residentMiB();
  const auto burstEnd = std::chrono::steady_clock::now();
  double settled = after;
  double waited = 0;
  if (agent) {
    const uint64_t trims = base::idleTrims();
    while (base::idleTrims() == trims && std::chrono::steady_clock::now() - burstEnd < std::chrono::seconds(60)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - burstEnd).count();
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    waited = 2;
  }
  settled = residentMiB();
  std::printf("%-6s start %7.1f MiB  peak %7.1f MiB  after the burst %7.1f MiB  quiet %7.1f MiB (%.1f s later)  burst %.2f s\n",
              agent ? "agent" : "before", start, peakMiB(), after, settled, waited, seconds);
  std::fflush(stdout);
  quiet.cancel();
  if (trimmer.joinable()) trimmer.join();
  for (auto& records : kept) {
    for (void* r : records) std::free(r);
  }
  return settled - start;
}

}  // namespace

int main() {
  std::printf("idle memory: %d threads x %d buffers of 256 KiB-4 MiB, %d held at a time\n", kThreads, kRounds, kHeld);
  std::fflush(stdout);
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return 1;
  double agentGrowth = -1;
  for (bool agent : {false, true}) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipeFds[0]);
      const double growth = run(agent);
      if (agent) (void)!::write(pipeFds[1], &growth, sizeof growth);
      std::_Exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  ::close(pipeFds[1]);
  if (::read(pipeFds[0], &agentGrowth, sizeof agentGrowth) != sizeof agentGrowth) return 1;
  std::printf("ratio: idle_memory = %.3f (resident growth once quiet after a burst / 100 MiB; goal at most 1)\n",
              agentGrowth / 100.0);
  return 0;
}
