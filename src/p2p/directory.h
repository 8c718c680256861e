// The network directory and the metrics records of the control-plane DHT.
//
// Every agent publishes its own metrics snapshot under "/tolm/<own id>/tolmagentmetrics" every
// 60 s. Super nodes read the records of every agent that advertises itself under
// "Tolm-Upload-Network", admit the fresh ones that name the same platform root address into the
// directory, prune the stale entries, turn the directory every 15 s into the network summary and
// its Prometheus text, and publish the summary under "/tolm/<own id>/tolmnetworknodes". Agents of
// every other class fetch, every 30 s, the freshest summary the configured super nodes published.
// Any agent may ask a super node for its whole directory over the storage RPC service
// ("ReceiveTolmAgentMetrics").
//
// Admission: a record is admitted when its snapshot is younger than 180 s (whole seconds) and not
// dated more than 180 s ahead of local time, it names this agent's platform root address and, as
// its control-plane node id, the peer that signed it, and it claims the class "super" only for a
// super node of this agent's configuration.
// An entry not refreshed by a build is removed once it is 180 s old, or when it is dated more than
// 180 s ahead.
//
// Thread-safety: the directory is guarded by its read-write lock; the summary and the Prometheus
// text are replaced as a whole under their own lock. A Directory's methods may run on several
// threads at once; each loop is meant to run on one activity of its own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/msgpack/msgpack.h"
#include "lib/kad/dht.h"
#include "src/metrics/network/network.h"
#include "src/tolmtypes/metrics.h"

namespace tolm::p2p {

using tolmtypes::TolmAgentMetrics;
using tolmtypes::TolmNetworkNodes;

inline constexpr std::chrono::seconds kMetricsRecordMaxAge{180};

// The network directory: control-plane peer id (base58) to the last admitted snapshot of that peer.
struct NetworkDirectory {
  mutable std::shared_mutex mu;
  std::map<std::string, TolmAgentMetrics> entries;  // guarded by mu
};
NetworkDirectory& TolmNetworkPeersTolmAgentMetrics();

// The latest network summary (null until the first) and the Prometheus text of the last build.
std::shared_ptr<const TolmNetworkNodes> InternalTolmNetworkNodes();
void setInternalTolmNetworkNodes(std::shared_ptr<const TolmNetworkNodes> nodes);
std::string TolmNetworkPrometheusMetricsString();
void setTolmNetworkPrometheusMetricsString(std::string text);

// The rendezvous content id of a name: CIDv1, raw codec, SHA-256 of the name's bytes.
base::Result<mf::Cid> stringToCid(std::string_view name);

// Decoders of the record payloads. A metrics snapshot whose application part has an empty
// connectivity text reads back with "Unknown" there.
base::Result<TolmAgentMetrics> unmarshalTolmAgentMetricsPayload(std::span<const uint8_t> bytes);
base::Result<TolmNetworkNodes> unmarshalTolmNetworkNodesPayload(std::span<const uint8_t> bytes);

// The argument and reply of "ReceiveTolmAgentMetrics": a map with the one key "TolmMetricsMap",
// peer id text to the snapshot as a map keyed by its snake-case field names (empty fields left out).
struct DHTLookupServiceRPCMessage {
  std::map<std::string, TolmAgentMetrics> TolmMetricsMap;
};
void toMsgpack(base::msgpack::Writer& w, const DHTLookupServiceRPCMessage& m);
base::Result<void> fromMsgpack(base::msgpack::Reader& r, DHTLookupServiceRPCMessage& m);

// A copy of the directory, taken under its read lock: the "ReceiveTolmAgentMetrics" reply.
DHTLookupServiceRPCMessage ReceiveTolmAgentMetrics(const NetworkDirectory& directory);

struct DirectoryOptions {
  std::shared_ptr<kad::Dht> dht;
  std::string selfId;           // own control-plane peer id (base58)
  std::string platformRootApi;  // the platform root address this agent works with
  // The own snapshot to publish (fails before the first speed-test result).
  std::function<base::Result<TolmAgentMetrics>()> snapshot;
  // Signs and puts a record (putDhtRecord).
  std::function<base::Result<void>(const std::string& key, const std::string& payload, int64_t sequenceNumber)> put;
  // Turns the directory into the network summary and its Prometheus text (called under the
  // directory's read lock).
  std::function<metrics::NetworkMetrics(const std::map<std::string, TolmAgentMetrics>& directory,
                                        int64_t aggregationTime)>
      buildNetworkMetrics;
  std::vector<std::string> superNodes;  // the configured super nodes' multiaddress texts
  NetworkDirectory* directory = nullptr;  // null: the process-wide directory
  base::Clock* clock = nullptr;           // null: the process clock
  std::chrono::milliseconds ownMetricsPeriod{std::chrono::seconds(60)};
  std::chrono::milliseconds buildPeriod{std::chrono::seconds(15)};
  std::chrono::milliseconds summaryPeriod{std::chrono::seconds(15)};
  std::chrono::milliseconds onlineNodesPeriod{std::chrono::seconds(30)};
  std::chrono::milliseconds readTimeout{std::chrono::seconds(60)};
};

class Directory {
 public:
  explicit Directory(DirectoryOptions options);

  // Own metrics record: one publication, and the 60-second loop (until `ctx` is done).
  base::Result<void> insertTolmAgentMetricsPayloadInDht();
  void InsertTolmAgentMetricsInDhtPeriodically(const base::Context& ctx);

  // Directory build (super nodes): one build (aggregation, pruning, summary and text), and the
  // 15-second loop, which stores the text and logs the outcome.
  base::Result<std::string> getTolmNetworkMetricsForPrometheus(const base::Context& ctx);
  void BuildTolmNetworkMetricsPeriodically(const base::Context& ctx);

  // Reads the records of every provider of "Tolm-Upload-Network", all at once (each with the read
  // timeout), admitting them as they arrive; returns the ids admitted in this cycle.
  base::Result<std::set<std::string>> getTolmAgentMetricsForAllPeers(const base::Context& ctx);
  // Admits `value`, the record read for `id`: decodes it, checks the platform, the node id, the
  // class and the age.
  bool admitTolmAgentMetrics(const std::string& id, std::span<const uint8_t> value);
  // Removes the entries not in `admitted` that are too old or dated too far ahead.
  void pruneOldPeersTolmAgentMetrics(const std::set<std::string>& admitted);

  // Network-summary record (super nodes): one publication and the 15-second loop.
  base::Result<void> insertTolmNetworkNodesPayloadInDht();
  void InsertTolmNetworkNodesInDhtPeriodically(const base::Context& ctx);

  // Online nodes (every class but super): the freshest summary of the configured super nodes,
  // and the 30-second loop that keeps it in InternalTolmNetworkNodes.
  std::shared_ptr<TolmNetworkNodes> getTolmNetworkOnlineNodes(const base::Context& ctx);
  std::shared_ptr<TolmNetworkNodes> getFreshestTolmNetworkNodesRecord(const base::Context& ctx,
                                                                     const std::vector<std::string>& ids);
  base::Result<TolmNetworkNodes> getTolmNetworkOnlineNodesInDht(const base::Context& ctx, const std::string& id);
  void GetOnlineNodesPeriodically(const base::Context& ctx);

  NetworkDirectory& directory() const { return *directory_; }

 private:
  base::Clock& clock() const { return opts_.clock ? *opts_.clock : base::clock(); }
  int64_t nowMillis() const;

  DirectoryOptions opts_;
  NetworkDirectory* directory_;
  std::set<std::string> superNodeIds_;  // of opts_.superNodes
};

// The peer ids named by super-node multiaddress texts: the 7th "/"-separated element (the 8th for
// a "quic-v1" address) of each text of the right length, duplicates collapsed. Texts with too few
// elements are skipped; wrong lengths and ids that do not decode are logged.
std::vector<std::string> superNodePeerIds(const std::vector<std::string>& superNodes);

// Waits between cycles of a loop: the first wait ends one period after construction, each next
// one a period later; a cycle that outlasts its period is followed at once by the next, and
// missed periods are not made up.
class Ticker {
 public:
  Ticker(base::Clock& clock, std::chrono::nanoseconds period);
  // False when `ctx` is done first.
  bool wait(const base::Context& ctx);

 private:
  base::Clock& clock_;
  std::chrono::nanoseconds period_;
  base::WallTime next_;
};

}  // namespace tolm::p2p
