#include "lib/ipfs/bitswap/buffers.h"

namespace ipfs::bitswap {

std::vector<uint8_t> BufferPool::take(size_t bytes) {
  if (bytes < kMinPooledBuffer) return {};
  std::lock_guard lock(mu_);
  if (spare_.empty()) return {};
  auto out = std::move(spare_.back());
  spare_.pop_back();
  return out;
}

void BufferPool::give(std::vector<uint8_t> buffer) {
  if (buffer.capacity() < kMinPooledBuffer || buffer.capacity() > kMaxPooledBuffer) return;
  std::lock_guard lock(mu_);
  if (spare_.size() < capacity_) spare_.push_back(std::move(buffer));
}

}  // namespace ipfs::bitswap
