#include "lib/base/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <time.h>

#include <atomic>
#include <utility>

#include "lib/base/clock.h"

namespace base {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kHugePagesFrom = size_t{4} << 20;
// Kept from 1 MiB on (shards and chunks); smaller ones come from glibc's arenas, which reuse
// them anyway.
constexpr size_t kKeptFrom = size_t{1} << 20;
// A chunk worker holds three large buffers at most (the chunk, its compressed form, its shards), a
// shard sender one.
constexpr size_t kKeptBuffers = 4;

struct Kept {
  int scopes = 0;
  std::vector<std::vector<uint8_t>> buffers;
};
thread_local Kept kept;

// The smallest kept buffer whose capacity holds n bytes; kept.buffers.end() if none does.
std::vector<std::vector<uint8_t>>::iterator smallestKept(size_t n) {
  return smallestHolding(kept.buffers.begin(), kept.buffers.end(), n, [](const auto& b) { return b.capacity(); });
}

std::atomic<uint64_t> trims{0};

std::chrono::nanoseconds processCpuTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

void keepLargeBuffersMapped() {
  mallopt(M_MMAP_THRESHOLD, (4 << 20) + (64 << 10));  // a whole block message and its framing
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  mallopt(M_ARENA_MAX, kMaxArenas);
}

void trimMemoryWhenIdle(const Context& ctx, IdleTrimOptions options) {
  bool trimmedSinceBusy = false;
  auto lastCpu = processCpuTime();
  // The share is of the period, not of the real time that passed: a check that comes late (a
  // loaded machine) can only find the process busier than it was and trim later.
  const double quietCpu = options.quietShare * std::chrono::duration<double>(options.period).count();
  while (clock().sleepFor(ctx, options.period)) {
    const auto cpu = processCpuTime();
    const double used = std::chrono::duration<double>(cpu - lastCpu).count();
    lastCpu = cpu;
    if (used >= quietCpu) {
      trimmedSinceBusy = false;
      continue;
    }
    if (trimmedSinceBusy) continue;
    ::malloc_trim(0);
    trimmedSinceBusy = true;
    trims.fetch_add(1);
  }
}

uint64_t idleTrims() { return trims.load(); }

void adviseHugePages(void* p, size_t n) {
  if (n < kHugePagesFrom) return;
  const auto from = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  const auto to = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHugePage - 1);
  // A kernel without transparent huge pages refuses the advice; the buffer works the same.
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

std::vector<uint8_t> largeBuffer(size_t n) {
  if (n >= kKeptFrom) {
    if (auto best = smallestKept(n); best != kept.buffers.end()) {
      std::vector<uint8_t> out = std::move(*best);
      kept.buffers.erase(best);
      out.resize(n);  // zeroes only what lies past its old size
      return out;
    }
  }
  std::vector<uint8_t> out;
  out.reserve(n);  // allocated, not yet touched
  adviseHugePages(out.data(), n);
  out.resize(n);
  return out;
}

void reuseLater(std::vector<uint8_t>&& buffer) {
  std::vector<uint8_t> taken = std::move(buffer);
  buffer.clear();
  if (kept.scopes == 0 || taken.capacity() < kKeptFrom) return;
  if (kept.buffers.size() == kKeptBuffers) {
    // The smallest goes, so that the large ones stay.
    auto smallest = smallestKept(0);
    if (smallest->capacity() >= taken.capacity()) return;
    *smallest = std::move(taken);
    return;
  }
  kept.buffers.push_back(std::move(taken));
}

KeptBuffers takeKeptBuffers() {
  KeptBuffers out;
  out.buffers_ = std::exchange(kept.buffers, {});
  return out;
}

void keepBuffers(KeptBuffers&& buffers) {
  auto given = std::exchange(buffers.buffers_, {});
  for (auto& b : given) reuseLater(std::move(b));
}

ReusedLargeBuffers::ReusedLargeBuffers() { ++kept.scopes; }

ReusedLargeBuffers::~ReusedLargeBuffers() {
  if (--kept.scopes == 0) kept.buffers = {};
}

}  // namespace base
