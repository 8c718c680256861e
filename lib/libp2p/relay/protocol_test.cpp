/*
 * Runs relay, client and target in one process over paired stream ends. The protocol calls block,
 * so RelayWorld gives each hop stream a thread running handleHop and each stop stream a thread
 * running acceptStop, while the test thread plays the client. Streams accepted by the target pass
 * to the test through a list guarded by a mutex. A test that opens a circuit resets both ends
 * before it finishes, since the destructor joins the threads that serve it.
 */
#include "lib/libp2p/relay/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "lib/libp2p/pbwire/testing.h"

namespace p2p::relay {
namespace {

using ::testing::HasSubstr;
using pbwire::testing::End;
using pbwire::testing::pair;

// resize keeps the four leading bytes and fills the other 32 with n, so the same number gives the
// same id on every call. ConnectRefusals relies on this when it names peerN(4) twice.
mf::PeerId peerN(int n) {
  Bytes key{0x08, 0x01, 0x12, 0x20};
  key.resize(36, static_cast<uint8_t>(n));
  return mf::PeerId::fromPublicKey(key);
}
mf::Multiaddr ma(std::string_view s) { return *mf::Multiaddr::parse(s); }

const base::Context bg = base::Context::background();

// A relay with one target peer A that accepts relayed connections on its stop streams.
struct RelayWorld {
  // Reads `relay` while initializing svc, which works because members are initialized in
  // declaration order and relay is declared first.
  explicit RelayWorld(Resources res) : svc(RelayService::create({relay, res, nullptr, nullptr})) {
    env.selfAddrs = [] { return std::vector<mf::Multiaddr>{ma("/ip4/1.2.3.4/tcp/4001")}; };
    // Plays the host: only `a` counts as connected. The relay gets one end of a new pair, and a
    // thread answers on the other as the target would.
    env.openStop = [this](const base::Context&, const mf::PeerId& p) -> base::Result<std::unique_ptr<BlockingStream>> {
      if (p != a) return base::fail("not connected");
      auto [relaySide, targetSide] = pair();
      targetThreads.emplace_back([this, t = std::move(targetSide)]() mutable {
        auto r = acceptStop(bg, std::move(t), [](const mf::PeerId&) { return true; });
        std::lock_guard lock(mu);
        // A failed accept still adds an entry, with a null stream, so waitAccepted wakes up and
        // the test can report it instead of hanging.
        accepted.push_back(r ? std::move(*r) : RelayedStream{});
        cv.notify_all();
      });
      return std::unique_ptr<BlockingStream>(std::move(relaySide));
    };
  }
  ~RelayWorld() {
    // The relay threads go first because they append to targetThreads through openStop; once they
    // are done, that vector no longer changes and can be walked.
    for (auto& t : relayThreads) t.join();
    for (auto& t : targetThreads) t.join();
  }
  // A hop stream from `who`, served by the relay on its own thread.
  std::unique_ptr<End> hop(const mf::PeerId& who) {
    auto [client, relaySide] = pair();
    relayThreads.emplace_back([this, who, r = std::move(relaySide)]() mutable {
      handleHop(bg, *svc, env, std::move(r), HopPeer{who, ma("/ip4/9.9.9.9/tcp/5000"), false});
    });
    // The move is required: a structured binding is not moved implicitly on return.
    return std::move(client);
  }
  RelayedStream waitAccepted() {
    std::unique_lock lock(mu);
    // The predicate covers a stream accepted before this call as well as spurious wakeups.
    cv.wait(lock, [&] { return !accepted.empty(); });
    auto r = std::move(accepted.front());
    accepted.erase(accepted.begin());
    return r;
  }

  // Keep `relay` ahead of svc, whose initializer uses it.
  mf::PeerId relay = peerN(10), a = peerN(1), b = peerN(2);
  std::shared_ptr<RelayService> svc;
  HopEnvironment env;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<RelayedStream> accepted;
  std::vector<std::thread> relayThreads, targetThreads;
};

TEST(RelayProtocol, ReserveThenConnectCarriesBytesBothWays) {
  RelayWorld w(Resources{});
  auto hop = w.hop(w.a);
  auto rsv = reserve(bg, *hop);
  ASSERT_TRUE(rsv) << rsv.error().text();
  ASSERT_EQ(rsv->reservation.addrs.size(), 1u);
  EXPECT_EQ(rsv->reservation.addrs[0].toString(), "/ip4/1.2.3.4/tcp/4001/p2p/" + w.relay.toBase58());
  ASSERT_TRUE(rsv->limit);
  // The limits come from a default Resources: 131072 bytes (128 KiB) here and 120 seconds below.
  EXPECT_EQ(rsv->limit->data, 131072u);

  auto conn = connectVia(bg, w.hop(w.b), w.a);
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ(conn->remote, w.a);
  ASSERT_TRUE(conn->limit);
  EXPECT_EQ(conn->limit->duration, 120u);
  auto in = w.waitAccepted();
  ASSERT_TRUE(in.stream);
  EXPECT_EQ(in.remote, w.b);
  // handleHop copies one limit into both the stop request and the client's OK, so the two ends
  // must agree.
  EXPECT_EQ(in.limit, conn->limit);

  const std::string ping = "ping over the circuit";
  ASSERT_TRUE(conn->stream->write(bg, std::span(reinterpret_cast<const uint8_t*>(ping.data()), ping.size())));
  Bytes buf(ping.size());
  size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until all 21 have arrived; 0
  // would mean the stream ended early.
  while (got < buf.size()) {
    auto n = in.stream->read(bg, std::span(buf).subspan(got));
    ASSERT_TRUE(n && *n > 0);
    got += *n;
  }
  EXPECT_EQ(std::string(buf.begin(), buf.end()), ping);
  ASSERT_TRUE(in.stream->write(bg, buf));
  got = 0;
  while (got < buf.size()) {
    auto n = conn->stream->read(bg, std::span(buf).subspan(got));
    ASSERT_TRUE(n && *n > 0);
    got += *n;
  }
  EXPECT_EQ(std::string(buf.begin(), buf.end()), ping);
  // Checked before the resets, while handleHop is still inside relayCircuit.
  EXPECT_EQ(w.svc->openCircuits(w.a), 1);
  conn->stream->reset();
  in.stream->reset();
}

TEST(RelayProtocol, ConnectRefusals) {
  Resources res;
  // With room for one circuit, the second connect to the same target has to be refused while the
  // first is open.
  res.maxCircuits = 1;
  RelayWorld w(res);
  // No reservation of the target yet.
  auto noRes = connectVia(bg, w.hop(w.b), w.a);
  ASSERT_FALSE(noRes);
  EXPECT_TRUE(noRes.error().is(ErrRefused));
  EXPECT_THAT(noRes.error().text(), HasSubstr("NO_RESERVATION"));

  // The temporary stream lives until the end of the full expression, so reserve has its answer
  // before the stream is destroyed.
  ASSERT_TRUE(reserve(bg, *w.hop(w.a)));
  auto first = connectVia(bg, w.hop(w.b), w.a);
  ASSERT_TRUE(first);
  auto in = w.waitAccepted();
  auto second = connectVia(bg, w.hop(w.b), w.a);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().text(), HasSubstr("RESOURCE_LIMIT_EXCEEDED"));

  // A target that holds a reservation but is not connected any more.
  ASSERT_TRUE(reserve(bg, *w.hop(peerN(4))));
  // handleHop holds env by reference, so the new callback applies to hop streams served from here
  // on; the first circuit already has its stop stream.
  w.env.openStop = [](const base::Context&, const mf::PeerId&) -> base::Result<std::unique_ptr<BlockingStream>> {
    return base::fail("not connected");
  };
  auto gone = connectVia(bg, w.hop(peerN(3)), peerN(4));
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().text(), HasSubstr("CONNECTION_FAILED"));
  first->stream->reset();
  in.stream->reset();
}

TEST(RelayProtocol, MalformedAndUnexpectedRequests) {
  RelayWorld w(Resources{});
  auto hop = w.hop(w.a);
  // writeMessage adds a valid length prefix, so the message arrives whole and it is decodeHop that
  // fails: both bytes have the continuation bit set and the varint never ends.
  ASSERT_TRUE(writeMessage(bg, *hop, Bytes{0xff, 0xff}));
  auto answer = readMessage(bg, *hop);
  ASSERT_TRUE(answer);
  EXPECT_EQ(decodeHop(*answer)->status, Status::MalformedMessage);

  // handleHop serves one request per stream, so the second case needs a stream of its own.
  auto hop2 = w.hop(w.a);
  HopMessage status;
  status.type = HopMessage::Type::Status;
  ASSERT_TRUE(writeMessage(bg, *hop2, encode(status)));
  auto answer2 = readMessage(bg, *hop2);
  ASSERT_TRUE(answer2);
  EXPECT_EQ(decodeHop(*answer2)->status, Status::UnexpectedMessage);

  // An oversized length prefix is refused before anything is read.
  auto [x, y] = pair();
  // 4097 bytes, one over the limit, to test the bound itself.
  ASSERT_TRUE(x->write(bg, pbwire::delimit(Bytes(kMaxMessageSize + 1, 0))));
  auto big = readMessage(bg, *y);
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error().text(), HasSubstr("too large"));
}

TEST(RelayProtocol, StopSideRefusesUnwantedPeers) {
  auto [relaySide, target] = pair();
  // acceptStop blocks until the request below arrives, so it cannot run on the test's own thread.
  std::thread t([&] {
    auto r = acceptStop(bg, std::move(target), [](const mf::PeerId&) { return false; });
    EXPECT_FALSE(r);
  });
  // The type keeps its default, Connect, so the refusal comes from the accept callback and not
  // from the message checks.
  StopMessage connect;
  connect.peer = PeerInfo{peerN(5), {}};
  ASSERT_TRUE(writeMessage(bg, *relaySide, encode(connect)));
  auto raw = readMessage(bg, *relaySide);
  ASSERT_TRUE(raw);
  EXPECT_EQ(decodeStop(*raw)->status, Status::ConnectionFailed);
  t.join();
}

}  // namespace
}  // namespace p2p::relay
