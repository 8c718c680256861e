// The agent's embedded key-value store: named buckets of byte keys and values, with an optional
// expiry per record, durable synced writes and a compaction step that drops expired and
// overwritten records. It is kept on RocksDB: a bucket is a column family, a record's expiry
// travels in front of its value, a compaction filter drops expired records and reads treat them
// as absent.
//
// One store-wide lock serialises every operation, reads included. All members are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace tolm::localdb {

using Bytes = std::vector<uint8_t>;

// The buckets of the agent.
inline constexpr std::string_view AgentSpeedTestBucket = "_AgentSpeedTestBucket";
inline constexpr std::string_view AgentSpeedTestLatestKey = "_LatestValue";
inline constexpr std::string_view TolmSendBucket = "_TolmSendBucket";
inline constexpr uint32_t TolmSendTTLSeconds = 300;
inline constexpr std::string_view CidToRepairBucket = "CidToRepairBucket";
// The task bucket while no user id is known.
inline constexpr std::string_view DefaultTasksBucket = "tasks";

// Errors whose texts callers rely on.
inline const base::Error ErrKeyNotFound = base::Error::sentinel("key not found");
inline const base::Error ErrKeyNotFoundInBucket = base::Error::sentinel("key not found in the bucket");
inline const base::Error ErrBucketNotFound = base::Error::sentinel("bucket not found");
inline const base::Error ErrBucketEmpty = base::Error::sentinel("bucket is empty");
inline const base::Error ErrKeyEmpty = base::Error::sentinel("key cannot be empty");
inline const base::Error ErrStoreNotOpen = base::Error::sentinel("key-value store is not open");

class KeyValueStore {
 public:
  KeyValueStore();
  ~KeyValueStore();
  KeyValueStore(const KeyValueStore&) = delete;
  KeyValueStore& operator=(const KeyValueStore&) = delete;

  // Opens (or reopens) the store in `dir` (created with mode 0750 when missing). When the store in
  // `dir` cannot be opened, the errors are logged and the store of `dir` + "-tmp" is used for this
  // run instead; the store in `dir` is left untouched for the next start. When neither opens,
  // every operation fails with ErrStoreNotOpen.
  void open(const std::string& dir);
  // Closes the store; later operations fail with ErrStoreNotOpen until the next open.
  void close();

  // The directory in use (the temporary one after a failed opening), empty when closed.
  std::string currentDir();
  bool usingTemporaryStore();

  // Puts the pair with no expiry (ttlSeconds 0) or an expiry of `ttlSeconds` from now.
  base::Result<void> addOrUpdate(std::string_view bucket, std::string_view key, std::string_view value,
                                 uint32_t ttlSeconds = 0);
  // The value of `key`. Fails ErrKeyNotFound for a key never put (or removed),
  // ErrKeyNotFoundInBucket for an expired one, and with an error naming the bucket and the key
  // (ErrBucketNotFound) when the bucket does not exist.
  base::Result<std::string> get(std::string_view bucket, std::string_view key);
  // Every live value of the bucket, in key order. Fails ErrBucketEmpty when there is none.
  base::Result<std::vector<std::string>> getAll(std::string_view bucket);
  // Deletes `key`; an absent key is no error, an empty key fails ErrKeyEmpty.
  base::Result<void> remove(std::string_view bucket, std::string_view key);
  // Deletes the whole bucket; a bucket that does not exist is no error.
  base::Result<void> emptyBucket(std::string_view bucket);
  // Compacts every bucket (dropping expired and overwritten records), then reopens the store in
  // its current directory. Returns the compaction's error.
  base::Result<void> runGC();

  // Runs `fn` while holding the store-wide lock (for a write and its follow-up to form one step).
  template <typename Fn>
  auto withLock(Fn&& fn) {
    std::lock_guard lock(mu_);
    return fn();
  }
  // Unlocked forms, for use inside withLock.
  base::Result<std::vector<std::string>> getAllLocked(std::string_view bucket);
  base::Result<void> removeLocked(std::string_view bucket, std::string_view key);
  base::Result<std::string> getLocked(std::string_view bucket, std::string_view key);
  base::Result<void> addOrUpdateLocked(std::string_view bucket, std::string_view key, std::string_view value,
                                       uint32_t ttlSeconds = 0);

 private:
  struct Impl;
  void closeLocked();
  bool openAt(const std::string& dir);

  std::mutex mu_;                // the store-wide lock
  std::unique_ptr<Impl> impl_;   // guarded by mu_
};

// The process-wide store used by every subsystem.
KeyValueStore& store();

// The free forms of the store's operations, on the process-wide store.
void InitLocalDB(const std::string& dir);
base::Result<void> AddOrUpdate(std::string_view bucket, std::string_view key, std::string_view value);
base::Result<void> AddorUpdateWithTTL(std::string_view bucket, std::string_view key, std::string_view value,
                                      uint32_t ttlSeconds);
base::Result<std::string> Get(std::string_view bucket, std::string_view key);
base::Result<std::vector<std::string>> GetAll(std::string_view bucket);
base::Result<void> Remove(std::string_view bucket, std::string_view key);
base::Result<void> EmptyBucket(std::string_view bucket);
base::Result<void> RunGC();

}  // namespace tolm::localdb
