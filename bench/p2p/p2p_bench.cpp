// Throughput of our libp2p stack on loopback: one stream and 16 concurrent streams over
// pnet + Noise + yamux between two of our hosts, against raw TCP between two sockets and against
// the two ciphers of the stack (ChaCha20-Poly1305 then XSalsa20) on one core over the same bytes,
// and against two js-libp2p peers (tests/interop/bench-pair.mjs) when Node.js and the pinned
// packages are installed. Ends with the ratio lines of the three goals.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "lib/libp2p/core/blocking.h"
#include "lib/libp2p/host/host.h"
#include "lib/libp2p/noise/cipher.h"
#include "lib/libp2p/noise/noise.h"
#include "lib/libp2p/transport/tcp.h"
#include "lib/libp2p/pnet/pnet.h"

namespace {

using namespace p2p;
using namespace std::chrono_literals;

// Pushes the same kind of bulk data through a plain socket, through the ciphers alone and through
// two connected hosts, and relates the speeds to each other. Each benchmark stores bytes per
// second in a global, and main turns these into ratios once all have run. For the host runs, Pair
// owns the connection and runStreams starts one sending thread per stream. Every transfer ends
// with an answer from the receiver, so data still sitting in a buffer is not counted as delivered.
constexpr size_t kTransfer = 256u << 20;  // bytes per iteration, split over the streams
// Each stream's share must be a multiple of this, or the send loops would overshoot: 256 MiB over
// 16 streams is 16 MiB, or 16 writes.
constexpr size_t kChunk = 1u << 20;       // bytes per blocking write

// In bytes per second; 0 means not measured, which the ratios in main test for before dividing.
double rawTcp = 0, ciphers = 0, oneStream = 0, sixteenStreams = 0, jsPair = 0;

void BM_RawTcp(benchmark::State& state) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io), b(io);
  // Connecting before accepting works on one thread because the kernel completes the handshake for
  // a listening socket and queues the connection.
  a.connect(acc.local_endpoint());
  acc.accept(b);
  Bytes buf(kChunk, 7);
  double total = 0, secs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // Reading needs its own thread: the writes block once the socket buffers are full, and nothing
    // else would drain them.
    std::thread reader([&] {
      Bytes in(kChunk);
      size_t got = 0;
      while (got < kTransfer) got += b.read_some(asio::buffer(in));
    });
    for (size_t sent = 0; sent < kTransfer; sent += kChunk) asio::write(a, asio::buffer(buf));
    // The clock stops when the reader has everything, not when the last write returns, since that
    // write may leave bytes in the socket buffers.
    reader.join();
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    total += kTransfer;
  }
  state.SetBytesProcessed(int64_t(total));
  rawTcp = total / secs;
}

void BM_TwoCiphersOneCore(benchmark::State& state) {
  noise::CipherState c;
  c.initializeKey(noise::Key32{});
  Psk psk{};
  XSalsa20Stream x(psk, {});
  // The output has room for the authentication tag, and the second cipher runs over ciphertext and
  // tag together.
  Bytes plain(noise::kMaxPlaintext, 1), out(noise::kMaxPlaintext + noise::kTagSize);
  double total = 0, secs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // A quarter of the usual transfer, 64 MiB per iteration; the result is a rate, so it still
    // compares with the others.
    for (size_t done = 0; done < kTransfer / 4; done += plain.size()) {
      c.encrypt({}, plain, out.data());
      x.xorInPlace(out);
    }
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    total += double(kTransfer / 4);
  }
  state.SetBytesProcessed(int64_t(total));
  ciphers = total / secs;
}

// Two hosts in one process joined by a single connection, with a as the sender and b as the sink.
// The constructor throws if they cannot connect, so a finished Pair is ready for send.
struct Pair {
  std::shared_ptr<Host> a, b;
  Pair() {
    Psk psk{};
    psk[3] = 1;
    // Both hosts share the machine, so each gets half its threads, but at least 2: 16 gives 8,
    // while 2 or an unknown count of 0 gives 2.
    int threads = std::max(2, int(std::thread::hardware_concurrency() / 2));
    HostOptions ob;
    // Both sides need the same pre-shared key, otherwise the private network layer cannot make
    // sense of the other's bytes.
    ob.psk = psk;
    ob.threads = threads;
    // Only b gets the larger window, because the bulk data flows towards it and a yamux receiver's
    // window limits what the sender may have under way.
    ob.yamux.receiveWindow = 4u << 20;
    ob.yamux.maxOutbox = 4u << 20;
    ob.listenAddrs = {*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
    b = *Host::create(ob);
    HostOptions oa;
    oa.psk = psk;
    oa.threads = threads;
    oa.yamux.maxOutbox = 4u << 20;
    a = *Host::create(oa);
    // The sink reads to the end and answers one byte.
    b->setStreamHandler("/bench/sink/1", [](std::shared_ptr<Stream> s) -> Task<void> {
      Bytes buf(256 * 1024);
      for (;;) {
        auto n = co_await s->readSome(buf);
        if (!n) break;
      }
      // Sent only after the read loop has ended, which makes this byte the sign that the sink is
      // done with the stream.
      Bytes one = {1};
      co_await s->write(one);
      co_await s->closeWrite();
    });
    base::CancelScope scope(base::Context::background(), 10s);
    if (!a->connect(scope.ctx, b->id(), b->addrs())) throw std::runtime_error("connect failed");
  }
  ~Pair() {
    a->close();
    b->close();
  }
  // Sends the bytes on a new stream and waits for the sink's answer. Closing the write side is
  // what ends the sink's read loop; without it both ends would wait until the 120 s scope ran out.
  // That one limit covers everything from opening to answer.
  void send(size_t bytes) {
    base::CancelScope scope(base::Context::background(), 120s);
    auto s = a->newStream(scope.ctx, b->id(), {"/bench/sink/1"});
    if (!s) throw std::runtime_error(s.error().text());
    Bytes chunk(kChunk, 3);
    for (size_t sent = 0; sent < bytes; sent += kChunk) {
      if (!(*s)->write(scope.ctx, chunk)) throw std::runtime_error("write failed");
    }
    (void)(*s)->closeWrite(scope.ctx);
    Bytes ack(1);
    if (!(*s)->readFull(scope.ctx, ack)) throw std::runtime_error("no answer");
  }
};

void runStreams(benchmark::State& state, int streams, double& result) {
  // Built outside the timed part, so handshakes are not measured; all iterations reuse the
  // connection and open only new streams.
  Pair pair;
  double total = 0, secs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    // The total stays at 256 MiB whatever the number of streams. The threads use pair by reference
    // and are joined before it goes away.
    for (int i = 0; i < streams; i++) ts.emplace_back([&] { pair.send(kTransfer / size_t(streams)); });
    for (auto& t : ts) t.join();
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    total += kTransfer;
  }
  state.SetBytesProcessed(int64_t(total));
  // Total bytes over total time, so slow iterations weigh by their length: 768 MiB in 1.5 s is
  // about 537 MB/s.
  result = total / secs;
}

void BM_OneStream(benchmark::State& state) { runStreams(state, 1, oneStream); }
void BM_SixteenStreams(benchmark::State& state) { runStreams(state, 16, sixteenStreams); }

// Two js-libp2p peers in one Node.js process; the script prints bytes per second.
void measureJsPair() {
  std::string dir = std::string(TOLM_SOURCE_DIR) + "/tests/interop";
  // Without node_modules the chain stops at the test and prints nothing, so fgets fails and jsPair
  // stays 0. Text that is not a number also gives 0.
  std::string cmd = "cd " + dir + " && test -d node_modules && node bench-pair.mjs 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return;
  char line[256] = {};
  if (fgets(line, sizeof line, p)) jsPair = std::atof(line);
  pclose(p);
}

}  // namespace

// A fixed count makes the library run each function once, for three iterations, instead of
// searching for a count. Real time is needed because much of the work happens on other threads,
// which the calling thread's CPU time would miss.
BENCHMARK(BM_RawTcp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TwoCiphersOneCore)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_OneStream)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SixteenStreams)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  measureJsPair();
  // Decimal megabytes, not the MiB in which the transfer sizes are defined.
  auto mb = [](double v) { return v / 1e6; };
  std::printf("raw TCP %.0f MB/s, two ciphers on one core %.0f MB/s, one stream %.0f MB/s, 16 streams %.0f MB/s, js pair %.0f MB/s\n",
              mb(rawTcp), mb(ciphers), mb(oneStream), mb(sixteenStreams), mb(jsPair));
  // A stream passes through both the socket and the ciphers, so the slower of the two is the
  // reference: with 3000 and 800 MB/s, a stream of 600 MB/s scores 0.75.
  double ref = std::min(rawTcp, ciphers);
  std::printf("ratio: one stream / min(raw TCP, two ciphers on one core) = %.2f\n", ref > 0 ? oneStream / ref : 0);
  // Why the 16-stream ratio stays below 1: all streams of a peer share its one connection, and
  // that connection's work runs on its one strand.
  std::printf("note: the 16 streams share one connection; its bytes pass in order through one Noise cipher state and one XSalsa20 "
              "stream per direction, all on the connection's strand, so the connection is bound by one core per side and the "
              "16-stream ratio measures how close multiplexed streams come to that one-core bound (1 would be reached only with "
              "the connection's cipher work spread over threads)\n");
  std::printf("ratio: 16 streams / two ciphers on one core = %.2f\n", ciphers > 0 ? sixteenStreams / ciphers : 0);
  if (jsPair > 0) {
    std::printf("ratio: one stream ours / js-libp2p pair = %.2f\n", oneStream / jsPair);
  } else {
    std::printf("ratio: one stream ours / js-libp2p pair = n/a (node or tests/interop/node_modules missing)\n");
  }
  return 0;
}
