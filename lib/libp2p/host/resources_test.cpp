// Our hosts on loopback under resource managers with low limits: what each scope counts, which
// connection or stream goes over a limit, the trace event the refusing side sees, and that every
// reservation is given back once the streams and connections are closed.
#include <gtest/gtest.h>

#include "lib/libp2p/host/host.h"
#include "lib/multiformats/net/endpoint.h"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using rcmgr::LimitConfig;
using rcmgr::ScopeStat;

// Polls every 10 ms, since the hosts change their counts on their own threads while the test
// waits. The extra call after the deadline still counts a condition that became true during the
// last sleep.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

class Recorder final : public rcmgr::TraceReporter {
 public:
  void consumeEvent(const rcmgr::TraceEvt& e) override {
    std::lock_guard l(mu_);
    events_.push_back(e);
  }
  size_t count(const std::string& type, const std::string& scope) const {
    std::lock_guard l(mu_);
    return std::count_if(events_.begin(), events_.end(), [&](auto& e) { return e.type == type && e.name == scope; });
  }
  // Scopes named in events of `type`.
  std::set<std::string> scopesOf(const std::string& type) const {
    std::lock_guard l(mu_);
    std::set<std::string> out;
    for (auto& e : events_) {
      if (e.type == type) out.insert(e.name);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<rcmgr::TraceEvt> events_;
};

// Sends back exactly the n bytes each read delivered, until a read or write fails. It then closes
// its own sending side: with the client's closeWrite that ends both directions, which the first
// test relies on to see the stream's scope released.
Task<void> echo(std::shared_ptr<Stream> s) {
  Bytes buf(1024);
  for (;;) {
    auto n = co_await s->readSome(buf);
    if (!n) break;
    if (!co_await s->write(std::span(buf).first(*n))) break;
  }
  co_await s->closeWrite();
}

struct Node {
  std::shared_ptr<Recorder> trace = std::make_shared<Recorder>();
  std::shared_ptr<rcmgr::ResourceManager> rm;
  std::shared_ptr<Host> host;

  // Passing the same key to several nodes gives them one peer id. Port 0 lets the system pick a
  // free port, so many nodes can listen at once; tests read the real address back from the host.
  explicit Node(LimitConfig limits = rcmgr::infiniteLimits(), std::optional<crypto::PrivateKey> key = std::nullopt) {
    rm = std::make_shared<rcmgr::ResourceManager>(rcmgr::ResourceManager::Options{std::move(limits), {trace}});
    HostOptions o;
    o.identity = std::move(key);
    o.listenAddrs = {*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
    o.resourceManager = rm;
    o.threads = 1;
    auto h = Host::create(std::move(o));
    // Throws because gtest's fatal assertions cannot be used in a constructor.
    if (!h) throw std::runtime_error(h.error().text());
    host = *h;
    host->setStreamHandler("/echo/1", echo);
    host->setStreamHandler("/echo/2", echo);
  }
  ~Node() { host->close(); }

  // Nothing reserved any more, and no peer or protocol scope left.
  bool idle() const {
    auto st = rm->stat();
    return st.system == ScopeStat{} && st.transient == ScopeStat{} && st.peers.empty() && st.protocols.empty();
  }
};

// Opens a stream and sees one byte echoed; false when the peer refuses it at any point.
std::shared_ptr<Stream> echoStream(Node& from, Node& to, const std::string& proto, std::optional<Error>* err = nullptr) {
  base::CancelScope scope(base::Context::background(), 10s);
  auto s = from.host->newStream(scope.ctx, to.host->id(), {proto});
  if (!s) {
    if (err) *err = s.error();
    return nullptr;
  }
  Bytes x = {'x'}, back(1);
  // The server may reset the stream after newStream has already returned here, for instance when
  // the protocol's limit is reached. Only the echoed byte proves that its handler is running.
  if (auto w = (*s)->write(scope.ctx, x); !w) {
    if (err) *err = w.error();
    return nullptr;
  }
  if (auto r = (*s)->readFull(scope.ctx, back); !r) {
    if (err) *err = r.error();
    return nullptr;
  }
  return *s;
}

void closeAll(std::initializer_list<Node*> nodes) {
  for (auto* n : nodes) {
    for (auto& c : n->host->connections()) c->close();
  }
}

TEST(HostResources, ConnectionAndStreamMoveFromTransientToPeerAndProtocol) {
  Node a, b;
  base::CancelScope scope(base::Context::background(), 10s);
  ASSERT_TRUE(a.host->connect(scope.ctx, b.host->id(), b.host->addrs()));
  // connect returns when the dialing side is done, while the listener may still be finishing its
  // upgrade, so the first look at b has to wait.
  ASSERT_TRUE(waitFor([&] { return b.rm->viewPeer(a.host->id()).stat.numConnsInbound == 1; }));
  // acceptLoop reserves a descriptor with each accepted socket; it is counted in the peer's scope
  // and again in the system's.
  EXPECT_EQ(b.rm->viewPeer(a.host->id()).stat.numFD, 1);
  EXPECT_EQ(b.rm->viewSystem().stat.numFD, 1);
  EXPECT_EQ(b.rm->viewTransient().stat, ScopeStat{});
  EXPECT_EQ(a.rm->viewPeer(b.host->id()).stat.numConnsOutbound, 1);
  // The connection's trip: counted in "transient" first, then in the peer's scope.
  EXPECT_EQ(b.trace->count("add_conn", "transient"), 1u);
  EXPECT_EQ(b.trace->count("remove_conn", "transient"), 1u);
  EXPECT_EQ(b.trace->count("add_conn", "peer:" + a.host->id().toBase58()), 1u);

  auto s = echoStream(a, b, "/echo/1");
  ASSERT_TRUE(s);
  ASSERT_TRUE(waitFor([&] { return b.rm->viewProtocol("/echo/1").stat.numStreamsInbound == 1; }));
  EXPECT_EQ(b.rm->viewPeer(a.host->id()).stat.numStreamsInbound, 1);
  EXPECT_EQ(b.rm->viewTransient().stat.numStreamsInbound, 0);
  EXPECT_EQ(a.rm->viewProtocol("/echo/1").stat.numStreamsOutbound, 1);
  EXPECT_EQ(b.trace->count("add_stream", "transient"), 1u);
  EXPECT_EQ(b.trace->count("remove_stream", "transient"), 1u);
  ASSERT_TRUE(s->scope());
  // The service is a label set on this end alone, so it is a's manager that counts the stream
  // under it.
  EXPECT_TRUE(s->scope()->setService("echo"));
  EXPECT_EQ(a.rm->viewService("echo").stat.numStreamsOutbound, 1);

  // Closed in both directions: the stream's scope goes; the connection's when it closes.
  ASSERT_TRUE(s->closeWrite(scope.ctx));
  Bytes rest(1);
  EXPECT_FALSE(s->read(scope.ctx, rest));
  EXPECT_TRUE(waitFor([&] { return a.rm->viewProtocol("/echo/1").stat == ScopeStat{}; }));
  EXPECT_TRUE(waitFor([&] { return b.rm->viewProtocol("/echo/1").stat == ScopeStat{}; }));
  EXPECT_EQ(a.rm->viewService("echo").stat, ScopeStat{});
  s.reset();
  closeAll({&a, &b});
  EXPECT_TRUE(waitFor([&] { return a.idle() && b.idle(); }));
}

TEST(HostResources, RefusesTheConnectionOverTheLimit) {
  auto key = crypto::PrivateKey::generateEd25519();
  ASSERT_TRUE(key);
  // One row names a limit on the server and the scope expected to refuse; the loop makes admitted
  // + 1 dials, so the last is the one over the limit.
  struct Case {
    std::string name;
    std::function<void(LimitConfig&)> limit;
    bool sameClient;   // every client dials with one identity
    int pendingRaw;    // raw sockets that never handshake, held open first
    std::string scope; // the refusing scope ("peer" for the clients' peer)
    int admitted;      // connections the server keeps
  };
  // In "transient" two raw sockets fill both places without ever handshaking, so even the first
  // client is refused and none is admitted. In "peer" the shared identity makes the second dial
  // count against the same peer, whose limit is 1. In "descriptors" each accepted socket costs one
  // descriptor, so a limit of 1 refuses the second.
  const std::vector<Case> cases = {
      {"system", [](LimitConfig& l) { l.system.connsInbound = 2; }, false, 0, "system", 2},
      {"transient", [](LimitConfig& l) { l.transient.connsInbound = 2; }, false, 2, "transient", 0},
      {"peer", [](LimitConfig& l) { l.peerDefault.connsInbound = 1; }, true, 0, "peer", 1},
      {"descriptors", [](LimitConfig& l) { l.system.fd = 1; }, false, 0, "system", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LimitConfig limits = rcmgr::infiniteLimits();
    c.limit(limits);
    Node server(limits);
    base::CancelScope scope(base::Context::background(), 10s);
    asio::io_context rawIo;
    std::vector<asio::ip::tcp::socket> raw;
    auto ep = *mf::net::toTcpEndpoint(server.host->listenAddrs()[0]);
    for (int i = 0; i < c.pendingRaw; i++) {
      raw.emplace_back(rawIo);
      raw.back().connect(ep);
    }
    if (c.pendingRaw) {
      // Both raw sockets must be counted before a client dials, or the client could take one of
      // the two places.
      ASSERT_TRUE(waitFor([&] { return server.rm->viewTransient().stat.numConnsInbound == c.pendingRaw; }));
    }

    std::vector<std::unique_ptr<Node>> clients;
    const int tries = std::max(c.admitted, 0) + 1;
    for (int i = 0; i < tries; i++) {
      clients.push_back(std::make_unique<Node>(rcmgr::infiniteLimits(), c.sameClient ? std::optional(*key) : std::nullopt));
      auto r = clients.back()->host->connect(scope.ctx, server.host->id(), server.host->addrs());
      // The result of the last dial is not checked. A peer limit is hit only after the secure
      // handshake, when the client may already think itself connected, so the refusal is looked
      // for in the server's trace and the client's table.
      if (i < c.admitted) {
        ASSERT_TRUE(r) << i << ": " << r.error().text();
      }
    }
    std::string blocked = c.scope == "peer" ? "peer:" + clients[0]->host->id().toBase58() : c.scope;
    EXPECT_TRUE(waitFor([&] { return server.trace->count("block_add_conn", blocked) == 1; }))
        << "blocked in: " << ::testing::PrintToString(server.trace->scopesOf("block_add_conn"));
    // The refused client ends up without a connection; the admitted ones keep theirs.
    EXPECT_TRUE(waitFor([&] { return clients.back()->host->connections().empty(); }));
    EXPECT_TRUE(waitFor([&] { return server.host->connections().size() == size_t(c.admitted); }));
    for (int i = 0; i < c.admitted; i++) EXPECT_EQ(clients[i]->host->connections().size(), 1u) << i;

    // Closing the raw sockets ends their pending handshakes; otherwise they would keep their
    // transient places until the handshake timeout.
    for (auto& s : raw) s.close();
    for (auto& n : clients) closeAll({n.get()});
    closeAll({&server});
    EXPECT_TRUE(waitFor([&] { return server.idle(); })) << "system fd " << server.rm->viewSystem().stat.numFD;
    for (auto& n : clients) EXPECT_TRUE(waitFor([&] { return n->idle(); }));
  }
}

TEST(HostResources, RefusesTheStreamOverTheLimit) {
  // Exactly one of the two limit functions is set in each row; the other manager stays unlimited.
  struct Case {
    std::string name;
    std::function<void(LimitConfig&)> serverLimit, clientLimit;
    std::string blockedScope;  // "peer" for the client's peer scope on the server
    bool clientRefuses;        // the client's own manager refuses the outbound stream
    bool otherProtocolOpens;   // a stream on "/echo/2" still opens at the limit
  };
  // Each limit is 2, so the third stream goes over it. A peer, system or address limit counts the
  // streams of all protocols together and refuses "/echo/2" as well; a protocol limit counts each
  // protocol alone, so "/echo/2" still has room. The "per protocol" row starts from unlimited() to
  // leave streamsInbound as its one bound.
  const std::vector<Case> cases = {
      {"per peer", [](LimitConfig& l) { l.peerDefault.streamsInbound = 2; }, nullptr, "peer", false, false},
      {"per protocol", [](LimitConfig& l) { l.protocol["/echo/1"] = rcmgr::BaseLimit::unlimited(); l.protocol["/echo/1"].streamsInbound = 2; },
       nullptr, "protocol:/echo/1", false, true},
      {"protocol default", [](LimitConfig& l) { l.protocolDefault.streams = 2; }, nullptr, "protocol:/echo/1", false, true},
      {"system inbound", [](LimitConfig& l) { l.system.streamsInbound = 2; }, nullptr, "system", false, false},
      {"per source address", [](LimitConfig& l) { l.address.streamsInbound = 2; }, nullptr, "address:127.0.0.1", false, false},
      {"outbound", nullptr, [](LimitConfig& l) { l.system.streamsOutbound = 2; }, "system", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LimitConfig sl = rcmgr::infiniteLimits(), cl = rcmgr::infiniteLimits();
    if (c.serverLimit) c.serverLimit(sl);
    if (c.clientLimit) c.clientLimit(cl);
    Node server(sl), client(cl);
    base::CancelScope scope(base::Context::background(), 10s);
    ASSERT_TRUE(client.host->connect(scope.ctx, server.host->id(), server.host->addrs()));

    std::vector<std::shared_ptr<Stream>> held;
    for (int i = 0; i < 2; i++) {
      std::optional<Error> err;
      auto s = echoStream(client, server, "/echo/1", &err);
      ASSERT_TRUE(s) << i << ": " << (err ? err->text() : "");
      held.push_back(s);
    }
    std::optional<Error> err;
    EXPECT_FALSE(echoStream(client, server, "/echo/1", &err));
    // A refusal by the client's own manager comes back as an error with its cause. One by the
    // server arrives as a reset, which does not say why, so only the trace below is checked for
    // it.
    if (c.clientRefuses) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err->is(rcmgr::ErrResourceLimitExceeded)) << err->text();
    }
    Node& refusing = c.clientRefuses ? client : server;
    std::string blocked = c.blockedScope == "peer" ? "peer:" + client.host->id().toBase58() : c.blockedScope;
    // Has to come before the "/echo/2" attempt: where that is refused too, the same scope records
    // a second event and the count would no longer be 1.
    EXPECT_TRUE(waitFor([&] { return refusing.trace->count("block_add_stream", blocked) == 1; }))
        << "blocked in: " << ::testing::PrintToString(refusing.trace->scopesOf("block_add_stream"));
    auto other = echoStream(client, server, "/echo/2");
    EXPECT_EQ(other != nullptr, c.otherProtocolOpens);
    // The refused streams gave their reservations back at once; the held ones still count.
    int open = 2 + (other ? 1 : 0);
    EXPECT_TRUE(waitFor([&] { return server.rm->viewSystem().stat.numStreamsInbound == open; }))
        << server.rm->viewSystem().stat.numStreamsInbound;
    EXPECT_EQ(server.rm->viewTransient().stat, ScopeStat{});
    EXPECT_TRUE(waitFor([&] { return client.rm->viewSystem().stat.numStreamsOutbound == open; }))
        << client.rm->viewSystem().stat.numStreamsOutbound;
    // The connection survives a refused stream.
    EXPECT_EQ(server.host->connections().size(), 1u);

    // A reset ends both directions at once, without waiting for the echo handler to close its
    // side.
    for (auto& s : held) s->reset();
    if (other) other->reset();
    held.clear();
    other.reset();
    EXPECT_TRUE(waitFor([&] { return server.rm->viewSystem().stat.numStreamsInbound == 0; }));
    closeAll({&client, &server});
    EXPECT_TRUE(waitFor([&] { return server.idle() && client.idle(); }));
  }
}

// A handler that waits for a stream's first bytes (firstBytes) goes on only with the streams that
// sent some; one that sends nothing is reset at the deadline, one that ends empty at once.
TEST(HostResources, HandlersGoOnOnlyWithStreamsThatSentTheirFirstBytes) {
  Node server, client;
  auto began = std::make_shared<std::atomic<int>>(0);
  auto gaveUp = std::make_shared<std::atomic<int>>(0);
  // echo starts only after firstBytes returns, yet the talking client still gets its first byte
  // back, so firstBytes must leave what it saw readable.
  server.host->setStreamHandler("/wait/1", [began, gaveUp](std::shared_ptr<Stream> s) -> Task<void> {
    if (!co_await firstBytes(*s, 500ms)) {
      (*gaveUp)++;
      co_return;
    }
    (*began)++;
    co_await echo(s);
  });
  base::CancelScope scope(base::Context::background(), 10s);
  ASSERT_TRUE(client.host->connect(scope.ctx, server.host->id(), server.host->addrs()));
  auto open = [&] { return client.host->newStream(scope.ctx, server.host->id(), {"/wait/1"}).value(); };
  auto silent = open(), empty = open(), talking = open();
  // Ends without data, which together with the silent stream's 500 ms deadline makes the two given
  // up below.
  ASSERT_TRUE(empty->closeWrite(scope.ctx));
  Bytes x = {'x'}, back(1);
  ASSERT_TRUE(talking->write(scope.ctx, x));
  ASSERT_TRUE(talking->readFull(scope.ctx, back)) << "the stream that wrote was served";
  EXPECT_TRUE(waitFor([&] { return gaveUp->load() == 2; })) << "gave up on " << gaveUp->load();
  EXPECT_EQ(began->load(), 1);
  EXPECT_FALSE(silent->read(scope.ctx, back)) << "the silent stream was not reset";
  talking->reset();
  closeAll({&client, &server});
}

TEST(HostResources, HostClosedWithOpenStreamsLeavesNothingReserved) {
  std::shared_ptr<rcmgr::ResourceManager> rmA, rmB;
  {
    Node a, b;
    rmA = a.rm;
    rmB = b.rm;
    base::CancelScope scope(base::Context::background(), 10s);
    ASSERT_TRUE(a.host->connect(scope.ctx, b.host->id(), b.host->addrs()));
    std::vector<std::shared_ptr<Stream>> held;
    for (int i = 0; i < 3; i++) {
      // i = 0, 1, 2 gives "/echo/2", "/echo/1", "/echo/2", so two protocol scopes are in use at
      // closing.
      auto s = echoStream(a, b, i % 2 ? "/echo/1" : "/echo/2");
      ASSERT_TRUE(s);
      held.push_back(s);
    }
    // There is no waitFor after these calls: close() must have released everything by the time it
    // returns. The Node destructors call it a second time, so it has to bear being repeated.
    a.host->close();
    b.host->close();
    // Closed: nothing is left reserved even while the streams are still held.
    EXPECT_TRUE(a.idle());
    EXPECT_TRUE(b.idle());
    EXPECT_TRUE(a.host->connections().empty());
    held.clear();
  }
  auto idle = [](const rcmgr::ResourceManager& rm) {
    auto st = rm.stat();
    return st.system == ScopeStat{} && st.transient == ScopeStat{} && st.peers.empty() && st.protocols.empty();
  };
  EXPECT_TRUE(idle(*rmA));
  EXPECT_TRUE(idle(*rmB));
}

}  // namespace
}  // namespace p2p
