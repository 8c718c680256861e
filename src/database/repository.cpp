/*
 * Stores in SQLite which back pointers refer to which content ids, along with a reference count
 * for each content id. InitDataStore sets things up: it installs the two process-wide services,
 * opens the file, creates the tables and hands the connection to the repository, whose queries
 * fail until then. Each query or update holds mu_ for one whole transaction, so statements of two
 * callers never mix on the shared connection. Inside a transaction failures travel as exceptions,
 * and inTransaction turns them into a rollback and an error value. The services have their own
 * lock, servicesMu.
 */
#include "src/database/repository.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "lib/base/msgpack/msgpack.h"
#include "src/misc/logger.h"

namespace tolm::database {
namespace {

namespace mp = base::msgpack;

const misc::TolmEventLogger& log() {
  // Built on first use, once even when several threads arrive together, and kept until the process
  // ends.
  static const misc::TolmEventLogger l = misc::GenerateTolmLogger("agent:database");
  return l;
}

std::mutex servicesMu;
std::shared_ptr<DataStoreInterface> dataStore;                                      // guarded by servicesMu
std::shared_ptr<GCRepositoryInterface> repository;                                  // guarded by servicesMu
std::function<void(const std::string&, const std::vector<std::string>&)> counterInc;  // guarded by servicesMu

// Copies the callback under the lock and calls it after release, so the callback may use the
// service functions below. RegisterBackPointerAndCID calls this with mu_ held and its transaction
// open, so the callback must not call into the repository. For the same reason no code may take
// mu_ while holding servicesMu, or two threads could block each other.
void countGC(const std::string& step, int64_t bucket) {
  std::function<void(const std::string&, const std::vector<std::string>&)> inc;
  {
    std::lock_guard lock(servicesMu);
    inc = counterInc;
  }
  if (inc) inc("garbage_collection_count", {step, std::to_string(bucket), "add"});
}

std::vector<uint8_t> blobOf(const SQLite::Column& c) {
  // SQLite's pointer is valid only until the statement moves on, so the bytes are copied. A
  // zero-length blob is a null pointer with size 0 and gives an empty vector.
  const auto* p = static_cast<const uint8_t*>(c.getBlob());
  return std::vector<uint8_t>(p, p + c.getBytes());
}

// The end of a transaction: rollback after a failed step, else commit.
base::Result<void> endTransaction(const base::Context& ctx, SQLite::Database* db,
                                  const std::optional<base::Error>& failure) {
  if (db == nullptr) {
    log().Error(ctx, "Tried to end a non-existing transaction");
    return base::ok();
  }
  // After a clean rollback the caller gets ErrFailedToCommit, and the error of the failed step
  // appears only in the log. If the rollback fails as well, its own text is returned instead.
  if (failure) {
    try {
      db->exec("ROLLBACK");
    } catch (const std::exception& e) {
      log().Error(ctx, "cannot rollback (should never happen) ", std::string(e.what()), " original transaction err:",
                  *failure);
      return base::fail(e.what());
    }
    log().Error(ctx, "transaction failure: rollback succeeded. err: ", *failure);
    return base::fail(ErrFailedToCommit);
  }
  try {
    db->exec("COMMIT");
  } catch (const std::exception& e) {
    log().Error(ctx, "failed to commit tx: ", std::string(e.what()));
    // A failed COMMIT can leave the transaction open, and the next BEGIN on this connection would
    // then fail. If SQLite has already ended it, this ROLLBACK throws, which is ignored because
    // the commit failure is what gets reported.
    try {
      db->exec("ROLLBACK");
    } catch (const std::exception&) {
    }
    return base::fail(ErrFailedToCommit);
  }
  return base::ok();
}

base::Result<void> begin(const base::Context& ctx, SQLite::Database& db) {
  try {
    // A plain BEGIN takes no lock on the file yet. A conflict with another connection therefore
    // shows up at a later statement or at COMMIT, not here.
    db.exec("BEGIN");
    return base::ok();
  } catch (const std::exception& e) {
    log().Error(ctx, "Error while starting transaction: ", std::string(e.what()));
    return base::fail(e.what());
  }
}

// Runs `body` (which throws on a failed statement, after logging it) inside one transaction.
template <typename Body>
base::Result<void> inTransaction(const base::Context& ctx, SQLite::Database& db, Body&& body) {
  // When BEGIN fails there is nothing to end, so the body is not run and no rollback is tried.
  if (auto b = begin(ctx, db); !b) return b;
  std::optional<base::Error> failure;
  // A body must signal failure with an exception derived from std::exception; any other type would
  // pass by and leave the transaction open. Whatever the body wrote to captured variables counts
  // only if the commit succeeds.
  try {
    body();
  } catch (const std::exception& e) {
    failure = base::Error(e.what());
  }
  return endTransaction(ctx, &db, failure);
}

}  // namespace

// ---- encodings ----

std::vector<uint8_t> encodeBackPointer(const backPointer& bp) {
  // These bytes are the identity of a back pointer: the table's UNIQUE column and the lookup
  // compare them, and bucketIndexOf reads their tail. Another key order or spelling would make
  // stored back pointers look new and move them to other buckets.
  mp::Writer w;
  w.mapHeader(2);
  w.str("MPTR");
  w.str(bp.MPTR);
  w.str("HashCID");
  w.str(bp.HashCID);
  return w.take();
}

// Accepts the keys in any order and skips unknown ones with their values. A missing or nil field
// stays empty, and if a key comes twice the later text wins. Bytes after the map make the whole
// value invalid.
base::Result<backPointer> decodeBackPointer(const std::vector<uint8_t>& bytes) {
  mp::Reader r(bytes);
  auto n = r.readMapHeader();
  if (!n) return std::unexpected(n.error());
  backPointer bp;
  for (uint32_t i = 0; i < *n; ++i) {
    auto key = r.readStr();
    if (!key) return std::unexpected(key.error());
    std::string* slot = *key == "MPTR" ? &bp.MPTR : *key == "HashCID" ? &bp.HashCID : nullptr;
    if (!slot) {
      if (auto s = r.skip(); !s) return std::unexpected(s.error());
      continue;
    }
    if (r.readNilIf()) continue;
    auto v = r.readStr();
    if (!v) return std::unexpected(v.error());
    *slot = std::string(*v);
  }
  if (!r.atEnd()) return base::fail("back pointer: trailing bytes");
  return bp;
}

// The cid column holds this encoding, not the bare text, so a lookup by content id must encode its
// argument in the same way.
std::vector<uint8_t> encodeCid(const std::string& cid) {
  mp::Writer w;
  w.str(cid);
  return w.take();
}

// Reads the last 8 bytes, or all if there are fewer, as a little-endian number and takes the
// remainder. The bytes 01 02 give 1 + 2 * 256 = 513, which with 10 buckets is bucket 3. An encoded
// back pointer ends with HashCID, so its last 8 bytes decide the bucket when it is that long.
// `buckets` must not be 0. The index is stored with the row, so a new bucket count does not move
// existing rows.
int64_t bucketIndexOf(const std::vector<uint8_t>& enc, int64_t buckets) {
  uint64_t v = 0;
  size_t start = enc.size() >= 8 ? enc.size() - 8 : 0;
  for (size_t i = start; i < enc.size(); ++i) v |= static_cast<uint64_t>(enc[i]) << (8 * (i - start));
  return static_cast<int64_t>(v) % buckets;
}

// ---- data store ----

base::Result<Handle> SqliteDataStore::Open(const std::string& name) {
  std::error_code ec;
  if (!std::filesystem::exists(dir_, ec)) {
    std::filesystem::create_directories(dir_, ec);
    // The umask can only be read by setting it, so the lambda sets 0 and puts the old value back
    // at once. A umask of 022 gives the directory mode 0755.
    if (!ec) ::chmod(dir_.c_str(), 0777 & ~[] {
      mode_t m = ::umask(0);
      ::umask(m);
      return m;
    }());
    if (ec) {
      log().Error(base::Context::background(), "Open DB failed - could not create db path ", ec.message());
      return base::fail(ec.message());
    }
  }
  Handle db;
  std::string path = (std::filesystem::path(dir_) / name).string();
  // The database is the agent's state: its user's alone (0600), like its other state files.
  // SQLite gives its journal files the mode of the database file, so that file is made (or
  // narrowed) first; journals left by an older agent are narrowed too.
  if (int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string file = path + suffix;
    struct stat st {};
    // lstat does not follow links, so a symbolic link is no regular file here and is left alone.
    // 077 picks out the group and other bits: 0644 leaves 044 and is narrowed, while 0600 leaves 0
    // and is not touched.
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) ::chmod(file.c_str(), 0600);
  }
  try {
    // FULLMUTEX lets several threads call into one connection. It guards single calls only;
    // keeping a whole transaction together is the job of the repository's mu_.
    db = std::make_shared<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX);
  } catch (const std::exception& e) {
    log().Error(base::Context::background(), "Open DB failed - could not open the connection ", std::string(e.what()));
    return base::fail(e.what());
  }
  struct Setting {
    const char* sql;
    const char* failure;
  };
  // WAL mode is remembered in the database file, but the other settings last only as long as the
  // connection, so they are applied at every open. With WAL, NORMAL can lose the latest commits in
  // a power cut but does not corrupt the database.
  const Setting settings[] = {
      {"PRAGMA journal_mode=WAL", "Open DB failed - could not enable Write Ahead Logging "},
      {"PRAGMA synchronous=NORMAL", "Open DB failed - could not enable pragma synchronous "},
      {"PRAGMA temp_store=MEMORY", "Open DB failed - could not enable pragma temp_store = memory"},
      {"PRAGMA mmap_size=30000000000", "Open DB failed - could not sep pragma mmap_size "},
  };
  for (const auto& s : settings) {
    try {
      SQLite::Statement st(*db, s.sql);
      while (st.executeStep()) {
      }
    } catch (const std::exception& e) {
      log().Error(base::Context::background(), s.failure, std::string(e.what()));
      return base::fail(e.what());
    }
  }
  return db;
}

base::Result<void> SqliteDataStore::Init(const Handle& db) {
  if (!db) return base::fail(ErrDatabaseNil);
  try {
    // Can run at every start, since existing tables are left as they are; a column changed here
    // does not reach a database that already has the table. AUTOINCREMENT never hands out a
    // deleted row's id again, so an old id cannot come to mean a new row. The UNIQUE columns also
    // give the indexes that the lookups by bptr and cid use.
    db->exec(
        "CREATE TABLE IF NOT EXISTS backPtr_tbl ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " bptr BLOB UNIQUE,"
        " bucketIndex INTEGER,"
        " CONSTRAINT backPtr_tbl_constraint UNIQUE (bptr, bucketIndex));"
        "CREATE TABLE IF NOT EXISTS cid_tbl ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " cid BLOB UNIQUE,"
        " refcount integer);"
        "CREATE TABLE IF NOT EXISTS backPtrCid_tbl ("
        " bptr_id INTEGER,"
        " cid_id INTEGER,"
        " PRIMARY KEY (bptr_id, cid_id),"
        " FOREIGN KEY (bptr_id) REFERENCES backPtr_tbl(id),"
        " FOREIGN KEY (cid_id) REFERENCES cid_tbl(id));");
  } catch (const std::exception& e) {
    log().Error(base::Context::background(), " some tables were not created ", std::string(e.what()));
    return base::fail(e.what());
  }
  return base::ok();
}

// ---- repository ----

void SqliteGCRepository::SetDataStore(const Handle& db) {
  // Waits for a running transaction to end before the handle is swapped.
  std::lock_guard lock(mu_);
  db_ = db;
}

base::Result<RegisterResult> SqliteGCRepository::RegisterBackPointerAndCID(const base::Context& ctx,
                                                                          const std::string& cid,
                                                                          const std::string& mptr,
                                                                          const std::string& hashCID,
                                                                          int64_t buckets) {
  // Must come before bucketIndexOf, which divides by this number.
  if (buckets <= 0) return base::fail("the bucket count must be positive");
  std::vector<uint8_t> bptr = encodeBackPointer({mptr, hashCID});
  int64_t bucket = bucketIndexOf(bptr, buckets);
  std::vector<uint8_t> cidBytes = encodeCid(cid);

  // Taken only after the encoding, which touches no shared state. From here on the lookups and the
  // writes that depend on them form one unit, so two callers in this process cannot both find a
  // row missing and insert it.
  std::lock_guard lock(mu_);
  if (!db_) return base::fail(ErrDatabaseNil);
  SQLite::Database& db = *db_;
  RegisterResult result;
  auto done = inTransaction(ctx, db, [&] {
    // The back pointer.
    int64_t bptrId = 0;
    try {
      SQLite::Statement q(db, "SELECT id FROM backPtr_tbl WHERE bptr = ?");
      q.bind(1, bptr.data(), static_cast<int>(bptr.size()));
      if (q.executeStep()) {
        bptrId = q.getColumn(0).getInt64();
        log().Debugf(ctx, "bptr already exists: %d", bptrId);
      }
    } catch (const std::exception&) {
      bptrId = 0;  // a failed lookup counts as not found: the insert below tells
    }
    // Generated ids start at 1, so 0 can stand for "no row".
    if (bptrId == 0) {
      try {
        SQLite::Statement ins(db, "INSERT INTO backPtr_tbl (bptr, bucketIndex) VALUES (?, ?)");
        ins.bind(1, bptr.data(), static_cast<int>(bptr.size()));
        ins.bind(2, bucket);
        ins.exec();
        bptrId = db.getLastInsertRowid();
        result.backPointerIsNew = true;
        log().Debugf(ctx, "bptr inserted: %d", bptrId);
      } catch (const std::exception& e) {
        log().Errorf(ctx, "error while inserting the bptr %v", std::string(e.what()));
        throw;
      }
    }
    // Counted for known and new back pointers alike.
    countGC("mptr_per_bucket", bucket);

    // The content id.
    int64_t cidId = 0;
    int64_t refcount = 0;
    {
      // Unlike the back pointer's lookup, a failure here is not caught: it leaves the body and
      // rolls everything back, including a back pointer just inserted.
      SQLite::Statement q(db, "SELECT id, refcount FROM cid_tbl WHERE cid = ?");
      q.bind(1, cidBytes.data(), static_cast<int>(cidBytes.size()));
      if (q.executeStep()) {
        cidId = q.getColumn(0).getInt64();
        refcount = q.getColumn(1).getInt64();
      }
    }
    if (cidId == 0) {
      try {
        // The first reference is counted by the insert itself, so a new row needs no update.
        SQLite::Statement ins(db, "INSERT INTO cid_tbl (cid, refcount) VALUES (?, 1)");
        ins.bind(1, cidBytes.data(), static_cast<int>(cidBytes.size()));
        ins.exec();
        cidId = db.getLastInsertRowid();
        result.cidIsNew = true;
        log().Debugf(ctx, "CID inserted %d", cidId);
      } catch (const std::exception& e) {
        log().Errorf(ctx, "Error while inserting the CID %s", std::string(e.what()));
        throw;
      }
    } else {
      try {
        SQLite::Statement up(db, "UPDATE cid_tbl SET refcount = ? WHERE id = ?");
        // The count read above cannot have gone stale through another caller of this repository,
        // because mu_ is held from that read to the commit.
        up.bind(1, refcount + 1);
        up.bind(2, cidId);
        up.exec();
        log().Debug(ctx, "CID already exists, refcount updated");
      } catch (const std::exception& e) {
        log().Infof(ctx, "Error while updating the refcount for cid_id [%d] %v", cidId, std::string(e.what()));
        throw;
      }
    }
    countGC("cid_per_bucket", bucket);

    // The link.
    int changed = 0;
    try {
      // The pair is the primary key, so an existing link makes the insert do nothing. exec returns
      // the number of changed rows, and 0 therefore means the link was already there.
      SQLite::Statement ins(db, "INSERT INTO backPtrCid_tbl (bptr_id, cid_id) VALUES (?, ?) ON CONFLICT DO NOTHING");
      ins.bind(1, bptrId);
      ins.bind(2, cidId);
      changed = ins.exec();
    } catch (const std::exception& e) {
      log().Errorf(ctx, "error while inserting bptr-cid %d-%d %v", bptrId, cidId, std::string(e.what()));
      throw;
    }
    if (changed == 0) {
      log().Debugf(ctx, "bptr-cid already exists: %d-%d", bptrId, cidId);
    } else {
      log().Debugf(ctx, "bptr-cid inserted: %d-%d", bptrId, cidId);
    }
    countGC("cid_mptr_per_bucket", bucket);
  });
  // The flags in `result` are returned only after a successful commit, so a caller never sees
  // "new" for a row that was rolled back.
  if (!done) return std::unexpected(done.error());
  return result;
}

base::Result<std::vector<GCBackPointer>> SqliteGCRepository::GetBackPointersByBucketId(const base::Context& ctx,
                                                                                      int64_t bucket) {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrDatabaseNil);
  // Rows are first collected as raw bytes and decoded after the transaction has ended, which keeps
  // it short.
  std::vector<SQLiteGCBackPointer> rows;
  auto done = inTransaction(ctx, *db_, [&] {
    try {
      SQLite::Statement q(*db_, "SELECT id, bptr, bucketIndex FROM backPtr_tbl WHERE bucketIndex = ?");
      q.bind(1, bucket);
      while (q.executeStep()) rows.push_back({q.getColumn(0).getInt64(), blobOf(q.getColumn(1)), q.getColumn(2).getInt64()});
    } catch (const std::exception& e) {
      log().Errorf(ctx, "Error while executing query: %s", std::string(e.what()));
      throw;
    }
  });
  if (!done) {
    log().Errorf(ctx, "Error while fetching the backpointers with a bucketIndex = %d : %s", bucket, done.error());
    return std::unexpected(done.error());
  }
  std::vector<GCBackPointer> out;
  for (const auto& row : rows) {
    auto bp = decodeBackPointer(row.Backpointer);
    if (!bp) {
      log().Errorf(ctx, "Error while decoding the backpointer %s", bp.error());
      // One unreadable row is logged and left out instead of failing the call, so the result can
      // hold fewer entries than the bucket has rows.
      continue;
    }
    out.push_back({row.ID, bp->MPTR, bp->HashCID, row.BucketIndex});
  }
  return out;
}

base::Result<std::vector<int64_t>> SqliteGCRepository::GetCIDsByBackPointerID(const base::Context& ctx,
                                                                              int64_t bptrId) {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrDatabaseNil);
  // A back pointer without links, or an id that does not exist, gives an empty list and no error.
  std::vector<int64_t> ids;
  auto done = inTransaction(ctx, *db_, [&] {
    try {
      SQLite::Statement q(*db_, "SELECT cid_id FROM backPtrCid_tbl WHERE bptr_id = ?");
      q.bind(1, bptrId);
      while (q.executeStep()) ids.push_back(q.getColumn(0).getInt64());
    } catch (const std::exception& e) {
      log().Errorf(ctx, "Error while executing query: %s", std::string(e.what()));
      throw;
    }
  });
  if (!done) {
    log().Errorf(ctx, "Error while fetching data from the db: %s", done.error());
    return std::unexpected(done.error());
  }
  return ids;
}

base::Result<std::pair<std::vector<uint8_t>, int64_t>> SqliteGCRepository::GetCIDAndRefCountByCIDID(
    const base::Context& ctx, int64_t cidId) {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrDatabaseNil);
  std::optional<GCCID> row;
  auto done = inTransaction(ctx, *db_, [&] {
    SQLite::Statement q(*db_, "SELECT id, cid, refcount FROM cid_tbl WHERE id = ?");
    q.bind(1, cidId);
    // A missing row is made a failure by this throw. It takes the rollback path, so the caller
    // gets ErrFailedToCommit and the "no rows" text stays in the log.
    if (!q.executeStep()) throw std::runtime_error("sql: no rows in result set");
    row = GCCID{q.getColumn(0).getInt64(), blobOf(q.getColumn(1)), q.getColumn(2).getInt64()};
  });
  if (!done) {
    log().Errorf(ctx, "Error while scanning the data from the db row: %s", done.error());
    return std::unexpected(done.error());
  }
  // `row` surely holds a value here, because the body either fills it or throws.
  return std::make_pair(row->Cid, row->Refcount);
}

base::Result<void> SqliteGCRepository::UpdateCIDReferenceCounter(const base::Context& ctx, int64_t cidId,
                                                                 int64_t count) {
  std::lock_guard lock(mu_);
  if (!db_) return base::fail(ErrDatabaseNil);
  auto done = inTransaction(ctx, *db_, [&] {
    try {
      // Stores the caller's number as it is, with no adding or subtracting. A caller that works
      // from an earlier read must make sure nothing changed the count in between, since mu_ is
      // released between the two calls. An unknown id changes no row and still counts as success.
      SQLite::Statement q(*db_, "UPDATE cid_tbl SET refcount = ? WHERE id = ?");
      q.bind(1, count);
      q.bind(2, cidId);
      q.exec();
    } catch (const std::exception& e) {
      log().Errorf(ctx, "Error while executing query: %s", std::string(e.what()));
      throw;
    }
  });
  if (!done) log().Errorf(ctx, "Error while updating the refcount for cid_id [%d] %v", cidId, done.error());
  return done;
}

base::Result<void> SqliteGCRepository::RemoveBackpointer(const base::Context& ctx, int64_t bptrId) {
  std::lock_guard lock(mu_);
  if (!db_) return base::fail(ErrDatabaseNil);
  auto done = inTransaction(ctx, *db_, [&] {
    try {
      // Deletes only the back pointer's own row; its links are removed one by one through
      // RemoveCIDAndBackpointerReference. An id that does not exist is no error.
      SQLite::Statement q(*db_, "DELETE FROM backPtr_tbl WHERE id = ?");
      q.bind(1, bptrId);
      q.exec();
    } catch (const std::exception& e) {
      log().Errorf(ctx, "Error while executing query: %s", std::string(e.what()));
      throw;
    }
  });
  if (done) log().Infof(ctx, "BPTR %d deleted", bptrId);
  return done;
}

base::Result<void> SqliteGCRepository::RemoveCIDAndBackpointerReference(const base::Context& ctx, int64_t cidId,
                                                                        int64_t bptrId) {
  std::lock_guard lock(mu_);
  if (!db_) return base::fail(ErrDatabaseNil);
  return inTransaction(ctx, *db_, [&] {
    try {
      // The link has to go first, or the NOT EXISTS test below would find it and keep the content
      // id. With back pointers 1 and 2 both linked to content id 7, removing the link of 1 keeps
      // row 7, and removing that of 2 deletes it. The test looks at the links, not at refcount.
      // Both deletes share one transaction, so a failure in the second restores the link.
      SQLite::Statement q(*db_, "DELETE FROM backPtrCid_tbl WHERE bptr_id = ? AND cid_id = ?");
      q.bind(1, bptrId);
      q.bind(2, cidId);
      q.exec();
    } catch (const std::exception& e) {
      log().Errorf(ctx, "error while deleting entry from backPtrCid_tbl: %s", std::string(e.what()));
      throw;
    }
    try {
      // A content id that another back pointer still refers to keeps its row.
      SQLite::Statement q(*db_,
                          "DELETE FROM cid_tbl WHERE id = ? AND NOT EXISTS "
                          "(SELECT 1 FROM backPtrCid_tbl WHERE cid_id = ?)");
      // The two question marks are separate parameters, so the same id is bound twice.
      q.bind(1, cidId);
      q.bind(2, cidId);
      q.exec();
    } catch (const std::exception& e) {
      log().Errorf(ctx, "error while deleting entry from  cid_tbl: %s", std::string(e.what()));
      throw;
    }
  });
}

// ---- process-wide services ----

void installDataStore(std::shared_ptr<DataStoreInterface> s) {
  // Replaces the earlier service, if there was one. Callers that already fetched it hold their own
  // shared_ptr and can finish with the old object.
  std::lock_guard lock(servicesMu);
  dataStore = std::move(s);
}

void installGCRepository(std::shared_ptr<GCRepositoryInterface> r) {
  std::lock_guard lock(servicesMu);
  repository = std::move(r);
}

std::shared_ptr<DataStoreInterface> DataStore() {
  std::lock_guard lock(servicesMu);
  return dataStore;
}

// Null until a repository has been installed. The returned copy keeps the object alive even if
// another one is installed meanwhile.
std::shared_ptr<GCRepositoryInterface> GCRepository() {
  std::lock_guard lock(servicesMu);
  return repository;
}

void installCounterInc(std::function<void(const std::string&, const std::vector<std::string>&)> inc) {
  std::lock_guard lock(servicesMu);
  counterInc = std::move(inc);
}

base::Result<void> InitDataStore(const std::string& dir) {
  log().Debug(base::Context::background(), "Initialising the Datastore");
  auto store = std::make_shared<SqliteDataStore>(dir);
  auto repo = std::make_shared<SqliteGCRepository>();
  // Both services are installed before the file is opened and stay installed if a later step
  // fails. The repository then has no connection and answers its queries with ErrDatabaseNil.
  installDataStore(store);
  installGCRepository(repo);
  auto db = store->Open(std::string(DatabaseFileName));
  if (!db) return std::unexpected(base::Error::withCause("Open DB failed", db.error()));
  if (auto r = store->Init(*db); !r) return std::unexpected(base::Error::withCause("init DB failed", r.error()));
  // Comes last, so the repository gets the connection only once the tables exist.
  repo->SetDataStore(*db);
  return base::ok();
}

}  // namespace tolm::database
