// The upload stream: fixed vectors of the frames and the acknowledgement, the decoders' edge
// cases, a receiver fed through an in-memory pipe (acknowledgements in order, unknown commands,
// undecodable payloads, oversized lengths), the sender's results, and stream opening between two
// hosts on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/base/testing/files.h"
#include "lib/base/testing/hex.h"
#include "lib/base/testing/logs.h"
#include "src/monitoring/state.h"
#include "src/p2p/intake/intake.h"
#include "src/p2p/intake/testing.h"
#include "src/p2p/storage/testing.h"
#include "src/p2p/upload/receiver.h"
#include "src/p2p/upload/sender.h"
#include "src/p2p/upload/stream.h"

namespace tolm::p2p::upload {
namespace {

using namespace std::chrono_literals;
using base::testing::hex;
using base::testing::unhex;
using ::testing::HasSubstr;
using storage::testsupport::peerOf;

// A descriptor with all the fields the frames carry, plus an encryption key that must get lost on
// the way. Size is 5 to match kHello, which matters for proxy frames, where the decoder relies on
// the declared size.
CidDesc sampleDesc() {
  CidDesc d;
  d.Cid = "bafkqaaa";
  d.Version = 1;
  d.Size = 5;
  d.Encryption.Key = {9, 9};  // never on the stream
  d.Type = "Shard";
  d.MPTR = "m1";
  d.HashCID = "h1";
  return d;
}

const std::vector<uint8_t> kHello = {'h', 'e', 'l', 'l', 'o'};

// Compares the encoders with literal bytes, because a round trip alone would still pass if encoder
// and decoder changed together. The round trips afterwards cover the decoders.
TEST(UploadFrames, FixedVectors) {
  EXPECT_EQ(hex(pinFrame(sampleDesc(), kHello)),
            "00000000220000006261666b71616161006d3100683100536861726400010000000500000068656c6c6f");
  // peerOf(0) is an identity-hashed key whose bytes hold zero bytes.
  EXPECT_EQ(hex(proxyFrame(sampleDesc(), kHello, peerOf(0))),
            "01000000490000006261666b71616161006d3100683100536861726400010000000500000068656c6c6f002408011220000102030405"
            "060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f00");
  // The two acknowledgements differ in their last byte alone, the status that readAck compares
  // with 1.
  EXPECT_EQ(hex(encodeAck("bafkqaaa", true)), "020000006261666b716161610001");
  EXPECT_EQ(hex(encodeAck("bafkqaaa", false)), "020000006261666b716161610000");

  auto pin = decodePinArgs(encodePinArgs(sampleDesc(), kHello));
  ASSERT_TRUE(pin);
  // The decoded descriptor must equal the sample without its key, which shows that the key was not
  // encoded.
  CidDesc noKey = sampleDesc();
  noKey.Encryption = {};
  EXPECT_EQ(pin->CidDesc, noKey);
  EXPECT_EQ(pin->Block, kHello);
  auto proxy = decodeProxyArgs(encodeProxyArgs(sampleDesc(), kHello, peerOf(0)));
  ASSERT_TRUE(proxy) << proxy.error().text();
  EXPECT_EQ(proxy->Destination, peerOf(0).bytes()) << "a destination holding zero bytes is read whole";
  EXPECT_EQ(proxy->Req.Block, kHello);
}

TEST(UploadFrames, DecoderEdgeCases) {
  // Declared size and block bytes travel independently.
  CidDesc d = sampleDesc();
  // In a pin frame the block is whatever remains of the payload, so a declared size of 1000 and a
  // block of 5 bytes are both reported as they came.
  d.Size = 1000;
  auto pin = decodePinArgs(encodePinArgs(d, kHello));
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->CidDesc.Size, 1000);
  EXPECT_EQ(pin->Block.size(), 5u);
  // An empty block is a block of no bytes.
  ASSERT_TRUE(decodePinArgs(encodePinArgs(sampleDesc(), {})));

  struct Case {
    std::string name;
    std::vector<uint8_t> payload;
    bool proxy;
    std::string error;
  };
  CidDesc noType = sampleDesc();
  noType.Type.clear();
  // With an empty block the payload ends in its fixed-width numbers, so dropping two bytes cuts
  // into a number and not into the block.
  auto truncated = encodePinArgs(sampleDesc(), {});
  truncated.resize(truncated.size() - 2);
  // A pin payload read as a proxy payload: it stops right where the destination should begin,
  // which gives a plain EOF. One added zero byte turns that into a destination of no bytes, a
  // different error.
  auto noDst = encodePinArgs(sampleDesc(), kHello);
  auto emptyDst = noDst;
  emptyDst.push_back(0);
  const std::vector<uint8_t> hi = {'h', 'i'};
  // Two block bytes against a declared size of 5. The proxy decoder needs the size to find where
  // the block ends and the destination starts, so it runs out of input here, while a pin decoder
  // would accept the same bytes.
  auto shortBlock = encodePinArgs(sampleDesc(), hi);
  auto badDst = noDst;
  for (uint8_t b : {0x12, 0x20, 0x01, 0x00}) badDst.push_back(b);
  const Case cases[] = {
      {"empty payload", {}, false, "EOF"},
      {"no zero byte after the id", {'a', 'b'}, false, "EOF"},
      {"version cut short", truncated, false, "unexpected EOF"},
      {"proxy without a type", encodeProxyArgs(noType, kHello, peerOf(0)), true, "str is too small"},
      {"proxy without a destination", noDst, true, "EOF"},
      {"proxy with an empty destination", emptyDst, true, "dstPeer is too small"},
      {"proxy block shorter than its size", shortBlock, true, "unexpected EOF"},
      {"proxy destination that is no peer id", badDst, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error e("");
    if (c.proxy) {
      auto r = decodeProxyArgs(c.payload);
      ASSERT_FALSE(r);
      e = r.error();
    } else {
      auto r = decodePinArgs(c.payload);
      ASSERT_FALSE(r);
      e = r.error();
    }
    // An empty expected text means that failing is enough and the wording is not checked.
    if (!c.error.empty()) {
      EXPECT_EQ(e.text(), c.error);
    }
  }
}

// Low byte first, as readAck assembles its command: 1 << 20 becomes 0x00, 0x00, 0x10, 0x00.
std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// A receiver on one end of a pipe, with recording sinks; the test writes on the other end.
struct ReceiverFixture : ::testing::Test {
  // Declared first so that it outlives the reader, which is joined first.
  base::CancelScope scope{base::Context::background(), 60s};
  std::unique_ptr<p2prpc::ByteStream> sender, receiverEnd;
  std::mutex mu;
  std::vector<std::string> pinned;  // guarded by mu
  // Set after handleStream has returned, so after a join it tells that the receiver gave up the
  // stream by itself.
  std::atomic<bool> ended{false};
  // The reader thread uses limits and budget through the fixture, so a test has to set them before
  // start().
  ReceiverLimits limits;
  FrameBudget* budget = nullptr;
  // Declared last, hence destroyed first: its destructor joins while the pipe, the mutex and the
  // limits still exist. The thread function takes no stop token, so it is the end of the stream
  // that lets the join return.
  std::jthread reader;

  // Also called by hand in a test that needs a fresh pipe for each of its cases; the old reader
  // must be joined by then, as this replaces the stream end it reads.
  void SetUp() override {
    auto [a, b] = p2prpc::makePipe(peerOf(1), peerOf(2));
    sender = std::move(a);
    receiverEnd = std::move(b);
  }
  void start(BlockSinks sinks) {
    reader = std::jthread([this, sinks, ctx = scope.ctx] {
      handleStream(ctx, *receiverEnd, sinks, limits, budget);
      ended = true;
    });
  }
  // The id is recorded before the answer is chosen, so refused blocks show up in pinned too. The
  // accept flag affects pin frames; the proxy sink accepts in either case.
  BlockSinks recording(bool accept = true) {
    return {[this, accept](const PinReqArgs& r) -> base::Result<void> {
              std::lock_guard l(mu);
              pinned.push_back(r.CidDesc.Cid);
              if (!accept) return base::fail("no more available space - all contributed space is occupied");
              return base::ok();
            },
            [this](const PinProxyArgs& r, const mf::PeerId&, const std::string&) -> base::Result<void> {
              std::lock_guard l(mu);
              pinned.push_back("proxy:" + r.Req.CidDesc.Cid);
              return base::ok();
            }};
  }
  // The assertion leaves this helper, not the calling test, so a test goes on after a failed write
  // with the failure recorded.
  void write(const std::vector<uint8_t>& bytes) { ASSERT_TRUE(sender->write(scope.ctx, bytes)); }
  // On failure this records the error and returns a blank Ack, so the caller's own comparisons
  // still run and fail with a readable message.
  Ack ack(BufferedReader& r) {
    auto a = readAck(scope.ctx, r);
    EXPECT_TRUE(a) << a.error().text();
    return a ? *a : Ack{};
  }
};

TEST_F(ReceiverFixture, AnswersFramesInOrder) {
  start(recording());
  BufferedReader acks(*sender);
  CidDesc one = sampleDesc(), two = sampleDesc();
  two.Cid = "second";
  write(pinFrame(one, kHello));
  // A frame whose payload does not decode: no acknowledgement, the stream stays.
  auto empty = le32(kPinCommand);
  // A length of zero makes an empty payload, which decodePinArgs rejects.
  auto zero = le32(0);
  empty.insert(empty.end(), zero.begin(), zero.end());
  write(empty);
  write(proxyFrame(two, kHello, peerOf(0)));
  write(pinFrame(one, kHello));  // the same block twice: both answered

  // Four frames were written and three answers are read. Had the undecodable frame been answered,
  // the second acknowledgement would not carry the id "second".
  auto a1 = ack(acks), a2 = ack(acks), a3 = ack(acks);
  EXPECT_EQ(a1.cid, "bafkqaaa");
  EXPECT_TRUE(a1.accepted);
  EXPECT_EQ(a2.cid, "second");
  EXPECT_EQ(a3.cid, "bafkqaaa");
  // An acknowledgement's status comes from the sink's result, so by the third one the sinks have
  // run three times.
  EXPECT_EQ(pinned, (std::vector<std::string>{"bafkqaaa", "proxy:second", "bafkqaaa"}));

  // The sender closes its end: the reader ends.
  ASSERT_TRUE(sender->closeWrite(scope.ctx));
  // The join has to come before the check, as ended is set after the receiver returns.
  reader.join();
  EXPECT_TRUE(ended.load());
}

TEST_F(ReceiverFixture, RefusedIntakeIsStatusZero) {
  start(recording(false));
  BufferedReader acks(*sender);
  write(pinFrame(sampleDesc(), kHello));
  auto a = ack(acks);
  EXPECT_EQ(a.cid, "bafkqaaa");
  EXPECT_FALSE(a.accepted);
  // Ends the stream so that the join in the fixture's destructor can finish.
  ASSERT_TRUE(sender->closeWrite(scope.ctx));
}

// Only the eight header bytes are sent, so the receiver has to give up on the declared length
// itself; if it waited for the payload, the join would hang until some deadline.
TEST_F(ReceiverFixture, HugeLengthClosesTheStream) {
  start(recording());
  auto bytes = le32(kPinCommand);
  auto len = le32(0xFFFFFFFFu);
  bytes.insert(bytes.end(), len.begin(), len.end());
  write(bytes);
  reader.join();
  EXPECT_TRUE(ended.load()) << "the reader did not end on a 4 GiB length";
  EXPECT_TRUE(pinned.empty());
  uint8_t b;
  // Both a failed read and a read of zero bytes mean that the receiver's end is gone.
  auto r = sender->read(scope.ctx, std::span(&b, 1));
  EXPECT_TRUE(!r || *r == 0) << "the stream is still open";
}

// A peer cannot keep a reader (its thread, its buffer) for long: a stream without a next frame,
// with a frame that stops half-way, or with nothing but junk, is closed at its deadline (junk
// never moves it) and its bytes given back; an unknown command ends the stream at once.
TEST_F(ReceiverFixture, IdleJunkAndStalledStreamsAreClosed) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    // Sent again and again, every 50 ms, until the stream ends.
    std::vector<uint8_t> repeated;
  };
  // Declares 1 MiB and delivers 1000 bytes of it, so the reader is left in the middle of a
  // payload.
  auto half = le32(kPinCommand);
  auto len = le32(1 << 20);
  half.insert(half.end(), len.begin(), len.end());
  half.insert(half.end(), 1000, 'x');
  auto undecodable = le32(kPinCommand);
  auto zero = le32(0);
  undecodable.insert(undecodable.end(), zero.begin(), zero.end());
  const Case cases[] = {{"no frame at all", {}, {}},
                        {"a frame sent half-way", half, {}},
                        {"a command alone", le32(kPinCommand), {}},
                        {"an unknown command", le32(7), {}},
                        {"unknown commands, one after the other", {}, le32(7)},
                        {"frames that never decode", {}, undecodable}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case its own pipe, since the previous one has been closed by the receiver.
    SetUp();
    ended = false;
    // All the receiver's time limits are set to the same short value, so whichever applies to a
    // case ends it well within the 10 seconds allowed below.
    limits.firstFrameTimeout = 300ms;
    limits.idleTimeout = 300ms;
    limits.frameTimeout = 300ms;
    limits.stallTimeout = 300ms;
    // 4 MiB for one peer and 8 MiB in all: the half-sent frame of 1 MiB fits, so that case ends
    // through its missing bytes and not through a full budget.
    FrameBudget frames(4 << 20, 8 << 20);
    budget = &frames;
    const auto began = std::chrono::steady_clock::now();
    start(recording());
    if (!c.bytes.empty()) write(c.bytes);
    // The 20 second cap makes a receiver that keeps the stream open fail the time check below
    // instead of looping for good. A failed write means the stream has ended, which is the
    // expected way out.
    while (!c.repeated.empty() && !ended.load() && std::chrono::steady_clock::now() - began < 20s) {
      if (!sender->write(scope.ctx, c.repeated)) break;
      std::this_thread::sleep_for(50ms);
    }
    reader.join();
    EXPECT_TRUE(ended.load());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "junk kept the stream open";
    // Checked after the join, when no reader can still be holding or returning bytes.
    EXPECT_EQ(frames.held(), 0u) << "the frame's bytes were kept";
    uint8_t b;
    auto r = sender->read(scope.ctx, std::span(&b, 1));
    EXPECT_TRUE(!r || *r == 0) << "the stream is still open";
    // The budget is local to this round, so the fixture must not keep pointing at it.
    budget = nullptr;
  }
  EXPECT_TRUE(pinned.empty());
}

TEST(FrameBudget, BoundsEachPeerAndAll) {
  // A peer may hold 100 and all peers together 150. With 80 held by a, 30 more would make 110,
  // over a's share though under the total; 80 for b is within b's share but would make 160, over
  // the total.
  FrameBudget budget(100, 150);
  const auto a = peerOf(1), b = peerOf(2);
  auto shortly = [] { return base::CancelScope(base::Context::background(), 50ms); };
  EXPECT_TRUE(budget.acquire(base::Context::background(), a, 80));
  {
    auto s = shortly();
    EXPECT_FALSE(budget.acquire(s.ctx, a, 30)) << "over the peer's share";
  }
  {
    auto s = shortly();
    EXPECT_FALSE(budget.acquire(s.ctx, b, 80)) << "over the whole budget";
  }
  // The context has no deadline, so the test would hang here if a request above the per-peer bound
  // were queued instead of refused.
  EXPECT_FALSE(budget.acquire(base::Context::background(), b, 101)) << "a frame that can never fit waits for nothing";
  // Returns a's 80 while the main thread is waiting below, so the acquire has to be woken by a
  // release. Afterwards b's 80 is all that is held.
  std::jthread later([&] {
    std::this_thread::sleep_for(50ms);
    budget.release(a, 80);
  });
  base::CancelScope s(base::Context::background(), 10s);
  EXPECT_TRUE(budget.acquire(s.ctx, b, 80)) << "room that comes back is taken";
  EXPECT_EQ(budget.held(), 80u);
}

TEST(UploadReceiverBounds, StreamsPerPeerAndInAll) {
  ReceiverLimits limits;
  // The bounds on new streams equal the general ones and the address bounds match the total, so
  // the refusals below follow from two streams per peer or three in all.
  limits.streams = {.total = 3, .perPeer = 2, .perAddress = 3, .reserved = 0, .newTotal = 3, .newPerPeer = 2, .newPerAddress = 3};
  UploadReceiver receiver({[](const PinReqArgs&) { return base::Result<void>(base::ok()); },
                           [](const PinProxyArgs&, const mf::PeerId&, const std::string&) { return base::Result<void>(base::ok()); }},
                          limits);
  std::vector<std::unique_ptr<p2prpc::ByteStream>> senders;
  auto serveFrom = [&](uint8_t peer) {
    auto [mine, theirs] = p2prpc::makePipe(peerOf(peer), peerOf(50));
    // The sender's end is kept even when serve refuses, so indexes in senders count attempts, not
    // admitted streams. Index 0 is the first stream of peer 1.
    senders.push_back(std::move(mine));
    return receiver.serve(std::move(theirs));
  };
  EXPECT_TRUE(serveFrom(1));
  EXPECT_TRUE(serveFrom(1));
  EXPECT_FALSE(serveFrom(1)) << "a third stream of one peer";
  EXPECT_TRUE(serveFrom(2));
  EXPECT_FALSE(serveFrom(3)) << "a fourth stream in all";
  EXPECT_EQ(receiver.streams(), 3u);
  // A stream that ends gives its place back.
  base::CancelScope scope(base::Context::background(), 10s);
  ASSERT_TRUE(senders[0]->closeWrite(scope.ctx));
  // The place is given back by the receiver's own thread some time after the close, so this polls
  // for up to 5 seconds (1000 times 5 ms).
  for (int i = 0; i < 1000 && receiver.streams() > 2; i++) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(serveFrom(1));
  receiver.close();
}

// A pipe end that reports a source address, as a host stream does.
struct Addressed final : p2prpc::ByteStream {
  // Everything but the address is passed on to the owned pipe end, so a test can put several peers
  // behind one address or spread them over many.
  Addressed(std::unique_ptr<p2prpc::ByteStream> inner, std::string address) : s(std::move(inner)), addr(std::move(address)) {}
  base::Result<size_t> read(const base::Context& c, std::span<uint8_t> b) override { return s->read(c, b); }
  base::Result<void> write(const base::Context& c, std::span<const uint8_t> d) override { return s->write(c, d); }
  base::Result<void> closeWrite(const base::Context& c) override { return s->closeWrite(c); }
  void reset() override { s->reset(); }
  mf::PeerId remotePeer() const override { return s->remotePeer(); }
  std::string remoteAddress() const override { return addr; }
  std::unique_ptr<p2prpc::ByteStream> s;
  std::string addr;
};

BlockSinks acceptAll() {
  return {[](const PinReqArgs&) { return base::Result<void>(base::ok()); },
          [](const PinProxyArgs&, const mf::PeerId&, const std::string&) { return base::Result<void>(base::ok()); }};
}

// Whether the receiver answers a pin frame on `s` within `within`.
bool answers(p2prpc::ByteStream& s, const std::vector<uint8_t>& frame, std::chrono::milliseconds within = 5s) {
  // One deadline covers both the write and the wait for the answer.
  base::CancelScope scope(base::Context::background(), within);
  if (!s.write(scope.ctx, frame)) return false;
  // A fresh reader for each call would lose bytes buffered past the acknowledgement; that works
  // here because one frame is sent and one answer awaited. A refusal counts as an answer too.
  BufferedReader r(s);
  return readAck(scope.ctx, r).has_value();
}

// Whether `s` was reset or closed by the receiver within `within`.
bool ended(p2prpc::ByteStream& s, std::chrono::milliseconds within = 5s) {
  base::CancelScope scope(base::Context::background(), within);
  uint8_t b;
  auto r = s.read(scope.ctx, std::span(&b, 1));
  // A read that fails because the scope ran out means the stream was still open, so an error
  // counts only while the scope is live. Receiving a byte also means not ended.
  return (!r && !scope.ctx.done()) || (r && *r == 0);
}

// Frame headers alone hold no room: streams that declare large frames and send nothing more do
// not keep an honest frame waiting, and hold none of the budget.
TEST(UploadReceiverBounds, FrameHeadersAloneHoldNoBudget) {
  ReceiverLimits limits;
  // Each header below declares 900 KiB, under the 1 MiB share of a peer, so none is refused for
  // its size. Eight of them would need 7200 KiB of the 2048 available; two alone would leave too
  // little for the 512 KiB frame sent later.
  limits.bytesPerPeer = 1 << 20;
  limits.bytes = 2 << 20;
  UploadReceiver receiver(acceptAll(), limits);
  std::vector<std::unique_ptr<p2prpc::ByteStream>> attackers;
  auto header = le32(kPinCommand);
  auto declared = le32(900 * 1024);
  header.insert(header.end(), declared.begin(), declared.end());
  base::CancelScope scope(base::Context::background(), 30s);
  for (uint8_t i = 0; i < 8; i++) {
    // Every stream has its own peer and address, which keeps the per-peer and per-address bounds
    // out of the picture.
    auto [mine, theirs] = p2prpc::makePipe(peerOf(uint8_t(10 + i)), peerOf(50));
    ASSERT_TRUE(receiver.serve(std::make_unique<Addressed>(std::move(theirs), "10.0.0." + std::to_string(i))));
    ASSERT_TRUE(mine->write(scope.ctx, header));
    attackers.push_back(std::move(mine));
  }
  // Gives the receiver time to read the headers; without the pause the budget could be empty
  // simply because nothing had been read yet.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(receiver.budget().held(), 0u) << "declared lengths took the budget";
  auto [honest, theirs] = p2prpc::makePipe(peerOf(3), peerOf(50));
  ASSERT_TRUE(receiver.serve(std::make_unique<Addressed>(std::move(theirs), "10.0.1.1")));
  const std::vector<uint8_t> block(512 * 1024, 'b');
  EXPECT_TRUE(answers(*honest, pinFrame(sampleDesc(), block))) << "the honest frame waited for room";
  receiver.close();
}

// The streams that have not delivered a frame yet have bounds of their own: when they fill them,
// the oldest of the busiest address is pushed out for a newcomer from elsewhere; a stream that
// delivered is never pushed out, an address at its bound gets no more new streams, and the
// configured super nodes pass the address bounds.
TEST(UploadReceiverBounds, IdleStreamsMakeRoomForNewcomers) {
  ReceiverLimits limits;
  // Three streams that have not delivered may exist at once, in all as well as per address, while
  // the total of 8 is not reached in this test. That makes the bounds on new streams the ones at
  // work.
  limits.streams = {.total = 8, .perPeer = 4, .perAddress = 6, .reserved = 1, .newTotal = 3, .newPerPeer = 3, .newPerAddress = 3};
  limits.privileged = [](const mf::PeerId& p) { return p == peerOf(40); };
  UploadReceiver receiver(acceptAll(), limits);
  std::vector<std::unique_ptr<p2prpc::ByteStream>> mine;
  auto open = [&](uint8_t peer, const std::string& address) -> p2prpc::ByteStream* {
    auto [a, b] = p2prpc::makePipe(peerOf(peer), peerOf(50));
    // A refusal is reported as null, and the test's end of that pipe is dropped on return.
    if (!receiver.serve(std::make_unique<Addressed>(std::move(b), address))) return nullptr;
    mine.push_back(std::move(a));
    // The pointer stays valid as the vector grows, because the vector moves the owning pointers
    // and not the streams.
    return mine.back().get();
  };
  const auto frame = pinFrame(sampleDesc(), kHello);
  auto* honest = open(1, "10.0.0.1");
  ASSERT_TRUE(honest);
  // Delivering a frame takes this stream out of the new ones, so the three idle streams that
  // follow can fill that bound by themselves.
  ASSERT_TRUE(answers(*honest, frame));
  std::vector<p2prpc::ByteStream*> idle;
  for (uint8_t p = 11; p <= 13; p++) {
    idle.push_back(open(p, "10.0.0.2"));
    ASSERT_TRUE(idle.back()) << "idle stream " << int(p);
  }
  // The address already has three new streams, so a fourth is turned away and pushes nobody out.
  EXPECT_FALSE(open(14, "10.0.0.2")) << "an address over its bound of new streams";
  auto* newcomer = open(2, "10.0.0.3");
  ASSERT_TRUE(newcomer) << "the newcomer was refused";
  EXPECT_TRUE(ended(*idle[0])) << "the oldest idle stream of the busiest address stayed";
  EXPECT_TRUE(answers(*newcomer, frame));
  EXPECT_TRUE(answers(*honest, frame)) << "a stream that delivered was pushed out";
  EXPECT_TRUE(open(40, "10.0.0.2")) << "a super node was refused";
  EXPECT_GE(receiver.admissionCounts().evicted, 1u);
  receiver.close();
}

// With the agent's bounds, an uploader running its uploads side by side opens one stream to the
// peer for each before any of them has a shard ready: all are read, and each then delivers.
TEST(UploadReceiverBounds, AnUploadersSideBySideStreamsAreAllAdmitted) {
  // Eight streams share one peer and one address and none has delivered when the last one opens,
  // so the agent's bounds on new streams must allow at least eight for each.
  UploadReceiver receiver(acceptAll(), agentReceiverLimits({}));
  std::vector<std::unique_ptr<p2prpc::ByteStream>> mine;
  for (int upload = 0; upload < 8; upload++) {
    auto [a, b] = p2prpc::makePipe(peerOf(1), peerOf(50));
    ASSERT_TRUE(receiver.serve(std::make_unique<Addressed>(std::move(b), "10.0.0.1"))) << "stream of upload " << upload;
    mine.push_back(std::move(a));
  }
  const auto frame = pinFrame(sampleDesc(), kHello);
  // Frames are sent after all the streams are open; sending earlier would move streams out of the
  // new ones and weaken the check.
  for (auto& s : mine) EXPECT_TRUE(answers(*s, frame));
  receiver.close();
}

// A real block intake behind the receiver: two frames of one block are both accepted, forged
// bytes and a path-like id get status 0 and write nothing.
TEST_F(ReceiverFixture, WithBlockIntake) {
  base::testing::TempDir tmp;
  auto ipfs = std::make_shared<intake::testsupport::FakeIpfs>();
  contentnode::installIpfsService(ipfs);
  intake::IntakeOptions o;
  o.dir = (tmp / "bs").string();
  // With no pin workers, accepted blocks stay in the queue and can be counted below.
  o.pinWorkers = 0;
  o.storageStatus = [] { return std::string("READY"); };
  o.userCanPin = [](int64_t) { return true; };
  o.registerBackPointer = [](const std::string&, const std::string&, const std::string&) {
    return base::Result<database::RegisterResult>(database::RegisterResult{});
  };
  intake::BlockIntake in(std::move(o));
  ASSERT_TRUE(in.start());
  // The sinks refer to the local intake, while the reader thread belongs to the fixture and
  // outlives this function's locals. The explicit join at the end is therefore needed.
  start({[&](const PinReqArgs& r) { return in.putBlock(false, r); }, [&](const PinProxyArgs& r, const mf::PeerId& from, const std::string& fromAddress) { return in.ProxyBlock(false, r, from, fromAddress); }});
  BufferedReader acks(*sender);

  auto [cid, bytes] = intake::testsupport::rawBlock("a shard");
  CidDesc d;
  d.Cid = cid;
  d.Size = int64_t(bytes.size());
  d.Type = "Shard";
  write(pinFrame(d, bytes));
  write(pinFrame(d, bytes));
  auto forged = bytes;
  // One flipped bit is enough for the content to stop matching the id.
  forged[0] ^= 1;
  write(pinFrame(d, forged));
  CidDesc pathLike = d;
  pathLike.Cid = "../escape";
  write(pinFrame(pathLike, bytes));
  // The answers come in the order of the frames: the block, its repeat, the forged bytes and the
  // path-like id.
  EXPECT_TRUE(ack(acks).accepted);
  EXPECT_TRUE(ack(acks).accepted);
  EXPECT_FALSE(ack(acks).accepted);
  EXPECT_FALSE(ack(acks).accepted);
  // The repeated block was accepted but must not be queued a second time.
  EXPECT_EQ(in.queue().Length(), 1u);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(tmp / "bs")) files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{cid});
  // Joined to the block directory, "../escape" would land in its parent, which is this path.
  EXPECT_FALSE(std::filesystem::exists(tmp / "escape"));
  ASSERT_TRUE(sender->closeWrite(scope.ctx));
  // Joins before the intake is destroyed and before the shared service is taken away again.
  reader.join();
  contentnode::installIpfsService(nullptr);
}

TEST(UploadSender, Results) {
  base::testing::TempDir tmp;
  // The trailing slash is required, because the sender appends the id directly to the directory.
  const std::string dir = tmp.path().string() + "/";
  std::ofstream(dir + "full") << "hello";
  // Opening the stream for output creates the file with no content, which is how a delivered block
  // looks to the sender.
  std::ofstream(dir + "delivered");
  auto desc = [](std::string cid) {
    CidDesc d = sampleDesc();
    d.Cid = std::move(cid);
    return d;
  };
  base::CancelScope scope(base::Context::background(), 30s);
  auto [a, b] = p2prpc::makePipe(peerOf(1), peerOf(2));
  const mf::PeerId peer = peerOf(2);

  auto ok = StreamObjects(scope.ctx, dir, {desc("full"), desc("full")}, peer, *a);
  EXPECT_EQ(ok.code, 0);
  EXPECT_FALSE(ok.error);
  BufferedReader r(*b);
  for (int i = 0; i < 2; i++) {
    uint8_t head[8];
    ASSERT_TRUE(r.readFull(scope.ctx, head));
    EXPECT_EQ(head[0], kPinCommand);
    std::vector<uint8_t> payload;
    // The header is the command followed by the payload length; its low byte is enough here, since
    // the payload is shorter than 256 bytes.
    ASSERT_TRUE(r.readAppend(scope.ctx, payload, head[4]));
    EXPECT_EQ(decodePinArgs(payload)->Block, kHello);
  }

  // The first block is still written before the missing one ends the call, and the third is not
  // attempted.
  auto missing = StreamObjects(scope.ctx, dir, {desc("full"), desc("absent"), desc("full")}, peer, *a);
  EXPECT_EQ(missing.code, -1);
  EXPECT_TRUE(missing.error);
  auto delivered = ProxyObjectWithStream(scope.ctx, dir, {desc("delivered")}, peer, peerOf(3), *a);
  EXPECT_EQ(delivered.code, -2);
  // An already delivered block has a code of its own and no error, unlike a missing file or a
  // failed write.
  EXPECT_FALSE(delivered.error);

  // With both ends reset the write has to fail. The code is then 0, the index of the first
  // descriptor, so the error is what separates this result from success.
  b->reset();
  a->reset();
  auto broken = StreamObjects(scope.ctx, dir, {desc("full")}, peer, *a);
  EXPECT_EQ(broken.code, 0) << "the failing descriptor's index";
  EXPECT_TRUE(broken.error);
}

std::shared_ptr<::p2p::Host> makeHost() {
  ::p2p::HostOptions o;
  // Port 0 lets the system pick a free port, so hosts of parallel runs do not collide; the actual
  // address is taken from listenAddrs().
  o.listenAddrs = {*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  o.threads = 1;
  auto h = ::p2p::Host::create(std::move(o));
  // Throws because a fatal gtest assertion can only be used in functions returning void.
  if (!h) throw std::runtime_error(h.error().text());
  return *h;
}

TEST(UploadStreamOnHosts, OpensWithinTheDeadline) {
  base::testing::LogCapture logs;
  auto sender = makeHost(), receiverHost = makeHost();
  std::mutex mu;
  std::vector<std::string> got;
  UploadReceiver receiver({[&](const PinReqArgs& r) -> base::Result<void> {
                             std::lock_guard l(mu);
                             got.push_back(r.CidDesc.Cid);
                             return base::ok();
                           },
                           [](const PinProxyArgs&, const mf::PeerId&, const std::string&) { return base::Result<void>(base::ok()); }});
  receiver.registerOn(*receiverHost);
  // Gives the sender the address to dial, since OpenUploadStream is passed a peer id alone.
  sender->peerStore().addAddrs(receiverHost->id(), receiverHost->listenAddrs());

  auto stream = OpenUploadStream(sender, receiverHost->id(), 10s);
  ASSERT_TRUE(stream) << stream.error().text();
  base::CancelScope scope(base::Context::background(), 30s);
  ASSERT_TRUE((*stream)->write(scope.ctx, pinFrame(sampleDesc(), kHello)));
  BufferedReader acks(**stream);
  auto a = readAck(scope.ctx, acks);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_TRUE(a->accepted);
  // The acknowledgement has arrived, so the sink that fills got has already run.
  EXPECT_EQ(got, std::vector<std::string>{"bafkqaaa"});
  (*stream)->reset();
  EXPECT_THAT(logs.text(), ::testing::ContainsRegex("Got new stream from " + sender->id().toBase58() + " [0-9]+ /tolmnet/upload/1.0.0"))
      << "the line names the peer, the stream id and the protocol";
  EXPECT_THAT(logs.text(), ::testing::Not(HasSubstr("%!"))) << "a format error in the log";

  // A peer that accepts TCP and never answers: the caller gets the deadline error at once.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing calls accept, yet the system completes TCP connections for a listening socket. The
  // dial therefore succeeds and then waits for a handshake that does not come.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const mf::PeerId silent = peerOf(40);
  sender->peerStore().addAddrs(silent, {*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(ntohs(addr.sin_port)))});
  const auto start = std::chrono::steady_clock::now();
  auto late = OpenUploadStream(sender, silent, 300ms);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(base::ErrDeadlineExceeded)) << late.error().text();
  // The limit is far above the 300 ms timeout so that a slow machine passes; it catches a caller
  // left waiting for the opening itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ::close(fd);

  // Closed while the hosts it is registered on and the locals its sinks refer to are still alive.
  receiver.close();
  sender->close();
  receiverHost->close();
}

}  // namespace
}  // namespace tolm::p2p::upload
