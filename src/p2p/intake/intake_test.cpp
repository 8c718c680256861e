// Block intake on a temporary intake directory with an in-memory content node: the refusals in
// their order, what an accepted block leaves on disk and in the reference store, the pin queue
// and its workers, the start-up re-queue, proxying to a destination over an in-process RPC
// network, heal requests and the block methods of the RPC service.
#include "src/p2p/intake/intake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/base/testing/files.h"
#include "lib/base/testing/logs.h"
#include "src/p2p/intake/methods.h"
#include "src/p2p/intake/testing.h"
#include "src/p2p/storage/testing.h"

namespace tolm::p2p::intake {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::FakeIpfs;
using testsupport::rawBlock;
namespace fs = std::filesystem;

// Polls `pred` every 5 ms on the calling thread. The condition is tested before the first sleep,
// so one that already holds costs no delay. A false result means the time ran out, so callers wrap
// it in ASSERT_TRUE. `pred` must take whatever locks its data needs.
template <typename P>
bool waitUntil(P pred, std::chrono::milliseconds timeout = 20s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Names are sorted because directory iteration has no defined order. The error code is dropped, so
// a directory that does not exist reads as an empty one; an "is empty" check alone does not show
// that the directory was made.
std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The content id is derived from `text`, so calling this again with the same text yields the same
// id; tests use that to find a block's file later. The type is "Shard", which Heal does not
// record, and without `mptr` and `hash` the block registers no back pointer.
PinReqArgs pinRequest(std::string_view text, std::string mptr = "", std::string hash = "") {
  auto [cid, bytes] = rawBlock(text);
  PinReqArgs r;
  r.CidDesc.Cid = cid;
  r.CidDesc.Size = int64_t(bytes.size());
  r.CidDesc.Type = "Shard";
  r.CidDesc.MPTR = std::move(mptr);
  r.CidDesc.HashCID = std::move(hash);
  r.Block = bytes;
  return r;
}

// Each test gets its own directory and in-memory content node, and the rest of the agent is
// replaced by hooks that read and record here. Pin workers call hooks from their own threads,
// hence `mu`. The hooks capture `this`, so an intake must not outlive the fixture.
struct IntakeFixture : ::testing::Test {
  base::testing::TempDir tmp;
  std::shared_ptr<FakeIpfs> ipfs = std::make_shared<FakeIpfs>();
  std::mutex mu;
  std::string status = "READY";            // guarded by mu
  bool canPin = true;                      // guarded by mu
  std::vector<int64_t> asked;              // guarded by mu: sizes asked of the space check
  std::vector<int64_t> reported;           // guarded by mu: sizes reported as pinned
  std::vector<std::string> registered;     // guarded by mu: "cid mptr hash"
  bool registrationFails = false;          // guarded by mu
  std::map<std::string, std::string> kv;   // guarded by mu: "bucket/key" to value

  // The content node is installed globally rather than passed in the options, so TearDown has to
  // take it out again or the next test would start with this one's blocks.
  void SetUp() override { contentnode::installIpfsService(ipfs); }
  void TearDown() override { contentnode::installIpfsService(nullptr); }

  void setStatus(std::string s) {
    std::lock_guard l(mu);
    status = std::move(s);
  }

  // With the default of 0 workers nothing takes from the queue or deletes files, so a test can
  // assert exact queue lengths and directory contents. Tests that need pinning pass a worker
  // count.
  IntakeOptions options(int workers = 0) {
    IntakeOptions o;
    o.dir = (tmp / "tmpStorageBs").string();
    o.pinWorkers = workers;
    o.storageStatus = [this] {
      std::lock_guard l(mu);
      return status;
    };
    // The size is recorded before the answer, so `asked` also holds the sizes of blocks that were
    // then refused for lack of space.
    o.userCanPin = [this](int64_t n) {
      std::lock_guard l(mu);
      asked.push_back(n);
      return canPin;
    };
    o.reportPinned = [this](const base::Context&, int64_t n) {
      std::lock_guard l(mu);
      reported.push_back(n);
      return true;
    };
    o.registerBackPointer = [this](const std::string& c, const std::string& m,
                                   const std::string& h) -> base::Result<database::RegisterResult> {
      std::lock_guard l(mu);
      // A failure returns before anything is recorded, so `registered` lists successful
      // registrations alone.
      if (registrationFails) return base::fail("database is locked");
      registered.push_back(c + " " + m + " " + h);
      // Each registration counts as a new content id, but just the first one in a test as a new
      // back pointer, since `registered` has size 1 right after the first push.
      return database::RegisterResult{.cidIsNew = true, .backPointerIsNew = registered.size() == 1};
    };
    o.kvPut = [this](std::string_view b, std::string_view k, std::string_view v) {
      std::lock_guard l(mu);
      kv[std::string(b) + "/" + std::string(k)] = v;
      return base::ok();
    };
    return o;
  }
  fs::path dir() const { return tmp / "tmpStorageBs"; }
};

TEST_F(IntakeFixture, RefusesInOrderAndWritesNothing) {
  // No workers run, so the queue length and the directory show exactly what putBlock itself left
  // behind.
  BlockIntake intake(options());
  ASSERT_TRUE(intake.start());
  struct Case {
    std::string name;
    std::function<void()> arrange;
    PinReqArgs request;
    std::string error;
  };
  auto forged = pinRequest("shard bytes");
  // Flipping one bit of the last byte is enough: the id still decodes and the size is unchanged,
  // so the hash comparison is what must catch it.
  forged.Block.back() ^= 1;
  auto pathLike = pinRequest("x");
  pathLike.CidDesc.Cid = "../../etc/passwd";
  auto unknownHash = pinRequest("x");
  // This id is well formed and decodes, but its multihash names a function the intake cannot
  // compute. Such a block must get the mismatch refusal, not pass unchecked.
  unknownHash.CidDesc.Cid = mf::Cid::v1(0x55, *mf::Multihash::fromDigest(0x13, std::vector<uint8_t>(64, 1))).toString();
  const Case cases[] = {
      {"limited connectivity", [&] { setStatus("READY_LIMITED"); }, pinRequest("a"), "environment is not ready yet"},
      {"not ready, also without space", [&] {
         // Both conditions are broken at once and the status error is expected, which pins the
         // order: status is checked before space.
         setStatus("STARTING");
         canPin = false;
       }, pinRequest("a"), "environment is not ready yet"},
      {"no space", [&] { canPin = false; }, pinRequest("a"), "no more available space - all contributed space is occupied"},
      {"forged bytes", [] {}, forged, "block bytes do not match content id " + forged.CidDesc.Cid},
      {"a hash we cannot compute", [] {}, unknownHash, "block bytes do not match content id"},
      {"path-like id", [] {}, pathLike, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases change the shared status and space answer, so both are reset first; otherwise the
    // "READY_LIMITED" of the first case would decide the ones after it.
    setStatus("READY");
    canPin = true;
    c.arrange();
    auto r = intake.putBlock(false, c.request);
    ASSERT_FALSE(r);
    // An empty `error` accepts any refusal text. The path-like id uses this: what matters there is
    // that the block is refused and nothing is written or queued.
    if (!c.error.empty()) {
      EXPECT_THAT(r.error().text(), HasSubstr(c.error));
    }
    EXPECT_TRUE(filesIn(dir()).empty());
    EXPECT_EQ(intake.queue().Length(), 0u);
  }
  EXPECT_FALSE(fs::exists(tmp / "etc"));
  // An intake that raised the content node's operation count and returned early on a refusal
  // without lowering it would leave this above 0.
  EXPECT_EQ(ipfs->GetCurrentBlockStoreIoOperationCount(), 0) << "every intake gave its operation count back";
}

TEST_F(IntakeFixture, AcceptedBlockIsOnDiskQueuedAndRegistered) {
  BlockIntake intake(options());
  ASSERT_TRUE(intake.start());
  struct stat st {};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto r = pinRequest("first block", "mptr-1", "hash-1");
  // The block has 11 bytes. If the declared 3 were used, a sender could understate a block and
  // slip past the space check; `asked.back()` below must therefore be 11.
  r.CidDesc.Size = 3;  // declared smaller than the bytes: the space check uses the bytes
  ASSERT_TRUE(intake.putBlock(true, r));
  const fs::path file = dir() / r.CidDesc.Cid;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(base::testing::readFile(file), "first block");
  EXPECT_EQ(filesIn(dir()), std::vector<std::string>{r.CidDesc.Cid}) << "no temporary file is left";
  EXPECT_EQ(intake.queue().Length(), 1u);
  EXPECT_EQ(asked.back(), int64_t(r.Block.size()));
  EXPECT_EQ(registered, std::vector<std::string>{r.CidDesc.Cid + " mptr-1 hash-1"});
  EXPECT_EQ(intake.gcStats().MonitoredCIDs, 1);
  EXPECT_EQ(intake.gcStats().MonitoredBackPointers, 1);

  // The same block again before it is pinned: success, nothing new.
  ASSERT_TRUE(intake.putBlock(false, r));
  // The first copy is still on disk and queued because no worker runs. The repeat must not queue
  // the id twice, nor register or count its back pointer again.
  EXPECT_EQ(intake.queue().Length(), 1u);
  EXPECT_EQ(registered.size(), 1u);

  // Without MPTR or HashCID: stored, not registered; a failing registration does not refuse.
  ASSERT_TRUE(intake.putBlock(false, pinRequest("no pointer", "mptr-2", "")));
  EXPECT_EQ(registered.size(), 1u);
  // From here the registration hook returns an error. The block is already stored and queued by
  // then, so the intake still succeeds and just the statistics stay as they were.
  registrationFails = true;
  ASSERT_TRUE(intake.putBlock(false, pinRequest("registration fails", "m", "h")));
  // Three distinct blocks are waiting: the first one, the one without a HashCID and the one whose
  // registration failed. The repeat added nothing.
  EXPECT_EQ(intake.queue().Length(), 3u);
  EXPECT_EQ(toString(intake.gcStats()), "{MonitoredCIDs:1 MonitoredBackPointers:1 FreedCIDs:0}");

  // A version-0 id names its file by its canonical text.
  auto bytes = std::vector<uint8_t>{'v', '0'};
  auto v0 = *mf::Cid::v0(mf::Multihash::sha2_256(bytes));
  PinReqArgs old;
  old.CidDesc.Cid = v0.toString();
  old.Block = bytes;
  ASSERT_TRUE(intake.putBlock(false, old));
  EXPECT_TRUE(fs::exists(dir() / v0.toString()));
}

TEST_F(IntakeFixture, RefusesAt8000QueuedWhileReQueuesWait) {
  BlockIntake intake(options());
  ASSERT_TRUE(intake.start());
  // Made-up ids go straight into the queue, which does not apply the refusal limit and needs no
  // files. That leaves room for exactly one putBlock: at 7999 waiting it is taken, at 8000 the
  // next is refused.
  for (int i = 0; i < 7999; i++) ASSERT_TRUE(intake.queue().EnqueueCid(base::Context::background(), "x" + std::to_string(i)));
  ASSERT_TRUE(intake.putBlock(false, pinRequest("the 8000th"))) << "refused below 8000 queued";
  auto r = intake.putBlock(false, pinRequest("one too many"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "putBlock: too many cids to pin already ignoring cid " + pinRequest("one too many").CidDesc.Cid);
  EXPECT_FALSE(fs::exists(dir() / pinRequest("one too many").CidDesc.Cid));

  // A re-queue ignores the refusal and waits while the queue is full (8192).
  for (int i = 8000; i < 8192; i++) ASSERT_TRUE(intake.queue().EnqueueCid(base::Context::background(), "x" + std::to_string(i)));
  // Set by the thread below once its enqueue returns. It is atomic because the test reads it while
  // that thread may still be waiting.
  std::atomic<bool> queued{false};
  std::jthread requeue([&] { queued = intake.queue().EnqueueCid(base::Context::background(), "requeued"); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(queued.load()) << "an enqueue into a full queue did not wait";
  // Taking the oldest entry frees one place, which lets the waiting enqueue finish; the join would
  // hang if it did not.
  EXPECT_EQ(intake.queue().DequeueCid(base::Context::background()).first, "x0");
  requeue.join();
  EXPECT_TRUE(queued.load());
  // The queue is full again: 7999 + 1 + 192 = 8192, less the one taken, plus the re-queued one.
  // The enqueue count is 8193 because the refused block never reached the queue.
  EXPECT_EQ(intake.queue().Length(), 8192u);
  EXPECT_EQ(intake.queue().EnqueueCount(), 8193u);
  EXPECT_EQ(intake.queue().DequeueCount(), 1u);
  // The queue is full and nobody takes from it, so the end of this 20 ms context is the one thing
  // that can release the enqueue.
  base::CancelScope done(base::Context::background(), 20ms);
  EXPECT_FALSE(intake.queue().EnqueueCid(done.ctx, "given up")) << "a waiting enqueue ends with its context";
}

TEST_F(IntakeFixture, WorkersPinAndEmptyTheDirectory) {
  // The workers are started while the node is not ready, so this also shows that they pick up work
  // once the status changes.
  setStatus("STARTING");
  BlockIntake intake(options(4));
  ASSERT_TRUE(intake.start());
  setStatus("READY");
  std::vector<PinReqArgs> blocks;
  for (int i = 0; i < 10; i++) blocks.push_back(pinRequest("block number " + std::to_string(i)));
  for (auto& b : blocks) ASSERT_TRUE(intake.putBlock(false, b));
  // Both conditions are awaited together because a worker deletes the file after pinning, so the
  // tenth block can be in "/pin" while its file still exists.
  ASSERT_TRUE(waitUntil([&] { return ipfs->count(contentnode::kPinLocation) == 10 && filesIn(dir()).empty(); }))
      << "pinned " << ipfs->count(contentnode::kPinLocation) << ", left " << filesIn(dir()).size();
  for (auto& b : blocks) EXPECT_TRUE(ipfs->has(contentnode::kPinLocation, b.CidDesc.Cid));
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard l(mu);
    return reported.size() == 10;
  }));
  // Workers finish in no fixed order, but all ten texts are 14 bytes long, so the first reported
  // size is the same whichever block came first.
  EXPECT_EQ(reported[0], int64_t(blocks[0].Block.size()));

  // Again after it was pinned: written, queued and pinned again, its size reported again.
  ASSERT_TRUE(intake.putBlock(false, blocks[0]));
  // The eleventh report shows that a block already pinned is not treated as a duplicate: that
  // applies while its intake file is still waiting.
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard l(mu);
    return reported.size() == 11 && filesIn(dir()).empty();
  }));
}

TEST_F(IntakeFixture, WorkersKeepWhatTheContentNodeRefusesAndDropWhatNeverMatches) {
  BlockIntake intake(options(2));
  ASSERT_TRUE(intake.start());
  {
    // The flag is changed under the content node's own lock because the workers are already
    // running and may be writing to it.
    std::lock_guard l(ipfs->mu);
    ipfs->refuseWrites = true;
  }
  auto kept = pinRequest("refused for now");
  ASSERT_TRUE(intake.putBlock(false, kept));
  // A file that was replaced on disk (bytes no longer match its name).
  auto replaced = pinRequest("to be replaced");
  // Refused writes keep this file from being pinned and deleted before the test has overwritten
  // it.
  ASSERT_TRUE(intake.putBlock(false, replaced));
  { std::ofstream(dir() / replaced.CidDesc.Cid, std::ios::trunc) << "other bytes"; }
  // The file must go even though the content node still refuses everything, so a mismatch is final
  // while a refused write is retried.
  ASSERT_TRUE(waitUntil([&] { return !fs::exists(dir() / replaced.CidDesc.Cid); })) << "a block that can never match stayed";
  EXPECT_TRUE(fs::exists(dir() / kept.CidDesc.Cid));
  {
    std::lock_guard l(ipfs->mu);
    ipfs->refuseWrites = false;
  }
  // No new putBlock is made here: the kept block is pinned because a worker tries it again after
  // the earlier refusals.
  ASSERT_TRUE(waitUntil([&] { return ipfs->has(contentnode::kPinLocation, kept.CidDesc.Cid) && filesIn(dir()).empty(); }));
}

TEST_F(IntakeFixture, StartUpQueuesLeftoversInNameOrder) {
  fs::create_directories(dir());
  auto a = pinRequest("aaa"), b = pinRequest("bbb"), c = pinRequest("ccc");
  // The files are created in the order c, a, b, so a queue filled in creation order would be
  // noticed.
  for (auto* r : {&c, &a, &b}) std::ofstream(dir() / r->CidDesc.Cid) << std::string(r->Block.begin(), r->Block.end());
  std::ofstream(dir() / ".tmp-half-written") << "partial";
  std::vector<std::string> want = {a.CidDesc.Cid, b.CidDesc.Cid, c.CidDesc.Cid};
  // The order expected is that of the content ids, which need not follow the order of the texts
  // they are made from.
  std::sort(want.begin(), want.end());

  BlockIntake intake(options());
  ASSERT_TRUE(intake.start());
  ASSERT_TRUE(waitUntil([&] { return intake.queue().Length() == 3; }));
  for (const auto& w : want) EXPECT_EQ(intake.queue().DequeueCid(base::Context::background()).first, w);
  EXPECT_FALSE(fs::exists(dir() / ".tmp-half-written"));
  EXPECT_EQ(filesIn(dir()), want);
  EXPECT_TRUE(registered.empty()) << "back pointers are not registered again";
}

TEST_F(IntakeFixture, RestartedNodePinsWhatWasLeft) {
  auto a = pinRequest("left over a"), b = pinRequest("left over b");
  {
    // With no workers this intake accepts both blocks and is destroyed at the end of the scope
    // with their files still on disk, as a stopped node would leave them.
    BlockIntake first(options());
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(first.putBlock(false, a));
    ASSERT_TRUE(first.putBlock(false, b));
  }
  setStatus("STARTING");
  BlockIntake second(options(2));
  ASSERT_TRUE(second.start());
  // Gives the two workers time to pin too early; without the pause the count of 0 below would
  // prove little.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ipfs->count(contentnode::kPinLocation), 0u) << "pinned while the node was not READY";
  setStatus("READY");
  ASSERT_TRUE(waitUntil([&] { return ipfs->count(contentnode::kPinLocation) == 2 && filesIn(dir()).empty(); }));
}

// A destination agent with "PutBlock" on its own intake, reachable over the in-process network.
struct ProxyFixture : IntakeFixture {
  std::shared_ptr<storage::testsupport::PipeNetwork> net = std::make_shared<storage::testsupport::PipeNetwork>();
  mf::PeerId proxy = storage::testsupport::peerOf(1), destination = storage::testsupport::peerOf(2);
  p2prpc::Server destinationServer;
  std::mutex destMu;
  std::vector<std::string> destinationGot;  // guarded by destMu
  bool destinationRefuses = false;          // guarded by destMu

  void SetUp() override {
    // The base fixture goes first so that the content node is installed before anything here can
    // use it; TearDown undoes the steps in reverse.
    IntakeFixture::SetUp();
    std::map<std::string, p2prpc::Method> methods;
    methods["PutBlock"] = [this](const base::Context&, const p2prpc::CallInfo&, std::span<const uint8_t> arg,
                                 base::msgpack::Writer& reply) -> base::Result<void> {
      // The empty record is written before the outcome is known, so the reply is encoded on the
      // refusing path as well as the accepting one.
      storage::toMsgpack(reply, PinReqArgs{});
      auto r = storage::decodeRecord<PinReqArgs>(arg);
      std::lock_guard l(destMu);
      if (destinationRefuses) return base::fail("environment is not ready yet");
      destinationGot.push_back(r->CidDesc.Cid);
      return base::ok();
    };
    ASSERT_TRUE(destinationServer.registerService("StorageService", methods));
    net->add(destination, &destinationServer);
  }
  void TearDown() override {
    // The destination leaves the network before its server closes, so no new call is routed to a
    // server that is shutting down.
    net->remove(destination);
    destinationServer.close();
    IntakeFixture::TearDown();
  }
  PinProxyArgs proxyRequest(std::string_view text) { return {pinRequest(text), destination.bytes()}; }
};

TEST_F(ProxyFixture, ForwardsToTheDestination) {
  auto o = options();
  o.rpcClient = net->client(proxy);
  BlockIntake intake(std::move(o));
  auto p = proxyRequest("forward me");
  ASSERT_TRUE(intake.ProxyBlock(false, p));
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard l(destMu);
    return destinationGot.size() == 1;
  }));
  EXPECT_EQ(destinationGot[0], p.Req.CidDesc.Cid);
  // ProxyBlock returns before the forward is over, so the block's removal from "/proxy" and the
  // release of its slot have to be awaited.
  ASSERT_TRUE(waitUntil([&] { return !ipfs->has(contentnode::kProxyLocation, p.Req.CidDesc.Cid) && intake.activeForwards() == 0; }))
      << "the forwarded block stayed in /proxy";

  EXPECT_TRUE(filesIn(dir()).empty()) << "a proxied block is not written to the intake directory";
}

// A forward that fails (refused, or a destination nobody reaches) frees the block's space in
// /proxy; one naming this node itself, or a block that cannot be stored, is refused up front.
TEST_F(ProxyFixture, ForwardsThatCannotBeMadeLeaveNothing) {
  auto o = options();
  o.rpcClient = net->client(proxy);
  o.selfId = [this] { return proxy.toBase58(); };
  BlockIntake intake(std::move(o));
  {
    std::lock_guard l(destMu);
    destinationRefuses = true;
  }
  auto refused = proxyRequest("the destination refuses");
  auto unreachable = proxyRequest("nobody is there");
  // Nothing was added to the network for this peer, so its forward fails on the way to the
  // destination, whereas the other one reaches it and is refused there.
  unreachable.Destination = storage::testsupport::peerOf(99).bytes();
  for (const auto* p : {&refused, &unreachable}) {
    ASSERT_TRUE(intake.ProxyBlock(false, *p)) << "the intake does not wait for the forward";
  }
  ASSERT_TRUE(waitUntil([&] { return intake.activeForwards() == 0 && ipfs->count(contentnode::kProxyLocation) == 0; }))
      << "a failed forward left its block in /proxy";

  auto self = proxyRequest("to myself");
  self.Destination = proxy.bytes();
  auto r = intake.ProxyBlock(false, self);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the destination of the proxied block is this node");
  {
    std::lock_guard l(ipfs->mu);
    ipfs->refuseWrites = true;
  }
  r = intake.ProxyBlock(false, proxyRequest("cannot be stored"));
  ASSERT_FALSE(r) << "a block the node does not hold was acknowledged";
  EXPECT_EQ(r.error().text(), "the content node refuses writes");
  // The slot is taken for a block that then cannot be stored; it must be given back, or each
  // failed store would use up a forward for good.
  EXPECT_EQ(intake.activeForwards(), 0u);
  EXPECT_EQ(ipfs->count(contentnode::kProxyLocation), 0u);
}

TEST_F(ProxyFixture, RefusesBadProxyRequests) {
  auto o = options();
  o.rpcClient = net->client(proxy);
  // A limit of 0 makes the very first forward one too many, so the refusal can be tested without
  // keeping other forwards running.
  o.maxForwards = 0;
  BlockIntake busy(std::move(o));
  auto r = busy.ProxyBlock(false, proxyRequest("busy"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "too many blocks being forwarded");
  EXPECT_EQ(ipfs->count(contentnode::kProxyLocation), 0u);

  // This intake has no RPC client, which is fine because each request below must be refused before
  // any forward starts.
  BlockIntake intake(options());
  auto badDestination = proxyRequest("x");
  badDestination.Destination = {0x00};
  EXPECT_FALSE(intake.ProxyBlock(false, badDestination));
  auto forged = proxyRequest("y");
  forged.Req.Block[0] ^= 1;
  r = intake.ProxyBlock(false, forged);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("block bytes do not match content id"));
  setStatus("READY_LIMITED");
  r = intake.ProxyBlock(false, proxyRequest("z"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "environment is not ready yet");
  EXPECT_EQ(ipfs->count(contentnode::kProxyLocation), 0u);
}

// Forwards are bounded for each peer that asks for them, for each destination and in bytes: a
// peer naming destinations that take the call and never answer cannot take every forward, and a
// silent destination's forwards end at the answer deadline, their blocks leaving "/proxy".
TEST_F(ProxyFixture, ForwardsToSilentDestinationsAreBoundedAndEndSoon) {
  p2prpc::Server silentServer;
  std::atomic<int> held{0};
  std::map<std::string, p2prpc::Method> methods;
  methods["PutBlock"] = [&](const base::Context& ctx, const p2prpc::CallInfo&, std::span<const uint8_t>,
                            base::msgpack::Writer&) -> base::Result<void> {
    held++;
    // Takes the block but gives no answer for 30 s, far beyond the answer deadline set below, so
    // the caller has to end the forward by itself.
    ctx.waitFor(30s);
    return base::ok();
  };
  ASSERT_TRUE(silentServer.registerService("StorageService", methods));
  const mf::PeerId silent[] = {storage::testsupport::peerOf(60), storage::testsupport::peerOf(61),
                               storage::testsupport::peerOf(62)};
  for (const auto& p : silent) net->add(p, &silentServer);
  auto o = options();
  o.rpcClient = net->client(proxy);
  // The two limits differ so that each refusal below has one possible cause. The 500 ms deadline
  // leaves time to make all the calls while the earlier forwards still hold their slots.
  o.maxForwardsPerSource = 3;
  o.maxForwardsPerDestination = 2;
  o.forwardAnswerTimeout = 500ms;
  BlockIntake intake(std::move(o));
  const mf::PeerId a = storage::testsupport::peerOf(70), b = storage::testsupport::peerOf(71);
  int n = 0;
  // The counter gives each block its own text and so its own id, which keeps the forwards from
  // sharing one entry in "/proxy".
  auto to = [&](const mf::PeerId& dst, const mf::PeerId& from) {
    auto p = proxyRequest("block " + std::to_string(n++));
    p.Destination = dst.bytes();
    return intake.ProxyBlock(true, p, from);
  };
  // Peer `a` takes both slots of the first destination, so `b` is refused there. Then `a` takes
  // its third slot at the second destination and is refused at the third, where `b` still gets in:
  // 2 + 1 + 1 = 4 running forwards.
  ASSERT_TRUE(to(silent[0], a));
  ASSERT_TRUE(to(silent[0], a));
  auto r = to(silent[0], b);
  ASSERT_FALSE(r) << "a third forward to one destination";
  EXPECT_EQ(r.error().text(), "too many blocks being forwarded");
  ASSERT_TRUE(to(silent[1], a));
  EXPECT_FALSE(to(silent[2], a)) << "a fourth forward of one peer";
  EXPECT_TRUE(to(silent[2], b)) << "another peer's forward";
  EXPECT_EQ(intake.activeForwards(), 4u);
  // The destination proves silent: the forwards end well before their 60 s, freeing everything.
  ASSERT_TRUE(waitUntil([&] { return intake.activeForwards() == 0 && ipfs->count(contentnode::kProxyLocation) == 0; }))
      << intake.activeForwards() << " forwards still running";
  EXPECT_EQ(intake.forwardBytes(), 0u);
  // Both limits that this call touches were full before: three for `a` and two for this
  // destination.
  EXPECT_TRUE(to(silent[0], a)) << "the slots did not come back";
  for (const auto& p : silent) net->remove(p);
  // The forward started just above may still be running. close() stops it and waits, so it is over
  // before the server it talks to goes away.
  intake.close();
  silentServer.close();
}

// Identities cost nothing: forwards are bounded for each source address that asks for them and
// for the destinations at each address too, whatever peer ids either side uses.
TEST_F(ProxyFixture, ForwardsAreBoundedPerSourceAndDestinationAddress) {
  p2prpc::Server silentServer;
  std::map<std::string, p2prpc::Method> methods;
  methods["PutBlock"] = [](const base::Context& ctx, const p2prpc::CallInfo&, std::span<const uint8_t>,
                           base::msgpack::Writer&) -> base::Result<void> {
    ctx.waitFor(30s);
    return base::ok();
  };
  ASSERT_TRUE(silentServer.registerService("StorageService", methods));
  for (uint8_t d = 60; d < 64; d++) net->add(storage::testsupport::peerOf(d), &silentServer);
  auto o = options();
  o.rpcClient = net->client(proxy);
  // Both address limits are 2 while the per-peer limits keep their larger defaults, so a refusal
  // below can come from an address alone.
  o.maxForwardsPerSourceAddress = 2;
  o.maxForwardsPerDestinationAddress = 2;
  o.forwardAnswerTimeout = 500ms;
  // Destinations 60 and 61 are at one address, 62 at another, 63 at none known.
  o.destinationAddress = [](const mf::PeerId& p) -> std::string {
    if (p == storage::testsupport::peerOf(60) || p == storage::testsupport::peerOf(61)) return "192.0.2.3";
    if (p == storage::testsupport::peerOf(62)) return "192.0.2.4";
    return "";
  };
  BlockIntake intake(std::move(o));
  // `from` and `to` are the numbers given to peerOf, and `taken` is the expected result. The steps
  // depend on each other: each runs against the slots held by those before it.
  struct Step {
    uint8_t from;
    std::string fromAddress;
    uint8_t to;
    bool taken;
  };
  const Step steps[] = {
      {70, "192.0.2.1", 60, true},
      {71, "192.0.2.1", 62, true},
      {72, "192.0.2.1", 62, false},  // a third from one source address
      {72, "192.0.2.2", 61, true},
      {73, "192.0.2.2", 60, false},  // a third to the destinations of one address
      {73, "", 62, true},            // a source without an address counts by peer alone
      {74, "", 63, true},            // so does a destination
      {75, "", 62, false},           // the second address is full too
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(n);
    auto p = proxyRequest("block " + std::to_string(n++));
    p.Destination = storage::testsupport::peerOf(step.to).bytes();
    auto r = intake.ProxyBlock(true, p, storage::testsupport::peerOf(step.from), step.fromAddress);
    // The error text is added just for a refusal, since a successful result has no error to read.
    EXPECT_EQ(bool(r), step.taken) << (r ? "" : r.error().text());
  }
  // The silent destinations' slots come back at the answer deadline.
  ASSERT_TRUE(waitUntil([&] { return intake.activeForwards() == 0; })) << intake.activeForwards() << " forwards still running";
  auto p = proxyRequest("after");
  p.Destination = storage::testsupport::peerOf(60).bytes();
  // The same source address and destination address were full during the steps, so acceptance here
  // shows that the per-address counts went down with the forwards.
  EXPECT_TRUE(intake.ProxyBlock(true, p, storage::testsupport::peerOf(72), "192.0.2.1"));
  for (uint8_t d = 60; d < 64; d++) net->remove(storage::testsupport::peerOf(d));
  intake.close();
  silentServer.close();
}

TEST_F(ProxyFixture, ForwardBytesAreBounded) {
  p2prpc::Server silentServer;
  std::map<std::string, p2prpc::Method> methods;
  methods["PutBlock"] = [](const base::Context& ctx, const p2prpc::CallInfo&, std::span<const uint8_t>,
                           base::msgpack::Writer&) -> base::Result<void> {
    ctx.waitFor(30s);
    return base::ok();
  };
  ASSERT_TRUE(silentServer.registerService("StorageService", methods));
  const mf::PeerId silent = storage::testsupport::peerOf(60);
  net->add(silent, &silentServer);
  auto o = options();
  o.rpcClient = net->client(proxy);
  // Each text below is 20 bytes. Peer 1 holds 20, and a second block would make 40, over its 30.
  // Peer 2 brings the total to 40, and a block of peer 3 would make 60, over the 50 in all.
  o.maxForwardBytesPerSource = 30;
  o.maxForwardBytes = 50;
  BlockIntake intake(std::move(o));
  auto to = [&](std::string_view text, uint8_t from) {
    auto p = proxyRequest(text);
    p.Destination = silent.bytes();
    return intake.ProxyBlock(true, p, storage::testsupport::peerOf(from));
  };
  EXPECT_TRUE(to("twenty bytes, nearly", 1));
  EXPECT_FALSE(to("twenty bytes, nearlz", 1)) << "over the peer's bytes";
  EXPECT_TRUE(to("twenty bytes, nearlq", 2));
  EXPECT_FALSE(to("twenty bytes, nearlw", 3)) << "over all forwards' bytes";
  // The count is of the blocks' own bytes, 2 x 20, without the overhead of the encoded call
  // argument. The refused blocks left nothing in it.
  EXPECT_EQ(intake.forwardBytes(), 40u);
  net->remove(silent);
  intake.close();
  silentServer.close();
}

// A refusal or failure that repeats (a full disk refuses every block, a failing content node
// every pin) is logged once, with its cause, for the whole burst.
TEST_F(IntakeFixture, RepeatedRefusalsAndPinFailuresAreLoggedOncePerBurst) {
  base::testing::LogCapture logs;
  {
    std::lock_guard l(mu);
    canPin = false;
  }
  // This intake is not started: the space refusal comes before the directory is needed.
  BlockIntake refusing(options());
  for (int i = 0; i < 20; i++) EXPECT_FALSE(refusing.putBlock(false, pinRequest("refused " + std::to_string(i))));
  {
    std::lock_guard l(mu);
    canPin = true;
  }
  {
    std::lock_guard l(ipfs->mu);
    ipfs->refuseWrites = true;
  }
  BlockIntake failing(options(4));
  ASSERT_TRUE(failing.start());
  for (int i = 0; i < 8; i++) ASSERT_TRUE(failing.putBlock(false, pinRequest("pinned later " + std::to_string(i))));
  // The workers go round the queue, failing every block; a line per failure would be dozens.
  std::this_thread::sleep_for(2500ms);
  // Stopping the workers before the log is read means that no further line can be written while
  // the lines are counted.
  failing.close();
  const std::string text = logs.text();
  auto count = [&](std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  };
  // The 20 refused blocks have different ids and still share one line, so the repeats are folded
  // by cause and not by block. The whole test stays well within the default burst of 30 s.
  EXPECT_EQ(count("no more available space - all contributed space is occupied"), 1u) << text;
  EXPECT_EQ(count("can't add block"), 1u) << text;
  EXPECT_EQ(count("the content node refuses writes"), 1u) << "the cause is not logged: " << text;
}

TEST_F(IntakeFixture, HealRecordsNonShardBlocks) {
  BlockIntake intake(options());
  std::vector<CidDesc> seen;
  StoreArgs shards;
  for (auto t : {"a", "b"}) {
    CidDesc d = pinRequest(t).CidDesc;
    shards.CidDescList.push_back(d);
  }
  ASSERT_TRUE(intake.Heal(shards));
  // Descriptors from pinRequest have the type "Shard", so a heal request made of them records
  // nothing and still succeeds.
  EXPECT_TRUE(kv.empty());

  StoreArgs mixed = shards;
  CidDesc dag = pinRequest("dag").CidDesc;
  dag.Type = "EncDataDag";
  CidDesc broken = dag;
  // The undecodable id stands before the good one, so the check below also shows that a bad
  // descriptor is skipped without stopping the rest of the list.
  broken.Cid = "not a cid";
  mixed.CidDescList.push_back(broken);
  mixed.CidDescList.push_back(dag);
  ASSERT_TRUE(intake.Heal(mixed));
  EXPECT_EQ(kv, (std::map<std::string, std::string>{{"CidToRepairBucket/" + dag.Cid, "EncDataDag"}}));
}

TEST_F(ProxyFixture, BlockMethodsOverRpc) {
  auto self = storage::testsupport::peerOf(9);
  p2prpc::Server server;
  std::map<std::string, p2prpc::Method> methods;
  // The methods are registered before any intake exists and look the current one up on each call,
  // so the same server first refuses and later serves.
  addBlockMethods(methods);
  ASSERT_TRUE(server.registerService("StorageService", methods));
  net->add(self, &server);
  auto client = net->client(proxy);
  const base::Context ctx = base::Context::background();

  PinReqArgs reply;
  auto r = client->call(ctx, self, "StorageService", "PutBlock", pinRequest("m"), reply);
  ASSERT_FALSE(r) << "no intake installed";
  EXPECT_EQ(r.error().text(), "environment is not ready yet");

  auto intake = std::make_shared<BlockIntake>(options());
  ASSERT_TRUE(intake->start());
  installIntake(intake);
  setStatus("READY_LIMITED");
  r = client->call(ctx, self, "StorageService", "PutBlock", pinRequest("m"), reply);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "environment is not ready yet");
  setStatus("READY");
  // A leftover value is put into the reply first, so the comparison below fails if the call leaves
  // the record untouched instead of decoding an empty one over it.
  reply.Block = {1};
  ASSERT_TRUE(client->call(ctx, self, "StorageService", "PutBlock", pinRequest("m"), reply));
  EXPECT_EQ(reply, PinReqArgs{}) << "the reply is an empty record";
  EXPECT_TRUE(fs::exists(dir() / pinRequest("m").CidDesc.Cid));

  StoreArgs healReply;
  StoreArgs onlyShards{{pinRequest("s").CidDesc}};
  EXPECT_TRUE(client->call(ctx, self, "StorageService", "Heal", onlyShards, healReply));
  EXPECT_TRUE(healReply.CidDescList.empty());

  // The installed intake holds hooks that capture this fixture, so it is taken out before the test
  // ends and the fixture goes away.
  installIntake(nullptr);
  net->remove(self);
  server.close();
}

TEST(CleanUpTmpBlockStorage, EmptiesTheDirectory) {
  base::testing::TempDir tmp;
  for (auto n : {"a", "b"}) std::ofstream(tmp / n) << "x";
  ASSERT_TRUE(cleanUpTmpBlockStorage(tmp.path().string()));
  EXPECT_TRUE(filesIn(tmp.path()).empty());
  // A directory that cannot be listed is an error, unlike an empty one, so a wrong path does not
  // pass for a finished cleanup.
  EXPECT_FALSE(cleanUpTmpBlockStorage((tmp / "missing").string()));
}

}  // namespace
}  // namespace tolm::p2p::intake
