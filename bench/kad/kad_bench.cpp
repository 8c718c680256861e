// DHT lookups in a loopback network of 50 of our nodes (each its own host, identify and ping):
// GetValue of a /tolm/ record and FindProviders of a rendezvous name, asked by varying nodes,
// and the memory each node adds. When Node.js and the pinned js-libp2p packages are present,
// tests/interop/kad/kad_bench_network.mjs measures the same in a network of js nodes of the same size, and the ratios
// compare ours with it (time and memory: below 1 means ours is lighter or faster).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "lib/kad/host/host_dht.h"
#include "lib/kad/rendezvous.h"
#include "lib/libp2p/identify/identify.h"
#include "lib/libp2p/ping/ping.h"

namespace {

using namespace std::chrono_literals;
// Builds a whole DHT network inside this process, times lookups on it and prints the means beside
// those of an external script. Node 0 is the one the others dial, node 1 stores the value, node 2
// advertises, and nodes 3 to 49 do the asking. The benchmarks index straight into the global
// nodes, so buildNetwork must finish before they run. Each leaves its mean in a global, which main
// prints after closing the nodes.
constexpr int kNodes = 50;

// Accepts any record and picks index 0 among candidates, so validation adds next to nothing to the
// measured lookup.
class AnyValue : public kad::Validator {
  base::Result<void> Validate(std::string_view, std::span<const uint8_t>) override { return base::ok(); }
  base::Result<size_t> Select(std::string_view, const std::vector<kad::Bytes>&) override { return 0; }
};

// Members are destroyed in reverse order, so the DHT and the two services go before this struct's
// reference to the host they were built on.
struct Node {
  std::shared_ptr<p2p::Host> host;
  std::unique_ptr<p2p::identify::Service> id;
  std::unique_ptr<p2p::ping::Service> ping;
  std::shared_ptr<kad::HostDht> dht;
};

std::vector<Node> g_nodes;
const std::string g_key = "/tolm/bench/tolmagentmetrics";
// These stay 0 for a benchmark that a command-line filter leaves out, and the summary then prints
// 0 for it.
double g_getMs = 0, g_findMs = 0, g_rssPerNodeMb = 0;

// The second field of statm counts resident pages, so it is scaled by the page size: 25600 pages
// of 4096 bytes give 100 MB.
double rssMb() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, rss = 0;
  f >> pages >> rss;
  return static_cast<double>(rss) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void buildNetwork() {
  double before = rssMb();
  for (int i = 0; i < kNodes; i++) {
    p2p::HostOptions ho;
    // Port 0 lets the kernel pick a free port for each host, so 50 listeners can share one
    // address.
    ho.listenAddrs.push_back(*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    ho.threads = 1;
    Node n;
    n.host = *p2p::Host::create(std::move(ho));
    n.id = std::make_unique<p2p::identify::Service>(n.host);
    n.ping = std::make_unique<p2p::ping::Service>(n.host);
    kad::Options o;
    o.protocolPrefix = "/tolmNet/swarm/0.1";
    o.mode = kad::ModeOpt::Server;
    o.refreshPeriod = 1h;
    // The name must match the first part of g_key, "tolm", because a DHT chooses the validator by
    // that part of the key.
    o.validator->add("tolm", std::make_shared<AnyValue>());
    n.dht = *kad::HostDht::create(n.host, std::move(o));
    g_nodes.push_back(std::move(n));
  }
  auto ctx = base::Context::background();
  // Connects in a star: everyone dials node 0 and nobody else, so nodes have to learn of each
  // other through it when they bootstrap.
  for (int i = 1; i < kNodes; i++) {
    (void)g_nodes[i].host->connect(ctx, g_nodes[0].host->id(), g_nodes[0].host->addrs());
  }
  // Gives the work that follows a new connection, such as identify, time to run before the
  // bootstrap relies on it.
  std::this_thread::sleep_for(1s);
  for (auto& n : g_nodes) (void)n.dht->dht()->Bootstrap(ctx);
  // Read before the value and the provider record are stored, so neither counts. The growth of the
  // whole process is shared out evenly: 500 MB more makes 10 MB per node.
  g_rssPerNodeMb = (rssMb() - before) / kNodes;
  (void)g_nodes[1].dht->dht()->PutValue(ctx, g_key, kad::Bytes(200, 'v'));
  // The provider lookups below measure nothing without this record.
  if (auto advertised = kad::RoutingDiscovery(g_nodes[2].dht->dht()).Advertise(ctx, "Tolm-Upload-Network", 10s);
      !advertised) {
    std::cerr << "kad_bench: advertising failed: " << advertised.error().text() << "\n";
    std::exit(1);
  }
}

void BM_GetValue(benchmark::State& state) {
  int i = 3;
  auto ctx = base::Context::background();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto v = g_nodes[i].dht->dht()->GetValue(ctx, g_key);
    if (!v) state.SkipWithError(v.error().text().c_str());
    // Steps through nodes 3 to 49 and wraps: 3 gives 3 + 1 % 47 = 4, and 49 gives 3 + 47 % 47 = 3.
    // The storing and advertising nodes are thus never the ones asking.
    i = 3 + (i - 2) % (kNodes - 3);
  }
  // The library may call this function several times with growing iteration counts; each call
  // overwrites the figure, so the last one stands.
  g_getMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
            static_cast<double>(state.iterations());
}
BENCHMARK(BM_GetValue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindProviders(benchmark::State& state) {
  int i = 3;
  auto ctx = base::Context::background();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Collecting the results inside the loop makes the time cover the lookup up to its end, not
    // just its start.
    auto found = kad::RoutingDiscovery(g_nodes[i].dht->dht()).FindPeers(ctx, "Tolm-Upload-Network", 0)->collect(ctx);
    if (found.empty()) state.SkipWithError("no provider found");
    i = 3 + (i - 2) % (kNodes - 3);
  }
  g_findMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
             static_cast<double>(state.iterations());
}
BENCHMARK(BM_FindProviders)->Unit(benchmark::kMillisecond)->UseRealTime();

// The js network's figures, or nothing when Node.js or the packages are missing.
std::optional<nlohmann::json> runJs() {
  std::string dir = std::string(TOLM_SOURCE_DIR) + "/tests/interop/kad";
  if (!std::filesystem::exists(std::string(TOLM_SOURCE_DIR) + "/tests/interop/node_modules/@libp2p/kad-dht")) return {};
  std::string cmd = "node " + dir + "/kad_bench_network.mjs " + std::to_string(kNodes) + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The output has been read to its end by now, so the child cannot block on a full pipe. A shell
  // that finds no node exits non-zero and lands here too.
  if (pclose(p) != 0) return {};
  // Cuts off whatever was printed before the result. Searching for the last brace works only while
  // the result is one flat object; with a nested one, parsing would start at the inner brace.
  auto nl = out.rfind('{');
  if (nl == std::string::npos) return {};
  try {
    return nlohmann::json::parse(out.substr(nl));
  } catch (...) {
    return {};
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  buildNetwork();
  benchmark::RunSpecifiedBenchmarks();
  // Every DHT is closed before the first host, since a DHT still running would be using its host
  // and its peers.
  for (auto& n : g_nodes) n.dht->close();
  for (auto& n : g_nodes) n.host->close();
  benchmark::Shutdown();
  std::printf("kad: %d nodes, GetValue %.2f ms, FindProviders %.2f ms, %.2f MB per node\n", kNodes, g_getMs, g_findMs,
              g_rssPerNodeMb);
  // Runs once our own nodes are closed, so that the two networks do not compete for the processor.
  auto js = runJs();
  if (js) {
    // A missing field reads as 0, and the checks below then print a ratio of 0 instead of dividing
    // by it.
    double jsGet = js->value("getValueMs", 0.0), jsFind = js->value("findProvidersMs", 0.0),
           jsMem = js->value("rssPerNodeMb", 0.0);
    std::printf("kad js: %d nodes, GetValue %.2f ms, FindProviders %.2f ms, %.2f MB per node\n", kNodes, jsGet, jsFind,
                jsMem);
    std::printf("ratio: kad GetValue time, ours / js (50 nodes) = %.3f\n", jsGet > 0 ? g_getMs / jsGet : 0.0);
    std::printf("ratio: kad FindProviders time, ours / js (50 nodes) = %.3f\n", jsFind > 0 ? g_findMs / jsFind : 0.0);
    std::printf("ratio: kad memory per node, ours / js = %.3f\n", jsMem > 0 ? g_rssPerNodeMb / jsMem : 0.0);
  } else {
    std::printf("ratio: kad GetValue ms per lookup, ours (50 nodes, no js reference here) = %.3f\n", g_getMs);
    std::printf("ratio: kad FindProviders ms per lookup, ours (50 nodes, no js reference here) = %.3f\n", g_findMs);
    std::printf("ratio: kad MB per node, ours (no js reference here) = %.3f\n", g_rssPerNodeMb);
  }
  return 0;
}
