// Resource watchers: trace events pushed by a real resource manager under our hosts on loopback
// (streams and connections opened and closed), events handed in directly for the cases a host
// does not produce at will, the pull from a manager's statistics and limits, the upload-stream
// count, the JSON status line, and the two report loops driven by a manual clock.
#include "src/contentnode/shared/resource_watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "lib/base/clock.h"
#include "lib/libp2p/host/host.h"
#include "src/contentnode/shared/state.h"
#include "src/contentnode/shared/test_support.h"

namespace tolm::p2p::shared {
namespace {

using namespace std::chrono_literals;
using ::p2p::rcmgr::BaseLimit;
using ::p2p::rcmgr::LimitConfig;
using ::p2p::rcmgr::TraceEvt;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::LogCapture;
using testing::waitFor;

// A std::string rather than the header's string_view, because the tests concatenate it with scope
// prefixes and use it as a map key with operator[].
const std::string kUpload(kTolmnetUploadProtocol);

// ---- reading a watcher's tables (under its read lock)

std::optional<int64_t> plainAt(ResourceWatcher& w, StatsTable ResourceWatcher::*table, std::string_view section,
                               std::string_view counter) {
  // Takes the read lock itself, so it must not be called while the test holds the watcher's write
  // lock. The counter is returned by value, so nothing refers to the table once the lock is gone.
  std::shared_lock l(w);
  const auto& t = w.*table;
  auto s = t.find(section);
  if (s == t.end()) return std::nullopt;
  auto c = s->second.find(counter);
  if (c == s->second.end()) return std::nullopt;
  return c->second;
}

// An empty key selects a limits section (plain Counters); any other key selects a section keyed by
// peer or protocol id. A section holding the other alternative makes get_if return null, so a
// wrong shape reads as nullopt, just like a missing section, key or counter, and does not throw.
std::optional<int64_t> keyedAt(ResourceWatcher& w, KeyedStatsTable ResourceWatcher::*table, std::string_view section,
                               std::string_view key, std::string_view counter) {
  std::shared_lock l(w);
  const auto& t = w.*table;
  auto s = t.find(section);
  if (s == t.end()) return std::nullopt;
  const Counters* c = nullptr;
  if (key.empty()) {
    c = std::get_if<Counters>(&s->second);
  } else if (const auto* byKey = std::get_if<CountersByKey>(&s->second)) {
    auto e = byKey->find(key);
    if (e != byKey->end()) c = &e->second;
  }
  if (!c) return std::nullopt;
  auto v = c->find(counter);
  if (v == c->end()) return std::nullopt;
  return v->second;
}

// Takes the read lock that toJson leaves to its caller. Since the tables are ordered maps, equal
// contents give equal text, which lets tests compare whole watchers before and after a step. An
// encoding failure comes back as "error: ..." and so differs from a JSON snapshot.
std::string jsonOf(ResourceWatcher& w) {
  std::shared_lock l(w);
  auto j = w.toJson();
  return j ? *j : "error: " + j.error().text();
}

// Fills in just the type and the scope name. Each test then sets the deltas, totals or limit that
// its case turns on, and the rest keep their defaults.
TraceEvt event(std::string type, std::string scope) {
  TraceEvt e;
  e.type = std::move(type);
  e.name = std::move(scope);
  return e;
}

// ---- hosts on loopback

LimitConfig testLimits() {
  // Starts from no limits and then sets neighbouring fields to different numbers (100 and 101, 200
  // and 201, 16 and 17), so that a mix-up of inbound and outbound shows up in the expected values.
  // What is not set here stays unlimited, which the pull tests rely on.
  LimitConfig l = ::p2p::rcmgr::infiniteLimits();
  l.system.connsInbound = 100;
  l.system.connsOutbound = 101;
  l.system.streamsInbound = 200;
  l.system.streamsOutbound = 201;
  l.system.memory = 1 << 30;
  l.system.fd = 300;
  l.transient.connsInbound = 10;
  l.peerDefault.connsInbound = 7;
  l.peerDefault.streamsOutbound = 70;
  // Copied from the protocol default so that the fields not overridden stay unlimited: the upload
  // protocol ends up with 16 streams out and 17 in, but no bound on connections or descriptors.
  BaseLimit upload = l.protocolDefault;
  upload.streamsOutbound = 16;
  upload.streamsInbound = 17;
  l.protocol[kUpload] = upload;
  return l;
}

// Reads to the end, then ends its side.
::p2p::Task<void> drain(std::shared_ptr<::p2p::Stream> s) {
  ::p2p::Bytes buf(1024);
  // End of stream and a read error leave the loop by the same exit. The handler takes its
  // shared_ptr by value, so the coroutine keeps the stream alive while it is suspended in a read.
  for (;;) {
    auto n = co_await s->readSome(buf);
    if (!n) break;
  }
  // This answer is what finish waits for on the opening side; without it, finish would sit in its
  // read until its scope runs out.
  co_await s->closeWrite();
}

// One host with a resource manager of its own. The test keeps a handle to the manager so that it
// can read its statistics directly, or pull from it, and compare them with what a watcher holds.
struct Node {
  std::shared_ptr<::p2p::rcmgr::ResourceManager> rm;
  std::shared_ptr<::p2p::Host> host;

  // Reporters go in with the manager's options, not afterwards, so they also receive the events
  // sent while the manager is being made, such as those carrying the system and transient limits.
  explicit Node(std::vector<std::shared_ptr<::p2p::rcmgr::TraceReporter>> reporters = {}, LimitConfig limits = testLimits()) {
    rm = std::make_shared<::p2p::rcmgr::ResourceManager>(
        ::p2p::rcmgr::ResourceManager::Options{std::move(limits), std::move(reporters)});
    ::p2p::HostOptions o;
    // Port 0 lets the system choose a free port, so several nodes can run side by side. The port
    // really bound is learnt from host->addrs(), which connect uses.
    o.listenAddrs = {*mf::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
    o.resourceManager = rm;
    o.threads = 1;
    auto h = ::p2p::Host::create(std::move(o));
    // Throws because gtest's ASSERT macros cannot be used in a constructor; gtest reports the
    // exception as a failure of the running test.
    if (!h) throw std::runtime_error(h.error().text());
    host = *h;
    // Each node registers the handler, so either one can be the side that accepts an upload
    // stream.
    host->setStreamHandler(kUpload, drain);
  }
  ~Node() { host->close(); }
  std::string id() const { return host->id().toBase58(); }
  void connect(Node& to) {
    // The ten-second bound turns a connection that never completes into an exception instead of a
    // hang.
    base::CancelScope scope(base::Context::background(), 10s);
    auto r = host->connect(scope.ctx, to.host->id(), to.host->addrs());
    if (!r) throw std::runtime_error(r.error().text());
  }
  // Returns once the opening side has its stream. The other node may count it later, so checks on
  // the accepting side go through waitFor.
  std::shared_ptr<::p2p::Stream> open(Node& to) {
    base::CancelScope scope(base::Context::background(), 10s);
    auto s = host->newStream(scope.ctx, to.host->id(), {kUpload});
    if (!s) throw std::runtime_error(s.error().text());
    return *s;
  }
  // True when the system usage equals a default ScopeStat and the manager lists no peer and no
  // protocol scope. It asks the manager, not a watcher, whose keyed entries outlive their scopes.
  bool idle() const {
    auto st = rm->stat();
    return st.system == ::p2p::rcmgr::ScopeStat{} && st.peers.empty() && st.protocols.empty();
  }
};

// Ends both directions of a stream: our side, then the peer's, as the drain handler answers.
void finish(const std::shared_ptr<::p2p::Stream>& s) {
  base::CancelScope scope(base::Context::background(), 10s);
  // ASSERT leaves only this function, not the calling test, and works here because the function
  // returns void.
  ASSERT_TRUE(s->closeWrite(scope.ctx));
  ::p2p::Bytes rest(1);
  // The drain handler never sends data, so the read has to fail, and it does so when the peer has
  // closed its side. A byte arriving here would make the read succeed and be reported.
  EXPECT_FALSE(s->read(scope.ctx, rest));
}

// The process-wide clock for one test.
struct ClockGuard {
  // Does not own the clock. Declare the guard after the clock, so that the clock is uninstalled
  // before it is destroyed, and join the threads that sleep on it before the guard goes out of
  // scope.
  explicit ClockGuard(base::Clock* c) { base::setClockForTesting(c); }
  ~ClockGuard() { base::setClockForTesting(nullptr); }
};

// ---------------------------------------------------------------------------------------------

TEST(ResourceWatcher, NewWatcherHoldsZerosEmptyMapsAndZeroLimits) {
  auto w = NewResourceWatcher();
  const std::string limits =
      R"({"MaxConnsInbound":0,"MaxConnsOutbound":0,"MaxFDs":0,"MaxMemory":0,"MaxStreamsInbound":0,"MaxStreamsOutbound":0})";
  // Keys come out in map order. "stream-stats" sorts before "system-limits" and
  // "transient-limits", so in these two tables the usage text comes first and the limits are
  // appended.
  const std::string usage =
      R"("conn-stats":{"NumConnsInbound":0,"NumConnsOutbound":0,"NumFDs":0},"memory-stats":{"CurrMemory":0},)"
      R"("stream-stats":{"NumStreamsInbound":0,"NumStreamsOutbound":0})";
  // Stops before "stream-stats" because "peer-limits" and "protocol-limits" sort between it and
  // "memory-stats"; the expected text puts the limits in that gap.
  const std::string keyed = R"("conn-stats":{},"memory-stats":{},)";
  EXPECT_EQ(jsonOf(w), R"({"SystemStats":{)" + usage + R"(,"system-limits":)" + limits + R"(},"TransientStats":{)" +
                           usage + R"(,"transient-limits":)" + limits + R"(},"PeerStats":{)" + keyed +
                           R"("peer-limits":)" + limits + R"(,"stream-stats":{}},"ProtocolStats":{)" + keyed +
                           R"("protocol-limits":)" + limits + R"(,"stream-stats":{}}})");
}

// The cases run in order against one watcher and build on each other: the memory event without a
// delta still expects the 8192 stored by the case before it, and the peer connection case expects
// the 3 streams stored earlier. Reordering or removing a case can break later ones.
TEST(ResourceWatcher, EventsStoreTheScopesTotalsForTheFiguresThatChanged) {
  const std::string peer = "peer:QmPeer";
  struct Case {
    std::string name;
    TraceEvt evt;
    // Where to look and what to find: table ("system", "transient", "peer", "protocol"),
    // section, key (peer or protocol id; "" for plain sections), counter, value.
    std::vector<std::tuple<std::string, std::string_view, std::string, std::string_view, int64_t>> want;
  };
  std::vector<Case> cases;
  {
    auto e = event("add_conn", "system");
    // deltaIn stores connsIn (5) and delta stores fd (9). deltaOut is left at 0, so the 3 in
    // connsOut must not reach the table and the outbound count stays 0.
    e.deltaIn = 1, e.delta = 1, e.connsIn = 5, e.connsOut = 3, e.fd = 9;
    cases.push_back({"system connection in", e,
                     {{"system", kConnStats, "", kNumConnsInbound, 5},
                      {"system", kConnStats, "", kNumFDs, 9},
                      {"system", kConnStats, "", kNumConnsOutbound, 0}}});
  }
  {
    auto e = event("remove_conn", "transient");
    // The stored figure is the total after the event, not a running sum: outbound becomes 2, not 0
    // - 1. The 4 and the 6 have no delta of their own and are ignored.
    e.deltaOut = -1, e.connsIn = 4, e.connsOut = 2, e.fd = 6;  // no descriptor moved
    cases.push_back({"transient connection out, no fd", e,
                     {{"transient", kConnStats, "", kNumConnsOutbound, 2},
                      {"transient", kConnStats, "", kNumConnsInbound, 0},
                      {"transient", kConnStats, "", kNumFDs, 0}}});
  }
  {
    auto e = event("add_stream", peer);
    // The new peer's entry is made with both directions present: outbound takes the total 3, while
    // inbound reads 0 and not "absent", even though the event says 4.
    e.deltaOut = 1, e.streamsIn = 4, e.streamsOut = 3;
    cases.push_back({"first stream of a new peer", e,
                     {{"peer", kStreamStats, "QmPeer", kNumStreamsOutbound, 3},
                      {"peer", kStreamStats, "QmPeer", kNumStreamsInbound, 0}}});
  }
  {
    auto e = event("remove_stream", "protocol:/x/1.0.0");
    // A removal can be the first event seen for a protocol and still makes its entry. The key is
    // the scope name without "protocol:", here "/x/1.0.0".
    e.deltaIn = -1, e.streamsIn = 2, e.streamsOut = 8;
    cases.push_back({"protocol stream", e,
                     {{"protocol", kStreamStats, "/x/1.0.0", kNumStreamsInbound, 2},
                      {"protocol", kStreamStats, "/x/1.0.0", kNumStreamsOutbound, 0}}});
  }
  {
    auto e = event("reserve_memory", peer);
    // delta is the size of the change and memory the total after it, so 8192 is stored and not
    // 4096.
    e.delta = 4096, e.memory = 8192;
    cases.push_back({"peer memory", e, {{"peer", kMemoryStats, "QmPeer", kCurrMemory, 8192}}});
    auto zero = event("release_memory", peer);
    zero.memory = 1;  // delta 0: nothing stored
    cases.push_back({"memory without delta", zero, {{"peer", kMemoryStats, "QmPeer", kCurrMemory, 8192}}});
  }
  {
    auto e = event("add_conn", peer);
    // The last expectation below looks at another section: a connection event must leave the same
    // peer's stream counts as they were.
    e.deltaIn = 1, e.delta = 1, e.connsIn = 1, e.fd = 1;
    cases.push_back({"peer connection", e,
                     {{"peer", kConnStats, "QmPeer", kNumConnsInbound, 1}, {"peer", kConnStats, "QmPeer", kNumFDs, 1},
                      {"peer", kStreamStats, "QmPeer", kNumStreamsOutbound, 3}}});
  }
  {
    auto e = event("create_scope", "peer:QmOther");
    // Eight different numbers, so a swapped field cannot pass. The combined figures, streams (1)
    // and conns (4), have no counter in a limits section and are not looked for.
    e.limit = BaseLimit{.streams = 1, .streamsInbound = 2, .streamsOutbound = 3, .conns = 4, .connsInbound = 5,
                        .connsOutbound = 6, .fd = 7, .memory = 8};
    cases.push_back({"peer scope limit", e,
                     {{"peer", kPeerLimits, "", kMaxConnsInbound, 5},
                      {"peer", kPeerLimits, "", kMaxConnsOutbound, 6},
                      {"peer", kPeerLimits, "", kMaxStreamsInbound, 2},
                      {"peer", kPeerLimits, "", kMaxStreamsOutbound, 3},
                      {"peer", kPeerLimits, "", kMaxMemory, 8},
                      {"peer", kPeerLimits, "", kMaxFDs, 7}}});
    auto sys = event("start", "system");
    sys.limit = BaseLimit::unlimited();
    cases.push_back({"system limit", sys, {{"system", kSystemLimits, "", kMaxFDs, ::p2p::rcmgr::kUnlimited}}});
    // Together with "create_scope" and "start" above, this shows that a limit is taken from scope
    // events of different types, even from the one that ends the scope.
    auto proto = event("destroy_scope", "protocol:/x/1.0.0");
    proto.limit = BaseLimit{.streamsOutbound = 11};
    cases.push_back({"protocol limit", proto, {{"protocol", kProtocolLimits, "", kMaxStreamsOutbound, 11}}});
  }

  auto w = NewResourceWatcher();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.ConsumeEvent(c.evt);
    for (const auto& [table, section, key, counter, value] : c.want) {
      SCOPED_TRACE(table + " " + std::string(section) + " " + key + " " + std::string(counter));
      std::optional<int64_t> got;
      if (table == "system") got = plainAt(w, &ResourceWatcher::SystemStats, section, counter);
      if (table == "transient") got = plainAt(w, &ResourceWatcher::TransientStats, section, counter);
      if (table == "peer") got = keyedAt(w, &ResourceWatcher::PeerStats, section, key, counter);
      if (table == "protocol") got = keyedAt(w, &ResourceWatcher::ProtocolStats, section, key, counter);
      // Compares an optional with a number, so nullopt never matches: an expected 0 means that the
      // counter exists and is 0, not that it is missing.
      EXPECT_EQ(got, value);
    }
  }
  // Scope events do not make per-peer entries.
  EXPECT_EQ(keyedAt(w, &ResourceWatcher::PeerStats, kConnStats, "QmOther", kNumConnsInbound), std::nullopt);
}

TEST(ResourceWatcher, EventsOfOtherScopesAndKindsChangeNothing) {
  auto w = NewResourceWatcher();
  // Comparing the whole JSON text also catches an entry made for an ignored scope, which a check
  // of single counters would miss.
  const std::string before = jsonOf(w);
  // Several names begin with "peer:" or "protocol:", so the prefix alone does not decide whether a
  // scope is counted. Nor does a dot: "protocol:/x/1.0.0" is counted although its id has dots,
  // while the same name followed by ".peer:QmPeer" is not.
  const char* scopes[] = {"protocol:/x/1.0.0.peer:QmPeer", "peer:QmPeer.span-1", "protocol:/x.span-2",
                          "service:identify", "service:identify.peer:QmPeer", "conn-3", "stream-7", "conn-3.span-1"};
  for (const char* scope : scopes) {
    for (const char* type : {"add_conn", "add_stream", "reserve_memory", "create_scope"}) {
      SCOPED_TRACE(std::string(type) + " on " + scope);
      auto e = event(type, scope);
      // Every delta is non-zero and a limit is set, so each of the four types would have something
      // to store if the scope were accepted.
      e.delta = e.deltaIn = e.deltaOut = 1;
      e.connsIn = e.connsOut = e.streamsIn = e.streamsOut = e.fd = e.memory = 42;
      e.limit = BaseLimit::unlimited();
      w.ConsumeEvent(e);
      EXPECT_EQ(jsonOf(w), before);
    }
  }
  // An unknown type, and the manager's start event (whose limit is the whole configuration).
  auto other = event("something_else", "system");
  // A counted scope with a non-zero delta: the unknown type is the one thing that keeps the 5 out
  // of the table.
  other.delta = other.deltaIn = 1, other.connsIn = 5;
  w.ConsumeEvent(other);
  auto start = event("start", "");
  start.configLimit = std::make_shared<const LimitConfig>(::p2p::rcmgr::infiniteLimits());
  w.ConsumeEvent(start);
  EXPECT_EQ(jsonOf(w), before);
}

TEST(ResourceWatcher, BlockedEventsWarnAndCountNothing) {
  LogCapture log;
  auto w = NewResourceWatcher();
  const std::string before = jsonOf(w);
  const std::pair<const char*, const char*> cases[] = {
      {"block_add_conn", "connection"}, {"block_add_stream", "stream"}, {"block_reserve_memory", "memory"}};
  for (auto [type, what] : cases) {
    SCOPED_TRACE(type);
    auto e = event(type, "peer:QmPeer");
    // Deltas and totals are set as for a successful event, so the blocked type is what keeps them
    // from being counted.
    e.delta = e.deltaIn = 1, e.connsIn = e.streamsIn = e.memory = 5;
    w.ConsumeEvent(e);
    EXPECT_THAT(log.text(), HasSubstr("WARN\tagent:p2p/shared\t"));
    // The log gathers lines over all rounds, but each line names its own kind, so each count is 1.
    // The "ControlPlane" prefix is part of the message even for this local watcher.
    EXPECT_EQ(log.count(std::string("ControlPlane ResourceManager blocked new resource creation, type:") + what +
                        " , scope:peer:QmPeer \n"),
              1);
  }
  EXPECT_EQ(jsonOf(w), before);
}

TEST(ResourceWatcher, CopiesShareTheLockButNotTheTables) {
  auto w = NewResourceWatcher();
  ResourceWatcher copy = w;
  w.Lock();
  EXPECT_FALSE(copy.TryRLock());
  EXPECT_FALSE(copy.TryLock());
  w.Unlock();
  ASSERT_TRUE(copy.TryRLock());
  EXPECT_TRUE(w.TryRLock());  // readers share
  EXPECT_FALSE(w.TryLock());
  w.RUnlock();
  copy.RUnlock();

  auto reader = copy.RLocker();
  reader.Lock();
  EXPECT_FALSE(w.TryLock());
  EXPECT_TRUE(w.TryRLock());
  w.RUnlock();
  reader.Unlock();
  EXPECT_TRUE(w.TryLock());
  w.Unlock();

  // A fresh watcher has a lock of its own.
  auto other = NewResourceWatcher();
  w.Lock();
  EXPECT_TRUE(other.TryLock());
  other.Unlock();
  w.Unlock();

  // ConsumeEvent takes the shared lock itself, so every lock taken above must have been released
  // by now, or this call would block. The event reaches only the copy: its table goes to 3 while
  // the original stays at 0.
  auto e = event("add_conn", "system");
  e.deltaIn = 1, e.connsIn = 3;
  copy.ConsumeEvent(e);
  EXPECT_EQ(plainAt(copy, &ResourceWatcher::SystemStats, kConnStats, kNumConnsInbound), 3);
  EXPECT_EQ(plainAt(w, &ResourceWatcher::SystemStats, kConnStats, kNumConnsInbound), 0);
}

TEST(ResourceWatcher, UploadStreamCountAndItsErrors) {
  auto w = NewResourceWatcher();
  auto r = w.RetrieveTolmnetUploadOutboundStreams();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "RetrieveTolmnetUploadOutboundStreams: cannot access to /tolmnet/upload/1.0.0");

  auto e = event("add_stream", "protocol:" + kUpload);
  // Only the outbound total counts: the result is 2, not the 9 inbound or their sum.
  e.deltaOut = 1, e.streamsOut = 2, e.streamsIn = 9;
  w.ConsumeEvent(e);
  EXPECT_EQ(w.RetrieveTolmnetUploadOutboundStreams(), 2);

  w.Lock();
  // Writes to the tables directly, hence the explicit write lock, which must be released before
  // the call below takes the read lock. operator[] needs a std::string key, as only lookups such
  // as find accept a string_view. std::get throws if the section is not keyed.
  std::get<CountersByKey>(w.ProtocolStats[std::string(kStreamStats)])[kUpload].erase(std::string(kNumStreamsOutbound));
  w.Unlock();
  r = w.RetrieveTolmnetUploadOutboundStreams();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "RetrieveTolmnetUploadOutboundStreams: cannot access to NumStreamsOutbound");

  // The first pass gives the section the wrong alternative (plain Counters), the second removes
  // it. Both must end in the same casting error.
  for (bool erase : {false, true}) {
    w.Lock();
    if (erase) {
      w.ProtocolStats.erase(std::string(kStreamStats));
    } else {
      w.ProtocolStats[std::string(kStreamStats)] = Counters{};
    }
    w.Unlock();
    r = w.RetrieveTolmnetUploadOutboundStreams();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "RetrieveTolmnetUploadOutboundStreams: casting fail on r.ProtocolStats[stream-stats]");
  }
}

TEST(ResourceWatcher, StatusLineAndTheEncodingFailure) {
  LogCapture log;
  auto w = NewResourceWatcher();
  w.ReportResourceStats("RequestTolmAgentMetrics Fail ControlPlane");
  EXPECT_EQ(log.count("DEBUG\tagent:p2p/shared"), 1);
  EXPECT_EQ(log.count("RequestTolmAgentMetrics Fail ControlPlane ResourceManager status: " + jsonOf(w) + "\n"), 1);

  w.Lock();
  // The byte 0xff never occurs in valid UTF-8, so this one key makes the whole watcher impossible
  // to encode.
  std::get<CountersByKey>(w.ProtocolStats[std::string(kStreamStats)])["/bad\xff"] = Counters{};
  w.Unlock();
  w.ReportResourceStats("ControlPlane");
  EXPECT_EQ(log.count("cannot marshal ResourceWatcher: "), 1);
  // The newline straight after "status: " matters: the first report also contains "ControlPlane
  // ResourceManager status: ", but there JSON follows, so only the failed report matches.
  EXPECT_EQ(log.count("ControlPlane ResourceManager status: \n"), 1);
}

TEST(ResourceWatcher, ControlPlaneWatcherFollowsAHostsStreamsAndConnections) {
  // The control-plane watcher outlives a single test and never drops keyed entries. The check
  // below that no upload stream has been seen yet depends on this reset.
  resetForTesting();
  auto serverWatcher = std::make_shared<ResourceWatcher>();
  Node client({ControlPlaneTraceReporter()}), server({serverWatcher});
  ResourceWatcher& w = ControlPlaneResourceWatcher;
  // The manager's scopes report their limits when they are made.
  EXPECT_EQ(plainAt(w, &ResourceWatcher::SystemStats, kSystemLimits, kMaxConnsOutbound), 101);
  EXPECT_EQ(plainAt(w, &ResourceWatcher::SystemStats, kSystemLimits, kMaxStreamsOutbound), 201);
  EXPECT_EQ(plainAt(w, &ResourceWatcher::SystemStats, kSystemLimits, kMaxMemory), 1 << 30);
  EXPECT_EQ(plainAt(w, &ResourceWatcher::SystemStats, kSystemLimits, kMaxFDs), 300);
  EXPECT_EQ(plainAt(w, &ResourceWatcher::TransientStats, kTransientLimits, kMaxConnsInbound), 10);
  EXPECT_FALSE(w.RetrieveTolmnetUploadOutboundStreams());

  client.connect(server);
  const std::string sid = server.id(), cid = client.id();
  // Waits for the peer's count and then reads the other figures at once: the descriptor count
  // belongs to the same connection, and the system scope is expected to have been charged by then.
  EXPECT_TRUE(waitFor([&] { return keyedAt(w, &ResourceWatcher::PeerStats, kConnStats, sid, kNumConnsOutbound) == 1; }));
  EXPECT_EQ(keyedAt(w, &ResourceWatcher::PeerStats, kConnStats, sid, kNumFDs), 1);
  EXPECT_EQ(plainAt(w, &ResourceWatcher::SystemStats, kConnStats, kNumConnsOutbound), 1);
  EXPECT_EQ(plainAt(w, &ResourceWatcher::SystemStats, kConnStats, kNumFDs), 1);
  EXPECT_EQ(keyedAt(w, &ResourceWatcher::PeerStats, kPeerLimits, "", kMaxConnsInbound), 7);

  auto s1 = client.open(server);
  auto s2 = client.open(server);
  EXPECT_TRUE(waitFor([&] { return w.RetrieveTolmnetUploadOutboundStreams() == 2; }));
  // 16 comes from the upload protocol's own entry in testLimits, not from the protocol default,
  // which is unlimited.
  EXPECT_EQ(keyedAt(w, &ResourceWatcher::ProtocolStats, kProtocolLimits, "", kMaxStreamsOutbound), 16);
  EXPECT_EQ(keyedAt(w, &ResourceWatcher::PeerStats, kStreamStats, sid, kNumStreamsOutbound), 2);
  EXPECT_EQ(plainAt(w, &ResourceWatcher::SystemStats, kStreamStats, kNumStreamsOutbound), 2);
  // The two managers count independently, so the client's 2 says nothing about the server's; it
  // needs a wait of its own.
  EXPECT_TRUE(waitFor([&] {
    return keyedAt(*serverWatcher, &ResourceWatcher::ProtocolStats, kStreamStats, kUpload, kNumStreamsInbound) == 2;
  }));
  EXPECT_EQ(keyedAt(*serverWatcher, &ResourceWatcher::PeerStats, kConnStats, cid, kNumConnsInbound), 1);
  // A stream leaves the transient scope in the trace event after the one that adds it to its
  // protocol's.
  EXPECT_TRUE(waitFor(
      [&] { return plainAt(*serverWatcher, &ResourceWatcher::TransientStats, kStreamStats, kNumStreamsInbound) == 0; }))
      << "the server's transient scope kept an inbound stream";

  finish(s1);
  EXPECT_TRUE(waitFor([&] { return w.RetrieveTolmnetUploadOutboundStreams() == 1; }));
  finish(s2);
  EXPECT_TRUE(waitFor([&] { return w.RetrieveTolmnetUploadOutboundStreams() == 0; }));
  EXPECT_TRUE(waitFor([&] { return plainAt(w, &ResourceWatcher::SystemStats, kStreamStats, kNumStreamsOutbound) == 0; }));

  // Once the connection is gone its peer's entry stays, at zero.
  for (auto& c : client.host->connections()) c->close();
  // Two waits in turn: first the manager itself must have released the connection, then the
  // watcher must show the event that says so.
  EXPECT_TRUE(waitFor([&] { return client.idle(); }));
  EXPECT_TRUE(waitFor([&] { return keyedAt(w, &ResourceWatcher::PeerStats, kConnStats, sid, kNumConnsOutbound) == 0; }));
  EXPECT_EQ(keyedAt(w, &ResourceWatcher::PeerStats, kConnStats, sid, kNumFDs), 0);
  // Reads 0 and not an error, because the upload protocol's entry stays after its last stream has
  // ended.
  EXPECT_EQ(w.RetrieveTolmnetUploadOutboundStreams(), 0);
}

TEST(ResourceWatcher, AStreamOverThePeersLimitIsReportedBlocked) {
  resetForTesting();
  LogCapture log;
  auto limits = testLimits();
  // One outbound stream per peer, so the first open succeeds and the second is refused by the peer
  // scope.
  limits.peerDefault.streamsOutbound = 1;
  Node client({ControlPlaneTraceReporter()}, limits), server;
  client.connect(server);
  auto s1 = client.open(server);
  base::CancelScope scope(base::Context::background(), 10s);
  // Calls newStream directly because Node::open would throw, and the test needs the error itself.
  auto s2 = client.host->newStream(scope.ctx, server.host->id(), {kUpload});
  ASSERT_FALSE(s2);
  EXPECT_TRUE(s2.error().is(::p2p::rcmgr::ErrResourceLimitExceeded)) << s2.error().text();
  EXPECT_EQ(log.count("ControlPlane ResourceManager blocked new resource creation, type:stream , scope:peer:" +
                      server.id() + " \n"),
            1);
  // The refused stream leaves no trace in the counts: protocol and peer both stay at the one
  // stream that was opened.
  EXPECT_EQ(ControlPlaneResourceWatcher.RetrieveTolmnetUploadOutboundStreams(), 1);
  EXPECT_EQ(keyedAt(ControlPlaneResourceWatcher, &ResourceWatcher::PeerStats, kStreamStats, server.id(),
                    kNumStreamsOutbound),
            1);
  finish(s1);
}

TEST(ResourceManagerPull, ScopeLimitsByName) {
  Node node;
  const auto* rm = node.rm.get();
  const int64_t inf = ::p2p::rcmgr::kUnlimited;
  struct Case {
    std::string scope;
    int64_t connsInbound, streamsInbound, streamsOutbound, fd;
  };
  // Scope names here use "svc:" and "proto:", unlike the "service:" and "protocol:" of trace
  // events. The node has no connections, so the peer and protocol rows show that limits can be
  // read for scopes with no traffic.
  const Case cases[] = {
      {"system", 100, 200, 201, 300},
      {"transient", 10, inf, inf, inf},
      {"svc:identify", inf, inf, inf, inf},
      {"proto:" + kUpload, inf, 17, 16, inf},
      {"proto:/other/1.0.0", inf, inf, inf, inf},
      {"peer:" + node.id(), 7, inf, 70, inf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    auto l = GetScopeLimits(rm, c.scope);
    ASSERT_TRUE(l) << l.error().text();
    EXPECT_EQ(l->connsInbound, c.connsInbound);
    EXPECT_EQ(l->streamsInbound, c.streamsInbound);
    EXPECT_EQ(l->streamsOutbound, c.streamsOutbound);
    EXPECT_EQ(l->fd, c.fd);
  }
  // The trace-event spellings must be refused, and "systems" shows that "system" is matched as a
  // whole name and not as a prefix.
  for (const std::string& bad : std::vector<std::string>{"peer:notapeer", "protocol:" + kUpload, "service:identify", "", "systems"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(GetScopeLimits(rm, bad));
  }
  EXPECT_FALSE(GetScopeLimits(nullptr, "system"));
  EXPECT_FALSE(GetAllStats(nullptr));
}

TEST(ResourceManagerPull, AllStatsGiveTheSystemTransientAndPeerUsage) {
  Node client, server;
  client.connect(server);
  auto s = client.open(server);
  // Waits on the protocol scope because a stream is counted as transient until its protocol is
  // known; reading earlier could find it in the transient figures, which are expected to be empty
  // below.
  ASSERT_TRUE(waitFor([&] { return server.rm->viewProtocol(kUpload).stat.numStreamsInbound == 1; }));
  auto all = GetAllStats(server.rm.get());
  ASSERT_TRUE(all) << all.error().text();
  // One connection takes one descriptor, and the combined figures are sums of the directions: 1 in
  // + 0 out = 1. Fields not named are expected to be 0, memory included.
  EXPECT_EQ(all->system, (ScopeFigures{.streams = 1, .streamsInbound = 1, .conns = 1, .connsInbound = 1, .fd = 1}));
  EXPECT_EQ(all->transient, ScopeFigures{});
  ASSERT_EQ(all->peers.size(), 1u);
  EXPECT_EQ(all->peers.at(client.id()),
            (ScopeFigures{.streams = 1, .streamsInbound = 1, .conns = 1, .connsInbound = 1, .fd = 1}));
  finish(s);
}

TEST(ResourceManagerPull, AWatcherFedByBothWaysKeepsItsPushedProtocolsAndNeverDeadlocks) {
  auto w = std::make_shared<ResourceWatcher>();
  Node client, server({w});
  client.connect(server);
  // Stays open throughout, so the server has a peer at every pull, and the upload count has a
  // known value, 1, to come back to when the churn is over.
  auto held = client.open(server);
  ASSERT_TRUE(waitFor(
      [&] { return keyedAt(*w, &ResourceWatcher::ProtocolStats, kStreamStats, kUpload, kNumStreamsInbound) == 1; }));
  // Pulls while the manager keeps pushing events from the host's threads.
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) finish(client.open(server));
  });
  // A pull that held the watcher's lock while calling the manager could deadlock with the manager
  // delivering an event to the same watcher; the test would then hang here.
  for (int i = 0; i < 50; i++) UpdateResourceWatcherFrom(*w, server.rm.get());
  stop = true;
  churn.join();
  UpdateResourceWatcherFrom(*w, server.rm.get());
  EXPECT_EQ(keyedAt(*w, &ResourceWatcher::PeerStats, kConnStats, client.id(), kNumConnsInbound), 1);
  EXPECT_EQ(plainAt(*w, &ResourceWatcher::SystemStats, kSystemLimits, kMaxStreamsInbound), 200);
  // Pulls leave ProtocolStats alone, so this figure comes from events only, and the server may
  // still be handling the end of the last churned stream.
  EXPECT_TRUE(waitFor(
      [&] { return keyedAt(*w, &ResourceWatcher::ProtocolStats, kStreamStats, kUpload, kNumStreamsInbound) == 1; }));
  // A null manager changes nothing.
  const std::string before = jsonOf(*w);
  UpdateResourceWatcherFrom(*w, nullptr);
  EXPECT_EQ(jsonOf(*w), before);
  finish(held);
}

TEST(DataPlaneResourceWatcher, ReportLoopRefreshesFromTheNodesManagerEveryTenSeconds) {
  resetForTesting();
  LogCapture log;
  Node client, server;
  const std::string fresh = jsonOf(DataPlaneResourceWatcher);
  // Before the content node has started nothing is remembered: nothing changes.
  UpdateResourceWatcher();
  EXPECT_EQ(jsonOf(DataPlaneResourceWatcher), fresh);

  client.connect(server);
  // The loop refreshes as soon as it starts, so the server must already have counted the
  // connection; the client's connect returning does not show that.
  ASSERT_TRUE(waitFor([&] { return server.rm->viewPeer(client.host->id()).stat.numConnsInbound == 1; }));
  base::ManualClock clock;
  ClockGuard guard(&clock);
  base::CancelScope scope(base::Context::background());
  std::thread loop([&] { ReportDataPlaneResourceStatsPeriodically(server.rm, scope.ctx); });
  // Once the loop sleeps on the manual clock, its first refresh and report are done, so the checks
  // below can read the tables without polling.
  ASSERT_TRUE(clock.waitForSleepers(1)) << "the loop never waited for its period";

  ResourceWatcher& w = DataPlaneResourceWatcher;
  const std::string cid = client.id();
  EXPECT_EQ(plainAt(w, &ResourceWatcher::SystemStats, kConnStats, kNumConnsInbound), 1);
  EXPECT_EQ(plainAt(w, &ResourceWatcher::SystemStats, kConnStats, kNumFDs), 1);
  EXPECT_EQ(plainAt(w, &ResourceWatcher::SystemStats, kSystemLimits, kMaxConnsInbound), 100);
  EXPECT_EQ(plainAt(w, &ResourceWatcher::TransientStats, kTransientLimits, kMaxConnsInbound), 10);
  EXPECT_EQ(plainAt(w, &ResourceWatcher::TransientStats, kConnStats, kNumConnsInbound), 0);
  EXPECT_EQ(keyedAt(w, &ResourceWatcher::PeerStats, kConnStats, cid, kNumConnsInbound), 1);
  EXPECT_EQ(keyedAt(w, &ResourceWatcher::PeerStats, kStreamStats, cid, kNumStreamsInbound), 0);
  EXPECT_EQ(keyedAt(w, &ResourceWatcher::PeerStats, kMemoryStats, cid, kCurrMemory), 0);
  EXPECT_EQ(keyedAt(w, &ResourceWatcher::PeerStats, kPeerLimits, "", kMaxConnsInbound), 7);
  {
    std::shared_lock l(w);
    // Compares the whole table, so the lock is taken here by hand. The pull must leave the
    // protocol table exactly as in a new watcher.
    EXPECT_EQ(w.ProtocolStats, NewResourceWatcher().ProtocolStats);
  }
  EXPECT_EQ(log.count("DataPlane ResourceManager status: {"), 1);
  EXPECT_THAT(log.text(), HasSubstr(cid));

  // The peer leaves; the next refresh, ten seconds on, shows the system empty but keeps the
  // figures of the last refresh that had peers.
  for (auto& c : client.host->connections()) c->close();
  ASSERT_TRUE(waitFor([&] { return server.idle(); }));
  // Moves the clock only after the server is idle; otherwise the second refresh could still read
  // the old connection.
  clock.advance(kResourceReportPeriod);
  EXPECT_TRUE(waitFor([&] { return log.count("DataPlane ResourceManager status: {") == 2; }))
      << "no second report after the period";
  EXPECT_TRUE(waitFor([&] { return plainAt(w, &ResourceWatcher::SystemStats, kConnStats, kNumConnsInbound) == 0; }));
  EXPECT_EQ(plainAt(w, &ResourceWatcher::SystemStats, kSystemLimits, kMaxConnsInbound), 100);
  EXPECT_EQ(keyedAt(w, &ResourceWatcher::PeerStats, kConnStats, cid, kNumConnsInbound), 1);

  scope.cancel();
  // Joined before the guard and the clock are destroyed, since the loop thread uses both the clock
  // and the scope's context.
  loop.join();
}

TEST(ControlPlaneResourceWatcher, ReportLoopLogsAtOnceAndEveryTenSeconds) {
  resetForTesting();
  LogCapture log;
  base::ManualClock clock;
  ClockGuard guard(&clock);
  base::CancelScope scope(base::Context::background());
  std::thread loop([&] { ReportResourceStatsPeriodically(scope.ctx); });
  ASSERT_TRUE(clock.waitForSleepers(1)) << "the loop never waited for its period";
  // No node feeds the control-plane watcher in this test, so its JSON stays the same and one
  // expected line serves all three reports.
  const std::string line = "ControlPlane ResourceManager status: " + jsonOf(ControlPlaneResourceWatcher) + "\n";
  EXPECT_EQ(log.count(line), 1);
  for (int reports = 2; reports <= 3; reports++) {
    // One step of exactly one period per round: the count is to reach 2 and then 3, and each
    // report is awaited before the clock moves again.
    clock.advance(kResourceReportPeriod);
    EXPECT_TRUE(waitFor([&] { return log.count(line) == reports; })) << "report " << reports << " missing";
  }
  scope.cancel();
  loop.join();
  // Checked after the join, when the loop can log nothing more.
  EXPECT_THAT(log.text(), Not(HasSubstr("DataPlane")));
}

}  // namespace
}  // namespace tolm::p2p::shared
