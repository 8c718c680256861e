/*
 * Runs several routers in one process, joined by in-memory links instead of sockets, and checks
 * their wire format, signing, meshes, gossip, back-off and queues. What a router sends is queued
 * as a frame in Net, and pump() hands the frames one by one to the receiving router until none is
 * left, so a test decides when traffic and heartbeats happen. A typical network test joins and
 * subscribes, connects, pumps the announcements, then publishes and pumps again before drain()
 * shows what arrived. Tests that need raw bytes register a capturing sender as an extra peer.
 */
#include "lib/pubsub/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "lib/base/testing/hex.h"

namespace pubsub {
namespace {

using base::testing::hex;

using p2p::crypto::PrivateKey;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Routers joined by in-memory links. Senders only queue; pump() delivers until nothing moves,
// so routers never call each other while holding their locks.
class Net {
 public:
  // from is the router at the sending end of the link; for a forwarded message that is not the
  // author.
  struct Frame {
    mf::PeerId from, to;
    Bytes bytes;
  };
  // One direction of a connection: the router at from_ uses it to reach to_, so connect() makes
  // two. It holds a plain pointer, so the Net must outlive any send.
  class Link final : public PeerSender {
   public:
    Link(Net* n, mf::PeerId from, mf::PeerId to) : net_(n), from_(std::move(from)), to_(std::move(to)) {}
    // Reports success each time, as this queue has no limit; the router's handling of a full
    // outbound queue is not reached through a Link.
    bool send(Bytes rpc) override {
      std::lock_guard lock(net_->mu_);
      net_->queue_.push_back({from_, to_, std::move(rpc)});
      return true;
    }

   private:
    Net* net_;
    mf::PeerId from_, to_;
  };

  // params replaces whatever params base carries. Every third router (index 2, 5, 8 and so on)
  // gets an RSA key and the others Ed25519, so nets of three or more mix authors whose messages
  // carry a key with authors whose messages do not.
  std::shared_ptr<Router> add(Params params = Params(), Options base = Options()) {
    auto key = nodes_.size() % 3 == 2 ? PrivateKey::generateRsa(2048) : PrivateKey::generateEd25519();
    base.params = params;
    auto r = Router::create(*key, base);
    nodes_.push_back(r);
    return r;
  }
  void connect(const std::shared_ptr<Router>& a, const std::shared_ptr<Router>& b, Protocol pa = Protocol::GossipSubV11,
               Protocol pb = Protocol::GossipSubV11) {
    // Both ends must be told the same protocol, so the smaller enumerator wins: a 1.1 router
    // linked to a 1.0 one treats the link as 1.0.
    Protocol p = std::min(pa, pb);
    a->addPeer(b->id(), p, std::make_shared<Link>(this, a->id(), b->id()), true);
    b->addPeer(a->id(), p, std::make_shared<Link>(this, b->id(), a->id()), false);
  }
  // Delivers queued frames; `inspect` sees every frame first.
  void pump(const std::function<void(const Frame&)>& inspect = nullptr) {
    // Bounds the deliveries, so routers that keep answering each other fail the test after a
    // million frames instead of hanging it.
    for (int guard = 0; guard < 1000000; ++guard) {
      Frame f;
      {
        // The lock covers the pop alone. handleRpc below may send through a Link, which takes the
        // same non-recursive mutex, so holding it during delivery would deadlock.
        std::lock_guard lock(mu_);
        if (queue_.empty()) return;
        f = std::move(queue_.front());
        queue_.pop_front();
      }
      if (inspect) inspect(f);
      // The result of handleRpc is dropped here; a test that checks for a refused frame calls
      // handleRpc itself.
      for (auto& n : nodes_)
        if (n->id() == f.to) n->handleRpc(f.from, f.bytes);
    }
    FAIL() << "network never settled";
  }
  // All heartbeats run before any frame moves, so no router acts on a GRAFT or PRUNE sent in the
  // same round.
  void heartbeatAll() {
    for (auto& n : nodes_) n->heartbeat();
    pump();
  }
  std::vector<std::shared_ptr<Router>> nodes_;

 private:
  std::mutex mu_;
  std::deque<Frame> queue_;
};

// Empties the subscription's queue without blocking for long: the first error from next() ends it,
// normally the 1 ms timeout. A cancelled subscription therefore looks like an empty one. Pump
// first, since frames still queued in the Net are not seen.
std::vector<std::string> drain(Subscription& s) {
  std::vector<std::string> out;
  for (;;) {
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), std::chrono::milliseconds(1));
    auto m = s.next(ctx);
    if (!m) return out;
    out.emplace_back(m->data.begin(), m->data.end());
  }
}

TEST(Wire, FixedBytesAndRoundTrip) {
  Rpc rpc;
  rpc.subscriptions.push_back({true, "t"});
  // 0a is field 1 with a length, 05 the five bytes that follow: 08 01 sets subscribe to true, 12
  // 01 74 is the one-byte topic "t".
  EXPECT_EQ(hex(encodeRpc(rpc)), "0a0508011201" "74");
  Message m;
  m.from = Bytes{0x01};
  m.data = Bytes{};
  m.seqno = Bytes{0, 0, 0, 0, 0, 0, 0, 1};
  m.topic = "t";
  // Signed bytes: the prefix, then fields 1..4 only (an empty data field stays present).
  m.signature = Bytes{9};
  // The empty data shows up as 12 00. Were it left out, signer and verifier could disagree on the
  // bytes. The signature set above must leave no trace here.
  EXPECT_EQ(hex(signedBytes(m)), hex(bytesOf("libp2p-pubsub:")) + "0a01011200" "1a080000000000000001" "220174");
  rpc.publish.push_back(m);
  rpc.control.emplace();
  rpc.control->ihave.push_back({"t", {bytesOf("a"), bytesOf("b")}});
  rpc.control->iwant.push_back({{bytesOf("c")}});
  rpc.control->graft.push_back({"g"});
  rpc.control->prune.push_back({"p", {PeerInfo{bytesOf("x"), std::nullopt}}, 60});
  auto back = decodeRpc(encodeRpc(rpc));
  ASSERT_TRUE(back) << back.error().text();
  // Comparing encodings checks the whole structure at once; a field lost in decoding would shorten
  // the second encoding.
  EXPECT_EQ(encodeRpc(*back), encodeRpc(rpc));
  EXPECT_EQ(back->control->prune[0].backoff, 60u);
  EXPECT_EQ(*back->publish[0].data, Bytes{});
  // Truncated and over-long inputs.
  Bytes enc = encodeRpc(rpc);
  // The control part comes last, so cutting three bytes leaves its length prefix pointing past the
  // end.
  EXPECT_FALSE(decodeRpc(std::span(enc).first(enc.size() - 3)));
  // With a budget of 3, the subscription, the message and the IHAVE entry use it up, and the first
  // message id is refused.
  EXPECT_FALSE(decodeRpc(enc, 3));
}

// Runs once per key type, because the verifier finds the public key differently: inside the peer
// id for Ed25519, in the message's key field for RSA.
TEST(Signing, StrictVerification) {
  for (bool rsa : {false, true}) {
    SCOPED_TRACE(rsa ? "rsa" : "ed25519");
    auto key = rsa ? PrivateKey::generateRsa(2048) : PrivateKey::generateEd25519();
    auto other = PrivateKey::generateEd25519();
    auto r = Router::create(*key);
    auto t = r->join("t");
    ASSERT_TRUE(t);
    auto sub = (*t)->subscribe();
    ASSERT_TRUE(sub);
    // Capture the message as a peer would receive it.
    struct Capture final : PeerSender {
      std::vector<Bytes> frames;
      bool send(Bytes b) override { frames.push_back(std::move(b)); return true; }
    };
    auto cap = std::make_shared<Capture>();
    auto peer = other->peerId();
    r->addPeer(peer, Protocol::GossipSubV11, cap, true);
    // The peer has to announce its interest in "t" first, or the router has no subscriber to send
    // the message to.
    Rpc hello;
    hello.subscriptions.push_back({true, "t"});
    r->handleRpc(peer, encodeRpc(hello));
    ASSERT_TRUE((*t)->publish(base::Context::background(), bytesOf("hi")));
    Message m;
    // Frames with just subscriptions or control are passed over; the published message is what
    // stays in m.
    for (auto& f : cap->frames) {
      auto d = decodeRpc(f);
      if (d && !d->publish.empty()) m = d->publish[0];
    }
    // Must stop the test if it fails: the "bad signature" case below dereferences the signature.
    ASSERT_TRUE(m.signature);
    EXPECT_EQ(m.key.has_value(), rsa);  // the key travels only when the id does not inline it
    EXPECT_TRUE(verifyMessage(m));
    struct Case {
      std::string name;
      std::function<void(Message&)> edit;
    };
    // Each edit breaks one thing in an otherwise valid message. "foreign key" supplies a
    // well-formed key that does not belong to the author's id, and "bad signature" flips a single
    // bit.
    const Case cases[] = {
        {"data changed", [](Message& x) { x.data = bytesOf("ho"); }},
        {"unsigned", [](Message& x) { x.signature.reset(); }},
        {"no seqno", [](Message& x) { x.seqno.reset(); }},
        {"other author", [&](Message& x) { x.from = other->peerId().bytes(); }},
        {"foreign key", [&](Message& x) { x.key = other->publicKey().marshal(); }},
        {"bad signature", [](Message& x) { (*x.signature)[0] ^= 1; }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // A fresh copy per case, so that one edit cannot hide behind an earlier one.
      Message bad = m;
      c.edit(bad);
      EXPECT_FALSE(verifyMessage(bad));
    }
    r->close();
  }
}

TEST(Router, TwoPeersExchangeSubscriptionsAndMessages) {
  Net net;
  auto a = net.add(), b = net.add();
  auto ta = a->join("t"), tb = b->join("t");
  ASSERT_TRUE(ta && tb);
  EXPECT_TRUE(a->join("t").error().is(ErrTopicJoined));
  auto sa = (*ta)->subscribe();
  net.connect(a, b);  // a's subscription goes out in the hello
  // b subscribes after connecting, so its interest travels as a separate announcement; together
  // with a's this covers both ways a peer can learn of a subscription.
  auto sb = (*tb)->subscribe();
  net.pump();
  net.heartbeatAll();  // the heartbeat fills the meshes
  EXPECT_EQ(a->listPeers("t"), std::vector{b->id()});
  EXPECT_EQ(b->listPeers("t"), std::vector{a->id()});
  EXPECT_EQ(a->meshPeers("t"), std::vector{b->id()});
  EXPECT_EQ(b->meshPeers("t"), std::vector{a->id()});

  ASSERT_TRUE((*ta)->publish(base::Context::background(), bytesOf("from a")));
  net.pump();
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), std::chrono::seconds(5));
  auto got = (*sb)->next(ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->data.begin(), got->data.end()), "from a");
  EXPECT_EQ(got->from, a->id());
  EXPECT_EQ(got->receivedFrom, a->id());
  ASSERT_TRUE((*tb)->publish(base::Context::background(), bytesOf("from b")));
  net.pump();
  // Our own messages reach our own subscribers too.
  EXPECT_EQ(drain(**sb), std::vector<std::string>{"from b"});
  // sa has not been read until now, so both messages still wait in it, in publishing order. sb
  // gave "from a" to next() above and had one left.
  EXPECT_EQ(drain(**sa), (std::vector<std::string>{"from a", "from b"}));

  // Unsubscribing tells the peer and leaves its mesh.
  (*sb)->cancel();
  net.pump();
  EXPECT_TRUE(a->listPeers("t").empty());
  EXPECT_TRUE(a->meshPeers("t").empty());
  // The background context has no end, so this returns only because the cancelled subscription
  // itself reports the error.
  auto next = (*sb)->next(base::Context::background());
  EXPECT_TRUE(next.error().is(ErrSubscriptionCancelled));
}

TEST(Subscription, NextOnAContextAlreadyDoneGivesItsErrorOrAWaitingMessage) {
  auto key = PrivateKey::generateEd25519();
  auto r = Router::create(*key);
  auto t = *r->join("t");
  auto sub = *t->subscribe();
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  cancel();
  // The queue is empty, so the context's own error comes back.
  auto none = sub->next(ctx);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(base::ErrCanceled));
  ASSERT_TRUE(t->publish(base::Context::background(), bytesOf("waiting")));
  // The same finished context now yields the message: one that is already waiting takes precedence
  // over the context's error.
  auto got = sub->next(ctx);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(std::string(got->data.begin(), got->data.end()), "waiting");
  r->close();
}

TEST(Router, MeshOfTwentyDeliversEverywhereWithinBounds) {
  Net net;
  std::vector<std::unique_ptr<Subscription>> subs;
  std::vector<std::shared_ptr<Topic>> topics;
  for (int i = 0; i < 20; ++i) {
    auto r = net.add();
    topics.push_back(*r->join("t"));
    subs.push_back(*topics.back()->subscribe());
  }
  // A ring with chords: every node has 4 to 6 neighbours; older peers speak 1.0 and floodsub.
  for (int i = 0; i < 20; ++i) {
    // Node i gets links to i+1 and i+7 and receives them from i-1 and i-7, so node 0 is joined to
    // 1, 7, 19 and 13.
    net.connect(net.nodes_[i], net.nodes_[(i + 1) % 20], i == 3 ? Protocol::GossipSubV10 : Protocol::GossipSubV11);
    net.connect(net.nodes_[i], net.nodes_[(i + 7) % 20], i == 5 ? Protocol::FloodSub : Protocol::GossipSubV11);
  }
  net.pump();
  for (int beat = 0; beat < 3; ++beat) net.heartbeatAll();
  for (int i = 0; i < 20; ++i) {
    auto mesh = net.nodes_[i]->meshPeers("t");
    EXPECT_LE(mesh.size(), 12u);
    // Nodes 5 and 12 share the FloodSub link, which takes no part in gossip, leaving each of them
    // three links that can join the mesh.
    EXPECT_GE(mesh.size(), 3u) << i;
  }
  // Nodes 0, 3, 6, 9, 12, 15 and 18 publish. Each node must then hold exactly 7 messages, its own
  // included; more would mean a duplicate got through.
  for (int i = 0; i < 20; i += 3) ASSERT_TRUE(topics[i]->publish(base::Context::background(), bytesOf("m" + std::to_string(i))));
  net.pump();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(drain(*subs[i]).size(), 7u) << "node " << i;
}

TEST(Router, GossipRepairsWhatTheMeshMissed) {
  Net net;
  Params p;
  // A mesh of exactly one peer leaves a's other neighbour dependent on gossip.
  p.D = p.Dlo = p.Dhi = 1;
  p.Dscore = p.Dout = 0;
  Options o;
  // With flood publishing on, a would send its own message straight to both neighbours and there
  // would be nothing to repair.
  o.floodPublish = false;
  auto a = net.add(p, o), b = net.add(p, o), c = net.add(p, o);
  std::vector<std::unique_ptr<Subscription>> subs;
  std::vector<std::shared_ptr<Topic>> topics;
  for (auto& n : net.nodes_) {
    topics.push_back(*n->join("t"));
    subs.push_back(*topics.back()->subscribe());
  }
  // b and c are not linked to each other, so whatever they receive comes from a.
  net.connect(a, b);
  net.connect(a, c);
  net.pump();
  net.heartbeatAll();
  net.heartbeatAll();  // a prunes the mesh back to one
  ASSERT_EQ(a->meshPeers("t").size(), 1u);
  ASSERT_TRUE(topics[0]->publish(base::Context::background(), bytesOf("x")));
  net.pump();
  // Which neighbour stays in the mesh is not fixed, so the test counts both queues together.
  size_t direct = drain(*subs[1]).size() + drain(*subs[2]).size();
  EXPECT_EQ(direct, 1u);
  bool sawIHave = false, sawIWant = false;
  // Just a beats: it advertises the message id with IHAVE, the neighbour that lacks it answers
  // with IWANT, and the message follows, all within one pump.
  a->heartbeat();
  net.pump([&](const Net::Frame& f) {
    auto rpc = decodeRpc(f.bytes);
    if (rpc && rpc->control) {
      sawIHave |= !rpc->control->ihave.empty();
      sawIWant |= !rpc->control->iwant.empty();
    }
  });
  EXPECT_TRUE(sawIHave);
  EXPECT_TRUE(sawIWant);
  EXPECT_EQ(drain(*subs[1]).size() + drain(*subs[2]).size(), 1u);  // the other one, by gossip
}

TEST(Router, PruneBackoffHoldsOffGrafts) {
  base::ManualClock clock;
  base::setClockForTesting(&clock);
  // Puts the real clock back even when an ASSERT leaves the test early. Declared after clock and
  // before net, it is destroyed once the routers are gone but while the manual clock still exists.
  struct Restore {
    ~Restore() { base::setClockForTesting(nullptr); }
  } restore;
  Net net;
  auto a = net.add(), b = net.add(), old = net.add();
  auto ta = *a->join("t"), tb = *b->join("t"), to = *old->join("t");
  auto sa = *ta->subscribe();
  auto sb = *tb->subscribe();
  auto so = *to->subscribe();
  net.connect(a, b);
  net.connect(a, old, Protocol::GossipSubV11, Protocol::GossipSubV10);
  net.pump();
  net.heartbeatAll();
  ASSERT_EQ(a->meshPeers("t").size(), 2u);
  // b leaves: its PRUNE carries the unsubscribe back-off; the 1.0 peer gets none.
  std::vector<ControlPrune> prunes;
  auto collect = [&](const Net::Frame& f) {
    auto rpc = decodeRpc(f.bytes);
    if (rpc && rpc->control)
      for (auto& p : rpc->control->prune) prunes.push_back(p);
  };
  sb->cancel();
  net.pump(collect);
  ASSERT_EQ(prunes.size(), 1u);
  // b's one link is to a, hence a single PRUNE. Leaving a topic uses a back-off of 10, shorter
  // than the 60 in the answer to a refused GRAFT below.
  EXPECT_EQ(prunes[0].backoff, 10u);
  prunes.clear();
  // Back at once: b may not graft a while the back-off runs, and a answers a forced GRAFT with PRUNE.
  sb = *tb->subscribe();
  net.pump();
  EXPECT_TRUE(b->meshPeers("t").empty());
  // b itself holds back, so the GRAFT is built by hand and given to a directly to test a's side of
  // the rule.
  Rpc graft;
  graft.control.emplace();
  graft.control->graft.push_back({"t"});
  a->handleRpc(b->id(), encodeRpc(graft));
  net.pump(collect);
  ASSERT_EQ(prunes.size(), 1u);
  EXPECT_EQ(prunes[0].backoff, 60u);
  // a PRUNEs the 1.0 peer without a back-off field when it leaves.
  prunes.clear();
  sa->cancel();
  net.pump(collect);
  for (auto& p : prunes) EXPECT_FALSE(p.backoff.has_value());
  sa = *ta->subscribe();
  net.pump();
  // After the back-off, the heartbeat grafts again.
  clock.advance(std::chrono::seconds(61));
  net.heartbeatAll();
  net.heartbeatAll();
  auto mesh = a->meshPeers("t");
  EXPECT_THAT(mesh, ::testing::Contains(b->id()));
}

TEST(Router, RefusesBadMessagesAndHonoursValidators) {
  Net net;
  auto a = net.add(), b = net.add(), c = net.add();
  std::vector<std::unique_ptr<Subscription>> subs;
  std::vector<std::shared_ptr<Topic>> topics;
  for (auto& n : net.nodes_) {
    topics.push_back(*n->join("t"));
    subs.push_back(*topics.back()->subscribe());
  }
  // The routers form a line, so c hears from a only through b, and b's validator decides what
  // reaches c.
  net.connect(a, b);
  net.connect(b, c);
  net.pump();
  net.heartbeatAll();
  b->registerValidator("t", [](const mf::PeerId&, const Received& m) {
    return std::string(m.data.begin(), m.data.end()) == "spam" ? Validation::Reject : Validation::Accept;
  });
  ASSERT_TRUE(topics[0]->publish(base::Context::background(), bytesOf("spam")));
  ASSERT_TRUE(topics[0]->publish(base::Context::background(), bytesOf("ham")));
  net.pump();
  EXPECT_EQ(drain(*subs[1]), std::vector<std::string>{"ham"});
  EXPECT_EQ(drain(*subs[2]), std::vector<std::string>{"ham"});  // spam never forwarded

  // An unsigned message and a forged one from a.
  auto forge = [&](std::function<void(Message&)> edit) {
    Message m;
    m.from = a->id().bytes();
    m.data = bytesOf("forged");
    // Eight bytes, the length of a real sequence number, so the forged message is wrong in its
    // signature and not in its shape.
    m.seqno = Bytes(8, 7);
    m.topic = "t";
    edit(m);
    Rpc rpc;
    rpc.publish.push_back(m);
    return encodeRpc(rpc);
  };
  // handleRpc succeeds although the message is discarded: a bad message does not make its frame
  // malformed.
  EXPECT_TRUE(b->handleRpc(a->id(), forge([](Message&) {})));
  // a is the first router and so has an Ed25519 key, whose signatures are 64 bytes long; this one
  // has the right length and the wrong content.
  EXPECT_TRUE(b->handleRpc(a->id(), forge([](Message& m) { m.signature = Bytes(64, 1); })));
  net.pump();
  EXPECT_TRUE(drain(*subs[1]).empty());
  EXPECT_TRUE(drain(*subs[2]).empty());
  // Frames that do not parse or are too large are refused.
  EXPECT_FALSE(b->handleRpc(a->id(), Bytes{0x0a, 0x05, 0x08}));
  EXPECT_FALSE(b->handleRpc(a->id(), Bytes((1 << 20) + 1, 0)));
  // The payload alone fills 1 << 20 bytes, so the author, topic and signature around it push the
  // encoded message past that size. The publisher gets the error at once.
  EXPECT_TRUE(topics[0]->publish(base::Context::background(), Bytes(1 << 20, 1)).error().is(ErrMessageTooLarge));
}

TEST(Router, SlowSubscriberDoesNotStallTheRouter) {
  Net net;
  Options o;
  // Room for two of the five messages below: "0" and "1" are kept, the later three are dropped and
  // counted. a keeps its default queue and receives all five.
  o.subscriptionQueue = 2;
  auto a = net.add(), b = net.add(Params(), o);
  auto ta = *a->join("t"), tb = *b->join("t");
  auto slow = *tb->subscribe();
  auto sa = *ta->subscribe();
  net.connect(a, b);
  net.pump();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ta->publish(base::Context::background(), bytesOf(std::to_string(i))));
  net.pump();
  EXPECT_EQ(drain(*slow), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(slow->dropped(), 3u);
  EXPECT_EQ(drain(*sa).size(), 5u);
  // A duplicate (same author and sequence number) is delivered once.
  Bytes frame;
  // Keeps the raw frame of the latest published message, so that it can be replayed byte for byte;
  // frames without a message leave it alone.
  struct Capture final : PeerSender {
    Bytes* out;
    bool send(Bytes b) override {
      auto rpc = decodeRpc(b);
      if (rpc && !rpc->publish.empty()) *out = b;
      return true;
    }
  };
  auto cap = std::make_shared<Capture>();
  cap->out = &frame;
  auto spy = PrivateKey::generateEd25519()->peerId();
  a->addPeer(spy, Protocol::GossipSubV11, cap, true);
  Rpc hello;
  hello.subscriptions.push_back({true, "t"});
  a->handleRpc(spy, encodeRpc(hello));
  ASSERT_TRUE(ta->publish(base::Context::background(), bytesOf("once")));
  net.pump();
  ASSERT_FALSE(frame.empty());
  EXPECT_EQ(drain(*slow).size(), 1u);
  b->addPeer(spy, Protocol::GossipSubV11, cap, false);
  // b already has this message from a. Hearing it again from a different peer must not deliver it
  // twice, and the queue was drained just before, so a full queue cannot be why nothing arrives.
  b->handleRpc(spy, frame);
  EXPECT_TRUE(drain(*slow).empty());
}

}  // namespace
}  // namespace pubsub
