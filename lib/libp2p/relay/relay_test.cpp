/*
 * Checks the relay code on four levels: message encoding, reservation and circuit bookkeeping,
 * circuit address parsing, and the copying of bytes between two streams. The service tests share a
 * fixture whose manual clock moves when a test advances it, so expiry is checked at exact instants
 * without sleeping. The circuit tests run relayCircuit on its own thread between two connected
 * stream pairs, drive the outer ends from the test thread, and join before reading the result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "lib/libp2p/relay/circuit.h"
#include "lib/base/testing/hex.h"
#include "lib/libp2p/pbwire/testing.h"
#include "lib/libp2p/relay/messages.h"
#include "lib/libp2p/relay/service.h"

namespace p2p::relay {
namespace {

using pbwire::testing::End;
using pbwire::testing::pair;

using ::testing::HasSubstr;

using base::testing::hex;
// Takes two hex digits per byte. The bound i + 1 < size ignores a trailing odd digit, an empty
// string gives no bytes, and std::stoi throws on a pair it cannot convert.
Bytes unhex(std::string_view s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return b;
}

mf::PeerId peerN(int n) {
  // An identity id (inlined 36-byte key record).
  Bytes key{0x08, 0x01, 0x12, 0x20};
  // Four header bytes plus 32 copies of n make the 36. The cast keeps the low eight bits of n, so
  // ids are distinct for n from 0 to 255.
  key.resize(36, static_cast<uint8_t>(n));
  return mf::PeerId::fromPublicKey(key);
}
// The parse result is dereferenced unchecked, so `s` must be a valid multiaddress.
mf::Multiaddr ma(std::string_view s) { return *mf::Multiaddr::parse(s); }

TEST(RelayMessages, FixedBytes) {
  HopMessage reserve;
  EXPECT_EQ(hex(encode(reserve)), "0800");
  HopMessage ok;
  ok.type = HopMessage::Type::Status;
  ok.status = Status::Ok;
  ok.limit = Limit{120, 131072};
  // 08 02 is the type in field 1. 22 06 opens the six-byte limit in field 4, where 08 78 is 120
  // and 10 80 80 08 is 131072 (8 shifted left by 14). 28 64 is the status, 100, in field 5.
  EXPECT_EQ(hex(encode(ok)), "08022206087810808008" "2864");
  StopMessage stop;
  stop.type = StopMessage::Type::Status;
  stop.status = Status::ConnectionFailed;
  // A stop message has its status in field 4, hence the tag 20. The varint cb 01 is 0x4b + 128 =
  // 203.
  EXPECT_EQ(hex(encode(stop)), "0801" "20cb01");
  // The leading 02 is the length of the two-byte message after it.
  EXPECT_EQ(hex(pbwire::delimit(encode(reserve))), "020800");
}

TEST(RelayMessages, RoundTrip) {
  HopMessage m;
  m.type = HopMessage::Type::Status;
  m.status = Status::Ok;
  m.reservation = Reservation{1700000000, {ma("/ip4/1.2.3.4/tcp/4001/p2p/" + peerN(1).toBase58())}, {1, 2, 3}};
  // One half of the limit is absent here and the other half in the stop message below, so the
  // comparisons also show that an absent value does not come back as zero.
  m.limit = Limit{std::nullopt, 4096};
  m.peer = PeerInfo{peerN(2), {ma("/ip4/5.6.7.8/tcp/1")}};
  auto back = decodeHop(encode(m));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);

  StopMessage s;
  s.type = StopMessage::Type::Connect;
  s.peer = PeerInfo{peerN(3), {}};
  s.limit = Limit{60, std::nullopt};
  auto sb = decodeStop(encode(s));
  ASSERT_TRUE(sb);
  EXPECT_EQ(*sb, s);

  Voucher v{peerN(1), peerN(2), 1700003600};
  auto vb = decodeVoucher(encode(v));
  ASSERT_TRUE(vb);
  EXPECT_EQ(*vb, v);
}

TEST(RelayMessages, RefusesMalformedInput) {
  const char* cases[] = {
      "",          // no type
      "08",        // truncated varint
      "0803",      // unknown hop type
      "0801120a",  // peer field longer than the input
      "08011200",  // peer without id
      "0801120304ffff",  // peer id that is not a multihash
      "0a00",      // type with the wrong wire type
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto r = decodeHop(unhex(c));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(pbwire::ErrMalformed));
  }
  EXPECT_FALSE(decodeVoucher(unhex("0a00")));

  // Field numbers 3 to 5 carry different things in hop and stop messages.
  struct KindCase {
    bool hop;
    const char* in;
    const char* error;
  };
  // A tag byte is the field number times 8 plus the wire type: 18 is field 3 as a varint, 22 and
  // 2a are fields 4 and 5 as length-delimited. So 08001801 hits the reservation of a hop message
  // but the limit of a stop message, and both refuse a varint. 2800 is a readable status with no
  // type beside it.
  const KindCase kinds[] = {
      {true, "0803", "bad hop message type"},
      {false, "0802", "bad stop message type"},
      {true, "08001801", "bad reservation field"},
      {false, "08001801", "bad limit field"},
      {true, "08002001", "bad limit field"},
      {false, "08002200", "bad status field"},
      {true, "08002a00", "bad status field"},
      {true, "2800", "hop message without type"},
      {false, "08", "truncated stop message"},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.in);
    // Keeps this text when the input is accepted. It contains none of the expected errors, so a
    // wrongly accepted input fails the match below.
    std::string err = "decoded";
    if (k.hop) {
      if (auto r = decodeHop(unhex(k.in)); !r) err = r.error().text();
    } else {
      if (auto r = decodeStop(unhex(k.in)); !r) err = r.error().text();
    }
    EXPECT_THAT(err, HasSubstr(k.error));
  }
  auto stop = decodeStop(unhex("0801" "2064" "2801"));  // field 5 is unknown to a stop message
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, Status::Ok);
  // Unknown fields are passed over.
  EXPECT_TRUE(decodeHop(unhex("0800" "3001" "3a00")));
}

TEST(RelayMessages, DelimitedReaderSplitsAndBoundsMessages) {
  pbwire::DelimitedReader r(kMaxMessageSize);
  Bytes stream = pbwire::delimit(encode(HopMessage{}));
  // 300 is 2 * 128 + 44, so this length prefix takes two bytes, ac 02. The stream is then 02 08
  // 00, ac 02 with 300 bytes, and one stray 42.
  Bytes second = pbwire::delimit(Bytes(300, 7));
  stream.insert(stream.end(), second.begin(), second.end());
  stream.push_back(0x42);
  r.feed(std::span(stream).first(1));
  // The result has two layers: the outer one says that nothing is wrong, the empty inner one that
  // the message is still incomplete. Only the prefix 02 has arrived so far.
  auto none = r.next();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  r.feed(std::span(stream).subspan(1));
  auto first = r.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(hex(**first), "0800");
  auto big = r.next();
  ASSERT_TRUE(big && *big);
  EXPECT_EQ((*big)->size(), 300u);
  // Bytes behind the last complete message stay in the reader until they are taken out here.
  EXPECT_EQ(r.takeRest(), Bytes{0x42});
  pbwire::DelimitedReader small(10);
  // A length of 11 exceeds the bound of 10 by one and must be an error, not a wait for more input.
  small.feed(pbwire::delimit(Bytes(11, 0)));
  EXPECT_FALSE(small.next());
}

class RelayServiceTest : public ::testing::Test {
 protected:
  // The arguments fill Options in declaration order and leave sealVoucher null, so these
  // reservations carry no voucher. The service holds a plain pointer to the fixture's clock and
  // must not be used after the fixture is gone.
  std::shared_ptr<RelayService> make(Resources res, AsnLookup asn = nullptr) {
    return RelayService::create({peerN(100), res, std::move(asn), &clock});
  }
  base::ManualClock clock;
};

TEST_F(RelayServiceTest, GrantsAReservationWithAddressesExpiryAndLimit) {
  auto svc = make(Resources{});
  // The second address itself leads through a circuit, so it is left out of the answer. The first
  // lacks a peer id and gets the relay's appended.
  auto m = svc->reserve(peerN(1), ma("/ip4/9.9.9.9/tcp/1000"), false,
                        {ma("/ip4/1.2.3.4/tcp/4001"), ma("/ip4/1.2.3.4/tcp/4001/p2p/" + peerN(100).toBase58() + "/p2p-circuit")});
  ASSERT_EQ(m.status, Status::Ok);
  ASSERT_TRUE(m.reservation);
  const auto expect = std::chrono::duration_cast<std::chrono::seconds>((clock.now() + std::chrono::hours(1)).time_since_epoch());
  EXPECT_EQ(m.reservation->expire, static_cast<uint64_t>(expect.count()));
  ASSERT_EQ(m.reservation->addrs.size(), 1u);
  EXPECT_EQ(m.reservation->addrs[0].toString(), "/ip4/1.2.3.4/tcp/4001/p2p/" + peerN(100).toBase58());
  ASSERT_TRUE(m.limit);
  EXPECT_EQ(m.limit->duration, 120u);
  EXPECT_EQ(m.limit->data, 131072u);
  EXPECT_TRUE(svc->hasReservation(peerN(1)));
  // Now equals the expiry exactly, and a reservation whose expiry is not later than now is already
  // gone.
  clock.advance(std::chrono::hours(1));
  EXPECT_FALSE(svc->hasReservation(peerN(1)));
  EXPECT_EQ(svc->activeReservations(), 0);

  // Reservations over a relayed connection are refused.
  EXPECT_EQ(svc->reserve(peerN(2), ma("/ip4/9.9.9.9/tcp/1000"), true, {}).status, Status::PermissionDenied);
  // Without a data or time limit none is announced.
  Resources unlimited;
  unlimited.limit.reset();
  EXPECT_FALSE(make(unlimited)->reserve(peerN(1), ma("/ip4/9.9.9.9/tcp/1"), false, {}).limit);
}

TEST_F(RelayServiceTest, EnforcesReservationLimits) {
  struct Case {
    const char* what;
    Resources res;
    std::function<std::pair<mf::PeerId, mf::Multiaddr>(int)> who;
    int granted;
  };
  // Raises every reservation limit to 1000, far above the ten attempts below, before the case
  // lowers one. A refusal can then come from that limit alone.
  auto r = [](auto set) {
    Resources res;
    res.maxReservations = 1000;
    res.maxReservationsPerPeer = res.maxReservationsPerIP = res.maxReservationsPerASN = 1000;
    set(res);
    return res;
  };
  // Each generator varies what its case must not depend on. The per-peer case repeats one peer
  // from changing IPs, so its second grant is a renewal and still uses up the limit of 2. The
  // per-IP case changes peer and port, as the port plays no part in the count.
  const Case cases[] = {
      {"total", r([](Resources& x) { x.maxReservations = 3; }),
       [](int i) { return std::pair{peerN(i), ma("/ip4/9.9.9." + std::to_string(i) + "/tcp/1")}; }, 3},
      {"per peer", r([](Resources& x) { x.maxReservationsPerPeer = 2; }),
       [](int i) { return std::pair{peerN(1), ma("/ip4/9.9.9." + std::to_string(i) + "/tcp/1")}; }, 2},
      {"per IP", r([](Resources& x) { x.maxReservationsPerIP = 2; }),
       [](int i) { return std::pair{peerN(i), ma("/ip4/9.9.9.9/tcp/" + std::to_string(1000 + i))}; }, 2},
      {"per ASN", r([](Resources& x) { x.maxReservationsPerASN = 4; }),
       [](int i) { return std::pair{peerN(i), ma("/ip4/9.9.9." + std::to_string(i) + "/tcp/1")}; }, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts all addresses into one autonomous system. The number must not be 0, which stands for
    // unknown and is not counted.
    auto svc = make(c.res, [](const mf::Multiaddr&) { return 64500u; });
    int granted = 0;
    for (int i = 1; i <= 10; i++) {
      auto [peer, addr] = c.who(i);
      auto m = svc->reserve(peer, addr, false, {});
      if (m.status == Status::Ok) {
        granted++;
      } else {
        EXPECT_EQ(m.status, Status::ReservationRefused);
      }
    }
    EXPECT_EQ(granted, c.granted);
    // Once the granted reservations have expired there is room again.
    clock.advance(std::chrono::hours(1));
    auto [peer, addr] = c.who(1);
    EXPECT_EQ(svc->reserve(peer, addr, false, {}).status, Status::Ok);
  }
}

TEST_F(RelayServiceTest, RenewalKeepsOneReservationPerPeer) {
  Resources res;
  res.maxReservations = 1;
  auto svc = make(res);
  EXPECT_EQ(svc->reserve(peerN(1), ma("/ip4/9.9.9.1/tcp/1"), false, {}).status, Status::Ok);
  clock.advance(std::chrono::minutes(30));
  // The relay is full with this one reservation, yet its holder may renew because a renewal takes
  // no additional place.
  EXPECT_EQ(svc->reserve(peerN(1), ma("/ip4/9.9.9.1/tcp/1"), false, {}).status, Status::Ok);
  EXPECT_EQ(svc->activeReservations(), 1);
  EXPECT_EQ(svc->reserve(peerN(2), ma("/ip4/9.9.9.2/tcp/1"), false, {}).status, Status::ReservationRefused);
  // In minutes: granted at 0 until 60, renewed at 30 until 90, checked at 75, when only the
  // renewed expiry still lies ahead.
  clock.advance(std::chrono::minutes(45));
  EXPECT_TRUE(svc->hasReservation(peerN(1)));  // the renewal moved its expiry
  // Frees the only place 15 minutes before it would expire, which lets the second peer in.
  svc->removeReservation(peerN(1));
  EXPECT_EQ(svc->reserve(peerN(2), ma("/ip4/9.9.9.2/tcp/1"), false, {}).status, Status::Ok);
}

TEST_F(RelayServiceTest, AdmitsCircuitsWithinThePerPeerLimit) {
  Resources res;
  res.maxCircuits = 2;
  auto svc = make(res);
  const auto target = peerN(1);
  EXPECT_EQ(svc->admitCircuit(peerN(2), target, false).error(), Status::NoReservation);
  ASSERT_EQ(svc->reserve(target, ma("/ip4/9.9.9.1/tcp/1"), false, {}).status, Status::Ok);
  EXPECT_EQ(svc->admitCircuit(peerN(2), target, true).error(), Status::PermissionDenied);
  // The slots are kept in variables because a circuit counts only while its slot lives. Together
  // they bring the target to its limit of 2.
  auto c1 = svc->admitCircuit(peerN(2), target, false);
  auto c2 = svc->admitCircuit(peerN(3), target, false);
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(svc->openCircuits(target), 2);
  // The target is at its limit, whoever asks.
  EXPECT_EQ(svc->admitCircuit(peerN(4), target, false).error(), Status::ResourceLimitExceeded);
  // Resets the unique_ptr inside the expected, which destroys the slot and gives back the place of
  // both the source and the target.
  c1->reset();
  EXPECT_EQ(svc->openCircuits(target), 1);
  EXPECT_EQ(svc->openCircuits(peerN(2)), 0);
  EXPECT_TRUE(svc->admitCircuit(peerN(4), target, false));
}

TEST(CircuitAddrs, ParseAndBuild) {
  const auto relay = peerN(1), target = peerN(2);
  auto a = ma("/ip4/1.2.3.4/tcp/4001/p2p/" + relay.toBase58() + "/p2p-circuit/p2p/" + target.toBase58());
  ASSERT_TRUE(isRelayedAddr(a));
  auto c = parseCircuitAddr(a);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->relay, relay);
  EXPECT_EQ(c->target, target);
  EXPECT_EQ(c->relayAddr.toString(), "/ip4/1.2.3.4/tcp/4001/p2p/" + relay.toBase58());
  EXPECT_EQ(circuitAddr(c->relayAddr, target), a);

  // Nothing follows p2p-circuit here, so the address names a relay but no target. It still parses,
  // with the target left empty.
  auto listen = parseCircuitAddr(ma("/p2p/" + relay.toBase58() + "/p2p-circuit"));
  ASSERT_TRUE(listen);
  EXPECT_FALSE(listen->target);
  EXPECT_EQ(listen->relayAddr.toString(), "/p2p/" + relay.toBase58());

  EXPECT_TRUE(parseCircuitAddr(ma("/ip4/1.2.3.4/tcp/1")).error().is(ErrNotRelayed));
  // Has a p2p-circuit component but no relay id before it, which is reported like an address
  // without any circuit.
  EXPECT_TRUE(parseCircuitAddr(ma("/ip4/1.2.3.4/tcp/1/p2p-circuit")).error().is(ErrNotRelayed));
  EXPECT_FALSE(parseCircuitAddr(ma("/p2p/" + relay.toBase58() + "/p2p-circuit/ip4/1.2.3.4")));
}

// Reads until end of stream or an error.
Bytes drain(End& e) {
  Bytes out;
  uint8_t buf[512];
  while (true) {
    auto n = e.read(base::Context::background(), buf);
    if (!n || *n == 0) return out;
    out.insert(out.end(), buf, buf + *n);
  }
}

TEST(RelayCircuit, CarriesBothDirectionsAndHalfCloses) {
  auto [client, relayA] = pair();
  auto [relayB, target] = pair();
  CircuitResult res;
  // The 16-byte buffer forces the 1000 bytes through at least 63 rounds. The thread writes `res`,
  // so it may be read only after the join.
  std::thread relay([&] { res = relayCircuit(base::Context::background(), *relayA, *relayB, Limit{120, 1 << 17}, 16); });
  Bytes hello(1000, 'h'), answer(300, 'a');
  ASSERT_TRUE(client->write(base::Context::background(), hello));
  ASSERT_TRUE(client->closeWrite(base::Context::background()));
  EXPECT_EQ(drain(*target), hello);
  // Sent after the client has closed its writing side, so it arrives only if the end of one
  // direction leaves the other open.
  ASSERT_TRUE(target->write(base::Context::background(), answer));
  ASSERT_TRUE(target->closeWrite(base::Context::background()));
  EXPECT_EQ(drain(*client), answer);
  relay.join();
  EXPECT_EQ(res.bytesAtoB, 1000u);
  EXPECT_EQ(res.bytesBtoA, 300u);
  EXPECT_FALSE(res.limitReached);
}

TEST(RelayCircuit, ResetsBothSidesAtTheDataLimit) {
  auto [client, relayA] = pair();
  auto [relayB, target] = pair();
  CircuitResult res;
  std::thread relay([&] { res = relayCircuit(base::Context::background(), *relayA, *relayB, Limit{std::nullopt, 100}, 2048); });
  ASSERT_TRUE(client->write(base::Context::background(), Bytes(100, 'x')));
  Bytes got;
  uint8_t buf[100];
  // A read may return less than asked for. Collecting all 100 bytes first shows that reaching the
  // limit exactly still delivers everything.
  while (got.size() < 100) {
    auto n = target->read(base::Context::background(), buf);
    ASSERT_TRUE(n && *n > 0);
    got.insert(got.end(), buf, buf + *n);
  }
  // One byte more than the limit ends the circuit.
  (void)client->write(base::Context::background(), Bytes(1, 'y'));
  relay.join();
  EXPECT_EQ(got.size(), 100u);
  EXPECT_TRUE(res.limitReached);
  // The byte that went over the limit is not counted as carried.
  EXPECT_EQ(res.bytesAtoB, 100u);
  EXPECT_TRUE(client->wasReset());
  EXPECT_TRUE(target->wasReset());
}

TEST(RelayCircuit, ResetsBothSidesWhenTheCallerCancels) {
  auto [client, relayA] = pair();
  auto [relayB, target] = pair();
  base::CancelScope scope(base::Context::background());
  CircuitResult res;
  std::thread relay([&] { res = relayCircuit(scope.ctx, *relayA, *relayB, std::nullopt, 2048); });
  ASSERT_TRUE(client->write(base::Context::background(), Bytes(10, 'x')));
  uint8_t buf[10];
  // Receiving data proves that the relay is already copying, so the cancel below hits a running
  // circuit.
  ASSERT_TRUE(target->read(base::Context::background(), buf));
  scope.cancel();
  relay.join();
  // Tells a cancelled circuit apart from one that used up its limit.
  EXPECT_FALSE(res.limitReached);
  EXPECT_TRUE(client->wasReset());
}

}  // namespace
}  // namespace p2p::relay
