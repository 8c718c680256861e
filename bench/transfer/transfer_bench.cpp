// The chunk encoding of an upload on whole 18 MiB chunks: compression and encryption of one chunk
// per core side by side, against one core compressing one chunk at level 9; and the shard files of
// one chunk (16 data + 16 parity shards, coded, hashed and written to the outgoing block
// directory), against a plain write of as many bytes (twice the chunk) into one file of the same
// directory. Ends with one `ratio:` line per goal.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/workers.h"
#include "src/compression/zlib.h"
#include "src/config/state.h"
#include "lib/multiformats/multihash.h"
#include "src/bytes/reedsolomon.h"
#include "src/transfer/files.h"
#include "src/transfer/local_block_store.h"

namespace {

namespace fs = std::filesystem;
using tolm::transfer::Bytes;

// 18,874,368 bytes, which the 16 data shards divide without remainder into 1,179,648 bytes each.
constexpr size_t kChunk = 18u << 20;
constexpr int kShards = 16;

// Half text-like, half random: a chunk of a typical upload.
const Bytes& chunk() {
  // Built once, on the first call, and shared by reference afterwards. main calls chunk() before
  // the benchmarks run, so no measured loop pays for generating it.
  static const Bytes data = [] {
    static const char* words[] = {"volume ", "folder ", "chunk ", "shard ", "peer ", "12345 ", "2026-12-15 ", "\n"};
    // The fixed seed gives every run the same bytes, so compression times of separate runs can be
    // compared.
    std::mt19937_64 gen(7);
    Bytes out;
    out.reserve(kChunk);
    while (out.size() < kChunk) {
      // The kind of content switches every 256 KiB of output: bytes 0 to 262,143 come from the
      // word list, the next 262,144 are random, and so on, giving 72 stretches in 18 MiB.
      if ((out.size() / (256 << 10)) % 2 == 0) {
        std::string_view w = words[gen() % 8];
        out.insert(out.end(), w.begin(), w.end());
      } else {
        uint64_t v = gen();
        out.insert(out.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 8);
      }
    }
    // The last append may run past the end, so the surplus is cut to leave exactly kChunk bytes.
    out.resize(kChunk);
    return out;
  }();
  return data;
}

// The cores this process may run on (its affinity), not the machine's: a benchmark started under
// taskset measures against the cores it was given.
int cores() { return base::availableCores(); }

// The first call also creates the directory and points the agent configuration at it, so it must
// come before any code that writes blocks. The process id in the name keeps simultaneous runs
// apart.
const fs::path& dataLocation() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("tolm-transfer-bench-" + std::to_string(::getpid()));
    fs::create_directories(d / "tmpStorage");
    tolm::config::updateAgentConfig([&](tolm::config::AgentConfigStruct& c) { c.DataLocation = d.string(); });
    return d;
  }();
  return dir;
}

// Leaves the directory itself in place, since the next iteration writes into it again. Callers
// pause the timer around it so that deletion is not measured.
void emptyTmpStorage() {
  for (const auto& e : fs::directory_iterator(dataLocation() / "tmpStorage")) fs::remove(e.path());
}

void BM_CompressLevel9One(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tolm::compression::EncodeWithLevel(chunk(), 9));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

void BM_CompressAndEncryptChunks(benchmark::State& state) {
  const int n = cores();
  const std::vector<uint8_t> dedupKey(32, 3);
  for (auto _ : state) {
    state.PauseTiming();
    // One copy of the chunk per core, made while the timer is paused: copying n times 18 MiB would
    // otherwise count as encoding time.
    std::vector<Bytes> chunks(n, chunk());
    std::vector<Bytes> keys;
    state.ResumeTiming();
    auto done = tolm::transfer::CompressAndEncryptChunks(chunks, dedupKey, keys);
    if (!done) state.SkipWithError(done.error().text().c_str());
  }
  // Counts the input of all n chunks, so the reported rate is that of all cores together.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk * n));
}

void BM_ShardFiles(benchmark::State& state) {
  tolm::tolmtypes::FinalPeersStruct peers;
  for (int i = 0; i < kShards; ++i) peers.DataShards["peer-" + std::to_string(i)] = {};
  const base::Context ctx = base::Context::background();
  const std::vector<Bytes> chunks{chunk()};
  for (auto _ : state) {
    // A fresh table each time, so no iteration starts with the entries of the one before.
    tolm::transfer::ShardTable table;
    auto done = tolm::transfer::GenerateAndAddAllShardsToLocalBlockStore(ctx, "mptr", chunks, peers, false, nullptr,
                                                                         table);
    if (!done) state.SkipWithError(done.error().text().c_str());
    state.PauseTiming();
    emptyTmpStorage();
    state.ResumeTiming();
  }
  // Counts the 18 MiB of input, not the parity added to it; the other shard benchmarks do the
  // same, which keeps their rates comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

// The parts of the shard files, for the reader of the numbers: coding, hashing, writing.
void BM_PartRsEncode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tolm::bytes::EncodeIntoShards(kShards, kShards, chunk()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

void BM_PartHashShards(benchmark::State& state) {
  // Coded once outside the loop, so only the hashing of the 32 shards, one after another on this
  // thread, is timed.
  auto shards = *tolm::bytes::EncodeIntoShards(kShards, kShards, chunk());
  for (auto _ : state) {
    for (const auto& s : shards) benchmark::DoNotOptimize(mf::Multihash::sha2_256(s.bytes()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

void BM_PartCodeInParallel(benchmark::State& state) {
  const base::Context ctx = base::Context::background();
  // Same input and shard counts as BM_PartRsEncode, so the difference between the two is what the
  // transfer code's own way of coding gains or costs.
  for (auto _ : state) benchmark::DoNotOptimize(tolm::transfer::generateDataAndParityShards(ctx, kShards, kShards, chunk()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

void BM_PartAddShardsLocally(benchmark::State& state) {
  const base::Context ctx = base::Context::background();
  auto shards = *tolm::bytes::EncodeIntoShards(kShards, kShards, chunk());
  for (auto _ : state) {
    if (!tolm::transfer::AddShardsLocally(ctx, "m", shards)) state.SkipWithError("add");
    state.PauseTiming();
    emptyTmpStorage();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

void BM_PartWriteShardFiles(benchmark::State& state) {
  auto shards = *tolm::bytes::EncodeIntoShards(kShards, kShards, chunk());
  for (auto _ : state) {
    for (size_t i = 0; i < shards.size(); ++i) {
      // Fixed names, shard-0 to shard-31, stand in for hashes, which keeps hashing out of the
      // write time.
      auto path = tolm::transfer::blockFilePath(tolm::transfer::TmpStorageBucket, "shard-" + std::to_string(i));
      if (!path || !tolm::transfer::writeBlockFile(*path, shards[i].bytes())) state.SkipWithError("write");
    }
    state.PauseTiming();
    emptyTmpStorage();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

void BM_PlainWriteTwice(benchmark::State& state) {
  const fs::path path = dataLocation() / "tmpStorage" / "plain";
  for (auto _ : state) {
    // A failed open needs no check of its own: the write on descriptor -1 fails and marks the run
    // as an error.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The second write continues where the first ended, giving one file of 37,748,736 bytes.
    // Nothing is synced to disk, so this times the write calls, not the device.
    for (int i = 0; i < 2; ++i) {
      if (::write(fd, chunk().data(), kChunk) != static_cast<ssize_t>(kChunk)) state.SkipWithError("write");
    }
    ::close(fd);
    state.PauseTiming();
    fs::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

// Prints the usual console table and also keeps one time per benchmark, from which main computes
// the ratios.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // A failed run stores nothing, and main then finds no entry to build a ratio from.
      if (run.error_occurred) continue;
      // Of the aggregates over repetitions only the median is kept. It shares its key with the
      // single repetitions, reported earlier, and so replaces their times.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      // Real time per iteration in the benchmark's own unit, milliseconds for all of them here.
      // The units cancel in a ratio only while both sides use the same one.
      seconds[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

// Real time matters because the work of some benchmarks may run on other threads, which the main
// thread's CPU time would miss.
BENCHMARK(BM_CompressLevel9One)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3);
BENCHMARK(BM_CompressAndEncryptChunks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(3);
BENCHMARK(BM_ShardFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(5);
BENCHMARK(BM_PartRsEncode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PartHashShards)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PartCodeInParallel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PartAddShardsLocally)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PartWriteShardFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PlainWriteTwice)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(5);

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  // Placed right after the program name, so a flag given on the command line is parsed later and
  // can override it. Interleaving mixes the repetitions of different benchmarks, so a slow spell
  // of the machine does not hit just one side of a ratio.
  args.insert(args.begin() + 1, interleave.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Both are set up here, ahead of any timing.
  chunk();
  dataLocation();
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  fs::remove_all(dataLocation());

  auto& t = reporter.seconds;
  // Time of the reference over ours: 1 means ours does the same work as fast.
  if (t.count("BM_CompressAndEncryptChunks") && t.count("BM_CompressLevel9One")) {
    // With n chunks on n cores, perfect scaling takes as long as one chunk on one core, so n drops
    // out of the division. If the reference takes 1000 ms and ours 1250 ms, the ratio is 0.80.
    std::printf("ratio: compress+encrypt of %d 18 MiB chunks / (%d x level-9 compression of one) = %.2f\n", cores(),
                cores(), t["BM_CompressLevel9One"] / t["BM_CompressAndEncryptChunks"]);
  }
  // Both entries must exist, so a run filtered down to other benchmarks prints no ratio here.
  if (t.count("BM_ShardFiles") && t.count("BM_PlainWriteTwice")) {
    std::printf("ratio: shard files of an 18 MiB chunk (k=16) / plain write of twice its bytes = %.2f\n",
                t["BM_PlainWriteTwice"] / t["BM_ShardFiles"]);
  }
  return 0;
}
