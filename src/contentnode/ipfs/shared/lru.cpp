/*
 * Keeps the byte count and use order of the cache area while the store work runs outside the lock.
 * add and remove plan a Transaction and adjust the counters, Transaction::execute carries it out,
 * and applyResults settles it; a plan that never gets there leaves its bytes counted. With a
 * budget of 20, two ten-byte entries and a ten-byte write, planning gives 30 used and 10 being
 * freed, and the finished eviction brings these to 20 and 0.
 */
#include "src/contentnode/ipfs/shared/lru.h"

#include <mutex>

namespace tolm::storage::ipfs::shared {

std::pair<OperationResult, base::Result<void>> Operation::execute(ds::Datastore& store) const {
  if (kind == Kind::Add) {
    auto r = store.put(key, value);
    if (!r) return {cancel(), std::move(r)};
    // The increase is 0 because add already counted the length when it planned the write.
    return {OperationResult{0, {{key, static_cast<int64_t>(value.size()), true}}}, base::ok()};
  }
  auto r = store.remove(key);
  if (!r) return {cancel(), std::move(r)};
  return {OperationResult{-size, {}, size}, base::ok()};
}

OperationResult Operation::cancel() const {
  if (kind == Kind::Add) return {-static_cast<int64_t>(value.size()), {}};
  // The size was never taken off the total, so nothing is added back; the key returns to the index
  // and its pending free is settled.
  return {0, {{key, size, false}}, size};
}

ExecuteResult Transaction::execute(ds::Datastore& store) const {
  ExecuteResult out;
  out.results.reserve(operations_.size());
  size_t i = 0;
  for (; i < operations_.size(); ++i) {
    auto [result, status] = operations_[i].execute(store);
    out.results.push_back(std::move(result));
    if (!status) {
      out.status = std::move(status);
      // The failed step's result already undoes it; without this increment the loop below would
      // cancel it a second time. add puts evictions before the write, so a failed eviction also
      // cancels the write.
      ++i;
      break;
    }
  }
  for (; i < operations_.size(); ++i) out.results.push_back(operations_[i].cancel());
  return out;
}

bool LruCache::has(const ds::Key& key) const {
  std::shared_lock lock(lock_);
  return keys_.contains(key.str());
}

void LruCache::updateUse(const ds::Key& key) { (void)touch(key); }

bool LruCache::touch(const ds::Key& key) {
  std::unique_lock lock(lock_);
  auto it = keys_.find(key.str());
  if (it == keys_.end()) return false;
  // splice relinks the node without copying it, so the iterators kept in the map stay valid.
  if (it->second.keyPointer != lru_.begin()) lru_.splice(lru_.begin(), lru_, it->second.keyPointer);
  return true;
}

void LruCache::recordAdd(const ds::Key& key, int64_t size) {
  // Runs before the index is shared, so the lock is never contended here.
  std::unique_lock lock(lock_);
  // Each entry goes behind the earlier ones, so the caller must record from most to least recently
  // used.
  auto pos = lru_.insert(lru_.end(), key.str());
  keys_[key.str()] = Entry{size, pos};
  spaceUsed_ += size;
}

base::Result<Transaction> LruCache::add(const ds::Key& key, ds::ByteView value) {
  std::unique_lock lock(lock_);
  Transaction tx(this);
  const int64_t length = static_cast<int64_t>(value.size());
  // Space that evictions already in flight will free is not freed a second time.
  int64_t excess = length + spaceUsed_ - spaceBeingFreed_ - spaceAllowed_;
  // Entries taken off in this call, least recently used first, so a refusal can put them back.
  std::vector<std::pair<std::string, int64_t>> evicted;
  while (excess > 0) {
    // Also reached when the space is held by planned writes, which are counted but not yet in the
    // list.
    if (lru_.empty()) {
      // Putting the last evicted back first restores the old order; the counters have not been
      // touched yet.
      for (auto it = evicted.rbegin(); it != evicted.rend(); ++it) {
        auto pos = lru_.insert(lru_.end(), it->first);
        keys_[it->first] = Entry{it->second, pos};
      }
      return std::unexpected(ErrNoSpaceLeftInCache);
    }
    std::string victim = std::move(lru_.back());
    lru_.pop_back();
    auto entry = keys_.find(victim);
    int64_t size = entry->second.size;
    keys_.erase(entry);
    excess -= size;
    evicted.emplace_back(std::move(victim), size);
  }
  for (auto& [victim, size] : evicted) {
    spaceBeingFreed_ += size;
    tx.append(Operation::remove(ds::Key::raw(std::move(victim)), size));
  }
  spaceUsed_ += length;
  tx.append(Operation::add(key, value));
  return tx;
}

base::Result<Transaction> LruCache::remove(const ds::Key& key) {
  std::unique_lock lock(lock_);
  auto it = keys_.find(key.str());
  if (it == keys_.end()) return std::unexpected(ds::ErrNotFound);
  Transaction tx(this);
  tx.append(Operation::remove(key, it->second.size));
  spaceBeingFreed_ += it->second.size;
  lru_.erase(it->second.keyPointer);
  keys_.erase(it);
  return tx;
}

void LruCache::applyResults(const std::vector<OperationResult>& results) {
  std::unique_lock lock(lock_);
  for (const auto& result : results) {
    spaceUsed_ += result.spaceIncrease;
    spaceBeingFreed_ -= result.settled;
    for (const auto& c : result.toAdd) {
      // A failed eviction whose key was written again meanwhile lands here too, and its old size
      // comes off the total.
      if (keys_.contains(c.key.str())) {
        // Another write of the same key got there first; its size is the one that counts.
        spaceUsed_ -= c.size;
        continue;
      }
      auto pos = c.isRecent ? lru_.insert(lru_.begin(), c.key.str()) : lru_.insert(lru_.end(), c.key.str());
      keys_.emplace(c.key.str(), Entry{c.size, pos});
    }
  }
}

int64_t LruCache::spaceUsed() const {
  std::shared_lock lock(lock_);
  return spaceUsed_;
}

std::vector<std::pair<ds::Key, int64_t>> LruCache::entries() const {
  std::shared_lock lock(lock_);
  std::vector<std::pair<ds::Key, int64_t>> out;
  out.reserve(lru_.size());
  // List and map change together under the lock, so at() finds each listed key.
  for (const auto& k : lru_) out.emplace_back(ds::Key::raw(k), keys_.at(k).size);
  return out;
}

}  // namespace tolm::storage::ipfs::shared
