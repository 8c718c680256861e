/*
 * Keeps byte records in RocksDB, wrapping each value in an expiry header that reads, listings and
 * compactions judge by the same test. Opening builds an Impl that owns the database and its
 * handles; while impl_ is null, operations answer ErrStoreNotOpen. Public methods take mu_ first,
 * and reads, writes and deletions then go through Locked forms that expect it to be held. Files
 * that RocksDB creates for writing pass through a wrapper that removes group and other access. The
 * free functions at the end forward to one process-wide store, which InitLocalDB has to open
 * first.
 */
#include "src/localdb/store.h"

#include <rocksdb/compaction_filter.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/file_system.h>
#include <rocksdb/options.h>
#include <rocksdb/utilities/options_util.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "lib/base/clock.h"
#include "lib/base/format.h"
#include "lib/base/log.h"
#include "src/localdb/log.h"

namespace tolm::localdb {
namespace {

// A stored value: 8 bytes of expiry (Unix seconds, little-endian, 0 = none), then the value.
constexpr size_t kHeader = 8;

// The expiry is absolute, so a deadline holds across restarts. With the clock at 1000 and a TTL of
// 300 it is 1300, or 0x0514: the header is 14 05 and six zero bytes.
std::string encodeValue(std::string_view value, uint32_t ttlSeconds) {
  uint64_t expiry = ttlSeconds == 0 ? 0 : static_cast<uint64_t>(base::unixSeconds()) + ttlSeconds;
  std::string out(kHeader, '\0');
  for (size_t i = 0; i < kHeader; ++i) out[i] = static_cast<char>((expiry >> (8 * i)) & 0xff);
  out.append(value);
  return out;
}

// Reverses the byte loop of encodeValue. A record shorter than the header reads as 0, so it counts
// as having no expiry and the compaction filter leaves it in place.
uint64_t expiryOf(const rocksdb::Slice& stored) {
  if (stored.size() < kHeader) return 0;
  uint64_t expiry = 0;
  for (size_t i = 0; i < kHeader; ++i) expiry |= static_cast<uint64_t>(static_cast<uint8_t>(stored[i])) << (8 * i);
  return expiry;
}

// The deadline itself counts as expired: a record due at 1300 is live at 1299 and absent at 1300.
bool expired(const rocksdb::Slice& stored) {
  uint64_t e = expiryOf(stored);
  return e != 0 && static_cast<int64_t>(e) <= base::unixSeconds();
}

std::string payloadOf(const rocksdb::Slice& stored) {
  if (stored.size() < kHeader) return {};
  return std::string(stored.data() + kHeader, stored.size() - kHeader);
}

// RocksDB may call the filter from its background threads, without mu_, so it keeps no state.
// Returning true drops the record.
class ExpiryFilter final : public rocksdb::CompactionFilter {
 public:
  bool Filter(int, const rocksdb::Slice&, const rocksdb::Slice& value, std::string*, bool*) const override {
    return expired(value);
  }
  const char* Name() const override { return "tolm.ExpiryFilter"; }
};

// The options hold a bare pointer, so the filter has to outlive the databases opened with it.
// Having no state, one object can serve all buckets.
const ExpiryFilter& expiryFilter() {
  static const ExpiryFilter filter;
  return filter;
}

// RocksDB does not save the filter with the data, so creating a bucket and reopening it both have
// to pass these options.
rocksdb::ColumnFamilyOptions bucketOptions() {
  rocksdb::ColumnFamilyOptions o;
  o.compaction_filter = &expiryFilter();
  o.target_file_size_base = 64ull * 1024 * 1024;
  return o;
}

base::Error storeError(const rocksdb::Status& s) { return base::Error(s.ToString()); }

// The store's files are the agent's state: its user's alone (0600), like its other state files,
// whatever the process's umask. RocksDB makes every file it writes through this file system.
void narrowFile(const std::string& path) {
  // lstat does not follow a symbolic link, so a link is skipped and its target keeps its mode. The
  // mask 077 picks the group and other bits: 0644 leaves 044 and becomes 0600, while 0600 leaves 0
  // and is not touched.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) ::chmod(path.c_str(), 0600);
}

void narrowFiles(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) narrowFile(entry.path().string());
}

// The four overrides are calls that hand out a file for writing; the base class forwards the other
// calls unchanged.
class OwnerOnlyFileSystem : public rocksdb::FileSystemWrapper {
 public:
  explicit OwnerOnlyFileSystem(const std::shared_ptr<rocksdb::FileSystem>& target) : FileSystemWrapper(target) {}
  static const char* kClassName() { return "OwnerOnlyFileSystem"; }
  const char* Name() const override { return kClassName(); }

  rocksdb::IOStatus NewWritableFile(const std::string& f, const rocksdb::FileOptions& o,
                                    std::unique_ptr<rocksdb::FSWritableFile>* r, rocksdb::IODebugContext* d) override {
    return narrowed(f, target()->NewWritableFile(f, o, r, d));
  }
  rocksdb::IOStatus ReopenWritableFile(const std::string& f, const rocksdb::FileOptions& o,
                                       std::unique_ptr<rocksdb::FSWritableFile>* r,
                                       rocksdb::IODebugContext* d) override {
    return narrowed(f, target()->ReopenWritableFile(f, o, r, d));
  }
  rocksdb::IOStatus ReuseWritableFile(const std::string& f, const std::string& old, const rocksdb::FileOptions& o,
                                      std::unique_ptr<rocksdb::FSWritableFile>* r,
                                      rocksdb::IODebugContext* d) override {
    return narrowed(f, target()->ReuseWritableFile(f, old, o, r, d));
  }
  rocksdb::IOStatus NewRandomRWFile(const std::string& f, const rocksdb::FileOptions& o,
                                    std::unique_ptr<rocksdb::FSRandomRWFile>* r, rocksdb::IODebugContext* d) override {
    return narrowed(f, target()->NewRandomRWFile(f, o, r, d));
  }

 private:
  // The file must exist before its mode can change, so this follows the wrapped call. The status
  // passes through as it came: a failed chmod does not fail RocksDB's operation.
  static rocksdb::IOStatus narrowed(const std::string& f, rocksdb::IOStatus s) {
    if (s.ok()) narrowFile(f);
    return s;
  }
};

// An open database keeps using this raw pointer, so the Env is released from its unique_ptr and
// lives as long as the process.
rocksdb::Env* ownerOnlyEnv() {
  static rocksdb::Env* env =
      rocksdb::NewCompositeEnv(std::make_shared<OwnerOnlyFileSystem>(rocksdb::FileSystem::Default())).release();
  return env;
}

}  // namespace

struct KeyValueStore::Impl {
  std::string dir;
  bool temporary = false;
  std::unique_ptr<rocksdb::DB> db;
  std::map<std::string, rocksdb::ColumnFamilyHandle*, std::less<>> buckets;  // without "default"
  // Opened because RocksDB requires it, and kept so that its handle can be released; bucket
  // operations do not look here.
  rocksdb::ColumnFamilyHandle* defaultFamily = nullptr;

  // Handles have to be released before their database is closed.
  ~Impl() {
    if (!db) return;
    for (auto& [name, h] : buckets) db->DestroyColumnFamilyHandle(h);
    if (defaultFamily) db->DestroyColumnFamilyHandle(defaultFamily);
    db->Close();
  }

  rocksdb::ColumnFamilyHandle* find(std::string_view bucket) {
    auto it = buckets.find(bucket);
    return it == buckets.end() ? nullptr : it->second;
  }

  // For writes. Reads and deletions use find() instead, so that asking for an absent bucket does
  // not create it.
  base::Result<rocksdb::ColumnFamilyHandle*> findOrCreate(std::string_view bucket) {
    if (auto* h = find(bucket)) return h;
    rocksdb::ColumnFamilyHandle* h = nullptr;
    auto s = db->CreateColumnFamily(bucketOptions(), std::string(bucket), &h);
    if (!s.ok()) return std::unexpected(storeError(s));
    buckets.emplace(std::string(bucket), h);
    return h;
  }
};

KeyValueStore::KeyValueStore() = default;
KeyValueStore::~KeyValueStore() { close(); }

// Assigns impl_ as the last step, so a failure leaves it as it was. Callers hold mu_ and close the
// old store first, because RocksDB locks the directory against a second opening.
bool KeyValueStore::openAt(const std::string& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    // mkdir fails when a parent is missing; create_directories then makes the whole chain, and the
    // chmod sets the mode of the last directory. EEXIST means the directory appeared after the
    // check above.
    if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
      std::filesystem::create_directories(dir, ec);
      if (ec) {
        log().errorf("cannot create the store directory %s: %s", dir, ec.message());
        return false;
      }
      ::chmod(dir.c_str(), 0750);
    }
  }
  narrowFiles(dir);
  rocksdb::DBOptions options;
  options.env = ownerOnlyEnv();
  options.create_if_missing = true;
  options.create_missing_column_families = true;
  options.allow_mmap_reads = false;
  options.allow_mmap_writes = false;
  options.info_log_level = rocksdb::InfoLogLevel::WARN_LEVEL;
  options.keep_log_file_num = 2;

  std::vector<std::string> names;
  // RocksDB refuses a writable opening that does not name every existing column family, so they
  // are listed first. The listing fails for a new directory, where naming just the default family
  // lets the opening create the database.
  auto s = rocksdb::DB::ListColumnFamilies(options, dir, &names);
  if (!s.ok() || names.empty()) names = {rocksdb::kDefaultColumnFamilyName};
  std::vector<rocksdb::ColumnFamilyDescriptor> families;
  for (const auto& n : names) families.emplace_back(n, bucketOptions());

  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* raw = nullptr;
  s = rocksdb::DB::Open(options, dir, families, &handles, &raw);
  if (!s.ok()) {
    log().errorf("%s", s.ToString());
    return false;
  }
  // Catches any file that the opening created without passing through the wrapper's overrides.
  narrowFiles(dir);
  auto impl = std::make_unique<Impl>();
  impl->db.reset(raw);
  impl->dir = dir;
  for (auto* h : handles) {
    if (h->GetName() == rocksdb::kDefaultColumnFamilyName) {
      impl->defaultFamily = h;
    } else {
      impl->buckets.emplace(h->GetName(), h);
    }
  }
  impl_ = std::move(impl);
  return true;
}

// Closing first frees the directory's lock; otherwise reopening the same directory would fail and
// end up in the -tmp store.
void KeyValueStore::open(const std::string& dir) {
  std::lock_guard lock(mu_);
  closeLocked();
  if (openAt(dir)) return;
  log().error("Could not init db - creating a tmp db for now");
  if (openAt(dir + "-tmp")) {
    impl_->temporary = true;
    return;
  }
  log().errorf("Could not open the temporary store %s-tmp either: the agent runs without a store", dir);
}

void KeyValueStore::closeLocked() { impl_.reset(); }

void KeyValueStore::close() {
  std::lock_guard lock(mu_);
  closeLocked();
}

std::string KeyValueStore::currentDir() {
  std::lock_guard lock(mu_);
  return impl_ ? impl_->dir : std::string();
}

bool KeyValueStore::usingTemporaryStore() {
  std::lock_guard lock(mu_);
  return impl_ && impl_->temporary;
}

// The caller holds mu_. The key is checked before findOrCreate, so a rejected write does not
// create a bucket.
base::Result<void> KeyValueStore::addOrUpdateLocked(std::string_view bucket, std::string_view key,
                                                    std::string_view value, uint32_t ttlSeconds) {
  if (!impl_) return base::fail(ErrStoreNotOpen);
  if (key.empty()) return base::fail(ErrKeyEmpty);
  auto h = impl_->findOrCreate(bucket);
  if (!h) return std::unexpected(h.error());
  rocksdb::WriteOptions wo;
  wo.sync = true;
  auto s = impl_->db->Put(wo, *h, rocksdb::Slice(key.data(), key.size()), encodeValue(value, ttlSeconds));
  if (!s.ok()) return std::unexpected(storeError(s));
  return base::ok();
}

// mu_ is not recursive, so code inside withLock has to call the Locked form instead.
base::Result<void> KeyValueStore::addOrUpdate(std::string_view bucket, std::string_view key,
                                              std::string_view value, uint32_t ttlSeconds) {
  std::lock_guard lock(mu_);
  return addOrUpdateLocked(bucket, key, value, ttlSeconds);
}

base::Result<std::string> KeyValueStore::get(std::string_view bucket, std::string_view key) {
  std::lock_guard lock(mu_);
  return getLocked(bucket, key);
}

// An expired record gives ErrKeyNotFoundInBucket while it is still on disk, and ErrKeyNotFound
// once a compaction has dropped it. An empty key is not rejected here: none can be written, so in
// an existing bucket it ends as ErrKeyNotFound.
base::Result<std::string> KeyValueStore::getLocked(std::string_view bucket, std::string_view key) {
  if (!impl_) return std::unexpected(ErrStoreNotOpen);
  auto* h = impl_->find(bucket);
  if (!h) {
    return std::unexpected(
        base::Error::withCause(base::sprintf("bucket %s, key %s: bucket not found", bucket, key), ErrBucketNotFound));
  }
  std::string stored;
  auto s = impl_->db->Get(rocksdb::ReadOptions(), h, rocksdb::Slice(key.data(), key.size()), &stored);
  if (s.IsNotFound()) return std::unexpected(ErrKeyNotFound);
  if (!s.ok()) return std::unexpected(storeError(s));
  if (expired(stored)) return std::unexpected(ErrKeyNotFoundInBucket);
  return payloadOf(stored);
}

base::Result<std::vector<std::string>> KeyValueStore::getAll(std::string_view bucket) {
  std::lock_guard lock(mu_);
  return getAllLocked(bucket);
}

base::Result<std::vector<std::string>> KeyValueStore::getAllLocked(std::string_view bucket) {
  if (!impl_) return std::unexpected(ErrStoreNotOpen);
  auto* h = impl_->find(bucket);
  if (!h) return std::unexpected(ErrBucketEmpty);
  std::vector<std::string> values;
  std::unique_ptr<rocksdb::Iterator> it(impl_->db->NewIterator(rocksdb::ReadOptions(), h));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    if (expired(it->value())) continue;
    values.push_back(payloadOf(it->value()));
  }
  // Valid() turns false at the end and also on a read error. Checking the status before the
  // emptiness keeps a failed scan from passing for an empty bucket.
  if (!it->status().ok()) return std::unexpected(storeError(it->status()));
  if (values.empty()) return std::unexpected(ErrBucketEmpty);
  return values;
}

base::Result<void> KeyValueStore::remove(std::string_view bucket, std::string_view key) {
  std::lock_guard lock(mu_);
  return removeLocked(bucket, key);
}

base::Result<void> KeyValueStore::removeLocked(std::string_view bucket, std::string_view key) {
  if (!impl_) return base::fail(ErrStoreNotOpen);
  if (key.empty()) return base::fail(ErrKeyEmpty);
  auto* h = impl_->find(bucket);
  if (!h) return base::ok();
  rocksdb::WriteOptions wo;
  wo.sync = true;
  auto s = impl_->db->Delete(wo, h, rocksdb::Slice(key.data(), key.size()));
  if (!s.ok()) return std::unexpected(storeError(s));
  return base::ok();
}

base::Result<void> KeyValueStore::emptyBucket(std::string_view bucket) {
  std::lock_guard lock(mu_);
  if (!impl_) return base::fail(ErrStoreNotOpen);
  auto it = impl_->buckets.find(bucket);
  if (it == impl_->buckets.end()) return base::ok();
  auto s = impl_->db->DropColumnFamily(it->second);
  if (!s.ok()) return std::unexpected(storeError(s));
  // The handle is released and leaves the map together; left there, ~Impl would release it again.
  // After a failed drop it stays in the map.
  impl_->db->DestroyColumnFamilyHandle(it->second);
  impl_->buckets.erase(it);
  return base::ok();
}

// mu_ is held through the reopening, so other operations wait and do not meet the closed store in
// between. A failing bucket does not stop the others; the first error is returned.
base::Result<void> KeyValueStore::runGC() {
  std::lock_guard lock(mu_);
  log().info("Running Database garbage collector");
  if (!impl_) return base::fail(ErrStoreNotOpen);
  base::Result<void> result = base::ok();
  rocksdb::CompactRangeOptions co;
  co.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
  for (auto& [name, h] : impl_->buckets) {
    auto s = impl_->db->CompactRange(co, h, nullptr, nullptr);
    if (!s.ok() && result) result = std::unexpected(storeError(s));
  }
  // Copied out because closeLocked destroys the Impl that holds them, and openAt builds a new one
  // with temporary set to false.
  std::string dir = impl_->dir;
  bool temporary = impl_->temporary;
  closeLocked();
  if (openAt(dir)) {
    impl_->temporary = temporary;
  } else {
    log().errorf("Could not reopen the store in %s after the garbage collection", dir);
  }
  return result;
}

KeyValueStore& store() {
  static KeyValueStore* s = new KeyValueStore();  // lives for the process; never closed at exit
  return *s;
}

// The functions below take the store's lock themselves, so they are not for use inside withLock.
void InitLocalDB(const std::string& dir) { store().open(dir); }
base::Result<void> AddOrUpdate(std::string_view bucket, std::string_view key, std::string_view value) {
  return store().addOrUpdate(bucket, key, value, 0);
}
base::Result<void> AddorUpdateWithTTL(std::string_view bucket, std::string_view key, std::string_view value,
                                      uint32_t ttlSeconds) {
  return store().addOrUpdate(bucket, key, value, ttlSeconds);
}
base::Result<std::string> Get(std::string_view bucket, std::string_view key) { return store().get(bucket, key); }
base::Result<std::vector<std::string>> GetAll(std::string_view bucket) { return store().getAll(bucket); }
base::Result<void> Remove(std::string_view bucket, std::string_view key) { return store().remove(bucket, key); }
base::Result<void> EmptyBucket(std::string_view bucket) { return store().emptyBucket(bucket); }
base::Result<void> RunGC() { return store().runGC(); }

}  // namespace tolm::localdb
