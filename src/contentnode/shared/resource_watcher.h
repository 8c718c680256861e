// A copy of a resource manager's usage figures and limits, by scope, that other subsystems read
// (and the report loops log as JSON) without touching the manager.
//
// Two ways of feeding a watcher:
// - push: the watcher is a trace reporter of the manager (ResourceManager::Options::reporters);
//   every event passes through ConsumeEvent. The control plane's watcher is fed so.
// - pull: UpdateResourceWatcherFrom rebuilds the system, transient and peer tables from the
//   manager's statistics and limits. The data plane's watcher is fed so, from the IPFS node's
//   manager (ReportDataPlaneResourceStatsPeriodically remembers it).
//
// Tables (section name -> counter name -> value):
//   SystemStats     "system-limits", "conn-stats", "stream-stats", "memory-stats"
//   TransientStats  "transient-limits", "conn-stats", "stream-stats", "memory-stats"
//   PeerStats       "peer-limits" (Counters: the limits of the peer scope seen last, shared by
//                   all peers); "conn-stats", "stream-stats", "memory-stats" (CountersByKey:
//                   by base58 peer id)
//   ProtocolStats   the same with "protocol-limits" and keys of protocol ids
// Limits sections hold "MaxConnsInbound", "MaxConnsOutbound", "MaxStreamsInbound",
// "MaxStreamsOutbound", "MaxMemory", "MaxFDs"; "conn-stats" holds "NumConnsInbound",
// "NumConnsOutbound", "NumFDs"; "stream-stats" "NumStreamsInbound", "NumStreamsOutbound";
// "memory-stats" "CurrMemory". Memory in bytes, the rest counts; an unlimited figure is
// INT64_MAX. Per-peer and per-protocol entries pushed by events are made on first sight and
// never removed.
//
// Thread-safety: one read-write lock guards all four tables. Copies of a watcher share the lock
// of the watcher they were copied from (the tables themselves are copied). Readers take the read
// lock (RLock/RUnlock, or std::shared_lock over the watcher) around every read of the public
// tables; a table kept beyond the lock may be replaced at the next refresh. Copy a watcher only
// while holding its lock (or while no one writes it). ConsumeEvent, ReportResourceStats,
// RetrieveTolmnetUploadOutboundStreams and UpdateResourceWatcherFrom take the lock themselves:
// never call them while holding it. No operation here holds two watchers' locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/libp2p/rcmgr/rcmgr.h"
#include "lib/libp2p/rcmgr/trace.h"

namespace tolm::p2p::shared {

using Counters = std::map<std::string, int64_t, std::less<>>;
using CountersByKey = std::map<std::string, Counters, std::less<>>;
// SystemStats and TransientStats: section -> counters.
using StatsTable = std::map<std::string, Counters, std::less<>>;
// PeerStats and ProtocolStats: section -> counters (limits) or counters by peer / protocol id.
using KeyedSection = std::variant<Counters, CountersByKey>;
using KeyedStatsTable = std::map<std::string, KeyedSection, std::less<>>;

inline constexpr std::string_view kSystemLimits = "system-limits";
inline constexpr std::string_view kTransientLimits = "transient-limits";
inline constexpr std::string_view kPeerLimits = "peer-limits";
inline constexpr std::string_view kProtocolLimits = "protocol-limits";
inline constexpr std::string_view kConnStats = "conn-stats";
inline constexpr std::string_view kStreamStats = "stream-stats";
inline constexpr std::string_view kMemoryStats = "memory-stats";

inline constexpr std::string_view kMaxConnsInbound = "MaxConnsInbound";
inline constexpr std::string_view kMaxConnsOutbound = "MaxConnsOutbound";
inline constexpr std::string_view kMaxStreamsInbound = "MaxStreamsInbound";
inline constexpr std::string_view kMaxStreamsOutbound = "MaxStreamsOutbound";
inline constexpr std::string_view kMaxMemory = "MaxMemory";
inline constexpr std::string_view kMaxFDs = "MaxFDs";
inline constexpr std::string_view kNumConnsInbound = "NumConnsInbound";
inline constexpr std::string_view kNumConnsOutbound = "NumConnsOutbound";
inline constexpr std::string_view kNumFDs = "NumFDs";
inline constexpr std::string_view kNumStreamsInbound = "NumStreamsInbound";
inline constexpr std::string_view kNumStreamsOutbound = "NumStreamsOutbound";
inline constexpr std::string_view kCurrMemory = "CurrMemory";

// The upload protocol whose outbound streams RetrieveTolmnetUploadOutboundStreams counts.
inline constexpr std::string_view kTolmnetUploadProtocol = "/tolmnet/upload/1.0.0";

// Period of both report loops.
inline constexpr std::chrono::seconds kResourceReportPeriod{10};

// Usage figures or limits of one scope. For usage, `streams` and `conns` are the sums of their
// directions.
struct ScopeFigures {
  int64_t streams = 0, streamsInbound = 0, streamsOutbound = 0;
  int64_t conns = 0, connsInbound = 0, connsOutbound = 0;
  int64_t fd = 0;
  int64_t memory = 0;
  bool operator==(const ScopeFigures&) const = default;
};

struct AllStats {
  ScopeFigures system, transient;
  std::map<std::string, ScopeFigures> peers;  // by base58 peer id
};

class ResourceWatcher;

// What RLocker gives: lock/unlock take and release the watcher's read lock. Shares the lock.
class ReadLocker {
 public:
  void Lock() { lock_->lock_shared(); }
  void Unlock() { lock_->unlock_shared(); }
  void lock() { Lock(); }
  void unlock() { Unlock(); }

 private:
  friend class ResourceWatcher;
  explicit ReadLocker(std::shared_ptr<std::shared_mutex> lock) : lock_(std::move(lock)) {}
  std::shared_ptr<std::shared_mutex> lock_;
};

class ResourceWatcher final : public ::p2p::rcmgr::TraceReporter {
 public:
  // A new watcher (see NewResourceWatcher) with a fresh lock.
  ResourceWatcher();
  ResourceWatcher(const ResourceWatcher&) = default;             // shares the lock
  ResourceWatcher& operator=(const ResourceWatcher&) = default;  // shares the source's lock

  StatsTable SystemStats;       // guarded by the lock
  StatsTable TransientStats;    // guarded by the lock
  KeyedStatsTable PeerStats;    // guarded by the lock
  KeyedStatsTable ProtocolStats;  // guarded by the lock

  // The lock's operations (also usable through std::unique_lock / std::shared_lock).
  void Lock() { lock_->lock(); }
  void Unlock() { lock_->unlock(); }
  bool TryLock() { return lock_->try_lock(); }
  void RLock() { lock_->lock_shared(); }
  void RUnlock() { lock_->unlock_shared(); }
  bool TryRLock() { return lock_->try_lock_shared(); }
  ReadLocker RLocker() { return ReadLocker(lock_); }
  void lock() { Lock(); }
  void unlock() { Unlock(); }
  bool try_lock() { return TryLock(); }
  void lock_shared() { RLock(); }
  void unlock_shared() { RUnlock(); }
  bool try_lock_shared() { return TryRLock(); }

  // One trace event of the manager, under the write lock. System, transient, peer ("peer:<id>")
  // and protocol ("protocol:<id>") scopes are counted; services, connections, streams, spans and
  // protocol-peer scopes are ignored. Scope events carrying the scope's limit set its limits
  // section; connection, stream and memory events store the scope's totals after the event for
  // each figure whose delta is not 0 (making the peer's or protocol's entry first); blocked
  // events count nothing and log a warning. Constant map work per event; never calls the manager.
  void ConsumeEvent(const ::p2p::rcmgr::TraceEvt& evt);
  void consumeEvent(const ::p2p::rcmgr::TraceEvt& evt) override { ConsumeEvent(evt); }

  // Logs, at debug level, "<label> ResourceManager status: <JSON>" under the read lock. A watcher
  // that cannot be encoded (a key that is not UTF-8) logs "cannot marshal ResourceWatcher: <error>"
  // and the status line with an empty text.
  void ReportResourceStats(std::string_view label) const;

  // The JSON object {"SystemStats":...,"TransientStats":...,"PeerStats":...,"ProtocolStats":...}.
  // The caller holds the lock. Fails on a key that is not UTF-8.
  base::Result<std::string> toJson() const;

  // ProtocolStats["stream-stats"]["/tolmnet/upload/1.0.0"]["NumStreamsOutbound"], under the read
  // lock. Fails (the count then reads 0) with
  //   "RetrieveTolmnetUploadOutboundStreams: casting fail on r.ProtocolStats[stream-stats]"
  //   "RetrieveTolmnetUploadOutboundStreams: cannot access to /tolmnet/upload/1.0.0"  (no upload
  //     stream seen since start)
  //   "RetrieveTolmnetUploadOutboundStreams: cannot access to NumStreamsOutbound"
  base::Result<int64_t> RetrieveTolmnetUploadOutboundStreams() const;

  // Back to the tables of a new watcher, under the write lock (tests).
  void resetTables();

 private:
  std::shared_ptr<std::shared_mutex> lock_;
};

// A watcher whose system and transient tables hold all four sections with every counter 0,
// whose "peer-limits" and "protocol-limits" hold the six limits at 0, whose other peer and
// protocol sections are empty, with a fresh lock.
ResourceWatcher NewResourceWatcher();

// Usage of the system, transient and peer scopes of `manager`. Fails when `manager` is null.
base::Result<AllStats> GetAllStats(const ::p2p::rcmgr::ResourceManager* manager);

// The limit of the scope named "system", "transient", "svc:<service>", "proto:<protocol id>" or
// "peer:<base58 peer id>". Fails for a null manager, any other name or a peer id that does not
// decode.
base::Result<ScopeFigures> GetScopeLimits(const ::p2p::rcmgr::ResourceManager* manager, std::string_view scope);

// Rebuilds `watcher` from `manager`: SystemStats and TransientStats are replaced by the usage
// (and their limits sections, absent when the limit cannot be read); when the manager has peers,
// PeerStats gets new "conn-stats", "stream-stats" and "memory-stats" maps with one entry per
// peer and "peer-limits" from one of them (without peers it keeps what it held); ProtocolStats
// is left alone. Nothing changes when GetAllStats fails. The manager is read first and the
// tables are swapped in under the watcher's write lock, so a watcher that is also a reporter of
// the same manager does not deadlock.
void UpdateResourceWatcherFrom(ResourceWatcher& watcher, const ::p2p::rcmgr::ResourceManager* manager);

// DataPlaneResourceWatcher from the manager remembered by ReportDataPlaneResourceStatsPeriodically;
// does nothing before that (the content node has not started). Thread-safe.
void UpdateResourceWatcher();

// Remembers the IPFS node's resource manager for UpdateResourceWatcher at once, so a refresh right
// after the content node's start reads it even before the report loop has run. Thread-safe.
void RememberDataPlaneResourceManager(std::shared_ptr<const ::p2p::rcmgr::ResourceManager> manager);

// Control-plane report loop: ControlPlaneResourceWatcher.ReportResourceStats("ControlPlane") at
// once and then every kResourceReportPeriod of base::clock(), until `ctx` is done.
void ReportResourceStatsPeriodically(const base::Context& ctx = base::Context::background());

// Data-plane report loop: remembers `manager` (the IPFS node's resource manager) for
// UpdateResourceWatcher, then at once and every kResourceReportPeriod of base::clock(), until
// `ctx` is done: UpdateResourceWatcher, then DataPlaneResourceWatcher.ReportResourceStats("DataPlane").
void ReportDataPlaneResourceStatsPeriodically(std::shared_ptr<const ::p2p::rcmgr::ResourceManager> manager,
                                              const base::Context& ctx = base::Context::background());

}  // namespace tolm::p2p::shared
