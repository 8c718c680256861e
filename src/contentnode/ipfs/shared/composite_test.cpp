/*
 * Exercises the composite store in two setups: the agent's configured store in a temporary
 * directory, and small composites built by hand over in-memory stores, where an area must fail or
 * the mapping is unusual. Tests mostly write through area keys such as "/pin/..." and read back
 * through "/blocks/...", so the value returned shows which area answered. Logging and the
 * damaged-block listener are process-wide, so the tests that set them reset them at their end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/base/log.h"
#include "lib/base/testing/files.h"
#include "lib/ipfs/blockstore/blockstore.h"
#include "lib/ipfs/datastore/stores.h"
#include "lib/multiformats/multibase.h"
#include "lib/ipfs/repo/registry.h"
#include "src/contentnode/ipfs/shared/composite.h"
#include "src/contentnode/ipfs/shared/plugins.h"
#include "src/contentnode/ipfs/shared/teststore.h"

namespace tolm::storage::ipfs::shared {
namespace {

namespace fs = std::filesystem;
namespace repo = ::ipfs::repo;
using nlohmann::json;

ds::Key K(const std::string& k) { return ds::Key(k); }
ds::Bytes text(std::string_view s) { return ds::Bytes(s.begin(), s.end()); }

// The agent's store built from its registry and spec, with the cache budget given as a decimal
// string. dir is declared before store, so the directory exists before the store is created and
// outlives it.
struct AgentStore {
  explicit AgentStore(const char* spaceAllowed = "1000000000") : dir("ipfs-composite") {
    auto config = testing::agentRegistry(dir.path()).value().parse(testing::agentSpec(spaceAllowed));
    EXPECT_TRUE(config) << config.error().text();
    store = (*config)->create(dir.path()).value();
  }
  ~AgentStore() { (void)store->close(); }
  base::testing::TempDir dir;
  std::shared_ptr<ds::Datastore> store;
};

// A key under "/blocks" that names no multihash ('-' and '1' are not base32), so the bytes read
// under it are not checked against it.
constexpr const char* kBlock = "NOT-A-HASH-1J7A";

// What getInto gives for `key`, through a buffer that held something else; empty when it fails.
ds::Bytes readInto(ds::Datastore& s, const std::string& key) {
  // A hundred filler bytes, longer than the values read here: a getInto that appended, or left the
  // old tail in place, would fail the comparisons.
  ds::Bytes out(100, 0xee);
  if (!s.getInto(K(key), out)) return {};
  return out;
}

// Fills the areas in the reverse of their read order, proxy, cache, then pin, so each write must
// take over the reads from the one before. The values are 5, 6 and 7 bytes long, so getSize alone
// tells which area answered.
TEST(CompositeDatastore, ReadsBlocksFromTheAreasInOrder) {
  AgentStore a;
  auto& s = *a.store;
  const std::string blocks = std::string("/blocks/") + kBlock;
  {
    auto got = s.get(K(blocks));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(ds::ErrNotFound));
    EXPECT_FALSE(s.has(K(blocks)).value()) << "absent everywhere is false, not an error";
    EXPECT_FALSE(s.getSize(K(blocks)));
    ds::Bytes out;
    EXPECT_TRUE(s.getInto(K(blocks), out).error().is(ds::ErrNotFound));
  }

  ASSERT_TRUE(s.put(K(std::string("/proxy/") + kBlock), text("proxy")));
  EXPECT_TRUE(s.has(K(blocks)).value());
  EXPECT_EQ(s.get(K(blocks)).value(), text("proxy"));
  EXPECT_EQ(readInto(s, blocks), text("proxy"));
  EXPECT_EQ(s.getSize(K(blocks)).value(), 5);

  ASSERT_TRUE(s.put(K(std::string("/cache/") + kBlock), text("cached")));
  EXPECT_EQ(s.get(K(blocks)).value(), text("cached"));
  EXPECT_EQ(readInto(s, blocks), text("cached"));
  EXPECT_EQ(s.getSize(K(blocks)).value(), 6);

  ASSERT_TRUE(s.put(K(std::string("/pin/") + kBlock), text("pinned!")));
  EXPECT_EQ(s.get(K(blocks)).value(), text("pinned!"));
  EXPECT_EQ(readInto(s, blocks), text("pinned!"));
  EXPECT_EQ(s.getSize(K(blocks)).value(), 7);
  // The "/pin" area keeps its files under "blocks". The subdirectory is the two characters before
  // the last one of the name: "NOT-A-HASH-1J7A" goes to "J7".
  EXPECT_TRUE(fs::exists(a.dir.path() / "blocks" / "J7" / (std::string(kBlock) + ".data")));
  EXPECT_TRUE(fs::exists(a.dir.path() / "cache" / "J7" / (std::string(kBlock) + ".data")));
  EXPECT_TRUE(fs::exists(a.dir.path() / "proxy" / "J7" / (std::string(kBlock) + ".data")));
}

TEST(CompositeDatastore, ReadFoundInTheCacheMakesItTheMostRecentlyUsed) {
  AgentStore a("20");
  auto& s = *a.store;
  ASSERT_TRUE(s.put(K("/cache/CIQOLD"), text("0123456789")));
  ASSERT_TRUE(s.put(K("/cache/CIQMID"), text("0123456789")));
  ASSERT_TRUE(s.put(K("/proxy/CIQOLD"), text("proxy")));
  // Found in "/cache" before "/proxy"; the read moves OLD to the front, so MID is evicted next.
  EXPECT_EQ(s.get(K("/blocks/CIQOLD")).value(), text("0123456789"));
  // The two ten-byte entries fill the budget of 20, so this write needs 10 + 20 - 20 = 10 bytes
  // freed and exactly one entry goes. Without the read above that would be CIQOLD, which was
  // written first.
  ASSERT_TRUE(s.put(K("/cache/CIQNEW"), text("0123456789")));
  EXPECT_TRUE(s.has(K("/cache/CIQOLD")).value());
  EXPECT_FALSE(s.has(K("/cache/CIQMID")).value());
  EXPECT_TRUE(s.has(K("/cache/CIQNEW")).value());
}

TEST(CompositeDatastore, RefusesChangesUnderTheMappedPrefix) {
  AgentStore a;
  auto& s = *a.store;
  // A key below the prefix, one that only shares its leading bytes, and the prefix itself: the
  // byte comparison matches all three alike.
  for (std::string key : {std::string("/blocks/") + kBlock, std::string("/blocksX/ABC"), std::string("/blocks")}) {
    SCOPED_TRACE(key);
    const std::string refusal = "You attempted to change a mapped key prefix: " + key;
    auto put = s.put(K(key), text("x"));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().text(), refusal);
    EXPECT_TRUE(put.error().is(ErrMappedKeyPrefix));
    auto removed = s.remove(K(key));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().text(), refusal);
    auto synced = s.sync(K(key));
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error().text(), refusal);
  }
  // The node's own empty-directory object is accepted and stored nowhere.
  ASSERT_TRUE(s.put(K(std::string(kEmptyDirectoryKey)), text("\x0a\x02\x08\x01")));
  EXPECT_FALSE(s.has(K(std::string(kEmptyDirectoryKey))).value());
  for (auto area : {"blocks", "cache", "proxy"}) {
    for (auto& e : fs::recursive_directory_iterator(a.dir.path() / area)) EXPECT_FALSE(e.is_regular_file() && e.path().extension() == ".data") << e.path();
  }
  // Keys outside the mapping pass: the node's own records and the areas.
  ASSERT_TRUE(s.put(K("/local/filesroot"), text("root")));
  EXPECT_EQ(s.get(K("/local/filesroot")).value(), text("root"));
  ASSERT_TRUE(s.remove(K("/local/filesroot")));
  // "/" does not start with "/blocks", so the check lets a sync of the whole tree through.
  EXPECT_TRUE(s.sync(K("/")));
}

TEST(CompositeDatastore, RefusalIsLoggedAsAWarning) {
  base::testing::TempDir logs("ipfs-composite-logs");
  std::FILE* console = std::tmpfile();
  ASSERT_TRUE(base::setupLogging({.dir = logs.path(), .level = base::LogLevel::Info,
                                  .consoleLevel = base::LogLevel::Info, .console = console}));
  CompositeDatastore c({{"/blocks", {"/pin"}}}, ds::newMapDatastore());
  EXPECT_FALSE(c.remove(K("/blocks/CIQABC")));
  // The map store removes an absent key without error and an area key is not refused, so this adds
  // no warning.
  EXPECT_TRUE(c.remove(K("/pin/CIQABC")));
  base::flushLogs();
  std::string text = base::testing::readStream(console);
  // Logging must let go of the console stream before it is closed below.
  base::resetLoggingForTesting();
  std::fclose(console);
  // The pattern has to match the whole captured text, so a second line in this format would fail
  // it.
  EXPECT_THAT(text, ::testing::MatchesRegex("[^\t]*\tWARN\tagent:storage/ipfs/shared\t[^\t]*\t"
                                            "You attempted to change a mapped key prefix: /blocks/CIQABC\n"));
}

TEST(CompositeDatastore, AreaKeysPassToTheirStores) {
  AgentStore a;
  auto& s = *a.store;
  // The cache area removes only what its index holds, and its ErrNotFound comes through the
  // composite unchanged.
  auto missing = s.remove(K("/cache/CIQNOTINDEXED"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ds::ErrNotFound));

  ASSERT_TRUE(s.put(K("/cache/CIQABC"), text("abc")));
  ASSERT_TRUE(s.remove(K("/cache/CIQABC")));
  EXPECT_FALSE(s.has(K("/blocks/CIQABC")).value());
  EXPECT_FALSE(fs::exists(a.dir.path() / "cache" / "AB" / "CIQABC.data"));

  ASSERT_TRUE(s.put(K("/pin/CIQABC"), text("abc")));
  ASSERT_TRUE(s.remove(K("/pin/CIQABC")));
  EXPECT_FALSE(s.has(K("/blocks/CIQABC")).value());

  // Enumerating the whole tree reaches the cache store, which refuses it.
  auto q = s.query({.prefix = "/", .keysOnly = true});
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().text(), "Query should never ever happen.");
  EXPECT_TRUE(s.query({.prefix = "/pin", .keysOnly = true}));
}

TEST(CompositeDatastore, BatchAppliesThroughTheRefusals) {
  AgentStore a;
  auto& s = *a.store;
  auto batch = s.batch().value();
  ASSERT_TRUE(batch->put(K("/pin/CIQABC"), text("abc")));
  ASSERT_TRUE(batch->commit());
  EXPECT_EQ(s.get(K("/blocks/CIQABC")).value(), text("abc"));

  auto refused = s.batch().value();
  // Queuing succeeds because the batch only records the change; the refusal comes when commit
  // applies it through the composite's own put.
  ASSERT_TRUE(refused->put(K("/blocks/CIQDEF"), text("def")));
  auto r = refused->commit();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "You attempted to change a mapped key prefix: /blocks/CIQDEF");
}

TEST(CompositeDatastore, NewIteratorMapsByBytePrefix) {
  CompositeDatastore c({{"/blocks", {"/pin", "/cache", "/proxy"}}, {"/empty", {}}}, ds::newMapDatastore());
  struct Case {
    const char* key;
    std::vector<std::string> want;
  };
  // The rest is joined byte for byte: "/blocksX/Y" leaves "X/Y" after "/blocks", hence "/pinX/Y".
  // A mapping without areas gives no keys, unlike an unmapped key, which gives itself.
  const Case cases[] = {
      {"/blocks/ABC", {"/pin/ABC", "/cache/ABC", "/proxy/ABC"}},
      {"/blocksX/Y", {"/pinX/Y", "/cacheX/Y", "/proxyX/Y"}},
      {"/blocks", {"/pin", "/cache", "/proxy"}},
      {"/other/ABC", {"/other/ABC"}},
      {"/empty/ABC", {}},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.key);
    std::vector<std::string> got;
    for (auto& k : c.newIterator(K(c2.key))) got.push_back(k.str());
    EXPECT_EQ(got, c2.want);
  }
  auto none = c.get(K("/empty/ABC"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ds::ErrNotFound));
  // No areas means no failed query, so has answers false where get answers ErrNotFound.
  EXPECT_FALSE(c.has(K("/empty/ABC")).value());
}

// A copy that does not hash to the multihash its key names is never returned: it leaves its area,
// the listener hears of it, and the next area's intact copy is read.
TEST(CompositeDatastore, ReadsReturnOnlyIntactBlocks) {
  AgentStore a;
  auto& s = *a.store;
  const ::ipfs::Block block = ::ipfs::Block::raw(text("the bytes the id names"));
  // The key name is the block's multihash in base32, so the bytes read under it are checked.
  const std::string name = mf::base32Encode(block.cid().hash().bytes(), true);
  const std::string blocks = "/blocks/" + name;
  std::vector<std::pair<std::string, std::string>> told;
  // The listener captures told by reference and stays set process-wide, so it is cleared at the
  // end of the test, before told goes out of scope.
  setDamagedBlockListener([&](const std::string& area, const mf::Multihash& h) {
    told.emplace_back(area, mf::base32Encode(h.bytes(), true));
  });
  struct Case {
    std::string name;
    bool viaGetInto;
  };
  // get and getInto have separate loops over the areas, so each is put through the same steps.
  for (const Case& c : {Case{"get", false}, Case{"getInto", true}}) {
    SCOPED_TRACE(c.name);
    told.clear();
    ASSERT_TRUE(s.put(K("/pin/" + name), text("damaged on disk")));
    ASSERT_TRUE(s.put(K("/cache/" + name), block.data()));
    const ds::Bytes got = c.viaGetInto ? readInto(s, blocks) : s.get(K(blocks)).value_or(ds::Bytes{});
    EXPECT_EQ(got, block.data()) << "the damaged pinned copy was returned";
    EXPECT_FALSE(s.has(K("/pin/" + name)).value()) << "the damaged copy stayed";
    EXPECT_EQ(told, (std::vector<std::pair<std::string, std::string>>{{"/pin", name}}));
    // Damaged everywhere: nothing is returned, every copy goes.
    ASSERT_TRUE(s.put(K("/pin/" + name), text("damaged")));
    // The intact copy from the first half of the round would otherwise answer the read.
    ASSERT_TRUE(s.remove(K("/cache/" + name)));
    ASSERT_TRUE(s.put(K("/proxy/" + name), text("damaged too")));
    told.clear();
    EXPECT_TRUE(c.viaGetInto ? readInto(s, blocks).empty() : !s.get(K(blocks)));
    EXPECT_EQ(told.size(), 2u);
    // With the copies gone no area holds this key, so the next round starts as the first did.
    EXPECT_FALSE(s.has(K(blocks)).value());
  }
  // Intact copies are read as before.
  ASSERT_TRUE(s.put(K("/pin/" + name), block.data()));
  told.clear();
  EXPECT_EQ(s.get(K(blocks)).value(), block.data());
  EXPECT_EQ(readInto(s, blocks), block.data());
  EXPECT_TRUE(told.empty());
  setDamagedBlockListener({});
}

TEST(CompositeDatastore, ReadsSkipFailingAreas) {
  auto broken = std::make_shared<testing::RecordingStore>(ds::newMapDatastore());
  auto proxy = ds::newMapDatastore();
  // A separate store is mounted for each area, so that one can fail while the other answers.
  auto tree = ::ipfs::ds::newMount({{K("/pin"), broken}, {K("/proxy"), proxy}}).value();
  CompositeDatastore c({{"/blocks", {"/pin", "/proxy"}}}, tree);
  ASSERT_TRUE(c.put(K("/pin/ABC"), text("pin")));
  ASSERT_TRUE(c.put(K("/proxy/ABC"), text("proxy")));
  // Switched on only after the puts, so both areas hold a copy; from here "/pin" fails and
  // "/proxy" must answer.
  broken->failReads();
  EXPECT_TRUE(c.has(K("/blocks/ABC")).value());
  EXPECT_EQ(c.get(K("/blocks/ABC")).value(), text("proxy"));
  EXPECT_EQ(c.getSize(K("/blocks/ABC")).value(), 5);
  EXPECT_FALSE(c.has(K("/blocks/DEF")).value()) << "one area failed, the other does not hold it";

  // Every area's query failed: not found.
  CompositeDatastore onlyBroken({{"/blocks", {"/pin"}}}, tree);
  auto has = onlyBroken.has(K("/blocks/ABC"));
  ASSERT_FALSE(has);
  EXPECT_TRUE(has.error().is(ds::ErrNotFound));
  auto got = onlyBroken.get(K("/blocks/ABC"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ds::ErrNotFound));
}

}  // namespace
}  // namespace tolm::storage::ipfs::shared
