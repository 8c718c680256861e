/*
 * Keeps a datastore in a LevelDB database, using the key text as the database key. Single puts and
 * removes go out with default write options, which do not wait for the disk; sync and a batch
 * commit do wait. Queries walk a database iterator from the prefix onward and rely on LevelDB's
 * byte order of keys. Database failures are turned into errors with a common text prefix, while an
 * absent key becomes ErrNotFound so that callers can tell the two apart.
 */
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <algorithm>

#include "lib/ipfs/datastore/stores.h"

namespace ipfs::ds {
namespace {

base::Error levelError(const leveldb::Status& s) { return base::Error("leveldb: " + s.ToString()); }

// Only a view: the bytes must stay alive until the LevelDB call that receives the slice returns.
leveldb::Slice slice(ByteView v) { return {reinterpret_cast<const char*>(v.data()), v.size()}; }

class LevelDb;

// Gathers operations in a native LevelDB batch, which is applied as a unit. It borrows the
// database pointer, so the store must outlive it.
class LevelBatch : public Batch {
 public:
  explicit LevelBatch(leveldb::DB* db) : db_(db) {}
  base::Result<void> put(const Key& key, ByteView value) override {
    batch_.Put(key.str(), slice(value));
    return base::ok();
  }
  base::Result<void> remove(const Key& key) override {
    batch_.Delete(key.str());
    return base::ok();
  }
  base::Result<void> commit() override {
    leveldb::WriteOptions wo;
    wo.sync = true;
    auto s = db_->Write(wo, &batch_);
    // Cleared on failure too, so a retry has to queue its operations again.
    batch_.Clear();
    if (!s.ok()) return std::unexpected(levelError(s));
    return base::ok();
  }

 private:
  leveldb::DB* db_;
  leveldb::WriteBatch batch_;
};

class LevelDb : public Datastore {
 public:
  explicit LevelDb(std::unique_ptr<leveldb::DB> db) : db_(std::move(db)) {}

  base::Result<Bytes> get(const Key& key) override {
    Bytes out;
    if (auto r = getInto(key, out); !r) return std::unexpected(r.error());
    return out;
  }
  base::Result<void> getInto(const Key& key, Bytes& out) override {
    std::string value;
    auto s = db_->Get(leveldb::ReadOptions(), key.str(), &value);
    if (s.IsNotFound()) return std::unexpected(ErrNotFound);
    if (!s.ok()) return std::unexpected(levelError(s));
    out.assign(value.begin(), value.end());
    return base::ok();
  }
  base::Result<bool> has(const Key& key) override {
    // Existence is decided by reading the value, so the cost grows with its size; only errors
    // other than ErrNotFound are passed on.
    auto v = get(key);
    if (v) return true;
    if (v.error().is(ErrNotFound)) return false;
    return std::unexpected(v.error());
  }
  base::Result<int64_t> getSize(const Key& key) override {
    auto v = get(key);
    if (!v) return std::unexpected(v.error());
    return static_cast<int64_t>(v->size());
  }
  base::Result<void> put(const Key& key, ByteView value) override {
    auto s = db_->Put(leveldb::WriteOptions(), key.str(), slice(value));
    if (!s.ok()) return std::unexpected(levelError(s));
    return base::ok();
  }
  base::Result<void> remove(const Key& key) override {
    auto s = db_->Delete(leveldb::WriteOptions(), key.str());
    if (!s.ok()) return std::unexpected(levelError(s));
    return base::ok();
  }
  base::Result<void> sync(const Key&) override {
    // An empty synced batch flushes the log with everything written before it.
    leveldb::WriteBatch empty;
    leveldb::WriteOptions wo;
    wo.sync = true;
    auto s = db_->Write(wo, &empty);
    if (!s.ok()) return std::unexpected(levelError(s));
    return base::ok();
  }
  base::Result<std::vector<Entry>> query(const Query& q) override {
    Key prefix(q.prefix);
    std::string seek = prefix.isRoot() ? std::string("/") : prefix.str();
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
    std::vector<Entry> out;
    for (it->Seek(seek); it->Valid(); it->Next()) {
      std::string_view k(it->key().data(), it->key().size());
      if (!k.starts_with(seek)) break;
      Key key = Key::raw(std::string(k));
      // Skips rather than stops, because siblings can sort between a key and its children: for
      // "/a" the order is "/a", "/a-b", "/a/b", since '-' sorts before '/'.
      if (!matchesPrefix(key, prefix)) continue;
      Entry e{key, {}, static_cast<int64_t>(it->value().size())};
      if (!q.keysOnly) e.value.assign(it->value().data(), it->value().data() + it->value().size());
      out.push_back(std::move(e));
    }
    // An iterator also turns invalid on a read error, so without this check a partial listing
    // would pass for a complete one.
    if (!it->status().ok()) return std::unexpected(levelError(it->status()));
    return out;  // LevelDB iterates in key order already
  }
  base::Result<std::unique_ptr<Batch>> batch() override { return std::make_unique<LevelBatch>(db_.get()); }
  // The database itself is closed when the store is destroyed and db_ is released.
  base::Result<void> close() override { return base::ok(); }
  base::Result<uint64_t> diskUsage() override {
    uint64_t size = 0;
    // Key texts start with '/', which sorts below the 0xff upper limit.
    leveldb::Range all("", "\xff\xff\xff\xff");
    db_->GetApproximateSizes(&all, 1, &size);
    return size;
  }

 private:
  std::unique_ptr<leveldb::DB> db_;
};

}  // namespace

base::Result<std::shared_ptr<Datastore>> openLevelDb(const std::filesystem::path& dir, LevelDbOptions options) {
  leveldb::Options o;
  o.create_if_missing = true;
  o.compression = options.compression ? leveldb::kSnappyCompression : leveldb::kNoCompression;
  leveldb::DB* db = nullptr;
  auto s = leveldb::DB::Open(o, dir.string(), &db);
  if (!s.ok()) return std::unexpected(levelError(s));
  return std::make_shared<LevelDb>(std::unique_ptr<leveldb::DB>(db));
}

}  // namespace ipfs::ds
