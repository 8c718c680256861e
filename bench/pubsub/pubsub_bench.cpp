// Pub-sub and RPC on loopback between our hosts: messages per second and delivery latency
// through a 20-node GossipSub mesh, and RPC calls per second on one connection against bare
// stream round trips (open a stream, write, read the answer) on the same connection. The same
// mesh of js-libp2p nodes is not measured here. Ends with the ratio lines.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <cstdio>
#include <thread>

#include "lib/p2prpc/host/host.h"
#include "lib/pubsub/net/network.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Filled by the benchmarks and printed by main after they end. Each holds the figure of the last
// iteration, and stays 0 if a filter skips its benchmark.
double meshRate = 0, meshLatencyMs = 0, rpcRate = 0, streamRate = 0;

// Port 0 lets the system choose a free port, so that many hosts can listen in one process; the
// address to dial is therefore read back from listenAddrs.
std::shared_ptr<p2p::Host> makeHost() {
  p2p::HostOptions o;
  o.listenAddrs = {*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  o.threads = 1;
  return *p2p::Host::create(std::move(o));
}

// The steady clock is comparable across threads of one process, so a reader may subtract a time
// that the publisher took.
int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Node 0 publishes and the other 19 nodes read, each on a thread of its own. Setup and teardown
// lie outside the measured loop.
void BM_Mesh20(benchmark::State& state) {
  constexpr int kNodes = 20, kMessages = 500;
  struct Node {
    std::shared_ptr<p2p::Host> host;
    std::shared_ptr<pubsub::Router> router;
    std::unique_ptr<pubsub::HostNetwork> net;
    std::shared_ptr<pubsub::Topic> topic;
    std::unique_ptr<pubsub::Subscription> sub;
  };
  std::vector<Node> nodes(kNodes);
  pubsub::Options opts;
  // Well above the 500 messages of an iteration, so a slow reader's whole backlog fits.
  opts.subscriptionQueue = 4096;
  for (auto& n : nodes) {
    n.host = makeHost();
    n.router = pubsub::Router::create(n.host->key(), opts);
    n.net = *pubsub::HostNetwork::attach(n.host, n.router, {.outboundQueue = 4096});
    n.topic = *n.router->join("bench");
    n.sub = *n.topic->subscribe();
  }
  // Every node dials the nodes 1 and 5 places ahead on a ring: node 18 dials 19 and 3. No pair is
  // dialled twice, so the 40 connections give each node four neighbours, and the step of 1 alone
  // already links all of them.
  for (int i = 0; i < kNodes; ++i)
    for (int d : {1, 5}) {
      auto& to = nodes[(i + d) % kNodes];
      (void)nodes[i].host->connect(base::Context::background(), to.host->id(), to.host->listenAddrs());
    }
  base::Context::background().waitFor(3s);  // meshes form over a few heartbeats
  std::atomic<int64_t> received{0}, latencySum{0};
  for (auto _ : state) {
    received = 0;
    latencySum = 0;
    std::vector<std::thread> readers;
    for (int i = 1; i < kNodes; ++i)
      readers.emplace_back([&, i] {
        // One deadline for all the messages of this reader, not for each. Without it a single lost
        // message would keep the join below waiting for ever; with it the loss shows as a long run
        // and a delivered share below 1.
        base::CancelScope scope(base::Context::background(), 30s);
        for (int k = 0; k < kMessages; ++k) {
          auto m = nodes[i].sub->next(scope.ctx);
          if (!m) return;
          int64_t sent = 0;
          // The first 8 bytes carry the sending time; memcpy avoids any demand on the buffer's
          // alignment.
          std::memcpy(&sent, m->data.data(), sizeof sent);
          latencySum += nowNs() - sent;
          ++received;
        }
      });
    auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < kMessages; ++k) {
      Bytes data(64);
      int64_t t = nowNs();
      std::memcpy(data.data(), &t, sizeof t);
      (void)nodes[0].topic->publish(base::Context::background(), data);
      // Ten pauses of 5 ms per iteration, the last after message 500. They count in the measured
      // time, so the rate cannot exceed 500 / 0.05 s = 10000 messages per second.
      if (k % 50 == 49) std::this_thread::sleep_for(5ms);
    }
    // The clock stops when the slowest reader is done, not when the last message is published.
    for (auto& r : readers) r.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The average per reading node: with all 9500 deliveries, 9500 / 19 = 500 messages over the
    // elapsed seconds.
    meshRate = double(received) / (kNodes - 1) / secs;
    meshLatencyMs = received ? double(latencySum) / double(received) / 1e6 : 0;
  }
  state.counters["msgs_per_s"] = meshRate;
  state.counters["latency_ms"] = meshLatencyMs;
  state.counters["delivered"] = double(received) / (kNodes - 1) / kMessages;
  // Teardown goes in passes over all nodes, so that every host is closed before the first network
  // adapter is destroyed.
  for (auto& n : nodes) n.sub.reset();
  for (auto& n : nodes) n.host->close();
  for (auto& n : nodes) n.net.reset();
}

// Host b serves both the RPC service and the bare echo, and a dials it once, so either benchmark
// runs over the same kind of connection. The destructor closes the hosts before the server.
struct Pair {
  std::shared_ptr<p2p::Host> a = makeHost(), b = makeHost();
  p2prpc::Server server;
  Pair() {
    (void)server.registerService("Bench", {{"Echo", [](const base::Context&, const p2prpc::CallInfo&, std::span<const uint8_t> arg,
                                                         base::msgpack::Writer& reply) -> base::Result<void> {
                                              // The argument is already encoded msgpack, so its
                                              // bytes go back as they are.
                                              reply.raw(arg);
                                              return {};
                                            }}});
    p2prpc::serveOn(*b, "/bench/rpc", server);
    b->setStreamHandler("/bench/echo", [](std::shared_ptr<p2p::Stream> s) -> p2p::Task<void> {
      // Answers a single read of at most 256 bytes, so a request has to be small enough to arrive
      // in one piece.
      Bytes buf(256);
      auto n = co_await s->readSome(buf);
      if (n) (void)co_await s->write(std::span(buf).first(*n));
      (void)co_await s->closeWrite();
    });
    (void)a->connect(base::Context::background(), b->id(), b->listenAddrs());
  }
  ~Pair() {
    a->close();
    b->close();
    server.close();
  }
};

constexpr int kCalls = 2000;

void BM_RpcCalls(benchmark::State& state) {
  Pair p;
  p2prpc::Client client(std::make_shared<p2prpc::HostStreamOpener>(p.a), "/bench/rpc");
  base::msgpack::Writer w;
  // 16 bytes of binary become 18 in msgpack, two of them the header; the bare stream benchmark
  // sends 18 bytes to match.
  w.bin(Bytes(16, 1));
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      Bytes reply;
      if (!client.call(base::Context::background(), p.b->id(), "Bench", "Echo", w.bytes(), &reply)) state.SkipWithError("call failed");
    }
    rpcRate = kCalls / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["calls_per_s"] = rpcRate;
}

void BM_StreamRoundTrips(benchmark::State& state) {
  Pair p;
  Bytes msg(18, 1), buf(64);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      // A new stream for every round trip, so the cost of opening and negotiating it is part of
      // the figure.
      auto s = p.a->newStream(base::Context::background(), p.b->id(), {"/bench/echo"});
      if (!s) {
        state.SkipWithError("stream failed");
        break;
      }
      (void)(*s)->write(base::Context::background(), msg);
      (void)(*s)->read(base::Context::background(), buf);
      (*s)->reset();
    }
    streamRate = kCalls / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["round_trips_per_s"] = streamRate;
}

// A fixed iteration count keeps the library from calling the function again to find one, which
// would build the whole mesh anew each time.
BENCHMARK(BM_Mesh20)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RpcCalls)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_StreamRoundTrips)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("mesh of 20: %.0f messages/s, %.2f ms mean delivery latency\n", meshRate, meshLatencyMs);
  std::printf("ratio: mesh of 20 ours / js-libp2p mesh = n/a (js mesh not measured)\n");
  // The guard covers a run whose filter left out the bare streams. 6000 calls against 8000 round
  // trips per second print 0.75.
  std::printf("ratio: rpc calls / bare stream round trips = %.2f\n", streamRate > 0 ? rpcRate / streamRate : 0);
  return 0;
}
