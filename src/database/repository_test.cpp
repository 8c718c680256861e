/*
 * Exercises the reference store against a real SQLite file in a temporary directory. The fixture
 * opens the store through InitDataStore, the tests register and remove references through the
 * installed repository, and the helpers then inspect the file over connections of their own, so
 * they see only committed rows. The installed services and the metrics counter are process-wide,
 * so the fixture sets them up before a test and clears them after it. The encoding test at the end
 * needs no database.
 */
#include "src/database/repository.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace tolm::database {
namespace {

namespace fs = std::filesystem;

class ReferenceStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel test processes apart. A leftover directory is deleted
    // first because some tests rely on row ids that start at 1.
    root_ = fs::temp_directory_path() / ("tolm-refstore-" + std::to_string(::getpid()) + "-" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    dir_ = (root_ / "db").string();
    // The callback captures the fixture and reads three labels, so TearDown has to uninstall it
    // before the fixture is destroyed.
    installCounterInc([this](const std::string& name, const std::vector<std::string>& labels) {
      counted_.push_back(name + ":" + labels[0] + ":" + labels[1] + ":" + labels[2]);
    });
    open();
  }
  void TearDown() override {
    installCounterInc(nullptr);
    // Dropping the installed repository and store before the directory is removed releases the
    // references they hold to the open database.
    installGCRepository(nullptr);
    installDataStore(nullptr);
    fs::remove_all(root_);
  }
  void open() { ASSERT_TRUE(InitDataStore(dir_)); }
  // The table name is joined into the text because SQL cannot bind identifiers; callers pass fixed
  // names.
  int64_t count(const std::string& table) {
    SQLite::Database db(dir_ + "/tolm.db");
    return db.execAndGet("SELECT COUNT(*) FROM " + table).getInt64();
  }
  // Looks the row up by the encoded content id, the form in which it is stored. A missing row
  // gives -1, which no count of registrations can equal.
  int64_t refcount(const std::string& cid) {
    SQLite::Database db(dir_ + "/tolm.db");
    SQLite::Statement q(db, "SELECT refcount FROM cid_tbl WHERE cid = ?");
    auto enc = encodeCid(cid);
    q.bind(1, enc.data(), static_cast<int>(enc.size()));
    return q.executeStep() ? q.getColumn(0).getInt64() : -1;
  }
  // Output of the sqlite3 shell on the database file.
  std::string shell(const std::string& sql) {
    // The statement sits inside double quotes on a command line, so it must not contain double
    // quotes, dollar signs or backticks. The sqlite3 program has to be on the path.
    std::string cmd = "sqlite3 '" + dir_ + "/tolm.db' \"" + sql + "\"";
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
    std::string out;
    std::array<char, 512> buf;
    while (p && std::fgets(buf.data(), buf.size(), p.get())) out += buf.data();
    return out;
  }

  fs::path root_;
  std::string dir_;
  std::vector<std::string> counted_;
  base::Context ctx_ = base::Context::background();
};

TEST_F(ReferenceStoreTest, TablesAndModes) {
  // WAL mode is recorded in the database file, so a separate process can see it. The synchronous
  // and temp_store settings belong to a connection and are therefore read through a handle from
  // the store itself.
  EXPECT_EQ(shell("PRAGMA journal_mode;"), "wal\n");
  std::string schema = shell(".schema");
  EXPECT_THAT(schema, testing::HasSubstr("CREATE TABLE backPtr_tbl"));
  EXPECT_THAT(schema, testing::HasSubstr("CONSTRAINT backPtr_tbl_constraint UNIQUE (bptr, bucketIndex)"));
  EXPECT_THAT(schema, testing::HasSubstr("CREATE TABLE cid_tbl"));
  EXPECT_THAT(schema, testing::HasSubstr("CREATE TABLE backPtrCid_tbl"));
  EXPECT_THAT(schema, testing::HasSubstr("PRIMARY KEY (bptr_id, cid_id)"));
  // The connection's own settings, as the store applies them.
  auto db = DataStore()->Open("tolm.db");
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)->execAndGet("PRAGMA synchronous").getInt(), 1);  // NORMAL
  EXPECT_EQ((*db)->execAndGet("PRAGMA temp_store").getInt(), 2);   // MEMORY
  // The database and its journals are the agent's user's alone.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    const std::string file = dir_ + "/tolm.db" + suffix;
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    // The mask 077 keeps the group and other permission bits: mode 0600 gives 0, while 0644 would
    // give 044 and fail.
    EXPECT_EQ(st.st_mode & 077, 0u) << file;
  }
}

// The reference count follows registrations, not distinct back pointers. Registering the same pair
// twice takes the count from 1 to 2 with one link; a second MPTR takes it to 3 and adds a second
// link to the same content id row.
TEST_F(ReferenceStoreTest, RegistrationsCountReferences) {
  auto repo = GCRepository();
  auto first = repo->RegisterBackPointerAndCID(ctx_, "bafyC", "mptrM", "hashH", 10);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->cidIsNew);
  EXPECT_TRUE(first->backPointerIsNew);
  EXPECT_EQ(count("cid_tbl"), 1);
  EXPECT_EQ(count("backPtr_tbl"), 1);
  EXPECT_EQ(count("backPtrCid_tbl"), 1);
  EXPECT_EQ(refcount("bafyC"), 1);
  EXPECT_EQ(counted_.size(), 3u);
  EXPECT_THAT(counted_[0], testing::StartsWith("garbage_collection_count:mptr_per_bucket:"));
  EXPECT_THAT(counted_[2], testing::EndsWith(":add"));

  auto again = repo->RegisterBackPointerAndCID(ctx_, "bafyC", "mptrM", "hashH", 10);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->cidIsNew);
  EXPECT_FALSE(again->backPointerIsNew);
  EXPECT_EQ(refcount("bafyC"), 2);
  EXPECT_EQ(count("backPtrCid_tbl"), 1);

  auto other = repo->RegisterBackPointerAndCID(ctx_, "bafyC", "mptrN", "hashH", 10);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->cidIsNew);
  EXPECT_TRUE(other->backPointerIsNew);
  EXPECT_EQ(refcount("bafyC"), 3);
  EXPECT_EQ(count("backPtrCid_tbl"), 2);
  EXPECT_EQ(shell("SELECT COUNT(DISTINCT cid_id) FROM backPtrCid_tbl;"), "1\n");
}

TEST_F(ReferenceStoreTest, BucketIndexesStayWithinTheBucketCount) {
  auto repo = GCRepository();
  for (int i = 0; i < 60; ++i) {
    auto enc = encodeBackPointer({"mptr-" + std::to_string(i), "hash-" + std::to_string(i * 7)});
    int64_t b = bucketIndexOf(enc, 10);
    // The remainder takes the sign of the dividend, so with 10 buckets an index runs from -9 to 9;
    // for example, -13 % 10 is -3.
    EXPECT_GE(b, -9);
    EXPECT_LE(b, 9);
    ASSERT_TRUE(repo->RegisterBackPointerAndCID(ctx_, "cid" + std::to_string(i), "mptr-" + std::to_string(i),
                                                "hash-" + std::to_string(i * 7), 10));
  }
  // The 60 back pointers are all distinct, so a total of 60 over the 19 possible indexes shows
  // that each row is found under exactly one of them.
  size_t total = 0;
  for (int b = -9; b <= 9; ++b) {
    auto rows = repo->GetBackPointersByBucketId(ctx_, b);
    ASSERT_TRUE(rows);
    for (const auto& r : *rows) {
      EXPECT_EQ(r.BucketIndex, b);
      EXPECT_THAT(r.MPTR, testing::StartsWith("mptr-"));
    }
    total += rows->size();
  }
  EXPECT_EQ(total, 60u);
  // A fixed vector: the last 8 bytes of the encoding, read little-endian, decide the bucket.
  std::vector<uint8_t> enc = encodeBackPointer({"M", "H"});
  EXPECT_EQ(enc, (std::vector<uint8_t>{0x82, 0xa4, 'M', 'P', 'T', 'R', 0xa1, 'M', 0xa7, 'H', 'a', 's', 'h', 'C', 'I',
                                       'D', 0xa1, 'H'}));
  int64_t v = 0;
  // Starts with the last byte, which ends up highest. The key HashCID and the byte that introduces
  // its value already fill eight bytes, so the MPTR never influences the bucket.
  for (int i = 7; i >= 0; --i) v = (v << 8) | enc[enc.size() - 8 + static_cast<size_t>(i)];
  EXPECT_EQ(bucketIndexOf(enc, 10), v % 10);
}

// Dropping the link table over a second connection makes the next registration fail. The back
// pointer count and the reference count must both still be 1; a write left behind by the failed
// transaction would show as 2.
TEST_F(ReferenceStoreTest, FailedLinkRollsBackTheRegistration) {
  auto repo = GCRepository();
  ASSERT_TRUE(repo->RegisterBackPointerAndCID(ctx_, "bafyC", "m1", "h", 10));
  {
    SQLite::Database db(dir_ + "/tolm.db", SQLite::OPEN_READWRITE);
    db.exec("DROP TABLE backPtrCid_tbl");
  }
  auto failed = repo->RegisterBackPointerAndCID(ctx_, "bafyC", "m2", "h", 10);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "failed to commit tx");
  EXPECT_EQ(count("backPtr_tbl"), 1);
  EXPECT_EQ(refcount("bafyC"), 1);
}

// Back pointers m1 and m2 get ids 1 and 2 in the fresh database. Removing the first link keeps the
// content id, and removing the second deletes it. Neither step touches backPtr_tbl, so
// RemoveBackpointer then brings it from two rows to one.
TEST_F(ReferenceStoreTest, RemovalKeepsContentIdsStillReferenced) {
  auto repo = GCRepository();
  ASSERT_TRUE(repo->RegisterBackPointerAndCID(ctx_, "shared", "m1", "h", 10));
  ASSERT_TRUE(repo->RegisterBackPointerAndCID(ctx_, "shared", "m2", "h", 10));
  SQLite::Database db(dir_ + "/tolm.db");
  int64_t cidId = db.execAndGet("SELECT id FROM cid_tbl").getInt64();
  auto links = repo->GetCIDsByBackPointerID(ctx_, 1);
  ASSERT_TRUE(links);
  EXPECT_THAT(*links, testing::ElementsAre(cidId));

  ASSERT_TRUE(repo->RemoveCIDAndBackpointerReference(ctx_, cidId, 1));
  EXPECT_EQ(count("cid_tbl"), 1);  // m2 still refers to it
  EXPECT_EQ(count("backPtrCid_tbl"), 1);
  ASSERT_TRUE(repo->RemoveCIDAndBackpointerReference(ctx_, cidId, 2));
  EXPECT_EQ(count("cid_tbl"), 0);

  ASSERT_TRUE(repo->RemoveBackpointer(ctx_, 1));
  EXPECT_EQ(count("backPtr_tbl"), 1);
}

TEST_F(ReferenceStoreTest, ReadsAndUpdatesByRowId) {
  auto repo = GCRepository();
  ASSERT_TRUE(repo->RegisterBackPointerAndCID(ctx_, "bafyX", "m", "h", 10));
  // The counter is set, not added to: after one registration an addition would give 8 instead of
  // 7.
  ASSERT_TRUE(repo->UpdateCIDReferenceCounter(ctx_, 1, 7));
  auto row = repo->GetCIDAndRefCountByCIDID(ctx_, 1);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->first, encodeCid("bafyX"));
  EXPECT_EQ(row->second, 7);
  // An id without a row is an error, not a count of zero.
  auto missing = repo->GetCIDAndRefCountByCIDID(ctx_, 99);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "failed to commit tx");
}

TEST_F(ReferenceStoreTest, ReopeningKeepsRows) {
  ASSERT_TRUE(GCRepository()->RegisterBackPointerAndCID(ctx_, "bafyK", "m", "h", 10));
  // Runs the whole start-up again on the existing file, so creating the tables must tolerate those
  // already there. The repository is fetched anew afterwards because start-up installs the
  // services again.
  open();
  EXPECT_EQ(count("cid_tbl"), 1);
  auto again = GCRepository()->RegisterBackPointerAndCID(ctx_, "bafyK", "m", "h", 10);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->cidIsNew);
}

TEST(ReferenceStoreEncoding, HostileTextsAreOnlyData) {
  // Content ids and pointers are values bound to statements, never part of them.
  std::string hostile = "x'); DROP TABLE cid_tbl; --";
  auto enc = encodeBackPointer({hostile, hostile});
  auto back = decodeBackPointer(enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->MPTR, hostile);
  // Well-formed MessagePack of another shape than the expected map must be refused as well.
  EXPECT_FALSE(decodeBackPointer({0x92, 0x01, 0x02}));
}

}  // namespace
}  // namespace tolm::database
