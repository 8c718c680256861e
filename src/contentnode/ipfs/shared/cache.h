// The cache store: wraps the flat-file store of the cache area and keeps it within a byte budget,
// evicting the least recently used blocks (see lru.h). The index is rebuilt from the child's keys
// when the store is made and is then the only record of which files belong to the area: a file
// put into the directory by other means stays invisible until the next open.
//
// Reads and size queries answer only for indexed keys (without touching the child otherwise);
// a read makes its key the most recently used. The area is never enumerated through this store.
//
// Thread-safety: safe for concurrent use; the index's lock is held while it is changed, never
// while the child writes or removes files, so several writes proceed at once.
#pragma once

#include <cstdint>
#include <memory>

#include "lib/base/error.h"
#include "lib/ipfs/datastore/datastore.h"
#include "src/contentnode/ipfs/shared/lru.h"

namespace tolm::storage::ipfs::shared {

inline const base::Error ErrCacheQuery = base::Error::sentinel("Query should never ever happen.");

class CacheDatastore : public ds::Datastore {
 public:
  // Use newCache.
  CacheDatastore(int64_t spaceAllowed, std::shared_ptr<ds::Datastore> child);

  base::Result<ds::Bytes> get(const ds::Key& key) override;
  base::Result<void> getInto(const ds::Key& key, ds::Bytes& out) override;
  // Whether the index holds the key; the child is not asked.
  base::Result<bool> has(const ds::Key& key) override;
  base::Result<int64_t> getSize(const ds::Key& key) override;
  // Evicts as needed, then writes; ErrNoSpaceLeftInCache (nothing written) when the value is
  // larger than the whole budget.
  base::Result<void> put(const ds::Key& key, ds::ByteView value) override;
  // ErrNotFound for a key that is not indexed; else removes the file and the entry.
  base::Result<void> remove(const ds::Key& key) override;
  base::Result<void> sync(const ds::Key& prefix) override;
  // Always ErrCacheQuery.
  base::Result<std::vector<ds::Entry>> query(const ds::Query& q) override;
  base::Result<std::unique_ptr<ds::Batch>> batch() override;
  base::Result<void> close() override;
  base::Result<uint64_t> diskUsage() override;

  const LruCache& index() const { return cache_; }
  const std::shared_ptr<ds::Datastore>& child() const { return child_; }

 private:
  friend base::Result<std::shared_ptr<CacheDatastore>> newCache(int64_t, std::shared_ptr<ds::Datastore>);

  LruCache cache_;
  const std::shared_ptr<ds::Datastore> child_;
};

// Makes the cache store over `child` with a budget of `spaceAllowed` bytes, indexing every key the
// child lists (least recently used in listing order). A failed listing is returned.
base::Result<std::shared_ptr<CacheDatastore>> newCache(int64_t spaceAllowed, std::shared_ptr<ds::Datastore> child);

}  // namespace tolm::storage::ipfs::shared
