/*
 * Checks how limit overrides are read from JSON, laid over default limits and written back, and
 * how the defaults grow with memory and descriptors. An override document goes through
 * parseOverrides into a partial configuration, and build fills its gaps from a concrete set of
 * defaults; encodeOverrides goes the other way. The defaults have to be scaled before build, which
 * takes the scaled form. The one test that touches the disk works in its own directory under the
 * test temp path.
 */
#include "lib/libp2p/rcmgr/limits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace p2p::rcmgr {
namespace {

using ::testing::HasSubstr;

// The document mixes the accepted forms: plain numbers, a decimal string for memory, and the
// keywords unlimited, blockAll and default. The scope called Unknown shows that an unfamiliar key
// is passed over, not refused.
TEST(Overrides, ParsesFiguresAndKeywords) {
  auto cfg = parseOverrides(R"({
    "System": {"Conns": 10, "StreamsInbound": "unlimited", "Memory": "1048576", "FD": "blockAll"},
    "Peer": {"QmPeer": {"Streams": 3, "ConnsInbound": "default"}},
    "Protocol": {"/tolmnet/upload/1.0.0": {"StreamsOutbound": 1}},
    "Unknown": {"Streams": 1}
  })");
  ASSERT_TRUE(cfg) << cfg.error().text();
  ASSERT_TRUE(cfg->system);
  EXPECT_EQ(cfg->system->conns, LimitValue::of(10));
  EXPECT_EQ(cfg->system->streamsInbound, LimitValue::unlimited());
  EXPECT_EQ(cfg->system->memory, LimitValue::of(1 << 20));
  EXPECT_EQ(cfg->system->fd, LimitValue::blockAll());
  // A figure missing from the document stays a default-constructed LimitValue, distinct from
  // unlimited and blockAll. build later puts the matching default in its place.
  EXPECT_EQ(cfg->system->streams, LimitValue{});
  EXPECT_FALSE(cfg->transient);

  // Fixed amounts, 1 GiB and 1024 descriptors, keep the result independent of the machine.
  LimitConfig defaults = defaultLimits().scale(int64_t{1} << 30, 1024);
  LimitConfig built = cfg->build(defaults);
  EXPECT_EQ(built.system.conns, 10);
  // Once built, the keywords are plain numbers: unlimited is kUnlimited and blockAll is 0, which
  // admits nothing because a check such as 0 < 0 fails.
  EXPECT_EQ(built.system.streamsInbound, kUnlimited);
  EXPECT_EQ(built.system.memory, 1 << 20);
  EXPECT_EQ(built.system.fd, 0);
  EXPECT_EQ(built.system.streams, defaults.system.streams);
  EXPECT_EQ(built.transient, defaults.transient);
  EXPECT_EQ(built.peerLimit("QmPeer").streams, 3);
  // The keyword default in a named peer falls back to peerDefault for that one figure, while a
  // peer that is not named, QmOther, gets peerDefault whole.
  EXPECT_EQ(built.peerLimit("QmPeer").connsInbound, defaults.peerDefault.connsInbound);
  EXPECT_EQ(built.peerLimit("QmOther"), defaults.peerDefault);
  EXPECT_EQ(built.protocolLimit("/tolmnet/upload/1.0.0").streamsOutbound, 1);
  EXPECT_EQ(built.protocolLimit("/tolmnet/upload/1.0.0").streamsInbound, defaults.protocolDefault.streamsInbound);
}

TEST(Overrides, RejectsBadFigures) {
  // The error column is a fragment the message must contain, mostly the path to the offending
  // figure.
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {"[1]", "not a JSON object"},
      {"{", "invalid JSON"},
      {R"({"System": {"Conns": -1}})", "System.Conns"},
      {R"({"System": {"Conns": "lots"}})", "System.Conns"},
      {R"({"System": {"Memory": 1.5}})", "System.Memory"},
      {R"({"System": 3})", "System"},
      {R"({"Peer": {"QmX": {"FD": true}}})", "Peer[QmX].FD"},
      {R"({"Peer": []})", "Peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = parseOverrides(c.json);
    // error() may be read only from a failed result, so a document that is wrongly accepted has to
    // end the test here.
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr(c.error));
  }
}

TEST(Overrides, AllUnlimitedDocumentRoundTrips) {
  auto doc = PartialLimitConfig::allUnlimited();
  auto text = encodeOverrides(doc);
  // This block is matched literally, so the key order, the indentation and the quoting are part of
  // what is checked.
  EXPECT_THAT(text, HasSubstr(R"("System": {
    "Streams": "unlimited",
    "StreamsInbound": "unlimited",
    "StreamsOutbound": "unlimited",
    "Conns": "unlimited",
    "ConnsInbound": "unlimited",
    "ConnsOutbound": "unlimited",
    "FD": "unlimited",
    "Memory": "unlimited"
  })"));
  // Only the presence of these scopes is checked here; the comparison after parsing covers their
  // figures.
  for (const char* scope : {"Transient", "ServiceDefault", "ServicePeerDefault", "ProtocolDefault",
                            "ProtocolPeerDefault", "PeerDefault", "Conn", "Stream"}) {
    EXPECT_THAT(text, HasSubstr(std::string("\"") + scope + "\""));
  }
  auto back = parseOverrides(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, doc);
  // autoScale depends on the machine, but the outcome does not, because the document overrides
  // each figure of the system scope.
  EXPECT_EQ(back->build(defaultLimits().autoScale()).system, BaseLimit::unlimited());
}

// The built-in services keep limits of their own in named scopes; the unlimited document lifts
// those as well, so no scope of any kind is left with a finite figure.
TEST(Overrides, AllUnlimitedLiftsTheNamedServiceAndProtocolScopes) {
  auto defaults = defaultLimits();
  // The named entries must be in the defaults before they are scaled and built, or the document
  // would have nothing to lift.
  addDefaultServiceLimits(defaults);
  auto text = encodeOverrides(PartialLimitConfig::allUnlimited());
  auto doc = parseOverrides(text);
  ASSERT_TRUE(doc);
  auto cfg = doc->build(defaults.autoScale());
  const BaseLimit u = BaseLimit::unlimited();
  for (const BaseLimit* l : {&cfg.system, &cfg.transient, &cfg.serviceDefault, &cfg.servicePeerDefault,
                             &cfg.protocolDefault, &cfg.protocolPeerDefault, &cfg.peerDefault, &cfg.conn, &cfg.stream}) {
    EXPECT_EQ(*l, u);
  }
  // An empty protocol map would let the loop below pass over it without comparing anything.
  ASSERT_FALSE(cfg.protocol.empty());
  for (const auto* named : {&cfg.service, &cfg.servicePeer, &cfg.protocol, &cfg.protocolPeer, &cfg.peer}) {
    for (const auto& [name, l] : *named) EXPECT_EQ(l, u) << name;
  }
  // The lookups are checked besides the maps, since the resource manager gets the limits of its
  // scopes through them.
  for (const char* p : {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0", "/libp2p/autonat/1.0.0", "/libp2p/dcutr",
                        "/libp2p/circuit/relay/0.2.0/hop", "/libp2p/circuit/relay/0.2.0/stop"}) {
    EXPECT_EQ(cfg.protocolLimit(p), u) << p;
    EXPECT_EQ(cfg.protocolPeerLimit(p), u) << p;
  }
  EXPECT_EQ(cfg.serviceLimit("libp2p.relay/v2"), u);
  EXPECT_EQ(cfg.servicePeerLimit("libp2p.identify"), u);
}

TEST(Overrides, WritesNumbersAndMemoryAsTheUsualTypes) {
  PartialLimitConfig p;
  ResourceLimits r;
  r.conns = LimitValue::of(4);
  // 5 * 2^32 is 21474836480, which does not fit in 32 bits, so a narrowing on the way out would
  // show. Memory is expected as a quoted string and Conns as a number.
  r.memory = LimitValue::of(int64_t{5} << 32);
  p.peer["QmP"] = r;
  p.system = ResourceLimits{};  // all default: left out
  EXPECT_EQ(encodeOverrides(p), R"({
  "Peer": {
    "QmP": {
      "Conns": 4,
      "Memory": "21474836480"
    }
  }
})");
}

TEST(Overrides, ReadsTheFileOfARepository) {
  auto dir = std::filesystem::path(testing::TempDir()) / "rcmgr-overrides";
  // A file left by an earlier run would break the first check, which expects none.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // A directory without the file gives an empty configuration, not an error.
  auto empty = readOverrideFile(dir);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, PartialLimitConfig{});
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(dir / "libp2p-resource-limit-overrides.json") << R"({"Transient": {"Conns": 2}})";
  auto read = readOverrideFile(dir);
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->transient);
  EXPECT_EQ(read->transient->conns, LimitValue::of(2));
  std::filesystem::remove_all(dir);
}

TEST(Scaling, GrowsWithMemoryAndDescriptors) {
  auto cfg = defaultLimits();
  // 64 MiB and no descriptors are too little to add anything to the base.
  auto small = cfg.scale(64 << 20, 0);
  EXPECT_EQ(small.system, cfg.system.base);
  // 1 GiB on top of 128 MiB is expected to add exactly one increase to the base.
  auto big = cfg.scale((int64_t{1} << 30) + (int64_t{128} << 20), 4096);
  EXPECT_EQ(big.system.connsInbound, cfg.system.base.connsInbound + cfg.system.increase.connsInbound);
  EXPECT_EQ(big.system.memory, cfg.system.base.memory + cfg.system.increase.memory);
  // Of 4096 descriptors the system scope gets the full number, transient 1024 (a quarter) and a
  // single peer 64 (one in 64).
  EXPECT_EQ(big.system.fd, 4096);
  EXPECT_EQ(big.transient.fd, 1024);
  EXPECT_EQ(big.peerDefault.fd, 64);
  // Below the base the base stays.
  EXPECT_EQ(cfg.scale(int64_t{1} << 30, 100).system.fd, cfg.system.base.fd);
  // The result depends on the machine, so only the lower bound can be checked.
  auto autoScaled = cfg.autoScale();
  EXPECT_GE(autoScaled.system.memory, cfg.system.base.memory);
  EXPECT_GE(autoScaled.system.connsInbound, cfg.system.base.connsInbound);
}

TEST(Scaling, ServiceDefaultsCoverTheBuiltInProtocols) {
  auto cfg = defaultLimits();
  addDefaultServiceLimits(cfg);
  auto l = cfg.scale(int64_t{1} << 30, 1024);
  for (const char* p : {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0", "/libp2p/autonat/1.0.0", "/libp2p/dcutr",
                        "/libp2p/circuit/relay/0.2.0/hop", "/libp2p/circuit/relay/0.2.0/stop"}) {
    SCOPED_TRACE(p);
    // Differing from the fallback shows that the protocol has an entry of its own; the figures
    // themselves are left open.
    EXPECT_NE(l.protocolLimit(p), l.protocolDefault);
  }
  EXPECT_NE(l.serviceLimit("libp2p.relay/v2"), l.serviceDefault);
}

}  // namespace
}  // namespace p2p::rcmgr
