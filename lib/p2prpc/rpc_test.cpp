/*
 * Checks the wire format byte by byte, then runs client and server against each other over
 * in-memory pipes. An opener stands in for the network: for each call it makes a pipe, returns one
 * end to the client and gives the other to a Server, or to a function that plays a faulty one.
 * RpcTest shares one server with small limits between its tests, while the RpcServer tests build
 * their own to set concurrency, admission and stall bounds. Since calls run on worker threads,
 * tests poll activeCalls() or a counter with a time limit instead of expecting a state at once.
 */
#include "lib/p2prpc/rpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "lib/base/testing/hex.h"

namespace p2prpc {
namespace {

using base::testing::hex;
using base::testing::unhex;

namespace msgpack = base::msgpack;
using ::testing::HasSubstr;

// The same seed gives the same id, so a test can name a peer again by calling this again instead
// of storing it.
mf::PeerId peerOf(uint8_t seed) {
  Bytes key = {0x08, 0x01, 0x12, 0x20};
  for (int i = 0; i < 32; ++i) key.push_back(uint8_t(seed + i));
  return mf::PeerId::fromPublicKey(key);
}

// A record with one text and one byte field, as callers define them.
struct Echo {
  std::string text;
  Bytes data;
};
void toMsgpack(msgpack::Writer& w, const Echo& e) {
  // The count has to match the pairs written below, or the reader would take the bytes that follow
  // for further entries.
  w.mapHeader(2);
  w.str("Text");
  w.str(e.text);
  w.str("Data");
  w.bin(e.data);
}
// Takes the keys in any order and ignores unknown ones as long as their value is text or bytes. A
// key that is absent leaves its field as it was, so callers pass a fresh record.
Result<void> fromMsgpack(msgpack::Reader& r, Echo& e) {
  auto n = r.readMapHeader();
  if (!n) return std::unexpected(n.error());
  for (uint32_t i = 0; i < *n; ++i) {
    auto k = readText(r);
    if (!k) return std::unexpected(k.error());
    // Both fields are read as text, though Data is written as bin: readText takes either form.
    auto v = readText(r);
    if (!v) return std::unexpected(v.error());
    if (*k == "Text") e.text = *v;
    if (*k == "Data") e.data.assign(v->begin(), v->end());
  }
  return {};
}

// Hands the server end of every opened pipe to a server; or, with `raw`, to a test function
// that plays a misbehaving server.
class PipeOpener final : public StreamOpener {
 public:
  // The server is not owned and has to outlive the opener's last call to open().
  explicit PipeOpener(Server* server) : server_(server) {}
  // Waits for the test functions started by open(), so one that sleeps for 3 seconds holds up the
  // destructor that long.
  ~PipeOpener() override {
    for (auto& t : threads_) t.join();
  }
  // Looked at on each open(), so it has to be set before the call it is meant for. While it is
  // empty, streams go to the server.
  std::function<void(std::unique_ptr<ByteStream>)> raw;
  // Atomic because ConcurrentCalls opens streams from many threads. Streams refused for their
  // protocol are not counted.
  std::atomic<int> opened{0};
  bool lastAllowLimited = false;

  Result<std::unique_ptr<ByteStream>> open(const base::Context&, const mf::PeerId& peer, const std::string& protocol,
                                           bool allowLimited) override {
    // Plays the part of a peer that knows a single protocol, so a client with another name fails
    // before any pipe exists.
    if (protocol != "/tolm/storage/control") return base::fail("protocol not supported");
    ++opened;
    lastAllowLimited = allowLimited;
    // The server's end reports peerOf(1) as its remote, which is the caller that methods see; the
    // client's end reports the peer it asked for.
    auto [client, server] = makePipe(peerOf(1), peer);
    if (raw) {
      std::lock_guard lock(mu_);
      // The thread works on a copy of `raw`, since a test may set the next function while the
      // thread of an earlier case is still running.
      threads_.emplace_back([f = raw, s = std::shared_ptr<ByteStream>(std::move(server))]() mutable {
        // `raw` takes a unique_ptr while the thread holds the stream through a shared_ptr, so this
        // forwards the calls. The thread keeps its own reference too: the pipe end is not dropped
        // when `raw` lets go of its wrapper, only when the thread is done.
        struct Own final : ByteStream {
          std::shared_ptr<ByteStream> s;
          Result<size_t> read(const base::Context& c, std::span<uint8_t> b) override { return s->read(c, b); }
          Result<void> write(const base::Context& c, std::span<const uint8_t> d) override { return s->write(c, d); }
          Result<void> closeWrite(const base::Context& c) override { return s->closeWrite(c); }
          void reset() override { s->reset(); }
          mf::PeerId remotePeer() const override { return s->remotePeer(); }
        };
        auto own = std::make_unique<Own>();
        own->s = s;
        f(std::move(own));
      });
    } else {
      server_->serve(std::move(server));
    }
    // A structured binding is not moved implicitly on return, and a unique_ptr can't be copied, so
    // the move is spelled out.
    return std::move(client);
  }

 private:
  Server* server_;
  std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
};

class RpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.registerService(
        "StorageService",
        {{"Echo",
          [this](const base::Context&, const CallInfo& call, std::span<const uint8_t> arg, msgpack::Writer& reply) -> Result<void> {
            // Written on the worker's thread; the test reads it after its call has returned.
            lastCaller = call.remotePeer;
            Echo e;
            msgpack::Reader r(arg);
            if (auto d = fromMsgpack(r, e); !d) return d;
            toMsgpack(reply, e);
            return {};
          }},
         {"Fail",
          [](const base::Context&, const CallInfo&, std::span<const uint8_t>, msgpack::Writer& reply) -> Result<void> {
            // Writes a reply and fails as well, so that a test can see both reach the caller.
            toMsgpack(reply, Echo{"partial", {}});
            return base::fail("environment is not ready yet");
          }},
         {"Big",
          [](const base::Context&, const CallInfo&, std::span<const uint8_t>, msgpack::Writer& reply) -> Result<void> {
            // 100000 bytes are beyond the fixture's reply cap of 65536, so the server swaps this
            // reply for an error.
            reply.bin(Bytes(100000, 7));
            return {};
          }},
         {"Block",
          [this](const base::Context& ctx, const CallInfo&, std::span<const uint8_t>, msgpack::Writer& reply) -> Result<void> {
            ++blocked;
            ctx.waitFor(std::chrono::seconds(30));
            reply.nil();
            return {};
          }}}));
  }
  // Methods write to fixture members declared after `server`, which are destroyed before it.
  // Closing here makes sure that no call is still running by then.
  void TearDown() override { server.close(); }

  // These caps are well below the client's defaults (4 KiB headers, 64 MiB messages), so a test
  // can send what the client lets through and the server refuses. The 64 calls leave room for the
  // 32 of ConcurrentCalls.
  Server server{ServerOptions{.maxConcurrentCalls = 64, .maxHeaderSize = 256, .maxMessageSize = 64 * 1024,
                              .readTimeout = std::chrono::seconds(5)}};
  // Members go in reverse order: first the client, then the opener, which joins its threads, and
  // only then the server it points to.
  std::shared_ptr<PipeOpener> opener = std::make_shared<PipeOpener>(&server);
  Client client{opener, "/tolm/storage/control"};
  mf::PeerId remote = peerOf(9);
  mf::PeerId lastCaller;
  std::atomic<int> blocked{0};
};

TEST(Framing, FixedBytes) {
  EXPECT_EQ(hex(encodeHeader({"StorageService", "PutBlock"})),
            "82a44e616d65ae53746f7261676553657276696365a64d6574686f64a8507574426c6f636b");
  // Empty fields left out.
  EXPECT_EQ(hex(encodeAnswer({{"S", "M"}, "", ErrType::NonRpc})), "81a75365727669636582a44e616d65a153a64d6574686f64a14d");
  // The first byte gives the number of map entries: 0x81 above for the method name alone, 0x83
  // here, as the error text and its type are now sent too.
  EXPECT_EQ(hex(encodeAnswer({{"S", "M"}, "x", ErrType::Server})),
            "83a75365727669636582a44e616d65a153a64d6574686f64a14da54572726f72a178a7457272547970650"
            "1");
}

TEST(Framing, TextFieldsAcceptStrAndBin) {
  // {"Name": bin "S", "Method": bin "M", "Other": [1]}
  auto h = decodeHeader(unhex("83a44e616d65c40153a64d6574686f64c4014da54f746865729101"));
  // The unknown key "Other" holds an array and is skipped whole, so fields added by a newer peer
  // don't break decoding.
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->service, "S");
  EXPECT_EQ(h->method, "M");
  auto a = decodeAnswer(encodeAnswer({{"S", "M"}, "boom", ErrType::Authorization}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->error, "boom");
  EXPECT_EQ(a->errType, ErrType::Authorization);
  EXPECT_EQ(a->service.method, "M");
  EXPECT_FALSE(decodeHeader(unhex("81a44e616d6501")));  // Name is an integer
}

TEST(Framing, CompleteValueLength) {
  // A case expects a length, nullopt for a value that needs more bytes, or one of two errors.
  // nullopt is a success: the reader would go on reading.
  struct Case {
    std::string hex;
    std::optional<size_t> len;  // nullopt: incomplete
    bool tooLarge = false, bad = false;
  };
  // Lengths count the first byte and all that belongs to the value. "c0ff" gives 1, as the second
  // byte is already the next value; "c403616263" gives 1 + 1 + 3 = 5; "c70201aaaa" gives 1 code, 1
  // length, 1 type and 2 data bytes, also 5. The two oversized values are refused by their
  // headers, with none of their content there.
  const Case cases[] = {
      {"01", 1},
      {"c0ff", 1},
      {"", std::nullopt},
      {"92", std::nullopt},
      {"920102", 3},
      {"82a16101a16281a16390", 10},
      {"c403616263", 5},
      {"c40361", std::nullopt},
      {"c5ffff", std::nullopt, true},          // 65535-byte bin beyond the 1000-byte cap
      {"dd7fffffff", std::nullopt, true},      // claims 2^31 elements
      {"c1", std::nullopt, false, true},       // never used code
      {"d70100000000000000000001", 10},        // fixext 8
      {"c70201aaaa", 5},                       // ext 8
      {"cb000000000000000000", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto r = completeValueLength(unhex(c.hex), 1000);
    if (c.tooLarge || c.bad) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(c.tooLarge ? ErrFrameTooLarge : ErrBadFrame));
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.len);
  }
  std::string deep(200, '9');  // 100 nested one-element arrays: 0x99 0x99 ...
  // An unfinished value would give nullopt, which is a success. This one has to be an error,
  // although its 100 bytes are far below the cap of 1000.
  EXPECT_FALSE(completeValueLength(unhex(deep), 1000));
}

TEST_F(RpcTest, CallReturnsReplyAndCaller) {
  Echo reply;
  // Large enough to need a 16-bit length, yet within the server's cap of 65536 in both directions.
  Bytes big(30000, 0xab);
  auto r = client.call(base::Context::background(), remote, "StorageService", "Echo", Echo{"hello", big}, reply,
                       {.allowLimited = true});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(reply.text, "hello");
  EXPECT_EQ(reply.data, big);
  EXPECT_TRUE(opener->lastAllowLimited);
  EXPECT_EQ(lastCaller, peerOf(1));
}

TEST_F(RpcTest, ErrorsReachTheCaller) {
  struct Case {
    std::string service, method;
    std::string error;
  };
  // The first two errors come from the lookup, the third from the method itself and the last from
  // the size check after the method has run.
  const Case cases[] = {
      {"NoSuchService", "Echo", "rpc: can't find service NoSuchService"},
      {"StorageService", "Nope", "rpc: can't find method StorageService.Nope"},
      {"StorageService", "Fail", "environment is not ready yet"},
      {"StorageService", "Big", "rpc: reply too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Echo reply;
    auto r = client.call(base::Context::background(), remote, c.service, c.method, Echo{"x", {}}, reply);
    ASSERT_FALSE(r);
    // Compared in full, not as a part: a remote error's text arrives without any prefix from the
    // client.
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_TRUE(r.error().is(ErrRemote));
    if (c.method == "Fail") {
      EXPECT_EQ(reply.text, "partial");  // the reply comes even on error
    }
  }
  // Not even opened: the protocol is unknown to the peer.
  Client other(opener, "/other");
  Echo reply;
  // open() itself fails here, so the server never hears of the call.
  EXPECT_FALSE(other.call(base::Context::background(), remote, "StorageService", "Echo", Echo{}, reply));
}

TEST_F(RpcTest, OversizedFramesAreRefused) {
  // The server's cap on arguments: answered with an error.
  msgpack::Writer w;
  // 71680 bytes pass the client's cap of 64 MiB but not the server's of 65536, so the refusal
  // comes from the server.
  w.bin(Bytes(70 * 1024, 1));
  auto r = client.call(base::Context::background(), remote, "StorageService", "Echo", w.bytes(), nullptr);
  ASSERT_FALSE(r);
  // The server resets the stream right after this answer. The pipe hands out queued bytes before
  // it reports a reset, so the text still arrives.
  EXPECT_THAT(r.error().text(), HasSubstr("argument too large"));
  // A header beyond the server's cap: the stream is reset.
  r = client.call(base::Context::background(), remote, std::string(300, 's'), "Echo", unhex("c0"), nullptr);
  ASSERT_FALSE(r);
  // No answer was sent, so the failure is one of the stream and not a remote error.
  EXPECT_FALSE(r.error().is(ErrRemote));
  // The client's own cap on replies and answers.
  Client small(opener, "/tolm/storage/control", {.maxHeaderSize = 16, .maxMessageSize = 100});
  msgpack::Writer one;
  one.nil();
  // The answer repeats the service and method names, and "StorageService.Echo" alone is 19 bytes.
  // It exceeds the 16-byte cap whatever the method returned.
  r = small.call(base::Context::background(), remote, "StorageService", "Echo", one.bytes(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrFrameTooLarge));
  // One byte over this client's cap of 100, so the call ends before a stream is opened.
  EXPECT_FALSE(small.call(base::Context::background(), remote, "S", "M", Bytes(101, 0xc0), nullptr));
}

TEST_F(RpcTest, MisbehavingServers) {
  struct Case {
    std::string name;
    std::function<void(ByteStream&)> act;
    std::string error;
  };
  // The first and the last case both run into the end of the stream: one before any answer, the
  // other after a complete answer that lacks its reply.
  const Case cases[] = {
      {"closes at once", [](ByteStream& s) { (void)s.closeWrite(base::Context::background()); }, "unexpected end"},
      {"resets", [](ByteStream& s) { s.reset(); }, "reset"},
      {"answers garbage", [](ByteStream& s) { (void)s.write(base::Context::background(), unhex("c1")); }, "malformed"},
      {"answer without reply",
       [](ByteStream& s) {
         (void)s.write(base::Context::background(), encodeAnswer({{"S", "M"}, "", ErrType::NonRpc}));
         (void)s.closeWrite(base::Context::background());
       },
       "unexpected end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opener->raw = [act = c.act](std::unique_ptr<ByteStream> s) {
      // Reading first makes the function wait until the client has begun to send, so that the
      // fault comes during a call and not before it.
      Bytes buf(64);
      (void)s->read(base::Context::background(), buf);
      act(*s);
    };
    auto r = client.call(base::Context::background(), remote, "S", "M", unhex("c0"), nullptr);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr(c.error));
  }
  // A server that never answers: the caller's deadline ends the call.
  opener->raw = [](std::unique_ptr<ByteStream> s) { base::Context::background().waitFor(std::chrono::milliseconds(500)); s->reset(); };
  // The server stays silent for 500 ms, ten times the caller's 50 ms, so the deadline has to be
  // what ends the call.
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), std::chrono::milliseconds(50));
  auto r = client.call(ctx, remote, "S", "M", unhex("c0"), nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrDeadlineExceeded));
}

TEST_F(RpcTest, ConcurrentCalls) {
  std::vector<std::future<Result<void>>> calls;
  for (int i = 0; i < 32; ++i) {
    calls.push_back(std::async(std::launch::async, [this, i]() -> Result<void> {
      Echo reply;
      // Text and size both follow from i, from an empty field for 0 up to 3100 bytes for 31, so a
      // reply meant for another call would show.
      auto r = client.call(base::Context::background(), remote, "StorageService", "Echo",
                           Echo{std::to_string(i), Bytes(i * 100, uint8_t(i))}, reply);
      if (r && (reply.text != std::to_string(i) || reply.data.size() != size_t(i) * 100)) return base::fail("wrong reply");
      return r;
    }));
  }
  for (auto& c : calls) {
    auto r = c.get();
    EXPECT_TRUE(r) << r.error().text();
  }
}

TEST(RpcServer, BoundsConcurrentCalls) {
  Server server({.maxConcurrentCalls = 2});
  std::atomic<int> running{0};
  ASSERT_TRUE(server.registerService("S", {{"Wait", [&](const base::Context& ctx, const CallInfo&, std::span<const uint8_t>,
                                                         msgpack::Writer&) -> Result<void> {
                                              // Counted inside the method, so the test knows that
                                              // both calls hold their places and are not merely on
                                              // their way.
                                              ++running;
                                              ctx.waitFor(std::chrono::seconds(30));
                                              return {};
                                            }}}));
  // The null methods never matter: each registration is refused before anything is stored, here
  // for a name already taken, then for an empty name and for an empty list.
  EXPECT_FALSE(server.registerService("S", {{"Other", nullptr}}));
  EXPECT_FALSE(server.registerService("", {{"Other", nullptr}}));
  EXPECT_FALSE(server.registerService("T", {}));
  auto opener = std::make_shared<PipeOpener>(&server);
  Client client(opener, "/tolm/storage/control");
  std::vector<std::future<Result<void>>> calls;
  for (int i = 0; i < 2; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      return client.call(base::Context::background(), peerOf(3), "S", "Wait", unhex("c0"), nullptr);
    }));
  // Waits up to 2 seconds (200 times 10 ms) for both calls to be inside the method. Without this
  // the third call could be served in place of one of them.
  for (int i = 0; i < 200 && running < 2; ++i) base::Context::background().waitFor(std::chrono::milliseconds(10));
  ASSERT_EQ(running, 2);
  // start() finds two workers at a limit of 2 and resets the stream; a call beyond the limit is
  // not queued.
  auto third = client.call(base::Context::background(), peerOf(3), "S", "Wait", unhex("c0"), nullptr);
  ASSERT_FALSE(third);
  EXPECT_THAT(third.error().text(), HasSubstr("reset"));
  server.close();  // cancels the running calls, which end their callers' calls
  // The method returns success when its context is cancelled, but the reply is written under that
  // same context. The write fails, serveNow() resets the stream, and the callers see an error.
  for (auto& c : calls) EXPECT_FALSE(c.get());
  EXPECT_EQ(server.activeCalls(), 0u);
}

}  // namespace
}  // namespace p2prpc

namespace p2prpc {
namespace {

// A pipe end that reports a source address, as a host stream does.
struct AddressedPipe final : ByteStream {
  // Takes over the pipe end, so dropping the wrapper also ends the peer's reads and writes.
  AddressedPipe(std::unique_ptr<ByteStream> inner, std::string address) : s(std::move(inner)), addr(std::move(address)) {}
  Result<size_t> read(const base::Context& c, std::span<uint8_t> b) override { return s->read(c, b); }
  Result<void> write(const base::Context& c, std::span<const uint8_t> d) override { return s->write(c, d); }
  Result<void> closeWrite(const base::Context& c) override { return s->closeWrite(c); }
  void reset() override { s->reset(); }
  mf::PeerId remotePeer() const override { return s->remotePeer(); }
  // The one call that is not forwarded: the server's per-address admission counts by this value.
  std::string remoteAddress() const override { return addr; }
  std::unique_ptr<ByteStream> s;
  std::string addr;
};

// Calls of `caller` from `address`, served by `server`.
class AddressedOpener final : public StreamOpener {
 public:
  AddressedOpener(Server& server, mf::PeerId caller, std::string address)
      : server_(server), caller_(std::move(caller)), address_(std::move(address)) {}
  // Ignores protocol and allowLimited and serves every stream. The server sees `caller_` as the
  // remote peer.
  Result<std::unique_ptr<ByteStream>> open(const base::Context&, const mf::PeerId& peer, const std::string&, bool) override {
    auto [mine, theirs] = makePipe(caller_, peer);
    server_.serve(std::make_unique<AddressedPipe>(std::move(theirs), address_));
    return std::move(mine);
  }

 private:
  // Held by reference, so the server has to outlive each client that uses this opener.
  Server& server_;
  mf::PeerId caller_;
  std::string address_;
};

// Whether `s` was reset or closed by the server within `within`.
bool endedWithin(ByteStream& s, std::chrono::milliseconds within) {
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), within);
  uint8_t b;
  auto r = s.read(ctx, std::span(&b, 1));
  return (!r && !ctx.done()) || (r && *r == 0);
}

// Strangers' idle calls (streams that never send a header, or stop within their argument) hold
// no call for long and cannot take every call: an honest caller from another address is served
// while four identities fill the new calls' bound, and their streams end at the header deadline.
TEST(RpcServer, IdleCallsOfStrangersLeaveRoomAndEndSoon) {
  ServerOptions o;
  o.maxConcurrentCalls = 16;
  o.admission = AdmissionLimits{.total = 16, .perPeer = 4, .perAddress = 12, .reserved = 2, .newTotal = 8, .newPerPeer = 2,
                                .newPerAddress = 8};
  // Short against the 5 seconds the checks below allow, so a slow machine doesn't fail the test.
  o.headerTimeout = std::chrono::milliseconds(300);
  o.stallTimeout = std::chrono::milliseconds(300);
  Server server(o);
  ASSERT_TRUE(server.registerService("S", {{"Echo", [](const base::Context&, const CallInfo&, std::span<const uint8_t> arg,
                                                        msgpack::Writer& reply) -> Result<void> {
                                              msgpack::Reader r(arg);
                                              Echo e;
                                              if (auto d = fromMsgpack(r, e); !d) return d;
                                              toMsgpack(reply, e);
                                              return {};
                                            }}}));
  std::vector<std::unique_ptr<ByteStream>> idle;
  // Four identities open 4 streams each from one address, 16 in all. With newPerPeer at 2, two of
  // each identity's streams are beyond its bound, which is where the 8 refusals expected below
  // come from.
  for (uint8_t id = 20; id < 24; id++) {
    for (int i = 0; i < 4; i++) {
      auto [mine, theirs] = makePipe(peerOf(id), peerOf(50));
      server.serve(std::make_unique<AddressedPipe>(std::move(theirs), "192.0.2.7"));
      // The client ends are kept alive. Dropping one would end its call by itself, and the test
      // would no longer show that the deadline does it.
      idle.push_back(std::move(mine));
    }
  }
  // One more stranger sends a header and then stops within its argument.
  auto [stalled, theirs] = makePipe(peerOf(30), peerOf(50));
  server.serve(std::make_unique<AddressedPipe>(std::move(theirs), "192.0.2.8"));
  Bytes partial = encodeHeader({"S", "Echo"});
  partial.push_back(0xc5);  // bin16 of 4096 bytes, then nothing
  partial.push_back(0x10);
  partial.push_back(0x00);
  // The header is complete, so headerTimeout no longer applies; this call has to end through the
  // stall bound on the argument's next read.
  ASSERT_TRUE(stalled->write(base::Context::background(), partial));

  Client honest(std::make_shared<AddressedOpener>(server, peerOf(3), "198.51.100.1"), "/tolm/storage/control");
  Echo reply;
  // Runs while the strangers' streams are still held open, with a peer id and an address of its
  // own.
  auto r = honest.call(base::Context::background(), peerOf(50), "S", "Echo", Echo{"hi", {}}, reply);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(reply.text, "hi");
  EXPECT_TRUE(endedWithin(*stalled, std::chrono::seconds(5))) << "a call stalled within its argument stayed";
  // Refused streams were reset on arrival and return at once; the others end when their header
  // fails to come.
  for (auto& s : idle) EXPECT_TRUE(endedWithin(*s, std::chrono::seconds(5))) << "an idle call stayed";
  // A worker leaves the count shortly after its stream has ended, so the test allows up to 5
  // seconds instead of checking at once.
  for (int i = 0; i < 500 && server.activeCalls() > 0; ++i) base::Context::background().waitFor(std::chrono::milliseconds(10));
  EXPECT_EQ(server.activeCalls(), 0u);
  EXPECT_GE(server.admissionCounts().refused, 8u) << "each identity's idle calls beyond its bound are refused";
  server.close();
}

// A caller that never takes its reply holds its call only as long as the stall bound: a reply
// larger than the stream's window is written under the same bound as the reads.
TEST(RpcServer, ACallerThatNeverReadsItsReplyFreesTheCall) {
  ServerOptions o;
  o.stallTimeout = std::chrono::milliseconds(300);
  Server server(o);
  ASSERT_TRUE(server.registerService("S", {{"Large", [](const base::Context&, const CallInfo&, std::span<const uint8_t>,
                                                         msgpack::Writer& reply) -> Result<void> {
                                               // 1 MiB is 16 times the pipe's window of 64 KiB, so
                                               // the reply can't be written unless someone reads.
                                               reply.bin(Bytes(1 << 20, 7));
                                               return {};
                                             }}}));
  // The reply goes out in steps of 65536 bytes. The first fills the window exactly, the second
  // finds no room and runs into the 300 ms bound. `mine` stays alive until the end of the test, so
  // it isn't a dropped pipe that frees the call.
  auto [mine, theirs] = makePipe(peerOf(3), peerOf(50), 64 * 1024);
  server.serve(std::move(theirs));
  // The call is written by hand, because a Client would go on to read the reply.
  Bytes call = encodeHeader({"S", "Large"});
  call.push_back(0xc0);
  ASSERT_TRUE(mine->write(base::Context::background(), call));
  // The reply waits for room that never comes; the call ends at its stall bound, not at the
  // call's ten minutes.
  for (int i = 0; i < 500 && server.activeCalls() > 0; ++i) base::Context::background().waitFor(std::chrono::milliseconds(10));
  EXPECT_EQ(server.activeCalls(), 0u) << "the call stayed while its caller took no reply";
  server.close();
}

// A caller gives up on a peer that takes the call and never answers once its answer deadline
// passes, and on one that stops within its reply once its stall deadline passes.
TEST_F(RpcTest, SilentPeersEndTheCallAtTheirDeadlines) {
  struct Case {
    std::string name;
    std::function<void(ByteStream&)> act;
  };
  // The first case is ended by answerTimeout, since no stall bound applies before the answer. In
  // the second the answer is whole and the reply stops after the header of a 4096-byte bin, so
  // stallTimeout ends it.
  const Case cases[] = {
      {"never answers", [](ByteStream&) {}},
      {"stops within its reply",
       [](ByteStream& s) {
         Bytes part = encodeAnswer({{"S", "M"}, "", ErrType::NonRpc});
         part.push_back(0xc5);
         part.push_back(0x10);
         part.push_back(0x00);
         (void)s.write(base::Context::background(), part);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opener->raw = [act = c.act](std::unique_ptr<ByteStream> s) {
      Bytes buf(64);
      (void)s->read(base::Context::background(), buf);
      act(*s);
      // Keeps the stream open and silent for longer than the 2 seconds checked below. A call that
      // ended only through the reset afterwards would therefore fail the test.
      base::Context::background().waitFor(std::chrono::seconds(3));
      s->reset();
    };
    const auto start = std::chrono::steady_clock::now();
    auto r = client.call(base::Context::background(), remote, "S", "M", unhex("c0"), nullptr,
                         CallOptions{.stallTimeout = std::chrono::milliseconds(100), .answerTimeout = std::chrono::milliseconds(200)});
    ASSERT_FALSE(r);
    // The bounds are 200 ms and 100 ms, so 2 seconds leave ample slack while still ruling out the
    // reset after 3 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
}

}  // namespace
}  // namespace p2prpc
