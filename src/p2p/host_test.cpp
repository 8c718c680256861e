// The control-plane host: the gater and the address factory over the no-announce ranges, the
// resource limits by node class, and the relay role and DHT mode of bootstrap and other nodes.
#include "src/p2p/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>

#include <cstdlib>

#include "lib/libp2p/relay/host/relay_host.h"
#include "src/config/ranges.h"

namespace tolm::p2p {
namespace {

// Throws instead of asserting, because gtest's ASSERT macros need a function returning void; the
// exception still fails the running test and carries the text that did not parse.
mf::Multiaddr ma(std::string_view text) {
  auto a = mf::Multiaddr::parse(text);
  if (!a) throw std::runtime_error(std::string(text) + ": " + a.error().text());
  return *a;
}

// Holds the environment variable for one scope. The destructor unsets it whatever it was before,
// so a test that needs it must keep its own object alive while the ranges are read.
struct AllowLocal {
  explicit AllowLocal(bool on) {
    if (on) ::setenv("TOLM_ALLOW_LOCAL_ADDRESSES", "1", 1);
    else ::unsetenv("TOLM_ALLOW_LOCAL_ADDRESSES");
  }
  ~AllowLocal() { ::unsetenv("TOLM_ALLOW_LOCAL_ADDRESSES"); }
};

// The ranges are read into the filter here, once; changing the environment afterwards does not
// alter the returned value.
NoAnnounce noAnnounceOf(const std::vector<std::string>& ranges) {
  NoAnnounce na;
  auto r = InitNoAnnounceFilter(ranges, na);
  if (!r) throw std::runtime_error(r.error().text());
  return na;
}

// One address inside each of the 18 ranges, in their order, and whether it is loopback.
struct Inside {
  // Kept as text so that a failing case can be named by SCOPED_TRACE.
  std::string addr;
  bool loopback = false;
};
const Inside kInside[] = {
    {"/ip4/127.0.0.5/tcp/4443", true}, {"/ip4/10.1.2.3/tcp/4443"},     {"/ip4/100.127.255.254/tcp/4443"},
    {"/ip4/169.254.3.4/tcp/4443"},     {"/ip4/172.31.255.1/tcp/4443"}, {"/ip4/192.0.0.7/tcp/4443"},
    {"/ip4/192.0.2.9/tcp/4443"},       {"/ip4/192.168.1.1/tcp/4443"},  {"/ip4/198.19.0.1/tcp/4443"},
    {"/ip4/198.51.100.2/tcp/4443"},    {"/ip4/203.0.113.3/tcp/4443"},  {"/ip4/255.255.255.255/tcp/4443"},
    {"/ip6/::1/tcp/4443", true},       {"/ip6/100::1/tcp/4443"},       {"/ip6/2001:2::1/tcp/4443"},
    {"/ip6/2001:db8::1/tcp/4443"},     {"/ip6/fd00::1/tcp/4443"},      {"/ip6/fe80::1/tcp/4443"},
};
// The last two are DNS names that merely look local. The ranges match IP addresses, and a name is
// not resolved for the check, so both pass.
const char* const kOutside[] = {
    "/ip4/8.8.8.8/tcp/4443",     "/ip4/172.32.0.1/tcp/4443",  "/ip4/100.128.0.1/tcp/4443",   "/ip4/198.20.0.1/tcp/4443",
    "/ip4/11.0.0.1/tcp/4443",    "/ip4/192.0.1.1/tcp/4443",   "/ip6/2606:4700::1111/tcp/1",  "/ip6/2001:3::1/tcp/1",
    "/dns4/localhost/tcp/4443",  "/dns4/127.0.0.1.example/tcp/1",
};

// The gater and the announce filter are run over the same addresses, so that what is refused for
// dialling and what is left out of the announcements cannot drift apart.
TEST(ControlPlaneHost, GaterAndFactoryRefuseEveryNoAnnounceRange) {
  AllowLocal off(false);
  const auto ranges = config::NoAnnounceAddressRanges();
  ASSERT_EQ(ranges.size(), 18u);
  auto na = noAnnounceOf(ranges);
  FiltersConnectionGater gater(na.filter);
  // Only the remote address decides; this public local address and the empty peer id below are
  // there to fill the parameters.
  const mf::Multiaddr local = ma("/ip4/1.2.3.4/tcp/4443");
  const mf::PeerId peer;
  std::vector<mf::Multiaddr> candidates;
  for (const auto& in : kInside) {
    SCOPED_TRACE(in.addr);
    const auto a = ma(in.addr);
    candidates.push_back(a);
    EXPECT_FALSE(gater.interceptAddrDial(peer, a));
    EXPECT_FALSE(gater.interceptAccept(local, a));
    EXPECT_FALSE(gater.interceptSecured(::p2p::Direction::Inbound, peer, local, a));
    // A peer dial names no address yet, so it is allowed even here; the refusal comes when the
    // single address is tried.
    EXPECT_TRUE(gater.interceptPeerDial(peer));
  }
  for (const char* out : kOutside) {
    SCOPED_TRACE(out);
    const auto a = ma(out);
    candidates.push_back(a);
    EXPECT_TRUE(gater.interceptAddrDial(peer, a));
    EXPECT_TRUE(gater.interceptAccept(local, a));
    EXPECT_TRUE(gater.interceptSecured(::p2p::Direction::Outbound, peer, local, a));
  }
  // A leading IPv6 zone is passed over.
  EXPECT_FALSE(gater.interceptAddrDial(peer, ma("/ip6zone/eth0/ip6/fe80::1/tcp/1")));

  // The candidates are the 18 inside addresses followed by the 10 outside ones. Comparing whole
  // lists shows that the inside ones are gone and that the rest keep their order.
  std::vector<std::string> announced;
  for (const auto& a : filterAnnouncedAddrs(na, candidates)) announced.push_back(a.toString());
  EXPECT_EQ(announced, std::vector<std::string>(std::begin(kOutside), std::end(kOutside)));
}

TEST(ControlPlaneHost, AllowingLocalAddressesLeavesOnlyLoopbackThrough) {
  AllowLocal on(true);
  const auto ranges = config::NoAnnounceAddressRanges();
  // 18 ranges less the two loopback ones, IPv4 and IPv6.
  ASSERT_EQ(ranges.size(), 16u);
  auto na = noAnnounceOf(ranges);
  FiltersConnectionGater gater(na.filter);
  for (const auto& in : kInside) {
    SCOPED_TRACE(in.addr);
    const auto a = ma(in.addr);
    // Loopback passes and the other private ranges stay refused, so the expected answer is the
    // entry's own flag.
    EXPECT_EQ(gater.interceptAddrDial(mf::PeerId(), a), in.loopback);
    EXPECT_EQ(filterAnnouncedAddrs(na, {a}).size(), in.loopback ? 1u : 0u);
  }
}

TEST(ControlPlaneHost, NoAnnounceEntriesAreRangesOrExactAddresses) {
  NoAnnounce na;
  // One entry of each kind: the first becomes a range, the second is kept as an exact address.
  ASSERT_TRUE(InitNoAnnounceFilter({"/ip4/10.0.0.7/ipcidr/8", "/ip4/1.2.3.4/tcp/5"}, na));
  // The range's address is masked to its prefix.
  auto filters = na.filter->filters();
  // One filter for two entries: the exact address does not become a range.
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0].first.toString(), "10.0.0.0/8");
  EXPECT_TRUE(na.blocks(ma("/ip4/1.2.3.4/tcp/5")));
  EXPECT_FALSE(na.blocks(ma("/ip4/1.2.3.4/tcp/6")));
  EXPECT_TRUE(na.blocks(ma("/ip4/10.200.0.1/tcp/6")));

  NoAnnounce bad;
  // The faulty entry stands in the middle, to tell the entries before it from those after it.
  auto r = InitNoAnnounceFilter({"/ip4/10.0.0.0/ipcidr/8", "not an address", "/ip4/192.168.0.0/ipcidr/16"}, bad);
  EXPECT_FALSE(r);
  // The entries read before the faulty one stay.
  EXPECT_TRUE(bad.blocks(ma("/ip4/10.0.0.1/tcp/1")));
  // The build ended at the second entry, so the third range was not read.
  EXPECT_FALSE(bad.blocks(ma("/ip4/192.168.0.1/tcp/1")));
}

TEST(ControlPlaneHost, AddressInfosLeaveOutAddressesWithoutPeerId) {
  const std::string id = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
  auto infos = convertMultiAdressesToAddressInfos(
      {ma("/ip4/1.2.3.4/tcp/4443/p2p/" + id), ma("/ip4/1.2.3.5/tcp/4443"), ma("/dns4/a.example/tcp/1/p2p/" + id)});
  // Three addresses go in and two come out: the middle one has no peer id. The other two share an
  // id and still give two entries, not one merged entry.
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].ID.toBase58(), id);
  EXPECT_EQ(infos[0].Addrs, std::vector<mf::Multiaddr>{ma("/ip4/1.2.3.4/tcp/4443")});
  EXPECT_EQ(infos[1].Addrs, std::vector<mf::Multiaddr>{ma("/dns4/a.example/tcp/1")});
}

TEST(ControlPlaneHost, ResourceLimitsFollowTheNodeClass) {
  // Storage and super nodes: unlimited but for the inbound streams of the block protocols and
  // every peer's inbound streams, in all and of each protocol.
  auto tolm = controlPlaneLimits(true);
  // Each tuple holds the protocol, its inbound streams per peer and its inbound streams in all.
  // The per-peer figure is checked for both node classes.
  for (const auto& [protocol, perPeer, total] : {std::tuple{"/tolmnet/upload/1.0.0", 16, 256},
                                                 std::tuple{"/tolm/storage/control", 32, 256}}) {
    SCOPED_TRACE(protocol);
    EXPECT_EQ(tolm.protocolPeerLimit(protocol).streamsInbound, perPeer);
    EXPECT_EQ(tolm.protocolLimit(protocol).streamsInbound, total);
    EXPECT_EQ(controlPlaneLimits(false).protocolPeerLimit(protocol).streamsInbound, perPeer);
    tolm.protocol.erase(protocol);
    tolm.protocolPeer.erase(protocol);
  }
  EXPECT_EQ(tolm.peerDefault.streamsInbound, 256);
  EXPECT_EQ(tolm.protocolPeerDefault.streamsInbound, 16);
  // A built-in service's own per-peer figure stands in place of the general 16, whether lower, as
  // ping's 2, or higher, as the relay hop's 64.
  for (const auto& [protocol, perPeer] : {std::pair{"/ipfs/ping/1.0.0", 2}, std::pair{"/ipfs/id/1.0.0", 16},
                                          std::pair{"/libp2p/autonat/1.0.0", 2}, std::pair{"/libp2p/dcutr", 2},
                                          std::pair{"/libp2p/circuit/relay/0.2.0/hop", 64}}) {
    SCOPED_TRACE(protocol);
    EXPECT_EQ(tolm.protocolPeerLimit(protocol).streamsInbound, perPeer);
    EXPECT_EQ(tolm.protocolPeerLimit(protocol).streamsOutbound, ::p2p::rcmgr::kUnlimited);
    EXPECT_EQ(tolm.protocolLimit(protocol).streamsInbound, ::p2p::rcmgr::kUnlimited);
  }
  // The DHT protocol has no figure of its own here and falls back to the per-protocol default.
  EXPECT_EQ(tolm.protocolPeerLimit("/tolmNet/swarm/0.1/kad/1.0.0").streamsInbound, 16);
  // Every class bounds the inbound streams of one source address and in all.
  auto system = ::p2p::rcmgr::infiniteLimits().system;
  // The expected value starts out unlimited and changes one field, so the comparison also shows
  // that no other limit of the system scope was touched.
  system.streamsInbound = ::p2p::rcmgr::kInboundStreamsInAll;
  EXPECT_EQ(tolm.system, system);
  EXPECT_EQ(tolm.address.streamsInbound, ::p2p::rcmgr::kInboundStreamsPerAddress);
  EXPECT_EQ(tolm.transient, ::p2p::rcmgr::infiniteLimits().transient);
  auto user = controlPlaneLimits(false);
  EXPECT_EQ(user.system.streamsOutbound, ::p2p::rcmgr::kUnlimited);
  EXPECT_EQ(user.transient.streamsOutbound, ::p2p::rcmgr::kUnlimited);
  // Inbound stays limited on this class; only the outbound streams were lifted.
  EXPECT_LT(user.system.streamsInbound, ::p2p::rcmgr::kUnlimited);
  EXPECT_LT(user.system.conns, ::p2p::rcmgr::kUnlimited);
  EXPECT_LT(user.transient.streamsInbound, ::p2p::rcmgr::kUnlimited);
  // Everything else is the scaled default with the built-in services' limits.
  auto scaling = ::p2p::rcmgr::defaultLimits();
  ::p2p::rcmgr::addDefaultServiceLimits(scaling);
  // The scaled figures depend on the machine's resources. Both sides are worked out on the same
  // machine, so the comparison needs no fixed numbers.
  auto expected = scaling.autoScale();
  expected.system.streamsOutbound = ::p2p::rcmgr::kUnlimited;
  expected.transient.streamsOutbound = ::p2p::rcmgr::kUnlimited;
  ::p2p::rcmgr::boundInboundStreamsByAddress(expected);
  EXPECT_EQ(user.address.streamsInbound, ::p2p::rcmgr::kInboundStreamsPerAddress);
  // The block protocols' limits are added on top of the defaults and were checked above; they are
  // taken out so that the rest can be compared as a whole.
  for (const char* protocol : {"/tolmnet/upload/1.0.0", "/tolm/storage/control"}) {
    user.protocol.erase(protocol);
    user.protocolPeer.erase(protocol);
  }
  EXPECT_EQ(user, expected);
}

// Generated once and shared by the tests, since making an RSA key is slow. Nodes built from
// optionsFor() therefore have the same peer id.
const ::p2p::crypto::PrivateKey& rsaKey() {
  static auto k = *::p2p::crypto::PrivateKey::generateRsa(2048);
  return k;
}

ControlPlaneNodeOptions optionsFor(bool tolmClass, bool bootstrap, std::vector<config::AddrInfo> bootstrapPeers = {}) {
  // Needed only until the ranges are read below: the node keeps the resulting filter, so loopback
  // stays allowed after the variable is unset on return.
  AllowLocal on(true);
  // Port 0 lets the system choose a free port, so tests do not collide.
  ControlPlaneNodeOptions o{.identity = rsaKey(), .listenAddr = ma("/ip4/127.0.0.1/tcp/0")};
  o.tolmNodeClass = tolmClass;
  o.isBootstrap = bootstrap;
  o.bootstrapPeers = std::move(bootstrapPeers);
  o.noAnnounce = noAnnounceOf(config::NoAnnounceAddressRanges());
  // Keeps the tests from asking the local network's gateway for a port mapping.
  o.natmap.enabled = false;
  o.hostThreads = 1;
  return o;
}

TEST(ControlPlaneHost, BootstrapNodeServesRelayAndDht) {
  auto node = ControlPlaneNode::create(optionsFor(true, true));
  ASSERT_TRUE(node) << node.error().text();
  auto& n = **node;
  EXPECT_EQ(n.host()->id(), rsaKey().peerId());
  EXPECT_EQ(n.dht()->configuredMode(), kad::ModeOpt::Server);
  EXPECT_EQ(n.dht()->protocolId(), "/tolmNet/swarm/0.1/kad/1.0.0");
  ASSERT_NE(n.relay().service(), nullptr);
  const auto& res = n.relay().service()->resources();
  EXPECT_EQ(res.maxReservations, 2048);
  EXPECT_EQ(res.maxCircuits, 192);
  // No limit object at all means relayed connections have neither a duration nor a data limit.
  EXPECT_FALSE(res.limit.has_value());
  EXPECT_EQ(n.autorelay(), nullptr);
  EXPECT_EQ(n.resourceManager()->limits(), controlPlaneLimits(true));
  // The listener is the one TCP address; loopback is announced only because local addresses
  // are allowed here.
  ASSERT_EQ(n.host()->addrs().size(), 1u);
  EXPECT_TRUE(n.host()->addrs()[0].toString().starts_with("/ip4/127.0.0.1/tcp/"));
  n.close();
}

TEST(ControlPlaneHost, OtherNodesRelayThroughEveryBootstrapPeer) {
  std::vector<config::AddrInfo> boots;
  // Nothing listens on ports 40000 to 40002; creating the node must succeed without reaching its
  // relays.
  for (int i = 0; i < 3; i++) {
    auto id = ::p2p::crypto::PrivateKey::generateEd25519()->peerId();
    boots.push_back({id, {ma("/ip4/127.0.0.1/tcp/" + std::to_string(40000 + i))}});
  }
  auto node = ControlPlaneNode::create(optionsFor(false, false, boots));
  ASSERT_TRUE(node) << node.error().text();
  auto& n = **node;
  EXPECT_EQ(n.dht()->configuredMode(), kad::ModeOpt::Auto);
  EXPECT_EQ(n.relay().service(), nullptr);
  ASSERT_NE(n.autorelay(), nullptr);
  const auto& ar = n.autorelay()->options();
  EXPECT_EQ(ar.staticRelays.size(), 3u);
  // All three counts follow the number of bootstrap peers, so that the node seeks a reservation
  // with each of them.
  EXPECT_EQ(ar.numRelays, 3);
  EXPECT_EQ(ar.minCandidates, 3);
  EXPECT_EQ(ar.maxCandidates, 3);
  // optionsFor() leaves the delay alone, so this is the default.
  EXPECT_EQ(ar.bootDelay, std::chrono::seconds(3));
  EXPECT_EQ(n.resourceManager()->limits().system.streamsOutbound, ::p2p::rcmgr::kUnlimited);
  EXPECT_LT(n.resourceManager()->limits().system.streamsInbound, ::p2p::rcmgr::kUnlimited);
  n.close();
  n.close();  // idempotent
}

TEST(ControlPlaneHost, ListenPortInUseFailsTheCreation) {
  auto first = ControlPlaneNode::create(optionsFor(true, true));
  ASSERT_TRUE(first);
  auto o = optionsFor(true, true);
  // The address actually bound, with the chosen port in place of 0. The first node stays alive to
  // the end of the test and so keeps the port taken.
  o.listenAddr = (*first)->host()->listenAddrs()[0];
  auto second = ControlPlaneNode::create(std::move(o));
  EXPECT_FALSE(second);
}

}  // namespace
}  // namespace tolm::p2p
