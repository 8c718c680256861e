// Data-plane peers, connection requests and the direct-connectivity check.
#include <algorithm>

#include "lib/base/clock.h"
#include "lib/base/format.h"
#include "src/config/config.h"
#include "src/config/state.h"
#include "src/contentnode/ipfs/internal.h"

namespace tolm::contentnode {

using detail::log;
using namespace std::chrono_literals;

namespace {

constexpr auto kCheckStep = 100ms;
constexpr auto kWatchStep = 500ms;
constexpr auto kWatchExtension = 10s;
constexpr auto kConnectTimeout = 30s;

std::vector<std::string> components(const std::string& addr) {
  std::vector<std::string> out;
  size_t start = 0;
  // Equality admits a last round after a trailing slash: for "a/" start reaches 2, the size, and
  // substr still gives the empty last piece.
  while (start <= addr.size()) {
    size_t slash = addr.find('/', start);
    if (slash == std::string::npos) slash = addr.size();
    out.push_back(addr.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Compares whole components, so a host name such as "dns4.example" does not count as "dns4", as it
// would in a substring search.
bool hasComponent(const std::string& addr, std::string_view name) {
  auto parts = components(addr);
  return std::find(parts.begin(), parts.end(), name) != parts.end();
}

// One look at the connections to `peerId`: true when one is direct.
base::Result<bool> lookForDirectConnection(const std::string& peerId) {
  auto peers = GetPeers();
  if (!peers) {
    log().error("GetPeers failed ", peers.error());
    return std::unexpected(peers.error());
  }
  for (const auto& c : *peers) {
    if (c.Peer.toBase58() != peerId) continue;
    log().infof("Checking if direct connectivity is established with peer %s", peerId);
    const std::string addr = c.Address.toString();
    // An address with a p2p-circuit component runs through a relay. Such a connection does not
    // settle the answer, since the same peer may have a direct one later in the list.
    if (!hasComponent(addr, "p2p-circuit")) {
      log().infof("Direct connectivity found to peer %s using maddr %s", peerId, addr);
      return true;
    }
  }
  return false;
}

// Keeps looking, in the log only, until `deadline`.
void KeepCheckingForConnectivity(const base::Context& ctx, base::WallTime deadline, const std::string& peerId) {
  while (base::clock().now() <= deadline) {
    auto direct = lookForDirectConnection(peerId);
    // A failed look ends the watch too; lookForDirectConnection has already logged it, as it has a
    // direct hit.
    if (!direct || *direct) return;
    if (!base::clock().sleepFor(ctx, kWatchStep)) return;
  }
  log().infof("Extended cut-off time reached before direct connection to peer %s was found/established", peerId);
}

}  // namespace

std::string connectednessText(int value) {
  switch (value) {
    case 0: return "NotConnected";
    case 1: return "Connected";
    case 2: return "CanConnect";
    case 3: return "CannotConnect";
    default: return "(unrecognized)";
  }
}

std::string directionText(int value) {
  switch (value) {
    case 0: return "Unknown";
    case 1: return "Inbound";
    case 2: return "Outbound";
    default: return "(unrecognized)";
  }
}

base::Result<std::vector<std::string>> IPFSServiceStruct::GetNodePublicMaddrs() {
  auto addrs = GetLocalAddrs(base::Context::background());
  if (!addrs) return std::unexpected(addrs.error());
  const std::string nodeId = config::AgentConfig().DataPlaneNodeId.value_or("");
  std::vector<std::string> out;
  for (const auto& a : *addrs) {
    const std::string text = a.toString();
    if (hasComponent(text, "dns4")) continue;
    out.push_back(text + "/p2p/" + nodeId);
  }
  return out;
}

// Checks every address before dialling any, so one foreign address rejects the whole call. Success
// means only that the dials were started: their failures go to the debug log, and
// CheckIfConnectionToPeerIsDirect is the way to learn whether a direct connection came about.
base::Result<void> AttemptToConnectToIpfsPeer(const std::string& peerId, const std::vector<std::string>& maddrs) {
  auto infos = config::AddrInfoSliceFromMaddrStringSlice(maddrs);
  if (infos.error) return std::unexpected(*infos.error);
  // Only the peer we were asked to reach: an address naming another peer would make us dial
  // whoever the sender of the addresses chose.
  for (size_t i = 0; i < infos.infos.size(); ++i) {
    if (infos.infos[i].ID.toBase58() != peerId) {
      return base::fail(base::sprintf("address %s does not belong to peer %s", maddrs[i], peerId));
    }
  }
  auto core = IpfsCoreAPI();
  if (!core) return std::unexpected(ErrNoNode);
  for (auto& info : infos.infos) {
    // Captures by value, so a dial does not lean on the locals of this call; each dial gets its
    // own 30 seconds.
    detail::startActivity([core, info](const base::Context& ctx) {
      base::CancelScope scope(ctx, kConnectTimeout);
      if (auto c = core->connect(scope.ctx, info); !c) {
        log().debugf("connection attempt to %s failed: %s", info.ID.toBase58(), c.error());
      }
    });
  }
  return base::ok();
}

base::Result<void> CheckIfConnectionToPeerIsDirect(std::chrono::system_clock::time_point deadline,
                                                   const std::string& peerId) {
  return CheckIfConnectionToPeerIsDirect(base::Context::background(), deadline, peerId);
}

// Polls the connection list until a direct connection shows, a look fails, the context ends or the
// deadline passes. A deadline already past means no look at all, even if the peer is directly
// connected.
base::Result<void> CheckIfConnectionToPeerIsDirect(const base::Context& caller, std::chrono::system_clock::time_point deadline,
                                                   const std::string& peerId) {
  const base::Context& node = detail::workers()->context();
  // ctx ends with the caller's context or the node's, whichever is first, so either cuts short the
  // sleep between looks.
  auto [ctx, cancel] = base::withCancel(caller);
  base::DoneRegistration stopWithNode = node.onDone([cancel] { cancel(); });
  while (base::clock().now() <= deadline) {
    auto direct = lookForDirectConnection(peerId);
    if (!direct) return std::unexpected(direct.error());
    if (*direct) return base::ok();
    if (!base::clock().sleepFor(ctx, kCheckStep)) break;
  }
  // Asked before the cut-off is reported, so a caller that has given up finds its own reason in
  // the error and no extended watch is started for it.
  if (caller.done()) {
    return base::fail(base::sprintf("gave up waiting for a direct connection to peer %s: %s", peerId,
                                    caller.err().value_or(base::ErrCanceled)));
  }
  if (config::isTolmNodeClass(config::AgentConfig())) {
    // The extension counts from the caller's deadline, not from now: a deadline of 12:00:05 is
    // watched until 12:00:15. The outcome reaches only the log, as the caller already has its
    // failure.
    detail::startActivity([deadline, peerId](const base::Context& c) {
      KeepCheckingForConnectivity(c, deadline + kWatchExtension, peerId);
    });
  }
  return base::fail(
      base::sprintf("cut-off time reached before direct connection to peer %s was found/established", peerId));
}

// Walks the peer store rather than the open connections, so a known peer without a connection is
// listed too, with empty Cons. Without a node the list is empty.
std::vector<DataPlanePeerInfo> GetDataPlanePeers() {
  std::vector<DataPlanePeerInfo> out;
  auto node = detail::node();
  if (!node) return out;
  auto& host = *node->host();
  const std::string self = config::AgentConfig().DataPlaneNodeId.value_or("");
  const auto now = std::chrono::system_clock::now();
  for (const auto& peer : host.peerStore().peers()) {
    const std::string id = peer.toBase58();
    if (id == self) continue;
    DataPlanePeerInfo info;
    info.Peer = id;
    for (const auto& a : host.peerStore().addrs(peer)) info.Addresses.push_back(a.toString());
    // Latency is kept per peer, so all connections of one peer show the same figure; an unknown
    // latency shows as a zero duration.
    const auto latency = host.peerStore().latency(peer).value_or(std::chrono::nanoseconds(0));
    for (const auto& c : host.connsToPeer(peer)) {
      DataPlaneConInfo con;
      con.PeerAddr = c->remoteAddr.toString();
      con.Direction = directionText(static_cast<int>(c->direction));
      con.Opened = base::durationText(std::chrono::duration_cast<std::chrono::nanoseconds>(now - c->opened));
      con.Latency = base::durationText(latency);
      con.Transient = c->transient;
      con.Relayed = con.PeerAddr.find("p2p-circuit") != std::string::npos;
      info.Cons.push_back(std::move(con));
    }
    info.Connected = connectednessText(static_cast<int>(host.connectedness(peer)));
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace tolm::contentnode
