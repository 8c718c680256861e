// The Kademlia routing table: peers in buckets by the length of the prefix their position shares
// with ours, at most `bucketSize` (K) per bucket. A full bucket keeps its peers (long-lived peers
// are the likeliest to stay) and refuses newcomers; peers that fail to answer are removed by the
// caller, which makes room. An optional admission filter decides which peers may enter (the dual
// DHT admits by address class). Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "lib/kad/key.h"

namespace kad {

class RoutingTable {
 public:
  using Filter = std::function<bool(const mf::PeerId&)>;
  static constexpr int kBuckets = 256;

  RoutingTable(mf::PeerId self, size_t bucketSize, Filter filter = {});

  // Adds `p` or refreshes its last-seen time. False when it is ourselves, refused by the filter
  // or its bucket is full.
  bool tryAdd(const mf::PeerId& p);
  // Removes `p`; false when it was not there.
  bool remove(const mf::PeerId& p);
  bool contains(const mf::PeerId& p) const;
  // Up to `count` peers, closest to `target` first.
  std::vector<mf::PeerId> nearest(const KadId& target, size_t count) const;
  std::vector<mf::PeerId> peers() const;
  size_t size() const;
  // The longest common prefix length of any peer in the table (0 when empty).
  int maxCommonPrefix() const;
  size_t bucketSize() const { return bucketSize_; }

 private:
  struct Entry {
    mf::PeerId id;
    KadId pos;
    std::chrono::steady_clock::time_point lastSeen;
  };
  int bucketOf(const KadId& pos) const;

  const mf::PeerId self_;
  const KadId selfPos_;
  const size_t bucketSize_;
  const Filter filter_;
  mutable std::mutex mu_;
  std::vector<std::vector<Entry>> buckets_;  // guarded by mu_
  size_t size_ = 0;                          // guarded by mu_
};

}  // namespace kad
