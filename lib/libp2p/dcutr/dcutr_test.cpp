/*
 * Tests the message bytes, the default address filter, a single round, and the whole retrying
 * procedure. Where both ends take part, they run over an in-memory stream pair, the responder on a
 * second thread, and nothing is really dialled: the dial callbacks count their calls and return a
 * chosen result. The expect and dial counters also check the order of events between the two ends.
 */
#include "lib/libp2p/dcutr/dcutr.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/base/testing/hex.h"
#include "lib/libp2p/pbwire/testing.h"

namespace p2p::dcutr {
namespace {

mf::Multiaddr ma(std::string_view s) { return *mf::Multiaddr::parse(s); }
const base::Context bg = base::Context::background();

using base::testing::hex;

TEST(HolePunchMessages, FixedBytesAndErrors) {
  // ac 02 is the varint for 300: 0x2c + 2 * 128 = 44 + 256.
  EXPECT_EQ(hex(encode(HolePunch{HolePunch::Type::Sync, {}})), "08ac02");
  HolePunch c{HolePunch::Type::Connect, {ma("/ip4/1.2.3.4/tcp/4001")}};
  // 08 64 is type 100. 12 08 opens an 8-byte address: 04 and four bytes for ip4, then 06 and 0fa1
  // (4001) for tcp.
  EXPECT_EQ(hex(encode(c)), "0864" "1208" "04010203040" "60fa1");
  auto back = decode(encode(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  EXPECT_FALSE(decode(Bytes{0x08, 0x01}));
  EXPECT_FALSE(decode(Bytes{0x12, 0x00}));
}

TEST(HolePunch, KeepsOnlyPublicDirectAddresses) {
  // The relayed address shares its public IP with the one that is kept, so it is the relay check
  // that has to drop it.
  auto out = punchableAddrs({ma("/ip4/127.0.0.1/tcp/1"), ma("/ip4/10.1.2.3/tcp/1"), ma("/ip4/192.168.0.2/tcp/1"),
                             ma("/ip4/100.64.0.1/tcp/1"), ma("/ip6/::1/tcp/1"), ma("/ip6/fe80::1/tcp/1"),
                             ma("/dns4/example.com/tcp/1"), ma("/ip4/5.6.7.8/tcp/4001"),
                             ma("/ip4/5.6.7.8/tcp/4001/p2p/12D3KooWGzBpQaCHbRrhjeAGdESL1jSbq2iVWBFeYGG7JZZLdyAF/p2p-circuit"),
                             ma("/ip6/2001:4860::1/tcp/4001")});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].toString(), "/ip4/5.6.7.8/tcp/4001");
  EXPECT_EQ(out[1].toString(), "/ip6/2001:4860::1/tcp/4001");
}

TEST(HolePunch, ExchangeGivesEachSideTheOthersAddresses) {
  auto [a, b] = pbwire::testing::pair();
  std::vector<mf::Multiaddr> responderSaw;
  // Each call blocks until the other end has sent its message, so the responder needs a thread of
  // its own.
  std::thread t([&, s = b.get()] {
    auto r = respond(bg, *s, {ma("/ip4/6.6.6.6/tcp/4001")});
    ASSERT_TRUE(r) << r.error().text();
    responderSaw = *r;
  });
  // initiate sends our list unfiltered; the responder's default filter is what drops 10.0.0.1.
  auto r = initiate(bg, *a, {ma("/ip4/5.5.5.5/tcp/4001"), ma("/ip4/10.0.0.1/tcp/4001")});
  t.join();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->remoteAddrs, std::vector<mf::Multiaddr>{ma("/ip4/6.6.6.6/tcp/4001")});
  EXPECT_GT(r->rtt.count(), 0);
  EXPECT_EQ(responderSaw, std::vector<mf::Multiaddr>{ma("/ip4/5.5.5.5/tcp/4001")});
}

// Both procedures over one stream: the initiator retries until its dial works, and each round
// makes the responder dial too.
TEST(HolePunch, RetriesOnOneStreamUntilTheDirectDialWorks) {
  struct Run {
    int initiatorDials = 0, responderDials = 0, streams = 0;
    bool responderOk = false;
    int initiatorExpects = 0, responderExpects = 0;  // ordered by the stream's messages
  };
  // succeedAt is the number of the initiator's dial that works. 0 never matches, because the count
  // is already 1 at the first dial.
  auto punch = [](int succeedAt, bool expectOk, std::vector<mf::Multiaddr> ours, AddrFilter filter = {}) {
    Run run;
    std::thread responder;
    PunchEnvironment env;
    env.ourAddrs = [ours] { return ours; };
    env.filter = filter;
    // Opening the stream starts the responder, so its thread exists only if holePunch got that
    // far; hence the joinable() test below.
    env.openStream = [&](const base::Context&) -> base::Result<std::unique_ptr<pbwire::BlockingStream>> {
      run.streams++;
      auto [a, b] = pbwire::testing::pair();
      responder = std::thread([&run, filter, s = std::move(b)]() mutable {
        PunchEnvironment renv;
        renv.ourAddrs = [] { return std::vector<mf::Multiaddr>{ma("/ip4/6.6.6.6/tcp/4001"), ma("/ip4/10.0.0.6/tcp/4001")}; };
        renv.filter = filter;
        renv.expect = [&run](const std::vector<mf::Multiaddr>& addrs, bool asClient) {
          EXPECT_FALSE(asClient);
          EXPECT_EQ(addrs.front(), ma("/ip4/5.5.5.5/tcp/4001"));
          run.responderExpects++;
          return std::shared_ptr<void>();
        };
        renv.dial = [&run](const base::Context&, const std::vector<mf::Multiaddr>& addrs, bool asClient) {
          EXPECT_FALSE(asClient);
          // The initiator expects our dial before it sends the SYNC.
          EXPECT_EQ(run.initiatorExpects, run.responderDials + 1);
          EXPECT_EQ(addrs.front(), ma("/ip4/5.5.5.5/tcp/4001"));
          run.responderDials++;
          return false;
        };
        run.responderOk = serveHolePunch(bg, *s, renv).has_value();
      });
      return std::unique_ptr<pbwire::BlockingStream>(std::move(a));
    };
    env.expect = [&run](const std::vector<mf::Multiaddr>& addrs, bool asClient) {
      EXPECT_TRUE(asClient);
      EXPECT_EQ(addrs.front(), ma("/ip4/6.6.6.6/tcp/4001"));
      run.initiatorExpects++;
      return std::shared_ptr<void>();
    };
    env.dial = [&](const base::Context&, const std::vector<mf::Multiaddr>& addrs, bool asClient) {
      EXPECT_TRUE(asClient);
      // The responder expects our dial before it answers CONNECT.
      EXPECT_EQ(run.responderExpects, run.initiatorDials + 1);
      EXPECT_EQ(addrs.front(), ma("/ip4/6.6.6.6/tcp/4001"));
      return ++run.initiatorDials == succeedAt;
    };
    auto r = holePunch(bg, env);
    // The responder writes to run until it ends, so it is joined before the counters are returned.
    if (responder.joinable()) responder.join();
    EXPECT_EQ(r.has_value(), expectOk);
    return run;
  };

  auto ok = punch(2, true, {ma("/ip4/5.5.5.5/tcp/4001")});
  EXPECT_EQ(ok.streams, 1);
  EXPECT_EQ(ok.initiatorDials, 2);
  EXPECT_EQ(ok.responderDials, 2);
  EXPECT_TRUE(ok.responderOk);

  auto failed = punch(0, false, {ma("/ip4/5.5.5.5/tcp/4001")});
  EXPECT_EQ(failed.streams, 1);
  EXPECT_EQ(failed.initiatorDials, 3);
  // The third dial needs the last SYNC to be read, which is why holePunch closes just its writing
  // side after a full last round instead of resetting the stream.
  EXPECT_EQ(failed.responderDials, 3);

  // Without public addresses of our own nothing is tried, unless the filter lets private ones in.
  auto none = punch(1, false, {ma("/ip4/10.0.0.1/tcp/4001")});
  EXPECT_EQ(none.streams, 0);
  auto all = [](const std::vector<mf::Multiaddr>& a) { return a; };
  auto priv = punch(1, true, {ma("/ip4/5.5.5.5/tcp/4001"), ma("/ip4/10.0.0.1/tcp/4001")}, all);
  EXPECT_EQ(priv.initiatorDials, 1);
}

TEST(HolePunch, ResponderRefusesASyncFirst) {
  auto [a, b] = pbwire::testing::pair();
  std::thread t([s = a.get()] { (void)pbwire::writeMessage(bg, *s, encode(HolePunch{HolePunch::Type::Sync, {}})); });
  PunchEnvironment env;
  int dials = 0;
  env.dial = [&](const base::Context&, const std::vector<mf::Multiaddr>&, bool) { return ++dials > 0; };
  env.ourAddrs = [] { return std::vector<mf::Multiaddr>{ma("/ip4/6.6.6.6/tcp/4001")}; };
  // The wrong message arrives in round 0, so it is returned as an error; after an answered round,
  // a failed read would count as the initiator ending the stream.
  auto r = serveHolePunch(bg, *b, env);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(dials, 0);
}

}  // namespace
}  // namespace p2p::dcutr
