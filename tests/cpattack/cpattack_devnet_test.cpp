// A local network of agents (4 super and 2 storage nodes on 127.0.0.1) under the attacks of
// hostile peers with fresh identities on other loopback addresses (attackers.h), checked from an
// honest peer on 127.0.0.1: idle and junk upload streams, frame headers without payload, idle
// storage RPC calls, upload streams trickling tiny frames from several addresses, proxy frames
// naming silent destinations, relay stop streams never written and stalled streams of the other
// protocols each leave room for honest frames and calls, hold no memory or threads to speak of,
// and are closed within seconds.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "lib/base/random.h"
#include "lib/ipfs/blockstore/blockstore.h"
#include "lib/libp2p/ping/ping.h"
#include "lib/p2prpc/host/host.h"
#include "src/p2p/upload/frames.h"
#include "src/p2p/upload/sender.h"
#include "src/p2p/upload/stream.h"
#include "tests/cpattack/attackers.h"
#include "tests/devnet/devnet.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace upload = tolm::p2p::upload;

constexpr std::string_view kNodeReadyLine = "StorageStatus is READY, ";

// A sanitized agent keeps up to 256 MiB of freed memory in quarantine: resident growth under
// attack counts it too.
#if defined(__SANITIZE_ADDRESS__)
constexpr int64_t kQuarantineKiB = 256 * 1024;
#else
constexpr int64_t kQuarantineKiB = 0;
#endif

struct Block {
  upload::CidDesc desc;
  std::vector<uint8_t> bytes;
};

Block randomBlock(size_t size) {
  Block b;
  b.bytes = base::randomBytes(size);
  b.desc.Cid = ipfs::Block::raw(b.bytes).cid().toString();
  b.desc.Version = 1;
  b.desc.Size = int64_t(size);
  b.desc.Type = "Shard";
  return b;
}

// An honest peer on 127.0.0.1.
struct Honest {
  std::shared_ptr<p2p::Host> host;
  Honest() {
    p2p::HostOptions o;
    o.listenAddrs = {*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
    host = *p2p::Host::create(std::move(o));
  }
  ~Honest() { host->close(); }
  mf::PeerId connect(const devnet::Node& n) {
    auto addr = *mf::Multiaddr::parse(n.controlPlaneAddr);
    auto split = mf::splitPeerId(addr);
    base::CancelScope scope(base::Context::background(), 20s);
    EXPECT_TRUE(host->connect(scope.ctx, *split.peer, {split.transport}));
    return *split.peer;
  }
  // Sends one frame on a new upload stream; the acknowledgement, or the failure.
  base::Result<upload::Ack> frame(const devnet::Node& n, const std::vector<uint8_t>& frame, std::chrono::seconds within) {
    const mf::PeerId peer = connect(n);
    auto s = upload::OpenUploadStream(host, peer, 5s);
    if (!s) return std::unexpected(s.error());
    base::CancelScope scope(base::Context::background(), within);
    if (auto w = (*s)->write(scope.ctx, frame); !w) return std::unexpected(w.error());
    upload::BufferedReader r(**s);
    auto a = upload::readAck(scope.ctx, r);
    (*s)->reset();
    return a;
  }
  base::Result<void> lookup(const devnet::Node& n, std::chrono::seconds within) {
    const mf::PeerId peer = connect(n);
    p2prpc::Client client(std::make_shared<p2prpc::HostStreamOpener>(host), "/tolm/storage/control");
    base::CancelScope scope(base::Context::background(), within);
    base::msgpack::Writer arg;
    arg.mapHeader(0);
    return client.call(scope.ctx, peer, "StorageService", "ReceiveTolmAgentMetrics", arg.bytes(), nullptr);
  }
};

class AttackedDevnet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    devnet::Options o;
    o.super = 4;
    o.storage = 2;
    o.agentBinary = TOLM_AGENT_BINARY;
    o.fakesBinary = TOLM_FAKES_BINARY;
    auto started = devnet::Devnet::start(std::move(o));
    if (!started) {
      setUpError = new std::string("devnet did not start: " + started.error().text());
      return;
    }
    net = started->release();
    if (auto ready = net->waitReady(8min); !ready) {
      setUpError = new std::string(ready.error().text());
    } else if (!devnet::Devnet::waitUntil(
                   [] {
                     for (const auto* n : net->nodesOf("storage")) {
                       if (!n->logContains(kNodeReadyLine)) return false;
                     }
                     return true;
                   },
                   5min)) {
      setUpError = new std::string("the storage nodes never became READY");
    }
  }
  static void TearDownTestSuite() {
    delete net;
    net = nullptr;
  }
  void SetUp() override {
    if (setUpError) GTEST_SKIP() << *setUpError;
    ASSERT_TRUE(net);
  }
  const devnet::Node& storage(int i) const { return *net->nodesOf("storage").at(size_t(i)); }
  const devnet::Node& super(int i) const { return *net->nodesOf("super").at(size_t(i)); }

  static inline devnet::Devnet* net = nullptr;
  static inline std::string* setUpError = nullptr;
};

// Sixteen identities keeping 16 idle upload streams each, and more sending 4 bytes of an unknown
// command now and then: honest pin frames are still taken, the node's threads stay bounded, and the
// node closes the idle and junk streams within seconds.
TEST_F(AttackedDevnet, IdleAndJunkUploadStreamsLeaveRoomForHonestFrames) {
  const pid_t pid = storage(0).pid();
  const int threadsBefore = cpattack::threadsOf(pid);
  auto idle = cpattack::Attack::start(cpattack::Kind::IdleUpload, "127.0.0.2", storage(0).controlPlaneAddr, 16, 16);
  ASSERT_TRUE(idle) << idle.error().text();
  auto junk = cpattack::Attack::start(cpattack::Kind::JunkUpload, "127.0.0.3", storage(0).controlPlaneAddr, 4, 16);
  ASSERT_TRUE(junk) << junk.error().text();
  ASSERT_TRUE(devnet::Devnet::waitUntil([&] { return (*idle)->counts().opened >= 64; }, 60s));
  Honest honest;
  for (int i = 0; i < 3; i++) {
    auto b = randomBlock(256 * 1024);
    auto a = honest.frame(storage(0), upload::pinFrame(b.desc, b.bytes), 20s);
    ASSERT_TRUE(a) << "honest frame " << i << ": " << a.error().text();
    EXPECT_TRUE(a->accepted);
  }
  const int threadsDuring = cpattack::threadsOf(pid);
  EXPECT_LT(threadsDuring - threadsBefore, 120) << "threads went from " << threadsBefore << " to " << threadsDuring;
  // Idle streams are closed at the first-frame deadline and junk ends its stream at once.
  EXPECT_TRUE(devnet::Devnet::waitUntil([&] { return (*idle)->counts().ended >= 16 && (*junk)->counts().ended >= 16; }, 60s))
      << "idle streams ended: " << (*idle)->counts().ended << ", junk streams ended: " << (*junk)->counts().ended;
  (*idle)->stop();
  (*junk)->stop();
}

// Frame headers declaring 64 MiB, and nothing after them, from 4 identities with 2 streams each:
// an honest 1 MiB frame is answered at once.
TEST_F(AttackedDevnet, FrameHeadersAloneBlockNoFrame) {
  const pid_t pid = storage(1).pid();
  const int64_t before = cpattack::rssKiB(pid);
  auto headers = cpattack::Attack::start(cpattack::Kind::HeaderOnly, "127.0.0.2", storage(1).controlPlaneAddr, 4, 2);
  ASSERT_TRUE(headers) << headers.error().text();
  ASSERT_TRUE(devnet::Devnet::waitUntil([&] { return (*headers)->counts().opened >= 8; }, 60s));
  std::this_thread::sleep_for(1s);
  Honest honest;
  auto b = randomBlock(1 << 20);
  const auto start = std::chrono::steady_clock::now();
  auto a = honest.frame(storage(1), upload::pinFrame(b.desc, b.bytes), 30s);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_TRUE(a->accepted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the honest frame waited for the headers' room";
  EXPECT_LT(cpattack::rssKiB(pid) - before, 100 * 1024 + kQuarantineKiB);
  (*headers)->stop();
}

// Sixty-four identities on four addresses keeping 16 upload streams each, every stream resending
// one tiny valid pin frame every 20 s, hold all the room a node has for strangers: honest frames
// from another address still get streams (the busiest address gives back a stream that carries
// no data at a useful rate), and the attackers' streams cost the node no more threads than the
// streams it reads.
TEST_F(AttackedDevnet, TricklingUploadStreamsGiveTheirRoomBackToHonestFrames) {
  const pid_t pid = storage(0).pid();
  const int threadsBefore = cpattack::threadsOf(pid);
  std::vector<std::unique_ptr<cpattack::Attack>> attacks;
  for (const char* ip : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    auto a = cpattack::Attack::start(cpattack::Kind::TricklePins, ip, storage(0).controlPlaneAddr, 16, 16);
    ASSERT_TRUE(a) << a.error().text();
    attacks.push_back(std::move(*a));
  }
  auto held = [&] {
    size_t n = 0;
    for (const auto& a : attacks) n += a->counts().held;
    return n;
  };
  auto closed = [&] {
    size_t n = 0;
    for (const auto& a : attacks) n += a->counts().ended + a->counts().refused;
    return n;
  };
  // All the room is taken once the node turns streams away while the attackers hold most of it.
  ASSERT_TRUE(devnet::Devnet::waitUntil([&] { return held() >= 200 && closed() >= 64; }, 120s))
      << "held " << held() << ", turned away " << closed();
  Honest honest;
  for (int i = 0; i < 3; i++) {
    auto b = randomBlock(1 << 20);
    const auto start = std::chrono::steady_clock::now();
    auto a = honest.frame(storage(0), upload::pinFrame(b.desc, b.bytes), 20s);
    ASSERT_TRUE(a) << "honest frame " << i << ": " << a.error().text();
    EXPECT_TRUE(a->accepted);
    std::printf("honest frame %d answered in %.0f ms while the attackers held %zu streams\n", i,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(), held());
  }
  const int threadsDuring = cpattack::threadsOf(pid);
  std::printf("threads of the node: %d before, %d under attack\n", threadsBefore, threadsDuring);
  EXPECT_LT(threadsDuring - threadsBefore, 300) << "threads went from " << threadsBefore << " to " << threadsDuring;
  for (auto& a : attacks) a->stop();
}

// Forty identities on one address opening 64 relay stop streams each and never writing them: the
// node holds no thread for a waiting stream, refuses the address's streams beyond its bound, and
// an honest peer on another address is served.
TEST_F(AttackedDevnet, WaitingStreamsOfOneAddressHoldNoThreads) {
  const pid_t pid = storage(1).pid();
  const int threadsBefore = cpattack::threadsOf(pid);
  auto stops = cpattack::Attack::start(cpattack::Kind::IdleStop, "127.0.0.2", storage(1).controlPlaneAddr, 40, 64);
  ASSERT_TRUE(stops) << stops.error().text();
  // 2,560 streams asked for, at most 1,024 held from one address.
  ASSERT_TRUE(devnet::Devnet::waitUntil([&] { return (*stops)->counts().opened >= 1000 && (*stops)->counts().refused >= 100; }, 120s))
      << "opened " << (*stops)->counts().opened << ", refused " << (*stops)->counts().refused;
  int threadsPeak = 0;
  for (int i = 0; i < 10; i++) {
    threadsPeak = std::max(threadsPeak, cpattack::threadsOf(pid));
    EXPECT_LE((*stops)->counts().held, 1024u + 64u);
    std::this_thread::sleep_for(500ms);
  }
  std::printf("stop streams opened %zu, refused %zu, held %zu; threads of the node: %d before, %d at the peak\n",
              (*stops)->counts().opened, (*stops)->counts().refused, (*stops)->counts().held, threadsBefore, threadsPeak);
  EXPECT_LT(threadsPeak - threadsBefore, 100) << "threads went from " << threadsBefore << " to " << threadsPeak;
  Honest honest;
  auto b = randomBlock(256 * 1024);
  auto a = honest.frame(storage(1), upload::pinFrame(b.desc, b.bytes), 20s);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_TRUE(a->accepted);
  (*stops)->stop();
}

// Two probes on one address sending 32 tiny proxy frames at a time, naming 8 silent destinations
// on another address: honest proxy frames are still taken (forwards are bounded per source and
// per destination address too), and a silent destination's slot comes back within seconds.
TEST_F(AttackedDevnet, SilentDestinationsOfOneAddressLeaveForwardSlots) {
  auto forwards = cpattack::Attack::silentForwards("127.0.0.2", "127.0.0.3", storage(1).controlPlaneAddr, 2, 8, 32, 20);
  ASSERT_TRUE(forwards) << forwards.error().text();
  ASSERT_TRUE(devnet::Devnet::waitUntil([&] { return (*forwards)->accepted() >= 8; }, 60s))
      << "accepted: " << (*forwards)->accepted();
  Honest honest;
  const auto destination = *mf::PeerId::parse(storage(0).controlPlanePeerId);
  for (int i = 0; i < 3; i++) {
    auto b = randomBlock(64 * 1024);
    auto a = honest.frame(storage(1), upload::proxyFrame(b.desc, b.bytes, destination), 30s);
    ASSERT_TRUE(a) << "honest proxy frame " << i << ": " << a.error().text();
    EXPECT_TRUE(a->accepted) << "honest proxy frame " << i << " was refused";
  }
  // Slots of silent destinations come back within their few seconds: the probes' later rounds
  // are taken again.
  const size_t taken = (*forwards)->accepted();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(devnet::Devnet::waitUntil([&] { return (*forwards)->accepted() >= taken + 8; }, 60s))
      << "no forward slot came back: " << (*forwards)->accepted() - taken;
  std::printf("probes' proxy frames taken: %zu, 8 more within %.1f s\n", taken,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  (*forwards)->stop();
}

// Four identities keeping 64 idle storage RPC calls each against a super node: lookups are still
// answered, and the idle calls end within seconds.
TEST_F(AttackedDevnet, IdleRpcCallsLeaveRoomForLookups) {
  auto calls = cpattack::Attack::start(cpattack::Kind::IdleRpc, "127.0.0.2", super(0).controlPlaneAddr, 4, 64);
  ASSERT_TRUE(calls) << calls.error().text();
  auto more = cpattack::Attack::start(cpattack::Kind::IdleRpc, "127.0.0.3", super(0).controlPlaneAddr, 4, 64);
  ASSERT_TRUE(more) << more.error().text();
  ASSERT_TRUE(devnet::Devnet::waitUntil([&] { return (*calls)->counts().opened + (*more)->counts().opened >= 64; }, 60s));
  Honest honest;
  for (int i = 0; i < 3; i++) {
    auto r = honest.lookup(super(0), 20s);
    EXPECT_TRUE(r) << "lookup " << i << ": " << r.error().text();
  }
  EXPECT_TRUE(devnet::Devnet::waitUntil([&] { return (*calls)->counts().ended >= 32; }, 60s))
      << "idle calls ended: " << (*calls)->counts().ended;
  (*calls)->stop();
  (*more)->stop();
}

// Proxy frames of 4 MiB from 2 identities naming 8 destinations that take their streams and never
// read them: an honest proxy frame is still taken and reaches its destination, the node's memory
// stays bounded, and the forwards end once their destinations prove silent.
TEST_F(AttackedDevnet, SilentDestinationsHoldNeitherForwardsNorMemory) {
  const pid_t pid = storage(0).pid();
  const int64_t before = cpattack::rssKiB(pid);
  auto forwards = cpattack::Attack::silentForwards("127.0.0.2", "127.0.0.4", storage(0).controlPlaneAddr, 2, 8, 16, 4 << 20);
  ASSERT_TRUE(forwards) << forwards.error().text();
  ASSERT_TRUE(devnet::Devnet::waitUntil([&] { return (*forwards)->accepted() >= 16; }, 90s))
      << "accepted: " << (*forwards)->accepted();
  int64_t peak = 0;
  Honest honest;
  auto b = randomBlock(64 * 1024);
  const auto destination = *mf::PeerId::parse(storage(1).controlPlanePeerId);
  for (int i = 0; i < 20; i++) {
    peak = std::max(peak, cpattack::rssKiB(pid) - before);
    std::this_thread::sleep_for(500ms);
  }
  auto a = honest.frame(storage(0), upload::proxyFrame(b.desc, b.bytes, destination), 30s);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_TRUE(a->accepted) << "the honest proxy frame was refused";
  // The forwards hold at most 2 x 32 MiB of the attackers' blocks (and nothing once they end).
  EXPECT_LT(peak, 200 * 1024 + kQuarantineKiB) << "resident memory grew by " << peak / 1024 << " MiB";
  // The forwards end within their silence deadlines: the attackers' next rounds are taken again.
  const size_t taken = (*forwards)->accepted();
  EXPECT_TRUE(devnet::Devnet::waitUntil([&] { return (*forwards)->accepted() >= taken + 16; }, 120s))
      << "no forward slot came back: " << (*forwards)->accepted() - taken;
  (*forwards)->stop();
}

// A thousand stalled ping streams from two identities: most are refused, the rest closed, the
// node's memory stays flat and an honest ping is answered.
TEST_F(AttackedDevnet, StalledStreamsOfOtherProtocolsAreBounded) {
  const pid_t pid = storage(1).pid();
  const int64_t before = cpattack::rssKiB(pid);
  auto pings = cpattack::Attack::start(cpattack::Kind::StalledPing, "127.0.0.2", storage(1).controlPlaneAddr, 2, 500);
  ASSERT_TRUE(pings) << pings.error().text();
  ASSERT_TRUE(devnet::Devnet::waitUntil([&] { return (*pings)->counts().refused + (*pings)->counts().ended >= 500; }, 120s));
  // Two a peer are held. The attackers open a new stream as soon as they see one reset, so at
  // any moment some more are on their way to being reset: the count seen from their side drops
  // to a few only now and then, never while the node holds them all.
  cpattack::Counts c;
  EXPECT_TRUE(devnet::Devnet::waitUntil(
      [&] {
        c = (*pings)->counts();
        return c.opened - c.ended <= 100u;
      },
      30s))
      << "stalled ping streams held: " << c.opened - c.ended;
  EXPECT_LT(cpattack::rssKiB(pid) - before, 64 * 1024 + kQuarantineKiB);
  Honest honest;
  p2p::ping::Service ping(honest.host);
  const mf::PeerId peer = honest.connect(storage(1));
  base::CancelScope scope(base::Context::background(), 10s);
  EXPECT_TRUE(ping.ping(scope.ctx, peer));
  (*pings)->stop();
}

}  // namespace
