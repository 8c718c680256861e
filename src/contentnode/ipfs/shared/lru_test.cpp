/*
 * Exercises the cache index through its cycle of plan, execute and apply: add or remove returns a
 * transaction, execute runs it against a datastore, and applyResults feeds the outcome back into
 * the index. Most tests start from one fixture and compare the store calls in order, the entries
 * from most to least recently used, and the bytes counted. Failures are injected per key, which
 * shows how the accounting settles after a half-finished transaction. The later tests run the
 * three steps by hand to look at the state between them or to interleave two transactions.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/contentnode/ipfs/shared/lru.h"
#include "src/contentnode/ipfs/shared/teststore.h"

namespace tolm::storage::ipfs::shared {
namespace {

using Entries = std::vector<std::pair<ds::Key, int64_t>>;
using ::testing::ElementsAre;

ds::Key K(const char* k) { return ds::Key(k); }

// A (40 bytes, least recently used), B (30), C (20, most recently used) under a budget of 100.
struct Fixture {
  // Each recordAdd lands behind the earlier ones, so calling C, B, A already gives the order from
  // most to least recently used. The sizes add up to 90, which leaves 10 bytes free.
  Fixture() {
    cache.recordAdd(K("/C"), 20);
    cache.recordAdd(K("/B"), 30);
    cache.recordAdd(K("/A"), 40);
  }
  // One planned, executed and applied write, as the cache store does it.
  base::Result<void> write(const char* key, size_t length) {
    value.assign(length, 7);
    auto tx = cache.add(K(key), value);
    // A refused plan ends here: the store is not touched and there are no results to apply.
    if (!tx) return std::unexpected(tx.error());
    auto done = tx->execute(store);
    // Applied before the status is returned, on failure too, because planning has already changed
    // the index and the count. Skipping this after a failed write would leave its length counted
    // for good.
    cache.applyResults(done.results);
    return done.status;
  }
  base::Result<void> remove(const char* key) {
    auto tx = cache.remove(K(key));
    if (!tx) return std::unexpected(tx.error());
    auto done = tx->execute(store);
    cache.applyResults(done.results);
    return done.status;
  }

  // Shared with the recording store, so a test can seed or inspect it without adding to the
  // recorded calls. It must be declared before store, whose initializer uses it.
  std::shared_ptr<ds::Datastore> files = ds::newMapDatastore();
  testing::RecordingStore store{files};
  LruCache cache{100};
  ds::Bytes value;
};

TEST(LruCache, WriteEvictsTheLeastRecentlyUsedUntilItFits) {
  Fixture f;
  // Only A gets real bytes, to show that the eviction reaches the underlying store; B and C exist
  // in the index alone. With D the count would be 90 + 30 = 120, and dropping A's 40 brings it to
  // 80.
  ASSERT_TRUE(f.files->put(K("/A"), ds::Bytes(40)));
  ASSERT_TRUE(f.write("/D", 30));
  EXPECT_THAT(f.store.calls(), ElementsAre("delete /A", "put /D"));
  EXPECT_EQ(f.cache.entries(), (Entries{{K("/D"), 30}, {K("/C"), 20}, {K("/B"), 30}}));
  EXPECT_EQ(f.cache.spaceUsed(), 80);
  EXPECT_FALSE(f.files->has(K("/A")).value());
  EXPECT_EQ(f.files->getSize(K("/D")).value(), 30);
}

TEST(LruCache, WriteOfExactlyTheFreeSpaceEvictsNothing) {
  Fixture f;
  // 90 + 10 is exactly 100: the budget itself still fits.
  ASSERT_TRUE(f.write("/D", 10));
  EXPECT_THAT(f.store.calls(), ElementsAre("put /D"));
  EXPECT_EQ(f.cache.spaceUsed(), 100);
  EXPECT_EQ(f.cache.entries().size(), 4u);
}

TEST(LruCache, ValueLargerThanTheBudgetIsRefusedAndChangesNothing) {
  // 150 bytes cannot fit into 100 even after evicting everything, so the refusal has to leave the
  // existing entries in place.
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty index" : "with entries");
    LruCache cache(100);
    if (!empty) {
      cache.recordAdd(K("/C"), 20);
      cache.recordAdd(K("/A"), 40);
    }
    auto before = cache.entries();
    ds::Bytes value(150);
    auto tx = cache.add(K("/D"), value);
    ASSERT_FALSE(tx);
    EXPECT_TRUE(tx.error().is(ErrNoSpaceLeftInCache));
    EXPECT_EQ(tx.error().text(), "No space left in cache");
    EXPECT_EQ(cache.entries(), before);
    EXPECT_EQ(cache.spaceUsed(), empty ? 0 : 60);
  }
}

TEST(LruCache, FailedEvictionPutsTheKeyBackAndCancelsTheWrite) {
  Fixture f;
  f.store.failRemove("/A");
  auto r = f.write("/D", 30);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(testing::ErrInjected));
  EXPECT_THAT(f.store.calls(), ElementsAre("delete /A")) << "the write must not happen";
  EXPECT_EQ(f.cache.entries(), (Entries{{K("/C"), 20}, {K("/B"), 30}, {K("/A"), 40}}));
  // A's 40 bytes stay counted because its removal failed, while the 30 reserved for D are given
  // back: 120 - 30 = 90.
  EXPECT_EQ(f.cache.spaceUsed(), 90);
}

TEST(LruCache, FailedEvictionAmongSeveralPutsEveryUnfinishedOneBack) {
  Fixture f;
  f.store.failRemove("/A");
  // 60 bytes: A and B must both go; A's removal fails, so B's is never tried.
  auto r = f.write("/D", 60);
  ASSERT_FALSE(r);
  EXPECT_THAT(f.store.calls(), ElementsAre("delete /A"));
  auto entries = f.cache.entries();
  ASSERT_EQ(entries.size(), 3u);
  // Only C's place is checked; the order in which A and B return behind it is left open.
  EXPECT_EQ(entries.front(), (std::pair{K("/C"), int64_t{20}}));
  EXPECT_EQ(f.cache.spaceUsed(), 90);
}

TEST(LruCache, FailedWriteAfterEvictionKeepsTheEvictionAndGivesTheLengthBack) {
  Fixture f;
  f.store.failPut("/D");
  auto r = f.write("/D", 30);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(testing::ErrInjected));
  EXPECT_THAT(f.store.calls(), ElementsAre("delete /A", "put /D"));
  // A's removal did go through, so A stays out although the write it made room for failed.
  EXPECT_EQ(f.cache.entries(), (Entries{{K("/C"), 20}, {K("/B"), 30}}));
  EXPECT_EQ(f.cache.spaceUsed(), 50);
}

TEST(LruCache, UseMovesAKeyToTheFrontSoItIsEvictedLast) {
  Fixture f;
  f.cache.updateUse(K("/A"));
  // A key that is not indexed is ignored; it must not create an entry.
  f.cache.updateUse(K("/missing"));
  EXPECT_EQ(f.cache.entries().front().first, K("/A"));
  // The order is now A, C, B. 90 + 60 = 150, less B's 30 is 120, less C's 20 is exactly 100, so A
  // survives.
  ASSERT_TRUE(f.write("/D", 60));
  EXPECT_THAT(f.store.calls(), ElementsAre("delete /B", "delete /C", "put /D"));
  EXPECT_EQ(f.cache.entries(), (Entries{{K("/D"), 60}, {K("/A"), 40}}));
  EXPECT_EQ(f.cache.spaceUsed(), 100);
}

TEST(LruCache, RemoveOfAnIndexedKeyFreesItsSize) {
  Fixture f;
  ASSERT_TRUE(f.remove("/B"));
  EXPECT_THAT(f.store.calls(), ElementsAre("delete /B"));
  EXPECT_EQ(f.cache.entries(), (Entries{{K("/C"), 20}, {K("/A"), 40}}));
  EXPECT_EQ(f.cache.spaceUsed(), 60);

  // An unknown key already fails at planning, so there is no transaction to execute.
  auto missing = f.cache.remove(K("/missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ds::ErrNotFound));
  EXPECT_EQ(f.cache.spaceUsed(), 60);
  EXPECT_EQ(f.cache.entries().size(), 2u);
}

TEST(LruCache, FailedRemoveGoesBackToTheLeastRecentlyUsedEnd) {
  Fixture f;
  f.store.failRemove("/C");
  auto r = f.remove("/C");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(testing::ErrInjected));
  // C was the most recently used key, yet it returns at the back and is now first in line for
  // eviction.
  EXPECT_EQ(f.cache.entries(), (Entries{{K("/B"), 30}, {K("/A"), 40}, {K("/C"), 20}}));
  EXPECT_EQ(f.cache.spaceUsed(), 90);
}

TEST(LruCache, PlannedChangesCountUntilTheirResultsAreApplied) {
  Fixture f;
  ds::Bytes value(30);
  auto tx = f.cache.add(K("/D"), value);
  ASSERT_TRUE(tx);
  // The eviction is planned: A is no longer indexed, D not yet; both lengths count.
  EXPECT_FALSE(f.cache.has(K("/A")));
  EXPECT_FALSE(f.cache.has(K("/D")));
  // The count may stand above the budget between planning and applying: A's 40 are not given back
  // yet and D's 30 are already reserved.
  EXPECT_EQ(f.cache.spaceUsed(), 120);
  ASSERT_EQ(tx->operations().size(), 2u);
  EXPECT_EQ(tx->operations()[0].kind, Operation::Kind::Delete);
  EXPECT_EQ(tx->operations()[1].kind, Operation::Kind::Add);
  auto done = tx->execute(f.store);
  ASSERT_TRUE(done.status);
  // The delete carries the change of -40. The add carries 0, since its 30 were counted at
  // planning, together with the entry to index. Applied to 120 this gives 80.
  EXPECT_EQ(done.results, (std::vector<OperationResult>{{-40, {}, 40}, {0, {{K("/D"), 30, true}}, 0}}));
  f.cache.applyResults(done.results);
  EXPECT_TRUE(f.cache.has(K("/D")));
  EXPECT_EQ(f.cache.spaceUsed(), 80);
}

TEST(LruCache, ConcurrentWritesDoNotEvictWhatAnEarlierEvictionFrees) {
  Fixture f;
  ds::Bytes d(30), e(30);
  auto first = f.cache.add(K("/D"), d);   // evicts A
  // 120 + 30 = 150 is counted here; A's pending 40 brings that to 110, and B's 30 to 80. Ignoring
  // the pending 40 would cost C its place as well.
  auto second = f.cache.add(K("/E"), e);  // planned before A is gone: B must go, C may stay
  ASSERT_TRUE(first && second);
  auto a = first->execute(f.store);
  auto b = second->execute(f.store);
  // Applied in the opposite order to execution: D, applied last, ends up in front of E.
  f.cache.applyResults(b.results);
  f.cache.applyResults(a.results);
  EXPECT_THAT(f.store.calls(), ElementsAre("delete /A", "put /D", "delete /B", "put /E"));
  EXPECT_EQ(f.cache.entries(), (Entries{{K("/D"), 30}, {K("/E"), 30}, {K("/C"), 20}}));
  EXPECT_EQ(f.cache.spaceUsed(), 80);
}

TEST(LruCache, SecondWriteOfAnIndexedKeyGivesItsLengthBack) {
  // Two misses of one block planned before either is applied: one entry, counted once.
  LruCache cache(100);
  auto files = ds::newMapDatastore();
  ds::Bytes value(25);
  auto first = cache.add(K("/X"), value);
  auto second = cache.add(K("/X"), value);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(cache.spaceUsed(), 50);
  auto a = first->execute(*files);
  auto b = second->execute(*files);
  cache.applyResults(a.results);
  // X is indexed by now, so this result only returns the second reservation of 25.
  cache.applyResults(b.results);
  EXPECT_EQ(cache.entries(), (Entries{{K("/X"), 25}}));
  EXPECT_EQ(cache.spaceUsed(), 25);

  // A write of an already indexed key, planned after it was applied, counts once as well.
  auto third = cache.add(K("/X"), value);
  ASSERT_TRUE(third);
  cache.applyResults(third->execute(*files).results);
  EXPECT_EQ(cache.entries(), (Entries{{K("/X"), 25}}));
  EXPECT_EQ(cache.spaceUsed(), 25);
}

TEST(LruCache, EmptyTransactionDoesNothing) {
  LruCache cache(10);
  // Built without going through add or remove, so it holds no operations; execute must still
  // report success.
  Transaction tx(&cache);
  auto files = ds::newMapDatastore();
  auto done = tx.execute(*files);
  EXPECT_TRUE(done.status);
  EXPECT_TRUE(done.results.empty());
}

}  // namespace
}  // namespace tolm::storage::ipfs::shared
