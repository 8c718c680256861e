// How agents find each other on the control plane: the first connection to the bootstrap peers,
// the rendezvous announcements through the DHT ("Tolm-Upload-Network" by every agent,
// "Tolm-DHT-Lookup" by super nodes), the 10-second peer scan that decides when the control plane
// has enough peers, the repair-node look-up, the 60-second watch of lookup servers, and the peer
// listings.
//
// Thread-safety: a Discovery is shared by the control plane's activities (the scan, the
// announcement loops, the lookup-server watch); its methods may run on several threads at once.
// The tables below have their own locks.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/kad/dht.h"
#include "lib/kad/rendezvous.h"
#include "lib/libp2p/host/host.h"
#include "src/config/addresses.h"
#include "src/p2p/handover.h"

namespace tolm::p2p {

inline constexpr std::string_view kUploadNetworkRendezvous = "Tolm-Upload-Network";
inline constexpr std::string_view kDhtLookupRendezvous = "Tolm-DHT-Lookup";
inline constexpr std::string_view kRepairNodesRendezvous = "Tolm-Repair-Nodes";
inline constexpr size_t kRendezvousLookupLimit = 5000;
inline constexpr size_t kDhtLookupServiceLookupLimit = 10;
// Connected discovered peers one scan must count before the control plane is ready.
inline constexpr int kControlPlanePeerThreshold = 4;

// A lookup server found under "Tolm-DHT-Lookup": when it was last found, its peer id (base58) and
// a random UUID made when the entry was written.
struct DHTLookupServiceAdvertisement {
  base::WallTime Timestamp;
  std::string ControlPlaneNodeId;
  std::string ID;
};

// Lookup servers by peer id text, only configured super nodes; entries are replaced, never
// removed. Peer selection takes the freshest entry.
struct DHTLookupServiceAdvertisementTable {
  mutable std::shared_mutex mu;
  std::map<std::string, DHTLookupServiceAdvertisement> entries;  // guarded by mu
};
DHTLookupServiceAdvertisementTable& DHTLookupServiceAdvertisements();

// The host's connectedness with each peer found under "Tolm-Repair-Nodes", when it was found.
struct RepairNodeTable {
  mutable std::mutex mu;
  std::map<mf::PeerId, ::p2p::Connectedness> entries;  // guarded by mu
};
RepairNodeTable& RepairNodeConnectedness();

// `ControlPlaneReady` and the readiness signal: the scan sets the flag once, then hands the number
// of connected peers over, waiting until the start takes it.
struct ControlPlaneReadiness {
  std::atomic<bool> ControlPlaneReady{false};
  Handover<int> signal;
};

struct DiscoveryOptions {
  std::shared_ptr<::p2p::Host> host;
  std::shared_ptr<kad::Dht> dht;
  bool isBootstrap = false;
  std::vector<mf::Multiaddr> bootstrapAddrs;  // each ending in "/p2p/<id>"
  // The peer ids (base58) that may serve lookups: the configured super nodes. A provider of
  // "Tolm-DHT-Lookup" not among them is not noted.
  std::set<std::string> lookupServers;
  std::chrono::milliseconds scanPeriod{std::chrono::seconds(10)};
  std::chrono::milliseconds advertiseTtl{std::chrono::seconds(10)};
  std::chrono::milliseconds advertiseTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds lookupWatchPeriod{std::chrono::seconds(60)};
  base::Clock* clock = nullptr;  // null: the process clock
};

class Discovery {
 public:
  explicit Discovery(DiscoveryOptions options);

  // One pass over the bootstrap addresses; true when at least one bootstrap peer is connected.
  bool connectToBootstrapNodes(const base::Context& ctx);
  // Repeats connectToBootstrapNodes, pausing 0 to 4 s (uniform whole seconds) between attempts,
  // until it succeeds or `ctx` is done.
  void blockUntilConnectedToAtLeastOneBootstrapPeer(const base::Context& ctx);

  // One scan: looks up "Tolm-Upload-Network", dials the peers as they are found, and signals
  // readiness (once) when it counts enough connected peers (a bootstrap node: at its end).
  // Returns the number counted.
  int scanAndConnectToPeers(const base::Context& ctx, ControlPlaneReadiness& readiness);
  // A scan and the repair-node look-up at once and then every scan period, until `ctx` is done.
  void scanAndConnectToPeersIndefinitely(const base::Context& ctx, ControlPlaneReadiness& readiness);

  // One announcement of `name`; returns the pause before the next one: 7/8 of the lifetime
  // granted, or 7/8 of 3 s when the announcement failed.
  std::chrono::nanoseconds advertise(const base::Context& ctx, std::string_view label, std::string_view name);
  // Announces `name` without end (until `ctx` is done).
  void advertisePeriodically(const base::Context& ctx, std::string_view label, std::string_view name);

  void findRepairNodes(const base::Context& ctx);
  void checkDHTLookupServiceAdvertisement(const base::Context& ctx);
  // checkDHTLookupServiceAdvertisement at once and then every lookup watch period.
  void listenDHTLookupServiceAdvertisement(const base::Context& ctx);

  const std::shared_ptr<::p2p::Host>& host() const { return opts_.host; }

 private:
  base::Clock& clock() const { return opts_.clock ? *opts_.clock : base::clock(); }
  // Sets the flag and hands `count` over, unless readiness was signalled already.
  void signalReady(const base::Context& ctx, ControlPlaneReadiness& readiness, int count, bool bootstrapLine);

  DiscoveryOptions opts_;
  kad::RoutingDiscovery discovery_;
};

// The peers of the host's peer store but the host itself, with their known addresses; with
// `connectedOnly`, just those the host is connected to.
std::vector<config::AddrInfo> GetPeers(::p2p::Host& host, bool connectedOnly);

// One open connection to a peer.
struct CtrlPlaneConInfo {
  std::string peerAddr;
  std::string direction;  // "Unknown", "Inbound", "Outbound"
  std::chrono::nanoseconds duration{0};
  std::chrono::nanoseconds latency{0};  // the peer's moving average, the same for all its connections
  bool transient = false;
  bool relayed = false;  // the remote address goes through "p2p-circuit"
};

struct CtrlPlanePeerInfo {
  std::string peerId;
  std::string connectionStatus;  // "NotConnected", "Connected", "CanConnect", "CannotConnect"
  std::vector<std::string> addresses;
  std::vector<CtrlPlaneConInfo> connections;
};

// One entry per peer of the host's peer store, connected or not, except `selfId`.
std::vector<CtrlPlanePeerInfo> GetCtrlPlanePeers(::p2p::Host& host, std::string_view selfId);

// [{"peerId":..,"connectionStatus":..,"addresses":[..],"connections":[{"peerAddr":..,
// "direction":..,"duration":"1m2s","latency":"1.5ms","transient":false,"relayed":false}]}]
std::string ctrlPlanePeersJson(const std::vector<CtrlPlanePeerInfo>& peers);

// Decodes `peerId` and dials it on `host`; returns the decoding or dialling error.
base::Result<void> connectToControlPlanePeer(const base::Context& ctx, ::p2p::Host& host, std::string_view peerId);

// "{<id>: [<addr> <addr>]}", how log lines show a peer and its addresses.
std::string addrInfoText(const mf::PeerId& id, const std::vector<mf::Multiaddr>& addrs);

}  // namespace tolm::p2p
