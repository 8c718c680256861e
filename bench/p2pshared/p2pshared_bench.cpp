// Cost of the control plane's resource watcher on the host's hot path: every connection, stream
// and memory event of the resource manager passes through ConsumeEvent, under the watcher's lock.
// Measured: ConsumeEvent alone (a stream event on a peer scope, with few and with a thousand known
// peers), and the rate of stream open-close between two of our hosts on loopback (one
// connection; each stream negotiates the upload protocol, is half-closed by us and ended by the
// peer) with a watcher reporting on both managers against the same without reporters, and the
// watchers' own time per open-close on the hosts' threads. Ends with the ratio line of the goal.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <vector>

#include "lib/libp2p/host/host.h"
#include "src/contentnode/shared/resource_watcher.h"
#include "src/contentnode/shared/state.h"

namespace {

using namespace std::chrono_literals;
using tolm::p2p::shared::ResourceWatcher;

const std::string kProtocol = "/tolmnet/upload/1.0.0";

::p2p::rcmgr::TraceEvt streamEvent(std::string scope, int64_t dir, int64_t total) {
  ::p2p::rcmgr::TraceEvt e;
  e.type = dir > 0 ? "add_stream" : "remove_stream";
  e.name = std::move(scope);
  e.deltaOut = dir;
  e.streamsOut = total;
  return e;
}

void consumeEvents(benchmark::State& state, int peers) {
  ResourceWatcher w;
  for (int i = 0; i < peers; i++) w.ConsumeEvent(streamEvent("peer:QmPeer" + std::to_string(i), 1, 1));
  auto add = streamEvent("peer:QmPeer" + std::to_string(peers / 2), 1, 2);
  auto remove = streamEvent("peer:QmPeer" + std::to_string(peers / 2), -1, 1);
  for (auto _ : state) {
    w.ConsumeEvent(add);
    w.ConsumeEvent(remove);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 2);
}
void BM_ConsumeEventFewPeers(benchmark::State& state) { consumeEvents(state, 4); }
void BM_ConsumeEventThousandPeers(benchmark::State& state) { consumeEvents(state, 1000); }

// Reads to the end, then ends its side.
::p2p::Task<void> drain(std::shared_ptr<::p2p::Stream> s) {
  ::p2p::Bytes buf(256);
  for (;;) {
    auto n = co_await s->readSome(buf);
    if (!n) break;
  }
  co_await s->closeWrite();
}

using Reporters = std::vector<std::shared_ptr<::p2p::rcmgr::TraceReporter>>;

// A watcher that also sums the time its events take.
class TimedWatcher final : public ::p2p::rcmgr::TraceReporter {
 public:
  void consumeEvent(const ::p2p::rcmgr::TraceEvt& e) override {
    auto start = std::chrono::steady_clock::now();
    watcher_.ConsumeEvent(e);
    nanos_ += (std::chrono::steady_clock::now() - start).count();
    events_++;
  }
  int64_t nanos() const { return nanos_; }
  int64_t events() const { return events_; }

 private:
  ResourceWatcher watcher_;
  std::atomic<int64_t> nanos_{0}, events_{0};
};

struct Pair {
  std::shared_ptr<::p2p::Host> client, server;

  // With `report`, the client's manager reports to the control plane's watcher and the
  // server's to a watcher of its own.
  explicit Pair(bool report)
      : Pair(report ? Reporters{tolm::p2p::shared::ControlPlaneTraceReporter()} : Reporters{},
             report ? Reporters{std::make_shared<ResourceWatcher>()} : Reporters{}) {}
  Pair(Reporters clientReporters, Reporters serverReporters) {
    auto make = [](std::vector<std::shared_ptr<::p2p::rcmgr::TraceReporter>> reporters, bool listen) {
      ::p2p::HostOptions o;
      if (listen) o.listenAddrs = {*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
      o.resourceManager = std::make_shared<::p2p::rcmgr::ResourceManager>(
          ::p2p::rcmgr::ResourceManager::Options{::p2p::rcmgr::infiniteLimits(), std::move(reporters)});
      auto h = ::p2p::Host::create(std::move(o));
      if (!h) throw std::runtime_error(h.error().text());
      return *h;
    };
    server = make(serverReporters, true);
    client = make(clientReporters, false);
    server->setStreamHandler(kProtocol, drain);
    base::CancelScope scope(base::Context::background(), 10s);
    if (!client->connect(scope.ctx, server->id(), server->addrs())) throw std::runtime_error("connect failed");
  }
  ~Pair() {
    client->close();
    server->close();
  }

  void openClose() {
    base::CancelScope scope(base::Context::background(), 10s);
    auto s = client->newStream(scope.ctx, server->id(), {kProtocol});
    if (!s) throw std::runtime_error(s.error().text());
    ::p2p::Bytes one = {1}, rest(1);
    if (!(*s)->write(scope.ctx, one)) throw std::runtime_error("write failed");
    if (!(*s)->closeWrite(scope.ctx)) throw std::runtime_error("close failed");
    if ((*s)->read(scope.ctx, rest)) throw std::runtime_error("the peer did not end the stream");
  }

  // Open-close per second over `n` streams.
  double rate(int n) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++) openClose();
    return n / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

void BM_StreamOpenClose(benchmark::State& state) {
  Pair pair(state.range(0) != 0);
  for (auto _ : state) pair.openClose();
  state.SetItemsProcessed(int64_t(state.iterations()));
}

}  // namespace

BENCHMARK(BM_ConsumeEventFewPeers);
BENCHMARK(BM_ConsumeEventThousandPeers);
BENCHMARK(BM_StreamOpenClose)->Arg(0)->Arg(1)->ArgName("reporting")->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The two kinds of pair take turns stream by stream, so that the load of the machine at any
  // moment weighs on both alike; fresh pairs every round, so that neither kind keeps a luckier
  // placement of its hosts' threads for the whole run. Each rate is total streams over total time.
  constexpr int kRounds = 31, kStreams = 300, kWarmUp = 50;
  using Clock = std::chrono::steady_clock;
  Clock::duration withTime{}, withoutTime{};
  std::vector<double> roundRatios;
  for (int r = 0; r < kRounds; r++) {
    // Made in alternating order: the pair made first runs measurably slower on a busy machine.
    std::optional<Pair> withPair, withoutPair;
    if (r % 2) {
      withPair.emplace(true);
      withoutPair.emplace(false);
    } else {
      withoutPair.emplace(false);
      withPair.emplace(true);
    }
    Pair& with = *withPair;
    Pair& without = *withoutPair;
    for (int i = 0; i < kWarmUp; i++) {
      with.openClose();
      without.openClose();
    }
    Clock::duration roundWith{}, roundWithout{};
    for (int i = 0; i < kStreams; i++) {
      for (bool reporting : {i % 2 == 0, i % 2 != 0}) {
        auto start = Clock::now();
        (reporting ? with : without).openClose();
        (reporting ? roundWith : roundWithout) += Clock::now() - start;
      }
    }
    withTime += roundWith;
    withoutTime += roundWithout;
    roundRatios.push_back(std::chrono::duration<double>(roundWithout) / std::chrono::duration<double>(roundWith));
  }
  // The goal's figure is the median of the rounds' ratios: a round whose pair drew an unlucky
  // placement of its threads weighs no more than any other.
  std::sort(roundRatios.begin(), roundRatios.end());
  const double ratio = roundRatios[roundRatios.size() / 2];
  const double total = double(kRounds) * kStreams;
  const double a = total / std::chrono::duration<double>(withTime).count();
  const double b = total / std::chrono::duration<double>(withoutTime).count();

  // What the watcher itself costs: its time per open-close, on both sides, in the host's threads.
  auto clientTimed = std::make_shared<TimedWatcher>(), serverTimed = std::make_shared<TimedWatcher>();
  double perOpMicros = 0;
  {
    Pair timed(Reporters{clientTimed}, Reporters{serverTimed});
    for (int i = 0; i < kWarmUp; i++) timed.openClose();
    const int64_t n0 = clientTimed->nanos() + serverTimed->nanos(), e0 = clientTimed->events() + serverTimed->events();
    constexpr int kTimed = 2000;
    perOpMicros = 1e6 / timed.rate(kTimed);
    const double consumeMicros = double(clientTimed->nanos() + serverTimed->nanos() - n0) / 1e3 / kTimed;
    const double events = double(clientTimed->events() + serverTimed->events() - e0) / kTimed;
    std::printf("ConsumeEvent per open-close: %.1f events, %.2f us of %.0f us (%.1f%%)\n", events, consumeMicros,
                perOpMicros, 100 * consumeMicros / perOpMicros);
  }
  auto count = tolm::p2p::shared::ControlPlaneResourceWatcher.RetrieveTolmnetUploadOutboundStreams();
  std::printf("stream open-close: %.0f/s with ConsumeEvent reporting, %.0f/s without (%d rounds of %d streams each, "
              "taking turns; rounds' ratios from %.3f to %.3f); open upload streams the watcher counts at the end: %lld\n",
              a, b, kRounds, kStreams, roundRatios.front(), roundRatios.back(),
              static_cast<long long>(count.value_or(-1)));
  std::printf("ratio: stream open-close with ConsumeEvent reporting / without = %.3f\n", ratio);
  return 0;
}
