// The content node's block areas against the plain flat-file store they are built on, 256 KiB
// blocks, all stores writing synchronously as the agent's repository does:
//   put:   a write of /cache/{key} through the whole datastore tree (composite, mount, measure,
//          cache index) against a put into a bare flat-file store;
//   evict: the same with a full cache area, so every write evicts an older block, against a
//          flat-file put plus the delete of an older block;
//   read:  a read of /blocks/{key} for blocks that only "/proxy" holds (a miss in "/pin" and in
//          the cache index first) against a get from a bare flat-file store.
// Each pair is measured in the same run, operation by operation, alternating which side goes
// first, so both meet the same disk and page-cache conditions. Ends with `ratio:` lines.
// --bytes=N sets the amount per phase (default 64 MiB).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lib/ipfs/datastore/stores.h"
#include "src/contentnode/ipfs/shared/teststore.h"

namespace {
namespace fs = std::filesystem;
namespace ds = ::ipfs::ds;
namespace shared = tolm::storage::ipfs::shared;
using Clock = std::chrono::steady_clock;

constexpr size_t kBlock = 256 * 1024;
size_t gBytes = 64ull << 20;
std::map<std::string, double> gSeconds;
std::map<std::string, double> gTimedBytes;  // bytes moved in the timed part of each subject

struct Blocks {
  std::vector<std::string> names;  // flat-file keys, like the base32 multihash texts of blocks
  std::vector<ds::Bytes> data;
};

Blocks makeBlocks() {
  Blocks b;
  for (size_t i = 0; i < gBytes / kBlock; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "CIQB%010zuX", i);
    b.names.emplace_back(name);
    ds::Bytes data(kBlock);
    for (size_t j = 0; j < data.size(); j += 8) std::memcpy(&data[j], &i, sizeof i), data[j + 7] = static_cast<uint8_t>(j);
    b.data.push_back(std::move(data));
  }
  return b;
}

struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "blockstore-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

std::shared_ptr<ds::Datastore> flatfs(const fs::path& dir) {
  return ds::openFlatfs(dir, std::string(ds::kNextToLast2), true).value();
}

// The repository's datastore tree as the content node builds it, with the given cache budget.
std::shared_ptr<ds::Datastore> agentTree(const fs::path& repoPath, const std::string& spaceAllowed) {
  auto registry = shared::testing::agentRegistry(repoPath).value();
  auto config = registry.parse(shared::testing::agentSpec(spaceAllowed.c_str(), true)).value();
  return config->create(repoPath).value();
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void check(const base::Result<void>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().text().c_str());
    std::exit(1);
  }
}

// Cache-area puts (budget larger than everything) against flat-file puts.
void putPair() {
  auto blocks = makeBlocks();
  TempDir flatDir, repoDir;
  auto flat = flatfs(flatDir.path);
  auto tree = agentTree(repoDir.path, std::to_string(gBytes * 4));
  double flatSecs = 0, cacheSecs = 0;
  for (size_t i = 0; i < blocks.names.size(); ++i) {
    auto timeFlat = [&] {
      auto start = Clock::now();
      check(flat->put(ds::Key("/" + blocks.names[i]), blocks.data[i]), "flat-file put");
      flatSecs += since(start);
    };
    auto timeCache = [&] {
      auto start = Clock::now();
      check(tree->put(ds::Key("/cache/" + blocks.names[i]), blocks.data[i]), "cache-area put");
      cacheSecs += since(start);
    };
    if (i % 2) timeFlat(), timeCache();
    else timeCache(), timeFlat();
  }
  gSeconds["flat_put"] = flatSecs;
  gSeconds["cache_put"] = cacheSecs;
  gTimedBytes["cache_put"] = double(blocks.names.size() * kBlock);
  (void)tree->close();
}

// A full cache area: each write evicts the oldest block. The reference puts and deletes the same.
void evictPair() {
  auto blocks = makeBlocks();
  const size_t half = blocks.names.size() / 2;
  TempDir flatDir, repoDir;
  auto flat = flatfs(flatDir.path);
  auto tree = agentTree(repoDir.path, std::to_string(half * kBlock));
  for (size_t i = 0; i < half; ++i) {
    check(flat->put(ds::Key("/" + blocks.names[i]), blocks.data[i]), "flat-file put");
    check(tree->put(ds::Key("/cache/" + blocks.names[i]), blocks.data[i]), "cache-area put");
  }
  double flatSecs = 0, cacheSecs = 0;
  for (size_t i = half; i < blocks.names.size(); ++i) {
    auto timeFlat = [&] {
      auto start = Clock::now();
      check(flat->remove(ds::Key("/" + blocks.names[i - half])), "flat-file delete");
      check(flat->put(ds::Key("/" + blocks.names[i]), blocks.data[i]), "flat-file put");
      flatSecs += since(start);
    };
    auto timeCache = [&] {
      auto start = Clock::now();
      check(tree->put(ds::Key("/cache/" + blocks.names[i]), blocks.data[i]), "cache-area put");
      cacheSecs += since(start);
    };
    if (i % 2) timeFlat(), timeCache();
    else timeCache(), timeFlat();
  }
  if (tree->has(ds::Key("/blocks/" + blocks.names[0])).value_or(true)) {
    std::fprintf(stderr, "the full cache area did not evict its oldest block\n");
    std::exit(1);
  }
  gSeconds["flat_put_delete"] = flatSecs;
  gSeconds["cache_put_evict"] = cacheSecs;
  gTimedBytes["cache_put_evict"] = double((blocks.names.size() - half) * kBlock);
  (void)tree->close();
}

// Reads of /blocks/{key} served from "/proxy" against flat-file gets; three passes.
void readPair() {
  auto blocks = makeBlocks();
  TempDir flatDir, repoDir;
  auto flat = flatfs(flatDir.path);
  auto tree = agentTree(repoDir.path, "1000000000");
  for (size_t i = 0; i < blocks.names.size(); ++i) {
    check(flat->put(ds::Key("/" + blocks.names[i]), blocks.data[i]), "flat-file put");
    check(tree->put(ds::Key("/proxy/" + blocks.names[i]), blocks.data[i]), "proxy put");
  }
  double flatSecs = 0, treeSecs = 0;
  size_t n = 0;
  for (int pass = 0; pass < 3; ++pass) {
    for (size_t i = 0; i < blocks.names.size(); ++i, ++n) {
      auto timeFlat = [&] {
        auto start = Clock::now();
        auto v = flat->get(ds::Key("/" + blocks.names[i]));
        flatSecs += since(start);
        if (!v || v->size() != kBlock) std::exit(1);
        benchmark::DoNotOptimize(v);
      };
      auto timeTree = [&] {
        auto start = Clock::now();
        auto v = tree->get(ds::Key("/blocks/" + blocks.names[i]));
        treeSecs += since(start);
        if (!v || v->size() != kBlock) {
          std::fprintf(stderr, "/blocks read of a block in /proxy failed\n");
          std::exit(1);
        }
        benchmark::DoNotOptimize(v);
      };
      if (n % 2) timeFlat(), timeTree();
      else timeTree(), timeFlat();
    }
  }
  gSeconds["flat_get"] = flatSecs;
  gSeconds["proxy_read"] = treeSecs;
  gTimedBytes["proxy_read"] = double(n * kBlock);
  (void)tree->close();
}

void run(benchmark::State& state, void (*pair)(), const char* subject, const char* reference) {
  for (auto _ : state) {
    pair();
    state.SetIterationTime(gSeconds[subject]);
  }
  state.counters["reference_ms"] = gSeconds[reference] * 1e3;
  state.SetBytesProcessed(static_cast<int64_t>(gTimedBytes[subject]));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--bytes=", 8) == 0) gBytes = std::max<size_t>(std::stoull(argv[i] + 8), 2 * kBlock);
    else args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RegisterBenchmark("cache_area/put", [](benchmark::State& s) { run(s, putPair, "cache_put", "flat_put"); })
      ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("cache_area/put_evicting", [](benchmark::State& s) { run(s, evictPair, "cache_put_evict", "flat_put_delete"); })
      ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("blocks/read_from_proxy", [](benchmark::State& s) { run(s, readPair, "proxy_read", "flat_get"); })
      ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  auto ratio = [](const char* what, const std::string& a, const std::string& b) {
    if (gSeconds.count(a) && gSeconds.count(b) && gSeconds[b] > 0) std::printf("ratio: %s = %.2f\n", what, gSeconds[a] / gSeconds[b]);
  };
  ratio("cache-area put / flat-file put", "cache_put", "flat_put");
  ratio("cache-area put evicting a block / flat-file put and delete", "cache_put_evict", "flat_put_delete");
  ratio("/blocks read found in /proxy / flat-file get", "proxy_read", "flat_get");
  return 0;
}
