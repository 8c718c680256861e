// The datastores of the IPFS node's repository.
//
//   levelds  a LevelDB database in one directory (keys are the key texts, compression optional).
//   flatfs   one file per key: <dir>/<shard>/<KEY>.data, with the sharding function named in the
//            directory's "SHARDING" file ("/repo/flatfs/shard/v1/next-to-last/2": the shard is the
//            two characters before the key's last one, "_"-padded for short keys). Keys are one
//            part of upper-case letters, digits, "-" and "_". Writes go to a temporary file that is
//            renamed into place; with `sync`, file and directory are flushed before a put returns
//            (puts that land in one directory together share its flush; the store remembers the
//            shard directories it has seen, so a put makes one only when it is new).
//   mount    a tree of stores, each under a mount point; a key goes to the store of the longest
//            mount point that is the key or one of its ancestors, with that point taken off.
//   measure  a wrapper that counts every operation, its failures, time and bytes under a metric
//            prefix, published through measuredSamples().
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

// Figures of one operation of a measured store: calls, failed calls (a get or size query of an
// absent key counts as a call, not a failure) and the time spent in them.
struct MeasureOp {
  std::atomic<uint64_t> calls{0}, errors{0}, nanos{0};
};
struct MeasureStats {
  MeasureOp get, put, has, getSize, remove, query, sync, batch;
  std::atomic<uint64_t> bytesRead{0}, bytesWritten{0};
};

// One published figure: "<prefix>.<op>_total", "<prefix>.<op>.errors_total",
// "<prefix>.<op>.latency_seconds_total" for each op (get, put, has, getsize, delete, query, sync,
// batch), and "<prefix>.get.bytes_total" / "<prefix>.put.bytes_total".
struct MetricSample {
  std::string name;
  double value = 0;
  bool operator==(const MetricSample&) const = default;
};

// Counts every operation of the store below, its failures, time and bytes under a metric prefix.
// Every measured store registers itself while it lives, so that measuredSamples() can publish
// the figures of all of them.
class MeasuredDatastore : public Datastore {
 public:
  MeasuredDatastore(std::string prefix, std::shared_ptr<Datastore> child);
  ~MeasuredDatastore() override;
  const std::string& prefix() const { return prefix_; }
  const MeasureStats& stats() const { return stats_; }
  const std::shared_ptr<Datastore>& child() const { return child_; }
  std::vector<MetricSample> samples() const;

  base::Result<Bytes> get(const Key& key) override;
  base::Result<void> getInto(const Key& key, Bytes& out) override;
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
  std::string prefix_;
  std::shared_ptr<Datastore> child_;
  MeasureStats stats_;
};

// The figures of every measured store alive in the process, summed by name and sorted by name.
// The agent's metrics exposition calls this at each scrape. Thread-safe.
std::vector<MetricSample> measuredSamples();

}  // namespace ipfs::ds
