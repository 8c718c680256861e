/*
 * Runs pairs of complete nodes in one process, joined over loopback TCP with a shared
 * private-network key, and checks what crosses between them: blocks of many sizes, the message
 * size limit, wants dropped on disconnect and the order of batched messages. makeNode wires a
 * host, the bitswap network, a store and an engine together, and Node closes them again. The far
 * side works asynchronously, so tests that depend on its state poll the peer's wantlist first.
 */
#include "lib/ipfs/bitswap/host/host_network.h"

#include <gtest/gtest.h>

#include "lib/base/testing/wait.h"
#include "lib/ipfs/datastore/datastore.h"
#include "lib/libp2p/pnet/pnet.h"

namespace ipfs::bitswap {
namespace {

using namespace std::chrono_literals;
using base::testing::eventually;

struct Node {
  std::shared_ptr<p2p::Host> host;
  std::shared_ptr<HostNetwork> net;
  std::shared_ptr<Blockstore> store;
  std::shared_ptr<Bitswap> bitswap;
  // Closes from the top layer down: the engine while its network still works, then the network
  // before the host, as HostNetwork requires.
  ~Node() {
    if (bitswap) bitswap->close();
    if (net) net->close();
    if (host) host->close();
  }
};

std::unique_ptr<Node> makeNode(const p2p::Psk& psk, size_t maxMessageSize = kMaxMessageSize) {
  p2p::HostOptions ho;
  // Port 0 lets the system pick a free port, so several nodes can listen at once.
  ho.listenAddrs.push_back(*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  ho.psk = psk;
  auto n = std::make_unique<Node>();
  n->host = *p2p::Host::create(std::move(ho));
  n->net = HostNetwork::create(n->host, maxMessageSize);
  n->store = std::make_shared<Blockstore>(ds::newMapDatastore());
  n->bitswap = std::make_shared<Bitswap>(n->net, n->store);
  // Dispatchers hold inbound messages until an engine is attached; without this call none would be
  // decoded.
  n->net->attach(n->bitswap);
  return n;
}

TEST(HostNetwork, FetchesBlocksBetweenTwoHostsOnAPrivateNetwork) {
  p2p::Psk psk{};
  for (size_t i = 0; i < psk.size(); ++i) psk[i] = static_cast<uint8_t>(i * 7 + 1);
  auto a = makeNode(psk);
  auto b = makeNode(psk);
  std::vector<Block> blocks;
  for (int i = 0; i < 8; ++i) {
    std::vector<uint8_t> data(256 * 1024, static_cast<uint8_t>(i));
    blocks.push_back(Block::raw(std::move(data)));
    ASSERT_TRUE(a->store->put(blocks.back()));
  }
  base::CancelScope scope(base::Context::background(), 20s);
  ASSERT_TRUE(b->host->connect(scope.ctx, a->host->id(), a->host->listenAddrs()));
  for (auto& blk : blocks) {
    auto got = b->bitswap->GetBlock(scope.ctx, blk.cid());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->data(), blk.data());
  }
  // And the other way, for a block announced after the want arrived.
  auto later = Block::raw(std::vector<uint8_t>{1, 2, 3});
  std::optional<base::Result<Block>> got;
  // The thread writes got, so nothing reads it before the join below.
  std::jthread fetcher([&] { got = a->bitswap->GetBlock(scope.ctx, later.cid()); });
  // b must know of the want before the block is stored, or this would test an ordinary fetch
  // instead of the announcement.
  EXPECT_TRUE(eventually([&] { return !b->bitswap->wantlistOf(a->host->id()).empty(); })) << "the want never reached b";
  ASSERT_TRUE(b->store->put(later));
  ASSERT_TRUE(b->bitswap->NotifyNewBlocks(scope.ctx, std::span(&later, 1)));
  fetcher.join();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->data(), later.data());
}

// Blocks of many sizes asked for at once arrive intact: their messages share the reader's buffers,
// one that does not fit in what is left of a buffer goes on in the next, and one larger than a
// buffer gets one of its size.
TEST(HostNetwork, BlocksOfManySizesAskedAtOnceArriveIntact) {
  p2p::Psk psk{};
  psk.fill(6);
  auto a = makeNode(psk);
  auto b = makeNode(psk);
  // The 28 blocks go through these seven sizes four times. 1 MiB + 3 exceeds the reader's 1 MiB
  // buffer, and 64 KiB - 7 comes within a few bytes of the small one.
  const size_t sizes[] = {1024, 300 * 1024, 70 * 1024, (1u << 20) + 3, 5, 200 * 1024, 64 * 1024 - 7};
  std::vector<Block> blocks;
  for (size_t i = 0; i < 28; ++i) {
    std::vector<uint8_t> data(sizes[i % std::size(sizes)]);
    // i * 31 keeps blocks of equal size apart, and so their ids: the 5-byte blocks 4, 11, 18 and
    // 25 start with 124, 85, 46 and 7.
    for (size_t j = 0; j < data.size(); ++j) data[j] = static_cast<uint8_t>(i * 31 + j * 7);
    blocks.push_back(Block::raw(std::move(data)));
    ASSERT_TRUE(a->store->put(blocks.back()));
  }
  base::CancelScope scope(base::Context::background(), 30s);
  ASSERT_TRUE(b->host->connect(scope.ctx, a->host->id(), a->host->listenAddrs()));
  std::vector<std::optional<base::Result<Block>>> got(blocks.size());
  {
    // The threads join at the end of this scope, so got is complete when checked. Each writes its
    // own element, so they need no lock.
    std::vector<std::jthread> fetchers;
    for (size_t i = 0; i < blocks.size(); ++i) fetchers.emplace_back([&, i] { got[i] = b->bitswap->GetBlock(scope.ctx, blocks[i].cid()); });
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(got[i] && *got[i]) << (got[i] ? got[i]->error().text() : "no answer");
    EXPECT_TRUE((*got[i])->data() == blocks[i].data());
  }
  EXPECT_EQ(b->bitswap->stats().blocksRefused, 0u);
}

// A block travels whole in one message: it reaches the reader only when the message fits both the
// holder's and the reader's limit, a raised one between peers that raise it, the standard one
// otherwise.
TEST(HostNetwork, CarriesABlockOnlyInAMessageBothPeersTake) {
  // A block of exactly 6 MiB leaves 64 KiB for its id prefix and framing.
  constexpr size_t kRaised = (6u << 20) + (64u << 10);
  struct Case {
    const char* name;
    size_t holderLimit, readerLimit, blockBytes;
    bool fetched;
  };
  const Case cases[] = {
      {"both raised, a block past the standard size", kRaised, kRaised, (5u << 20) + 17, true},
      {"both raised, a block at the raised size", kRaised, kRaised, 6u << 20, true},
      {"both standard, a block past the standard size", kMaxMessageSize, kMaxMessageSize, (4u << 20) + 1024, false},
      {"the reader standard", kRaised, kMaxMessageSize, (4u << 20) + 1024, false},
      {"the holder standard", kMaxMessageSize, kRaised, (4u << 20) + 1024, false},
  };
  p2p::Psk psk{};
  psk.fill(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = makeNode(psk, c.holderLimit);
    auto reader = makeNode(psk, c.readerLimit);
    auto block = Block::raw(std::vector<uint8_t>(c.blockBytes, 0x5a));
    ASSERT_TRUE(holder->store->put(block));
    // GetBlock may wait until the deadline when no block comes, so the cases that must not fetch
    // get a short one.
    base::CancelScope scope(base::Context::background(), c.fetched ? 20s : 3s);
    ASSERT_TRUE(reader->host->connect(scope.ctx, holder->host->id(), holder->host->listenAddrs()));
    auto got = reader->bitswap->GetBlock(scope.ctx, block.cid());
    ASSERT_EQ(bool(got), c.fetched) << (got ? "fetched" : got.error().text());
    if (got) {
      EXPECT_EQ(got->data(), block.data());
    }
  }
}

TEST(HostNetwork, ForgetsAPeersWantsWhenItDisconnects) {
  p2p::Psk psk{};
  psk.fill(3);
  auto a = makeNode(psk);
  auto b = makeNode(psk);
  base::CancelScope scope(base::Context::background(), 20s);
  ASSERT_TRUE(b->host->connect(scope.ctx, a->host->id(), a->host->listenAddrs()));
  auto missing = Block::raw(std::vector<uint8_t>{9, 9, 9});
  // Neither node stores this block, so the call stays open and its want stays listed at a until
  // the disconnect.
  std::jthread fetcher([&] { (void)b->bitswap->GetBlock(scope.ctx, missing.cid()); });
  ASSERT_TRUE(eventually([&] { return !a->bitswap->wantlistOf(b->host->id()).empty(); })) << "the want never reached a";
  b->host->closePeer(a->host->id());
  EXPECT_TRUE(eventually([&] { return a->bitswap->wantlistOf(b->host->id()).empty(); })) << "a kept the wants of a peer that left";
  // Ends the pending GetBlock; otherwise the fetcher's join at the end of the test could wait for
  // the 20 s deadline.
  scope.cancel();
}

// Messages sent together reach the peer as the messages they are, in order; one too large to
// send stops them there: those before it arrive, the send fails, and the stream still serves.
TEST(HostNetwork, MessagesSentTogetherArriveInOrderUpToOneTooLarge) {
  p2p::Psk psk{};
  psk.fill(4);
  auto a = makeNode(psk);
  auto b = makeNode(psk);
  base::CancelScope scope(base::Context::background(), 20s);
  ASSERT_TRUE(a->host->connect(scope.ctx, b->host->id(), b->host->listenAddrs()));
  const auto x = Block::raw(std::vector<uint8_t>{1}), y = Block::raw(std::vector<uint8_t>{2});
  const auto z = Block::raw(std::vector<uint8_t>{3});
  std::vector<Message> batch(4);
  // In order, x is wanted, then cancelled as y is wanted, leaving y alone. Swapped, the cancel
  // would come first and x would stay listed.
  batch[0].wants.push_back({.cid = x.cid(), .wantType = WantType::Have});
  batch[1].wants.push_back({.cid = x.cid(), .cancel = true});
  batch[1].wants.push_back({.cid = y.cid(), .wantType = WantType::Have});
  batch[2].blocks.push_back(Block::raw(std::vector<uint8_t>(kMaxMessageSize + 1024, 1)));
  batch[3].wants.push_back({.cid = z.cid(), .wantType = WantType::Have});
  EXPECT_FALSE(a->net->sendMany(scope.ctx, b->host->id(), batch)) << "a message past the limit was sent";
  const auto wants = [&] {
    std::vector<mf::Cid> out;
    for (auto& e : b->bitswap->wantlistOf(a->host->id())) out.push_back(e.cid);
    return out;
  };
  ASSERT_TRUE(eventually([&] { return wants() == std::vector<mf::Cid>{y.cid()}; })) << "the first two did not arrive in order";
  // z was not written before, since sendMany stops at the message too large; sending it now brings
  // the count to two.
  ASSERT_TRUE(a->net->send(scope.ctx, b->host->id(), batch[3]));
  EXPECT_TRUE(eventually([&] { return wants().size() == 2; })) << "the stream no longer serves";
}

}  // namespace
}  // namespace ipfs::bitswap
