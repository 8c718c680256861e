/*
 * Builds a running libp2p and bitswap node from an open repository and takes it down again in a
 * fixed order. Node::create first parses addresses, keys and limits, then starts the host, the
 * services on it, the DHT and the block exchange, and last the bootstrap thread. That thread reads
 * the process-wide bootstrap settings anew in each round. stop(), which the destructor also runs,
 * ends the thread first and then closes the parts, with the host after its users and the
 * repository at the end.
 */
#include "lib/ipfs/node/node.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>

#include "lib/base/clock.h"
#include "lib/base/log.h"
#include "lib/libp2p/autonat/host/autonat_host.h"
#include "lib/libp2p/dcutr/host/holepunch_host.h"
#include "lib/libp2p/identify/identify.h"
#include "lib/libp2p/ping/ping.h"
#include "lib/libp2p/pnet/pnet.h"
#include "lib/libp2p/rcmgr/rcmgr.h"
#include "lib/libp2p/relay/host/relay_host.h"

namespace ipfs::node {
namespace {

std::mutex gBootstrapMu;
BootstrapConfig gBootstrap;  // GUARDED_BY(gBootstrapMu)

base::Logger& log() { return base::logger("ipfs:node"); }

// Denies each listed range, so addrBlocked() tells whether an address lies in the list. The first
// range that does not parse fails the whole call; an empty list gives a set without rules.
base::Result<std::shared_ptr<mf::Filters>> filtersOf(const std::vector<std::string>& ranges) {
  auto f = std::make_shared<mf::Filters>();
  for (auto& r : ranges) {
    auto ma = mf::Multiaddr::parse(r);
    if (!ma) return std::unexpected(ma.error().wrap("address range " + r));
    auto net = mf::IpNet::fromMultiaddr(*ma);
    if (!net) return std::unexpected(net.error().wrap("address range " + r));
    f->addFilter(*net, mf::FilterAction::Deny);
  }
  return f;
}

// Only a positive setting replaces the relay's own default, so negative values keep it just as
// zero does. Settings are 64-bit and the fields int, so with a 32-bit int 3000000000 is cut to
// 2147483647.
p2p::relay::Resources relayResources(const repo::RelayServiceConfig& c) {
  p2p::relay::Resources r;
  auto set = [](int& field, int64_t v) {
    if (v > 0) field = static_cast<int>(std::min<int64_t>(v, std::numeric_limits<int>::max()));
  };
  set(r.maxReservations, c.maxReservations);
  set(r.maxCircuits, c.maxCircuits);
  set(r.maxReservationsPerPeer, c.maxReservationsPerPeer);
  set(r.maxReservationsPerIP, c.maxReservationsPerIP);
  set(r.maxReservationsPerASN, c.maxReservationsPerASN);
  return r;
}

}  // namespace

// The service limits go in before autoScale() so that they are scaled with the rest; the overrides
// are then laid over the scaled result.
base::Result<p2p::rcmgr::LimitConfig> resourceLimits(const std::filesystem::path& repoPath) {
  auto overrides = p2p::rcmgr::readOverrideFile(repoPath);
  if (!overrides) return std::unexpected(overrides.error().wrap(std::string(p2p::rcmgr::kOverrideFileName)));
  auto defaults = p2p::rcmgr::defaultLimits();
  p2p::rcmgr::addDefaultServiceLimits(defaults);
  // No override lifts the bounds by source address: identities cost nothing.
  auto limits = overrides->build(defaults.autoScale());
  p2p::rcmgr::boundInboundStreamsByAddress(limits);
  return limits;
}

void setBootstrapConfig(const BootstrapConfig& config) {
  std::lock_guard lock(gBootstrapMu);
  gBootstrap = config;
}

BootstrapConfig bootstrapConfig() {
  std::lock_guard lock(gBootstrapMu);
  return gBootstrap;
}

// Failures up to the host's creation return before there is a host to close. The half-built node
// still goes through ~Node(), which is why stop() tests its members for null.
base::Result<std::shared_ptr<Node>> Node::create(std::unique_ptr<repo::Repo> repo, NodeOptions options) {
  if (!repo) return base::fail("node: no repository");
  std::shared_ptr<Node> n(new Node());
  const auto& cfg = repo->config();
  auto key = repo->identity();
  if (!key) return std::unexpected(key.error());

  p2p::HostOptions ho;
  ho.identity = *key;
  ho.threads = options.hostThreads;
  for (auto& a : cfg.swarm) {
    auto ma = mf::Multiaddr::parse(a);
    if (!ma) return std::unexpected(ma.error().wrap("swarm address " + a));
    ho.listenAddrs.push_back(*ma);
  }
  if (!options.online) ho.listenAddrs.clear();
  auto swarmKey = repo->swarmKey();
  if (!swarmKey) return std::unexpected(swarmKey.error());
  if (*swarmKey) {
    auto psk = p2p::parseSwarmKey(**swarmKey);
    if (!psk) return std::unexpected(psk.error().wrap("swarm.key"));
    ho.psk = *psk;
  }
  auto filters = filtersOf(cfg.addrFilters);
  if (!filters) return std::unexpected(filters.error());
  if (!cfg.addrFilters.empty()) ho.gater = std::make_shared<p2p::FiltersGater>(*filters);
  auto noAnnounce = filtersOf(cfg.noAnnounce);
  if (!noAnnounce) return std::unexpected(noAnnounce.error());
  n->noAnnounce_ = *noAnnounce;
  // Captures the shared filter set and not the node, so the host's callback does not depend on the
  // node's lifetime.
  ho.addrsFactory = [na = n->noAnnounce_](std::vector<mf::Multiaddr> addrs) {
    std::vector<mf::Multiaddr> out;
    for (auto& a : addrs) {
      if (!na->addrBlocked(a)) out.push_back(a);
    }
    return out;
  };
  for (auto& b : cfg.bootstrap) {
    auto ma = mf::Multiaddr::parse(b);
    if (!ma) return std::unexpected(ma.error().wrap("bootstrap address " + b));
    auto split = mf::splitPeerId(*ma);
    // The bootstrap loop compares peer ids with its open connections, so an address without one is
    // an error. The transport part may be empty; the loop then dials by id alone.
    if (!split.peer) return base::fail("bootstrap address without a peer id: " + b);
    n->bootstrapPeers_.emplace_back(*split.peer, split.transport);
  }

  auto limits = resourceLimits(repo->path());
  if (!limits) return std::unexpected(limits.error());
  n->rcmgr_ = std::make_shared<p2p::rcmgr::ResourceManager>(p2p::rcmgr::ResourceManager::Options{*limits, {}});
  ho.resourceManager = n->rcmgr_;

  auto host = p2p::Host::create(std::move(ho));
  if (!host) return std::unexpected(host.error());
  n->host_ = *host;
  n->identify_ = std::make_unique<p2p::identify::Service>(n->host_);
  n->ping_ = std::make_unique<p2p::ping::Service>(n->host_);
  if (cfg.relayClientEnabled || cfg.relayService.enabled) {
    p2p::relay::RelayHost::Options ro;
    ro.client = cfg.relayClientEnabled;
    ro.service = cfg.relayService.enabled;
    ro.resources = relayResources(cfg.relayService);
    n->relay_ = std::make_unique<p2p::relay::RelayHost>(n->host_, std::move(ro));
  }
  p2p::autonat::AutoNATHost::Options ao;
  // Any mode but the exact text "disabled" turns the service on, an empty one included.
  ao.service = cfg.autoNatServiceMode != "disabled";
  ao.client = options.autonatClient && options.online && options.permanent;
  ao.clientOptions = options.autonat;
  if (!cfg.addrFilters.empty()) {
    // The dial-back keeps off the ranges this node neither dials nor accepts.
    ao.serviceOptions.dialable = [f = *filters](const mf::Multiaddr& a) { return !f->addrBlocked(a); };
  }
  n->autonat_ = std::make_unique<p2p::autonat::AutoNATHost>(n->host_, std::move(ao));
  if (cfg.enableHolePunching) {
    p2p::dcutr::HolePunchHost::Options po;
    po.filter = [f = *filters, na = n->noAnnounce_](const std::vector<mf::Multiaddr>& addrs) {
      std::vector<mf::Multiaddr> out;
      for (auto& a : p2p::dcutr::punchableAddrs(addrs)) {
        if (!f->addrBlocked(a) && !na->addrBlocked(a)) out.push_back(a);
      }
      return out;
    };
    n->holePunch_ = std::make_unique<p2p::dcutr::HolePunchHost>(n->host_, std::move(po));
  }
  kad::Options ko;
  ko.protocolPrefix = options.dhtProtocolPrefix;
  ko.mode = kad::ModeOpt::Auto;
  // A period of one year in effect switches the refresh off for a node without background work.
  if (!options.permanent) ko.refreshPeriod = std::chrono::hours(24 * 365);
  auto dht = kad::HostDualDht::create(n->host_, std::move(ko));
  // Services are already running when this step fails, so they are closed here, the host last.
  // repo_ is still empty, so the repository goes with the parameter.
  if (!dht) {
    if (n->holePunch_) n->holePunch_->close();
    if (n->relay_) n->relay_->close();
    n->autonat_->close();
    n->host_->close();
    return std::unexpected(dht.error());
  }
  n->dht_ = *dht;
  n->blockstore_ = std::make_shared<Blockstore>(repo->datastore());
  n->net_ = bitswap::HostNetwork::create(n->host_, options.bitswap.maxMessageSize);
  n->bitswap_ = std::make_shared<bitswap::Bitswap>(n->net_, n->blockstore_, std::make_shared<bitswap::DhtRouting>(n->dht_->dual()), options.bitswap);
  // Bitswap takes the network in its constructor, so the link back can be set only once bitswap
  // exists.
  n->net_->attach(n->bitswap_);
  // `repo` is null from here on, so whatever reads the repository through it has to come earlier.
  n->repo_ = std::move(repo);
  n->scope_ = std::make_unique<base::CancelScope>(base::Context::background());
  if (options.online && options.permanent) {
    // The loop reads scope_ as it starts, so the scope is made first. The thread holds a raw
    // pointer because a shared one would keep the node alive for as long as the loop runs.
    n->bootstrap_ = std::jthread([raw = n.get()](std::stop_token st) { raw->bootstrapLoop(st); });
  }
  return n;
}

Node::~Node() { stop(); }

void Node::bootstrapLoop(std::stop_token st) {
  auto ctx = scope_->ctx;
  for (;;) {
    auto cfg = bootstrapConfig();
    // A set, so that two connections to one peer count once. It is a snapshot: once a round starts
    // below the threshold, each bootstrap peer missing from it is tried, even if the threshold is
    // reached midway.
    std::set<mf::PeerId> connected;
    for (auto& c : host_->connections()) connected.insert(c->remotePeer);
    if (connected.size() < cfg.minPeerThreshold) {
      for (auto& [peer, addr] : bootstrapPeers_) {
        if (st.stop_requested() || ctx.done()) return;
        if (connected.contains(peer) || peer == host_->id()) continue;
        // Dials run one after another, each with its own time limit. With the default 3.33 s,
        // three peers that time out stretch the round by about 10 s before the pause begins.
        base::CancelScope dial(ctx, cfg.connectionTimeout);
        std::vector<mf::Multiaddr> addrs;
        if (!addr.bytes().empty()) addrs.push_back(addr);
        if (auto r = host_->connect(dial.ctx, peer, addrs); !r) {
          log().debugf("bootstrap dial to %s failed: %s", peer.toString(), r.error().text());
        }
      }
    }
    if (st.stop_requested() || !base::clock().sleepFor(ctx, cfg.period)) return;
  }
}

std::vector<ConnInfo> Node::swarmPeers() const {
  std::vector<ConnInfo> out;
  for (auto& c : host_->connections()) out.push_back({c->remotePeer, c->remoteAddr});
  return out;
}

base::Result<void> Node::connect(const base::Context& ctx, const mf::PeerId& peer, std::vector<mf::Multiaddr> addrs) {
  return host_->connect(ctx, peer, std::move(addrs));
}

std::vector<mf::Multiaddr> Node::localAddrs() const { return host_->addrs(); }

// Takes "/ipfs/X", "X" and either with one trailing slash. "/ipfs/X/a" is refused because text
// follows the slash, and "/ipns/X" because of its prefix.
base::Result<mf::Cid> Node::resolve(std::string_view path) const {
  std::string_view rest = path;
  if (rest.starts_with("/ipfs/")) rest.remove_prefix(6);
  else if (rest.starts_with("/")) return base::fail("unsupported path: " + std::string(path));
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    if (slash + 1 < rest.size()) return base::fail("paths below a block are not resolved: " + std::string(path));
    rest = rest.substr(0, slash);
  }
  return mf::Cid::parse(rest);
}

// The flag is set under the lock but the closing runs outside it, so a second caller returns at
// once, even while the first is still closing.
void Node::stop() {
  {
    std::lock_guard lock(stopMu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Cancelled before the join, because the loop may be inside a dial or its pause, where the stop
  // token is not looked at.
  if (scope_) scope_->cancel();
  if (bootstrap_.joinable()) {
    bootstrap_.request_stop();
    bootstrap_.join();
  }
  if (bitswap_) bitswap_->close();
  if (net_) net_->close();
  if (dht_) dht_->close();
  if (holePunch_) holePunch_->close();
  if (relay_) relay_->close();
  if (autonat_) autonat_->close();
  if (host_) host_->close();
  if (repo_) (void)repo_->close();
}

}  // namespace ipfs::node
