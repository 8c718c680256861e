// Routers of three of our hosts on loopback, in a line: messages cross the middle one.
#include "lib/pubsub/net/network.h"

#include <gtest/gtest.h>

#include "lib/base/testing/wait.h"

namespace pubsub {
namespace {

using namespace std::chrono_literals;
using base::testing::eventually;

// One complete peer. It subscribes in the constructor, before any connection exists, so its hello
// to a new peer already carries the topic.
struct Node {
  std::shared_ptr<p2p::Host> host;
  std::shared_ptr<Router> router;
  std::unique_ptr<HostNetwork> net;
  std::shared_ptr<Topic> topic;
  std::unique_ptr<Subscription> sub;

  Node() {
    p2p::HostOptions o;
    // Port 0 lets the system pick a free port, so the three nodes do not clash.
    o.listenAddrs = {*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
    host = *p2p::Host::create(std::move(o));
    // Sharing the host's key makes the author of a message equal to the host id, which the test
    // compares.
    router = Router::create(host->key());
    net = *HostNetwork::attach(host, router);
    topic = *router->join("t");
    sub = *topic->subscribe();
  }
  ~Node() {
    sub.reset();
    host->close();
    net.reset();
  }
};

TEST(HostNetwork, MessagesCrossALine) {
  Node a, b, c;
  // a and c are never connected to each other, so c can get the message only through b.
  ASSERT_TRUE(a.host->connect(base::Context::background(), b.host->id(), b.host->listenAddrs()));
  ASSERT_TRUE(c.host->connect(base::Context::background(), b.host->id(), b.host->listenAddrs()));
  ASSERT_TRUE(eventually([&] { return b.router->listPeers("t").size() == 2; })) << "b never learnt both subscriptions";
  // a floods its own message to its topic peers, but b passes it on through its mesh, so c has to
  // be in there before the publish.
  ASSERT_TRUE(eventually([&] { return b.router->meshPeers("t").size() == 2; })) << "b's mesh never took both peers";
  ASSERT_TRUE(eventually([&] { return !a.router->meshPeers("t").empty() && !c.router->meshPeers("t").empty(); }))
      << "a's or c's mesh stayed empty";
  ASSERT_TRUE(a.topic->publish(base::Context::background(), Bytes{'h', 'i'}));
  // Turns a lost message into a failure after ten seconds instead of a hang.
  base::CancelScope scope(base::Context::background(), 10s);
  auto got = c.sub->next(scope.ctx);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->data, (Bytes{'h', 'i'}));
  EXPECT_EQ(got->from, a.host->id());
  EXPECT_EQ(got->receivedFrom, b.host->id());
  // A peer that goes away leaves the topic.
  c.host->close();
  EXPECT_TRUE(eventually([&] { return b.router->listPeers("t").size() == 1; })) << "the closed peer stayed in the topic";
}

}  // namespace
}  // namespace pubsub
