// The index of the content node's cache area: which keys the area holds, the size of each, their
// order of last use and the bytes counted as in use, kept within a byte budget.
//
// A change of the area is planned under the index's lock as a `Transaction` (evictions of the
// least recently used entries, then the write), carried out against the area's store without the
// lock, and its results are folded back with `applyResults`. Until then:
//   - a planned write already counts its length in `spaceUsed`, and its key is not yet indexed;
//   - a planned eviction or removal is no longer indexed, but its size still counts.
// A write that does not happen gives its length back; an eviction that does not happen puts its
// key back at the least recently used end. A write whose key is already indexed when its result is
// applied (two concurrent writes of one block) gives its length back too, so the total never drifts.
// A write planned while evictions of other writes are still in flight counts the space those will
// free, so concurrent writes evict only what they need between them.
//
// Thread-safety: every method but `recordAdd` may be called from any thread (one read-write lock).
// `recordAdd` is for filling the index before it is shared.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/ipfs/datastore/datastore.h"

namespace tolm::storage::ipfs::shared {

namespace ds = ::ipfs::ds;

// A value larger than what the whole budget can free.
inline const base::Error ErrNoSpaceLeftInCache = base::Error::sentinel("No space left in cache");

// A key to put into the index when results are applied: at the front (most recently used) when
// `isRecent`, else at the back.
struct KeyEntryCandidate {
  ds::Key key;
  int64_t size = 0;
  bool isRecent = false;
  bool operator==(const KeyEntryCandidate&) const = default;
};

// What one operation did to the index: `spaceIncrease` is added to `spaceUsed` (negative frees),
// `toAdd` are the keys to index; `settled` is the size of a planned eviction or removal that is
// now over, whether it happened or not.
struct OperationResult {
  int64_t spaceIncrease = 0;
  std::vector<KeyEntryCandidate> toAdd;
  int64_t settled = 0;
  bool operator==(const OperationResult&) const = default;
};

// One step of a transaction: a write of `value` under `key` (Add), or the removal of `key`, whose
// recorded size is `size` (Delete). A write does not own its bytes: the transaction must be
// executed while the caller's value lives.
struct Operation {
  enum class Kind { Add, Delete };
  Kind kind = Kind::Add;
  ds::Key key;
  ds::ByteView value;  // Add only
  int64_t size = 0;    // Delete only

  static Operation add(ds::Key key, ds::ByteView value) { return {Kind::Add, std::move(key), value, 0}; }
  static Operation remove(ds::Key key, int64_t size) { return {Kind::Delete, std::move(key), {}, size}; }

  // Runs the step against `store`. On failure the result already undoes the step (the write's
  // length given back; the removed key back at the least recently used end).
  std::pair<OperationResult, base::Result<void>> execute(ds::Datastore& store) const;
  // The result of a step that is not run.
  OperationResult cancel() const;
};

struct ExecuteResult {
  std::vector<OperationResult> results;
  base::Result<void> status;  // the failure of the first step that failed
};

class LruCache;

class Transaction {
 public:
  explicit Transaction(LruCache* cache) : cache_(cache) {}
  void append(Operation op) { operations_.push_back(std::move(op)); }
  const std::vector<Operation>& operations() const { return operations_; }
  LruCache* cache() const { return cache_; }

  // Runs the steps in order. At the first failure, keeps that step's result, cancels every later
  // step (collecting their results) and returns the failure. No lock is taken.
  ExecuteResult execute(ds::Datastore& store) const;

 private:
  LruCache* cache_;
  std::vector<Operation> operations_;
};

class LruCache {
 public:
  explicit LruCache(int64_t spaceAllowed) : spaceAllowed_(spaceAllowed) {}
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // Whether the key is indexed.
  bool has(const ds::Key& key) const;
  // Makes an indexed key the most recently used; other keys are ignored.
  void updateUse(const ds::Key& key);
  // `has` and `updateUse` in one step: true (and the key is now the most recently used) when the
  // key is indexed.
  bool touch(const ds::Key& key);
  // Indexes an entry found on disk at the least recently used end. Only while the index is not
  // shared yet; the same key never comes twice.
  void recordAdd(const ds::Key& key, int64_t size);

  // Plans a write of `value` under `key`: evictions from the least recently used end until the
  // value fits, then the write. Fails with ErrNoSpaceLeftInCache, changing nothing, when the value
  // does not fit even in an empty index. The key is indexed only when the write's result is
  // applied. The transaction refers to `value` without copying it.
  base::Result<Transaction> add(const ds::Key& key, ds::ByteView value);
  // Plans the removal of an indexed key (taken off the index at once); ErrNotFound when the key
  // is not indexed.
  base::Result<Transaction> remove(const ds::Key& key);
  // Folds executed (or cancelled) results back into the index, in order.
  void applyResults(const std::vector<OperationResult>& results);

  int64_t spaceAllowed() const { return spaceAllowed_; }
  int64_t spaceUsed() const;
  // The indexed keys with their sizes, most recently used first.
  std::vector<std::pair<ds::Key, int64_t>> entries() const;

 private:
  struct Entry {
    int64_t size = 0;
    std::list<std::string>::iterator keyPointer;
  };

  const int64_t spaceAllowed_;
  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, Entry> keys_;  // GUARDED_BY(lock_); key text -> entry
  std::list<std::string> lru_;                   // GUARDED_BY(lock_); front = most recently used
  int64_t spaceUsed_ = 0;                        // GUARDED_BY(lock_)
  int64_t spaceBeingFreed_ = 0;                  // GUARDED_BY(lock_); planned evictions and removals
};

}  // namespace tolm::storage::ipfs::shared
