// Calls between two of our hosts on loopback.
#include "lib/p2prpc/host/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

namespace p2prpc {
namespace {

namespace msgpack = base::msgpack;

// Port 0 lets the system pick a free port, so two hosts can run side by side and the test has to
// ask listenAddrs() for the real address. Failures are thrown because gtest's ASSERT macros only
// work in functions that return void.
std::shared_ptr<p2p::Host> makeHost() {
  p2p::HostOptions o;
  o.listenAddrs = {*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  auto h = p2p::Host::create(std::move(o));
  if (!h) throw std::runtime_error(h.error().text());
  return *h;
}

TEST(RpcOverHost, CallsErrorsAndConcurrency) {
  auto a = makeHost(), b = makeHost();
  Server server({.maxMessageSize = 1 << 20});
  ASSERT_TRUE(server.registerService(
      "StorageService",
      {{"Echo", [](const base::Context&, const CallInfo& call, std::span<const uint8_t> arg, msgpack::Writer& reply) -> Result<void> {
          reply.raw(arg);
          if (call.remotePeer.empty()) return base::fail("no caller");
          return {};
        }},
       {"PutBlock", [](const base::Context&, const CallInfo&, std::span<const uint8_t>, msgpack::Writer&) -> Result<void> {
          return base::fail("environment is not ready yet");
        }}}));
  serveOn(*b, "/tolm/storage/control", server);
  ASSERT_TRUE(a->connect(base::Context::background(), b->id(), b->listenAddrs()));
  Client client(std::make_shared<HostStreamOpener>(a), "/tolm/storage/control", {.maxMessageSize = 1 << 20});

  msgpack::Writer arg;
  arg.bin(Bytes(200000, 5));
  Bytes reply;
  auto r = client.call(base::Context::background(), b->id(), "StorageService", "Echo", arg.bytes(), &reply);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(reply, arg.bytes());

  r = client.call(base::Context::background(), b->id(), "StorageService", "PutBlock", arg.bytes(), &reply, {.allowLimited = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "environment is not ready yet");
  // PutBlock writes no reply, so the server sends nil (0xc0) in its place. It replaces the echoed
  // bytes still held in `reply` from the call before, although this call failed.
  EXPECT_EQ(reply, Bytes{0xc0});

  msgpack::Writer huge;
  // The payload alone is 10 bytes over the 1 MiB cap, so Client::call refuses the argument by its
  // size, before it opens a stream.
  huge.bin(Bytes((1 << 20) + 10, 1));
  EXPECT_FALSE(client.call(base::Context::background(), b->id(), "StorageService", "Echo", huge.bytes(), nullptr));

  std::vector<std::future<Result<void>>> calls;
  for (int i = 0; i < 16; ++i)
    calls.push_back(std::async(std::launch::async, [&, i]() -> Result<void> {
      msgpack::Writer w;
      w.integer(i);
      Bytes out;
      auto res = client.call(base::Context::background(), b->id(), "StorageService", "Echo", w.bytes(), &out);
      // Each call sends its own number, so a reply that reached the wrong call would differ from
      // what was sent.
      if (res && out != w.bytes()) return base::fail("wrong reply");
      return res;
    }));
  for (auto& c : calls) {
    auto res = c.get();
    EXPECT_TRUE(res) << res.error().text();
  }
  // A peer without the protocol.
  Client other(std::make_shared<HostStreamOpener>(a), "/tolm/other");
  // The test serves only /tolm/storage/control on `b`, so this call has to fail even though the
  // service and method names exist there.
  EXPECT_FALSE(other.call(base::Context::background(), b->id(), "StorageService", "Echo", arg.bytes(), nullptr));
  a->close();
  b->close();
  server.close();
}

}  // namespace
}  // namespace p2prpc
