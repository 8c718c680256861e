// The datastores of the IPFS node's repository.
//
//   levelds  a LevelDB database in one directory (keys are the key texts, compression optional).
//   flatfs   one file per key: <dir>/<shard>/<KEY>.data, with the sharding function named in the
//            directory's "SHARDING" file ("/repo/flatfs/shard/v1/next-to-last/2": the shard is the
//            two characters before the key's last one, "_"-padded for short keys). Keys are one
//            part of upper-case letters, digits, "-" and "_". Writes go to a temporary file that is
//            renamed into place; with `sync`, file and directory are flushed before a put returns.
//   mount    a tree of stores, each under a mount point; a key goes to the store of the longest
//            mount point that is the key or one of its ancestors, with that point taken off.
//   measure  a wrapper that counts every operation and its bytes under a metric prefix.
// All are safe for concurrent use.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/ipfs/datastore/datastore.h"

namespace ipfs::ds {

inline const base::Error ErrInvalidFlatfsKey = base::Error::sentinel("flatfs: key not supported");
inline const base::Error ErrShardingMismatch =
    base::Error::sentinel("specified shard func does not match repo shard func");
inline const base::Error ErrNoMount = base::Error::sentinel("mount: no datastore mounted for this key");

struct LevelDbOptions {
  bool compression = false;
};
base::Result<std::shared_ptr<Datastore>> openLevelDb(const std::filesystem::path& dir, LevelDbOptions options = {});

inline constexpr std::string_view kNextToLast2 = "/repo/flatfs/shard/v1/next-to-last/2";

// The shard directory name of `key` (its single part) under a sharding function id such as
// kNextToLast2 ("prefix", "suffix" and "next-to-last" with their length are understood).
base::Result<std::string> flatfsShard(std::string_view shardFunc, std::string_view name);

// Opens the flat-file store in `dir`, creating the directory and its "SHARDING" file when the
// directory is new. An existing "SHARDING" that names another function fails with
// ErrShardingMismatch; a missing one in a non-empty directory is written.
base::Result<std::shared_ptr<Datastore>> openFlatfs(const std::filesystem::path& dir, std::string shardFunc,
                                                    bool sync);

struct Mount {
  Key prefix;
  std::shared_ptr<Datastore> store;
};
// Fails when two mounts share a mount point.
base::Result<std::shared_ptr<Datastore>> newMount(std::vector<Mount> mounts);

// Per-operation counters of a measured store.
struct MeasureStats {
  std::atomic<uint64_t> gets{0}, puts{0}, has{0}, getSizes{0}, removes{0}, queries{0}, syncs{0}, batches{0};
  std::atomic<uint64_t> errors{0};
  std::atomic<uint64_t> bytesRead{0}, bytesWritten{0};
};
class MeasuredDatastore : public Datastore {
 public:
  MeasuredDatastore(std::string prefix, std::shared_ptr<Datastore> child)
      : prefix_(std::move(prefix)), child_(std::move(child)) {}
  const std::string& prefix() const { return prefix_; }
  const MeasureStats& stats() const { return stats_; }
  const std::shared_ptr<Datastore>& child() const { return child_; }

  base::Result<Bytes> get(const Key& key) override;
  base::Result<bool> has(const Key& key) override;
  base::Result<int64_t> getSize(const Key& key) override;
  base::Result<void> put(const Key& key, ByteView value) override;
  base::Result<void> remove(const Key& key) override;
  base::Result<void> sync(const Key& prefix) override;
  base::Result<std::vector<Entry>> query(const Query& q) override;
  base::Result<std::unique_ptr<Batch>> batch() override;
  base::Result<void> close() override { return child_->close(); }
  base::Result<uint64_t> diskUsage() override { return child_->diskUsage(); }

 private:
  template <typename R>
  R count(std::atomic<uint64_t>& counter, R result) {
    counter.fetch_add(1, std::memory_order_relaxed);
    if (!result) stats_.errors.fetch_add(1, std::memory_order_relaxed);
    return result;
  }
  std::string prefix_;
  std::shared_ptr<Datastore> child_;
  MeasureStats stats_;
};

}  // namespace ipfs::ds
