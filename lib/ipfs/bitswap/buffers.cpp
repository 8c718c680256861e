#include "lib/ipfs/bitswap/buffers.h"

namespace ipfs::bitswap {

std::vector<uint8_t> BufferPool::take(size_t bytes) {
  if (bytes < kMinPooledBuffer) return {};
  std::lock_guard lock(mu_);
  if (spare_.empty()) return {};
  auto best = spare_.begin();
  for (auto it = spare_.begin(); it != spare_.end(); ++it) {
    const bool holds = it->capacity() >= bytes, bestHolds = best->capacity() >= bytes;
    if (holds ? !bestHolds || it->capacity() < best->capacity() : !bestHolds && it->capacity() > best->capacity()) best = it;
  }
  auto out = std::move(*best);
  spare_.erase(best);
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

}  // namespace ipfs::bitswap
