// Block transfer and flat-file storage of 256 KiB blocks.
//   fetch: our nodes (libp2p host on loopback, private network, Noise, yamux, bitswap) fetching
//          --bytes of blocks from one and from four holders, against the same bytes over a raw
//          loopback TCP socket;
//   js:     the same fetch between standard js peers (tests/interop/bitswap/bench_pair.mjs, one
//           and four holders) when Node.js and tests/interop/node_modules are there ("n/a" if not);
//   flatfs: put and get of the same blocks against plain file writes and reads (both synced), five
//           runs of both, warm and side by side (see flatfsPutGet), the medians taken.
// The process allocates as the agent does (base::keepLargeBuffersMapped); each fetch also shows the
// page faults, CPU seconds and context switches of the whole process while it ran. Ends with `ratio:` lines.
// --bytes=N sets the amount fetched (default 256 MiB: at 64 MiB the raw socket's 20 ms are too short
// to time, and filling and draining the fetches in flight weigh more than the transfer); the
// flat-file store's put and get move 64 MiB.
//
// The fetches and the raw socket are timed warm, as the agent's long-lived connections run: each
// first moves kWarmBlocks other blocks over the same connections (which grows the stream windows
// and faults in the buffers and the threads' memory), and only then the timed bytes. A fetch has
// kFetchers blocks asked for at once, as a download has. A fetch runs three times and its ratios
// take the median; the cold first moves are shown apart, as "warm_up_ms".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "lib/base/memory.h"
#include "lib/ipfs/bitswap/host/host_network.h"
#include "lib/ipfs/datastore/stores.h"

namespace {
namespace fs = std::filesystem;
using namespace ipfs;
using Clock = std::chrono::steady_clock;

constexpr size_t kBlock = 256 * 1024;
// Fetches at once: as many as a download's shard fetchers.
constexpr size_t kFetchers = 64;
constexpr size_t kWarmBlocks = kFetchers;
size_t gBytes = 256ull << 20;
constexpr size_t kFileBytes = 64ull << 20;
std::map<std::string, double> gSeconds;  // the median of a benchmark's runs

struct Usage {
  double faults, cpu, switches;
  static Usage now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return {double(u.ru_minflt + u.ru_majflt), secs(u.ru_utime) + secs(u.ru_stime), double(u.ru_nvcsw + u.ru_nivcsw)};
  }
};
std::optional<Usage> gUsage;  // page faults, CPU seconds and context switches of the process during the last fetch
double gWarmUp = 0;           // seconds of the last fetch's warm-up

// Blocks first .. first + count - 1 of a series whose every block differs.
std::vector<Block> makeBlocks(size_t count = gBytes / kBlock, size_t first = 0) {
  std::vector<Block> out;
  for (size_t i = first; i < first + count; ++i) {
    std::vector<uint8_t> data(kBlock);
    for (size_t j = 0; j < data.size(); j += 8) std::memcpy(&data[j], &i, sizeof i), data[j + 7] = static_cast<uint8_t>(j);
    out.push_back(Block::raw(std::move(data)));
  }
  return out;
}

struct Node {
  std::shared_ptr<p2p::Host> host;
  std::shared_ptr<bitswap::HostNetwork> net;
  std::shared_ptr<Blockstore> store;
  std::shared_ptr<bitswap::Bitswap> bs;
  ~Node() {
    bs->close();
    net->close();
    host->close();
  }
};

std::unique_ptr<Node> makeNode(std::shared_ptr<Blockstore> store = nullptr) {
  p2p::HostOptions ho;
  ho.listenAddrs.push_back(*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  p2p::Psk psk{};
  psk.fill(7);
  ho.psk = psk;
  auto n = std::make_unique<Node>();
  n->host = *p2p::Host::create(std::move(ho));
  n->net = bitswap::HostNetwork::create(n->host);
  n->store = store ? std::move(store) : std::make_shared<Blockstore>(ds::newMapDatastore());
  bitswap::Options o;
  o.storeFetched = false;
  o.provide = false;
  n->bs = std::make_shared<bitswap::Bitswap>(n->net, n->store, nullptr, o);
  n->net->attach(n->bs);
  return n;
}

// Seconds kFetchers threads take to fetch `blocks` from the client's peers.
double fetchAll(Node& client, const std::vector<Block>& blocks, const base::Context& ctx) {
  auto start = Clock::now();
  std::atomic<size_t> next{0};
  std::vector<std::jthread> workers;
  for (size_t w = 0; w < kFetchers; ++w) {
    workers.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < blocks.size();) {
        auto got = client.bs->GetBlock(ctx, blocks[i].cid());
        if (!got) std::fprintf(stderr, "fetch failed: %s\n", got.error().text().c_str());
      }
    });
  }
  workers.clear();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double fetchFrom(int holders) {
  auto blocks = makeBlocks();
  auto warm = makeBlocks(kWarmBlocks, blocks.size());
  auto client = makeNode();
  // The holders share one store, so that four holders of 1 GiB need 1 GiB.
  auto held = std::make_shared<Blockstore>(ds::newMapDatastore());
  for (auto& b : blocks) (void)held->put(b);
  for (auto& b : warm) (void)held->put(b);
  std::vector<std::unique_ptr<Node>> servers;
  base::CancelScope scope(base::Context::background(), std::chrono::minutes(30));
  for (int i = 0; i < holders; ++i) {
    servers.push_back(makeNode(held));
    (void)client->host->connect(scope.ctx, servers.back()->host->id(), servers.back()->host->listenAddrs());
  }
  gWarmUp = fetchAll(*client, warm, scope.ctx);
  const auto before = Usage::now();
  double t = fetchAll(*client, blocks, scope.ctx);
  const auto after = Usage::now();
  gUsage = Usage{after.faults - before.faults, after.cpu - before.cpu, after.switches - before.switches};
  return t;
}

double rawTcp() {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  ::listen(ls, 1);
  std::vector<uint8_t> buf(kBlock, 1);
  const size_t warmBytes = kWarmBlocks * kBlock, total = warmBytes + gBytes;
  std::jthread sender([&] {
    int c = ::accept(ls, nullptr, nullptr);
    for (size_t sent = 0; sent < total;) {
      ssize_t n = ::write(c, buf.data(), std::min(buf.size(), total - sent));
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::close(c);
  });
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  auto warmStart = Clock::now();
  ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  std::vector<uint8_t> in(kBlock);
  auto readUpTo = [&](size_t& got, size_t upTo) {
    while (got < upTo) {
      ssize_t n = ::read(s, in.data(), std::min(in.size(), upTo - got));
      if (n <= 0) return;
      got += static_cast<size_t>(n);
    }
  };
  size_t got = 0;
  readUpTo(got, warmBytes);
  auto start = Clock::now();
  gWarmUp = std::chrono::duration<double>(start - warmStart).count();
  readUpTo(got, total);
  double t = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(s);
  ::close(ls);
  return t;
}

// Seconds the js peers take for the same fetch; 0 when they cannot run here.
double jsFetch(int holders) {
  std::string cmd = std::string("cd ") + TOLM_SOURCE_DIR + "/tests/interop && test -d node_modules && node bitswap/bench_pair.mjs " +
                    std::to_string(gBytes) + " " + std::to_string(holders) + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[128] = {};
  double secs = std::fgets(line, sizeof line, p) ? std::atof(line) : 0;
  ::pclose(p);
  return secs;
}

fs::path tempDir() {
  std::string tmpl = (fs::temp_directory_path() / "ipfs-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// Puts and gets of the blocks in the flat-file store at `dir`, in seconds; `keep` false removes
// them after (untimed).
double flatfsPass(ds::Datastore& ff, const std::vector<Block>& blocks, bool keep) {
  auto start = Clock::now();
  for (auto& b : blocks) (void)ff.put(blockKey(b.cid().hash(), "/"), b.data());
  for (auto& b : blocks) benchmark::DoNotOptimize(ff.get(blockKey(b.cid().hash(), "/")));
  double t = std::chrono::duration<double>(Clock::now() - start).count();
  if (!keep)
    for (auto& b : blocks) (void)ff.remove(blockKey(b.cid().hash(), "/"));
  return t;
}

double plainPass(const fs::path& dir, const std::vector<Block>& blocks, bool keep) {
  auto start = Clock::now();
  for (size_t i = 0; i < blocks.size(); ++i) {
    int fd = ::open((dir / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    (void)::write(fd, blocks[i].data().data(), blocks[i].data().size());
    ::fsync(fd);
    ::close(fd);
  }
  std::vector<uint8_t> in(kBlock);
  for (size_t i = 0; i < blocks.size(); ++i) {
    int fd = ::open((dir / std::to_string(i)).c_str(), O_RDONLY);
    benchmark::DoNotOptimize(::read(fd, in.data(), in.size()));
    ::close(fd);
  }
  double t = std::chrono::duration<double>(Clock::now() - start).count();
  if (!keep)
    for (size_t i = 0; i < blocks.size(); ++i) ::unlink((dir / std::to_string(i)).c_str());
  return t;
}

// Both sides are timed warm, as the agent's long-lived repository runs: a first pass writes,
// reads and removes the same blocks (so the store's shard directories are there, as in a store
// that has held a few thousand blocks), and is shown apart as "warm_up_ms". Each run times both
// sides one after the other, alternating which goes first, so that both meet the same disk;
// the plain files' median goes to gSeconds["files"] (shown as "files_ms").
std::vector<double> gPlainTimes;
double flatfsPutGet() {
  auto blocks = makeBlocks(kFileBytes / kBlock);
  auto flatDir = tempDir();
  auto plainDir = tempDir();
  auto ff = ds::openFlatfs(flatDir, std::string(ds::kNextToLast2), true).value();
  gWarmUp = flatfsPass(*ff, blocks, false);
  (void)plainPass(plainDir, blocks, false);
  double t = 0, plain = 0;
  if (gPlainTimes.size() % 2 == 0) {
    t = flatfsPass(*ff, blocks, true);
    plain = plainPass(plainDir, blocks, true);
  } else {
    plain = plainPass(plainDir, blocks, true);
    t = flatfsPass(*ff, blocks, true);
  }
  gPlainTimes.push_back(plain);
  auto sorted = gPlainTimes;
  std::sort(sorted.begin(), sorted.end());
  gSeconds["files"] = sorted[sorted.size() / 2];
  fs::remove_all(flatDir);
  fs::remove_all(plainDir);
  return t;
}

void run(benchmark::State& state, const std::string& name, double (*fn)(), size_t bytes = gBytes) {
  std::vector<double> times;
  for (auto _ : state) {
    gUsage.reset();
    gWarmUp = 0;
    double t = fn();
    times.push_back(t);
    state.SetIterationTime(t);
    // The counters are those of the last run.
    if (gUsage) {
      state.counters["page_faults"] = gUsage->faults;
      state.counters["cpu_s"] = gUsage->cpu;
      state.counters["context_switches"] = gUsage->switches;
    }
    if (gWarmUp > 0) state.counters["warm_up_ms"] = gWarmUp * 1e3;
    if (name == "flatfs") state.counters["files_ms"] = gSeconds["files"] * 1e3;
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) gSeconds[name] = times[times.size() / 2];
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

}  // namespace

int main(int argc, char** argv) {
  base::keepLargeBuffersMapped();  // blocks and messages come and go as in the agent
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--bytes=", 8) == 0) gBytes = std::stoull(argv[i] + 8);
    else args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RegisterBenchmark("fetch/one_node", [](benchmark::State& s) { run(s, "one", [] { return fetchFrom(1); }); })
      ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("fetch/four_nodes", [](benchmark::State& s) { run(s, "four", [] { return fetchFrom(4); }); })
      ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("fetch/raw_tcp", [](benchmark::State& s) { run(s, "tcp", rawTcp); })
      ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("flatfs/put_get", [](benchmark::State& s) { run(s, "flatfs", flatfsPutGet, kFileBytes); })
      ->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  for (auto [holders, name] : {std::pair{1, "js_one"}, std::pair{4, "js_four"}}) {
    if (double t = jsFetch(holders); t > 0) {
      gSeconds[name] = t;
      std::printf("js peers: fetch from %d holder(s) %.3f s (%.0f MB/s)\n", holders, t, double(gBytes) / t / 1e6);
    }
  }
  auto ratio = [](const char* what, const std::string& a, const std::string& b) {
    if (gSeconds.count(a) && gSeconds.count(b) && gSeconds[b] > 0) std::printf("ratio: %s = %.2f\n", what, gSeconds[a] / gSeconds[b]);
    else if (b.starts_with("js")) std::printf("ratio: %s = n/a (node or tests/interop/node_modules missing)\n", what);
  };
  ratio("bitswap fetch from one node time / raw loopback TCP time", "one", "tcp");
  ratio("bitswap fetch from four nodes time / raw loopback TCP time", "four", "tcp");
  ratio("bitswap fetch from one node time / same between js peers", "one", "js_one");
  ratio("bitswap fetch from four nodes time / same between js peers", "four", "js_four");
  ratio("flatfs put+get time / plain file write+read time", "flatfs", "files");
  return 0;
}
