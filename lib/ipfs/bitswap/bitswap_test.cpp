#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "lib/base/testing/wait.h"
#include "lib/ipfs/bitswap/bitswap.h"
#include "lib/ipfs/bitswap/test_bytes.h"
#include "lib/ipfs/datastore/datastore.h"
#include "lib/libp2p/crypto/keys.h"

// The engine between peers of an in-memory network: fetches, serving, providers, and the peers
// that go silent, lie or hold messages up.
namespace ipfs::bitswap {
namespace {

using namespace std::chrono_literals;
using base::testing::eventually;
using testdata::bytes;

mf::PeerId newPeer() { return p2p::crypto::PrivateKey::generateEd25519().value().peerId(); }

// An in-memory network: every message is encoded for the receiver's version, queued and decoded
// by one delivery thread, so the engines talk only through the wire form.
class Hub {
 public:
  struct Node;
  class Net : public Network {
   public:
    Net(Hub& hub, mf::PeerId self) : hub_(hub), self_(std::move(self)) {}
    base::Result<void> send(const base::Context&, const mf::PeerId& peer, const Message& m) override {
      return hub_.post(self_, peer, m);
    }
    std::vector<mf::PeerId> connectedPeers() override { return hub_.peersOf(self_); }
    base::Result<void> connect(const base::Context&, const ProviderInfo& p) override {
      hub_.link(self_, p.id);
      return base::ok();
    }

   private:
    Hub& hub_;
    mf::PeerId self_;
  };
  struct Node {
    mf::PeerId id;
    std::shared_ptr<Blockstore> store;
    std::shared_ptr<Bitswap> bitswap;
    Version version = Version::V120;
    std::function<void(const mf::PeerId&, const Message&)> raw;  // a hand-driven peer instead of an engine
  };

  Hub() : worker_([this](std::stop_token st) { run(st); }) {}
  ~Hub() {
    for (auto& n : nodes_) if (n->bitswap) n->bitswap->close();
    {
      // Under the lock, or the worker may test the stop between our request and our notify,
      // then sleep through the notify.
      std::lock_guard lock(mu_);
      worker_.request_stop();
    }
    cv_.notify_all();
  }

  Node& add(std::shared_ptr<ContentRouting> routing = nullptr, Options options = {}, Version v = Version::V120) {
    auto n = std::make_unique<Node>();
    n->id = newPeer();
    n->store = std::make_shared<Blockstore>(ds::newMapDatastore());
    n->version = v;
    n->bitswap = std::make_shared<Bitswap>(std::make_shared<Net>(*this, n->id), n->store, routing, options);
    std::lock_guard lock(mu_);
    nodes_.push_back(std::move(n));
    return *nodes_.back();
  }
  Node& addRaw(std::function<void(const mf::PeerId&, const Message&)> handler) {
    auto n = std::make_unique<Node>();
    n->id = newPeer();
    n->raw = std::move(handler);
    std::lock_guard lock(mu_);
    nodes_.push_back(std::move(n));
    return *nodes_.back();
  }
  void link(const mf::PeerId& a, const mf::PeerId& b) {
    {
      std::lock_guard lock(mu_);
      links_.insert({a, b});
      links_.insert({b, a});
    }
    if (auto* n = find(a); n && n->bitswap) n->bitswap->peerConnected(b);
    if (auto* n = find(b); n && n->bitswap) n->bitswap->peerConnected(a);
  }
  std::vector<mf::PeerId> peersOf(const mf::PeerId& p) {
    std::lock_guard lock(mu_);
    std::vector<mf::PeerId> out;
    for (auto& [a, b] : links_) if (a == p) out.push_back(b);
    return out;
  }
  base::Result<void> post(const mf::PeerId& from, const mf::PeerId& to, const Message& m) {
    auto* target = find(to);
    if (!target) return base::fail("no such peer");
    std::lock_guard lock(mu_);
    if (!links_.contains({from, to})) return base::fail("not connected");
    queue_.push_back({from, to, encode(m, target->version)});
    cv_.notify_all();
    return base::ok();
  }
  void inject(const mf::PeerId& from, const mf::PeerId& to, std::vector<uint8_t> wire) {
    std::lock_guard lock(mu_);
    queue_.push_back({from, to, std::move(wire)});
    cv_.notify_all();
  }
  Node* find(const mf::PeerId& id) {
    std::lock_guard lock(mu_);
    for (auto& n : nodes_) if (n->id == id) return n.get();
    return nullptr;
  }
  size_t messagesTo(const mf::PeerId& id) {
    std::lock_guard lock(mu_);
    return delivered_[id];
  }
  // The peer stays connected but takes and sends nothing any more, as a stopped process would.
  void freeze(const mf::PeerId& id) {
    std::lock_guard lock(mu_);
    frozen_.insert(id);
  }

 private:
  struct Item {
    mf::PeerId from, to;
    std::vector<uint8_t> wire;
  };
  void run(std::stop_token st) {
    for (;;) {
      Item item;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return st.stop_requested() || !queue_.empty(); });
        if (st.stop_requested()) return;
        item = std::move(queue_.front());
        queue_.pop_front();
        if (frozen_.contains(item.to) || frozen_.contains(item.from)) continue;
        delivered_[item.to]++;
      }
      auto m = decode(item.wire);
      ASSERT_TRUE(m) << m.error().text();
      auto* n = find(item.to);
      if (n->raw) n->raw(item.from, *m);
      else n->bitswap->receiveMessage(item.from, *m);
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::set<std::pair<mf::PeerId, mf::PeerId>> links_;
  std::deque<Item> queue_;
  std::map<mf::PeerId, size_t> delivered_;
  std::set<mf::PeerId> frozen_;
  std::jthread worker_;
};

class RecordingRouting : public ContentRouting {
 public:
  base::Result<void> provide(const base::Context&, const mf::Cid& cid) override {
    std::lock_guard lock(mu);
    provided.push_back(cid);
    return base::ok();
  }
  base::Result<std::vector<ProviderInfo>> findProviders(const base::Context&, const mf::Cid&, size_t) override {
    std::lock_guard lock(mu);
    searches++;
    return providers;
  }
  std::mutex mu;
  std::vector<mf::Cid> provided;
  std::vector<ProviderInfo> providers;
  int searches = 0;
};

TEST(Bitswap, FetchesFromTheOnePeerThatHasTheBlock) {
  for (auto version : {Version::V120, Version::V110}) {
    SCOPED_TRACE(static_cast<int>(version));
    Hub hub;
    auto& client = hub.add();
    auto& holder = hub.add({}, {}, version);
    auto& empty1 = hub.add();
    auto& empty2 = hub.add();
    auto block = Block::raw(bytes("the block"));
    ASSERT_TRUE(holder.store->put(block));
    for (auto* n : {&holder, &empty1, &empty2}) hub.link(client.id, n->id);

    base::CancelScope scope(base::Context::background(), 10s);
    auto got = client.bitswap->GetBlock(scope.ctx, block.cid());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->data(), block.data());
    EXPECT_EQ(got->cid(), block.cid());
    EXPECT_TRUE(client.store->has(block.cid()).value()) << "fetched blocks are stored";
    EXPECT_EQ(client.bitswap->stats().blocksReceived, 1u) << "only one peer sends the block";
    EXPECT_TRUE(client.bitswap->wantlist().empty());
  }
}

// A holder serves blocks through buffers that earlier, longer or shorter, blocks left: each must
// go out exactly, or the client refuses it and the fetch never ends.
TEST(Bitswap, ServesBlocksOfMixedSizesWholeThroughReusedBuffers) {
  Hub hub;
  auto& client = hub.add();
  auto& holder = hub.add();
  hub.link(client.id, holder.id);
  std::vector<Block> blocks;
  for (size_t size : {300u << 10, 100u << 10, 5u, 200u << 10, 70u << 10, 300u << 10, 64u << 10}) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + size);
    blocks.push_back(Block::raw(std::move(data)));
    ASSERT_TRUE(holder.store->put(blocks.back()));
  }
  base::CancelScope scope(base::Context::background(), 10s);
  for (const auto& block : blocks) {
    auto got = client.bitswap->GetBlock(scope.ctx, block.cid());
    ASSERT_TRUE(got) << block.data().size() << " bytes: " << got.error().text();
    EXPECT_EQ(got->data(), block.data());
  }
  EXPECT_EQ(client.bitswap->stats().blocksRefused, 0u);
}

// Once peers have answered, a fetch asks one of them for the block straight away; one that
// turns out not to have it says so, and the block comes from a peer that said HAVE. No
// rebroadcast or provider search comes to the rescue here: a fetch left waiting fails. (The peers
// are given all the time they take, so that no answer slowed by a busy machine brings a second
// copy.)
TEST(Bitswap, AskedPeerWithoutTheBlockPassesTheFetchToOneThatHasIt) {
  Hub hub;
  Options patient;
  patient.rebroadcastInterval = std::chrono::hours(1);
  patient.providerSearchDelay = std::chrono::hours(1);
  patient.quietPatienceMin = patient.quietPatienceMax = std::chrono::hours(1);
  patient.talkingPatienceMin = patient.talkingPatienceMax = std::chrono::hours(1);
  auto& client = hub.add(nullptr, patient);
  auto& full = hub.add();
  auto& half = hub.add();
  std::vector<Block> blocks;
  for (int i = 0; i < 8; ++i) {
    blocks.push_back(Block::raw(bytes("block " + std::to_string(i))));
    ASSERT_TRUE(full.store->put(blocks.back()));
    if (i < 4) {
      ASSERT_TRUE(half.store->put(blocks.back()));
    }
  }
  hub.link(client.id, full.id);
  hub.link(client.id, half.id);
  base::CancelScope scope(base::Context::background(), 30s);
  for (auto& b : blocks) {
    auto got = client.bitswap->GetBlock(scope.ctx, b.cid());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->data(), b.data());
  }
  EXPECT_EQ(client.bitswap->stats().blocksReceived, blocks.size()) << "a block came more than once";
  EXPECT_EQ(client.bitswap->stats().blocksRefused, 0u);
  EXPECT_TRUE(client.bitswap->wantlist().empty());
}

// A reader that has fetched from a peer asks it for the next blocks straight away; once that peer
// goes silent (stopped, its connection still up), each fetch moves on to a holder that said HAVE
// within a fraction of a second. Neither rebroadcast nor provider search comes to the rescue: a
// fetch left waiting on the silent peer fails with its context.
TEST(Bitswap, AReaderMovesOnFromAPeerThatWentSilentAfterDeliveringToIt) {
  Hub hub;
  Options patient;
  patient.rebroadcastInterval = std::chrono::hours(1);
  patient.providerSearchDelay = std::chrono::hours(1);
  auto& client = hub.add(nullptr, patient);
  auto& first = hub.add();
  auto& second = hub.add();
  std::vector<Block> blocks;
  for (int i = 0; i < 16; ++i) {
    blocks.push_back(Block::raw(bytes("shared block " + std::to_string(i))));
    ASSERT_TRUE(first.store->put(blocks.back()));
    ASSERT_TRUE(second.store->put(blocks.back()));
  }
  hub.link(client.id, first.id);
  hub.link(client.id, second.id);
  for (int i = 0; i < 8; ++i) {
    base::CancelScope scope(base::Context::background(), 20s);
    auto got = client.bitswap->GetBlock(scope.ctx, blocks[i].cid());
    ASSERT_TRUE(got) << got.error().text();
  }
  // The peer the reader has been taking blocks from stops.
  auto& served = first.bitswap->stats().blocksSent >= second.bitswap->stats().blocksSent ? first : second;
  ASSERT_GT(served.bitswap->stats().blocksSent, 0u);
  hub.freeze(served.id);
  // At once, as a download's shard fetchers ask.
  std::vector<std::thread> fetches;
  std::atomic<int> fetched{0};
  for (int i = 8; i < 16; ++i) {
    fetches.emplace_back([&, i] {
      base::CancelScope scope(base::Context::background(), 20s);
      auto got = client.bitswap->GetBlock(scope.ctx, blocks[i].cid());
      EXPECT_TRUE(got) << "block " << i << ": " << (got ? "" : got.error().text());
      if (got && got->data() == blocks[i].data()) fetched++;
    });
  }
  for (auto& t : fetches) t.join();
  EXPECT_EQ(fetched, 8);
}

// A peer that answers HAVE to every want, the want-block included, and never sends a block holds
// up no fetch: each one gets its block from the holder that sends it.
TEST(Bitswap, APeerThatClaimsBlocksItNeverSendsStallsNoFetch) {
  Hub hub;
  Options patient;
  patient.rebroadcastInterval = std::chrono::hours(1);
  patient.providerSearchDelay = std::chrono::hours(1);
  auto& client = hub.add(nullptr, patient);
  auto& holder = hub.add();
  Hub::Node* liar = nullptr;
  liar = &hub.addRaw([&](const mf::PeerId& from, const Message& m) {
    Message claim;
    for (auto& e : m.wants) {
      if (!e.cancel) claim.presences.push_back({e.cid, PresenceType::Have});
    }
    if (!claim.presences.empty()) (void)hub.post(liar->id, from, claim);
  });
  std::vector<Block> blocks;
  for (int i = 0; i < 6; ++i) {
    blocks.push_back(Block::raw(bytes("claimed block " + std::to_string(i))));
    ASSERT_TRUE(holder.store->put(blocks.back()));
  }
  hub.link(client.id, liar->id);
  hub.link(client.id, holder.id);
  for (auto& b : blocks) {
    base::CancelScope scope(base::Context::background(), 20s);
    auto got = client.bitswap->GetBlock(scope.ctx, b.cid());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->data(), b.data());
  }
  EXPECT_TRUE(client.bitswap->wantlist().empty());
}

TEST(Bitswap, APeerThatTakesNoMessageHoldsUpNoFetchFromTheOthers) {
  Hub hub;
  auto& client = hub.add();
  auto& holder = hub.add();
  auto block = Block::raw(bytes("held by a live peer"));
  ASSERT_TRUE(holder.store->put(block));
  hub.link(client.id, holder.id);
  // A stopped peer, listed first: every message to it waits out its time limit.
  const mf::PeerId stopped = newPeer();
  class StoppedFirst : public Network {
   public:
    StoppedFirst(std::shared_ptr<Network> inner, mf::PeerId stopped) : inner_(std::move(inner)), stopped_(std::move(stopped)) {}
    base::Result<void> send(const base::Context& ctx, const mf::PeerId& peer, const Message& m) override {
      if (peer != stopped_) return inner_->send(ctx, peer, m);
      (void)ctx.waitFor(std::chrono::minutes(1));
      return base::fail("no answer");
    }
    std::vector<mf::PeerId> connectedPeers() override {
      auto peers = inner_->connectedPeers();
      peers.insert(peers.begin(), stopped_);
      return peers;
    }
    base::Result<void> connect(const base::Context& ctx, const ProviderInfo& p) override { return inner_->connect(ctx, p); }

   private:
    std::shared_ptr<Network> inner_;
    mf::PeerId stopped_;
  };
  client.bitswap->close();
  client.bitswap = std::make_shared<Bitswap>(
      std::make_shared<StoppedFirst>(std::make_shared<Hub::Net>(hub, client.id), stopped), client.store);
  // Well below the 30 s a message to the stopped peer may take.
  base::CancelScope scope(base::Context::background(), 10s);
  auto got = client.bitswap->GetBlock(scope.ctx, block.cid());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->data(), block.data());
  client.bitswap->close();  // ends the send still waiting on the stopped peer
}

TEST(Bitswap, AVersion0IdFetchesTheBlockStoredUnderItsHash) {
  Hub hub;
  auto& client = hub.add();
  auto& holder = hub.add();
  auto block = Block::raw(bytes("same hash"));
  ASSERT_TRUE(holder.store->put(block));
  hub.link(client.id, holder.id);
  auto v0 = mf::Cid::v0(block.cid().hash()).value();
  base::CancelScope scope(base::Context::background(), 10s);
  auto got = client.bitswap->GetBlock(scope.ctx, v0);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->cid(), v0);
  EXPECT_EQ(got->data(), block.data());
}

TEST(Bitswap, CancelledFetchEndsWithTheContextAndWithdrawsTheWants) {
  Hub hub;
  auto& client = hub.add();
  auto& other = hub.add();
  hub.link(client.id, other.id);
  auto missing = Block::raw(bytes("nobody has this")).cid();
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  // Cancelled once the peer holds the want: the peer was told DONT_HAVE would do and kept it.
  bool wantArrived = false;
  std::chrono::steady_clock::time_point cancelledAt;
  std::jthread canceller([&, c = cancel] {
    wantArrived = eventually([&] { return !other.bitswap->wantlistOf(client.id).empty(); });
    cancelledAt = std::chrono::steady_clock::now();
    c();
  });
  auto got = client.bitswap->GetBlock(ctx, missing);
  auto returnedAt = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_TRUE(wantArrived) << "the want never reached the peer";
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(base::ErrCanceled));
  EXPECT_LT(returnedAt - cancelledAt, 2s) << "the fetch did not end with its context";
  EXPECT_TRUE(client.bitswap->wantlist().empty());
  // Then the peer got the cancel.
  EXPECT_TRUE(eventually([&] { return other.bitswap->wantlistOf(client.id).empty(); })) << "the want was never withdrawn";
}

TEST(Bitswap, NotifyNewBlocksServesPendingWantsAndAnnounces) {
  Hub hub;
  auto routing = std::make_shared<RecordingRouting>();
  auto& client = hub.add();
  auto& server = hub.add(routing);
  hub.link(client.id, server.id);
  auto block = Block::raw(bytes("arrives later"));

  std::optional<base::Result<Block>> got;
  std::jthread fetcher([&] {
    base::CancelScope scope(base::Context::background(), 10s);
    got = client.bitswap->GetBlock(scope.ctx, block.cid());
  });
  ASSERT_TRUE(eventually([&] { return !server.bitswap->wantlistOf(client.id).empty(); })) << "the want never reached the server";
  ASSERT_TRUE(server.store->put(block));
  ASSERT_TRUE(server.bitswap->NotifyNewBlocks(base::Context::background(), std::span(&block, 1)));
  fetcher.join();
  ASSERT_TRUE(got && *got) << (got && !*got ? got->error().text() : "");
  EXPECT_EQ((*got)->data(), block.data());
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(routing->mu);
    return !routing->provided.empty();
  })) << "the new block was never announced";
  std::lock_guard lock(routing->mu);
  ASSERT_EQ(routing->provided.size(), 1u);
  EXPECT_EQ(routing->provided[0], block.cid());
}

TEST(Bitswap, EveryCallWaitingForOneBlockGetsItsBytes) {
  Hub hub;
  auto& client = hub.add();
  auto& server = hub.add();
  hub.link(client.id, server.id);
  auto block = Block::raw(bytes("wanted by three callers at once"));
  std::vector<std::optional<base::Result<Block>>> got(3);
  {
    std::vector<std::jthread> fetchers;
    for (auto& slot : got) {
      fetchers.emplace_back([&] {
        base::CancelScope scope(base::Context::background(), 10s);
        slot = client.bitswap->GetBlock(scope.ctx, block.cid());
      });
    }
    ASSERT_TRUE(eventually([&] { return !server.bitswap->wantlistOf(client.id).empty(); }))
        << "the want never reached the server";
    ASSERT_TRUE(server.store->put(block));
    ASSERT_TRUE(server.bitswap->NotifyNewBlocks(base::Context::background(), std::span(&block, 1)));
  }
  for (const auto& one : got) {
    ASSERT_TRUE(one && *one) << (one && !*one ? one->error().text() : "no result");
    EXPECT_EQ((*one)->data(), block.data());
  }
}

TEST(Bitswap, SearchesProvidersWhenNoConnectedPeerHasTheBlock) {
  Hub hub;
  auto routing = std::make_shared<RecordingRouting>();
  Options fast;
  fast.providerSearchDelay = 50ms;
  auto& client = hub.add(routing, fast);
  auto& neighbour = hub.add();
  auto& provider = hub.add();
  hub.link(client.id, neighbour.id);
  auto block = Block::raw(bytes("far away"));
  ASSERT_TRUE(provider.store->put(block));
  routing->providers = {{provider.id, {}}};
  base::CancelScope scope(base::Context::background(), 10s);
  auto got = client.bitswap->GetBlock(scope.ctx, block.cid());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->data(), block.data());
  EXPECT_GE(routing->searches, 1);
}

// A provider search that takes as long as its context allows (a DHT walk among peers that do not
// answer); `started` once it has begun.
class StallingRouting : public ContentRouting {
 public:
  base::Result<void> provide(const base::Context&, const mf::Cid&) override { return base::ok(); }
  base::Result<std::vector<ProviderInfo>> findProviders(const base::Context& ctx, const mf::Cid&, size_t) override {
    started = true;
    ctx.waitFor(std::chrono::minutes(5));
    return std::vector<ProviderInfo>{};
  }
  std::atomic<bool> started = false;
};

// A block that comes while a provider search is under way ends the fetch: the caller does not
// wait for the search (whose context is its own, far longer) to end first.
TEST(Bitswap, ABlockThatComesDuringAProviderSearchEndsTheFetchAtOnce) {
  enum class From { APeerAskedBefore, ThisNode };
  for (auto from : {From::APeerAskedBefore, From::ThisNode}) {
    SCOPED_TRACE(from == From::ThisNode ? "put on this node" : "sent by a peer asked before");
    Hub hub;
    auto routing = std::make_shared<StallingRouting>();
    Options fast;
    fast.providerSearchDelay = 10ms;
    auto& client = hub.add(routing, fast);
    auto& neighbour = hub.add();
    hub.link(client.id, neighbour.id);
    auto block = Block::raw(bytes("late"));
    base::CancelScope scope(base::Context::background(), 5min);
    std::optional<base::Result<Block>> got;
    std::atomic<bool> ended = false;
    std::jthread fetch([&] {
      got = client.bitswap->GetBlock(scope.ctx, block.cid());
      ended = true;
    });
    struct CancelOnExit {  // a failed assertion does not wait out the fetch
      base::CancelScope& scope;
      ~CancelOnExit() { scope.cancel(); }
    } cancelOnExit{scope};
    ASSERT_TRUE(eventually([&] { return routing->started.load(); })) << "no provider search began";
    if (from == From::ThisNode) {
      ASSERT_TRUE(client.store->put(block));
      ASSERT_TRUE(client.bitswap->NotifyNewBlocks(scope.ctx, std::span(&block, 1)));
    } else {
      ASSERT_TRUE(eventually([&] { return !neighbour.bitswap->wantlistOf(client.id).empty(); }));
      ASSERT_TRUE(neighbour.store->put(block));
      ASSERT_TRUE(neighbour.bitswap->NotifyNewBlocks(scope.ctx, std::span(&block, 1)));
    }
    const bool endedFirst = eventually([&] { return ended.load(); }, 60s);
    scope.cancel();
    fetch.join();
    ASSERT_TRUE(endedFirst) << "the fetch waited for the search";
    ASSERT_TRUE(*got) << got->error().text();
    EXPECT_EQ((*got)->data(), block.data());
  }
}

TEST(Bitswap, RefusesBlocksWhoseBytesDoNotMatchTheirId) {
  Hub hub;
  auto& client = hub.add();
  auto wanted = Block::raw(bytes("the real bytes"));
  // A peer that answers every want with other bytes under the wanted id's prefix, until told
  // to be quiet.
  std::mutex liarMu;
  bool answering = true;  // guarded by liarMu
  uint64_t forgedSent = 0;  // guarded by liarMu
  Hub::Node* liar = nullptr;
  liar = &hub.addRaw([&](const mf::PeerId& from, const Message& m) {
    std::lock_guard lock(liarMu);
    if (!answering) return;
    for (auto& w : m.wants) {
      if (w.cancel) continue;
      Message answer;
      answer.blocks.emplace_back(w.cid, bytes("forged bytes"));
      ++forgedSent;
      hub.inject(liar->id, from, encode(answer));
    }
  });
  hub.link(client.id, liar->id);
  {
    base::CancelScope scope(base::Context::background(), 60s);
    std::optional<base::Result<Block>> got;
    std::jthread fetcher([&] { got = client.bitswap->GetBlock(scope.ctx, wanted.cid()); });
    bool refused = eventually([&] { return client.bitswap->stats().blocksRefused >= 1; });
    scope.cancel();
    fetcher.join();
    ASSERT_TRUE(refused) << "the forged answer was never refused";
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got) << "the fetch took the forged bytes";
    EXPECT_TRUE(got->error().is(base::ErrCanceled)) << got->error().text();
    EXPECT_FALSE(client.store->has(wanted.cid()).value());
  }
  // Quiet the liar and let every forged answer it sent be refused.
  uint64_t sent = 0;
  {
    std::lock_guard lock(liarMu);
    answering = false;
    sent = forgedSent;
  }
  ASSERT_TRUE(eventually([&] { return client.bitswap->stats().blocksRefused == sent; }))
      << "not every forged answer was refused: " << client.bitswap->stats().blocksRefused << " of " << sent;

  // The same forged block handed straight to the engine, with the wanted id attached.
  base::CancelScope scope(base::Context::background(), 60s);
  std::jthread fetcher([&] { (void)client.bitswap->GetBlock(scope.ctx, wanted.cid()); });
  bool wanting = eventually([&] { return !client.bitswap->wantlist().empty(); });
  Message forged;
  forged.blocks.emplace_back(wanted.cid(), bytes("forged bytes"));
  auto before = client.bitswap->stats().blocksRefused;
  client.bitswap->receiveMessage(liar->id, forged);
  auto after = client.bitswap->stats().blocksRefused;
  bool stillWanting = !client.bitswap->wantlist().empty();
  scope.cancel();
  fetcher.join();
  ASSERT_TRUE(wanting) << "the second fetch never wanted the block";
  EXPECT_EQ(after, before + 1);
  EXPECT_TRUE(stillWanting) << "the forged block ended the want";
  EXPECT_FALSE(client.store->has(wanted.cid()).value());
}

TEST(Bitswap, ServerAnswersWantHaveAndDontHave) {
  Hub hub;
  std::mutex mu;
  std::vector<Message> answers;
  auto& asker = hub.addRaw([&](const mf::PeerId&, const Message& m) {
    std::lock_guard lock(mu);
    answers.push_back(m);
  });
  auto& server = hub.add();
  hub.link(asker.id, server.id);
  auto present = Block::raw(bytes("present"));
  auto absent = Block::raw(bytes("absent")).cid();
  ASSERT_TRUE(server.store->put(present));
  Message want;
  want.wants = {{present.cid(), 1, false, WantType::Have, true}, {absent, 1, false, WantType::Have, true}};
  hub.inject(asker.id, server.id, encode(want));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !answers.empty();
  })) << "the server never answered";
  std::lock_guard lock(mu);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_THAT(answers[0].presences, ::testing::UnorderedElementsAre(Presence{present.cid(), PresenceType::Have},
                                                                      Presence{absent, PresenceType::DontHave}));
  EXPECT_TRUE(answers[0].blocks.empty());
  // The unanswered want stays on the peer's list for a later NotifyNewBlocks.
  auto left = server.bitswap->wantlistOf(asker.id);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].cid, absent);
}

}  // namespace
}  // namespace ipfs::bitswap
