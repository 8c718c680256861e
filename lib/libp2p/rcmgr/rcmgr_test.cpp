/*
 * Exercises the resource accounting from two sides: the usage and limits that the manager's views
 * report, and the trace events it hands to a recording reporter. A test usually lowers one figure
 * of an otherwise infinite configuration, fills it through real handles, then checks which scope
 * refuses the next request. The recorder keeps everything since construction, so tests drain it
 * just before the step they examine. Handles must stay alive while their usage is being checked,
 * because destroying one gives back what it holds.
 */
#include "lib/libp2p/rcmgr/rcmgr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

namespace p2p::rcmgr {
namespace {

using ::testing::HasSubstr;

// Keeps a copy of each event in arrival order. Events arrive while the manager holds its own lock,
// so these methods take only the recorder's mutex and never call the manager; calling back would
// risk a deadlock.
class Recorder : public TraceReporter {
 public:
  void consumeEvent(const TraceEvt& e) override {
    std::lock_guard lock(mu);
    events.push_back(e);
  }
  // Hands over the recorded events and leaves the list empty, so a later of() sees only what
  // happened after this call.
  std::vector<TraceEvt> take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
  // The events of `type` on scope `name`.
  std::vector<TraceEvt> of(const std::string& type, const std::string& name) {
    // Copies the matches and leaves the list as it is, so the same events can be queried again
    // under another type or name.
    std::lock_guard lock(mu);
    std::vector<TraceEvt> out;
    for (const auto& e : events) {
      if (e.type == type && e.name == name) out.push_back(e);
    }
    return out;
  }
  std::mutex mu;
  std::vector<TraceEvt> events;
};

// Derives the id from a 40-byte key filled with n, so equal arguments give the same peer across
// calls and tests. The byte cast means n and n + 256 would collide; the tests stay far below that.
mf::PeerId peerN(int n) {
  std::vector<uint8_t> key(40, static_cast<uint8_t>(n));
  return mf::PeerId::fromPublicKey(key);
}

// The recorder is declared before the manager because members are initialised in declaration
// order, and the manager's options already need the finished pointer.
struct Fixture {
  explicit Fixture(LimitConfig limits) : rec(std::make_shared<Recorder>()), mgr({std::move(limits), {rec}}) {}
  std::shared_ptr<Recorder> rec;
  ResourceManager mgr;
};

TEST(ResourceManager, StartEventsCarryTheConfigurationAndScopeLimits) {
  LimitConfig cfg = infiniteLimits();
  cfg.system.connsInbound = 7;
  Fixture f(cfg);
  // No handle has been opened yet, so everything taken here was emitted by the manager's
  // constructor. The order matters: the configuration first, then the two scopes that exist from
  // the start.
  auto events = f.rec->take();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].type, "start");
  EXPECT_FALSE(events[0].limit);
  ASSERT_TRUE(events[0].configLimit);
  EXPECT_EQ(events[0].configLimit->system.connsInbound, 7);
  EXPECT_EQ(events[1].type, "create_scope");
  EXPECT_EQ(events[1].name, "system");
  ASSERT_TRUE(events[1].limit);
  EXPECT_EQ(events[1].limit->connsInbound, 7);
  EXPECT_EQ(events[2].name, "transient");
}

// Each case names its limit by two member pointers, one choosing the scope and one the figure
// inside it, so a single loop body can set any of them to 2.
TEST(ResourceManager, RefusesConnectionsAtTheSystemAndTransientLimits) {
  struct Case {
    const char* what;
    BaseLimit LimitConfig::*scope;
    int64_t BaseLimit::*figure;
    Direction dir;
    bool usefd;
    const char* blockedScope;
  };
  const Case cases[] = {
      {"system inbound", &LimitConfig::system, &BaseLimit::connsInbound, Direction::Inbound, false, "system"},
      {"system outbound", &LimitConfig::system, &BaseLimit::connsOutbound, Direction::Outbound, false, "system"},
      {"system total", &LimitConfig::system, &BaseLimit::conns, Direction::Outbound, false, "system"},
      {"system fd", &LimitConfig::system, &BaseLimit::fd, Direction::Inbound, true, "system"},
      {"transient inbound", &LimitConfig::transient, &BaseLimit::connsInbound, Direction::Inbound, false, "transient"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LimitConfig cfg = infiniteLimits();
    (cfg.*c.scope).*c.figure = 2;
    Fixture f(cfg);
    auto a = f.mgr.openConnection(c.dir, c.usefd);
    auto b = f.mgr.openConnection(c.dir, c.usefd);
    ASSERT_TRUE(a && b);
    // Drops the events of the two admitted connections. Without this the check below for an empty
    // "add_conn" list would find theirs.
    f.rec->take();
    auto third = f.mgr.openConnection(c.dir, c.usefd);
    ASSERT_FALSE(third);
    EXPECT_TRUE(third.error().is(ErrResourceLimitExceeded));
    EXPECT_THAT(third.error().text(), HasSubstr(std::string(c.blockedScope) + ": cannot reserve"));
    auto blocked = f.rec->of("block_add_conn", c.blockedScope);
    ASSERT_EQ(blocked.size(), 1u);
    const auto& e = blocked[0];
    // A blocked event carries the refused change in its delta and the unchanged figure in its
    // total: the third connection shows a delta of 1 and a total of 2, not 3.
    EXPECT_EQ(c.dir == Direction::Inbound ? e.deltaIn : e.deltaOut, 1);
    EXPECT_EQ(c.dir == Direction::Inbound ? e.connsIn : e.connsOut, 2);
    // This matters most in the transient case, where the system scope has room: a refusal further
    // along must not leave an add event on a scope that would have accepted.
    EXPECT_TRUE(f.rec->of("add_conn", "system").empty());
    // Nothing was counted for the refused connection.
    EXPECT_EQ(f.mgr.viewSystem().stat.numConnsInbound + f.mgr.viewSystem().stat.numConnsOutbound, 2);
    // Closing one makes room again.
    (*a)->done();
    EXPECT_TRUE(f.mgr.openConnection(c.dir, c.usefd));
  }
}

TEST(ResourceManager, ConnectionEventsReportTotalsAndDescriptorDelta) {
  Fixture f(infiniteLimits());
  f.rec->take();
  auto a = f.mgr.openConnection(Direction::Inbound, true);
  ASSERT_TRUE(a);
  auto adds = f.rec->of("add_conn", "system");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].delta, 1);
  EXPECT_EQ(adds[0].deltaIn, 1);
  EXPECT_EQ(adds[0].deltaOut, 0);
  EXPECT_EQ(adds[0].connsIn, 1);
  EXPECT_EQ(adds[0].fd, 1);
  EXPECT_EQ(f.rec->of("add_conn", "transient").size(), 1u);
  // This connection uses no descriptor, so its delta is 0 while the running total stays at 1 from
  // the first one.
  auto b = f.mgr.openConnection(Direction::Outbound, false);
  auto second = f.rec->of("add_conn", "system").back();
  EXPECT_EQ(second.delta, 0);
  EXPECT_EQ(second.deltaOut, 1);
  EXPECT_EQ(second.connsOut, 1);
  EXPECT_EQ(second.fd, 1);
  // This resets the unique_ptr inside the result, which destroys the handle. It shows that
  // destruction releases the connection just as an explicit done() would.
  a->reset();
  auto removes = f.rec->of("remove_conn", "system");
  ASSERT_EQ(removes.size(), 1u);
  EXPECT_EQ(removes[0].delta, -1);
  EXPECT_EQ(removes[0].deltaIn, -1);
  EXPECT_EQ(removes[0].connsIn, 0);
  EXPECT_EQ(removes[0].fd, 0);
}

TEST(ResourceManager, SetPeerMovesTheConnectionOutOfTransient) {
  LimitConfig cfg = infiniteLimits();
  // The limit comes from the default because this peer has no entry of its own in the
  // configuration.
  cfg.peerDefault.connsInbound = 1;
  Fixture f(cfg);
  const auto p = peerN(1);
  auto a = f.mgr.openConnection(Direction::Inbound, true);
  ASSERT_TRUE(a);
  EXPECT_EQ(f.mgr.viewTransient().stat.numConnsInbound, 1);
  ASSERT_TRUE((*a)->setPeer(p));
  EXPECT_EQ(f.mgr.viewTransient().stat.numConnsInbound, 0);
  EXPECT_EQ(f.mgr.viewPeer(p).stat.numConnsInbound, 1);
  EXPECT_EQ(f.mgr.viewPeer(p).stat.numFD, 1);
  EXPECT_EQ(f.mgr.viewSystem().stat.numConnsInbound, 1);
  EXPECT_EQ(f.mgr.viewPeer(p).name, "peer:" + p.toBase58());

  // A second connection of the same peer is over the peer's limit and stays transient.
  auto b = f.mgr.openConnection(Direction::Inbound, true);
  ASSERT_TRUE(b);
  // Cleared after both connections were opened, so the blocked event and the later "destroy_scope"
  // are counted from here on.
  f.rec->take();
  auto r = (*b)->setPeer(p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrResourceLimitExceeded));
  EXPECT_EQ(f.rec->of("block_add_conn", "peer:" + p.toBase58()).size(), 1u);
  // The failed move must be all or nothing: the second connection is still counted in transient
  // and the peer's figure remains 1.
  EXPECT_EQ(f.mgr.viewTransient().stat.numConnsInbound, 1);
  EXPECT_EQ(f.mgr.viewPeer(p).stat.numConnsInbound, 1);
  b->reset();
  EXPECT_EQ(f.mgr.viewTransient().stat.numConnsInbound, 0);

  // The peer's scope goes away with its last connection.
  a->reset();
  auto destroyed = f.rec->of("destroy_scope", "peer:" + p.toBase58());
  EXPECT_EQ(destroyed.size(), 1u);
  EXPECT_TRUE(f.mgr.stat().peers.empty());
  // With both handles gone the system scope must be back to zero in every figure, descriptors
  // included; any leftover would mean an unbalanced release.
  EXPECT_EQ(f.mgr.viewSystem().stat, ScopeStat{});
}

TEST(ResourceManager, RefusesStreamsAtPeerProtocolAndSystemLimits) {
  const auto p = peerN(2);
  const std::string proto = "/tolmnet/upload/1.0.0";
  struct Case {
    const char* what;
    // A function rather than a member pointer, since a case may have to set several figures or
    // reach into the map of protocols.
    std::function<void(LimitConfig&)> set;
    Direction dir;
    bool withProtocol;
    std::string blockedScope;
  };
  // In the "protocol" case the entry's other stream figures are 9 and its memory is unlimited, so
  // the outbound limit of 2 is the one that three outbound streams run into.
  const Case cases[] = {
      {"peer inbound", [](LimitConfig& c) { c.peerDefault.streamsInbound = 2; }, Direction::Inbound, false,
       "peer:" + p.toBase58()},
      {"peer total", [](LimitConfig& c) { c.peerDefault.streams = 2; }, Direction::Outbound, false,
       "peer:" + p.toBase58()},
      {"system outbound", [](LimitConfig& c) { c.system.streamsOutbound = 2; }, Direction::Outbound, false, "system"},
      {"transient", [](LimitConfig& c) { c.transient.streamsInbound = 2; }, Direction::Inbound, false, "transient"},
      {"protocol", [&](LimitConfig& c) { c.protocol[proto].streamsOutbound = 2; c.protocol[proto].streams = 9;
                                          c.protocol[proto].streamsInbound = 9; c.protocol[proto].memory = kUnlimited; },
       Direction::Outbound, true, "protocol:" + proto},
      {"protocol peer", [](LimitConfig& c) { c.protocolPeerDefault.streamsOutbound = 2; }, Direction::Outbound, true,
       "protocol:" + proto + ".peer:" + p.toBase58()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LimitConfig cfg = infiniteLimits();
    c.set(cfg);
    Fixture f(cfg);
    std::vector<std::unique_ptr<StreamScope>> open;
    for (int i = 0; i < 2; i++) {
      auto s = f.mgr.openStream(p, c.dir);
      ASSERT_TRUE(s);
      // Protocol scopes are charged by setProtocol and not by openStream. In the cases without a
      // protocol the streams remain in transient, which is what fills the transient limit.
      if (c.withProtocol) {
        ASSERT_TRUE((*s)->setProtocol(proto));
      }
      open.push_back(std::move(*s));
    }
    f.rec->take();
    base::Result<void> refused;
    auto third = f.mgr.openStream(p, c.dir);
    // With a protocol the third stream itself opens and the refusal comes from setProtocol;
    // otherwise openStream must refuse. Both outcomes are brought into one result so that the
    // checks below are shared.
    if (c.withProtocol) {
      ASSERT_TRUE(third);
      refused = (*third)->setProtocol(proto);
    } else {
      refused = third ? base::Result<void>{} : std::unexpected(third.error());
    }
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(ErrResourceLimitExceeded));
    auto blocked = f.rec->of("block_add_stream", c.blockedScope);
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_EQ(c.dir == Direction::Inbound ? blocked[0].deltaIn : blocked[0].deltaOut, 1);
    EXPECT_EQ(c.dir == Direction::Inbound ? blocked[0].streamsIn : blocked[0].streamsOut, 2);
    // Ending one admitted stream lowers the full figure from 2 to 1, so one more fits. In the
    // protocol cases the refused third stream is still open, but it does not count in the
    // protocol's scopes.
    open.front()->done();
    auto again = f.mgr.openStream(p, c.dir);
    ASSERT_TRUE(again);
    if (c.withProtocol) {
      EXPECT_TRUE((*again)->setProtocol(proto));
    }
  }
}

// Identities cost nothing: the streams of one source address are bounded whatever peers they
// come from, while other addresses (and streams counted without an address) keep their room.
TEST(ResourceManager, RefusesInboundStreamsOfOneAddressWhateverTheirPeers) {
  LimitConfig cfg = infiniteLimits();
  cfg.address.streamsInbound = 2;
  Fixture f(cfg);
  std::vector<std::unique_ptr<StreamScope>> open;
  // Two different peers take one stream each, which fills the address limit of 2 although neither
  // peer holds more than one.
  for (int peer : {1, 2}) open.push_back(std::move(f.mgr.openStream(peerN(peer), Direction::Inbound, "192.0.2.1").value()));
  struct Case {
    int peer;
    std::string address;
    Direction dir;
    bool admitted;
  };
  // The first two rows are refused for a new peer and a known one alike. The others pass because
  // only inbound streams are limited, because the address differs, or because an empty key means
  // no address scope at all.
  const Case cases[] = {
      {3, "192.0.2.1", Direction::Inbound, false},
      {1, "192.0.2.1", Direction::Inbound, false},
      {3, "192.0.2.1", Direction::Outbound, true},
      {3, "192.0.2.2", Direction::Inbound, true},
      {3, "", Direction::Inbound, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " peer " + std::to_string(c.peer));
    // An admitted stream is released at the end of its iteration, so the rows do not use up room
    // for one another.
    auto s = f.mgr.openStream(peerN(c.peer), c.dir, c.address);
    EXPECT_EQ(bool(s), c.admitted);
    if (!s) {
      EXPECT_TRUE(s.error().is(ErrResourceLimitExceeded));
    }
  }
  // One blocked event for each of the two refused rows; the refusals leave the count at 2.
  EXPECT_EQ(f.rec->of("block_add_stream", "address:192.0.2.1").size(), 2u);
  EXPECT_EQ(f.mgr.viewAddress("192.0.2.1").stat.numStreamsInbound, 2);
  open.front()->done();
  EXPECT_TRUE(f.mgr.openStream(peerN(3), Direction::Inbound, "192.0.2.1")) << "a stream that ended gives its room back";
  open.clear();
}

TEST(ResourceManager, ProtocolScopesCountStreamsAfterSetProtocol) {
  Fixture f(infiniteLimits());
  const auto p = peerN(3);
  const std::string proto = "/tolmnet/upload/1.0.0";
  auto s = f.mgr.openStream(p, Direction::Outbound);
  ASSERT_TRUE(s);
  EXPECT_EQ(f.mgr.viewTransient().stat.numStreamsOutbound, 1);
  // The stream's opening events are dropped, so the events checked below come from setProtocol
  // alone.
  f.rec->take();
  ASSERT_TRUE((*s)->setProtocol(proto));
  EXPECT_EQ(f.mgr.viewTransient().stat.numStreamsOutbound, 0);
  EXPECT_EQ(f.mgr.viewProtocol(proto).stat.numStreamsOutbound, 1);
  EXPECT_EQ(f.mgr.stat().protocols.at(proto).numStreamsOutbound, 1);
  EXPECT_EQ(f.mgr.stat().peers.at(p).numStreamsOutbound, 1);
  auto created = f.rec->of("create_scope", "protocol:" + proto);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_TRUE(created[0].limit);
  auto adds = f.rec->of("add_stream", "protocol:" + proto);
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].deltaOut, 1);
  EXPECT_EQ(adds[0].streamsOut, 1);
  EXPECT_EQ(f.rec->of("remove_stream", "transient").size(), 1u);
  ASSERT_TRUE((*s)->setService("libp2p.upload"));
  EXPECT_EQ(f.mgr.viewService("libp2p.upload").stat.numStreamsOutbound, 1);
  (*s)->done();
  // A view of an absent scope also reports zero usage, so this check alone cannot tell an empty
  // scope from a destroyed one; the "destroy_scope" events below do.
  EXPECT_EQ(f.mgr.viewProtocol(proto).stat, ScopeStat{});
  EXPECT_EQ(f.rec->of("destroy_scope", "protocol:" + proto).size(), 1u);
  EXPECT_EQ(f.rec->of("destroy_scope", "protocol:" + proto + ".peer:" + p.toBase58()).size(), 1u);
  EXPECT_TRUE(f.mgr.stat().protocols.empty());
  EXPECT_TRUE(f.mgr.stat().services.empty());
}

TEST(ResourceManager, MemoryReservationsFollowPriorityAndSpans) {
  LimitConfig cfg = infiniteLimits();
  cfg.system.memory = 1024;
  Fixture f(cfg);
  auto c = f.mgr.openConnection(Direction::Outbound, false);
  ASSERT_TRUE(c);
  f.rec->take();
  // Low priority may use up to 1024 * 102 / 256 = 408 bytes.
  auto low = (*c)->reserveMemory(409, kPriorityLow);
  ASSERT_FALSE(low);
  EXPECT_TRUE(low.error().is(ErrResourceLimitExceeded));
  auto blocked = f.rec->of("block_reserve_memory", "system");
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].delta, 409);
  EXPECT_EQ(blocked[0].priority, kPriorityLow);
  EXPECT_TRUE((*c)->reserveMemory(408, kPriorityLow));
  // A span's memory counts in the scopes of its owner as well, so the system total becomes 408 +
  // 600 = 1008.
  auto span = (*c)->beginSpan();
  ASSERT_TRUE(span);
  EXPECT_EQ(span->name(), (*c)->name() + ".span-1");
  ASSERT_TRUE(span->reserveMemory(600));
  EXPECT_EQ(f.mgr.viewSystem().stat.memory, 1008);
  // The default priority may use the whole limit: 1008 + 17 = 1025 is one byte over 1024, whereas
  // 16 would just have fitted.
  EXPECT_FALSE(span->reserveMemory(17));
  auto reserved = f.rec->of("reserve_memory", "system");
  // Only the 408 and the 600 appear here, as refused reservations are reported under a different
  // event type.
  ASSERT_EQ(reserved.size(), 2u);
  EXPECT_EQ(reserved[1].delta, 600);
  EXPECT_EQ(reserved[1].memory, 1008);
  span->done();
  // Ending the span gives back its 600 bytes in one release and leaves the 408 that the connection
  // reserved itself.
  EXPECT_EQ(f.mgr.viewSystem().stat.memory, 408);
  EXPECT_EQ(f.mgr.viewTransient().stat.memory, 408);
  auto released = f.rec->of("release_memory", "system");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].delta, -600);
  EXPECT_EQ(released[0].memory, 408);
  // A finished span or connection keeps refusing reservations, so a late caller cannot add memory
  // that nothing would release.
  EXPECT_FALSE(span->reserveMemory(1));
  (*c)->done();
  EXPECT_EQ(f.mgr.viewSystem().stat, ScopeStat{});
  EXPECT_FALSE((*c)->reserveMemory(1));
  EXPECT_FALSE((*c)->reserveMemory(-1));
}

TEST(ResourceManager, MemoryMovesWithTheConnectionToItsPeer) {
  LimitConfig cfg = infiniteLimits();
  cfg.peerDefault.memory = 100;
  Fixture f(cfg);
  auto c = f.mgr.openConnection(Direction::Outbound, false);
  // One byte more than the peer may hold. After 50 bytes are released the remaining 51 fit, and
  // they move together with the connection.
  ASSERT_TRUE((*c)->reserveMemory(101));
  // The peer scope cannot hold what the connection already holds.
  EXPECT_FALSE((*c)->setPeer(peerN(4)));
  EXPECT_EQ(f.mgr.viewTransient().stat.memory, 101);
  (*c)->releaseMemory(50);
  ASSERT_TRUE((*c)->setPeer(peerN(4)));
  EXPECT_EQ(f.mgr.viewPeer(peerN(4)).stat.memory, 51);
  EXPECT_EQ(f.mgr.viewTransient().stat, ScopeStat{});
}

TEST(ResourceManager, UnlimitedModeAcceptsEverything) {
  ResourceManager mgr({});
  // The handles are collected so that usage adds up over the loop; otherwise each iteration would
  // release its own.
  std::vector<std::unique_ptr<ConnScope>> conns;
  std::vector<std::unique_ptr<StreamScope>> streams;
  for (int i = 0; i < 2000; i++) {
    auto c = mgr.openConnection(i % 2 ? Direction::Inbound : Direction::Outbound, true);
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->setPeer(peerN(5)));
    // The total over 2000 connections is 2000 * 2^40, about 2.2e15, which is far below the int64_t
    // maximum of about 9.2e18.
    ASSERT_TRUE((*c)->reserveMemory(int64_t{1} << 40));
    conns.push_back(std::move(*c));
    auto s = mgr.openStream(peerN(5), Direction::Inbound);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->setProtocol("/x"));
    streams.push_back(std::move(*s));
  }
  // Odd values of i open inbound connections, so half of the 2000 count here, while all of them
  // use a descriptor.
  EXPECT_EQ(mgr.viewPeer(peerN(5)).stat.numConnsInbound, 1000);
  EXPECT_EQ(mgr.viewPeer(peerN(5)).limit, BaseLimit::unlimited());
  EXPECT_EQ(mgr.viewSystem().stat.numFD, 2000);
}

// Under the unlimited override a built-in protocol and its service (finite by default: a few
// streams per peer) take any number of streams from one peer.
TEST(ResourceManager, UnlimitedOverrideNeverRefusesANamedProtocol) {
  auto defaults = defaultLimits();
  addDefaultServiceLimits(defaults);
  // The override is built on top of the scaled defaults, so the finite entries for the named
  // protocol and service are present and have to be replaced, not merely absent.
  ResourceManager mgr({PartialLimitConfig::allUnlimited().build(defaults.autoScale()), {}});
  std::vector<std::unique_ptr<StreamScope>> streams;
  for (int i = 0; i < 300; i++) {
    auto s = mgr.openStream(peerN(8), i % 2 ? Direction::Inbound : Direction::Outbound);
    ASSERT_TRUE(s) << i;
    ASSERT_TRUE((*s)->setProtocol("/libp2p/autonat/1.0.0")) << i;
    ASSERT_TRUE((*s)->setService("libp2p.autonat")) << i;
    streams.push_back(std::move(*s));
  }
  EXPECT_EQ(mgr.viewProtocol("/libp2p/autonat/1.0.0").stat.numStreamsInbound, 150);
  EXPECT_EQ(mgr.viewProtocol("/libp2p/autonat/1.0.0").limit, BaseLimit::unlimited());
}

TEST(ResourceManager, ViewsOfAbsentScopesGiveTheirLimits) {
  LimitConfig cfg = infiniteLimits();
  cfg.peerDefault.streams = 5;
  // Entries for single peers are keyed by the base58 text of the id. Peer 6 gets its own limit,
  // while peer 7 has no entry and falls back to the default of 5.
  cfg.peer[peerN(6).toBase58()].streams = 6;
  cfg.protocol["/p"].streamsInbound = 3;
  Fixture f(cfg);
  EXPECT_EQ(f.mgr.viewPeer(peerN(7)).limit.streams, 5);
  EXPECT_EQ(f.mgr.viewPeer(peerN(6)).limit.streams, 6);
  EXPECT_EQ(f.mgr.viewPeer(peerN(6)).stat, ScopeStat{});
  EXPECT_EQ(f.mgr.viewProtocol("/p").limit.streamsInbound, 3);
  EXPECT_EQ(f.mgr.viewProtocol("/p").name, "protocol:/p");
  EXPECT_EQ(f.mgr.viewService("s").name, "service:s");
  // A view creates nothing.
  EXPECT_TRUE(f.mgr.stat().peers.empty());
}

TEST(ResourceManager, ScopeLimitsByName) {
  LimitConfig cfg = infiniteLimits();
  cfg.system.fd = 11;
  cfg.transient.conns = 12;
  cfg.service["s"].memory = 13;
  cfg.protocol["/p/1"].streamsOutbound = 14;
  cfg.peer[peerN(6).toBase58()].connsInbound = 15;
  Fixture f(cfg);
  struct Case {
    std::string name;
    std::function<int64_t(const BaseLimit&)> figure;
    int64_t want;
  };
  // The last row has no entry for its peer and gets the default, showing that a well-formed name
  // is answered even when nothing was configured for it.
  const std::vector<Case> cases = {
      {"system", [](auto& l) { return l.fd; }, 11},
      {"transient", [](auto& l) { return l.conns; }, 12},
      {"svc:s", [](auto& l) { return l.memory; }, 13},
      {"proto:/p/1", [](auto& l) { return l.streamsOutbound; }, 14},
      {"peer:" + peerN(6).toBase58(), [](auto& l) { return l.connsInbound; }, 15},
      {"peer:" + peerN(7).toBase58(), [](auto& l) { return l.connsInbound; }, kUnlimited},
  };
  for (const auto& c : cases) {
    auto l = f.mgr.scopeLimit(c.name);
    ASSERT_TRUE(l) << c.name;
    EXPECT_EQ(c.figure(*l), c.want) << c.name;
  }
  // The prefixes accepted here are "svc:" and "proto:", so the names that views and events use,
  // such as "service:s", are refused along with the undecodable peer id and the empty name.
  for (std::string bad : {"peer:not-a-peer", "protocol:/p/1", "service:s", "conn-1", ""}) {
    EXPECT_FALSE(f.mgr.scopeLimit(bad)) << bad;
  }
}

TEST(ResourceManager, HandlesOutliveTheManager) {
  // Declared outside the block so that it survives the manager. The handle shares ownership of the
  // accounting state, which therefore stays usable for setPeer and done().
  std::unique_ptr<ConnScope> c;
  {
    ResourceManager mgr({});
    c = std::move(*mgr.openConnection(Direction::Inbound, true));
  }
  EXPECT_TRUE(c->setPeer(peerN(8)));
  c->done();
}

TEST(TraceEvents, JsonLeavesOutZeroFigures) {
  TraceEvt e;
  e.type = "add_conn";
  e.name = "system";
  e.deltaIn = 1;
  e.connsIn = 5;
  // Pinned to the clock's epoch so that the expected text is fixed, with all nine fractional
  // digits written even when they are zero.
  e.time = std::chrono::system_clock::time_point{};
  EXPECT_EQ(traceEventJson(e),
            R"({"Type":"add_conn","Time":"1970-01-01T00:00:00.000000000Z","Name":"system","DeltaIn":1,"ConnsIn":5})");
}

}  // namespace
}  // namespace p2p::rcmgr
