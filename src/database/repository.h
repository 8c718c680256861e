// The reference store: an SQLite database "tolm.db" that records the blocks other agents stored
// on this node (content id, back pointer {MPTR, HashCID}, a bucket number per back pointer, and a
// reference count per content id), the groundwork of a later garbage collection.
//
// The database runs in WAL mode with synchronous NORMAL, temporary storage in memory and
// memory-mapped reads. Every operation is one transaction of its own; statements take their
// values as bound parameters only. A failed statement is logged and reaches the caller as
// "failed to commit tx" (its transaction rolled back). Thread-safe: one shared handle, used by
// one statement at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace SQLite {
class Database;
}

namespace tolm::database {

inline const base::Error ErrFailedToCommit = base::Error::sentinel("failed to commit tx");
inline const base::Error ErrDatabaseNil = base::Error::sentinel("database is nil");

inline constexpr std::string_view DatabaseFileName = "tolm.db";

using Handle = std::shared_ptr<SQLite::Database>;

// The back pointer stored in `bptr`.
struct backPointer {
  std::string MPTR;
  std::string HashCID;
};

// A row of backPtr_tbl.
struct SQLiteGCBackPointer {
  int64_t ID = 0;
  std::vector<uint8_t> Backpointer;
  int64_t BucketIndex = 0;
};

// A row of cid_tbl.
struct GCCID {
  int64_t ID = 0;
  std::vector<uint8_t> Cid;
  int64_t Refcount = 0;
};

// A decoded back pointer.
struct GCBackPointer {
  int64_t ID = 0;
  std::string MPTR;
  std::string HashCID;
  int64_t BucketIndex = 0;
};

// The encodings: a MessagePack map {"MPTR", "HashCID"} and a MessagePack text.
std::vector<uint8_t> encodeBackPointer(const backPointer& bp);
base::Result<backPointer> decodeBackPointer(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> encodeCid(const std::string& cid);
// The last 8 bytes of the encoding as a signed little-endian integer, modulo `buckets` with the
// sign of the dividend.
int64_t bucketIndexOf(const std::vector<uint8_t>& encodedBackPointer, int64_t buckets);

class DataStoreInterface {
 public:
  virtual ~DataStoreInterface() = default;
  // Creates the tables unless they exist.
  virtual base::Result<void> Init(const Handle& db) = 0;
  // Opens (creating when missing) the database file `name` and applies the connection settings.
  virtual base::Result<Handle> Open(const std::string& name) = 0;
};

// Keeps its database files in `dir` (the data location followed by "/db").
class SqliteDataStore final : public DataStoreInterface {
 public:
  explicit SqliteDataStore(std::string dir) : dir_(std::move(dir)) {}
  base::Result<void> Init(const Handle& db) override;
  base::Result<Handle> Open(const std::string& name) override;

 private:
  std::string dir_;
};

struct RegisterResult {
  bool cidIsNew = false;
  bool backPointerIsNew = false;
};

class GCRepositoryInterface {
 public:
  virtual ~GCRepositoryInterface() = default;
  virtual base::Result<std::vector<GCBackPointer>> GetBackPointersByBucketId(const base::Context& ctx,
                                                                            int64_t bucket) = 0;
  // The encoded content id and its reference count.
  virtual base::Result<std::pair<std::vector<uint8_t>, int64_t>> GetCIDAndRefCountByCIDID(const base::Context& ctx,
                                                                                        int64_t cidId) = 0;
  virtual base::Result<std::vector<int64_t>> GetCIDsByBackPointerID(const base::Context& ctx, int64_t bptrId) = 0;
  // Registers one stored block; `buckets` is positive. On error both flags are false and nothing
  // of the registration stays in the database.
  virtual base::Result<RegisterResult> RegisterBackPointerAndCID(const base::Context& ctx, const std::string& cid,
                                                                const std::string& mptr,
                                                                const std::string& hashCID, int64_t buckets) = 0;
  virtual base::Result<void> RemoveBackpointer(const base::Context& ctx, int64_t bptrId) = 0;
  // Deletes the link and then the content id's row, unless another back pointer still refers to it.
  virtual base::Result<void> RemoveCIDAndBackpointerReference(const base::Context& ctx, int64_t cidId,
                                                              int64_t bptrId) = 0;
  virtual void SetDataStore(const Handle& db) = 0;
  virtual base::Result<void> UpdateCIDReferenceCounter(const base::Context& ctx, int64_t cidId, int64_t count) = 0;
};

class SqliteGCRepository final : public GCRepositoryInterface {
 public:
  base::Result<std::vector<GCBackPointer>> GetBackPointersByBucketId(const base::Context& ctx,
                                                                    int64_t bucket) override;
  base::Result<std::pair<std::vector<uint8_t>, int64_t>> GetCIDAndRefCountByCIDID(const base::Context& ctx,
                                                                                int64_t cidId) override;
  base::Result<std::vector<int64_t>> GetCIDsByBackPointerID(const base::Context& ctx, int64_t bptrId) override;
  base::Result<RegisterResult> RegisterBackPointerAndCID(const base::Context& ctx, const std::string& cid,
                                                        const std::string& mptr, const std::string& hashCID,
                                                        int64_t buckets) override;
  base::Result<void> RemoveBackpointer(const base::Context& ctx, int64_t bptrId) override;
  base::Result<void> RemoveCIDAndBackpointerReference(const base::Context& ctx, int64_t cidId,
                                                      int64_t bptrId) override;
  void SetDataStore(const Handle& db) override;
  base::Result<void> UpdateCIDReferenceCounter(const base::Context& ctx, int64_t cidId, int64_t count) override;

 private:
  Handle db();
  std::mutex mu_;  // one statement or transaction at a time on the handle
  Handle db_;      // guarded by mu_
};

// The process-wide services, installed by InitDataStore (or by tests).
void installDataStore(std::shared_ptr<DataStoreInterface> store);
void installGCRepository(std::shared_ptr<GCRepositoryInterface> repository);
std::shared_ptr<DataStoreInterface> DataStore();
std::shared_ptr<GCRepositoryInterface> GCRepository();

// Increments a core counter of the metrics subsystem (installed by it); absent, nothing is counted.
void installCounterInc(std::function<void(const std::string& name, const std::vector<std::string>& labels)> inc);

// Opens "tolm.db" in `dir` with a SqliteDataStore and a SqliteGCRepository; an error that the
// start-up ends the process with ("Open DB failed", "init DB failed").
base::Result<void> InitDataStore(const std::string& dir);

}  // namespace tolm::database
