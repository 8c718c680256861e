/*
 * Drives the reservation rounds with a manual clock and a fake reserve function that counts calls
 * and can refuse chosen relays. Two tests work without the background thread, by checking the
 * options or calling tick() directly; the last one starts the loop and moves the clock past the
 * boot delay.
 */
#include "lib/libp2p/relay/autorelay.h"

#include <gtest/gtest.h>

#include "lib/base/testing/wait.h"

namespace p2p::relay {
namespace {

// Four leading bytes and 32 copies of n make a 36-byte key, so different small n give different
// peer ids.
mf::PeerId peerN(int n) {
  Bytes key{0x08, 0x01, 0x12, 0x20};
  key.resize(36, static_cast<uint8_t>(n));
  return mf::PeerId::fromPublicKey(key);
}

struct Fake {
  base::ManualClock clock;
  std::map<mf::PeerId, int> calls;
  std::set<mf::PeerId> refusing;
  // The returned function keeps a pointer to this object, so the Fake must outlive the AutoRelay
  // using it; the tests declare it first.
  AutoRelay::ReserveFn fn() {
    return [this](const base::Context&, const RelayCandidate& c) -> base::Result<ReservationResult> {
      calls[c.id]++;
      if (refusing.contains(c.id)) return base::fail("refused");
      ReservationResult r;
      // Each grant lasts one hour on the manual clock, cut to whole seconds.
      r.reservation.expire = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>((clock.now() + std::chrono::hours(1)).time_since_epoch()).count());
      r.reservation.addrs.push_back(*mf::Multiaddr::parse("/ip4/1.2.3." + std::to_string(calls.size()) + "/tcp/4001/p2p/" + c.id.toBase58()));
      return r;
    };
  }
};

std::vector<RelayCandidate> relays(int n) {
  std::vector<RelayCandidate> v;
  for (int i = 1; i <= n; i++) v.push_back({peerN(i), {}});
  return v;
}

TEST(AutoRelay, StaticRelaysSetTheCounts) {
  AutoRelayOptions o;
  EXPECT_EQ(o.bootDelay, std::chrono::seconds(3));
  EXPECT_EQ(o.numRelays, 4);
  withStaticRelays(o, relays(6));
  EXPECT_EQ(o.numRelays, 6);
  EXPECT_EQ(o.minCandidates, 6);
  EXPECT_EQ(o.maxCandidates, 6);
}

TEST(AutoRelay, ReservesWithEveryStaticRelayWhilePrivate) {
  Fake f;
  AutoRelayOptions o;
  withStaticRelays(o, relays(3));
  f.refusing.insert(peerN(2));
  AutoRelay ar(o, f.fn(), &f.clock);
  const auto ctx = base::Context::background();
  ar.tick(ctx);  // reachability unknown: nothing
  EXPECT_TRUE(f.calls.empty());
  ar.setReachability(2);
  ar.tick(ctx);
  EXPECT_EQ(f.calls[peerN(1)], 1);
  EXPECT_EQ(f.calls[peerN(2)], 1);
  EXPECT_EQ(f.calls[peerN(3)], 1);
  auto addrs = ar.relayAddrs();
  // Relay 2 refused, so only 1 and 3 give an address, in the order of the static list.
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_TRUE(addrs[0].toString().ends_with("/p2p/" + peerN(1).toBase58() + "/p2p-circuit"));

  // Live reservations are left alone; the refusing relay is retried after the retry delay.
  ar.tick(ctx);
  EXPECT_EQ(f.calls[peerN(1)], 1);
  EXPECT_EQ(f.calls[peerN(2)], 1);
  // One minute is exactly the default retry delay; a retry time equal to now no longer holds the
  // relay back.
  f.clock.advance(std::chrono::minutes(1));
  f.refusing.clear();
  ar.tick(ctx);
  EXPECT_EQ(f.calls[peerN(2)], 2);
  EXPECT_EQ(ar.relayAddrs().size(), 3u);

  // Renewed shortly before expiry.
  f.clock.advance(std::chrono::minutes(56));
  ar.tick(ctx);
  // 57 minutes have passed, so three are left, more than the two-minute renewal margin.
  EXPECT_EQ(f.calls[peerN(1)], 1);
  f.clock.advance(std::chrono::minutes(2));
  ar.tick(ctx);
  // At 59 minutes only one is left, and the round renews.
  EXPECT_EQ(f.calls[peerN(1)], 2);

  ar.relayDisconnected(peerN(3));
  EXPECT_EQ(ar.relayAddrs().size(), 2u);
  // Public: nothing is announced.
  ar.setReachability(1);
  // The round is what drops the reservations; setReachability() alone leaves them in place.
  ar.tick(ctx);
  EXPECT_TRUE(ar.relayAddrs().empty());
}

TEST(AutoRelay, LoopWaitsForTheBootDelay) {
  Fake f;
  AutoRelayOptions o;
  withStaticRelays(o, relays(1));
  AutoRelay ar(o, f.fn(), &f.clock);
  ar.setReachability(2);
  ar.start();
  // Waits until the loop sleeps in its boot delay; advancing the clock earlier could leave the
  // loop sleeping from the later time.
  ASSERT_TRUE(f.clock.waitForSleepers(1));
  EXPECT_TRUE(f.calls.empty());
  f.clock.advance(std::chrono::seconds(3));
  EXPECT_TRUE(base::testing::eventually([&] { return !ar.relayAddrs().empty(); })) << "no relay address after the boot delay";
  EXPECT_EQ(ar.relayAddrs().size(), 1u);
  ar.stop();
}

}  // namespace
}  // namespace p2p::relay
