// Throughput of the data path on whole 18 MiB chunks: compression, AES-256-GCM, Reed-Solomon
// encoding and reconstruction, and the three in sequence as an upload runs them; with the raw
// ISA-L multiplication of the same shards and a memcpy of the same bytes as references.
// Ends with one `ratio:` line per goal.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "src/bytes/reedsolomon.h"
#include "src/compression/backends.h"
#include "src/compression/zlib.h"
#include "src/crypto/aes.h"

namespace {

using tolm::bytes::ShardList;

constexpr size_t kChunk = 18u << 20;
const int kShardCounts[] = {4, 16, 32, 64};  // k data + k parity, as the transfer engine codes

// Half text-like (compresses about 3:1), half random (already-compressed media): a chunk of a
// typical upload.
const std::vector<uint8_t>& chunk() {
  static const std::vector<uint8_t> data = [] {
    static const char* words[] = {"volume ", "folder ", "chunk ", "shard ", "peer ", "12345 ", "2026-12-15 ", "\n"};
    std::mt19937_64 gen(42);
    std::vector<uint8_t> out;
    out.reserve(kChunk);
    while (out.size() < kChunk) {
      if ((out.size() / (256 << 10)) % 2 == 0) {
        std::string_view w = words[gen() % 8];
        out.insert(out.end(), w.begin(), w.end());
      } else {
        uint64_t v = gen();
        out.insert(out.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 8);
      }
    }
    out.resize(kChunk);
    return out;
  }();
  return data;
}

const std::vector<uint8_t>& key() {
  static const std::vector<uint8_t> k(32, 0x5A);
  return k;
}

void setBytes(benchmark::State& state, size_t perIteration) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * perIteration));
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> dst(kChunk);
  for (auto _ : state) {
    std::memcpy(dst.data(), chunk().data(), kChunk);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  setBytes(state, kChunk);
}

void BM_CompressZlib(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  size_t out = 0;
  for (auto _ : state) out = tolm::compression::backends::zlibCompress(chunk(), level).size();
  state.counters["ratio"] = static_cast<double>(kChunk) / out;
  setBytes(state, kChunk);
}

void BM_CompressLibdeflate(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  size_t out = 0;
  for (auto _ : state) out = tolm::compression::backends::libdeflateCompress(chunk(), level).size();
  state.counters["ratio"] = static_cast<double>(kChunk) / out;
  setBytes(state, kChunk);
}

const std::vector<uint8_t>& compressed() {
  static const std::vector<uint8_t> z = *tolm::compression::EncodeWithLevel(chunk(), 9);
  return z;
}

void BM_DecompressZlib(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tolm::compression::backends::zlibDecompress(compressed()));
  setBytes(state, kChunk);
}

void BM_DecompressLibdeflate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tolm::compression::backends::libdeflateDecompress(compressed()));
  setBytes(state, kChunk);
}

void BM_EncryptData(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tolm::crypto::EncryptData(key(), chunk()));
  setBytes(state, kChunk);
}

void BM_DecryptCipherData(benchmark::State& state) {
  const auto sealed = *tolm::crypto::EncryptData(key(), chunk());
  for (auto _ : state) benchmark::DoNotOptimize(tolm::crypto::DecryptCipherData(key(), sealed));
  setBytes(state, kChunk);
}

// The upload's form: the encrypted chunk is handed over, whole data shards view it in place.
void BM_RsEncode(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<uint8_t> input = chunk();
    state.ResumeTiming();
    auto shards = tolm::bytes::EncodeIntoShards(k, k, std::move(input));
    benchmark::DoNotOptimize(shards);
    state.PauseTiming();
    shards = {};
    state.ResumeTiming();
  }
  setBytes(state, kChunk);
}

// From borrowed bytes: the data is copied into the shards' storage first.
void BM_RsEncodeCopying(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto shards = tolm::bytes::EncodeIntoShards(k, k, std::span<const uint8_t>(chunk()));
    benchmark::DoNotOptimize(shards);
    state.PauseTiming();
    shards = {};
    state.ResumeTiming();
  }
  setBytes(state, kChunk);
}

// ISA-L alone on the same matrix and shards, under the same conditions as BM_RsEncode (a fresh
// copy of the chunk per iteration, parity into reused storage); tables made once.
void BM_IsalEncode(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  auto coder = *tolm::bytes::ReedSolomon::forShards(k, k);
  const size_t size = (kChunk + k - 1) / k;
  std::vector<uint8_t> parity(k * size);
  std::vector<uint8_t> tables(32 * k * k);
  ec_init_tables(k, k, const_cast<uint8_t*>(coder->matrix().data()) + k * k, tables.data());
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<uint8_t> input = chunk();
    input.resize(k * size, 0);
    std::vector<uint8_t*> ptrs;
    for (int i = 0; i < k; ++i) ptrs.push_back(input.data() + i * size);
    for (int i = 0; i < k; ++i) ptrs.push_back(parity.data() + i * size);
    state.ResumeTiming();
    ec_encode_data(static_cast<int>(size), k, k, tables.data(), ptrs.data(), ptrs.data() + k);
    benchmark::ClobberMemory();
    state.PauseTiming();
    input = {};
    state.ResumeTiming();
  }
  setBytes(state, kChunk);
}

// The hardest rebuild the code allows: all k data shards missing, rebuilt from the k parity shards.
void BM_RsReconstruct(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  ShardList list = *tolm::bytes::EncodeIntoShards(k, k, chunk());
  for (int i = 0; i < k; ++i) list[i].clear();
  for (auto _ : state) {
    auto r = tolm::bytes::ReconstructDataFrom(k, k, list);
    if (!r) state.SkipWithError(r.error().text().c_str());
    state.PauseTiming();
    for (int i = 0; i < k; ++i) list[i].clear();
    state.ResumeTiming();
  }
  setBytes(state, kChunk);
}

void BM_IsalReconstruct(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  auto coder = *tolm::bytes::ReedSolomon::forShards(k, k);
  ShardList list = *tolm::bytes::EncodeIntoShards(k, k, chunk());
  const size_t size = list[0].size();
  // The inverse of the parity rows, made once: ISA-L's own inversion.
  std::vector<uint8_t> sub(coder->matrix().begin() + k * k, coder->matrix().end()), inv(k * k);
  if (gf_invert_matrix(sub.data(), inv.data(), k) != 0) {
    state.SkipWithError("singular");
    return;
  }
  std::vector<uint8_t*> sources, outputs;
  std::vector<uint8_t> out(k * size);  // one buffer, as the rebuilt shards share one
  for (int i = 0; i < k; ++i) {
    sources.push_back(const_cast<uint8_t*>(list[k + i].data()));
    outputs.push_back(out.data() + i * size);
  }
  std::vector<uint8_t> tables(32 * k * k);
  for (auto _ : state) {
    ec_init_tables(k, k, inv.data(), tables.data());
    ec_encode_data(static_cast<int>(size), k, k, tables.data(), sources.data(), outputs.data());
    benchmark::ClobberMemory();
  }
  if (std::memcmp(out.data(), list[0].data(), size) != 0) state.SkipWithError("rebuilt shard differs");
  setBytes(state, kChunk);
}

// Compression at level 9, encryption, then sharding, as an upload handles each chunk.
void BM_UploadPipeline(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto z = tolm::compression::EncodeWithLevel(chunk(), 9);
    auto sealed = tolm::crypto::EncryptData(key(), *z);
    benchmark::DoNotOptimize(tolm::bytes::EncodeIntoShards(k, k, std::move(*sealed)));
  }
  setBytes(state, kChunk);
}

// Keeps the time per iteration of every run, to compute the ratios at the end.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      // Repeated benchmarks count by their median; single runs by their one time.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      seconds[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CompressZlib)->Arg(1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_CompressLibdeflate)->Arg(1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_DecompressZlib)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecompressLibdeflate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncryptData)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecryptCipherData)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RsEncode)->Arg(4)->Arg(16)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_RsEncodeCopying)->Arg(4)->Arg(16)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_IsalEncode)->Arg(4)->Arg(16)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_RsReconstruct)->Arg(4)->Arg(16)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_IsalReconstruct)->Arg(4)->Arg(16)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_UploadPipeline)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char** argv) {
  // Repetitions of different benchmarks run interleaved, so that a change of load on the host
  // hits ours and the reference alike.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Inputs are made before any timing starts.
  chunk();
  compressed();
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto& t = reporter.seconds;
  // Worst ratio over the shard counts: ours / reference throughput (1 = as fast as raw ISA-L).
  auto worst = [&](const std::string& ours, const std::string& ref) {
    double w = -1;
    for (int k : kShardCounts) {
      const std::string a = ours + "/" + std::to_string(k), b = ref + "/" + std::to_string(k);
      if (!t.count(a) || !t.count(b)) continue;
      const double r = t[b] / t[a];
      std::printf("%s %d+%d: %.2f of raw ISA-L\n", ours.c_str(), k, k, r);
      w = w < 0 ? r : std::min(w, r);
    }
    return w;
  };
  worst("BM_RsEncodeCopying", "BM_IsalEncode");
  const double enc = worst("BM_RsEncode", "BM_IsalEncode");
  const double rec = worst("BM_RsReconstruct", "BM_IsalReconstruct");
  for (int level : {1, 6, 9}) {
    const std::string z = "BM_CompressZlib/" + std::to_string(level), d = "BM_CompressLibdeflate/" + std::to_string(level);
    if (t.count(z) && t.count(d)) std::printf("compression level %d: libdeflate %.2fx the speed of zlib\n", level, t[z] / t[d]);
  }
  if (t.count("BM_DecompressZlib/") && t.count("BM_DecompressLibdeflate/"))
    std::printf("decompression: libdeflate %.2fx the speed of zlib\n", t["BM_DecompressZlib/"] / t["BM_DecompressLibdeflate/"]);
  if (enc >= 0) std::printf("ratio: rs_encode/isal = %.2f\n", enc);
  if (rec >= 0) std::printf("ratio: rs_reconstruct/isal = %.2f\n", rec);
  return 0;
}
