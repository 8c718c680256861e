// How the process's large buffers are allocated.
//
// keepLargeBuffersMapped() fixes glibc's mmap threshold at 1 MiB: every buffer from 1 MiB on gets a
// mapping of its own that goes back to the system when freed. (By default glibc raises the
// threshold to the largest buffer freed and then serves such buffers from per-thread arenas, which
// keep what is freed: a 256 MiB download left the agent 5 times the file's size resident.)
//
// largeBuffer(n) is n zeroed bytes for a buffer that is about to be written whole (a chunk, its
// compressed form, its shards). From 4 MiB on, the buffer's memory is offered transparent huge
// pages before its first byte is touched, where the system gives them on request: filling it then
// takes a page fault per 2 MiB instead of one per 4 KiB, and faults are what a buffer of megabytes
// costs most. Elsewhere it is an ordinary vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace base {

void keepLargeBuffersMapped();

// Asks for huge pages on the whole 2 MiB pages inside [p, p + n); does nothing for smaller ranges
// or where the system does not offer them.
void adviseHugePages(void* p, size_t n);

std::vector<uint8_t> largeBuffer(size_t n);

}  // namespace base
