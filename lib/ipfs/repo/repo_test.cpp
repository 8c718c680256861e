/*
 * Exercises the repository and the registry on real temporary directories. Pass-through plug-ins
 * stand for the agent's datastore types, and helper functions build a nested specification, a
 * registry that knows those types and a configuration with a fresh identity. The repository tests
 * initialise a directory, open it, compare the files written, and then edit files or compete for
 * the lock to see which opens are refused. The registry tests need no repository: they feed it
 * faulty nodes and check that a plug-ins folder adds no type.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "lib/ipfs/datastore/stores.h"
#include "lib/base/testing/files.h"
#include "lib/ipfs/repo/repo.h"

namespace ipfs::repo {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

// A temporary directory of its own for each test.
struct TempDir : base::testing::TempDir {
  TempDir() : base::testing::TempDir("ipfs-repo") {}
};

// A wrapper type with a tunable left out of its disk form, standing in for the agent's own types.
class PassConfig : public DatastoreConfig {
 public:
  PassConfig(json disk, std::unique_ptr<DatastoreConfig> child) : disk_(std::move(disk)), child_(std::move(child)) {}
  json diskSpec() const override {
    // Starts from the keys chosen by the plug-in and nests the child's disk form, so a tunable
    // that was not chosen never shows up here.
    json d = disk_;
    d["child"] = child_->diskSpec();
    return d;
  }
  base::Result<std::shared_ptr<ds::Datastore>> create(const fs::path& repoPath) const override { return child_->create(repoPath); }

 private:
  json disk_;
  std::unique_ptr<DatastoreConfig> child_;
};

// Adds one type that passes storage straight to its child. The diskKeys list names the fields that
// count as layout; anything else in the node is left out of the disk form.
class PassPlugin : public DatastorePlugin {
 public:
  PassPlugin(std::string name, std::string type, std::vector<std::string> diskKeys)
      : name_(std::move(name)), type_(std::move(type)), diskKeys_(std::move(diskKeys)) {}
  std::string name() const override { return name_; }
  std::string version() const override { return "0.1.0"; }
  base::Result<void> init() override { return base::ok(); }
  std::string datastoreTypeName() const override { return type_; }
  ConfigParser datastoreConfigParser() const override {
    // The keys are captured by copy because the parser outlives the plug-in: agentRegistry returns
    // the registry after its loader, and the plug-ins in it, are gone.
    return [keys = diskKeys_](const json& params, const DatastoreRegistry& registry) -> base::Result<std::unique_ptr<DatastoreConfig>> {
      if (!params.contains("child") || !params["child"].is_object()) return base::fail("'child' field is missing or not a map");
      auto child = registry.parse(params["child"]);
      if (!child) return std::unexpected(child.error());
      json disk = {{"type", params["type"]}};
      // params is const, so reading a missing key is not allowed here; a node of this type must
      // carry each key listed in diskKeys.
      for (auto& k : keys) disk[k] = params[k];
      return std::make_unique<PassConfig>(disk, std::move(*child));
    };
  }

 private:
  std::string name_, type_;
  std::vector<std::string> diskKeys_;
};

json flatfs(const char* path) {
  return {{"type", "flatfs"}, {"path", path}, {"sync", true}, {"shardFunc", "/repo/flatfs/shard/v1/next-to-last/2"}};
}

// Two plug-in types wrap built-in ones: composite holds the mount, and cache sits between a
// measure node and its flatfs store. "/pin" is listed before "/cache" on purpose of order, since
// the disk form sorts them. The argument changes a tunable and nothing else.
json agentSpec(const char* spaceAllowed = "1000000000") {
  return {{"type", "composite"},
          {"mappings", {{"/blocks", {"/pin", "/cache", "/proxy"}}}},
          {"child",
           {{"type", "mount"},
            {"mounts",
             {{{"mountpoint", "/"}, {"type", "measure"}, {"prefix", "leveldb.datastore"},
               {"child", {{"type", "levelds"}, {"path", "datastore"}, {"compression", "none"}}}},
              {{"mountpoint", "/pin"}, {"type", "measure"}, {"prefix", "blocks.pin"}, {"child", flatfs("blocks")}},
              {{"mountpoint", "/cache"}, {"type", "measure"}, {"prefix", "blocks.cache"},
               {"child", {{"type", "cache"}, {"spaceAllowed", spaceAllowed}, {"child", flatfs("cache")}}}},
              {{"mountpoint", "/proxy"}, {"type", "measure"}, {"prefix", "blocks.proxy"}, {"child", flatfs("proxy")}}}}}}};
}

// Follows the order the loader demands: load, initialize, inject. The composite type records its
// mappings as layout, while cache records no field of its own, which leaves spaceAllowed free to
// change.
DatastoreRegistry agentRegistry(const fs::path& repoPath) {
  DatastoreRegistry registry;
  PluginLoader loader(repoPath / "plugins");
  EXPECT_TRUE(loader.load(std::make_shared<PassPlugin>("ds-composite", "composite", std::vector<std::string>{"mappings"})));
  EXPECT_TRUE(loader.load(std::make_shared<PassPlugin>("ds-cache", "cache", std::vector<std::string>{})));
  EXPECT_TRUE(loader.initialize());
  EXPECT_TRUE(loader.inject(registry));
  return registry;
}

Config testConfig(json spec = agentSpec()) {
  Config c;
  // Each call makes a new key, so two configurations from this function have different peer ids.
  c.setIdentity(p2p::crypto::PrivateKey::generateEd25519().value());
  c.datastoreSpec = std::move(spec);
  c.swarm = {"/ip4/127.0.0.1/tcp/0"};
  c.bootstrap = {"/ip4/127.0.0.1/tcp/4001/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN"};
  c.noAnnounce = c.addrFilters = {"/ip4/127.0.0.1/ipcidr/8"};
  c.mdnsEnabled = false;
  c.relayClientEnabled = true;
  c.enableHolePunching = true;
  // The values follow the field order of RelayServiceConfig, so the last one, 128, is
  // maxReservationsPerASN.
  c.relayService = {true, 2048, 192, 32, 32, 128};
  return c;
}

// Maps each regular file's path, relative to dir, to its contents, so two states of a repository
// can be compared with one equality check.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    auto rel = fs::relative(e.path(), dir).string();
    if (rel.starts_with("datastore/")) continue;  // LevelDB's own files change on every open
    files[rel] = base::testing::readFile(e.path());
  }
  return files;
}

TEST(Repo, InitWritesTheFilesAndReopensWithThemUnchanged) {
  TempDir dir;
  // The "storage" parent does not exist yet, so init has to create both levels.
  fs::path repoPath = dir.path() / "storage" / "ipfs";
  auto registry = agentRegistry(repoPath);
  Config config = testConfig();
  ASSERT_TRUE(init(repoPath, config, registry));

  EXPECT_EQ(base::testing::readFile(repoPath / "version"), "12");
  // The exact text can be compared because the JSON library writes object keys in sorted order.
  // The measure nodes and spaceAllowed are gone, and the mounts are sorted as "/", "/cache",
  // "/pin", "/proxy".
  EXPECT_EQ(base::testing::readFile(repoPath / "datastore_spec"),
            R"({"child":{"mounts":[{"mountpoint":"/","path":"datastore","type":"levelds"},)"
            R"({"child":{"path":"cache","shardFunc":"/repo/flatfs/shard/v1/next-to-last/2","type":"flatfs"},"mountpoint":"/cache","type":"cache"},)"
            R"({"mountpoint":"/pin","path":"blocks","shardFunc":"/repo/flatfs/shard/v1/next-to-last/2","type":"flatfs"},)"
            R"({"mountpoint":"/proxy","path":"proxy","shardFunc":"/repo/flatfs/shard/v1/next-to-last/2","type":"flatfs"}],"type":"mount"},)"
            R"("mappings":{"/blocks":["/pin","/cache","/proxy"]},"type":"composite"})");
  // Shows that init created the flatfs stores, each with its shard function recorded in its own
  // directory.
  for (auto shard : {"blocks", "cache", "proxy"}) EXPECT_EQ(base::testing::readFile(repoPath / shard / "SHARDING"), "/repo/flatfs/shard/v1/next-to-last/2\n");
  EXPECT_TRUE(fs::is_directory(repoPath / "datastore"));
  // The lock file goes away when init returns, not just the lock on it.
  EXPECT_FALSE(fs::exists(repoPath / "repo.lock"));
  struct stat st {};
  ASSERT_EQ(::stat((repoPath / "config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the configuration holds the private key";

  json doc = json::parse(base::testing::readFile(repoPath / "config"));
  EXPECT_EQ(doc["Identity"]["PeerID"], config.peerId);
  EXPECT_EQ(doc["Addresses"]["Swarm"], json({"/ip4/127.0.0.1/tcp/0"}));
  EXPECT_EQ(doc["Addresses"]["Announce"], json::array());
  EXPECT_EQ(doc["Discovery"]["MDNS"]["Enabled"], false);
  EXPECT_EQ(doc["AutoNAT"]["ServiceMode"], "enabled");
  EXPECT_EQ(doc["Swarm"]["RelayService"]["MaxReservationsPerASN"], 128);
  // The configuration keeps the whole specification, including measure nodes and spaceAllowed,
  // unlike the reduced form in datastore_spec.
  EXPECT_EQ(doc["Datastore"]["Spec"], agentSpec());

  // Taken before the second init and the open, so the comparison further down covers both.
  auto before = snapshot(repoPath);
  // A second init over an initialised repository changes nothing, even with another config.
  ASSERT_TRUE(init(repoPath, testConfig(), registry));
  {
    auto repo = Repo::open(repoPath, registry);
    ASSERT_TRUE(repo) << repo.error().text();
    EXPECT_TRUE(fs::exists(repoPath / "repo.lock"));
    // The second init was given another key, so finding the first peer id here shows that the old
    // configuration stayed in place.
    EXPECT_EQ((*repo)->identity().value().peerId().toBase58(), config.peerId);
    EXPECT_EQ((*repo)->config().bootstrap, config.bootstrap);
    auto& store = (*repo)->datastore();
    // No narrower mount point matches this key, so it goes to the LevelDB store at "/".
    ASSERT_TRUE(store->put(ds::Key("/local/filesroot"), std::vector<uint8_t>{1, 2}));
    ASSERT_TRUE(store->put(ds::Key("/pin/CIQABCD"), std::vector<uint8_t>{3}));
    // The "/pin" mount strips its prefix and stores CIQABCD in "blocks". The shard is the two
    // characters before the last one: leave out D, take BC, which gives blocks/BC/CIQABCD.data.
    EXPECT_EQ(base::testing::readFile(repoPath / "blocks" / "BC" / "CIQABCD.data"), "\x03");
    ASSERT_TRUE((*repo)->close());
  }
  EXPECT_FALSE(fs::exists(repoPath / "repo.lock"));
  auto after = snapshot(repoPath);
  // This is the one file the puts add outside "datastore"; with it removed, the rest must equal
  // the first snapshot.
  after.erase("blocks/BC/CIQABCD.data");
  EXPECT_EQ(before, after);

  // A fresh open after close shows that the value reached the disk and that the lock was released.
  auto repo = Repo::open(repoPath, registry).value();
  EXPECT_EQ(repo->datastore()->get(ds::Key("/local/filesroot")).value(), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(Config::fromJson(doc).value().toJson(), doc) << "configuration round trip";
}

TEST(Repo, LockIsHeldWhileOpen) {
  TempDir dir;
  auto registry = agentRegistry(dir.path());
  ASSERT_TRUE(init(dir.path(), testConfig(), registry));
  auto first = Repo::open(dir.path(), registry);
  ASSERT_TRUE(first);
  // flock ties the lock to one open of the file, so this second open is refused although it comes
  // from the same process.
  auto second = Repo::open(dir.path(), registry);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(ErrRepoLocked));
  // Another process sees the same lock.
  pid_t pid = ::fork();
  // The child inherits the parent's descriptor, but acquireLock opens the file anew and so meets
  // the lock. Leaving through _exit skips destructors, so the child does not remove the lock file
  // that the parent still holds.
  if (pid == 0) {
    auto r = acquireLock(dir.path());
    ::_exit(!r && r.error().is(ErrRepoLocked) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Destroys the Repo without an explicit close, which shows that the destructor releases the
  // lock.
  first->reset();
  EXPECT_TRUE(Repo::open(dir.path(), registry));
}

TEST(Repo, RefusesChangedLayoutsAndBadConfigurations) {
  TempDir dir;
  auto registry = agentRegistry(dir.path());
  ASSERT_TRUE(init(dir.path(), testConfig(), registry));
  // Applies an edit to the parsed config file and writes it back in place, bypassing the library
  // so that invalid states can be made. The stream is a temporary, so the file is closed before
  // the next open reads it.
  auto rewrite = [&](auto edit) {
    json doc = json::parse(base::testing::readFile(dir.path() / "config"));
    edit(doc);
    std::ofstream(dir.path() / "config", std::ios::trunc) << doc.dump(2);
  };
  // Kept from before the first edit, so later cases can undo earlier ones and fail for one reason
  // alone.
  json original = json::parse(base::testing::readFile(dir.path() / "config"));

  // A new cache budget is not a layout change: the cache type keeps it out of its disk form.
  rewrite([](json& d) { d["Datastore"]["Spec"] = agentSpec("5"); });
  // The opened Repo is a temporary that dies at the end of this statement and frees the lock for
  // the next open.
  EXPECT_TRUE(Repo::open(dir.path(), registry));

  // Entry 1 is "/pin", whose child is the flatfs node. The new shard function is itself valid, so
  // parsing succeeds and the comparison with datastore_spec is what fails.
  rewrite([](json& d) { d["Datastore"]["Spec"]["child"]["mounts"][1]["child"]["shardFunc"] = "/repo/flatfs/shard/v1/prefix/2"; });
  auto changed = Repo::open(dir.path(), registry);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().is(ErrSpecMismatch));

  rewrite([&](json& d) {
    d = original;
    // A well-formed id that does not belong to the stored private key; the identity check catches
    // it before the specification is looked at.
    d["Identity"]["PeerID"] = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
  });
  auto wrongId = Repo::open(dir.path(), registry);
  ASSERT_FALSE(wrongId);
  EXPECT_THAT(wrongId.error().text(), HasSubstr("does not match"));

  // The configuration is made valid again, so the version file is the sole cause of the next
  // refusal.
  rewrite([&](json& d) { d = original; });
  std::ofstream(dir.path() / "version", std::ios::trunc) << "11";
  EXPECT_FALSE(Repo::open(dir.path(), registry));

  // The path does not exist. The check for a configuration comes before locking, so the error is
  // ErrNotInitialized and not a failure to create the lock file.
  EXPECT_TRUE(Repo::open(dir.path() / "nothing", registry).error().is(ErrNotInitialized));
}

TEST(Registry, ChecksSpecifications) {
  // Holds the built-in types alone, which is why "cache" is an unknown type in the cases below.
  DatastoreRegistry registry;
  struct Case { json spec; std::string_view error; };
  // Each node passes the checks that come before the one it is meant to fail. For flatfs these run
  // in the order path, shardFunc, trial of the shard function, sync.
  const Case cases[] = {
      {json::array(), "not a map"},
      {{{"path", "x"}}, "'type' field missing"},
      {{{"type", "cache"}}, "unknown datastore type: cache"},
      {{{"type", "levelds"}}, "'path' field is missing"},
      {{{"type", "levelds"}, {"path", "x"}, {"compression", "zstd"}}, "compression"},
      {{{"type", "flatfs"}, {"path", "x"}, {"sync", true}}, "'shardFunc'"},
      {{{"type", "flatfs"}, {"path", "x"}, {"shardFunc", "/repo/flatfs/shard/v1/next-to-last/2"}}, "'sync'"},
      {{{"type", "flatfs"}, {"path", "x"}, {"sync", true}, {"shardFunc", "/nope"}}, "shard function"},
      {{{"type", "measure"}, {"prefix", "p"}}, "'child'"},
      {{{"type", "mount"}}, "'mounts'"},
      {{{"type", "mount"}, {"mounts", {{{"type", "levelds"}, {"path", "x"}}}}}, "'mountpoint'"},
  };
  for (const auto& c : cases) {
    // Adds the node to a failure message, since the cases share the same assertions.
    SCOPED_TRACE(c.spec.dump());
    auto r = registry.parse(c.spec);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr(c.error));
  }
  // A parser is supplied, so the refusal comes from the name being taken and not from an empty
  // function.
  EXPECT_FALSE(registry.add("levelds", [](const json&, const DatastoreRegistry&) -> base::Result<std::unique_ptr<DatastoreConfig>> {
    return base::fail("x");
  }));
}

TEST(Registry, PluginsFolderIsNeverLoaded) {
  TempDir dir;
  fs::create_directories(dir.path() / "plugins");
  std::ofstream(dir.path() / "plugins" / "evil.so") << "not loaded";
  PluginLoader loader(dir.path() / "plugins");
  // Succeeds with no plug-in loaded; the step is still needed, because inject refuses to run
  // before it.
  ASSERT_TRUE(loader.initialize());
  DatastoreRegistry registry;
  ASSERT_TRUE(loader.inject(registry));
  // Nothing was passed to load, so the file in the folder left no trace in the registry.
  EXPECT_FALSE(registry.contains("evil"));
}

}  // namespace
}  // namespace ipfs::repo
