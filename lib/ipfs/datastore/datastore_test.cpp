/*
 * Runs one shared set of checks over the map, LevelDB, flat file, measuring and mounted stores,
 * then tests what is particular to each of the last four. Flat files get the most attention: how
 * names map to shard directories, what opening cleans up, and whether values stay whole when
 * writers race or are killed. The kill test forks a writer process that reports each finished put
 * through a pipe, and the parent compares those reports with what the reopened store holds. For
 * this, keys and values are computed from a key number and a generation, so a value read back can
 * be checked without a stored copy.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "lib/base/testing/files.h"

#include "lib/ipfs/datastore/stores.h"

namespace ipfs::ds {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A temporary directory of its own for each test.
struct TempDir : base::testing::TempDir {
  TempDir() : base::testing::TempDir("ipfs-ds") {}
};

TEST(Key, Cleans) {
  struct Case { std::string_view in, out; };
  // A ".." removes the part before it, so "/a/../b" becomes "/b"; at the root there is nothing to
  // remove, so "/../a" becomes "/a".
  const Case cases[] = {
      {"", "/"}, {"/", "/"}, {"a", "/a"}, {"/a/b/", "/a/b"}, {"//a//b", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"}, {"/../a", "/a"}, {"/blocks/CIQA", "/blocks/CIQA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Key(c.in).str(), c.out);
  }
  EXPECT_TRUE(Key("/a").isAncestorOf(Key("/a/b")));
  EXPECT_FALSE(Key("/a").isAncestorOf(Key("/ab")));
  EXPECT_FALSE(Key("/a").isAncestorOf(Key("/a")));
  EXPECT_TRUE(Key("/").isAncestorOf(Key("/a")));
  EXPECT_EQ(Key("/a/b").name(), "b");
  EXPECT_THAT(Key("/a/b").parts(), ElementsAre("a", "b"));
}

// The behaviour every store shares, with keys that every store accepts (flat files take one
// upper-case part).
void exerciseStore(Datastore& store) {
  // The store must be empty on entry, because the queries below expect exactly the two keys put
  // here.
  Key a("/AAAA"), b("/BBBB"), missing("/CCCC");
  ASSERT_TRUE(store.put(a, bytes("hello")));
  // An empty value still counts as stored: get must return it, not ErrNotFound.
  ASSERT_TRUE(store.put(b, bytes("")));
  EXPECT_EQ(store.get(a).value(), bytes("hello"));
  EXPECT_EQ(store.get(b).value(), bytes(""));
  EXPECT_TRUE(store.get(missing).error().is(ErrNotFound));
  EXPECT_TRUE(store.getSize(missing).error().is(ErrNotFound));
  EXPECT_EQ(store.getSize(a).value(), 5);
  EXPECT_TRUE(store.has(a).value());
  EXPECT_FALSE(store.has(missing).value());
  ASSERT_TRUE(store.put(a, bytes("hello again")));
  EXPECT_EQ(store.get(a).value(), bytes("hello again"));

  // getInto writes over what the buffer held, longer or shorter, keeping its memory.
  Bytes into(4096, 0xee);
  // The buffer has room for 4096 bytes, and the values read are 11 and 0 bytes long, so a store
  // that reuses it has no reason to move it. A changed pointer would mean a new allocation.
  const auto* memory = into.data();
  ASSERT_TRUE(store.getInto(a, into));
  EXPECT_EQ(into, bytes("hello again"));
  ASSERT_TRUE(store.getInto(b, into));
  EXPECT_TRUE(into.empty());
  EXPECT_EQ(into.data(), memory) << "the buffer's memory serves again";
  EXPECT_TRUE(store.getInto(missing, into).error().is(ErrNotFound));

  auto all = store.query({.prefix = "/", .keysOnly = true, .ordered = true});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].key, a);
  // A keys-only query still gives the value's size, here the 11 bytes of "hello again", while the
  // value stays empty.
  EXPECT_EQ((*all)[0].size, 11);
  EXPECT_TRUE((*all)[0].value.empty());
  auto withValues = store.query({.prefix = "/", .ordered = true});
  ASSERT_TRUE(withValues);
  EXPECT_EQ((*withValues)[0].value, bytes("hello again"));

  ASSERT_TRUE(store.remove(a));
  EXPECT_FALSE(store.has(a).value());
  EXPECT_TRUE(store.remove(a)) << "removing a missing key is not an error";

  // Here `a` is absent and `b` still holds its empty value, so the batch covers a put of a removed
  // key, a put of a new key and a remove of a present one.
  auto batch = store.batch();
  ASSERT_TRUE(batch);
  ASSERT_TRUE((*batch)->put(a, bytes("1")));
  ASSERT_TRUE((*batch)->put(missing, bytes("2")));
  ASSERT_TRUE((*batch)->remove(b));
  EXPECT_EQ(store.get(a).error().is(ErrNotFound), true) << "nothing is applied before commit";
  ASSERT_TRUE((*batch)->commit());
  EXPECT_EQ(store.get(a).value(), bytes("1"));
  EXPECT_EQ(store.get(missing).value(), bytes("2"));
  EXPECT_FALSE(store.has(b).value());
  EXPECT_TRUE(store.sync(Key("/")));
}

// Each store is built fresh in its own block, since `exerciseStore` needs an empty one and leaves
// keys behind.
TEST(Datastores, ShareTheInterfaceBehaviour) {
  TempDir dir;
  {
    SCOPED_TRACE("map");
    exerciseStore(*newMapDatastore());
  }
  {
    SCOPED_TRACE("levelds");
    auto db = openLevelDb(dir.path() / "leveldb");
    ASSERT_TRUE(db) << db.error().text();
    exerciseStore(**db);
  }
  {
    SCOPED_TRACE("flatfs");
    auto ff = openFlatfs(dir.path() / "flatfs", std::string(kNextToLast2), true);
    ASSERT_TRUE(ff) << ff.error().text();
    exerciseStore(**ff);
  }
  {
    SCOPED_TRACE("measure over map");
    MeasuredDatastore m("test", newMapDatastore());
    exerciseStore(m);
    EXPECT_GT(m.stats().put.calls.load(), 0u);
    EXPECT_EQ(m.stats().bytesRead.load() > 0, true);
  }
  {
    SCOPED_TRACE("mount");
    auto mount = newMount({{Key("/"), newMapDatastore()}});
    ASSERT_TRUE(mount);
    exerciseStore(**mount);
  }
}

TEST(LevelDb, QueryMatchesPathPrefixesAndSurvivesReopen) {
  TempDir dir;
  {
    auto db = openLevelDb(dir.path() / "db").value();
    // "/ab/1" starts with the text "/a" but is not below it as a path, so a plain text prefix
    // match would wrongly return it.
    for (auto k : {"/a/1", "/a/2", "/ab/1", "/b"}) ASSERT_TRUE(db->put(Key(k), bytes(k)));
    auto under = db->query({.prefix = "/a", .keysOnly = true});
    ASSERT_TRUE(under);
    std::vector<std::string> keys;
    for (auto& e : *under) keys.push_back(e.key.str());
    EXPECT_THAT(keys, ElementsAre("/a/1", "/a/2"));
    // LevelDB lets one opener at a time hold a database directory, so the store is closed and
    // dropped before the same path is opened again.
    ASSERT_TRUE(db->close());
  }
  auto db = openLevelDb(dir.path() / "db").value();
  EXPECT_EQ(db->get(Key("/ab/1")).value(), bytes("/ab/1"));
}

TEST(Flatfs, ShardsFilesByTheNextToLastTwoCharacters) {
  struct Case { std::string_view name, shard; };
  // The name is padded on the left with three underscores, then the two characters before the last
  // are taken. "AB" becomes "___AB" and gives "_A"; "A" becomes "___A" and gives "__".
  const Case cases[] = {{"CIQABCDEFGXYZ", "XY"}, {"ABC", "AB"}, {"AB", "_A"}, {"A", "__"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flatfsShard(kNextToLast2, c.name).value(), c.shard);
  }
  EXPECT_EQ(flatfsShard("/repo/flatfs/shard/v1/prefix/3", "ABCDE").value(), "ABC");
  EXPECT_EQ(flatfsShard("/repo/flatfs/shard/v1/suffix/2", "ABCDE").value(), "DE");
  // The whole "/repo/flatfs/shard/v1/" prefix must match, so another version is an error even with
  // a known function name.
  EXPECT_FALSE(flatfsShard("/repo/flatfs/shard/v2/prefix/3", "ABCDE"));

  TempDir dir;
  auto ff = openFlatfs(dir.path() / "blocks", std::string(kNextToLast2), true).value();
  EXPECT_EQ(base::testing::readFile(dir.path() / "blocks" / "SHARDING"), "/repo/flatfs/shard/v1/next-to-last/2\n");
  ASSERT_TRUE(ff->put(Key("/CIQABCDEFGXYZ"), bytes("block")));
  EXPECT_EQ(base::testing::readFile(dir.path() / "blocks" / "XY" / "CIQABCDEFGXYZ.data"), "block");
  // Usage counts the bytes of block files only: the 5 of "block", without the SHARDING file.
  EXPECT_EQ(ff->diskUsage().value(), 5u);
  // Only the block file is left in its shard: the temporary file was renamed into place.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "blocks" / "XY"), fs::directory_iterator()), 1);
}

TEST(Flatfs, RefusesKeysItCannotStoreAndAnotherShardFunction) {
  TempDir dir;
  auto ff = openFlatfs(dir.path() / "ff", std::string(kNextToLast2), false).value();
  // A name must be non-empty and hold only upper-case letters, digits and a few signs. "/A/B"
  // fails for its inner slash and "/" for having no name.
  for (auto k : {"/a/B", "/lower", "/A/B", "/"}) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(ff->put(Key(k), bytes("x")).error().is(ErrInvalidFlatfsKey));
  }
  // Reading such a key gives ErrNotFound instead of ErrInvalidFlatfsKey, since a key that can't be
  // stored is simply absent.
  EXPECT_TRUE(ff->get(Key("/A/B")).error().is(ErrNotFound));
  // The shard function is fixed by the SHARDING file when the directory is first opened. Another
  // one would look for existing values in the wrong directories, so opening fails.
  auto other = openFlatfs(dir.path() / "ff", "/repo/flatfs/shard/v1/prefix/2", false);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(ErrShardingMismatch));
}

TEST(Flatfs, LeftoverTemporaryFilesAreIgnoredAndCleaned) {
  TempDir dir;
  {
    auto ff = openFlatfs(dir.path() / "ff", std::string(kNextToLast2), true).value();
    ASSERT_TRUE(ff->put(Key("/ABCD"), bytes("kept")));
  }
  // "ABCD" lies in shard "BC", so that directory exists already. The file stands for a put that
  // stopped before its rename; opening removes names that start with ".temp".
  std::ofstream(dir.path() / "ff" / "BC" / ".temp-half") << "partial";
  auto ff = openFlatfs(dir.path() / "ff", std::string(kNextToLast2), true).value();
  EXPECT_FALSE(fs::exists(dir.path() / "ff" / "BC" / ".temp-half"));
  auto all = ff->query({.keysOnly = true}).value();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].key.str(), "/ABCD");
  // Only the 4 bytes of "kept" count; the partial file is removed without being added to the
  // usage.
  EXPECT_EQ(ff->diskUsage().value(), 4u);
}

TEST(Flatfs, ConcurrentWritersOfOneKeyLeaveOneWholeValue) {
  TempDir dir;
  auto ff = openFlatfs(dir.path() / "ff", std::string(kNextToLast2), false).value();
  std::vector<std::jthread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&, i] {
      // Each writer fills its value with one letter of its own, so a mix of two writers' bytes
      // would show as more than one letter in the final count.
      Bytes v(4096, static_cast<uint8_t>('a' + i));
      for (int n = 0; n < 50; ++n) ASSERT_TRUE(ff->put(Key("/SAME"), v));
    });
  }
  // Destroying the jthreads joins them, so every put has ended before the value is read.
  writers.clear();
  auto v = ff->get(Key("/SAME")).value();
  ASSERT_EQ(v.size(), 4096u);
  EXPECT_EQ(std::count(v.begin(), v.end(), v[0]), 4096);
}

// A value that tells which key and which write it is, and whether it is whole: the key's number
// and the write's generation, then bytes that follow from both.
Bytes crashValue(uint64_t keyId, uint64_t gen, size_t size) {
  // `size` must be at least 16, the room taken by the two numbers at the front.
  Bytes v(size);
  std::memcpy(v.data(), &keyId, 8);
  std::memcpy(v.data() + 8, &gen, 8);
  // Each byte is the low 8 bits of the sum: key 1 at generation 2 has 31 + 14 + 16 = 61 at offset
  // 16. Missing or foreign bytes after the two numbers therefore show up in a comparison.
  for (size_t j = 16; j < size; ++j) v[j] = static_cast<uint8_t>(keyId * 31 + gen * 7 + j);
  return v;
}

// Its key is shard "X" + one of four letters, so that puts running together land in one directory.
Key crashKey(uint64_t keyId) {
  // Key 6 gives "/K6XBZ", as 6 / 4 is 1, and its shard is "XB". Keys 4 to 7 share that shard, one
  // for each thread, so their directory syncs can be grouped.
  return Key("/K" + std::to_string(keyId) + "X" + static_cast<char>('A' + (keyId / 4) % 4) + "Z");
}

// Runs a writer process that puts from four threads into the store at `root` until it is killed
// with SIGKILL after `acks` acknowledged puts; returns what it acknowledged, key -> newest
// generation. The threads' puts are numbered from `first` on; each thread's m-th put writes key
// `thread + 4 * (m % keysPerThread)` (a new key each time when keysPerThread is 0) at generation
// `m / keysPerThread`.
std::map<uint64_t, uint64_t> putUntilKilled(const fs::path& root, uint64_t first, uint64_t keysPerThread, size_t size,
                                            size_t acks) {
  constexpr uint64_t kThreads = 4;
  std::map<uint64_t, uint64_t> acked;
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The child leaves only through `_exit` or the kill, so it never unwinds into the parent's test
  // or destroys its copy of the temporary directory object, which would delete the store.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto ff = openFlatfs(root, std::string(kNextToLast2), true);
    if (!ff) ::_exit(2);
    std::vector<std::thread> writers;
    for (uint64_t t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (uint64_t m = first;; ++m) {
          // With 6 keys per thread, thread 1 at m = 13 writes key 1 + 4 * 1 = 5 at generation 2.
          // With 0 it writes key 1 + 4 * 13 = 53 at generation 0.
          uint64_t ack[2] = {t + kThreads * (keysPerThread ? m % keysPerThread : m), keysPerThread ? m / keysPerThread : 0};
          if (!(*ff)->put(crashKey(ack[0]), crashValue(ack[0], ack[1], size))) ::_exit(3);
          // The acknowledgement goes out only after put has returned. Its 16 bytes are far below
          // the size up to which pipe writes are atomic, so reports from the four threads do not
          // mix.
          if (::write(fds[1], ack, sizeof ack) != sizeof ack) ::_exit(4);
        }
      });
    }
    for (auto& w : writers) w.join();
    ::_exit(0);
  }
  ::close(fds[1]);
  size_t got = 0;
  bool killed = false;
  // A writer that hangs is killed at the deadline, and the count check at the end then reports too
  // few acknowledgements.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    if (!killed && (got >= acks || std::chrono::steady_clock::now() > deadline)) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    pollfd pfd{fds[0], POLLIN, 0};
    ::poll(&pfd, 1, 100);
    // The poll gives up after 100 ms, so the deadline is looked at again even when no report
    // arrives.
    if (!(pfd.revents & (POLLIN | POLLHUP))) continue;
    uint64_t ack[2];
    ssize_t n = ::read(fds[0], ack, sizeof ack);
    // The end is seen only because the parent closed its own copy of the write end. Reading goes
    // on after the kill, as reports still in the pipe are promises the store must keep.
    if (n <= 0) break;  // the writer is gone and every acknowledgement it sent is read
    EXPECT_EQ(n, static_cast<ssize_t>(sizeof ack));
    ++got;
    acked[ack[0]] = std::max(acked[ack[0]], ack[1]);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A writer that fails leaves with exit code 2 for opening, 3 for a put and 4 for a report, so a
  // status other than SIGKILL points to the step.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended on its own: " << status;
  EXPECT_GE(got, acks);
  return acked;
}

// Writers putting from four threads are killed with SIGKILL, one after another on the same store;
// after each kill every put acknowledged so far is there, whole and at least as new as
// acknowledged, no file under a key holds a partial value, and the store takes puts again.
TEST(Flatfs, AKillDuringPutsLeavesEveryAcknowledgedValueWhole) {
  struct Case { const char* name; uint64_t keysPerThread; size_t size; };
  // The first case makes a new file for each put; the second replaces the values of 24 keys, 6 for
  // each of the four threads.
  const Case cases[] = {{"new keys", 0, 4096}, {"rewritten keys", 6, 64 * 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path root = dir.path() / "ff";
    std::map<uint64_t, uint64_t> acked;
    for (uint64_t round = 0; round < 4; ++round) {
      SCOPED_TRACE(round);
      // Starting each round at `round << 32` keeps its puts apart from earlier ones: new keys get
      // unused numbers, and rewritten keys get higher generations, from 715827882 in round 1.
      // Without it, a later round would write older generations over newer ones.
      for (auto [keyId, gen] : putUntilKilled(root, round << 32, c.keysPerThread, c.size, 100 + 37 * round))
        acked[keyId] = std::max(acked[keyId], gen);
      // The helper uses EXPECT checks, which do not stop the test; stop here before judging a
      // store whose writer did not run as planned.
      ASSERT_FALSE(::testing::Test::HasFailure());
      auto ff = openFlatfs(root, std::string(kNextToLast2), true).value();
      for (auto [keyId, gen] : acked) {
        auto v = ff->get(crashKey(keyId));
        ASSERT_TRUE(v) << "acknowledged key " << keyId << " is gone";
        ASSERT_EQ(v->size(), c.size) << keyId;
        uint64_t stored[2];
        std::memcpy(stored, v->data(), sizeof stored);
        EXPECT_EQ(stored[0], keyId);
        // The stored generation may be newer than the acknowledged one, because the kill can fall
        // between the rename and the report.
        EXPECT_GE(stored[1], gen) << "key " << keyId << " went back to an older value";
      }
      // This pass also covers values that were never acknowledged. They may be present or absent,
      // but a file under a key must be whole, so its own first 16 bytes are used to rebuild the
      // expected key and contents.
      const auto all = ff->query({}).value();
      for (const auto& e : all) {
        ASSERT_EQ(e.value.size(), c.size) << e.key.str();
        uint64_t stored[2];
        std::memcpy(stored, e.value.data(), sizeof stored);
        EXPECT_EQ(e.key, crashKey(stored[0]));
        EXPECT_EQ(e.value, crashValue(stored[0], stored[1], c.size)) << e.key.str() << " holds a partial value";
      }
    }
    // The store goes on taking puts, into its old shards and new ones.
    auto ff = openFlatfs(root, std::string(kNextToLast2), true).value();
    // Key 0 was written in the first round, so this replaces an old value; generation 2^40 is
    // above those the rounds reach.
    ASSERT_TRUE(ff->put(crashKey(0), crashValue(0, 1ull << 40, c.size)));
    // This name falls in shard "RD", which none of the crash keys use, so the put has to make a
    // directory.
    ASSERT_TRUE(ff->put(Key("/NEWSHARDQ"), bytes("new")));
    EXPECT_EQ(ff->get(Key("/NEWSHARDQ")).value(), bytes("new"));
    EXPECT_EQ(ff->get(crashKey(0)).value(), crashValue(0, 1ull << 40, c.size));
  }
}

TEST(Mount, RoutesKeysToTheDeepestMountAndQueriesAcross) {
  auto root = newMapDatastore();
  auto pin = newMapDatastore();
  auto cache = newMapDatastore();
  auto mount = newMount({{Key("/"), root}, {Key("/pin"), pin}, {Key("/cache"), cache}}).value();
  ASSERT_TRUE(mount->put(Key("/pin/AAA"), bytes("p")));
  ASSERT_TRUE(mount->put(Key("/cache/BBB"), bytes("c")));
  ASSERT_TRUE(mount->put(Key("/local/x"), bytes("r")));
  ASSERT_TRUE(mount->put(Key("/pinned"), bytes("r2")));  // not under /pin as a path
  // The mount point is cut off before the key reaches the store below, so "/pin/AAA" is "/AAA"
  // there.
  EXPECT_EQ(pin->get(Key("/AAA")).value(), bytes("p"));
  EXPECT_EQ(cache->get(Key("/BBB")).value(), bytes("c"));
  EXPECT_EQ(root->get(Key("/local/x")).value(), bytes("r"));
  EXPECT_EQ(root->get(Key("/pinned")).value(), bytes("r2"));
  EXPECT_EQ(mount->get(Key("/pin/AAA")).value(), bytes("p"));

  auto keysOf = [&](std::string prefix) {
    std::vector<std::string> keys;
    auto entries = mount->query({.prefix = prefix, .keysOnly = true, .ordered = true}).value();
    for (auto& e : entries) keys.push_back(e.key.str());
    return keys;
  };
  // Keys come back with their mount point restored and are sorted across all stores: "/local/x"
  // from the root store stands between keys of the other two.
  EXPECT_THAT(keysOf("/"), ElementsAre("/cache/BBB", "/local/x", "/pin/AAA", "/pinned"));
  EXPECT_THAT(keysOf("/pin"), ElementsAre("/pin/AAA"));
  EXPECT_THAT(keysOf("/local"), ElementsAre("/local/x"));

  // A key the root store holds under a deeper mount point is shadowed by that mount.
  ASSERT_TRUE(root->put(Key("/pin/SHADOW"), bytes("s")));
  EXPECT_THAT(keysOf("/pin"), ElementsAre("/pin/AAA"));

  // Two stores at one mount point are refused when the mount is made, while a missing root mount
  // only shows when a key matches no mount.
  EXPECT_FALSE(newMount({{Key("/a"), root}, {Key("/a"), pin}}));
  auto noRoot = newMount({{Key("/pin"), pin}}).value();
  EXPECT_TRUE(noRoot->put(Key("/other"), bytes("x")).error().is(ErrNoMount));
}

TEST(Measure, PublishesEachStoresFiguresUnderItsPrefixWhileItLives) {
  // An absent figure gives nullopt, which keeps it apart from a figure of zero; the last check
  // relies on this.
  auto value = [](std::string_view name) -> std::optional<double> {
    for (auto& s : measuredSamples()) {
      if (s.name == name) return s.value;
    }
    return std::nullopt;
  };
  {
    MeasuredDatastore m("blocks.test", newMapDatastore());
    ASSERT_TRUE(m.put(Key("/a"), bytes("hello")));
    ASSERT_TRUE(m.get(Key("/a")));
    EXPECT_TRUE(m.get(Key("/absent")).error().is(ErrNotFound));
    // With "/x" as the only mount point, a put of "/elsewhere" has nowhere to go, which gives the
    // measured store a real failure to count.
    auto failing = newMount({{Key("/x"), newMapDatastore()}}).value();
    MeasuredDatastore f("blocks.failing", failing);
    EXPECT_FALSE(f.put(Key("/elsewhere"), bytes("x")));

    EXPECT_EQ(value("blocks.test.put_total"), 1);
    // The get of the absent key counts as a call too, but adds neither an error nor bytes.
    EXPECT_EQ(value("blocks.test.get_total"), 2);
    EXPECT_EQ(value("blocks.test.get.errors_total"), 0) << "an absent key is no failure";
    EXPECT_EQ(value("blocks.test.get.bytes_total"), 5);
    EXPECT_EQ(value("blocks.test.put.bytes_total"), 5);
    EXPECT_EQ(value("blocks.test.delete_total"), 0);
    EXPECT_GE(*value("blocks.test.put.latency_seconds_total"), 0);
    EXPECT_EQ(value("blocks.failing.put_total"), 1);
    EXPECT_EQ(value("blocks.failing.put.errors_total"), 1);
    // Bytes of a failed put are not counted.
    EXPECT_EQ(value("blocks.failing.put.bytes_total"), 0);
  }
  EXPECT_EQ(value("blocks.test.put_total"), std::nullopt) << "a closed store leaves the published figures";
}

}  // namespace
}  // namespace ipfs::ds
