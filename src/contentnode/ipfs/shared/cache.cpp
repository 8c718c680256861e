/*
 * Answers lookups from a byte-budgeted index and lets reads through to the child store only for
 * indexed keys. Writes and removals take three steps: the index plans a transaction, the
 * transaction runs against the child, and its results are applied to the index. newCache fills the
 * index before handing the store out, since a key missing there counts as not found.
 */
#include "src/contentnode/ipfs/shared/cache.h"

namespace tolm::storage::ipfs::shared {

CacheDatastore::CacheDatastore(int64_t spaceAllowed, std::shared_ptr<ds::Datastore> child)
    : cache_(spaceAllowed), child_(std::move(child)) {}

base::Result<std::shared_ptr<CacheDatastore>> newCache(int64_t spaceAllowed, std::shared_ptr<ds::Datastore> child) {
  auto store = std::make_shared<CacheDatastore>(spaceAllowed, std::move(child));
  auto listed = store->child_->query({.prefix = "/", .keysOnly = true});
  if (!listed) return std::unexpected(listed.error());
  // The listing asks for keys only, yet the budget depends on e.size, so the child has to supply
  // sizes in such a listing too.
  for (const auto& e : *listed) store->cache_.recordAdd(ds::Key(e.key.str()), e.size);
  return store;
}

base::Result<ds::Bytes> CacheDatastore::get(const ds::Key& key) {
  if (!cache_.touch(key)) return std::unexpected(ds::ErrNotFound);
  return child_->get(key);
}

base::Result<void> CacheDatastore::getInto(const ds::Key& key, ds::Bytes& out) {
  if (!cache_.touch(key)) return std::unexpected(ds::ErrNotFound);
  return child_->getInto(key, out);
}

base::Result<bool> CacheDatastore::has(const ds::Key& key) { return cache_.has(key); }

base::Result<int64_t> CacheDatastore::getSize(const ds::Key& key) {
  if (!cache_.has(key)) return std::unexpected(ds::ErrNotFound);
  return child_->getSize(key);
}

base::Result<void> CacheDatastore::put(const ds::Key& key, ds::ByteView value) {
  auto tx = cache_.add(key, value);
  if (!tx) return std::unexpected(tx.error());
  auto executed = tx->execute(*child_);
  // Applied before the status is looked at, so the index also learns the results of a transaction
  // that failed.
  cache_.applyResults(executed.results);
  return executed.status;
}

base::Result<void> CacheDatastore::remove(const ds::Key& key) {
  auto tx = cache_.remove(key);
  if (!tx) return std::unexpected(tx.error());
  auto executed = tx->execute(*child_);
  cache_.applyResults(executed.results);
  return executed.status;
}

base::Result<void> CacheDatastore::sync(const ds::Key& prefix) { return child_->sync(prefix); }

base::Result<std::vector<ds::Entry>> CacheDatastore::query(const ds::Query&) { return std::unexpected(ErrCacheQuery); }

// Built over this store, not the child, so batched writes and removals pass through the index.
base::Result<std::unique_ptr<ds::Batch>> CacheDatastore::batch() { return ds::basicBatch(*this); }

base::Result<void> CacheDatastore::close() { return child_->close(); }

base::Result<uint64_t> CacheDatastore::diskUsage() { return child_->diskUsage(); }

}  // namespace tolm::storage::ipfs::shared
