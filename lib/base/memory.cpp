#include "lib/base/memory.h"

#include <malloc.h>
#include <sys/mman.h>

namespace base {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kHugePagesFrom = size_t{4} << 20;

}  // namespace

void keepLargeBuffersMapped() { mallopt(M_MMAP_THRESHOLD, 1 << 20); }

void adviseHugePages(void* p, size_t n) {
  if (n < kHugePagesFrom) return;
  const auto from = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  const auto to = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHugePage - 1);
  // A kernel without transparent huge pages refuses the advice; the buffer works the same.
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

std::vector<uint8_t> largeBuffer(size_t n) {
  std::vector<uint8_t> out;
  out.reserve(n);  // allocated, not yet touched
  adviseHugePages(out.data(), n);
  out.resize(n);
  return out;
}

}  // namespace base
