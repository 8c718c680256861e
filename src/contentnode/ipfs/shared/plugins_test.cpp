/*
 * Follows a datastore specification from JSON to a working store, going through a registry filled
 * by the repository's plug-in loader instead of calling the parsers directly. Two tables cover the
 * refused configurations with their exact texts and the accepted budgets. The disk form is
 * compared next, because it decides whether a repository may be reopened. The last test does just
 * that with a real repository on disk: a changed budget is accepted, a changed mapping is not.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/base/testing/files.h"
#include "lib/ipfs/repo/repo.h"
#include "src/contentnode/ipfs/shared/cache.h"
#include "src/contentnode/ipfs/shared/plugins.h"
#include "src/contentnode/ipfs/shared/teststore.h"

namespace tolm::storage::ipfs::shared {
namespace {

namespace fs = std::filesystem;
namespace repo = ::ipfs::repo;
using nlohmann::json;

// A valid child for the cases that are about another field, so that the child cannot be the reason
// for a refusal.
const json kChild = {{"type", "flatfs"}, {"path", "cache"}, {"sync", true}, {"shardFunc", "/repo/flatfs/shard/v1/next-to-last/2"}};

TEST(Plugins, NameTheirTypesAndRegisterThroughTheLoader) {
  auto plugins = datastorePlugins();
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins[0]->name(), "ds-composite");
  EXPECT_EQ(plugins[0]->datastoreTypeName(), "composite");
  EXPECT_EQ(plugins[1]->name(), "ds-cache");
  EXPECT_EQ(plugins[1]->datastoreTypeName(), "cache");
  for (auto& p : plugins) {
    EXPECT_EQ(p->version(), "0.1.0");
    EXPECT_TRUE(p->init());
    EXPECT_TRUE(p->datastoreConfigParser());
  }
  base::testing::TempDir dir("ipfs-plugins");
  // Success here means that both plug-ins passed the loader's load, initialize and inject steps.
  auto registry = testing::agentRegistry(dir.path());
  ASSERT_TRUE(registry) << registry.error().text();
  EXPECT_TRUE(registry->contains("composite"));
  EXPECT_TRUE(registry->contains("cache"));
}

TEST(Plugins, ParsersRefuseBadConfigurationsWithTheirTexts) {
  struct Case {
    const char* name;
    json params;
    const char* error;
  };
  // In nlohmann's brace notation a list of pairs that each start with a text becomes an object,
  // while a list of plain texts stays an array. This is therefore {"/blocks": ["/pin", "/cache"]}.
  const json goodMappings = {{"/blocks", {"/pin", "/cache"}}};
  // The two rows that name an order, "checked before child" and "budget before child", also leave
  // out the child, which pins the fault that is reported first. The two "unchanged" rows pin that
  // a child's error arrives without any text added by the parent.
  const Case cases[] = {
      {"composite without mappings", {{"type", "composite"}, {"child", kChild}}, "'mappings' field is missing or not a map"},
      {"composite mappings a list", {{"type", "composite"}, {"mappings", {"/pin"}}, {"child", kChild}},
       "'mappings' field is missing or not a map"},
      {"composite entry not a list", {{"type", "composite"}, {"mappings", {{"/blocks", "/pin"}}}, {"child", kChild}},
       "'mappings' entry missing ?"},
      {"composite area not a text", {{"type", "composite"}, {"mappings", {{"/blocks", {"/pin", 3}}}}, {"child", kChild}},
       "'mappins' entry contains something that is not a string"},
      {"composite without child", {{"type", "composite"}, {"mappings", goodMappings}},
       "'child' field is missing or not a map"},
      {"composite child a text", {{"type", "composite"}, {"mappings", goodMappings}, {"child", "flatfs"}},
       "'child' field is missing or not a map"},
      {"composite mappings checked before child", {{"type", "composite"}, {"mappings", {{"/b", {1}}}}},
       "'mappins' entry contains something that is not a string"},
      {"composite child error unchanged", {{"type", "composite"}, {"mappings", goodMappings}, {"child", {{"type", "nope"}}}},
       "unknown datastore type: nope"},
      {"cache without budget", {{"type", "cache"}, {"child", kChild}}, "'spaceAllowed' field is missing"},
      {"cache budget a number", {{"type", "cache"}, {"spaceAllowed", 1000}, {"child", kChild}},
       "'spaceAllowed' field is missing"},
      {"cache budget not decimal", {{"type", "cache"}, {"spaceAllowed", "1e9"}, {"child", kChild}},
       "'spaceAllowed' field is not a 64bit integer"},
      {"cache budget empty", {{"type", "cache"}, {"spaceAllowed", ""}, {"child", kChild}},
       "'spaceAllowed' field is not a 64bit integer"},
      {"cache budget with blank", {{"type", "cache"}, {"spaceAllowed", " 10"}, {"child", kChild}},
       "'spaceAllowed' field is not a 64bit integer"},
      {"cache budget hex", {{"type", "cache"}, {"spaceAllowed", "0x10"}, {"child", kChild}},
       "'spaceAllowed' field is not a 64bit integer"},
      {"cache budget too big", {{"type", "cache"}, {"spaceAllowed", "9223372036854775808"}, {"child", kChild}},
       "'spaceAllowed' field is not a 64bit integer"},
      {"cache budget sign twice", {{"type", "cache"}, {"spaceAllowed", "+-1"}, {"child", kChild}},
       "'spaceAllowed' field is not a 64bit integer"},
      {"cache budget before child", {{"type", "cache"}, {"spaceAllowed", "x"}}, "'spaceAllowed' field is not a 64bit integer"},
      {"cache without child", {{"type", "cache"}, {"spaceAllowed", "10"}}, "'child' field is missing or not a map"},
      {"cache child error unchanged", {{"type", "cache"}, {"spaceAllowed", "10"}, {"child", {{"type", "flatfs"}}}},
       "'path' field is missing or not string"},
  };
  base::testing::TempDir dir("ipfs-plugins");
  auto registry = testing::agentRegistry(dir.path()).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = registry.parse(c.params);
    // Must hold before error() is read. It also ends the test at the first configuration that is
    // wrongly accepted, which the trace names.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text(), c.error);
  }
}

TEST(Plugins, CacheBudgetIsADecimal64BitInteger) {
  struct Case {
    const char* text;
    int64_t budget;
  };
  // Covers both ends of the range, an explicit plus sign, and leading zeros, which do not switch
  // to octal: "007" is 7. Zero and negative budgets are accepted too, so neither the parser nor
  // create may refuse them.
  const Case cases[] = {{"1000000000", 1000000000}, {"0", 0}, {"+42", 42}, {"-1", -1}, {"007", 7},
                        {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}};
  base::testing::TempDir dir("ipfs-plugins");
  auto registry = testing::agentRegistry(dir.path()).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = registry.parse({{"type", "cache"}, {"spaceAllowed", c.text}, {"child", kChild}});
    ASSERT_TRUE(parsed) << parsed.error().text();
    // The parsed configuration does not expose its budget, so a store is created and asked. All
    // cases share one directory, and each store is dropped at the end of its iteration.
    auto store = (*parsed)->create(dir.path());
    ASSERT_TRUE(store) << store.error().text();
    // create returns the base type; the cast reaches index() and also proves that the result is
    // the cache itself and not its child.
    auto cache = std::dynamic_pointer_cast<CacheDatastore>(*store);
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->index().spaceAllowed(), c.budget);
  }
}

TEST(Plugins, DiskFormsLeaveTheBudgetOut) {
  base::testing::TempDir dir("ipfs-plugins");
  auto registry = testing::agentRegistry(dir.path()).value();
  // The two specifications differ in nothing but spaceAllowed.
  auto small = registry.parse(testing::agentSpec("1000")).value();
  auto large = registry.parse(testing::agentSpec("1000000000")).value();
  EXPECT_EQ(small->diskSpec(), large->diskSpec());
  // Pinned as text because opening a repository with another layout is refused, so a change of
  // this form could shut out existing repositories. The "measure" wrappers, "sync" and
  // "compression" of the specification do not appear. The mounts come out as "/", "/cache",
  // "/pin", "/proxy", although agentSpec lists "/pin" before "/cache".
  EXPECT_EQ(small->diskSpec().dump(),
            R"({"child":{"mounts":[{"mountpoint":"/","path":"datastore","type":"levelds"},)"
            R"({"child":{"path":"cache","shardFunc":"/repo/flatfs/shard/v1/next-to-last/2","type":"flatfs"},"mountpoint":"/cache","type":"cache"},)"
            R"({"mountpoint":"/pin","path":"blocks","shardFunc":"/repo/flatfs/shard/v1/next-to-last/2","type":"flatfs"},)"
            R"({"mountpoint":"/proxy","path":"proxy","shardFunc":"/repo/flatfs/shard/v1/next-to-last/2","type":"flatfs"}],"type":"mount"},)"
            R"("mappings":{"/blocks":["/pin","/cache","/proxy"]},"type":"composite"})");

  json other = testing::agentSpec("1000");
  // The same three areas in another order. The order decides which area a read tries first, so it
  // has to count as a difference.
  other["mappings"]["/blocks"] = {"/cache", "/pin", "/proxy"};
  EXPECT_NE(registry.parse(other).value()->diskSpec(), small->diskSpec()) << "the mappings are part of the layout";
}

TEST(Plugins, RepositoryReopensWithANewBudgetAndRebuildsTheCacheIndex) {
  base::testing::TempDir dir("ipfs-plugins");
  fs::path repoPath = dir.path() / "storage" / "ipfs";
  auto registry = testing::agentRegistry(repoPath).value();
  repo::Config config;
  config.setIdentity(p2p::crypto::PrivateKey::generateEd25519().value());
  config.datastoreSpec = testing::agentSpec("1000");
  ASSERT_TRUE(repo::init(repoPath, config, registry));
  const ds::Key block("/blocks/CIQAAAA");
  {
    // The scope matters: this repository must be gone before its config file is edited and the
    // same path is opened again.
    auto r = repo::Repo::open(repoPath, registry);
    ASSERT_TRUE(r) << r.error().text();
    // The write names its area, while the check below uses the "/blocks" key, so it passes only if
    // the composite mapping leads to "/cache".
    ASSERT_TRUE((*r)->datastore()->put(ds::Key("/cache/CIQAAAA"), ds::Bytes(600, 1)));
    ASSERT_TRUE((*r)->datastore()->has(block).value());
  }
  // A new budget in the configuration is no change of the layout; the index comes back from disk.
  auto doc = json::parse(base::testing::readFile(repoPath / "config"));
  // Only the specification is replaced in the document read back from disk; the rest, such as the
  // identity, stays as init wrote it.
  doc["Datastore"]["Spec"] = testing::agentSpec("500");
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // repository is opened.
  std::ofstream(repoPath / "config") << doc.dump();
  {
    auto r = repo::Repo::open(repoPath, registry);
    ASSERT_TRUE(r) << r.error().text();
    auto& store = *(*r)->datastore();
    // Opening over budget evicts nothing by itself: the 600 bytes are still readable under a
    // budget of 500.
    EXPECT_EQ(store.get(block).value(), ds::Bytes(600, 1));
    // The area is over its new budget, so the next write evicts the oldest block.
    ASSERT_TRUE(store.put(ds::Key("/cache/CIQBBBB"), ds::Bytes(100, 2)));
    // 600 + 100 is over 500, so the old block goes and 100 bytes remain. This also proves that the
    // index was rebuilt: one that started empty would have had room for the 100 and evicted
    // nothing.
    EXPECT_FALSE(store.has(block).value());
    EXPECT_TRUE(store.has(ds::Key("/blocks/CIQBBBB")).value());
  }
  // The document still holds the budget of 500 that has just been opened successfully, so the
  // missing "/proxy" is the only difference that can cause the refusal.
  doc["Datastore"]["Spec"]["mappings"]["/blocks"] = {"/pin", "/cache"};
  std::ofstream(repoPath / "config") << doc.dump();
  auto changed = repo::Repo::open(repoPath, registry);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().is(repo::ErrSpecMismatch)) << changed.error().text();
}

}  // namespace
}  // namespace tolm::storage::ipfs::shared
