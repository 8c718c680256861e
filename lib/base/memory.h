// How the process's large buffers are allocated.
//
// keepLargeBuffersMapped() fixes glibc's mmap threshold a little above 4 MiB, the largest block
// message: every larger buffer (a chunk, its compressed form, its shard set) gets a mapping of its
// own that goes back to the system when freed. (By default glibc raises the threshold to the
// largest buffer freed and then serves such buffers from per-thread arenas, which keep what is
// freed: a 256 MiB download left the agent 5 times the file's size resident.) Blocks and messages,
// shards of nearly 2 MiB among them, come from the arenas and their memory serves again: mapped
// anew each time, each of their pages would fault in again, and a fault costs tens of
// microseconds on a virtual machine (it made a devnet download two and a half times as slow).
// Fixing the mmap threshold also fixes glibc's trim threshold, at 128 KiB unless set, which would
// hand the top of an arena back at nearly every free of a block; each arena keeps up to 16 MiB
// free at its top instead. The arenas are capped at kMaxArenas (glibc makes up to eight per core
// otherwise, 64 on an 8-core machine).
//
// What the arenas keep once a burst is over (free memory at their tops and between the blocks
// still in use, which no threshold hands back) goes back to the system when the process has gone
// quiet: trimMemoryWhenIdle, one of the process's background activities, trims every arena
// (malloc_trim) after a period in which the process used little CPU, once per quiet spell, so a
// burst itself keeps its memory to serve again.
//
// largeBuffer(n) is n bytes for a buffer that is about to be written whole (a chunk, its compressed
// form, its shards). From 4 MiB on, a new buffer's memory is offered transparent huge pages before
// its first byte is touched, where the system gives them on request: filling it then takes a page
// fault per 2 MiB instead of one per 4 KiB. A new buffer is zeroed.
//
// A thread that makes such buffers over and over (a chunk worker, a shard sender) can keep them
// instead: while a ReusedLargeBuffers lives on the thread, the buffers of 1 MiB and more that it
// hands to reuseLater() are kept (a few) and largeBuffer() serves them again, with their old bytes,
// instead of a new mapping; the kernel then
// neither maps, zeroes nor unmaps memory per chunk (each unmap of a threaded process interrupts the
// other cores that run it). They are freed when the scope ends. Elsewhere reuseLater() frees.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/base/context.h"

namespace base {

inline constexpr int kMaxArenas = 8;

void keepLargeBuffersMapped();

struct IdleTrimOptions {
  std::chrono::milliseconds period{std::chrono::seconds(10)};  // how often the CPU time is looked at
  // The process counts as quiet over a period in which it used less CPU time than this share of
  // the period (0.05: 5 % of one core, half a second in 10 s).
  double quietShare = 0.05;
};

// Until `ctx` is done: every `period` of base::clock(), trims the allocator's arenas when the
// period was quiet and none was trimmed since the last busy period. Returns when `ctx` is done.
void trimMemoryWhenIdle(const Context& ctx, IdleTrimOptions options = {});
// The number of trims trimMemoryWhenIdle made in this process. For tests and benchmarks.
uint64_t idleTrims();

// Asks for huge pages on the whole 2 MiB pages inside [p, p + n); does nothing for smaller ranges
// or where the system does not offer them.
void adviseHugePages(void* p, size_t n);

// n bytes: zeroed when new, a kept buffer's old bytes when reused (see above).
std::vector<uint8_t> largeBuffer(size_t n);

// Keeps `buffer` for this thread's next largeBuffer() while a ReusedLargeBuffers lives on it (and
// it is large and there is room), frees it otherwise. `buffer` is left empty.
void reuseLater(std::vector<uint8_t>&& buffer);

// For pools of buffers kept for use again: the buffer of [first, last) with the least room that
// still holds n bytes, `room(buffer)` telling its room; last when none does.
template <class It, class Room>
It smallestHolding(It first, It last, size_t n, Room room) {
  It best = last;
  for (It it = first; it != last; ++it) {
    if (room(*it) >= n && (best == last || room(*it) < room(*best))) best = it;
  }
  return best;
}

class ReusedLargeBuffers {
 public:
  ReusedLargeBuffers();
  ~ReusedLargeBuffers();  // frees the kept buffers once the outermost scope of the thread ends
  ReusedLargeBuffers(const ReusedLargeBuffers&) = delete;
  ReusedLargeBuffers& operator=(const ReusedLargeBuffers&) = delete;
};

// A thread's kept buffers as a value, for a pool that threads hold in turn (the chunk slots that
// every upload shares): the thread that gives its turn back hands its buffers to the one that takes
// the next, so that the buffers stay with the turns, however many threads take them.
class KeptBuffers {
 public:
  KeptBuffers() = default;
  KeptBuffers(KeptBuffers&&) = default;
  KeptBuffers& operator=(KeptBuffers&&) = default;
  bool empty() const { return buffers_.empty(); }

 private:
  friend KeptBuffers takeKeptBuffers();
  friend void keepBuffers(KeptBuffers&& buffers);
  std::vector<std::vector<uint8_t>> buffers_;
};

// This thread's kept buffers; it keeps none afterwards.
KeptBuffers takeKeptBuffers();
// Each of `buffers` as reuseLater() would take it: kept on this thread within a ReusedLargeBuffers
// scope while there is room, freed otherwise.
void keepBuffers(KeptBuffers&& buffers);

}  // namespace base
