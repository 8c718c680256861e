/*
 * Keeps known peers in 256 buckets chosen by how many leading bits they share with us, and answers
 * which of them lie closest to a target. The identity, position, bucket size and filter never
 * change, so they are read without the lock; mu_ covers the buckets and size_, which change
 * together. Peers enter through tryAdd() and leave through remove() alone.
 */
#include "lib/kad/routing_table.h"

#include <algorithm>

namespace kad {

// selfPos_ is computed from self_, since the parameter has been moved from by then; this needs
// self_ declared before selfPos_.
RoutingTable::RoutingTable(mf::PeerId self, size_t bucketSize, Filter filter)
    : self_(std::move(self)), selfPos_(kadId(self_)), bucketSize_(bucketSize), filter_(std::move(filter)),
      buckets_(kBuckets) {}

// A prefix length can be 256, for a position equal to ours, while the last bucket is 255.
int RoutingTable::bucketOf(const KadId& pos) const {
  return std::min(commonPrefixLen(pos, selfPos_), kBuckets - 1);
}

bool RoutingTable::tryAdd(const mf::PeerId& p) {
  if (p == self_ || p.empty()) return false;
  KadId pos = kadId(p);
  int b = bucketOf(pos);
  {
    std::lock_guard l(mu_);
    auto& bucket = buckets_[b];
    for (auto& e : bucket) {
      if (e.id == p) {
        e.lastSeen = std::chrono::steady_clock::now();
        return true;
      }
    }
    // Refusing here spares the filter call when there is no room. A peer already present was
    // refreshed above without asking the filter again.
    if (bucket.size() >= bucketSize_) return false;
  }
  // The filter may look at the peer store: call it without our lock.
  if (filter_ && !filter_(p)) return false;
  // Other threads may have added p or filled the bucket while the lock was released, so both
  // checks are repeated before inserting.
  std::lock_guard l(mu_);
  auto& bucket = buckets_[b];
  for (auto& e : bucket) {
    if (e.id == p) return true;
  }
  if (bucket.size() >= bucketSize_) return false;
  bucket.push_back(Entry{p, pos, std::chrono::steady_clock::now()});
  size_++;
  return true;
}

bool RoutingTable::remove(const mf::PeerId& p) {
  int b = bucketOf(kadId(p));
  std::lock_guard l(mu_);
  auto& bucket = buckets_[b];
  auto it = std::find_if(bucket.begin(), bucket.end(), [&](const Entry& e) { return e.id == p; });
  if (it == bucket.end()) return false;
  bucket.erase(it);
  size_--;
  return true;
}

bool RoutingTable::contains(const mf::PeerId& p) const {
  int b = bucketOf(kadId(p));
  std::lock_guard l(mu_);
  const auto& bucket = buckets_[b];
  return std::any_of(bucket.begin(), bucket.end(), [&](const Entry& e) { return e.id == p; });
}

// Scans every bucket, because the buckets are ordered around our position and not around `target`.
// Distances are copied under the lock and sorted after it is released; only the first n need to be
// in order.
std::vector<mf::PeerId> RoutingTable::nearest(const KadId& target, size_t count) const {
  std::vector<std::pair<KadId, mf::PeerId>> all;
  {
    std::lock_guard l(mu_);
    all.reserve(size_);
    for (const auto& bucket : buckets_) {
      for (const auto& e : bucket) all.emplace_back(xorDistance(e.pos, target), e.id);
    }
  }
  size_t n = std::min(count, all.size());
  std::partial_sort(all.begin(), all.begin() + n, all.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<mf::PeerId> out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) out.push_back(all[i].second);
  return out;
}

std::vector<mf::PeerId> RoutingTable::peers() const {
  std::lock_guard l(mu_);
  std::vector<mf::PeerId> out;
  for (const auto& bucket : buckets_) {
    for (const auto& e : bucket) out.push_back(e.id);
  }
  return out;
}

size_t RoutingTable::size() const {
  std::lock_guard l(mu_);
  return size_;
}

int RoutingTable::maxCommonPrefix() const {
  std::lock_guard l(mu_);
  // A bucket's index is the shared prefix length, so the highest non-empty bucket gives the
  // answer.
  for (int b = kBuckets - 1; b >= 0; b--) {
    if (!buckets_[b].empty()) return b;
  }
  return 0;
}

}  // namespace kad
