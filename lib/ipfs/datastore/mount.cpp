/*
 * Joins several stores into one key tree and wraps stores with operation counters. In the tree, a
 * key is matched against mount points from longest to shortest, the mount point is cut off, and
 * the rest goes to that mount's store; query results travel the other way and get the mount point
 * back. The counting wrapper forwards calls to its child through one timing helper that updates
 * atomic counters. Live wrappers are kept in a global set under a mutex, which lets their figures
 * be collected together.
 */
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <optional>

#include "lib/ipfs/datastore/stores.h"

namespace ipfs::ds {
namespace {

// The key below a mount point ("/pin" in "/pin/ABC" -> "/ABC").
Key below(const Key& prefix, const Key& key) {
  if (prefix.isRoot()) return key;
  // The cut would leave empty text here, while the mount point itself must appear as root inside
  // its store.
  if (key == prefix) return Key();
  // Valid only when prefix matches key, because the cut goes by length alone.
  return Key::raw(key.str().substr(prefix.str().size()));
}

// Undoes below(): "/pin" and "/ABC" give "/pin/ABC". Root maps to the mount point itself, since
// plain joining would give "/pin/" with a trailing slash.
Key above(const Key& prefix, const Key& key) {
  if (prefix.isRoot()) return key;
  if (key.isRoot()) return prefix;
  return Key::raw(prefix.str() + key.str());
}

// Queues operations under full keys and picks the store for each one at commit, through the
// mount's own put and remove. A put with no matching mount is therefore accepted here and fails
// only at commit, and operations that span stores are not applied as a unit.
class MountBatch : public Batch {
 public:
  explicit MountBatch(Datastore& mount) : inner_(basicBatch(mount)) {}
  base::Result<void> put(const Key& key, ByteView value) override { return inner_->put(key, value); }
  base::Result<void> remove(const Key& key) override { return inner_->remove(key); }
  base::Result<void> commit() override { return inner_->commit(); }

 private:
  std::unique_ptr<Batch> inner_;
};

class MountDatastore : public Datastore {
 public:
  explicit MountDatastore(std::vector<Mount> mounts) : mounts_(std::move(mounts)) {
    // Longest mount point first, so the first match is the deepest.
    std::stable_sort(mounts_.begin(), mounts_.end(),
                     [](const Mount& a, const Mount& b) { return a.prefix.str().size() > b.prefix.str().size(); });
  }

  base::Result<Bytes> get(const Key& key) override {
    auto m = lookup(key);
    if (!m) return std::unexpected(ErrNotFound);
    return m->first->store->get(m->second);
  }
  base::Result<void> getInto(const Key& key, Bytes& out) override {
    auto m = lookup(key);
    if (!m) return std::unexpected(ErrNotFound);
    return m->first->store->getInto(m->second, out);
  }
  base::Result<bool> has(const Key& key) override {
    auto m = lookup(key);
    if (!m) return false;
    return m->first->store->has(m->second);
  }
  base::Result<int64_t> getSize(const Key& key) override {
    auto m = lookup(key);
    if (!m) return std::unexpected(ErrNotFound);
    return m->first->store->getSize(m->second);
  }
  base::Result<void> put(const Key& key, ByteView value) override {
    auto m = lookup(key);
    // Reads report an unmatched key as absent, but a write has nowhere to go and gets its own
    // error carrying the key.
    if (!m) return std::unexpected(ErrNoMount.wrap(key.str()));
    return m->first->store->put(m->second, value);
  }
  base::Result<void> remove(const Key& key) override {
    auto m = lookup(key);
    if (!m) return std::unexpected(ErrNotFound);
    return m->first->store->remove(m->second);
  }
  base::Result<void> sync(const Key& prefix) override {
    // Every store that holds keys under `prefix`, and the one that holds `prefix` itself.
    for (auto& m : mounts_) {
      if (matchesPrefix(m.prefix, prefix)) {
        if (auto r = m.store->sync(Key()); !r) return r;
      }
    }
    // With mounts "/" and "/a/b", syncing "/a" flushes the "/a/b" store in the loop and then the
    // root store here, which is asked for "/a".
    if (auto m = lookup(prefix)) return m->first->store->sync(m->second);
    return base::ok();
  }
  base::Result<std::vector<Entry>> query(const Query& q) override {
    Key prefix(q.prefix);
    std::vector<Entry> out;
    for (size_t i = 0; i < mounts_.size(); ++i) {
      const Mount& m = mounts_[i];
      Query sub = q;
      // The mount lies at or below the queried prefix, so its whole store is in range.
      if (matchesPrefix(m.prefix, prefix)) {
        sub.prefix = "/";
      } else if (m.prefix.isAncestorOf(prefix)) {
        sub.prefix = below(m.prefix, prefix).str();
      } else {
        continue;
      }
      auto entries = m.store->query(sub);
      if (!entries) return std::unexpected(entries.error());
      for (auto& e : *entries) {
        Key full = above(m.prefix, e.key);
        // A key that a deeper mount shadows is not this store's to show.
        if (owner(full) != i) continue;
        if (!matchesPrefix(full, prefix)) continue;
        e.key = full;
        out.push_back(std::move(e));
      }
    }
    // Entries were gathered store by store, so any order within one store does not hold across the
    // whole list.
    if (q.ordered) std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    return out;
  }
  base::Result<std::unique_ptr<Batch>> batch() override { return std::make_unique<MountBatch>(*this); }
  base::Result<void> close() override {
    base::Result<void> result;
    for (auto& m : mounts_) {
      auto r = m.store->close();
      // Goes on closing the remaining stores after a failure and keeps the first error.
      if (!r && result) result = r;
    }
    return result;
  }
  base::Result<uint64_t> diskUsage() override {
    uint64_t total = 0;
    for (auto& m : mounts_) {
      auto u = m.store->diskUsage();
      if (!u) return u;
      total += *u;
    }
    return total;
  }

 private:
  // Returns the deepest matching mount and the key as its store knows it. The pointer stays valid
  // because mounts_ does not change after construction.
  std::optional<std::pair<const Mount*, Key>> lookup(const Key& key) const {
    for (auto& m : mounts_) {
      if (matchesPrefix(key, m.prefix)) return std::make_pair(&m, below(m.prefix, key));
    }
    return std::nullopt;
  }
  // Scans in the same order as lookup(), so both agree on which mount holds a key. Returns
  // mounts_.size() when none does.
  size_t owner(const Key& key) const {
    for (size_t i = 0; i < mounts_.size(); ++i) {
      if (matchesPrefix(key, mounts_[i].prefix)) return i;
    }
    return mounts_.size();
  }

  std::vector<Mount> mounts_;  // immutable after construction
};

}  // namespace

base::Result<std::shared_ptr<Datastore>> newMount(std::vector<Mount> mounts) {
  for (size_t i = 0; i < mounts.size(); ++i) {
    // Rejecting null stores here lets the mount's methods use each store without checking it.
    if (!mounts[i].store) return base::fail("mount: no datastore for " + mounts[i].prefix.str());
    for (size_t j = 0; j < i; ++j) {
      // With equal mount points the first match would win and the other store could never be
      // reached.
      if (mounts[i].prefix == mounts[j].prefix) return base::fail("mount: mountpoint used twice: " + mounts[i].prefix.str());
    }
  }
  return std::make_shared<MountDatastore>(std::move(mounts));
}

namespace {

std::mutex gMeasuredMu;
// Holds plain pointers without ownership; each object adds itself on construction and removes
// itself on destruction.
std::set<const MeasuredDatastore*> gMeasured;  // GUARDED_BY(gMeasuredMu)

// Times one call and counts it (and its failure) in `op`.
template <typename F>
auto measure(MeasureOp& op, F&& call) {
  auto start = std::chrono::steady_clock::now();
  auto result = call();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  // Relaxed order is enough because the counters are independent, though a reader may see the call
  // counted before its time is added.
  op.calls.fetch_add(1, std::memory_order_relaxed);
  op.nanos.fetch_add(static_cast<uint64_t>(nanos), std::memory_order_relaxed);
  // An absent key is a normal answer, so it is not counted as an error.
  if (!result && !result.error().is(ErrNotFound)) op.errors.fetch_add(1, std::memory_order_relaxed);
  return result;
}

}  // namespace

MeasuredDatastore::MeasuredDatastore(std::string prefix, std::shared_ptr<Datastore> child)
    : prefix_(std::move(prefix)), child_(std::move(child)) {
  // Registers once the members are built, so a concurrent collection never meets a half-made
  // object.
  std::lock_guard lock(gMeasuredMu);
  gMeasured.insert(this);
}

MeasuredDatastore::~MeasuredDatastore() {
  // Waits for a running collection and leaves the set before the members are destroyed.
  std::lock_guard lock(gMeasuredMu);
  gMeasured.erase(this);
}

std::vector<MetricSample> MeasuredDatastore::samples() const {
  std::vector<MetricSample> out;
  auto add = [&](std::string_view name, const MeasureOp& op) {
    std::string base = prefix_ + "." + std::string(name);
    out.push_back({base + "_total", double(op.calls.load(std::memory_order_relaxed))});
    out.push_back({base + ".errors_total", double(op.errors.load(std::memory_order_relaxed))});
    // Nanoseconds become seconds: 2,500,000 gives 0.0025.
    out.push_back({base + ".latency_seconds_total", double(op.nanos.load(std::memory_order_relaxed)) / 1e9});
  };
  add("get", stats_.get);
  add("put", stats_.put);
  add("has", stats_.has);
  add("getsize", stats_.getSize);
  add("delete", stats_.remove);
  add("query", stats_.query);
  add("sync", stats_.sync);
  add("batch", stats_.batch);
  out.push_back({prefix_ + ".get.bytes_total", double(stats_.bytesRead.load(std::memory_order_relaxed))});
  out.push_back({prefix_ + ".put.bytes_total", double(stats_.bytesWritten.load(std::memory_order_relaxed))});
  return out;
}

std::vector<MetricSample> measuredSamples() {
  std::map<std::string, double> sums;
  {
    // Held while the samples are read, which keeps the objects alive. samples() must not take this
    // mutex itself.
    std::lock_guard lock(gMeasuredMu);
    for (auto* m : gMeasured) {
      // Stores sharing a prefix merge: 3 and 4 gets under "p" give "p.get_total" 7.
      for (auto& s : m->samples()) sums[s.name] += s.value;
    }
  }
  std::vector<MetricSample> out;
  for (auto& [name, value] : sums) out.push_back({name, value});
  return out;
}

base::Result<Bytes> MeasuredDatastore::get(const Key& key) {
  auto r = measure(stats_.get, [&] { return child_->get(key); });
  if (r) stats_.bytesRead.fetch_add(r->size(), std::memory_order_relaxed);
  return r;
}
base::Result<void> MeasuredDatastore::getInto(const Key& key, Bytes& out) {
  auto r = measure(stats_.get, [&] { return child_->getInto(key, out); });
  // Shares the get counters, and counts the whole buffer as bytes read, which relies on the child
  // replacing its content rather than appending.
  if (r) stats_.bytesRead.fetch_add(out.size(), std::memory_order_relaxed);
  return r;
}
base::Result<bool> MeasuredDatastore::has(const Key& key) {
  return measure(stats_.has, [&] { return child_->has(key); });
}
base::Result<int64_t> MeasuredDatastore::getSize(const Key& key) {
  return measure(stats_.getSize, [&] { return child_->getSize(key); });
}
base::Result<void> MeasuredDatastore::put(const Key& key, ByteView value) {
  auto r = measure(stats_.put, [&] { return child_->put(key, value); });
  if (r) stats_.bytesWritten.fetch_add(value.size(), std::memory_order_relaxed);
  return r;
}
base::Result<void> MeasuredDatastore::remove(const Key& key) {
  return measure(stats_.remove, [&] { return child_->remove(key); });
}
base::Result<void> MeasuredDatastore::sync(const Key& prefix) {
  return measure(stats_.sync, [&] { return child_->sync(prefix); });
}
base::Result<std::vector<Entry>> MeasuredDatastore::query(const Query& q) {
  return measure(stats_.query, [&] { return child_->query(q); });
}
base::Result<std::unique_ptr<Batch>> MeasuredDatastore::batch() {
  // Only creating the batch is timed. The child's batch is handed out as it is, so its writes do
  // not pass through put() or the written-bytes counter here.
  return measure(stats_.batch, [&] { return child_->batch(); });
}

}  // namespace ipfs::ds
