// Peers that connected and left are forgotten after the delay; peers the store only heard of, and
// peers still connected, stay.
#include "src/contentnode/shared/peer_forgetting.h"

#include <gtest/gtest.h>

#include <thread>

namespace tolm::p2p::shared {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<::p2p::Host> makeHost() {
  ::p2p::HostOptions o;
  // Port 0 gives each of the three hosts a free port of its own.
  o.listenAddrs = {*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  o.threads = 1;
  auto h = ::p2p::Host::create(std::move(o));
  if (!h) throw std::runtime_error(h.error().text());
  return *h;
}

bool known(::p2p::Host& h, const mf::PeerId& p) {
  for (const auto& k : h.peerStore().peers()) {
    if (k == p) return true;
  }
  return false;
}

TEST(PeerForgetting, ForgetsPeersThatLeftAfterTheDelay) {
  auto self = makeHost(), passing = makeHost(), staying = makeHost();
  base::CancelScope watching(base::Context::background());
  // Short times keep the test quick: an entry is due after 200 ms and is picked up by one of the
  // next passes, 50 ms apart.
  std::jthread watcher([&] { ForgetDisconnectedPeers(watching.ctx, *self, {.after = 200ms, .period = 50ms}); });
  const mf::PeerId heardOf = ::p2p::crypto::PrivateKey::generateEd25519()->peerId();
  // Stored with an address but never connected, so no disconnect event gives it an entry in the
  // watcher's map.
  self->peerStore().addAddrs(heardOf, {*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/9")});

  base::CancelScope scope(base::Context::background(), 20s);
  for (auto* other : {&passing, &staying}) {
    ASSERT_TRUE(self->connect(scope.ctx, (*other)->id(), (*other)->listenAddrs()));
    ASSERT_TRUE(known(*self, (*other)->id()));
  }
  // Closes each connection to the peer, since one left open would keep it connected.
  for (auto& c : self->connsToPeer(passing->id())) c->close();
  bool forgotten = false;
  // Polls for at most 10 seconds and stops as soon as the peer is gone.
  for (auto until = std::chrono::steady_clock::now() + 10s; !forgotten && std::chrono::steady_clock::now() < until;) {
    forgotten = !known(*self, passing->id());
    if (!forgotten) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(forgotten) << "a peer that left stayed in the peer store";
  EXPECT_TRUE(known(*self, staying->id())) << "a connected peer was forgotten";
  EXPECT_TRUE(known(*self, heardOf)) << "a peer only heard of was forgotten";
  watching.cancel();
  // Joined before the hosts close, because the watcher works on one of them by reference.
  watcher.join();
  for (auto& h : {self, passing, staying}) h->close();
}

}  // namespace
}  // namespace tolm::p2p::shared
