// The control plane's signed records and network directory.
//
// 1. Validate of a metrics record (envelope decoding, public key, peer id check, signature check)
//    against the RSA-2048 signature check alone on the same messages, with a key already decoded.
//    Every Validate call sees a record it has not seen before, from an agent whose key it has
//    decoded before (as a super node does at every directory build).
// 2. A directory build (provider search of "Tolm-Upload-Network", every agent's record read and
//    admitted) over 50 agents' DHTs in this process against one record read in the same network.
//    Each DHT request waits 20 ms before it is carried, standing for the network's round trip.
//
// Both measure rounds taking turns and report the median of the rounds' ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "lib/base/log.h"
#include "src/p2p/directory.h"
#include "src/p2p/records/records.h"
#include "src/p2p/testing/memory_agents.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace p2p = tolm::p2p;

const std::string kPlatform = "https://platform.bench";
// The wait of each DHT request: a round trip between agents on the internet (tens of ms). The
// in-memory network itself spends about 80 us of CPU per request on the reader's DHT strand, so
// with no wait at all the 50 reads of a build could only run one after the other.
constexpr std::chrono::milliseconds kRoundTrip{20};

// A snapshot about as large as an agent publishes (host, speed test, application figures).
tolm::tolmtypes::TolmAgentMetrics realisticSnapshot(const std::string& id, int64_t ts) {
  auto m = tolm::p2p::testing::metricsOf(id, ts, kPlatform);
  auto* h = m.mutable_host_system_metrics();
  h->set_timestamp(ts);
  h->set_hostname("storage-node-0042.example.net");
  h->set_machine_id("4c4c4544004d3910804bb4c04f4b3232");
  h->set_cpu_arch("amd64");
  h->set_cpu_total(16);
  h->set_operating_system("linux");
  h->set_memory_total(64ull << 30);
  for (int i = 0; i < 40; i++) h->add_cpu_flags("flag" + std::to_string(i));
  auto* s = h->mutable_latest_speed_test_result();
  s->set_timestamp(ts);
  s->set_client_ip("198.51.100.10");
  s->set_server_url("http://speedtest.example.net:8080/speedtest/upload.php");
  s->set_download_speed(940.5);
  s->set_upload_speed(512.25);
  auto* a = m.mutable_application_metrics();
  a->set_version("1.19.2");
  a->set_data_plane_node_id(id);
  a->set_claimed_contributed_space(1ull << 40);
  auto* r = a->mutable_resource_manager_metrics();
  for (int i = 0; i < 8; i++) r->set_control_plane_system_stats_system_limits_max_conns_inbound(1000 + i);
  return m;
}

struct SignedRecord {
  std::string key;
  p2p::Bytes value;
  p2p::Bytes message, signature;
};

std::vector<SignedRecord> makeRecords(const ::p2p::crypto::PrivateKey& key, size_t n) {
  std::vector<SignedRecord> out;
  const std::string id = key.peerId().toBase58();
  const std::string recordKey = p2p::dhtRecordKey(id, p2p::kTolmAgentMetricsRecordName);
  for (size_t i = 0; i < n; i++) {
    const int64_t seq = 1'800'000'000'000 + int64_t(i);
    auto payload = *tolm::tolmtypes::encodeMetricsMessage(realisticSnapshot(id, seq));
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    SignedRecord r{recordKey, *p2p::makeDhtRecordValue(recordKey, bytes, seq, key), p2p::signedMessage(bytes, recordKey, seq), {}};
    r.signature = *key.sign(r.message);
    out.push_back(std::move(r));
  }
  return out;
}

// The same 256 records again and again: after the first pass, the remembered results.
void BM_ValidateRecordSeenBefore(benchmark::State& state) {
  static const auto key = *::p2p::crypto::PrivateKey::generateRsa(2048);
  static const auto records = makeRecords(key, 256);
  p2p::TolmDhtRecordValidatorStruct v;
  size_t i = 0;
  for (auto _ : state) {
    const auto& r = records[i++ % records.size()];
    benchmark::DoNotOptimize(v.Validate(r.key, r.value));
  }
}
BENCHMARK(BM_ValidateRecordSeenBefore);

void BM_RsaVerifyAlone(benchmark::State& state) {
  static const auto key = *::p2p::crypto::PrivateKey::generateRsa(2048);
  static const auto records = makeRecords(key, 256);
  const auto& pub = key.publicKey();
  size_t i = 0;
  for (auto _ : state) {
    const auto& r = records[i++ % records.size()];
    benchmark::DoNotOptimize(pub.verify(r.message, r.signature));
  }
}
BENCHMARK(BM_RsaVerifyAlone);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double validateRatio() {
  const auto key = *::p2p::crypto::PrivateKey::generateRsa(2048);
  // More records than rounds use, so that Validate never sees one twice.
  const auto records = makeRecords(key, 4096);
  p2p::TolmDhtRecordValidatorStruct v;
  const auto& pub = key.publicKey();
  std::vector<double> ratios;
  size_t next = 0;
  constexpr size_t kPerRound = 200;
  for (int round = 0; round < 20; round++) {
    auto t0 = Clock::now();
    for (size_t i = 0; i < kPerRound; i++) {
      const auto& r = records[(next + i) % records.size()];
      if (!pub.verify(r.message, r.signature)) std::abort();
    }
    auto t1 = Clock::now();
    for (size_t i = 0; i < kPerRound; i++) {
      const auto& r = records[next++ % records.size()];
      if (!v.Validate(r.key, r.value)) std::abort();
    }
    auto t2 = Clock::now();
    ratios.push_back(std::chrono::duration<double>(t2 - t1) / std::chrono::duration<double>(t1 - t0));
  }
  return median(ratios);
}

double directoryRatio() {
  constexpr int kAgents = 50;
  tolm::p2p::testing::MemoryAgents agents(4, kRoundTrip);
  for (int i = 0; i < kAgents; i++) agents.add(true);
  if (!agents.bootstrapAll()) std::abort();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (int i = 0; i < kAgents; i++) {
    auto& a = agents[i];
    if (!agents.publishMetrics(a, realisticSnapshot(a.id, now), now)) std::abort();
    if (!agents.advertiseUpload(a)) std::abort();
  }
  p2p::NetworkDirectory directory;
  p2p::DirectoryOptions o;
  o.dht = agents[0].dht;
  o.selfId = agents[0].id;
  o.platformRootApi = kPlatform;
  o.directory = &directory;
  p2p::Directory dir(std::move(o));
  std::vector<double> ratios, reads, builds;
  size_t admitted = 0;
  for (int round = 0; round < 9; round++) {
    const auto& target = agents[1 + round % (kAgents - 1)];
    base::CancelScope s(base::Context::background(), 60s);
    auto t0 = Clock::now();
    auto one = agents[0].dht->GetValue(s.ctx, p2p::dhtRecordKey(target.id, p2p::kTolmAgentMetricsRecordName));
    auto t1 = Clock::now();
    auto all = dir.getTolmAgentMetricsForAllPeers(s.ctx);
    auto t2 = Clock::now();
    if (!one || !all) std::abort();
    admitted = all->size();
    reads.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    builds.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    ratios.push_back(std::chrono::duration<double>(t2 - t1) / std::chrono::duration<double>(t1 - t0));
  }
  std::printf("directory build: %zu of %d agents admitted per build; median read %.1f ms, median build %.1f ms "
              "(%d ms per request); rounds' ratios from %.2f to %.2f\n",
              admitted, kAgents, median(reads), median(builds), int(kRoundTrip.count()),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
  return median(ratios);
}

}  // namespace

int main(int argc, char** argv) {
  base::logger("agent:p2p").setLevel(base::LogLevel::Warn);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double validate = validateRatio();
  const double directory = directoryRatio();
  std::printf("ratio: Validate of a record / RSA-2048 verify alone = %.3f\n", validate);
  std::printf("ratio: directory build over 50 in-process nodes / one record read = %.3f\n", directory);
  return 0;
}
