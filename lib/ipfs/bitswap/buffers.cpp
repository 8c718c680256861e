/*
 * Recycles large byte buffers between messages. take hands out a spare under the pool's lock,
 * shareFrom wraps a filled one in a shared pointer, and dropping the last reference runs give,
 * which keeps the memory or lets it be freed. An empty result from take is normal, so the caller
 * checks the size and grows it.
 */
#include "lib/ipfs/bitswap/buffers.h"

#include <algorithm>

#include "lib/base/memory.h"

namespace ipfs::bitswap {

std::vector<uint8_t> BufferPool::take(size_t bytes) {
  if (bytes < kMinPooledBuffer) return {};
  std::lock_guard lock(mu_);
  if (spare_.empty()) return {};
  const auto room = [](const std::vector<uint8_t>& b) { return b.capacity(); };
  auto best = base::smallestHolding(spare_.begin(), spare_.end(), bytes, room);
  if (best == spare_.end()) {
    best = std::max_element(spare_.begin(), spare_.end(), [&](const auto& a, const auto& b) { return room(a) < room(b); });
  }
  auto out = std::move(*best);
  spare_.erase(best);
  // Capacity moves with the buffer, so this takes off what give added for it.
  spareBytes_ -= out.capacity();
  return out;
}

void BufferPool::give(std::vector<uint8_t> buffer) {
  if (buffer.capacity() < kMinPooledBuffer || buffer.capacity() > kMaxPooledBuffer) return;
  std::lock_guard lock(mu_);
  if (spare_.size() >= capacity_ || spareBytes_ + buffer.capacity() > kMaxPooledBytes) return;
  spareBytes_ += buffer.capacity();
  spare_.push_back(std::move(buffer));
}

std::shared_ptr<const std::vector<uint8_t>> shareFrom(std::shared_ptr<BufferPool> pool, std::vector<uint8_t> buffer) {
  auto giveBack = [pool = std::move(pool)](std::vector<uint8_t>* b) {
    pool->give(std::move(*b));
    delete b;
  };
  return std::shared_ptr<const std::vector<uint8_t>>(new std::vector<uint8_t>(std::move(buffer)), std::move(giveBack));
}

}  // namespace ipfs::bitswap
