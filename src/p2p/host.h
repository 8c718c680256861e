// The control-plane host: one libp2p host with its services (identify, ping, AutoNAT service and
// client, circuit relay in the node's role, NAT port mapping unless turned off), a resource
// manager whose limits follow the node class, a connection gater and an address factory over the
// no-announce ranges, and the Kademlia DHT of the control plane ("/tolmNet/swarm/0.1/kad/1.0.0")
// with the "tolm" record validator.
//
// Relay roles: a bootstrap node serves the hop protocol with the resources of
// bootstrapRelayResources() and runs its DHT as a server; any other node accepts relayed
// connections, keeps a reservation with every bootstrap peer while it knows itself unreachable
// (AutoRelay with the bootstrap peers as static relays, announcing the relayed addresses) and
// runs its DHT in automatic mode.
//
// Thread-safety: the node is built once, then only read; every accessor may be called from any
// thread. close() stops the services and the host (idempotent).
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/kad/host/host_dht.h"
#include "lib/libp2p/autonat/host/autonat_host.h"
#include "lib/libp2p/host/host.h"
#include "lib/libp2p/natmap/natmap.h"
#include "lib/libp2p/rcmgr/limits.h"
#include "lib/libp2p/relay/autorelay.h"
#include "lib/libp2p/relay/service.h"
#include "lib/multiformats/ipnet.h"
#include "src/config/addresses.h"

namespace p2p::identify { class Service; }
namespace p2p::ping { class Service; }
namespace p2p::relay { class RelayHost; }

namespace tolm::p2p {

namespace libp2p = ::p2p;

inline constexpr std::string_view kControlPlaneDhtPrefix = "/tolmNet/swarm/0.1";

// The addresses the control plane neither dials, accepts nor announces: denied ranges and exact
// addresses (compared by their bytes).
struct NoAnnounce {
  std::shared_ptr<mf::Filters> filter = std::make_shared<mf::Filters>(mf::FilterAction::Accept);
  std::set<std::vector<uint8_t>> exactAddrs;

  // Blocked by a range or listed exactly.
  bool blocks(const mf::Multiaddr& addr) const;
};

// Builds the filter from `ranges`: an entry "/ip4|ip6/<address>/ipcidr/<prefix>" becomes a denied
// range (the address masked to the prefix), any other entry that parses as a multiaddress an exact
// address. The first entry that is neither ends the build with its parse error; `out` keeps the
// entries read before it.
base::Result<void> InitNoAnnounceFilter(const std::vector<std::string>& ranges, NoAnnounce& out);

// The connection gater over the no-announce filter: dials to, and connections from, blocked
// addresses are refused; peer dials and upgraded connections are always allowed.
class FiltersConnectionGater final : public libp2p::ConnectionGater {
 public:
  explicit FiltersConnectionGater(std::shared_ptr<const mf::Filters> filter) : filter_(std::move(filter)) {}
  bool interceptPeerDial(const mf::PeerId&) override { return true; }
  bool interceptAddrDial(const mf::PeerId&, const mf::Multiaddr& addr) override { return !filter_->addrBlocked(addr); }
  bool interceptAccept(const mf::Multiaddr&, const mf::Multiaddr& remote) override {
    return !filter_->addrBlocked(remote);
  }
  bool interceptSecured(libp2p::Direction, const mf::PeerId&, const mf::Multiaddr&, const mf::Multiaddr& remote) override {
    return !filter_->addrBlocked(remote);
  }
  bool interceptUpgraded(const libp2p::Connection&) override { return true; }

 private:
  std::shared_ptr<const mf::Filters> filter_;
};

// The candidates, in order, without the exact no-announce addresses and the blocked ones.
std::vector<mf::Multiaddr> filterAnnouncedAddrs(const NoAnnounce& noAnnounce, std::vector<mf::Multiaddr> candidates);

// For each address, in order, its peer id and the address before its "/p2p/" part; an address
// without a peer id is logged as an error and left out.
std::vector<config::AddrInfo> convertMultiAdressesToAddressInfos(const std::vector<mf::Multiaddr>& addrs);

// The resource limits: nothing limited for the node classes that run the network ("storage",
// "super") but the inbound streams below; otherwise the host's default limits with its built-in services' defaults, scaled to
// the machine, with outbound streams of the system and transient scopes unlimited.
// On those classes, every peer's inbound streams are still bounded: at most
// kInboundStreamsPerPeer in all (before their protocol is known too), of each protocol
// kInboundStreamsPerPeerAndProtocol or the built-in service's own per-peer figure; and the two
// block protocols are bounded on every class as their servers bound them. On every class the
// inbound streams of one source address and in all are bounded too
// (rcmgr::boundInboundStreamsByAddress), since identities cost nothing.
inline constexpr int64_t kInboundStreamsPerPeer = 256;
inline constexpr int64_t kInboundStreamsPerPeerAndProtocol = 16;
libp2p::rcmgr::LimitConfig controlPlaneLimits(bool tolmNodeClass);

// What a bootstrap node's relay service grants: 1 h reservations, 2048 active reservations, 192
// relayed connections per peer, 2048-byte buffers, 32 reservations per peer and per IP address,
// 128 per autonomous system, relayed connections without duration or data limit.
libp2p::relay::Resources bootstrapRelayResources();

struct ControlPlaneNodeOptions {
  libp2p::crypto::PrivateKey identity;
  mf::Multiaddr listenAddr;
  bool tolmNodeClass = false;
  bool isBootstrap = false;
  std::vector<config::AddrInfo> bootstrapPeers;  // the static relays of a non-bootstrap node
  NoAnnounce noAnnounce;
  // Reporters of the resource manager's trace events.
  std::vector<std::shared_ptr<libp2p::rcmgr::TraceReporter>> reporters;
  libp2p::natmap::Options natmap;
  libp2p::autonat::AutoNATHost::ClientOptions autonat;
  libp2p::relay::AutoRelayOptions autorelay;  // boot delay, count; the static relays are set here
  std::chrono::milliseconds dhtRefreshPeriod{std::chrono::seconds(10)};
  int hostThreads = 2;
};

class ControlPlaneNode {
 public:
  // Builds the resource manager, the host and its services, and the DHT. Fails when the host
  // cannot be made (a listen port in use) or the DHT cannot be made.
  static base::Result<std::shared_ptr<ControlPlaneNode>> create(ControlPlaneNodeOptions options);
  ~ControlPlaneNode();

  const std::shared_ptr<libp2p::Host>& host() const { return host_; }
  const std::shared_ptr<kad::Dht>& dht() const { return dht_->dht(); }
  const std::shared_ptr<libp2p::rcmgr::ResourceManager>& resourceManager() const { return rcmgr_; }
  libp2p::relay::RelayHost& relay() const { return *relay_; }
  libp2p::autonat::AutoNATHost& autonat() const { return *autonat_; }
  // Null on a bootstrap node.
  libp2p::relay::AutoRelay* autorelay() const { return autorelay_.get(); }
  const NoAnnounce& noAnnounce() const { return *noAnnounce_; }
  bool isBootstrap() const { return isBootstrap_; }

  // Stops the services, the DHT and the host. Idempotent.
  void close();

 private:
  ControlPlaneNode() = default;
  // Follows reachability (AutoRelay), relay disconnections and changes of the announced addresses.
  void watchHost(std::stop_token st);
  // Keeps the NAT mapping of the listen port, renewed before its lease ends.
  void keepPortMapping(std::stop_token st);

  std::shared_ptr<const NoAnnounce> noAnnounce_;
  bool isBootstrap_ = false;
  std::shared_ptr<libp2p::rcmgr::ResourceManager> rcmgr_;
  std::shared_ptr<libp2p::Host> host_;
  std::unique_ptr<libp2p::identify::Service> identify_;
  std::unique_ptr<libp2p::ping::Service> ping_;
  std::unique_ptr<libp2p::relay::RelayHost> relay_;
  std::unique_ptr<libp2p::autonat::AutoNATHost> autonat_;
  std::unique_ptr<libp2p::relay::AutoRelay> autorelay_;
  std::unique_ptr<libp2p::natmap::NatManager> natmap_;
  std::shared_ptr<kad::HostDht> dht_;
  // The announced extra addresses (relayed, NAT-mapped), read by the address factory.
  struct Extra {
    std::mutex mu;
    std::vector<mf::Multiaddr> mapped;   // guarded by mu
    std::vector<mf::Multiaddr> relayed;  // guarded by mu
  };
  std::shared_ptr<Extra> extra_ = std::make_shared<Extra>();
  std::shared_ptr<libp2p::Subscription> events_;
  std::jthread watcher_, mapper_;
  std::mutex closeMu_;
  bool closed_ = false;  // guarded by closeMu_
};

}  // namespace tolm::p2p
