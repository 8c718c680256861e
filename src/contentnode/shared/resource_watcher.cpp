/*
 * Keeps tables of resource counters, filled in two ways: trace events pushed into a watcher one by
 * one, and snapshots pulled from a resource manager. The push path sorts an event by type and
 * scope name, then overwrites the counters it reports as changed; the pull path builds its tables
 * first and moves them in under the watcher's lock. Periodic loops log a watcher as JSON, the
 * data-plane loop after a pull from the manager kept in a shared slot. That slot has a mutex of
 * its own, released before the watcher is locked.
 */
#include "src/contentnode/shared/resource_watcher.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "lib/base/clock.h"
#include "lib/base/log.h"
#include "src/contentnode/shared/log.h"
#include "src/contentnode/shared/state.h"

namespace tolm::p2p::shared {

namespace {

using ::p2p::rcmgr::BaseLimit;
using ::p2p::rcmgr::ResourceManager;
using ::p2p::rcmgr::ScopeStat;
using ::p2p::rcmgr::TraceEvt;

// The six parameters have the same type, so arguments in the wrong order compile: connections in
// and out, streams in and out, memory, fds.
Counters limitCounters(int64_t connsIn, int64_t connsOut, int64_t streamsIn, int64_t streamsOut, int64_t memory,
                       int64_t fds) {
  return Counters{{std::string(kMaxConnsInbound), connsIn},     {std::string(kMaxConnsOutbound), connsOut},
                  {std::string(kMaxStreamsInbound), streamsIn}, {std::string(kMaxStreamsOutbound), streamsOut},
                  {std::string(kMaxMemory), memory},            {std::string(kMaxFDs), fds}};
}
Counters zeroLimits() { return limitCounters(0, 0, 0, 0, 0, 0); }
// The totals `conns` and `streams` are left out, as the limits section has counters only for the
// two directions.
Counters limitCounters(const ScopeFigures& l) {
  return limitCounters(l.connsInbound, l.connsOutbound, l.streamsInbound, l.streamsOutbound, l.memory, l.fd);
}

Counters connCounters(int64_t in, int64_t out, int64_t fds) {
  return Counters{{std::string(kNumConnsInbound), in}, {std::string(kNumConnsOutbound), out}, {std::string(kNumFDs), fds}};
}
Counters streamCounters(int64_t in, int64_t out) {
  return Counters{{std::string(kNumStreamsInbound), in}, {std::string(kNumStreamsOutbound), out}};
}
Counters memoryCounters(int64_t memory) { return Counters{{std::string(kCurrMemory), memory}}; }

// The four sections of the system or transient table, every counter 0.
StatsTable zeroTable(std::string_view limitsSection) {
  StatsTable t;
  t.emplace(std::string(limitsSection), zeroLimits());
  t.emplace(std::string(kConnStats), connCounters(0, 0, 0));
  t.emplace(std::string(kStreamStats), streamCounters(0, 0));
  t.emplace(std::string(kMemoryStats), memoryCounters(0));
  return t;
}

// Only the limits section holds counters directly. The other three map a peer or protocol id to
// its counters and start empty, so an id is absent until an event or a pull brings it.
KeyedStatsTable zeroKeyedTable(std::string_view limitsSection) {
  KeyedStatsTable t;
  t.emplace(std::string(limitsSection), zeroLimits());
  t.emplace(std::string(kConnStats), CountersByKey{});
  t.emplace(std::string(kStreamStats), CountersByKey{});
  t.emplace(std::string(kMemoryStats), CountersByKey{});
  return t;
}

// ---- scopes of trace events

enum class ScopeKind { Ignored, System, Transient, Peer, Protocol };
struct EventScope {
  ScopeKind kind = ScopeKind::Ignored;
  std::string_view key;  // peer or protocol id
};

// The returned key points into `name` and is valid only as long as that text. "peer:abc" gives
// Peer with the key "abc", while "peer:abc.span-1" and a protocol name that contains "peer:" are
// ignored; taking them in would overwrite the figures of the whole peer or protocol with those of
// a part. "system" and "transient" must match exactly, so "system.span-1" is ignored as well.
EventScope scopeOf(std::string_view name) {
  constexpr std::string_view span = ".span-";
  if (name == "system") return {ScopeKind::System, {}};
  if (name == "transient") return {ScopeKind::Transient, {}};
  if (name.starts_with("peer:")) {
    if (name.find(span) != std::string_view::npos) return {};
    return {ScopeKind::Peer, name.substr(5)};
  }
  if (name.starts_with("protocol:")) {
    if (name.find(span) != std::string_view::npos || name.find("peer:") != std::string_view::npos) return {};
    return {ScopeKind::Protocol, name.substr(9)};
  }
  return {};
}

// Looks the counter up by view first, so a string is built only for a counter that is new.
void put(Counters& c, std::string_view counter, int64_t value) {
  if (auto it = c.find(counter); it != c.end()) {
    it->second = value;
  } else {
    c.emplace(std::string(counter), value);
  }
}

// A section can be missing after a pull, which leaves the limits out when the manager does not
// give them. It is made empty here and receives just the counters the caller puts.
Counters& sectionOf(StatsTable& t, std::string_view section) {
  if (auto it = t.find(section); it != t.end()) return it->second;
  return t.emplace(std::string(section), Counters{}).first->second;
}

Counters& limitsOf(KeyedStatsTable& t, std::string_view section) {
  auto it = t.find(section);
  if (it == t.end()) it = t.emplace(std::string(section), Counters{}).first;
  // Content of the other kind is discarded and replaced by empty counters, so the std::get below
  // cannot throw.
  if (!std::holds_alternative<Counters>(it->second)) it->second = Counters{};
  return std::get<Counters>(it->second);
}

// The entry of `key` in a keyed section, made from `fresh` when missing.
template <typename Fresh>
Counters& entryOf(KeyedStatsTable& t, std::string_view section, std::string_view key, Fresh fresh) {
  auto it = t.find(section);
  if (it == t.end()) it = t.emplace(std::string(section), CountersByKey{}).first;
  if (!std::holds_alternative<CountersByKey>(it->second)) it->second = CountersByKey{};
  auto& byKey = std::get<CountersByKey>(it->second);
  auto e = byKey.find(key);
  // `fresh` runs only for a missing key, so a new peer or protocol begins with its full set of
  // zero counters before the event's values are put.
  if (e == byKey.end()) e = byKey.emplace(std::string(key), fresh()).first;
  return e->second;
}

void putLimits(Counters& c, const BaseLimit& l) {
  put(c, kMaxConnsInbound, l.connsInbound);
  put(c, kMaxConnsOutbound, l.connsOutbound);
  put(c, kMaxStreamsInbound, l.streamsInbound);
  put(c, kMaxStreamsOutbound, l.streamsOutbound);
  put(c, kMaxMemory, l.memory);
  put(c, kMaxFDs, l.fd);
}

enum class EventKind { Ignored, Scope, Conn, Stream, Memory, BlockedConn, BlockedStream, BlockedMemory };

// Adding and removing share a kind because the event's resulting totals are stored as they stand,
// so the direction does not matter. "start" is treated like a scope event, and an unlisted type is
// ignored rather than reported as an error.
EventKind kindOf(std::string_view type) {
  if (type == "add_stream" || type == "remove_stream") return EventKind::Stream;
  if (type == "add_conn" || type == "remove_conn") return EventKind::Conn;
  if (type == "reserve_memory" || type == "release_memory") return EventKind::Memory;
  if (type == "create_scope" || type == "destroy_scope" || type == "start") return EventKind::Scope;
  if (type == "block_add_conn") return EventKind::BlockedConn;
  if (type == "block_add_stream") return EventKind::BlockedStream;
  if (type == "block_reserve_memory") return EventKind::BlockedMemory;
  return EventKind::Ignored;
}

// ---- JSON

nlohmann::ordered_json countersJson(const Counters& c) {
  // Created explicitly as an object, because a default JSON value would write an empty table as
  // null instead of {}.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : c) j[k] = v;
  return j;
}

nlohmann::ordered_json tableJson(const StatsTable& t) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : t) j[k] = countersJson(v);
  return j;
}

nlohmann::ordered_json keyedJson(const KeyedStatsTable& t) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [section, value] : t) {
    // Limits are flat counters; the other sections have one more level, keyed by peer or protocol
    // id.
    if (const auto* c = std::get_if<Counters>(&value)) {
      j[section] = countersJson(*c);
    } else {
      auto& out = j[section] = nlohmann::ordered_json::object();
      for (const auto& [key, counters] : std::get<CountersByKey>(value)) out[key] = countersJson(counters);
    }
  }
  return j;
}

// ---- pull

ScopeFigures usageOf(const ScopeStat& s) {
  // The manager's figures come split by direction and the totals are derived here: 3 inbound and 2
  // outbound streams give `streams` = 5.
  return ScopeFigures{.streams = s.numStreamsInbound + s.numStreamsOutbound,
                      .streamsInbound = s.numStreamsInbound,
                      .streamsOutbound = s.numStreamsOutbound,
                      .conns = s.numConnsInbound + s.numConnsOutbound,
                      .connsInbound = s.numConnsInbound,
                      .connsOutbound = s.numConnsOutbound,
                      .fd = s.numFD,
                      .memory = s.memory};
}

// Has no limits section; the caller adds one when the manager supplies the limits.
StatsTable usageTable(const ScopeFigures& u) {
  StatsTable t;
  t.emplace(std::string(kConnStats), connCounters(u.connsInbound, u.connsOutbound, u.fd));
  t.emplace(std::string(kStreamStats), streamCounters(u.streamsInbound, u.streamsOutbound));
  t.emplace(std::string(kMemoryStats), memoryCounters(u.memory));
  return t;
}

// The manager the data-plane loop remembered. Never destroyed: the loop may run at exit.
struct Remembered {
  std::mutex mu;
  std::shared_ptr<const ResourceManager> manager;  // guarded by mu
};
Remembered& remembered() {
  // Initialisation of a local static is thread-safe, so several threads may make the first call at
  // once.
  static auto* r = new Remembered;
  return *r;
}

}  // namespace

// Declared where the state is reset.
void forgetDataPlaneManagerForTesting() {
  std::lock_guard l(remembered().mu);
  remembered().manager.reset();
}

// The sections exist from the start, so a report made before the first event already shows the
// limits and the system and transient counters, all at 0.
ResourceWatcher::ResourceWatcher()
    : SystemStats(zeroTable(kSystemLimits)),
      TransientStats(zeroTable(kTransientLimits)),
      PeerStats(zeroKeyedTable(kPeerLimits)),
      ProtocolStats(zeroKeyedTable(kProtocolLimits)),
      lock_(std::make_shared<std::shared_mutex>()) {}

ResourceWatcher NewResourceWatcher() { return ResourceWatcher(); }

// Replaces the four tables under one exclusive lock, so a reader that shares the lock sees either
// the old set or the zeroed one.
void ResourceWatcher::resetTables() {
  std::unique_lock l(*lock_);
  SystemStats = zeroTable(kSystemLimits);
  TransientStats = zeroTable(kTransientLimits);
  PeerStats = zeroKeyedTable(kPeerLimits);
  ProtocolStats = zeroKeyedTable(kProtocolLimits);
}

// Filters first and locks afterwards: ignored types and scopes, blocked requests and scope events
// without a limit return before the lock is taken and so never hold up a reader. What remains is
// written to one section of one table.
void ResourceWatcher::ConsumeEvent(const TraceEvt& evt) {
  const EventKind kind = kindOf(evt.type);
  if (kind == EventKind::Ignored) return;
  const EventScope scope = scopeOf(evt.name);
  if (scope.kind == ScopeKind::Ignored) return;
  switch (kind) {
    case EventKind::BlockedConn:
    case EventKind::BlockedStream:
    case EventKind::BlockedMemory: {
      // A blocked request changed no usage, so it is only logged and the tables stay as they are.
      std::string_view what = kind == EventKind::BlockedConn     ? "connection"
                              : kind == EventKind::BlockedStream ? "stream"
                                                                 : "memory";
      log().warnf("ControlPlane ResourceManager blocked new resource creation, type:%s , scope:%s ", what, evt.name);
      return;
    }
    case EventKind::Scope:
      // Besides skipping events with nothing to store, this check makes the later dereference of
      // `evt.limit` valid.
      if (!evt.limit) return;
      break;
    default: break;
  }

  std::unique_lock l(*lock_);
  // Exactly one of `plain` and `keyed` is set from here on: ignored scopes have returned, and each
  // of the four kinds left selects one table. The helper below relies on this when it dereferences
  // `keyed`.
  StatsTable* plain = scope.kind == ScopeKind::System      ? &SystemStats
                      : scope.kind == ScopeKind::Transient ? &TransientStats
                                                           : nullptr;
  KeyedStatsTable* keyed = scope.kind == ScopeKind::Peer       ? &PeerStats
                           : scope.kind == ScopeKind::Protocol ? &ProtocolStats
                                                               : nullptr;
  // `fresh` matters only for keyed tables. A missing section of a plain table starts empty and
  // gets just the counters this event sets.
  auto section = [&](std::string_view name, auto fresh) -> Counters& {
    if (plain) return sectionOf(*plain, name);
    return entryOf(*keyed, name, scope.key, fresh);
  };
  switch (kind) {
    case EventKind::Scope: {
      std::string_view limits = scope.kind == ScopeKind::System      ? kSystemLimits
                                : scope.kind == ScopeKind::Transient ? kTransientLimits
                                : scope.kind == ScopeKind::Peer      ? kPeerLimits
                                                                     : kProtocolLimits;
      // Limits are kept once for each table, not for each peer or protocol, so the latest event
      // replaces the limits stored for another id.
      putLimits(plain ? sectionOf(*plain, limits) : limitsOf(*keyed, limits), *evt.limit);
      break;
    }
    case EventKind::Conn: {
      Counters& c = section(kConnStats, [] { return connCounters(0, 0, 0); });
      // The delta decides whether a counter is written, but the value stored is the total. With
      // deltaIn 1, connsIn 4 and deltaOut 0, the inbound count becomes 4 and the outbound count
      // stays as it was.
      if (evt.deltaIn != 0) put(c, kNumConnsInbound, evt.connsIn);
      if (evt.deltaOut != 0) put(c, kNumConnsOutbound, evt.connsOut);
      // On connection events `delta` goes with the fd figure; on memory events the same field goes
      // with `memory`.
      if (evt.delta != 0) put(c, kNumFDs, evt.fd);
      break;
    }
    case EventKind::Stream: {
      Counters& c = section(kStreamStats, [] { return streamCounters(0, 0); });
      if (evt.deltaIn != 0) put(c, kNumStreamsInbound, evt.streamsIn);
      if (evt.deltaOut != 0) put(c, kNumStreamsOutbound, evt.streamsOut);
      break;
    }
    case EventKind::Memory: {
      Counters& c = section(kMemoryStats, [] { return memoryCounters(0); });
      if (evt.delta != 0) put(c, kCurrMemory, evt.memory);
      break;
    }
    default: break;
  }
}

// Takes no lock, so the caller must hold one, as ReportResourceStats does. Locking here too would
// acquire the same shared_mutex twice on one thread, which the standard leaves undefined.
base::Result<std::string> ResourceWatcher::toJson() const {
  try {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["SystemStats"] = tableJson(SystemStats);
    j["TransientStats"] = tableJson(TransientStats);
    j["PeerStats"] = keyedJson(PeerStats);
    j["ProtocolStats"] = keyedJson(ProtocolStats);
    // An indent of -1 keeps the text on one line. Strict handling throws on a key that is not
    // valid UTF-8, and the catch below turns that into an error for the caller.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return base::fail(e.what());
  }
}

void ResourceWatcher::ReportResourceStats(std::string_view label) const {
  std::shared_lock l(*lock_);
  std::string text;
  if (auto j = toJson()) {
    text = std::move(*j);
  } else {
    // The status line below is still written after a failure, with an empty text.
    log().error("cannot marshal ResourceWatcher: ", j.error());
  }
  log().debug(label, " ResourceManager status: ", text);
}

// Keyed sections start empty, so an error is the ordinary answer until a stream event for the
// upload protocol has been taken in. Once the entry exists, 0 is a valid count and not a failure.
base::Result<int64_t> ResourceWatcher::RetrieveTolmnetUploadOutboundStreams() const {
  std::shared_lock l(*lock_);
  auto section = ProtocolStats.find(kStreamStats);
  // A missing section and one holding plain counters both end as a null pointer and give the same
  // error.
  const CountersByKey* byProtocol =
      section == ProtocolStats.end() ? nullptr : std::get_if<CountersByKey>(&section->second);
  if (!byProtocol) {
    return base::fail("RetrieveTolmnetUploadOutboundStreams: casting fail on r.ProtocolStats[stream-stats]");
  }
  auto upload = byProtocol->find(kTolmnetUploadProtocol);
  if (upload == byProtocol->end()) {
    return base::fail("RetrieveTolmnetUploadOutboundStreams: cannot access to /tolmnet/upload/1.0.0");
  }
  auto out = upload->second.find(kNumStreamsOutbound);
  if (out == upload->second.end()) {
    return base::fail("RetrieveTolmnetUploadOutboundStreams: cannot access to NumStreamsOutbound");
  }
  return out->second;
}

base::Result<AllStats> GetAllStats(const ResourceManager* manager) {
  if (!manager) return base::fail("resource manager cannot report its state");
  auto st = manager->stat();
  AllStats all{.system = usageOf(st.system), .transient = usageOf(st.transient), .peers = {}};
  // The base58 text is the table key and also what UpdateResourceWatcherFrom puts behind "peer:"
  // when it asks for that peer's limits.
  for (const auto& [peer, stat] : st.peers) all.peers.emplace(peer.toBase58(), usageOf(stat));
  return all;
}

base::Result<ScopeFigures> GetScopeLimits(const ResourceManager* manager, std::string_view scope) {
  if (!manager) return base::fail("resource manager cannot report its state");
  auto l = manager->scopeLimit(scope);
  if (!l) return std::unexpected(l.error());
  return ScopeFigures{.streams = l->streams,
                      .streamsInbound = l->streamsInbound,
                      .streamsOutbound = l->streamsOutbound,
                      .conns = l->conns,
                      .connsInbound = l->connsInbound,
                      .connsOutbound = l->connsOutbound,
                      .fd = l->fd,
                      .memory = l->memory};
}

// Questions the manager completely before locking the watcher, so readers wait only while finished
// tables are moved in. The snapshot has no protocol figures, so ProtocolStats is left untouched. A
// null manager changes nothing.
void UpdateResourceWatcherFrom(ResourceWatcher& watcher, const ResourceManager* manager) {
  auto all = GetAllStats(manager);
  if (!all) return;
  StatsTable system = usageTable(all->system);
  // When the manager gives no limits the section is left out, and because the whole table is
  // replaced, limits from before the pull disappear as well.
  if (auto l = GetScopeLimits(manager, "system")) system.emplace(std::string(kSystemLimits), limitCounters(*l));
  StatsTable transient = usageTable(all->transient);
  if (auto l = GetScopeLimits(manager, "transient")) transient.emplace(std::string(kTransientLimits), limitCounters(*l));

  CountersByKey conns, streams, memory;
  std::optional<Counters> peerLimits;
  for (const auto& [peer, u] : all->peers) {
    conns.emplace(peer, connCounters(u.connsInbound, u.connsOutbound, u.fd));
    streams.emplace(peer, streamCounters(u.streamsInbound, u.streamsOutbound));
    memory.emplace(peer, memoryCounters(u.memory));
    // One limits section serves all peers, so the last peer the manager answers for decides its
    // content.
    if (auto l = GetScopeLimits(manager, "peer:" + peer)) peerLimits = limitCounters(*l);
  }

  std::unique_lock l(watcher);
  watcher.SystemStats = std::move(system);
  watcher.TransientStats = std::move(transient);
  // With no peers in the snapshot, the peer sections keep the content they had.
  if (all->peers.empty()) return;
  watcher.PeerStats.insert_or_assign(std::string(kConnStats), std::move(conns));
  watcher.PeerStats.insert_or_assign(std::string(kStreamStats), std::move(streams));
  watcher.PeerStats.insert_or_assign(std::string(kMemoryStats), std::move(memory));
  // Limits stored earlier stay in place when the manager gave none for these peers.
  if (peerLimits) watcher.PeerStats.insert_or_assign(std::string(kPeerLimits), std::move(*peerLimits));
}

void UpdateResourceWatcher() {
  std::shared_ptr<const ResourceManager> manager;
  {
    std::lock_guard l(remembered().mu);
    // The copied pointer keeps the manager alive during the pull, even if another thread replaces
    // or clears the slot meanwhile. Holding the slot's mutex throughout would make that thread
    // wait for the whole pull.
    manager = remembered().manager;
  }
  if (!manager) return;
  UpdateResourceWatcherFrom(DataPlaneResourceWatcher, manager.get());
}

void ReportResourceStatsPeriodically(const base::Context& ctx) {
  // Reports once before the first wait, so even a context that is already done yields one report;
  // the loop ends when sleepFor returns false.
  do {
    ControlPlaneResourceWatcher.ReportResourceStats("ControlPlane");
  } while (base::clock().sleepFor(ctx, kResourceReportPeriod));
}

// A null pointer empties the slot, after which UpdateResourceWatcher returns without touching the
// tables.
void RememberDataPlaneResourceManager(std::shared_ptr<const ResourceManager> manager) {
  std::lock_guard l(remembered().mu);
  remembered().manager = std::move(manager);
}

void ReportDataPlaneResourceStatsPeriodically(std::shared_ptr<const ResourceManager> manager, const base::Context& ctx) {
  // Must come before the loop, because UpdateResourceWatcher takes the manager from the slot and
  // not from this call. A manager remembered later by someone else is therefore used by this loop
  // from its next round.
  RememberDataPlaneResourceManager(std::move(manager));
  do {
    // Pulled before the report, which would otherwise show figures one period old.
    UpdateResourceWatcher();
    DataPlaneResourceWatcher.ReportResourceStats("DataPlane");
  } while (base::clock().sleepFor(ctx, kResourceReportPeriod));
}

}  // namespace tolm::p2p::shared
