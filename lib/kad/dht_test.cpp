/*
 * Drives complete DHT nodes inside one process and checks lookups, records, providers, modes and
 * limits against known answers. The fixture owns one in-memory hub and one io_context served by
 * two threads; the nodes are added to both and reach each other only after the hub connects them.
 * Most tests build a star around node 0, bootstrap it so that nodes learn of each other, then call
 * one node and inspect the stores or tables of others. Values follow a small numbered format, so
 * that a test can tell which of two records must win.
 */
#include "lib/kad/dht.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "lib/kad/memory_network.h"
#include "lib/kad/rendezvous.h"
#include "lib/multiformats/multihash.h"

namespace kad {
namespace {

using namespace std::chrono_literals;

// Values are "<sequence>:<text>", at most 64 bytes; the highest sequence wins, the first on a tie.
class SeqValidator : public Validator {
 public:
  // The limit is a parameter so that one node can accept values that the others refuse.
  explicit SeqValidator(size_t maxSize = 64) : maxSize_(maxSize) {}
  // The size is checked before the separator, so 100 bytes without a colon fail as too large. The
  // text before the colon is not checked to be a number here.
  Result<void> Validate(std::string_view, std::span<const uint8_t> v) override {
    if (v.size() > maxSize_) return base::fail("value too large");
    if (std::find(v.begin(), v.end(), ':') == v.end()) return base::fail("no sequence");
    return base::ok();
  }
  // Expects at least one value, since index 0 is the starting candidate. For {"5:a", "9:b", "9:c"}
  // the best index moves from 0 to 1 and stays there, because 9 > 9 is false.
  Result<size_t> Select(std::string_view, const std::vector<Bytes>& vs) override {
    size_t best = 0;
    for (size_t i = 1; i < vs.size(); i++) {
      if (seq(vs[i]) > seq(vs[best])) best = i;
    }
    return best;
  }
  // Parses what stands before the first colon: "12:abc" gives 12. std::stol throws when that text
  // does not start with a number, so test values need digits in front.
  static long seq(const Bytes& v) { return std::stol(std::string(v.begin(), std::find(v.begin(), v.end(), ':'))); }

 private:
  size_t maxSize_;
};

Bytes val(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Every node of a test shares hub_ and io_. Tests address nodes by their index in nodes_, which is
// the order of the addNode calls.
class DhtNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the guard, io_.run() would return at once, because no node has posted any work yet.
    work_.emplace(io_.get_executor());
    // The test body blocks in calls such as PutValue and GetValue, so the io_context needs threads
    // of its own to make progress.
    for (int i = 0; i < 2; i++) threads_.emplace_back([this] { io_.run(); });
  }
  // The order matters: nodes close while the threads still run the io_context, and the threads are
  // joined last. A std::thread destroyed while still joinable would terminate the process.
  void TearDown() override {
    for (auto& d : nodes_) d->close();
    nodes_.clear();
    work_.reset();
    // Makes run() return even if handlers or timers are still pending, so the joins below do not
    // wait for them.
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::shared_ptr<Dht> addNode(ModeOpt mode = ModeOpt::Server, size_t maxValue = 64,
                               std::function<void(Options&)> tweak = {}) {
    auto id = randomPeerId();
    // The port encodes the index: the first node gets 4000 and nodes_[21] gets 4021, which the
    // FindPeer check relies on.
    auto addr = *mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(4000 + nodes_.size()));
    Options opts;
    opts.protocolPrefix = "/tolmNet/swarm/0.1";
    opts.mode = mode;
    // Far longer than a test runs, so tables fill through Bootstrap or a first contact and not
    // through the periodic refresh.
    opts.refreshPeriod = 1h;
    opts.requestTimeout = 2s;
    // The validator is chosen by the first segment of the key, so "/tolm/..." keys use this one
    // and "/other/x" finds none.
    opts.validator->add("tolm", std::make_shared<SeqValidator>(maxValue));
    // Runs after the defaults are set and before opts is moved away, so a test can override any of
    // them.
    if (tweak) tweak(opts);
    auto dht = Dht::create(id, std::move(opts), hub_->network(id, {addr}), io_.get_executor());
    hub_->attach(dht);
    dht->start();
    nodes_.push_back(dht);
    return dht;
  }

  // n servers, each connected to the first, each bootstrapped.
  void buildNetwork(size_t n) {
    // Expects an empty nodes_, since the loops below address the new nodes by index from 0.
    for (size_t i = 0; i < n; i++) addNode();
    for (size_t i = 1; i < n; i++) hub_->connect(nodes_[0]->self(), nodes_[i]->self());
    // Starts after all links exist, so node 0 can already lead each node to the rest. A failed
    // ASSERT leaves only this helper, not the calling test.
    for (auto& d : nodes_) ASSERT_TRUE(d->Bootstrap(ctx()));
  }

  base::Context ctx() { return base::Context::background(); }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<MemoryHub> hub_ = std::make_shared<MemoryHub>();
  std::vector<std::shared_ptr<Dht>> nodes_;
};

TEST_F(DhtNetwork, FirstPeerOfAnEmptyTableStartsARefresh) {
  buildNetwork(6);
  // A late node whose periodic refresh is an hour away learns the others through its first peer.
  auto late = addNode();
  // One link is enough; Bootstrap is deliberately not called on the late node.
  hub_->connect(nodes_[0]->self(), late->self());
  // The refresh runs in the background, so the test polls every 20 ms and gives up after 20
  // seconds.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (late->routingTable().size() < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // Six are the nodes from buildNetwork; a node does not count itself.
  EXPECT_EQ(late->routingTable().size(), 6u);
}

TEST_F(DhtNetwork, BootstrapFillsRoutingTablesAndFindsClosestPeers) {
  buildNetwork(22);
  // A lower bound and not 21, because a node need not learn of every other one.
  for (auto& d : nodes_) EXPECT_GE(d->routingTable().size(), 10u) << d->self().toString();
  EXPECT_EQ(nodes_[0]->protocolId(), "/tolmNet/swarm/0.1/kad/1.0.0");

  // The closest peers found from any node are the true closest of the network.
  Bytes key = val("some key");
  std::vector<mf::PeerId> all;
  for (auto& d : nodes_) all.push_back(d->self());
  // Builds the expected answer without the network: all 22 ids ordered by their distance to the
  // key.
  std::sort(all.begin(), all.end(), [&](const auto& a, const auto& b) { return closer(kadId(a), kadId(b), kadId(key)); });
  auto got = nodes_[17]->GetClosestPeers(ctx(), key);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 20u);
  // The asking node is left out of its own result. Taking 21 leaves 20 if node 17 was among them;
  // if it was not, nothing is erased and the resize drops the 21st.
  std::vector<mf::PeerId> want(all.begin(), all.begin() + 21);
  want.erase(std::remove(want.begin(), want.end(), nodes_[17]->self()), want.end());
  want.resize(20);
  EXPECT_EQ(*got, want);

  auto found = nodes_[5]->FindPeer(ctx(), nodes_[21]->self());
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->addrs, std::vector<mf::Multiaddr>{*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/4021")});
}

TEST_F(DhtNetwork, RecordsPutAndGetWithValidatorRules) {
  buildNetwork(16);
  const std::string key = "/tolm/QmWriter/tolmagentmetrics";
  ASSERT_TRUE(nodes_[3]->PutValue(ctx(), key, val("5:first")));
  // Stored on peers other than the writer: a node that holds nothing locally finds it.
  auto got = nodes_[15]->GetValue(ctx(), key);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, val("5:first"));
  size_t holders = 0;
  // Adds 1 for each node that has the record in its own store, without any lookup.
  for (auto& d : nodes_) holders += d->records().get(val(key)).has_value();
  // Asks for 12 of the 16 nodes, which leaves room for nodes that the writer did not pick.
  EXPECT_GE(holders, 12u);

  // An older value than the one held is refused; an equal one replaces it; a newer one wins.
  auto older = nodes_[3]->PutValue(ctx(), key, val("4:older"));
  ASSERT_FALSE(older);
  EXPECT_TRUE(older.error().is(ErrOlderValue));
  EXPECT_TRUE(nodes_[3]->PutValue(ctx(), key, val("5:same")));
  EXPECT_TRUE(nodes_[3]->PutValue(ctx(), key, val("9:newer")));
  EXPECT_EQ(*nodes_[11]->GetValue(ctx(), key), val("9:newer"));

  // The local validator refuses what it does not accept, before anything is sent.
  size_t before = hub_->requests();
  // 100 bytes exceed the limit of 64 that this node's own validator sets.
  auto big = nodes_[3]->PutValue(ctx(), key, Bytes(100, '1'));
  EXPECT_FALSE(big);
  EXPECT_FALSE(nodes_[3]->PutValue(ctx(), "/other/x", val("1:x")));
  // A key without a leading "/name/" part selects no validator and is refused like an unknown
  // namespace.
  EXPECT_FALSE(nodes_[3]->PutValue(ctx(), "no-namespace", val("1:x")));
  EXPECT_EQ(hub_->requests(), before);

  auto missing = nodes_[7]->GetValue(ctx(), "/tolm/QmNobody/tolmagentmetrics");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrNotFound));
}

TEST_F(DhtNetwork, RemoteValidatorsRefuseWhatTheyDoNotAccept) {
  // Every other node accepts at most 64 bytes; the writer accepts 1000.
  buildNetwork(10);
  auto lax = addNode(ModeOpt::Server, 1000);
  hub_->connect(nodes_[0]->self(), lax->self());
  ASSERT_TRUE(lax->Bootstrap(ctx()));
  // 202 bytes: under the writer's limit of 1000 and over the 64 of the other nodes.
  std::string big = "1:" + std::string(200, 'x');
  // Passes the writer's own check, so the failure must come from the peers it asks to store the
  // value.
  auto r = lax->PutValue(ctx(), "/tolm/big", val(big));
  ASSERT_FALSE(r);  // nobody stored it
  for (size_t i = 0; i < 10; i++) EXPECT_FALSE(nodes_[i]->records().get(val("/tolm/big")));
  // A value a peer returns that our validator refuses is not taken either.
  ASSERT_TRUE(lax->records().put(val("/tolm/big"), val(big)));
  // A direct link lets node 1 reach the one node that holds the value, so a failed lookup points
  // to validation and not to a missing route.
  hub_->connect(nodes_[1]->self(), lax->self());
  auto got = nodes_[1]->GetValue(ctx(), "/tolm/big");
  EXPECT_FALSE(got);
}

TEST_F(DhtNetwork, ProvidersAreAnnouncedFoundAndStreamed) {
  buildNetwork(16);
  auto cid = mf::Cid::v1(mf::codec::kRaw, mf::Multihash::sha2_256(val("block")));
  // Three providers spread over the network; node 13, which searches below, is none of them.
  for (int i : {2, 9, 11}) ASSERT_TRUE(nodes_[i]->Provide(ctx(), cid));
  // A limit of 0 asks for every provider.
  auto stream = nodes_[13]->FindProvidersAsync(ctx(), cid, 0);
  auto found = stream->collect(ctx());
  std::set<mf::PeerId> ids;
  for (const auto& p : found) {
    // The set hides repeats, so the size of the list is compared separately further down.
    ids.insert(p.id);
    EXPECT_FALSE(p.addrs.empty());
  }
  EXPECT_EQ(ids, (std::set<mf::PeerId>{nodes_[2]->self(), nodes_[9]->self(), nodes_[11]->self()}));
  EXPECT_EQ(found.size(), 3u);  // no duplicates

  auto limited = nodes_[13]->FindProvidersAsync(ctx(), cid, 2)->collect(ctx());
  EXPECT_EQ(limited.size(), 2u);

  // A provider that announces only locally is in its own store alone.
  auto local = mf::Cid::v1(mf::codec::kRaw, mf::Multihash::sha2_256(val("local")));
  // The last argument turns off the announcement to other peers.
  ASSERT_TRUE(nodes_[4]->Provide(ctx(), local, false));
  // The limit of 1 can be met from node 4's own store.
  EXPECT_EQ(nodes_[4]->FindProvidersAsync(ctx(), local, 1)->collect(ctx()).size(), 1u);
  size_t holders = 0;
  // Provider stores are keyed by the multihash and not by the whole CID, hence local.hash().
  for (auto& d : nodes_) holders += !d->providers().get(local.hash().bytes()).empty();
  EXPECT_EQ(holders, 1u);
}

TEST_F(DhtNetwork, RendezvousAdvertisesTheNameAsACid) {
  buildNetwork(12);
  RoutingDiscovery a(nodes_[1]), b(nodes_[8]);
  auto ttl = a.Advertise(ctx(), "Tolm-Upload-Network", 10s);
  ASSERT_TRUE(ttl) << ttl.error().text();
  EXPECT_EQ(*ttl, 10s);
  // A ttl of zero selects the default of 3 hours.
  EXPECT_EQ(*a.Advertise(ctx(), "Tolm-Upload-Network", 0s), 3h);
  // The limit is far above the network size, so it does not cut the result.
  auto peers = b.FindPeers(ctx(), "Tolm-Upload-Network", 5000)->collect(ctx());
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].id, nodes_[1]->self());
  // Another name hashes to another CID, for which nobody has announced.
  EXPECT_TRUE(b.FindPeers(ctx(), "Tolm-Repair-Nodes", 5000)->collect(ctx()).empty());
  // CIDv1, raw codec, sha2-256 of the name.
  EXPECT_EQ(nameToCid("Tolm-Upload-Network"),
            mf::Cid::v1(mf::codec::kRaw, mf::Multihash::sha2_256(val("Tolm-Upload-Network"))));
}

TEST_F(DhtNetwork, ModesFollowConfigurationAndReachability) {
  auto server = addNode(ModeOpt::Server);
  auto client = addNode(ModeOpt::Client);
  auto autoDht = addNode(ModeOpt::Auto);
  auto autoServer = addNode(ModeOpt::AutoServer);
  EXPECT_EQ(server->operatingMode(), OperatingMode::Server);
  EXPECT_EQ(client->operatingMode(), OperatingMode::Client);
  EXPECT_EQ(autoDht->operatingMode(), OperatingMode::Client);
  EXPECT_EQ(autoServer->operatingMode(), OperatingMode::Server);
  EXPECT_EQ(autoServer->configuredMode(), ModeOpt::AutoServer);
  // The value 1 turns the automatic node into a server, while 2 turns the AutoServer node into a
  // client. Nodes with a fixed mode ignore the call, as the client shows below.
  autoDht->setReachability(1);
  autoServer->setReachability(2);
  EXPECT_EQ(autoDht->operatingMode(), OperatingMode::Server);
  EXPECT_EQ(autoServer->operatingMode(), OperatingMode::Client);
  client->setReachability(1);
  EXPECT_EQ(client->operatingMode(), OperatingMode::Client);

  // A client queries but does not answer, so it never enters routing tables.
  hub_->connect(server->self(), client->self());
  // This node went to client mode above, so the server must keep it out of its table like the
  // configured client.
  hub_->connect(server->self(), autoServer->self());
  EXPECT_TRUE(client->Bootstrap(ctx()));
  EXPECT_TRUE(client->routingTable().contains(server->self()));
  EXPECT_FALSE(server->routingTable().contains(client->self()));
  EXPECT_FALSE(server->routingTable().contains(autoServer->self()));
  // Client mode limits answering, not asking: the client can still store a record on the server.
  ASSERT_TRUE(client->PutValue(ctx(), "/tolm/c", val("1:c")));
  EXPECT_TRUE(server->records().get(val("/tolm/c")));
  EXPECT_EQ(*server->GetValue(ctx(), "/tolm/c"), val("1:c"));
}

TEST_F(DhtNetwork, UnreachablePeersLeaveTheTableAndDeadlinesEndLookups) {
  buildNetwork(12);
  auto gone = nodes_[6]->self();
  hub_->setDown(gone, true);
  // Writes while the peer is down; the value must still find other holders.
  ASSERT_TRUE(nodes_[2]->PutValue(ctx(), "/tolm/k", val("1:v")));
  // Bootstrap runs on node 6 as well, but its result may be a failure because it is the node cut
  // off.
  for (size_t i = 0; i < nodes_.size(); i++) ASSERT_TRUE(nodes_[i]->Bootstrap(ctx()) || i == 6);
  size_t knowing = 0;
  for (size_t i = 0; i < nodes_.size(); i++) {
    if (i != 6) knowing += nodes_[i]->routingTable().contains(gone);
  }
  EXPECT_EQ(knowing, 0u);

  // A context already past its deadline ends a call at once with the context's error.
  auto [done, cancel] = base::withTimeout(ctx(), 0ns);
  auto r = nodes_[3]->GetValue(done, "/tolm/k");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrDeadlineExceeded));
  cancel();
}

TEST_F(DhtNetwork, InboundRequestsAreBoundedAndBadRequestsRefused) {
  // With two slots the third attempt fails, and giving one back makes room for exactly one more.
  auto d = addNode(ModeOpt::Server, 64, [](Options& o) { o.maxInboundRequests = 2; });
  EXPECT_TRUE(d->tryBeginInbound());
  EXPECT_TRUE(d->tryBeginInbound());
  EXPECT_FALSE(d->tryBeginInbound());
  d->endInbound();
  EXPECT_TRUE(d->tryBeginInbound());

  auto from = randomPeerId();
  struct Case {
    std::string name;
    Message m;
  };
  Message putNoRecord;
  putNoRecord.type = MessageType::PutValue;
  putNoRecord.key = val("/tolm/x");
  // Each bad message starts as a copy of an earlier one and changes a single aspect, so that a
  // case fails for the reason its name gives.
  Message putKeyMismatch = putNoRecord;
  putKeyMismatch.record = Record{val("/tolm/y"), val("1:a"), ""};
  Message putInvalid = putNoRecord;
  // The key matches here; the value lacks the colon that SeqValidator requires.
  putInvalid.record = Record{val("/tolm/x"), val("no sequence"), ""};
  Message providersBadKey;
  providersBadKey.type = MessageType::GetProviders;
  providersBadKey.key = val("not a multihash");
  Message addBadKey = providersBadKey;
  addBadKey.type = MessageType::AddProvider;
  const Case cases[] = {{"put without record", putNoRecord},
                        {"record key differs", putKeyMismatch},
                        {"invalid value", putInvalid},
                        {"providers of a non-multihash", providersBadKey},
                        {"provide a non-multihash", addBadKey}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called directly, so the inbound slots, both still taken at this point, play no part: taking
    // one is the caller's job.
    EXPECT_FALSE(d->handleRequest(from, c.m));
  }
  EXPECT_EQ(d->records().size(), 0u);

  // A peer may only announce itself as a provider.
  Message add;
  add.type = MessageType::AddProvider;
  add.key = mf::Multihash::sha2_256(val("x")).bytes();
  auto addr = *mf::Multiaddr::parse("/ip4/1.2.3.4/tcp/1");
  // The list names a stranger first and the sender second. The stranger is skipped without failing
  // the whole request.
  add.providerPeers = {PeerInfo{randomPeerId(), {addr}}, PeerInfo{from, {addr}}};
  auto r = d->handleRequest(from, add);
  ASSERT_TRUE(r);
  // Success with an empty optional means that this message type gets no reply.
  EXPECT_FALSE(r->has_value());
  auto stored = d->providers().get(add.key);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, from);
}

}  // namespace
}  // namespace kad
