/*
 * Tests the key distance, routing table, validators and the two bounded stores without any
 * network. Expiry is tested by moving a manual clock, so no test sleeps. The limits are tiny, so
 * that each bound can be reached on its own within a few calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/kad/memory_network.h"
#include "lib/kad/routing_table.h"
#include "lib/kad/stores.h"
#include "lib/kad/validator.h"

namespace kad {
namespace {

// Installs the manual clock for one test. The destructor body runs before the clock member is
// destroyed, so the global pointer does not dangle. Declare it ahead of the stores that read the
// clock.
struct ClockScope {
  base::ManualClock clock;
  ClockScope() { base::setClockForTesting(&clock); }
  ~ClockScope() { base::setClockForTesting(nullptr); }
};

TEST(KadKey, DistanceAndPrefix) {
  KadId a{}, b{};
  EXPECT_EQ(commonPrefixLen(a, b), 256);
  b[0] = 0x80;
  EXPECT_EQ(commonPrefixLen(a, b), 0);
  // 0x01 has seven leading zero bits. Below, 0x10 in the second byte gives 8 + 3 = 11.
  b[0] = 0x01;
  EXPECT_EQ(commonPrefixLen(a, b), 7);
  b[0] = 0;
  b[1] = 0x10;
  EXPECT_EQ(commonPrefixLen(a, b), 11);
  KadId c{};
  c[31] = 1;
  // The last argument is the target. c differs from it in the very last bit and b already in bit
  // 11, so c is closer; equal distances are not closer.
  EXPECT_TRUE(closer(c, b, a));
  EXPECT_FALSE(closer(b, c, a));
  EXPECT_FALSE(closer(c, c, a));
}

TEST(KadRoutingTable, BucketsByPrefixNearestFirstAndFullBucketsRefuse) {
  auto self = randomPeerId();
  RoutingTable rt(self, 3);
  EXPECT_FALSE(rt.tryAdd(self));
  std::vector<mf::PeerId> cpl0;
  for (int i = 0; i < 5; i++) cpl0.push_back(randomPeerWithCpl(self, 0));
  EXPECT_TRUE(rt.tryAdd(cpl0[0]));
  EXPECT_TRUE(rt.tryAdd(cpl0[1]));
  EXPECT_TRUE(rt.tryAdd(cpl0[2]));
  // The bucket holds its three peers by now, but a known peer is matched before the size check.
  EXPECT_TRUE(rt.tryAdd(cpl0[0]));  // refresh of a known peer
  EXPECT_FALSE(rt.tryAdd(cpl0[3]));  // bucket full
  // Six shared bits put this peer in bucket 6, so the full bucket 0 does not matter: 3 + 1 = 4
  // peers.
  auto deep = randomPeerWithCpl(self, 6);
  EXPECT_TRUE(rt.tryAdd(deep));
  EXPECT_EQ(rt.size(), 4u);
  EXPECT_EQ(rt.maxCommonPrefix(), 6);
  // Our own position: the deep peer is the closest.
  auto near = rt.nearest(kadId(self), 2);
  ASSERT_EQ(near.size(), 2u);
  EXPECT_EQ(near[0], deep);
  // Nearest is sorted by XOR distance.
  auto target = kadId(cpl0[1]);
  auto all = rt.nearest(target, 10);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], cpl0[1]);
  // Each peer must not be closer than the one before it, which is ascending order.
  for (size_t i = 1; i < all.size(); i++) EXPECT_FALSE(closer(kadId(all[i]), kadId(all[i - 1]), target));
  // A removal makes room.
  EXPECT_TRUE(rt.remove(cpl0[2]));
  EXPECT_FALSE(rt.remove(cpl0[2]));
  EXPECT_TRUE(rt.tryAdd(cpl0[3]));

  RoutingTable filtered(self, 20, [&](const mf::PeerId& p) { return p != deep; });
  EXPECT_FALSE(filtered.tryAdd(deep));
  EXPECT_TRUE(filtered.tryAdd(cpl0[0]));
}

TEST(KadValidator, NamespacesAndSelection) {
  struct Case {
    std::string key;
    bool ok;
    std::string ns;
  };
  // A key needs a leading slash, a non-empty namespace and a second slash; each rejected case
  // breaks one of these or is empty.
  const Case cases[] = {{"/tolm/Qm/x", true, "tolm"}, {"/pk/abc", true, "pk"}, {"tolm/x", false, ""},
                        {"/tolm", false, ""},         {"//x", false, ""},      {"", false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto ns = recordNamespace(c.key);
    EXPECT_EQ(ns.has_value(), c.ok);
    if (ns) {
      EXPECT_EQ(*ns, c.ns);
    }
  }
  // Accepts up to four bytes and prefers the longest value, the earlier one on a tie. Sizes 1, 3
  // and 2 therefore select index 1.
  class Longest : public Validator {
    Result<void> Validate(std::string_view, std::span<const uint8_t> v) override {
      if (v.size() > 4) return base::fail("too long");
      return base::ok();
    }
    Result<size_t> Select(std::string_view, const std::vector<Bytes>& vs) override {
      size_t best = 0;
      for (size_t i = 1; i < vs.size(); i++) {
        if (vs[i].size() > vs[best].size()) best = i;
      }
      return best;
    }
  };
  NamespacedValidator v;
  v.add("t", std::make_shared<Longest>());
  EXPECT_TRUE(v.Validate("/t/a", Bytes{1, 2}));
  EXPECT_FALSE(v.Validate("/t/a", Bytes(5, 1)));
  EXPECT_TRUE(v.Validate("/other/a", Bytes{1}).error().is(ErrNoValidator));
  EXPECT_TRUE(v.Validate("bad", Bytes{1}).error().is(ErrInvalidRecordKey));
  EXPECT_EQ(*v.Select("/t/a", {Bytes{1}, Bytes{1, 2, 3}, Bytes{1, 2}}), 1u);
}

TEST(KadRecordStore, BoundsSizesAndAge) {
  ClockScope cs;
  // At most 2 records, 8 bytes per value, 20 bytes in total and one hour of age.
  RecordStore store(RecordStoreLimits{2, 8, 20, std::chrono::hours(1)});
  Bytes k1{'a'}, k2{'b'}, k3{'c'};
  EXPECT_TRUE(store.put(k1, Bytes(8, 1)));
  EXPECT_TRUE(store.put(k1, Bytes(9, 1)).error().is(ErrValueTooLarge));
  EXPECT_TRUE(store.put(k2, Bytes(8, 2)));
  // Keys count as well: two records of 8 + 1 bytes make 18, and this one would reach exactly 20,
  // which is allowed. Only the record count refuses it.
  EXPECT_TRUE(store.put(k3, Bytes(1, 3)).error().is(ErrStoreFull));  // count bound
  EXPECT_TRUE(store.put(k1, Bytes(2, 1)));                            // replacing is fine
  EXPECT_EQ(store.totalBytes(), 3u + 9u);
  ASSERT_TRUE(store.get(k1));
  EXPECT_EQ(store.get(k1)->value, Bytes(2, 1));
  EXPECT_EQ(store.get(k1)->timeReceived.back(), 'Z');
  cs.clock.advance(std::chrono::minutes(61));
  EXPECT_FALSE(store.get(k1));
  // k2 is just as old but still counted, because a record is dropped only when get() reads it.
  EXPECT_EQ(store.size(), 1u);

  RecordStore bytes(RecordStoreLimits{100, 8, 10, std::chrono::hours(1)});
  EXPECT_TRUE(bytes.put(k1, Bytes(8, 1)));
  EXPECT_TRUE(bytes.put(k2, Bytes(8, 1)).error().is(ErrStoreFull));  // total-bytes bound
}

TEST(KadProviderStore, ExpiresAndBounds) {
  ClockScope cs;
  ProviderStoreLimits limits;
  limits.maxKeys = 2;
  limits.maxProvidersPerKey = 2;
  limits.maxTotalEntries = 3;
  limits.maxAddrsPerProvider = 1;
  limits.validity = std::chrono::hours(1);
  ProviderStore store(limits);
  auto a = randomPeerId(), b = randomPeerId(), c = randomPeerId();
  auto addr = *mf::Multiaddr::parse("/ip4/1.2.3.4/tcp/1");
  auto addr2 = *mf::Multiaddr::parse("/ip4/1.2.3.5/tcp/1");
  Bytes k1{1}, k2{2}, k3{3};
  // Expires at minute 60, and only the first address is kept. b, added at minute 30, lasts until
  // minute 90.
  EXPECT_TRUE(store.add(k1, PeerInfo{a, {addr, addr2}}));
  cs.clock.advance(std::chrono::minutes(30));
  EXPECT_TRUE(store.add(k1, PeerInfo{b, {}}));
  EXPECT_TRUE(store.add(k1, PeerInfo{c, {}}).error().is(ErrStoreFull));  // per key
  EXPECT_TRUE(store.add(k2, PeerInfo{c, {}}));
  EXPECT_TRUE(store.add(k3, PeerInfo{c, {}}).error().is(ErrStoreFull));  // keys
  // k2 has one provider of two allowed, but the store already holds three entries: a and b under
  // k1, c under k2.
  EXPECT_TRUE(store.add(k2, PeerInfo{a, {}}).error().is(ErrStoreFull));  // total entries
  auto got = store.get(k1);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, a);
  EXPECT_EQ(got[0].addrs, std::vector<mf::Multiaddr>{addr});
  cs.clock.advance(std::chrono::minutes(31));  // a expired, b not
  got = store.get(k1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, b);
  // Renewal pushes the expiry out.
  EXPECT_TRUE(store.add(k1, PeerInfo{b, {}}));
  cs.clock.advance(std::chrono::minutes(50));
  EXPECT_EQ(store.get(k1).size(), 1u);
  cs.clock.advance(std::chrono::minutes(11));
  // Also removes c under k2, which expired at minute 90 and which no get() has touched.
  store.sweep();
  EXPECT_EQ(store.keys(), 0u);
  EXPECT_EQ(store.entries(), 0u);
}

}  // namespace
}  // namespace kad
