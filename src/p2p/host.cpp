/*
 * Builds a control-plane libp2p node and keeps the addresses it announces current until it is
 * closed. ControlPlaneNode::create turns the options into resource limits, an address filter, a
 * host and the services attached to that host. A bootstrap node relays for others and serves the
 * DHT, while other nodes use the bootstrap peers as their relays. Background threads put relayed
 * and port-mapped addresses into a mutex-guarded store, which the host's address factory merges
 * and filters. close() stops whatever uses the host before closing the host itself.
 */
#include "src/p2p/host.h"

#include <algorithm>
#include <charconv>

#include "lib/base/clock.h"
#include "lib/base/log.h"
#include "lib/libp2p/identify/identify.h"
#include "lib/libp2p/ping/ping.h"
#include "lib/libp2p/rcmgr/rcmgr.h"
#include "lib/libp2p/relay/host/relay_host.h"
#include "src/p2p/log.h"
#include "src/p2p/records/records.h"
#include "src/p2p/rpc.h"
#include "src/p2p/upload/frames.h"

namespace tolm::p2p {
namespace {

std::vector<std::string_view> splitSlash(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t slash = text.find('/');
    parts.push_back(text.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    text.remove_prefix(slash + 1);
  }
}

// "/ip4/<address>/ipcidr/<prefix>" (or ip6) as a network; nothing when the entry has another form.
std::optional<base::Result<mf::IpNet>> rangeOf(std::string_view entry) {
  auto parts = splitSlash(entry);
  if (parts.size() != 5 || !parts[0].empty() || (parts[1] != "ip4" && parts[1] != "ip6") || parts[3] != "ipcidr") {
    return std::nullopt;
  }
  auto address = mf::IpAddress::parse(parts[2]);
  // The address family has to agree with the tag: an IPv6 address under "ip4" is not taken as a
  // range.
  if (!address || address->v6 != (parts[1] == "ip6")) return std::nullopt;
  int prefix = 0;
  auto [end, ec] = std::from_chars(parts[4].data(), parts[4].data() + parts[4].size(), prefix);
  // The whole part must be a number, so "8x" is refused although from_chars reads the 8. The
  // prefix length itself is left to IpNet::make to judge.
  if (ec != std::errc() || end != parts[4].data() + parts[4].size()) return std::nullopt;
  return mf::IpNet::make(*address, prefix);
}

}  // namespace

// An exact entry matches only on identical bytes, so the same IP with another port passes that
// test; a range matches through the filter.
bool NoAnnounce::blocks(const mf::Multiaddr& addr) const {
  return exactAddrs.contains(addr.bytes()) || filter->addrBlocked(addr);
}

// Starts from a new filter that accepts by default, so only addresses inside a listed range are
// denied. On an unparsable entry it returns the error at once, leaving `out` with the entries read
// before it.
base::Result<void> InitNoAnnounceFilter(const std::vector<std::string>& ranges, NoAnnounce& out) {
  out.filter = std::make_shared<mf::Filters>(mf::FilterAction::Accept);
  out.exactAddrs.clear();
  for (const auto& entry : ranges) {
    // Two conditions in one: the entry has the form of a range, and the network could be made from
    // it. If either fails, the entry is tried as an exact multiaddr below.
    if (auto net = rangeOf(entry); net && *net) {
      out.filter->addFilter(**net, mf::FilterAction::Deny);
      continue;
    }
    auto addr = mf::Multiaddr::parse(entry);
    if (!addr) return std::unexpected(addr.error());
    out.exactAddrs.insert(addr->bytes());
  }
  return base::ok();
}

std::vector<mf::Multiaddr> filterAnnouncedAddrs(const NoAnnounce& noAnnounce, std::vector<mf::Multiaddr> candidates) {
  std::vector<mf::Multiaddr> out;
  for (auto& a : candidates) {
    if (!noAnnounce.blocks(a)) out.push_back(std::move(a));
  }
  return out;
}

std::vector<config::AddrInfo> convertMultiAdressesToAddressInfos(const std::vector<mf::Multiaddr>& addrs) {
  std::vector<config::AddrInfo> out;
  for (const auto& a : addrs) {
    auto split = mf::splitPeerId(a);
    if (!split.peer) {
      log().errorf("%s", base::Error("invalid p2p multiaddr: " + a.toString()));
      continue;
    }
    // Addresses are not grouped by peer: two addresses of one peer give two entries with the same
    // ID.
    out.push_back({*split.peer, {split.transport}});
  }
  return out;
}

// Any libp2p peer may open streams of the two protocols that carry blocks: their inbound streams
// are bounded for each peer and in all, on every class, as their servers bound them (the upload
// receiver and the storage RPC server also bound them per source address and keep room for the
// super nodes; the readers bound the bytes they hold).
void boundBlockProtocols(libp2p::rcmgr::LimitConfig& limits) {
  struct Bound {
    std::string_view protocol;
    int64_t perPeer, total;
  };
  for (const Bound& b : {Bound{upload::kUploadProtocol, int64_t(upload::kUploadStreamsPerPeer), int64_t(upload::kUploadStreams)},
                         Bound{kStorageRpcProtocol, int64_t(kStorageRpcCallsPerPeer), int64_t(kStorageRpcCalls)}}) {
    const std::string name(b.protocol);
    libp2p::rcmgr::BaseLimit all = limits.protocolLimit(name), peer = limits.protocolPeerLimit(name);
    // Taking the minimum only tightens: a limit already below the bound stays. The other fields of
    // `all` and `peer` are written back as they were read.
    all.streamsInbound = std::min(all.streamsInbound, b.total);
    peer.streamsInbound = std::min(peer.streamsInbound, b.perPeer);
    limits.protocol[name] = all;
    limits.protocolPeer[name] = peer;
  }
}

// The classes that run the network have no limits but these: every peer's inbound streams, in
// all and of each protocol, so that a few identities cannot hold thousands of stalled streams
// (each handler also drops a stream that stalls). The built-in services keep their own per-peer
// figures; the DHT and pubsub, whose peers keep a few streams each, take the default.
void boundInboundStreamsPerPeer(libp2p::rcmgr::LimitConfig& limits) {
  limits.peerDefault.streamsInbound = kInboundStreamsPerPeer;
  limits.protocolPeerDefault.streamsInbound = kInboundStreamsPerPeerAndProtocol;
  auto builtin = libp2p::rcmgr::defaultLimits();
  libp2p::rcmgr::addDefaultServiceLimits(builtin);
  for (const auto& [protocol, scaled] : builtin.protocolPeer) {
    libp2p::rcmgr::BaseLimit peer = limits.protocolPeerLimit(protocol);
    // Takes the base figure as it is, without the scaling to the machine that the default limits
    // get through autoScale.
    peer.streamsInbound = scaled.base.streamsInbound;
    limits.protocolPeer[protocol] = peer;
  }
}

libp2p::rcmgr::LimitConfig controlPlaneLimits(bool tolmNodeClass) {
  if (tolmNodeClass) {
    auto limits = libp2p::rcmgr::infiniteLimits();
    boundBlockProtocols(limits);
    boundInboundStreamsPerPeer(limits);
    libp2p::rcmgr::boundInboundStreamsByAddress(limits);
    return limits;
  }
  // The service limits have to be added before autoScale, which turns the scaling rules into the
  // concrete figures used from here on. Afterwards only outbound streams are freed, for the system
  // and transient scopes; inbound ones stay bounded.
  auto scaling = libp2p::rcmgr::defaultLimits();
  libp2p::rcmgr::addDefaultServiceLimits(scaling);
  auto limits = scaling.autoScale();
  limits.system.streamsOutbound = libp2p::rcmgr::kUnlimited;
  limits.transient.streamsOutbound = libp2p::rcmgr::kUnlimited;
  boundBlockProtocols(limits);
  libp2p::rcmgr::boundInboundStreamsByAddress(limits);
  return limits;
}

// No limit is set on a single relayed connection, so the caps on reservations and circuits do the
// bounding. One IP can hold 32 reservations and one ASN 128, so filling all 2048 slots takes at
// least 2048 / 128 = 16 networks.
libp2p::relay::Resources bootstrapRelayResources() {
  libp2p::relay::Resources r;
  r.limit = std::nullopt;
  r.reservationTTL = std::chrono::hours(1);
  r.maxReservations = 2048;
  r.maxCircuits = 192;
  r.bufferSize = 2048;
  r.maxReservationsPerPeer = 32;
  r.maxReservationsPerIP = 32;
  r.maxReservationsPerASN = 128;
  return r;
}

// The order matters: services need the host, and the threads start last because they read members
// without a lock. An early return is fine at any step, since close(), run by the destructor, skips
// members not yet set.
base::Result<std::shared_ptr<ControlPlaneNode>> ControlPlaneNode::create(ControlPlaneNodeOptions options) {
  std::shared_ptr<ControlPlaneNode> n(new ControlPlaneNode());
  n->noAnnounce_ = std::make_shared<const NoAnnounce>(options.noAnnounce);
  n->isBootstrap_ = options.isBootstrap;

  libp2p::rcmgr::ResourceManager::Options ro;
  ro.limits = controlPlaneLimits(options.tolmNodeClass);
  ro.reporters = options.reporters;
  n->rcmgr_ = std::make_shared<libp2p::rcmgr::ResourceManager>(std::move(ro));
  if (!n->rcmgr_) return base::fail("nil ResourceManager");

  libp2p::HostOptions ho;
  ho.identity = options.identity;
  ho.listenAddrs = {options.listenAddr};
  ho.resourceManager = n->rcmgr_;
  ho.threads = options.hostThreads;
  // The gater gets only the range filter: addresses listed exactly are withheld from announcements
  // but do not block connections.
  ho.gater = std::make_shared<FiltersConnectionGater>(n->noAnnounce_->filter);
  // Captures shared pointers to the filter data and the extra addresses, not the node, so the host
  // does not hold a reference back to its owner. The lock covers just the copying, not the
  // filtering.
  ho.addrsFactory = [na = n->noAnnounce_, extra = n->extra_](std::vector<mf::Multiaddr> candidates) {
    {
      std::lock_guard lock(extra->mu);
      candidates.insert(candidates.end(), extra->mapped.begin(), extra->mapped.end());
      candidates.insert(candidates.end(), extra->relayed.begin(), extra->relayed.end());
    }
    return filterAnnouncedAddrs(*na, std::move(candidates));
  };
  auto host = libp2p::Host::create(std::move(ho));
  if (!host) return std::unexpected(host.error());
  n->host_ = *host;
  n->identify_ = std::make_unique<libp2p::identify::Service>(n->host_);
  n->ping_ = std::make_unique<libp2p::ping::Service>(n->host_);

  libp2p::relay::RelayHost::Options relayOptions;
  if (options.isBootstrap) {
    relayOptions.service = true;
    relayOptions.client = false;
    relayOptions.resources = bootstrapRelayResources();
  } else {
    relayOptions.service = false;
    relayOptions.client = true;
  }
  n->relay_ = std::make_unique<libp2p::relay::RelayHost>(n->host_, std::move(relayOptions));

  libp2p::autonat::AutoNATHost::Options ao;
  ao.service = true;
  // Keeps this node, when it tests reachability for others, from dialling addresses in the denied
  // ranges.
  ao.serviceOptions.dialable = [na = n->noAnnounce_](const mf::Multiaddr& a) { return !na->filter->addrBlocked(a); };
  ao.client = true;
  ao.clientOptions = options.autonat;
  n->autonat_ = std::make_unique<libp2p::autonat::AutoNATHost>(n->host_, std::move(ao));

  if (!options.isBootstrap) {
    std::vector<libp2p::relay::RelayCandidate> relays;
    for (const auto& b : options.bootstrapPeers) relays.push_back({b.ID, b.Addrs});
    libp2p::relay::AutoRelayOptions aro = options.autorelay;
    libp2p::relay::withStaticRelays(aro, std::move(relays));
    // The reserve callback holds a plain pointer into relay_, so autorelay_ has to be stopped
    // before relay_ goes; close() keeps that order.
    auto* relayHost = n->relay_.get();
    n->autorelay_ = std::make_unique<libp2p::relay::AutoRelay>(
        std::move(aro), [relayHost](const base::Context& ctx, const libp2p::relay::RelayCandidate& c) {
          return relayHost->reserve(ctx, c.id, c.addrs);
        });
  }

  n->natmap_ = std::make_unique<libp2p::natmap::NatManager>(libp2p::natmap::fromEnvironment(options.natmap));

  kad::Options ko;
  ko.protocolPrefix = std::string(kControlPlaneDhtPrefix);
  ko.mode = options.isBootstrap ? kad::ModeOpt::Server : kad::ModeOpt::Auto;
  ko.refreshPeriod = options.dhtRefreshPeriod;
  ko.validator->add(std::string(kTolmRecordNamespace), std::make_shared<TolmDhtRecordValidatorStruct>());
  auto dht = kad::HostDht::create(n->host_, std::move(ko));
  if (!dht) {
    n->close();
    return std::unexpected(dht.error());
  }
  n->dht_ = *dht;

  auto events = n->host_->eventBus().subscribe({libp2p::eventKind<libp2p::EvtLocalReachabilityChanged>(),
                                                libp2p::eventKind<libp2p::EvtPeerConnectednessChanged>()});
  // Without a subscription events_ stays unset, and watchHost falls back to checking the addresses
  // once a second.
  if (events) n->events_ = *events;
  if (n->autorelay_) n->autorelay_->start();
  // The threads take a raw pointer: a shared one would keep the node alive and its destructor from
  // running. close() joins them before the members they use are torn down.
  n->watcher_ = std::jthread([raw = n.get()](std::stop_token st) { raw->watchHost(st); });
  if (n->natmap_->enabled()) n->mapper_ = std::jthread([raw = n.get()](std::stop_token st) { raw->keepPortMapping(st); });
  return n;
}

ControlPlaneNode::~ControlPlaneNode() { close(); }

void ControlPlaneNode::watchHost(std::stop_token st) {
  base::CancelScope scope(base::Context::background());
  std::stop_callback stop(st, [&] { scope.cancel(); });
  std::vector<mf::Multiaddr> announced = host_->addrs();
  while (!scope.ctx.done()) {
    if (events_ && !events_->closed()) {
      // Handles events for up to one second and then falls through to the address check, so an
      // address change is noticed even when no event arrives.
      base::CancelScope tick(scope.ctx, std::chrono::seconds(1));
      while (auto e = events_->next(tick.ctx)) {
        if (auto* r = std::get_if<libp2p::EvtLocalReachabilityChanged>(&*e)) {
          if (autorelay_) autorelay_->setReachability(r->reachability);
        } else if (auto* c = std::get_if<libp2p::EvtPeerConnectednessChanged>(&*e)) {
          if (autorelay_ && c->connectedness != libp2p::Connectedness::Connected) autorelay_->relayDisconnected(c->peer);
        }
      }
    } else if (scope.ctx.waitFor(std::chrono::seconds(1))) {
      return;
    }
    // Relayed and mapped addresses come and go: tell identify when what we announce changes.
    if (autorelay_) {
      auto relayed = autorelay_->relayAddrs();
      // The lock must end with this block, because host_->addrs() below goes through the address
      // factory, which takes the same mutex.
      std::lock_guard lock(extra_->mu);
      extra_->relayed = std::move(relayed);
    }
    auto now = host_->addrs();
    // The comparison includes order, so the same addresses in another order also count as a
    // change. Mapped addresses stored by keepPortMapping are picked up here too.
    if (now != announced) {
      announced = now;
      host_->eventBus().emit(libp2p::EvtLocalAddressesUpdated{announced});
    }
  }
}

void ControlPlaneNode::keepPortMapping(std::stop_token st) {
  base::CancelScope scope(base::Context::background());
  std::stop_callback stop(st, [&] { scope.cancel(); });
  uint16_t port = 0;
  for (const auto& a : host_->listenAddrs()) {
    // With several TCP listen addresses the last one's port wins; with none, the port stays 0 and
    // the thread ends.
    if (auto tcp = mf::tcpAddressOf(a)) port = tcp->port;
  }
  if (port == 0) return;
  while (!st.stop_requested()) {
    // This is the pause before the next attempt: 300 s after a failure, raised to 1800 s once a
    // mapping succeeds.
    auto lease = std::chrono::seconds(300);
    if (auto m = natmap_->addMapping("tcp", port)) {
      std::vector<mf::Multiaddr> mapped;
      if (auto addr = libp2p::natmap::externalAddr(*m)) mapped.push_back(*addr);
      std::lock_guard lock(extra_->mu);
      extra_->mapped = std::move(mapped);
      lease = std::chrono::seconds(1800);
    } else {
      log().debugf("NAT port mapping of the control plane failed: %s", m.error());
    }
    // The sleep ends early when close() requests a stop, so joining this thread need not wait out
    // the 30 minutes.
    if (!base::clock().sleepFor(scope.ctx, lease)) return;
  }
}

// Runs its teardown once, so an explicit call followed by the destructor is fine. The mutex guards
// only the flag: a second caller returns at once, possibly while the first is still closing.
void ControlPlaneNode::close() {
  {
    std::lock_guard lock(closeMu_);
    if (closed_) return;
    closed_ = true;
  }
  if (autorelay_) autorelay_->stop();
  if (watcher_.joinable()) {
    watcher_.request_stop();
    // Closing the subscription after the stop request also ends a wait for the next event, so the
    // join follows promptly.
    if (events_) events_->close();
    watcher_.join();
  }
  if (mapper_.joinable()) {
    mapper_.request_stop();
    mapper_.join();
  }
  // Comes after the mapper thread is joined; otherwise that thread could add a mapping again after
  // the removal.
  if (natmap_) natmap_->removeAll();
  if (dht_) dht_->close();
  if (autonat_) autonat_->close();
  if (relay_) relay_->close();
  if (host_) host_->close();
}

}  // namespace tolm::p2p
