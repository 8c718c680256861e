// The IPFS node: a libp2p host on the repository's identity and swarm key (private network when
// "swarm.key" is present), listening on the configured swarm addresses, refusing the configured
// filter ranges and announcing nothing in the no-announce ranges; identify and ping; the dual
// DHT (LAN and WAN) in automatic mode; bitswap over the repository's block store; and the
// bootstrap routine. The configuration's switches are applied: the circuit relay client (relayed
// connections accepted and dialled) and service (with the configured reservation and circuit
// limits, zero meaning the default), and AutoNAT (the service answers unless its mode is
// "disabled"; the client's probing loop runs whenever networking and background work are on,
// unless NodeOptions turn it off, and keeps the host's reachability current) and hole punching over relayed
// connections (addresses in the filter and no-announce ranges are neither offered nor dialled
// in a punch). The resource limits are the defaults
// scaled to the machine with the repository's "libp2p-resource-limit-overrides.json" applied
// (a malformed file fails create). Thread-safe; stop() ends everything and closes the repository.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "lib/ipfs/bitswap/bitswap.h"
#include "lib/ipfs/bitswap/host/host_network.h"
#include "lib/ipfs/repo/repo.h"
#include "lib/kad/host/host_dht.h"
#include "lib/libp2p/autonat/host/autonat_host.h"
#include "lib/libp2p/host/host.h"

namespace p2p::identify { class Service; }
namespace p2p::ping { class Service; }
namespace p2p::relay { class RelayHost; }
namespace p2p::dcutr { class HolePunchHost; }
namespace p2p::rcmgr { class ResourceManager; struct LimitConfig; }

namespace ipfs::node {

// The bootstrap routine's settings, one set for the process.
struct BootstrapConfig {
  size_t minPeerThreshold = 4;  // below this many connected peers, dial bootstrap peers
  std::chrono::nanoseconds period = std::chrono::seconds(10);
  std::chrono::nanoseconds connectionTimeout = std::chrono::nanoseconds(3'333'333'333);
  std::chrono::nanoseconds backupBootstrapInterval = std::chrono::hours(1);
  size_t maxBackupBootstrapSize = 0;  // no connected peers are kept as fallback bootstrap peers
};
void setBootstrapConfig(const BootstrapConfig& config);
BootstrapConfig bootstrapConfig();

struct ConnInfo {
  mf::PeerId peer;
  mf::Multiaddr remoteAddr;
};

// The node's resource limits: the scaled defaults (with the built-in services' limits) and the
// override document in `repoPath`, if there is one.
base::Result<p2p::rcmgr::LimitConfig> resourceLimits(const std::filesystem::path& repoPath);

struct NodeOptions {
  bool online = true;     // networking on
  bool permanent = true;  // background work (bootstrap, DHT refresh) on
  std::string dhtProtocolPrefix = "/ipfs";
  int hostThreads = 2;
  // The AutoNAT probing loop (only with `online` and `permanent`) and its timing.
  bool autonatClient = true;
  p2p::autonat::AutoNATHost::ClientOptions autonat;
  // The block exchange's options (whether it stores the blocks it fetches, announces, timing).
  bitswap::Options bitswap;
};

class Node {
 public:
  // Builds and starts the node over an open repository (which the node then owns).
  static base::Result<std::shared_ptr<Node>> create(std::unique_ptr<repo::Repo> repo, NodeOptions options = {});
  ~Node();

  const mf::PeerId& id() const { return host_->id(); }
  const std::shared_ptr<p2p::Host>& host() const { return host_; }
  const std::shared_ptr<kad::HostDualDht>& dht() const { return dht_; }
  const std::shared_ptr<bitswap::Bitswap>& bitswap() const { return bitswap_; }
  const std::shared_ptr<Blockstore>& blockstore() const { return blockstore_; }
  repo::Repo& repo() { return *repo_; }
  // Null when the configuration turns the relay off (neither client nor service).
  p2p::relay::RelayHost* relay() const { return relay_.get(); }
  p2p::autonat::AutoNATHost& autonat() const { return *autonat_; }
  // Null when hole punching is off.
  p2p::dcutr::HolePunchHost* holePunch() const { return holePunch_.get(); }
  // The resource manager over the node's limits.
  const std::shared_ptr<p2p::rcmgr::ResourceManager>& resourceManager() const { return rcmgr_; }

  // One entry per open connection.
  std::vector<ConnInfo> swarmPeers() const;
  base::Result<void> connect(const base::Context& ctx, const mf::PeerId& peer, std::vector<mf::Multiaddr> addrs);
  // The host's addresses without those in the no-announce ranges.
  std::vector<mf::Multiaddr> localAddrs() const;
  // "/ipfs/<cid>" (or a bare id) to the id; other paths are refused.
  base::Result<mf::Cid> resolve(std::string_view path) const;

  // Stops the bootstrap routine, bitswap, the DHT and the host, and closes the repository.
  // Idempotent.
  void stop();

 private:
  Node() = default;
  void bootstrapLoop(std::stop_token st);

  std::unique_ptr<repo::Repo> repo_;
  std::shared_ptr<Blockstore> blockstore_;
  std::shared_ptr<p2p::Host> host_;
  std::unique_ptr<p2p::identify::Service> identify_;
  std::unique_ptr<p2p::ping::Service> ping_;
  std::unique_ptr<p2p::relay::RelayHost> relay_;
  std::unique_ptr<p2p::autonat::AutoNATHost> autonat_;
  std::unique_ptr<p2p::dcutr::HolePunchHost> holePunch_;
  std::shared_ptr<p2p::rcmgr::ResourceManager> rcmgr_;
  std::shared_ptr<kad::HostDualDht> dht_;
  std::shared_ptr<bitswap::HostNetwork> net_;
  std::shared_ptr<bitswap::Bitswap> bitswap_;
  std::vector<std::pair<mf::PeerId, mf::Multiaddr>> bootstrapPeers_;
  std::shared_ptr<mf::Filters> noAnnounce_;
  std::unique_ptr<base::CancelScope> scope_;
  std::jthread bootstrap_;
  std::mutex stopMu_;
  bool stopped_ = false;  // GUARDED_BY(stopMu_)
};

}  // namespace ipfs::node
