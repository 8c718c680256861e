// Message and block buffers kept for use again: see BufferPool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace ipfs::bitswap {

inline constexpr size_t kPooledBuffers = 8;
inline constexpr size_t kMinPooledBuffer = 64 * 1024;
// A whole message and its framing: the agent's shards are blocks of nearly 2 MiB.
inline constexpr size_t kMaxPooledBuffer = 4 * 1024 * 1024 + 64 * 1024;
// What the spare buffers of one pool may hold in all.
inline constexpr size_t kMaxPooledBytes = 16 * 1024 * 1024;

// Buffers kept for the next messages read or the next block served, so that each one
// does not take fresh memory that the allocator then faults in page by page. Holds at most
// `capacity` buffers of kMinPooledBuffer to kMaxPooledBuffer bytes, kMaxPooledBytes in all; small
// messages take no buffer from it (their memory is no cost), so that they do not hold one the next
// block needs. Thread-safe.
class BufferPool {
 public:
  explicit BufferPool(size_t capacity = kPooledBuffers) : capacity_(capacity) {}
  // A buffer to overwrite with about `bytes`: one an earlier message left, with its room, when
  // one is spare and `bytes` is large enough to be worth it; the smallest that holds `bytes`, or
  // else the largest.
  std::vector<uint8_t> take(size_t bytes);
  void give(std::vector<uint8_t> buffer);

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> spare_;  // GUARDED_BY(mu_)
  size_t spareBytes_ = 0;                    // GUARDED_BY(mu_); their capacities
};

// `buffer` for holders to share (messages, and the blocks that are views of them), given back to
// `pool` once the last of them lets it go.
std::shared_ptr<const std::vector<uint8_t>> shareFrom(std::shared_ptr<BufferPool> pool, std::vector<uint8_t> buffer);

}  // namespace ipfs::bitswap
