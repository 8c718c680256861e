// Peer selection: the agents that will hold one object's data shards, parity shards and
// metadata blocks.
//
// The first way reads the network directory (a super node its own; any other agent the
// directory of the lookup server advertised most recently, over the metrics RPC), skips
// candidates without room, coordinates or pin-queue headroom, ranks each node kind and assigns
// the roles under their minimum counts. When that way has no lookup server, cannot reach it,
// finds no candidate or cannot meet the minimums, selection falls back to storage requests:
// publish one, collect the answers until its cut-off, rank and assign them the same way.
//
// Roles: every chosen Tolm-kind peer holds data and parity shards; the chosen super nodes also
// hold metadata; chosen User-kind peers hold data shards only. At least 4 Tolm-kind peers and
// 4 super nodes are needed (ErrNotEnoughPeers otherwise). A class is what a peer says of itself:
// "super" is taken only from the configured super nodes, wherever an entry or an answer comes
// from; any other peer claiming it is skipped (directory entries) or never holds metadata.
//
// Selection keeps no state between calls and may run on several threads at once; it reads the
// shared tables only under their locks and never holds a lock across a network call.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "src/p2p/discovery.h"
#include "src/p2p/storage/requests.h"
#include "src/tolmtypes/task/task.h"

namespace tolm::p2p::selection {

using storage::AnswerMap;
using storage::FinalPeersStruct;
using storage::StorageRequestResponse;
using tolmtypes::TolmAgentHostSystemMetrics;
using tolmtypes::TolmAgentMetrics;

using task::ErrNotEnoughPeers;

inline constexpr size_t kMinTolmPeers = 4;
inline constexpr size_t kMinMetadataPeers = 4;
inline constexpr size_t kMinUserPeers = 0;
inline constexpr int64_t kMaxCandidatePinQueue = 7000;
inline constexpr size_t kPeersKeptPerKind = 20;
inline constexpr std::string_view kMinimumAgentVersion = "1.17.0-SNAPSHOT";

// Ranked answers by node kind ("Tolm", "User").
using RankedPeers = std::map<std::string, std::vector<StorageRequestResponse>>;

// The size a candidate must have room for: the object's size with `skipAdjustment` (metadata
// placement), else half of it (rounded down).
int64_t adjustedObjectSize(int64_t size, bool skipAdjustment);

// Semantic versions: "1.2.3", "v1.2", "1.17.0-SNAPSHOT", "1.0.0-rc.1+build". A pre-release sorts
// before its release; build metadata is ignored.
struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> preRelease;
};
std::optional<SemVer> parseSemVer(std::string_view text);
int compareSemVer(const SemVer& a, const SemVer& b);

// Haversine distance in km (Earth diameter 12742 km) between the two speed-test locations; the
// first coordinate that does not parse (own latitude, own longitude, peer latitude, peer
// longitude) is the error.
base::Result<double> measureDistance(const TolmAgentHostSystemMetrics& own, const TolmAgentHostSystemMetrics& peer);

// The lookup server advertised most recently (the youngest entry; the first of equal ages).
base::Result<std::string> chooseFreshestAdvServer(const std::map<std::string, DHTLookupServiceAdvertisement>& ads,
                                                  base::WallTime now);

// The three filters and the ranking of one kind.
AnswerMap selectPeersUsingMinimumVersion(const AnswerMap& candidates);
AnswerMap selectPeersUsingDownloadSpeed(const TolmAgentHostSystemMetrics& own, const AnswerMap& candidates);
// Drops a candidate whose connection latency is strictly above `maxLatency`; candidates without a
// connection stay.
AnswerMap selectPeersUsingRTT(const AnswerMap& candidates, const std::vector<CtrlPlanePeerInfo>& peers,
                              std::chrono::nanoseconds maxLatency);
// Tolm kind: the version filter only; User kind: version, speed, latency. More than 20 left are
// sorted by download speed (highest first), then pin queue (shortest first), answers without a
// speed-test result last, and cut to 20.
std::vector<StorageRequestResponse> selectBestPeers(const TolmAgentHostSystemMetrics& own, const AnswerMap& candidates,
                                                    bool tolmKind, const std::vector<CtrlPlanePeerInfo>& peers,
                                                    std::chrono::nanoseconds maxLatency);

// `isSuperNode` empty: storage::isTrustedSuperNode.
base::Result<FinalPeersStruct> EnsureEnoughPeersAndAssignThem(const RankedPeers& peers,
                                                              const storage::SuperNodeCheck& isSuperNode = {});

// What selection reads of the live process; each empty function is the real source.
struct SelectorOptions {
  std::function<std::string()> nodeClass;
  std::function<std::string()> selfId;
  storage::SuperNodeCheck isSuperNode;
  // A copy of the own network directory (super nodes).
  std::function<std::map<std::string, TolmAgentMetrics>()> directory;
  // The known lookup servers (a copy).
  std::function<std::map<std::string, DHTLookupServiceAdvertisement>()> lookupServers;
  // A lookup server's directory over the metrics RPC.
  std::function<base::Result<std::map<std::string, TolmAgentMetrics>>(const base::Context&, const mf::PeerId&)> requestDirectory;
  std::function<base::Result<TolmAgentHostSystemMetrics>()> ownHostMetrics;
  std::function<std::vector<CtrlPlanePeerInfo>()> ctrlPlanePeers;
  std::function<base::Result<storage::BuiltStorageRequest>(int64_t size)> buildRequest;
  std::function<base::Result<void>(const base::Context&, const storage::StorageRequest&)> publish;
  std::function<std::chrono::nanoseconds()> peerSelectionTimeout;
  storage::StorageRequestTables* tables = nullptr;  // null: the process-wide tables
  base::Clock* clock = nullptr;                    // null: the process clock
};

class PeerSelector {
 public:
  explicit PeerSelector(SelectorOptions options = {});

  base::Result<FinalPeersStruct> SelectPeers(const base::Context& ctx, int64_t size, bool skipAdjustment) const;
  base::Result<FinalPeersStruct> LegacySelectPeers(const base::Context& ctx, int64_t size, bool skipAdjustment) const;
  // Waits for the cut-off, takes the answers of request `id` and ranks them. On failure the lists
  // are empty (and the collection ended).
  std::pair<RankedPeers, std::optional<base::Error>> collectAnswers(const base::Context& ctx, const std::string& id,
                                                                     base::WallTime cutOff) const;

 private:
  base::Clock& clock() const;
  storage::StorageRequestTables& tables() const;
  SelectorOptions opts_;
};

// Selection with the live process's sources.
base::Result<FinalPeersStruct> SelectPeers(const base::Context& ctx, int64_t size, bool skipAdjustment);
base::Result<FinalPeersStruct> LegacySelectPeers(const base::Context& ctx, int64_t size, bool skipAdjustment);

}  // namespace tolm::p2p::selection
