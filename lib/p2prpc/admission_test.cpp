#include "lib/p2prpc/admission.h"

#include <gtest/gtest.h>

#include <vector>

namespace p2prpc {
namespace {

mf::PeerId admissionPeer(uint8_t seed) {
  std::vector<uint8_t> key = {0x08, 0x01, 0x12, 0x20};
  for (int i = 0; i < 32; ++i) key.push_back(uint8_t(seed * 7 + i));
  return mf::PeerId::fromPublicKey(key);
}

// Streams opened in turn against one admission; each records whether it was pushed out.
struct Opener {
  Admission admission;
  std::vector<Admission::Ticket> tickets;
  std::vector<int> evicted;  // indices of the streams pushed out

  explicit Opener(AdmissionLimits l) : admission(l) {}
  // The index of the new ticket, or -1 when refused.
  int open(uint8_t peer, const std::string& address, bool privileged = false) {
    const int index = int(tickets.size());
    auto t = admission.admit(admissionPeer(peer), address, privileged, [this, index] { evicted.push_back(index); });
    if (!t) return -1;
    tickets.push_back(std::move(t));
    return index;
  }
};

TEST(Admission, BoundsPerPeerAddressAndInAll) {
  struct Case {
    std::string name;
    AdmissionLimits limits;
    std::vector<std::pair<uint8_t, std::string>> before;  // admitted first (all must pass)
    std::pair<uint8_t, std::string> next;
    bool admitted;
  };
  const AdmissionLimits wide{.total = 100, .perPeer = 100, .perAddress = 100, .reserved = 0, .newTotal = 100,
                             .newPerPeer = 100, .newPerAddress = 100};
  auto with = [&](auto change) {
    AdmissionLimits l = wide;
    change(l);
    return l;
  };
  const Case cases[] = {
      {"per peer", with([](auto& l) { l.perPeer = 2; }), {{1, "a"}, {1, "b"}}, {1, "c"}, false},
      {"another peer", with([](auto& l) { l.perPeer = 2; }), {{1, "a"}, {1, "b"}}, {2, "a"}, true},
      {"per address", with([](auto& l) { l.perAddress = 2; }), {{1, "a"}, {2, "a"}}, {3, "a"}, false},
      {"another address", with([](auto& l) { l.perAddress = 2; }), {{1, "a"}, {2, "a"}}, {3, "b"}, true},
      {"in all, less the reserve", with([](auto& l) { l.total = 3, l.reserved = 1; }), {{1, "a"}, {2, "b"}}, {3, "c"}, false},
      {"new streams of one peer", with([](auto& l) { l.newPerPeer = 1; }), {{1, "a"}}, {1, "b"}, false},
      {"new streams of one address", with([](auto& l) { l.newPerAddress = 1; }), {{1, "a"}}, {2, "a"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Opener o(c.limits);
    for (const auto& [peer, address] : c.before) ASSERT_GE(o.open(peer, address), 0);
    EXPECT_EQ(o.open(c.next.first, c.next.second) >= 0, c.admitted);
    EXPECT_TRUE(o.evicted.empty());
  }
}

TEST(Admission, ProvenStreamsLeaveTheNewBoundsAndReleasedOnesGiveRoomBack) {
  Opener o({.total = 10, .perPeer = 10, .perAddress = 10, .reserved = 0, .newTotal = 2, .newPerPeer = 1, .newPerAddress = 2});
  const int first = o.open(1, "a");
  ASSERT_GE(first, 0);
  EXPECT_EQ(o.open(1, "a"), -1) << "a second new stream of the peer";
  o.tickets[size_t(first)].prove();
  EXPECT_GE(o.open(1, "a"), 0) << "the proven stream still counted as new";
  EXPECT_EQ(o.admission.counts().total, 2u);
  EXPECT_EQ(o.admission.counts().fresh, 1u);
  o.tickets.clear();
  EXPECT_EQ(o.admission.counts().total, 0u);
  EXPECT_EQ(o.admission.counts().fresh, 0u);
}

// Strangers churning idle streams from a few addresses: the new streams' bound in all is full, and
// a newcomer from another address pushes out the oldest new stream of the busiest address; one
// whose own address is as busy does not.
TEST(Admission, NewcomersPushOutTheBusiestAddressesOldest) {
  Opener o({.total = 20, .perPeer = 20, .perAddress = 20, .reserved = 0, .newTotal = 4, .newPerPeer = 4, .newPerAddress = 3});
  ASSERT_EQ(o.open(10, "attacker-1"), 0);
  ASSERT_EQ(o.open(11, "attacker-1"), 1);
  ASSERT_EQ(o.open(12, "attacker-2"), 2);
  ASSERT_EQ(o.open(13, "attacker-1"), 3);
  EXPECT_EQ(o.open(1, "honest"), 4);
  EXPECT_EQ(o.evicted, std::vector<int>{0});
  EXPECT_EQ(o.admission.counts().fresh, 4u);
  // attacker-1 holds 2 now, attacker-2 and honest 1 each: a second honest stream (2 after it)
  // may not push out attacker-1's (1 after it), and attacker-2's second may not either.
  EXPECT_EQ(o.open(2, "honest"), -1);
  EXPECT_EQ(o.open(14, "attacker-2"), -1);
  EXPECT_EQ(o.open(3, "elsewhere"), 5);
  EXPECT_EQ(o.evicted, (std::vector<int>{0, 1}));
  // A ticket pushed out counts no more, and its release changes nothing.
  o.tickets[0].release();
  EXPECT_EQ(o.admission.counts().total, 4u);
  EXPECT_EQ(o.admission.counts().evicted, 2u);
}

TEST(Admission, PrivilegedPeersUseTheReserveAndPassTheAddressBounds) {
  Opener o({.total = 4, .perPeer = 2, .perAddress = 2, .reserved = 2, .newTotal = 2, .newPerPeer = 2, .newPerAddress = 2});
  ASSERT_GE(o.open(1, "a"), 0);
  ASSERT_GE(o.open(2, "b"), 0);
  EXPECT_EQ(o.open(3, "c"), -1) << "the reserve is for privileged peers";
  EXPECT_GE(o.open(9, "a", true), 0);
  EXPECT_GE(o.open(9, "a", true), 0);
  EXPECT_EQ(o.open(9, "a", true), -1) << "privileged peers keep their per-peer bound";
  EXPECT_EQ(o.open(8, "c", true), -1) << "nothing beyond the total";
  EXPECT_TRUE(o.evicted.empty());
}

// All the room held: a newcomer takes a stream back from the address holding the most, first
// among the streams that carry no data at a useful rate, the one that carried least; never from
// an address that holds no more than its own.
TEST(Admission, AFullRoomIsTakenBackFromTheBusiestAddressAndTheLeastData) {
  const AdmissionLimits limits{.total = 6, .perPeer = 6, .perAddress = 6, .reserved = 0, .newTotal = 100,
                               .newPerPeer = 100, .newPerAddress = 100, .usefulBytes = 100};
  struct Held {
    uint8_t peer;
    std::string address;
    size_t carried;  // bytes carried once proven (proven when not 0)
  };
  struct Case {
    std::string name;
    std::vector<Held> room;
    std::string newcomer;
    int pushedOut;  // the index in `room` pushed out, -1: the newcomer is refused
  };
  const Case cases[] = {
      {"tiny requests on every stream: the busiest address gives back its least",
       {{1, "a", 30}, {2, "a", 10}, {3, "a", 20}, {4, "b", 10}, {5, "b", 10}, {6, "c", 10}}, "d", 1},
      {"streams carrying data stay while any do not",
       {{1, "a", 500}, {2, "a", 500}, {3, "a", 500}, {4, "a", 500}, {5, "b", 10}, {6, "b", 0}}, "d", 5},
      {"when all carry data, the busiest address's least",
       {{1, "a", 900}, {2, "a", 300}, {3, "a", 500}, {4, "b", 200}, {5, "b", 200}, {6, "c", 100}}, "d", 1},
      {"not from an address that holds no more than the newcomer's",
       {{1, "a", 0}, {2, "a", 0}, {3, "b", 0}, {4, "b", 0}, {5, "c", 0}, {6, "c", 0}}, "c", -1},
      {"nor for a newcomer of the busiest address",
       {{1, "a", 0}, {2, "a", 0}, {3, "a", 0}, {4, "b", 0}, {5, "b", 0}, {6, "c", 0}}, "a", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Opener o(limits);
    for (const auto& h : c.room) {
      const int i = o.open(h.peer, h.address);
      ASSERT_GE(i, 0);
      if (h.carried > 0) {
        o.tickets[size_t(i)].prove();
        o.tickets[size_t(i)].carried(h.carried);
      }
    }
    const int newcomer = o.open(9, c.newcomer);
    EXPECT_EQ(newcomer >= 0, c.pushedOut >= 0);
    if (c.pushedOut >= 0) {
      EXPECT_EQ(o.evicted, std::vector<int>{c.pushedOut});
      EXPECT_EQ(o.admission.counts().reclaimed, 1u);
    } else {
      EXPECT_TRUE(o.evicted.empty());
    }
    EXPECT_EQ(o.admission.counts().total, c.room.size());
  }
}

// The room held is counted as streams come and go: a stream pushed out and one released each
// give their place back, and the room is full again only when as many are held as it has.
TEST(Admission, PushedOutAndReleasedStreamsGiveTheirPlaceBack) {
  Opener o({.total = 3, .perPeer = 3, .perAddress = 3, .reserved = 0, .newTotal = 100, .newPerPeer = 100,
            .newPerAddress = 100});
  ASSERT_EQ(o.open(1, "a"), 0);
  ASSERT_EQ(o.open(2, "a"), 1);
  ASSERT_EQ(o.open(3, "a"), 2);
  EXPECT_EQ(o.open(4, "b"), 3) << "takes a place back from the busiest address";
  EXPECT_EQ(o.evicted, std::vector<int>{0});
  o.tickets[1].release();
  EXPECT_EQ(o.open(5, "c"), 4) << "the released place is free";
  EXPECT_EQ(o.evicted, std::vector<int>{0});
  EXPECT_EQ(o.open(6, "d"), -1) << "a, b and c hold one each: full, and none gives back";
  o.tickets[4].release();
  EXPECT_EQ(o.open(6, "d"), 5);
  EXPECT_EQ(o.evicted, std::vector<int>{0});
  EXPECT_EQ(o.admission.counts().total, 3u);
}

TEST(Admission, AddressKeys) {
  EXPECT_EQ(addressKey(*mf::Multiaddr::parse("/ip4/127.0.0.2/tcp/4001")), "127.0.0.2");
  EXPECT_EQ(addressKey(*mf::Multiaddr::parse("/ip6/2001:db8:1:2:3:4:5:6/tcp/4001")),
            addressKey(*mf::Multiaddr::parse("/ip6/2001:db8:1:2:ffff::1/tcp/1")));
  EXPECT_NE(addressKey(*mf::Multiaddr::parse("/ip6/2001:db8:1:2::1/tcp/1")),
            addressKey(*mf::Multiaddr::parse("/ip6/2001:db8:1:3::1/tcp/1")));
  EXPECT_EQ(addressKey(*mf::Multiaddr::parse("/dns4/a.example/tcp/1")), "");
}

}  // namespace
}  // namespace p2prpc
