/*
 * Checks the wire format, the service's address filter and throttle, a whole exchange over a
 * stream pair, and the two detectors that turn peers' reports into a verdict. The service tests
 * replace the network with a Dialer that records each address list it is handed and reports the
 * first address as reached, or fails on demand. Where throttling is tested, a manual clock moves
 * the window without waiting. The order of calls within a test matters, since budget, confidence
 * and runs carry over from one assertion to the next.
 */
#include "lib/libp2p/autonat/autonat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "lib/base/testing/hex.h"
#include "lib/libp2p/autonat/nattype.h"
#include "lib/libp2p/pbwire/testing.h"

namespace p2p::autonat {
namespace {

using ::testing::HasSubstr;

// Four fixed bytes and 32 copies of n, 36 in all, so equal numbers give the same key and different
// ones from 0 to 255 give different keys.
mf::PeerId peerN(int n) {
  Bytes key{0x08, 0x01, 0x12, 0x20};
  key.resize(36, static_cast<uint8_t>(n));
  return mf::PeerId::fromPublicKey(key);
}
mf::Multiaddr ma(std::string_view s) { return *mf::Multiaddr::parse(s); }
const base::Context bg = base::Context::background();

using base::testing::hex;

TEST(AutoNATMessages, FixedBytesAndRoundTrip) {
  Message resp;
  resp.type = Message::Type::DialResponse;
  resp.dialResponse = Message::DialResponse{ResponseStatus::DialError, "no", {}};
  // Field 1 holds type 1. Field 3 (tag 1a) holds 6 bytes: status 100 as 0864 and the text "no" as
  // 12026e6f. The empty address adds nothing.
  EXPECT_EQ(hex(encode(resp)), "0801" "1a06" "0864" "12026e6f");
  Message dial;
  dial.type = Message::Type::Dial;
  dial.dial = Message::PeerInfo{peerN(1).bytes(), {ma("/ip4/1.2.3.4/tcp/4001").bytes()}};
  auto back = decode(encode(dial));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, dial);
  // Type 5 is neither of the two known values.
  EXPECT_FALSE(decode(Bytes{0x08, 0x05}));
  // Field 2 announces 5 bytes, but only one follows.
  EXPECT_FALSE(decode(Bytes{0x12, 0x05, 0x0a}));
}

// The function from fn() captures `this` and reads `fail` at each call, so a Dialer must outlive
// the service using it, and a test can make it fail midway.
struct Dialer {
  std::vector<std::vector<mf::Multiaddr>> asked;
  bool fail = false;
  DialBackFn fn() {
    return [this](const base::Context&, const mf::PeerId&, const std::vector<mf::Multiaddr>& addrs) -> base::Result<mf::Multiaddr> {
      asked.push_back(addrs);
      if (fail) return base::fail("connection refused");
      return addrs.front();
    };
  }
};

Message dialOf(const mf::PeerId& p, std::vector<std::string> addrs) {
  Message m;
  m.type = Message::Type::Dial;
  Message::PeerInfo info{p.bytes(), {}};
  for (const auto& a : addrs) info.addrs.push_back(ma(a).bytes());
  m.dial = info;
  return m;
}

TEST(AutoNATService, DialsBackOnlyAtTheObservedIP) {
  Dialer d;
  base::ManualClock clock;
  AutoNATService svc({}, d.fn(), &clock);
  const auto p = peerN(1);
  const auto remote = ma("/ip4/9.9.9.9/tcp/5555");
  auto ok = svc.answer(bg, dialOf(p, {"/ip4/9.9.9.9/tcp/4001", "/ip4/8.8.8.8/tcp/4001", "/ip4/9.9.9.9/tcp/4001/p2p/" + p.toBase58()}), p, remote);
  ASSERT_TRUE(ok.dialResponse);
  EXPECT_EQ(ok.dialResponse->status, ResponseStatus::Ok);
  EXPECT_EQ(ok.dialResponse->addr, ma("/ip4/9.9.9.9/tcp/4001").bytes());
  ASSERT_EQ(d.asked.size(), 1u);
  EXPECT_EQ(d.asked[0], std::vector<mf::Multiaddr>{ma("/ip4/9.9.9.9/tcp/4001")});

  struct Case {
    const char* what;
    Message req;
    mf::PeerId from;
    mf::Multiaddr remote;
    ResponseStatus status;
  };
  const Case cases[] = {
      {"other IPs only", dialOf(p, {"/ip4/8.8.8.8/tcp/4001"}), p, remote, ResponseStatus::DialRefused},
      {"peer id of someone else", dialOf(peerN(2), {"/ip4/9.9.9.9/tcp/4001"}), p, remote, ResponseStatus::BadRequest},
      {"relayed asker", dialOf(p, {"/ip4/9.9.9.9/tcp/4001"}), p,
       ma("/ip4/9.9.9.9/tcp/1/p2p/" + peerN(3).toBase58() + "/p2p-circuit"), ResponseStatus::DialRefused},
      {"not a dial", Message{Message::Type::DialResponse, std::nullopt, std::nullopt}, p, remote, ResponseStatus::BadRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = svc.answer(bg, c.req, c.from, c.remote);
    ASSERT_TRUE(r.dialResponse);
    EXPECT_EQ(r.dialResponse->status, c.status);
  }
  // Still 1: none of the four cases got as far as a dial.
  EXPECT_EQ(d.asked.size(), 1u);
  d.fail = true;
  // This is only the second admission of this peer under the default limit of 3. Had the four
  // refused cases been counted, the status would be DialRefused instead of DialError.
  auto failed = svc.answer(bg, dialOf(p, {"/ip4/9.9.9.9/tcp/4001"}), p, remote);
  EXPECT_EQ(failed.dialResponse->status, ResponseStatus::DialError);
  EXPECT_THAT(*failed.dialResponse->statusText, HasSubstr("connection refused"));
}

TEST(AutoNATService, ThrottlesPerPeerAndOverall) {
  Dialer d;
  base::ManualClock clock;
  ServiceOptions o;
  o.throttleGlobalMax = 4;
  o.throttlePeerMax = 2;
  AutoNATService svc(o, d.fn(), &clock);
  // Each peer asks from 9.9.9.n for an address at that same IP, so only the throttle can refuse
  // it.
  auto ask = [&](int n) {
    const auto p = peerN(n);
    return svc.answer(bg, dialOf(p, {"/ip4/9.9.9." + std::to_string(n) + "/tcp/1"}), p, ma("/ip4/9.9.9." + std::to_string(n) + "/tcp/2"))
        .dialResponse->status;
  };
  EXPECT_EQ(ask(1), ResponseStatus::Ok);
  EXPECT_EQ(ask(1), ResponseStatus::Ok);
  // The third request of peer 1 is over its limit of 2. It is not recorded, so peers 2 and 3 still
  // fit into the overall limit: 2 + 1 + 1 = 4.
  EXPECT_EQ(ask(1), ResponseStatus::DialRefused);
  EXPECT_EQ(ask(2), ResponseStatus::Ok);
  EXPECT_EQ(ask(3), ResponseStatus::Ok);
  // Peer 4 has used nothing itself, but the overall 4 are spent.
  EXPECT_EQ(ask(4), ResponseStatus::DialRefused);
  // Exactly one interval: admissions that lie on the cutoff have expired, so the whole budget is
  // free again.
  clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(ask(4), ResponseStatus::Ok);
}

TEST(AutoNATService, ProbeOverAStream) {
  Dialer d;
  std::vector<std::pair<mf::PeerId, Message::DialResponse>> told;
  ServiceOptions opts;
  opts.onAnswer = [&](const mf::PeerId& peer, const Message::DialResponse& r) { told.emplace_back(peer, r); };
  AutoNATService svc(opts, d.fn());
  auto [client, server] = pbwire::testing::pair();
  const auto p = peerN(1);
  // Both handle and probe block on the stream, so the server's side needs its own thread.
  std::thread t([&, s = server.get()] { svc.handle(bg, *s, p, ma("/ip4/9.9.9.9/tcp/7")); });
  auto r = probe(bg, *client, p, {ma("/ip4/9.9.9.9/tcp/4001"), ma("/ip4/10.0.0.1/tcp/4001")});
  // The server's thread writes `told`, so it must finish before the checks below read it.
  t.join();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, ResponseStatus::Ok);
  EXPECT_EQ(r->addr, ma("/ip4/9.9.9.9/tcp/4001"));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, p);
  EXPECT_EQ(told[0].second.status, ResponseStatus::Ok);
  EXPECT_EQ(told[0].second.addr, ma("/ip4/9.9.9.9/tcp/4001").bytes());
}

TEST(Reachability, FlipsAfterConfidenceIsSpent) {
  std::vector<int> changes;
  Reachability r([&](int v) { changes.push_back(v); });
  r.record(ResponseStatus::DialRefused);  // says nothing
  EXPECT_EQ(r.current(), 0);
  // With the default threshold of 1 this answer decides at once, at confidence 0; the next two
  // raise it to 2.
  r.record(ResponseStatus::Ok);
  EXPECT_EQ(r.current(), 1);
  r.record(ResponseStatus::Ok);
  r.record(ResponseStatus::Ok);
  EXPECT_EQ(r.confidence(), 2);
  r.record(ResponseStatus::DialError);
  r.record(ResponseStatus::DialError);
  EXPECT_EQ(r.current(), 1);
  // The first two errors only took the confidence from 2 to 0; this one flips the status.
  r.record(ResponseStatus::DialError);
  EXPECT_EQ(r.current(), 2);
  EXPECT_EQ(changes, (std::vector<int>{1, 2}));
}

TEST(Reachability, ChangesOnlyAfterEnoughDistinctPeersAgree) {
  std::vector<int> changes;
  Reachability r([&](int v) { changes.push_back(v); }, 4);
  auto peer = [](int n) { return mf::PeerId::fromPublicKey(std::vector<uint8_t>(40, static_cast<uint8_t>(n))); };
  for (int i = 0; i < 5; i++) r.record(peer(1), ResponseStatus::Ok);  // one peer, however often
  EXPECT_EQ(r.current(), 0);
  r.record(peer(2), ResponseStatus::Ok);
  r.record(peer(3), ResponseStatus::Ok);
  // Replaces the run of peers 1, 2 and 3 with one of peer 4 alone. The next Ok starts over, so
  // peers 5 to 7 make three of the four needed and peer 8 completes the run.
  r.record(peer(4), ResponseStatus::DialError);  // breaks the run
  r.record(peer(5), ResponseStatus::Ok);
  r.record(peer(6), ResponseStatus::Ok);
  r.record(peer(7), ResponseStatus::Ok);
  EXPECT_EQ(r.current(), 0);
  r.record(peer(8), ResponseStatus::Ok);
  EXPECT_EQ(r.current(), 1);
  // Agreeing answers raise the confidence whoever sends them, here from 0 to 3.
  for (int i = 1; i <= 3; i++) r.record(peer(i), ResponseStatus::Ok);
  EXPECT_EQ(r.confidence(), 3);
  // Three dial errors spend the confidence; the fourth distinct peer flips the verdict.
  for (int i = 1; i <= 3; i++) r.record(peer(10 + i), ResponseStatus::DialError);
  EXPECT_EQ(r.current(), 1);
  // Peer 13 is already in the run, which stays at three peers although the confidence is now 0.
  r.record(peer(13), ResponseStatus::DialError);
  EXPECT_EQ(r.current(), 1);
  r.record(peer(14), ResponseStatus::DialError);
  EXPECT_EQ(r.current(), 2);
  EXPECT_EQ(changes, (std::vector<int>{1, 2}));
}

TEST(NatType, ConeWhenObserversAgreeSymmetricWhenNot) {
  std::vector<std::pair<int, int>> changes;
  NatTypeDetector d([&](int t, int k) { changes.push_back({t, k}); });
  auto observer = [](int i) { return ma("/ip4/8.8.8." + std::to_string(i) + "/tcp/4001"); };
  // Private and relayed observations are ignored.
  d.record(observer(1), ma("/ip4/192.168.1.2/tcp/4001"));
  d.record(observer(1), ma("/ip4/127.0.0.1/tcp/4001"));
  for (int i = 1; i <= 3; i++) d.record(observer(i), ma("/ip4/5.5.5.5/tcp/4001"));
  EXPECT_EQ(d.natType(1), 0);  // not enough observers yet
  // The fourth agreeing observer moves the type from 0 to 1.
  d.record(observer(4), ma("/ip4/5.5.5.5/tcp/4001"));
  EXPECT_EQ(d.natType(1), 1);
  // Every observer sees another port: the mapping depends on the destination.
  for (int i = 1; i <= 4; i++) d.record(observer(i), ma("/ip4/5.5.5.5/tcp/" + std::to_string(40000 + i)));
  // The same four observers now report ports 40001 to 40004.
  EXPECT_EQ(d.natType(1), 2);
  // One UDP observation leaves natType(0) at 0 and adds no third change.
  d.record(observer(9), ma("/ip4/5.5.5.5/udp/4001"));
  EXPECT_EQ(d.natType(0), 0);
  EXPECT_EQ(changes, (std::vector<std::pair<int, int>>{{1, 1}, {1, 2}}));
}

}  // namespace
}  // namespace p2p::autonat
