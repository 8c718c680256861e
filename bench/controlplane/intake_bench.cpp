// Block intake end to end: 4 MiB shards sent as pin frames over one upload stream into a real
// agent (a lone super node of a local network, READY on its own) until every shard is pinned in
// its content node, against the two costs the road cannot avoid, each measured alone in the same
// run: the same bytes over one libp2p stream between two hosts on loopback, and a synced
// flat-file write of twice the bytes (a received block is written once on arrival and once more
// when pinned).
//
// Prints each round's figures and, at the end,
//   ratio: intake_to_pinned / slower_reference = <median of the rounds>
// where each round's ratio is the slower reference's time over the intake's time (goal >= 0.7).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "lib/base/random.h"
#include "lib/ipfs/blockstore/blockstore.h"
#include "lib/libp2p/host/host.h"
#include "lib/multiformats/multibase.h"
#include "lib/p2prpc/host/host.h"
#include "src/p2p/upload/frames.h"
#include "src/p2p/upload/sender.h"
#include "src/p2p/upload/stream.h"
#include "tests/devnet/devnet.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kShardSize = 4 << 20;
constexpr int kShards = 24;
constexpr int kRounds = 5;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::shared_ptr<p2p::Host> makeHost() {
  p2p::HostOptions o;
  o.listenAddrs = {*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  auto h = p2p::Host::create(std::move(o));
  if (!h) throw std::runtime_error(h.error().text());
  return *h;
}

struct Shard {
  tolm::p2p::upload::CidDesc desc;
  std::vector<uint8_t> bytes;
  std::string pinName;  // the flat file of the block in the /pin area
};

std::vector<Shard> makeShards() {
  std::vector<Shard> out;
  for (int i = 0; i < kShards; i++) {
    Shard s;
    s.bytes = base::randomBytes(kShardSize);
    auto b = ipfs::Block::raw(s.bytes);
    s.desc.Cid = b.cid().toString();
    s.desc.Version = 1;
    s.desc.Size = int64_t(kShardSize);
    s.desc.Type = "Shard";
    s.pinName = mf::base32Encode(b.cid().hash().bytes(), true) + ".data";
    out.push_back(std::move(s));
  }
  return out;
}

size_t pinnedCount(const std::string& blocksDir, const std::vector<Shard>& shards) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(blocksDir, ec)) names.insert(e.path().filename().string());
  size_t n = 0;
  for (const auto& s : shards) n += names.contains(s.pinName);
  return n;
}

// Pin frames into the agent, acknowledgements read alongside, until every shard is pinned.
double intakeSeconds(const std::shared_ptr<p2p::Host>& host, const mf::PeerId& agent, const std::string& blocksDir) {
  auto shards = makeShards();
  std::vector<std::vector<uint8_t>> frames;
  for (const auto& s : shards) frames.push_back(tolm::p2p::upload::pinFrame(s.desc, s.bytes));
  auto stream = tolm::p2p::upload::OpenUploadStream(host, agent, 10s);
  if (!stream) throw std::runtime_error("upload stream: " + stream.error().text());
  base::CancelScope scope(base::Context::background(), 10min);
  const auto start = Clock::now();
  std::atomic<int> accepted{0};
  std::jthread acks([&] {
    tolm::p2p::upload::BufferedReader r(**stream);
    for (int i = 0; i < kShards; i++) {
      auto a = tolm::p2p::upload::readAck(scope.ctx, r);
      if (!a) throw std::runtime_error("acknowledgement: " + a.error().text());
      if (a->accepted) accepted++;
    }
  });
  for (const auto& f : frames) {
    if (auto w = (*stream)->write(scope.ctx, f); !w) throw std::runtime_error("write: " + w.error().text());
  }
  acks.join();
  if (accepted != kShards) throw std::runtime_error("the agent refused " + std::to_string(kShards - accepted) + " shards");

  while (pinnedCount(blocksDir, shards) < shards.size()) {
    if (Clock::now() - start > 10min) throw std::runtime_error("the shards were not pinned within 10 minutes");
    std::this_thread::sleep_for(2ms);
  }
  const double t = seconds(Clock::now() - start);
  (*stream)->reset();
  return t;
}

// The same bytes over one stream between two hosts on loopback.
double streamSeconds() {
  auto a = makeHost(), b = makeHost();
  const std::string proto = "/tolm/bench/sink/1.0.0";
  std::atomic<size_t> received{0};
  b->setStreamHandler(proto, [&](std::shared_ptr<p2p::Stream> s) -> p2p::Task<void> {
    std::vector<uint8_t> buf(1 << 20);
    for (;;) {
      auto n = co_await s->readSome(buf);
      if (!n) break;
      received += *n;
    }
    co_await s->closeWrite();
  });
  base::CancelScope scope(base::Context::background(), 10min);
  if (auto c = a->connect(scope.ctx, b->id(), b->listenAddrs()); !c) throw std::runtime_error(c.error().text());
  auto s = a->newStream(scope.ctx, b->id(), {proto});
  if (!s) throw std::runtime_error(s.error().text());
  auto shards = makeShards();
  const size_t total = size_t(kShards) * kShardSize;
  const auto start = Clock::now();
  for (const auto& sh : shards) {
    if (auto w = (*s)->write(scope.ctx, sh.bytes); !w) throw std::runtime_error(w.error().text());
  }
  while (received.load() < total) std::this_thread::sleep_for(100us);
  const double t = seconds(Clock::now() - start);
  (*s)->reset();
  a->close();
  b->close();
  return t;
}

// Twice the bytes written as synced files of shard size.
double fileSeconds(const std::string& dir) {
  auto shards = makeShards();
  fs::create_directories(dir);
  const auto start = Clock::now();
  for (int copy = 0; copy < 2; copy++) {
    for (size_t i = 0; i < shards.size(); i++) {
      const std::string path = dir + "/" + std::to_string(copy) + "-" + std::to_string(i);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) throw std::runtime_error("open " + path);
      size_t done = 0;
      while (done < kShardSize) {
        ssize_t n = ::write(fd, shards[i].bytes.data() + done, kShardSize - done);
        if (n <= 0) throw std::runtime_error("write " + path);
        done += size_t(n);
      }
      ::fdatasync(fd);
      ::close(fd);
    }
  }
  const double t = seconds(Clock::now() - start);
  fs::remove_all(dir);
  return t;
}

}  // namespace

int main() {
  try {
    devnet::Options o;
    o.super = 1;
    o.storage = 0;
    o.agentBinary = TOLM_AGENT_BINARY;
    o.fakesBinary = TOLM_FAKES_BINARY;
    auto net = devnet::Devnet::start(std::move(o));
    if (!net) throw std::runtime_error("devnet: " + net.error().text());
    if (auto r = (*net)->waitReady(5min); !r) throw std::runtime_error(r.error().text());
    const devnet::Node& node = *(*net)->nodes().at(0);
    // Blocks are taken once the node-wide status is READY, which follows the planes'.
    if (!devnet::Devnet::waitUntil([&] { return node.logContains("StorageStatus is READY, "); }, 5min)) {
      throw std::runtime_error("the node never became READY");
    }
    const std::string blocksDir = node.home + "/.tolm/storage/ipfs/blocks";
    auto host = makeHost();
    auto agentAddr = *mf::Multiaddr::parse(node.controlPlaneAddr);
    auto split = mf::splitPeerId(agentAddr);
    base::CancelScope scope(base::Context::background(), 60s);
    if (auto c = host->connect(scope.ctx, *split.peer, {split.transport}); !c) throw std::runtime_error(c.error().text());
    // A warm-up round so that the first figures are not the agent's first allocations.
    (void)intakeSeconds(host, *split.peer, blocksDir);

    const double mib = double(kShards) * double(kShardSize) / double(1 << 20);
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; round++) {
      const double intake = intakeSeconds(host, *split.peer, blocksDir);
      const double stream = streamSeconds();
      const double files = fileSeconds((*net)->baseDir() + "/bench-files");
      const double slower = std::max(stream, files);
      ratios.push_back(slower / intake);
      std::printf("round %d: intake to pinned %.3f s (%.1f MiB/s), one stream %.3f s (%.1f MiB/s), "
                  "synced files x2 %.3f s (%.1f MiB/s): %.2f\n",
                  round, intake, mib / intake, stream, mib / stream, files, mib / files, ratios.back());
    }
    host->close();
    (*net)->stop();
    std::sort(ratios.begin(), ratios.end());
    std::printf("ratios from %.2f to %.2f\n", ratios.front(), ratios.back());
    std::printf("ratio: intake_to_pinned / slower_reference = %.2f\n", ratios[ratios.size() / 2]);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "intake_bench: %s\n", e.what());
    return 1;
  }
}
