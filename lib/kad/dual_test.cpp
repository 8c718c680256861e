/*
 * Checks how addresses are classed and how the paired DHTs behave as one. Eight nodes, half public
 * and half on a local network, run over one in-memory hub per protocol. The test links them,
 * bootstraps both members, checks that each routing table holds a single address class, and then
 * stores and finds data across the two halves.
 */
#include "lib/kad/dual.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/kad/memory_network.h"
#include "lib/multiformats/multihash.h"

namespace kad {
namespace {

using namespace std::chrono_literals;

// Accepts every value and prefers the greatest in byte order: for {"a", "c", "b"} it picks index
// 1. The overrides are private by class default, so they are called through Validator.
class AnyValue : public Validator {
  Result<void> Validate(std::string_view, std::span<const uint8_t>) override { return base::ok(); }
  Result<size_t> Select(std::string_view, const std::vector<Bytes>& vs) override {
    size_t best = 0;
    for (size_t i = 1; i < vs.size(); i++) {
      if (vs[i] > vs[best]) best = i;
    }
    return best;
  }
};

TEST(KadDual, AddressClasses) {
  struct Case {
    std::string addr;
    bool pub;
  };
  // Covers loopback, private, shared and link-local ranges in both IP versions, and a DNS name,
  // which has no leading IP and so counts as public.
  const Case cases[] = {{"/ip4/8.8.8.8/tcp/1", true},      {"/ip4/127.0.0.1/tcp/1", false}, {"/ip4/10.1.2.3/tcp/1", false},
                        {"/ip4/192.168.1.1/tcp/1", false}, {"/ip4/100.64.0.1/tcp/1", false}, {"/ip6/::1/tcp/1", false},
                        {"/ip6/fe80::1/tcp/1", false},     {"/ip6/2606:4700::1/tcp/1", true}, {"/dns4/example.com/tcp/1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(isPublicAddr(*mf::Multiaddr::parse(c.addr)), c.pub);
  }
}

TEST(KadDual, MembersAdmitPeersByAddressClassBehindOneInterface) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; i++) threads.emplace_back([&] { io.run(); });
  // One hub per protocol id keeps WAN and LAN traffic in separate networks, as different protocols
  // would on real hosts.
  std::map<std::string, std::shared_ptr<MemoryHub>> hubs;
  std::vector<std::shared_ptr<DualDht>> nodes;
  std::map<mf::PeerId, bool> isPublic;
  auto ctx = base::Context::background();
  for (int i = 0; i < 8; i++) {
    auto id = randomPeerId();
    // Even nodes are public, odd ones only on the local network.
    auto addr = *mf::Multiaddr::parse(i % 2 ? "/ip4/192.168.0." + std::to_string(i + 1) + "/tcp/4001"
                                            : "/ip4/8.8.4." + std::to_string(i + 1) + "/tcp/4001");
    isPublic[id] = i % 2 == 0;
    Options opts;
    opts.mode = ModeOpt::Server;
    opts.refreshPeriod = 1h;
    opts.validator->add("tolm", std::make_shared<AnyValue>());
    auto dual = DualDht::create(
        id, opts,
        [&](const std::string& proto) {
          // The map yields a null pointer for a new protocol, and the first node to ask creates
          // the hub. The lambda borrows addr, which is fine because it runs inside create.
          auto& hub = hubs[proto];
          if (!hub) hub = std::make_shared<MemoryHub>();
          return hub->network(id, {addr});
        },
        io.get_executor());
    EXPECT_EQ(dual->wan()->protocolId(), "/ipfs/kad/1.0.0");
    EXPECT_EQ(dual->lan()->protocolId(), "/ipfs/lan/kad/1.0.0");
    // Both hubs exist by now, because create asked for both networks.
    hubs["/ipfs/kad/1.0.0"]->attach(dual->wan());
    hubs["/ipfs/lan/kad/1.0.0"]->attach(dual->lan());
    dual->start();
    nodes.push_back(dual);
  }
  // Nodes 0 (public) and 1 (local) act as entry points, and every later node is linked to both in
  // both hubs. The links ignore address class, so the peer filters alone decide who enters a
  // table.
  for (size_t i = 1; i < nodes.size(); i++) {
    for (auto& [proto, hub] : hubs) {
      hub->connect(nodes[0]->wan()->self(), nodes[i]->wan()->self());
      // Skipped for i = 1, which would link node 1 to itself. Both members share one id, so the
      // WAN one serves for the LAN hub too.
      if (i > 1) hub->connect(nodes[1]->wan()->self(), nodes[i]->wan()->self());
    }
  }
  for (auto& n : nodes) {
    (void)n->wan()->Bootstrap(ctx);
    (void)n->lan()->Bootstrap(ctx);
  }
  for (size_t i = 0; i < nodes.size(); i++) {
    for (const auto& p : nodes[i]->wan()->routingTable().peers()) {
      EXPECT_TRUE(isPublic[p]);
    }
    for (const auto& p : nodes[i]->lan()->routingTable().peers()) {
      EXPECT_FALSE(isPublic[p]);
    }
  }
  // Four nodes are in each class, so a full table holds the other three.
  EXPECT_EQ(nodes[2]->wan()->routingTable().size(), 3u);
  EXPECT_EQ(nodes[3]->lan()->routingTable().size(), 3u);

  // The writer is a local node and the reader a public one: a filter judges the peers, not the
  // node that owns the table.
  ASSERT_TRUE(nodes[1]->PutValue(ctx, "/tolm/x", Bytes{'b'}));
  auto got = nodes[6]->GetValue(ctx, "/tolm/x");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, Bytes{'b'});

  auto cid = mf::Cid::v1(mf::codec::kRaw, mf::Multihash::sha2_256(Bytes{1}));
  ASSERT_TRUE(nodes[3]->Provide(ctx, cid));
  ASSERT_TRUE(nodes[4]->Provide(ctx, cid));
  auto found = nodes[5]->FindProvidersAsync(ctx, cid, 0)->collect(ctx);
  // One provider is local and one public; each appears once although it announced through both
  // members.
  EXPECT_EQ(found.size(), 2u);
  // The limit applies to the merged result and not to each member.
  EXPECT_EQ(nodes[5]->FindProvidersAsync(ctx, cid, 1)->collect(ctx).size(), 1u);

  // Nodes close while the io threads still run; the threads are joined last.
  for (auto& n : nodes) n->close();
  nodes.clear();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace kad
