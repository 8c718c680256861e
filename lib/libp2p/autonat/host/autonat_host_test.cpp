// Our hosts on loopback: a client learns from our AutoNAT service whether it can be dialled back.
#include "lib/libp2p/autonat/host/autonat_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace p2p::autonat {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Host> makeHost(bool listen) {
  HostOptions o;
  if (listen) o.listenAddrs = {*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  auto h = Host::create(std::move(o));
  if (!h) throw std::runtime_error(h.error().text());
  return *h;
}

TEST(AutoNATHost, ReachableClientIsToldPublicAndTheEventIsRaised) {
  auto server = makeHost(true), client = makeHost(true);
  AutoNATHost svc(server, {});
  AutoNATHost cli(client, {.service = false});
  auto sub = client->eventBus().subscribe({eventKind<EvtLocalReachabilityChanged>()});
  ASSERT_TRUE(sub);
  base::CancelScope scope(base::Context::background(), 20s);
  ASSERT_TRUE(client->connect(scope.ctx, server->id(), server->listenAddrs()));
  auto r = cli.probe(scope.ctx, server->id());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, ResponseStatus::Ok) << r->statusText;
  ASSERT_TRUE(r->addr);
  EXPECT_EQ(r->addr->toString(), client->listenAddrs().front().toString());
  EXPECT_EQ(cli.reachability().current(), 1);
  auto e = (*sub)->next(scope.ctx);
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<EvtLocalReachabilityChanged>(*e).reachability, 1);
  cli.close();
  svc.close();
  client->close();
  server->close();
}

TEST(AutoNATHost, ClientWithoutListenerIsRefusedOrUnreachable) {
  auto server = makeHost(true), client = makeHost(false);
  AutoNATHost svc(server, {});
  AutoNATHost cli(client, {.service = false});
  base::CancelScope scope(base::Context::background(), 20s);
  ASSERT_TRUE(client->connect(scope.ctx, server->id(), server->listenAddrs()));
  auto r = cli.probe(scope.ctx, server->id());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, ResponseStatus::DialRefused);
  EXPECT_EQ(cli.reachability().current(), 0);
  cli.close();
  svc.close();
  client->close();
  server->close();
}

TEST(AutoNATHost, FailedDialBackCountsAsPrivate) {
  auto server = makeHost(true);
  HostOptions o;
  o.listenAddrs = {*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  // The client announces a port where nothing listens.
  o.addrsFactory = [](std::vector<mf::Multiaddr>) { return std::vector{*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/1")}; };
  auto client = *Host::create(std::move(o));
  AutoNATHost svc(server, {});
  AutoNATHost cli(client, {.service = false});
  base::CancelScope scope(base::Context::background(), 20s);
  ASSERT_TRUE(client->connect(scope.ctx, server->id(), server->listenAddrs()));
  auto r = cli.probe(scope.ctx, server->id());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, ResponseStatus::DialError);
  EXPECT_EQ(cli.reachability().current(), 2);
  cli.close();
  svc.close();
  client->close();
  server->close();
}

// A server that reads the request and hangs up without an answer (as some standard peers do
// when they resolve the dial-back to the asking connection and close it) proves nothing.
TEST(AutoNATHost, ServerThatHangsUpLeavesReachabilityUnknown) {
  auto server = makeHost(true), client = makeHost(true);
  server->setStreamHandler(std::string(kProtocol), [](std::shared_ptr<Stream> s) -> Task<void> {
    Bytes buf(kMaxMessageSize);
    (void)co_await s->readSome(buf);
    co_await s->closeWrite();
  });
  AutoNATHost cli(client, {.service = false});
  base::CancelScope scope(base::Context::background(), 20s);
  ASSERT_TRUE(client->connect(scope.ctx, server->id(), server->listenAddrs()));
  auto r = cli.probe(scope.ctx, server->id());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), ::testing::HasSubstr("no answer"));
  EXPECT_EQ(cli.reachability().current(), 0);
  cli.close();
  client->close();
  server->close();
}

}  // namespace
}  // namespace p2p::autonat
