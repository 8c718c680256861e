/*
 * Keeps an agent connected to the control-plane network and lets it find others there. Bootstrap
 * peers are dialled first, then the peers advertised under a shared rendezvous name, and once
 * enough are connected a one-time readiness signal is sent. Separate loops renew the agent's own
 * advertisements and watch for DHT lookup services; repair nodes are looked up after each peer
 * scan. What the lookups find goes into two process-wide tables guarded by their own mutexes. The
 * remaining functions report the host's peers, as structures or JSON, and dial a single peer by
 * id.
 */
#include "src/p2p/discovery.h"

#include <set>

#include "lib/base/format.h"
#include "lib/base/json/writer.h"
#include "lib/base/log.h"
#include "lib/base/random.h"
#include "src/crypto/symmetric.h"
#include "src/p2p/instruments.h"
#include "src/p2p/log.h"

namespace tolm::p2p {

// Created on first use and never destroyed, so threads still running at process exit can go on
// using it. Callers take the table's own lock before touching its entries.
DHTLookupServiceAdvertisementTable& DHTLookupServiceAdvertisements() {
  static auto* t = new DHTLookupServiceAdvertisementTable();  // lives for the whole process
  return *t;
}

RepairNodeTable& RepairNodeConnectedness() {
  static auto* t = new RepairNodeTable();  // lives for the whole process
  return *t;
}

// Text for log lines in the form "{id: [addr1 addr2]}", with "{id: []}" when there are no
// addresses.
std::string addrInfoText(const mf::PeerId& id, const std::vector<mf::Multiaddr>& addrs) {
  std::string out = "{" + id.toBase58() + ": [";
  for (size_t i = 0; i < addrs.size(); i++) {
    if (i) out += ' ';
    out += addrs[i].toString();
  }
  return out + "]}";
}

// discovery_ is built from opts_.dht, because options has been moved from by then. Members are
// initialised in declaration order, so opts_ has to stay declared before discovery_.
Discovery::Discovery(DiscoveryOptions options) : opts_(std::move(options)), discovery_(opts_.dht) {}

// Tries the configured addresses in turn and returns true when at least one bootstrap peer is
// connected, whether newly or from before. False is also the normal answer for a bootstrap node
// that has nobody else to dial, so it does not always mean a failure.
bool Discovery::connectToBootstrapNodes(const base::Context& ctx) {
  auto& host = *opts_.host;
  const auto& addrs = opts_.bootstrapAddrs;
  if (addrs.empty() && opts_.isBootstrap) {
    log().infof("No bootstrap nodes were supplied, but this node is a bootstrap node, continuing");
    return false;
  }
  int connected = 0;
  for (const auto& addr : addrs) {
    if (ctx.done()) break;
    auto split = mf::splitPeerId(addr);
    // Without a peer id there is nothing to check the remote side against, so the address is
    // skipped and the rest are still tried.
    if (!split.peer) {
      log().errorf("%s", base::Error("invalid p2p multiaddr: " + addr.toString()));
      continue;
    }
    const mf::PeerId& peer = *split.peer;
    if (peer == host.id()) {
      // A bootstrap node listed alone has no one to dial and leaves quietly. When its own address
      // is one of several it is merely skipped, and the others decide the outcome.
      if (addrs.size() == 1 && opts_.isBootstrap) {
        log().infof("This node is a bootstrap node and the only bootstrap node supplied was self, continuing");
        return false;
      }
      continue;
    }
    const std::string info = addrInfoText(peer, {split.transport});
    // An existing connection counts as success without a new dial, which keeps the repeated call
    // from every scan cheap.
    if (host.connectedness(peer) == ::p2p::Connectedness::Connected) {
      connected++;
      continue;
    }
    log().info("Attempting to connect to bootstrap peer: ", addr.toString());
    if (auto r = host.connect(ctx, peer, {split.transport}); !r) {
      log().errorf("Can't connect to bootstrap peer %s:%s", info, r.error());
      continue;
    }
    log().infof("Connection established with bootstrap node %s", info);
    connected++;
  }
  if (connected > 0) {
    log().infof("At least one connection to a bootstrap peer is established (total: %d)", connected);
    return true;
  }
  log().errorf("Could not established a single connection with a bootstrap peer");
  return false;
}

// Returns on the first successful attempt or when ctx is done, so a return alone does not prove a
// connection. The pause is a random number of whole seconds below five, which keeps nodes that
// start together from retrying in step.
void Discovery::blockUntilConnectedToAtLeastOneBootstrapPeer(const base::Context& ctx) {
  while (!ctx.done()) {
    log().infof("Attempting to connect to bootstrap peer(s) (blocking condition as this node is not a bootstrap node)");
    if (connectToBootstrapNodes(ctx)) return;
    if (!clock().sleepFor(ctx, std::chrono::seconds(base::randomBelow(5)))) return;
  }
}

// Signals readiness once; after that the flag makes further calls return at once, so the first
// count is the one delivered. The flag is set before the signal is put, so whoever the signal
// wakes already finds ControlPlaneReady true.
void Discovery::signalReady(const base::Context& ctx, ControlPlaneReadiness& readiness, int count, bool bootstrapLine) {
  if (readiness.ControlPlaneReady.load()) return;
  if (bootstrapLine) {
    log().infof("P2P control plane ready (%d peers connected)! This node is a bootstrap node!", count);
  } else {
    log().infof("P2P control plane ready (%d peers connected)!", count);
  }
  readiness.ControlPlaneReady.store(true);
  readiness.signal.put(ctx, count);
}

// One scan: dial the bootstrap peers, then connect to the peers found under the upload rendezvous.
// The count returned covers connected peers from this lookup, not bootstrap peers that the lookup
// did not name.
int Discovery::scanAndConnectToPeers(const base::Context& ctx, ControlPlaneReadiness& readiness) {
  auto& host = *opts_.host;
  log().infof("Scanning for peers... (every %s)", std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.scanPeriod));
  (void)connectToBootstrapNodes(ctx);
  auto found = discovery_.FindPeers(ctx, kUploadNetworkRendezvous, kRendezvousLookupLimit);
  int count = 0;
  while (auto peer = found->next(ctx)) {
    if (peer->id == host.id()) continue;
    if (host.connectedness(peer->id) == ::p2p::Connectedness::Connected) {
      count++;
      log().infof("Already connected. Total connected (%d). Discovered peer %s", count, addrInfoText(peer->id, peer->addrs));
    } else if (!peer->addrs.empty()) {
      if (auto r = host.connect(ctx, peer->id, peer->addrs); r) {
        count++;
      } else {
        log().errorf("Failed:%s", r.error());
      }
    } else {
      log().infof("Skipping peer %s - No Addresses", addrInfoText(peer->id, peer->addrs));
    }
    // Checked inside the loop so that readiness is signalled as soon as the threshold is reached,
    // without waiting for a slow lookup to finish.
    if (count >= kControlPlanePeerThreshold) signalReady(ctx, readiness, count, false);
  }
  log().infof("Total number of control plane peers connected: %d", count);
  // An ordinary node that found no one holds the scan here until a bootstrap peer answers, since
  // further lookups would have nobody to ask. The count stays 0 and peers are looked up again in
  // the next scan.
  if (count == 0 && !opts_.isBootstrap) blockUntilConnectedToAtLeastOneBootstrapPeer(ctx);
  // A bootstrap node is ready after its first scan even with no peers. Otherwise the first node of
  // a new network would wait for others that are themselves waiting for it.
  if (opts_.isBootstrap) signalReady(ctx, readiness, count, true);
  return count;
}

// The first scan runs at once. Later ones start a full period after the previous work has ended,
// so scans never overlap, and the loop ends when the sleep is cut short by ctx.
void Discovery::scanAndConnectToPeersIndefinitely(const base::Context& ctx, ControlPlaneReadiness& readiness) {
  log().info("Joining the ", std::string(kUploadNetworkRendezvous));
  (void)scanAndConnectToPeers(ctx, readiness);
  findRepairNodes(ctx);
  log().infof("Will be scanning for peers every %s...", std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.scanPeriod));
  while (clock().sleepFor(ctx, opts_.scanPeriod)) {
    (void)scanAndConnectToPeers(ctx, readiness);
    findRepairNodes(ctx);
  }
}

// Advertises once and returns how long to wait before the next time. A failure is logged and not
// passed on; it just shortens the wait.
std::chrono::nanoseconds Discovery::advertise(const base::Context& ctx, std::string_view label, std::string_view name) {
  std::optional<std::chrono::nanoseconds> granted;
  {
    FunctionTimer timer("p2p.advertise");
    log().infof("Advertising as %s", label);
    base::CancelScope bounded(ctx, opts_.advertiseTimeout);
    auto r = discovery_.Advertise(bounded.ctx, name, opts_.advertiseTtl);
    if (r) {
      granted = *r;
    } else {
      log().errorf("error while advertising ourselves: %s", r.error());
    }
  }
  // Renewing after 7/8 of the granted time keeps the advertisement from running out: 8 hours
  // granted means a 7-hour pause. After a failure the basis is 3 s, which gives 2.625 s.
  // Multiplying before dividing keeps the integer arithmetic exact.
  return (granted ? *granted : std::chrono::nanoseconds(std::chrono::seconds(3))) * 7 / 8;
}

void Discovery::advertisePeriodically(const base::Context& ctx, std::string_view label, std::string_view name) {
  while (!ctx.done()) {
    const auto pause = advertise(ctx, label, name);
    FunctionTimer timer("p2p.advertiseSleep");
    if (!clock().sleepFor(ctx, pause)) return;
  }
}

// Records the connection state of the advertised repair nodes as it is at the moment they are
// found. It does not dial them, and nothing here removes a node that has stopped advertising.
void Discovery::findRepairNodes(const base::Context& ctx) {
  auto& host = *opts_.host;
  log().infof("Scanning for repair nodes...");
  auto found = discovery_.FindPeers(ctx, kRepairNodesRendezvous, kRendezvousLookupLimit);
  while (auto peer = found->next(ctx)) {
    if (peer->id == host.id()) continue;
    log().infof("peer %s is a repair node", addrInfoText(peer->id, peer->addrs));
    auto& table = RepairNodeConnectedness();
    std::lock_guard lock(table.mu);
    table.entries[peer->id] = host.connectedness(peer->id);
  }
}

void Discovery::checkDHTLookupServiceAdvertisement(const base::Context& ctx) {
  FunctionTimer timer("p2p.checkDHTLookupServiceAdvertisement");
  auto found = discovery_.FindPeers(ctx, kDhtLookupRendezvous, kDhtLookupServiceLookupLimit);
  while (auto peer = found->next(ctx)) {
    const std::string id = peer->id.toBase58();
    // Non-super nodes take their candidates from a lookup server's directory unchecked: only a
    // super node of the configuration may be one.
    if (!opts_.lookupServers.contains(id)) {
      log().errorf("Ignoring DHT lookup service provider %s: it is not a configured super node", id);
      continue;
    }
    auto& table = DHTLookupServiceAdvertisements();
    // The lock is taken per entry, after the wait for the next peer, so readers are not blocked
    // while the lookup runs. A service seen again has its entry replaced, with a new time and a
    // new UUID.
    std::unique_lock lock(table.mu);
    table.entries[id] = DHTLookupServiceAdvertisement{clock().now(), id, crypto::newUuidV4()};
  }
}

void Discovery::listenDHTLookupServiceAdvertisement(const base::Context& ctx) {
  // The check comes before the sleep, so the table is filled at start and not one watch period
  // later.
  do {
    checkDHTLookupServiceAdvertisement(ctx);
  } while (clock().sleepFor(ctx, opts_.lookupWatchPeriod));
}

// Lists the host's peers without itself. With connectedOnly, if the store knows A and B while B
// and C are connected, the result is B, then C. Without it the connected set stays empty and the
// second loop adds nothing.
std::vector<config::AddrInfo> GetPeers(::p2p::Host& host, bool connectedOnly) {
  std::set<mf::PeerId> connected;
  if (connectedOnly) {
    // A set, because a peer may hold several connections and should still be listed once.
    for (const auto& c : host.connections()) connected.insert(c->remotePeer);
  }
  std::vector<config::AddrInfo> out;
  for (const auto& p : host.peerStore().peers()) {
    if (p == host.id()) continue;
    if (connectedOnly && !connected.contains(p)) continue;
    out.push_back({p, host.peerStore().addrs(p)});
  }
  // A connected peer the peer store does not list (yet) is connected all the same.
  for (const auto& p : connected) {
    bool listed = false;
    for (const auto& o : out) listed = listed || o.ID == p;
    if (!listed && p != host.id()) out.push_back({p, host.peerStore().addrs(p)});
  }
  return out;
}

std::vector<CtrlPlanePeerInfo> GetCtrlPlanePeers(::p2p::Host& host, std::string_view selfId) {
  std::vector<CtrlPlanePeerInfo> out;
  // Read once, so that the durations of all connections refer to the same moment.
  const auto now = std::chrono::system_clock::now();
  for (const auto& p : host.peerStore().peers()) {
    const std::string id = p.toBase58();
    if (id == selfId) continue;
    CtrlPlanePeerInfo info;
    info.peerId = id;
    info.connectionStatus = std::string(::p2p::connectednessName(host.connectedness(p)));
    for (const auto& a : host.peerStore().addrs(p)) info.addresses.push_back(a.toString());
    // A peer whose latency has not been measured is reported with 0, which therefore does not mean
    // a fast link. The value belongs to the peer and is repeated on each of its connections.
    const auto latency = host.peerStore().latency(p).value_or(std::chrono::nanoseconds(0));
    for (const auto& c : host.connsToPeer(p)) {
      CtrlPlaneConInfo ci;
      ci.peerAddr = c->remoteAddr.toString();
      ci.direction = std::string(::p2p::directionName(c->direction));
      ci.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(now - c->opened);
      ci.latency = latency;
      ci.transient = c->transient;
      // Relayed connections are recognised by the "p2p-circuit" component in the remote address.
      ci.relayed = ci.peerAddr.find("p2p-circuit") != std::string::npos;
      info.connections.push_back(std::move(ci));
    }
    out.push_back(std::move(info));
  }
  return out;
}

// Writes the peers as a JSON array. Durations and latencies go out as text, not as numbers, and a
// peer without addresses or connections gets empty arrays.
std::string ctrlPlanePeersJson(const std::vector<CtrlPlanePeerInfo>& peers) {
  base::json::Writer w;
  w.beginArray();
  for (const auto& p : peers) {
    w.beginObject().key("peerId").value(p.peerId).key("connectionStatus").value(p.connectionStatus);
    w.key("addresses").beginArray();
    for (const auto& a : p.addresses) w.value(a);
    w.endArray().key("connections").beginArray();
    for (const auto& c : p.connections) {
      w.beginObject()
          .key("peerAddr").value(c.peerAddr)
          .key("direction").value(c.direction)
          .key("duration").value(base::durationText(c.duration))
          .key("latency").value(base::durationText(c.latency))
          .key("transient").value(c.transient)
          .key("relayed").value(c.relayed)
          .endObject();
    }
    w.endArray().endObject();
  }
  w.endArray();
  return w.str();
}

// A peer id that does not parse is logged and returned as an error before anything is dialled. No
// address is passed to the host, so finding one for this id is left to it.
base::Result<void> connectToControlPlanePeer(const base::Context& ctx, ::p2p::Host& host, std::string_view peerId) {
  auto id = mf::PeerId::parse(peerId);
  if (!id) {
    log().errorf("Could not retrieve the peer id object from %s -> %s", peerId, id.error());
    return std::unexpected(id.error());
  }
  return host.connect(ctx, *id);
}

}  // namespace tolm::p2p
