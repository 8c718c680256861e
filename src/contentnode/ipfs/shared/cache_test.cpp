/*
 * Exercises the cache store over real flat files in a temporary directory, comparing three views
 * of the same data: the store's answers, its index and the files on disk. Some tests put a
 * recording store between cache and files to make reads fail or to hold writes back. The
 * concurrent tests join their threads first and then check that index, byte count and files agree.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "lib/base/testing/files.h"
#include "lib/ipfs/datastore/stores.h"
#include "src/contentnode/ipfs/shared/cache.h"
#include "src/contentnode/ipfs/shared/teststore.h"

namespace tolm::storage::ipfs::shared {
namespace {

namespace fs = std::filesystem;
using Entries = std::vector<std::pair<ds::Key, int64_t>>;

ds::Key K(const std::string& k) { return ds::Key(k); }
ds::Bytes bytes(size_t n, uint8_t fill = 1) { return ds::Bytes(n, fill); }

// A flat-file directory of the cache area.
struct CacheArea {
  CacheArea() : dir("ipfs-cache") {}
  std::shared_ptr<ds::Datastore> flatfs() {
    return ::ipfs::ds::openFlatfs(dir.path(), std::string(::ipfs::ds::kNextToLast2), false).value();
  }
  // Where flat files keep the key "/<name>".
  fs::path file(const std::string& name) const {
    // The directory is the next-to-last two characters of the name: "CIQXYZ" lies in
    // "XY/CIQXYZ.data". Names need at least three characters, or the subtraction wraps and substr
    // throws.
    return dir.path() / name.substr(name.size() - 3, 2) / (name + ".data");
  }
  base::testing::TempDir dir;
};

template <typename T>
void expectNotFound(const base::Result<T>& r) {
  // A failed assertion here leaves only this helper, which protects the error() call below; the
  // calling test carries on.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ds::ErrNotFound)) << r.error().text();
}

TEST(CacheDatastore, IndexIsRebuiltFromTheAreaAtOpenOnly) {
  CacheArea area;
  auto files = area.flatfs();
  ASSERT_TRUE(files->put(K("/CIQAAA"), bytes(10)));
  ASSERT_TRUE(files->put(K("/CIQBBB"), bytes(20)));
  auto inner = std::make_shared<testing::RecordingStore>(files);
  auto cache = newCache(100, inner).value();
  EXPECT_EQ(cache->index().spaceUsed(), 30);
  EXPECT_EQ(cache->index().entries().size(), 2u);

  // Has answers from the index alone; the child is not asked.
  inner->failReads();
  EXPECT_TRUE(cache->has(K("/CIQAAA")).value());
  EXPECT_FALSE(cache->has(K("/CIQZZZ")).value());
  expectNotFound(cache->getSize(K("/CIQZZZ")));
  expectNotFound(cache->get(K("/CIQZZZ")));

  // A file placed in the directory by other means stays invisible until the next open.
  auto plain = newCache(100, files).value();
  ASSERT_TRUE(files->put(K("/CIQCCC"), bytes(5)));
  EXPECT_FALSE(plain->has(K("/CIQCCC")).value());
  expectNotFound(plain->get(K("/CIQCCC")));
  expectNotFound(plain->getSize(K("/CIQCCC")));
  expectNotFound(plain->remove(K("/CIQCCC")));
  EXPECT_TRUE(fs::exists(area.file("CIQCCC"))) << "a refused removal must leave the file";

  auto reopened = newCache(100, files).value();
  EXPECT_TRUE(reopened->has(K("/CIQCCC")).value());
  EXPECT_EQ(reopened->get(K("/CIQCCC")).value(), bytes(5));
  EXPECT_EQ(reopened->getSize(K("/CIQCCC")).value(), 5);
  // The reopened index counts all three files: 10 + 20 + 5.
  EXPECT_EQ(reopened->index().spaceUsed(), 35);
}

TEST(CacheDatastore, FailedListingFailsTheOpen) {
  CacheArea area;
  auto files = area.flatfs();
  // The directory goes after the flat-file store was opened, so it is the listing inside newCache
  // that fails.
  fs::remove_all(area.dir.path());
  EXPECT_FALSE(newCache(100, files));
}

TEST(CacheDatastore, RemoveTakesTheFileAndTheEntry) {
  CacheArea area;
  auto cache = newCache(100, area.flatfs()).value();
  ASSERT_TRUE(cache->put(K("/CIQAAA"), bytes(10)));
  ASSERT_TRUE(fs::exists(area.file("CIQAAA")));
  ASSERT_TRUE(cache->remove(K("/CIQAAA")));
  EXPECT_FALSE(fs::exists(area.file("CIQAAA")));
  EXPECT_FALSE(cache->has(K("/CIQAAA")).value());
  EXPECT_EQ(cache->index().spaceUsed(), 0);
  expectNotFound(cache->remove(K("/CIQAAA")));
}

TEST(CacheDatastore, KeepsTheAreaWithinItsBudgetByLeastRecentUse) {
  CacheArea area;
  auto cache = newCache(30, area.flatfs()).value();
  for (auto k : {"/CIQXXX", "/CIQYYY", "/CIQZZZ"}) ASSERT_TRUE(cache->put(K(k), bytes(10)));
  // Three blocks of 10 fill the budget of 30. This read changes the order, newest first, from Z,
  // Y, X to X, Z, Y, so the next write has to evict Y and not X.
  ASSERT_TRUE(cache->get(K("/CIQXXX")));  // X becomes the most recently used; Y is now the oldest
  ASSERT_TRUE(cache->put(K("/CIQWWW"), bytes(10)));
  EXPECT_FALSE(fs::exists(area.file("CIQYYY")));
  EXPECT_TRUE(fs::exists(area.file("CIQXXX")));
  EXPECT_EQ(cache->index().entries(),
            (Entries{{K("/CIQWWW"), 10}, {K("/CIQXXX"), 10}, {K("/CIQZZZ"), 10}}));

  // A size query does not change recency.
  ASSERT_EQ(cache->getSize(K("/CIQZZZ")).value(), 10);
  // Entries run from most to least recently used. Z was already last, and a size query that
  // counted as a use would have moved it to the front.
  EXPECT_EQ(cache->index().entries().back().first, K("/CIQZZZ"));

  // One byte over the whole budget, so no eviction could make room. The refusal must come before
  // anything is evicted: all 30 bytes and three entries are still there afterwards.
  auto big = cache->put(K("/CIQBIG"), bytes(31));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "No space left in cache");
  EXPECT_FALSE(fs::exists(area.file("CIQBIG")));
  EXPECT_EQ(cache->index().spaceUsed(), 30);
  EXPECT_EQ(cache->index().entries().size(), 3u);
}

TEST(CacheDatastore, RefusesEnumeration) {
  CacheArea area;
  auto cache = newCache(30, area.flatfs()).value();
  ASSERT_TRUE(cache->put(K("/CIQAAA"), bytes(1)));
  for (bool keysOnly : {false, true}) {
    auto q = cache->query({.prefix = "/", .keysOnly = keysOnly});
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().text(), "Query should never ever happen.");
  }
}

TEST(CacheDatastore, BatchGoesThroughTheIndex) {
  CacheArea area;
  // The budget holds both blocks of 10, so the old one can disappear only through the batched
  // removal, not by eviction.
  auto cache = newCache(20, area.flatfs()).value();
  ASSERT_TRUE(cache->put(K("/CIQOLD"), bytes(10)));
  auto batch = cache->batch().value();
  ASSERT_TRUE(batch->put(K("/CIQNEW"), bytes(10)));
  ASSERT_TRUE(batch->remove(K("/CIQOLD")));
  ASSERT_TRUE(batch->commit());
  EXPECT_EQ(cache->index().entries(), (Entries{{K("/CIQNEW"), 10}}));
  EXPECT_EQ(cache->index().spaceUsed(), 10);
  EXPECT_FALSE(fs::exists(area.file("CIQOLD")));
}

TEST(CacheDatastoreConcurrency, TwoConcurrentMissesOfOneBlockLeaveOneEntry) {
  CacheArea area;
  auto inner = std::make_shared<testing::RecordingStore>(area.flatfs());
  auto cache = newCache(1000, inner).value();
  // Both writes are planned and in flight before either result is applied.
  inner->gatePuts(2);
  std::atomic<int> failures = 0;
  {
    // The threads join at the end of the enclosing block, so the checks after it see both writes
    // finished.
    std::jthread a([&] { failures += !cache->put(K("/CIQSAME"), bytes(100)); });
    std::jthread b([&] { failures += !cache->put(K("/CIQSAME"), bytes(100)); });
  }
  ASSERT_FALSE(inner->gateTimedOut()) << "the two writes were never in flight together";
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(cache->index().entries(), (Entries{{K("/CIQSAME"), 100}}));
  // Both plans carried 100 bytes for the same key; counting each of them would give 200.
  EXPECT_EQ(cache->index().spaceUsed(), 100);
  EXPECT_EQ(cache->get(K("/CIQSAME")).value(), bytes(100));
}

TEST(CacheDatastoreConcurrency, ParallelWritesAndReadsKeepIndexAndFilesInStep) {
  CacheArea area;
  auto files = area.flatfs();
  constexpr int64_t kBudget = 4000;
  auto cache = newCache(kBudget, files).value();
  // The 360 blocks are at least 50 bytes each, 18000 in all against a budget of 4000, so evictions
  // are certain to happen during the run.
  constexpr int kThreads = 6, kWrites = 60;
  std::atomic<int> failures = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kWrites; ++i) {
          std::string key = "/CIQT" + std::to_string(t) + "N" + std::to_string(i) + "X";
          // Lengths run from 50 to 249 and vary by thread and round: t = 1 and i = 10 give 50 +
          // 381 % 200 = 231.
          size_t length = 50 + (i * 37 + t * 11) % 200;
          if (auto r = cache->put(K(key), bytes(length, static_cast<uint8_t>(i))); !r) {
            ADD_FAILURE() << "put " << key << ": " << r.error().text();
            ++failures;
          }
          // A read of an earlier block either finds its bytes or nothing (it may be evicted).
          std::string earlier = "/CIQT" + std::to_string((t + 1) % kThreads) + "N" + std::to_string(i / 2) + "X";
          // The key belongs to the next thread, with the last one wrapping round to thread 0, so
          // reads compete with another thread's writes and evictions.
          auto got = cache->get(K(earlier));
          if (!got && !got.error().is(ds::ErrNotFound)) {
            ADD_FAILURE() << "get " << earlier << ": " << got.error().text();
            ++failures;
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  auto entries = cache->index().entries();
  int64_t total = 0;
  std::set<std::string> indexed;
  for (auto& [key, size] : entries) {
    total += size;
    indexed.insert(key.name());
    // A missing file yields -1, which no indexed size equals, so it fails here just as a wrong
    // size does.
    EXPECT_EQ(files->getSize(key).value_or(-1), size) << key.str();
  }
  EXPECT_EQ(cache->index().spaceUsed(), total);
  EXPECT_LE(total, kBudget);
  std::set<std::string> onDisk;
  auto listed = files->query({.prefix = "/", .keysOnly = true});
  ASSERT_TRUE(listed);
  for (auto& e : *listed) onDisk.insert(e.key.name());
  // Equality covers both directions: a file left behind by an eviction and an entry without its
  // file each break it.
  EXPECT_EQ(onDisk, indexed) << "every evicted file is gone and every indexed one is there";
}

}  // namespace
}  // namespace tolm::storage::ipfs::shared
