// Health, scores, metrics, network, peer and exit routes: they read what other subsystems keep and
// change nothing (but POST "/exit", which ends the process).
#include <charconv>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "lib/base/clock.h"
#include "lib/base/json/writer.h"
#include "src/api/handlers/agent.h"
#include "src/api/handlers/services.h"
#include "src/api/identity/identity.h"
#include "src/api/schemas/schemas.h"
#include "src/config/state.h"
#include "src/env/env.h"
#include "src/metrics/scores.h"
#include "src/misc/identity/activity.h"
#include "src/monitoring/state.h"
#include "src/mutable/state.h"
#include "src/tasks/services.h"

namespace tolm::api {
namespace {

constexpr std::string_view kPlainText = "text/plain; charset=UTF-8";
// The limit itself still passes: GetP2pControlNodes accepts an age of 300 and refuses 301.
constexpr int64_t kMaxSummaryAgeSeconds = 300;

// Plain decimal text, shortest form that reads back, never with an exponent ("93.25", "0").
std::string plainDecimal(double v) {
  // Fixed notation can be long: the largest double takes 309 digits, and the tiniest ones need
  // over 300 zeros after the point. 512 bytes hold both, so the "0" fallback for a full buffer is
  // only a backstop. to_chars writes no terminator, hence the string built from the end pointer.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

// An unset class counts as not super, and the comparison is exact, including case.
bool isSuperNode() { return config::AgentConfig().Class.value_or("") == "super"; }

// Adds members to an object the caller has already opened, and neither opens nor closes one. The
// prefix lets both planes share the key names: "control_plane_" gives
// "control_plane_reachability", "data_plane_" gives "data_plane_reachability".
void writePlane(base::json::Writer& w, std::string_view prefix, const PlaneConnectivity& p) {
  const std::string k(prefix);
  w.key(k + "configured_dht_mode").value(p.configuredDhtMode);
  w.key(k + "nat_device_type").value(p.natDeviceType);
  w.key(k + "nat_transport_protocol").value(p.natTransportProtocol);
  w.key(k + "operating_dht_mode").value(p.operatingDhtMode);
  w.key(k + "reachability").value(p.reachability);
  w.key(k + "reachable_advertised_addrs_count").value(p.reachableAdvertisedAddrs);
}

// Writes one complete array value, so the caller must have written its key first. Peers without
// addresses or connections get empty arrays, not missing keys. Members go out in byte order of
// their names, which puts connectionStatus before connections.
void writePeers(base::json::Writer& w, const std::vector<PeerDescription>& peers) {
  w.beginArray();
  for (const auto& p : peers) {
    w.beginObject().key("addresses").beginArray();
    for (const auto& a : p.addresses) w.value(a);
    w.endArray().key("connectionStatus").value(p.connectionStatus).key("connections").beginArray();
    for (const auto& c : p.connections) {
      w.beginObject()
          .key("direction").value(c.direction)
          .key("duration").value(c.duration)
          .key("latency").value(c.latency)
          .key("peerAddr").value(c.peerAddr)
          .key("relayed").value(c.relayed)
          .key("transient").value(c.transient)
          .endObject();
    }
    w.endArray().key("peerId").value(p.peerId).endObject();
  }
  w.endArray();
}

// A list that is absent is answered like an empty one, with status 200 and [], so a client cannot
// tell the two apart.
HandlerResult answerPeers(RouteContext& c, std::string_view key, const std::optional<std::vector<PeerDescription>>& peers) {
  base::json::Writer w;
  w.beginObject().key(key);
  writePeers(w, peers.value_or(std::vector<PeerDescription>{}));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(base::clock().now().time_since_epoch()).count();
  // Whole seconds since the epoch, sent as a JSON string and not as a number.
  w.key("timeStamp").value(std::to_string(now)).endObject();
  c.json(200, w.str() + "\n");
  return {};
}

// The answer of a snapshot in the asked format, or the plain-text failure.
HandlerResult answerMetrics(RouteContext& c, const MetricsForms& forms, const std::string& format) {
  // This form is already stored in the snapshot, so it needs no gathering and cannot fail the way
  // the two registry forms can.
  if (format == "json-original") {
    c.json(200, forms.json + "\n");
    return {};
  }
  // Any format other than "json" and "json-original", even an unknown one, ends up as Prometheus
  // text instead of being refused.
  const bool json = format == "json";
  // The two registry forms are callables, so only the requested one is gathered.
  auto gathered = json ? forms.registryJson() : forms.registryText();
  if (!gathered) {
    c.response().send(500, kPlainText, "Error when gathering metrics using registry: " + gathered.error().text());
    return {};
  }
  if (json) c.json(200, *gathered + "\n");
  else c.response().send(200, "text/plain; version=0.0.4; charset=utf-8", *gathered);
  return {};
}

void notFoundWithoutBody(RouteContext& c) {
  // The header must be set before writeHeader, which sends the status together with the headers
  // collected so far.
  c.response().header().set("Content-Length", "0");
  c.response().writeHeader(404);
}

}  // namespace

// Collects the state in two stages, first the node services, configuration and activity, then the
// three lock-guarded states, and answers 200 whatever they say. A paused or unhealthy agent shows
// only in the body.
HandlerResult TolmAgentImpl::GetAgentHealthCheckStatus(RouteContext& c) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  log().Info(ctx, "GetAgentHealthCheckStatus");
  const NodeServices s = nodeServices();
  // Sources with locks of their own are read before the three locks below are taken.
  const PlaneConnectivity control = s.controlPlaneConnectivity();
  const PlaneConnectivity data = s.dataPlaneConnectivity();
  const int64_t waiting = s.cidsWaitingForPin();
  const auto speed = s.latestSpeedTest();
  const auto cfg = config::AgentConfig();
  const std::string activity = misc::GetActivityStatus();
  base::json::Writer w;
  {
    // The three shared locks are held together so that storage, platform and task state come from
    // the same moment. The WhileLocked readers leave the locking to their caller, and one thread
    // must not lock a shared_mutex it already holds. Code that takes several of these mutexes
    // should keep this order, or it can deadlock with a waiting writer.
    std::shared_lock storageLock(monitoring::StorageStatusMutex);
    std::shared_lock platformLock(mutablelayer::PlatformHealthStatusLock);
    std::shared_lock pausedLock(tasks::TasksPausedMutex);
    const std::string storage = monitoring::storageStatusWhileLocked();
    const std::string platform = mutablelayer::PlatformHealthStatusWhileLocked();
    const bool paused = tasks::tasksPausedWhileLocked();
    w.beginObject().key("activityStatus").value(activity).key("cids_waiting_for_pin").value(waiting);
    writePlane(w, "control_plane_", control);
    writePlane(w, "data_plane_", data);
    w.key("ipfsPublicId").value(cfg.DataPlaneNodeId.value_or(""));
    // Speeds are strings in plain decimal form, the download first in the pair and the upload
    // second. Without a speed test so far, both read "0".
    w.key("latest_speedtest_download").value(speed ? plainDecimal(speed->first) : std::string("0"));
    w.key("latest_speedtest_upload").value(speed ? plainDecimal(speed->second) : std::string("0"));
    w.key("p2pPublicId").value(cfg.ControlPlaneNodeId.value_or(""));
    w.key("status").value(platform);
    w.key("storageStatus").value(storage);
    w.key("taskManagerStatus").value(paused ? "PAUSED" : "RUNNING");
    w.key("version").value(env::AgentVersion);
    w.endObject();
    log().Debugf(ctx, "GetAgentHealthCheckStatus - Storage %s - Platform %s", storage,
                 monitoring::MutableLayerStatus.get());
  }
  // Sent after the block has released the locks, so writers of the three states do not wait for
  // the response.
  c.json(200, w.str() + "\n");
  return {};
}

// A score that fails to compute is only logged. Its value is still written next to the others, so
// the answer keeps three entries and status 201.
HandlerResult TolmAgentImpl::GetAgentHealthScore(RouteContext& c) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  const metrics::Score green = metrics::CaculateGreenScore(ctx);
  if (green.error) log().Errorf(ctx, "CaculateGreenScore failed with error %s", green.error->text());
  const float contribution = metrics::CalculateContributionScore().second;
  const metrics::Score performance = metrics::CalculatePeformanceScore();
  if (performance.error) log().Errorf(ctx, "CalculatePeformanceScore failed with error %s", performance.error->text());
  base::json::Writer w;
  w.beginObject().key("scores").beginArray();
  w.beginObject().key("label").value("contribution").key("value").value(contribution).endObject();
  w.beginObject().key("label").value("performance").key("value").value(performance.value).endObject();
  w.beginObject().key("label").value("green").key("value").value(green.value).endObject();
  w.endArray().endObject();
  // finish() can come back without text, and JSON has no form for a NaN or infinite score. The
  // client then gets an empty scores list instead of a broken document.
  auto text = w.finish();
  c.json(201, (text ? *text : std::string(R"({"scores":[]})")) + "\n");
  return {};
}

HandlerResult TolmAgentImpl::PostExit(RouteContext& c) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  log().Info(ctx, "PostExit");
  // Nothing is written to the response before this call, so a client should not count on an
  // answer. The return below matters only if exitProcess comes back.
  nodeServices().exitProcess(0);
  return {};
}

// The answer carries only the id: the node's address field is left unset.
HandlerResult TolmAgentImpl::GetP2pStorageNodeInfo(RouteContext& c) {
  // Before the content node runs its id is the configured one.
  const std::string id =
      nodeServices().contentNodeId().value_or(config::AgentConfig().DataPlaneNodeId.value_or(""));
  c.json(200, schemas::toJson(schemas::StorageNode{std::nullopt, id}));
  return {};
}

// Only a failed query gives a 500. A peer whose address cannot be split as expected stays in the
// list with an empty address.
HandlerResult TolmAgentImpl::GetP2pStorageNodePeers(RouteContext& c) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  auto peers = nodeServices().contentNodeConnections();
  if (!peers) {
    log().Errorf(ctx, "Error getting connected IPFS peers: %s", peers.error().text());
    return handleError(ctx, c, 500, "Error getting connected IPFS peers: " + peers.error().text());
  }
  std::vector<schemas::StorageNode> nodes;
  // The result can succeed and still hold no list, which is answered as an empty one. value_or
  // returns a temporary vector, and the range-for keeps it alive for the whole loop.
  for (const auto& p : peers->value_or(std::vector<ConnectedPeer>{})) {
    std::vector<std::string> parts;
    size_t start = 0;
    // Splits on every slash and keeps empty parts, so the leading slash gives an empty part 0.
    // "/ip4/HOST/tcp/4001" becomes "", "ip4", "HOST", "tcp", "4001": five parts, with the host at
    // index 2.
    for (;;) {
      size_t at = p.remoteAddress.find('/', start);
      parts.push_back(p.remoteAddress.substr(start, at == std::string::npos ? std::string::npos : at - start));
      if (at == std::string::npos) break;
      start = at + 1;
    }
    std::string address;
    // Longer forms such as "/ip4/HOST/udp/4001/quic" split into six parts and take the other
    // branch.
    if (parts.size() == 5) {
      address = parts[2];
    } else {
      log().Infof(ctx, "Unable to parse multiAddress - expected length of 5: %s", p.remoteAddress);
    }
    nodes.push_back(schemas::StorageNode{address, p.id});
  }
  c.json(200, schemas::toJson(std::optional(nodes)));
  return {};
}

HandlerResult TolmAgentImpl::GetP2pControlPeers(RouteContext& c) {
  return answerPeers(c, "ctrlPlanePeers", nodeServices().controlPlanePeers());
}

HandlerResult TolmAgentImpl::GetDataPlanePeers(RouteContext& c) {
  return answerPeers(c, "dataPlanePeers", nodeServices().dataPlanePeers());
}

// Serves a stored summary as it is, as long as it is recent enough. The pair holds the time it was
// made, in milliseconds, and the finished JSON text.
HandlerResult TolmAgentImpl::GetP2pControlNodes(RouteContext& c) {
  auto summary = nodeServices().networkNodes();
  if (!summary) {
    c.response().send(500, kPlainText, "Internal TolmNetworkNodes is nil (try again later & check logs if this error persists)");
    return {};
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(base::clock().now().time_since_epoch()).count();
  // Milliseconds are cut down to whole seconds before subtracting: a stamp of 1000999 counts as
  // 1000, so at second 1300 the age is 300 and passes, and at 1301 it is refused. A stamp ahead of
  // the clock gives a negative age, which passes too.
  const int64_t age = now - summary->first / 1000;
  if (age > kMaxSummaryAgeSeconds) {
    c.response().send(500, kPlainText,
                      "Internal TolmNetworkNodes is too old (" + std::to_string(age) + "s (max " +
                          std::to_string(kMaxSummaryAgeSeconds) + "s))");
    return {};
  }
  c.json(200, summary->second + "\n");
  return {};
}

// Open to every class of node, unlike the network metrics routes below. Prometheus text is the
// default format.
HandlerResult TolmAgentImpl::GetMetricsNode(RouteContext& c, const GetMetricsNodeParams& params) {
  auto snapshot = nodeServices().nodeMetrics();
  if (!snapshot) {
    c.response().send(500, kPlainText, "Error when getting metrics: " + snapshot.error().text());
    return {};
  }
  return answerMetrics(c, *snapshot, params.Format.value_or("prometheus"));
}

// On a node that is not super the route behaves as if it did not exist, with a bare 404. An empty
// Prometheus text stops the JSON formats as well, since it is tested before the format is read.
HandlerResult TolmAgentImpl::GetMetricsNetwork(RouteContext& c, const GetMetricsNetworkParams& params) {
  if (!isSuperNode()) {
    notFoundWithoutBody(c);
    return {};
  }
  const NodeServices s = nodeServices();
  const std::string text = s.networkPrometheusText();
  if (text.empty()) {
    c.response().send(500, kPlainText, "Internal TolmNetworkPrometheusMetricsString is empty");
    return {};
  }
  const std::string format = params.Format.value_or("prometheus");
  if (format == "json-original") {
    // The entries are lent to the callback by reference, so the pointers in sorted must not
    // outlive it. That is why the answer is written inside.
    s.withNetworkDirectory([&](const std::vector<DirectoryEntry>& entries) {
      std::vector<const DirectoryEntry*> sorted;
      for (const auto& e : entries) sorted.push_back(&e);
      // The list is const, so pointers are sorted instead of the entries, which also avoids
      // copying them. Ordering by peer id makes the key order independent of the directory's own
      // order.
      std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->peerId < b->peerId; });
      base::json::Writer w;
      w.beginObject();
      // Each form is already JSON text, so raw puts it in as a nested object, where value would
      // quote it as a string.
      for (const auto* e : sorted) w.key(e->peerId).raw(e->forms().json);
      w.endObject();
      c.json(200, w.str() + "\n");
    });
    return {};
  }
  if (format == "json") {
    auto gathered = s.networkRegistryJson();
    if (!gathered) {
      c.response().send(500, kPlainText, "Error when gathering metrics using registry: " + gathered.error().text());
      return {};
    }
    c.json(200, *gathered + "\n");
    return {};
  }
  // Sends the string fetched at the start and does not ask again, so the text that passed the
  // empty check is the one that goes out.
  c.response().send(200, "text/plain; version=0.0.4; charset=utf-8", text);
  return {};
}

// Here an empty Prometheus text is a 404, not the 500 of the whole-network route, so absent
// network data and an unknown peer share one status.
HandlerResult TolmAgentImpl::GetMetricsNetworkNodeId(RouteContext& c, const std::string& nodeId,
                                                     const GetMetricsNetworkNodeIdParams& params) {
  if (!isSuperNode()) {
    notFoundWithoutBody(c);
    return {};
  }
  const NodeServices s = nodeServices();
  if (s.networkPrometheusText().empty()) {
    c.response().send(404, kPlainText, "Internal TolmNetworkPrometheusMetricsString is empty");
    return {};
  }
  std::optional<MetricsForms> found;
  s.withNetworkDirectory([&](const std::vector<DirectoryEntry>& entries) {
    for (const auto& e : entries) {
      // Keeps the forms past the callback, so that answerMetrics can gather and send after the
      // directory has been let go. The loop does not stop at a match: if two entries had the same
      // id, the later one would win.
      if (e.peerId == nodeId) found = e.forms();
    }
  });
  if (!found) {
    c.response().send(404, kPlainText, "Internal TolmNetworkPeersTolmAgentMetrics does not contain peer with ID " + nodeId);
    return {};
  }
  return answerMetrics(c, *found, params.Format.value_or("prometheus"));
}

// Builds a target list for Prometheus with one element per directory entry. An empty directory
// gives [] with status 200.
HandlerResult TolmAgentImpl::GetMetricsNetworkNodesPromTargets(RouteContext& c,
                                                               const GetMetricsNetworkNodesPromTargetsParams& params) {
  if (!isSuperNode()) {
    notFoundWithoutBody(c);
    return {};
  }
  const NodeServices s = nodeServices();
  if (s.networkPrometheusText().empty()) {
    c.response().send(500, kPlainText, "Internal TolmNetworkPrometheusMetricsString is empty");
    return {};
  }
  s.withNetworkDirectory([&](const std::vector<DirectoryEntry>& entries) {
    base::json::Writer w;
    w.beginArray();
    for (const auto& e : entries) {
      // Every element names the same host and port from the request, and only the labels tell the
      // nodes apart. Host "agent", port "8080" and peer "p1" give the target "agent:8080" with
      // metrics_path "/metrics/network/p1".
      w.beginObject().key("targets").beginArray().value(params.TargetHost + ":" + params.TargetPort).endArray();
      w.key("labels").beginObject()
          .key("instance").value(params.Instance)
          .key("metrics_path").value("/metrics/network/" + e.peerId)
          .key("target_control_plane_node_id").value(e.controlPlaneNodeId)
          .endObject();
      w.endObject();
    }
    w.endArray();
    c.json(200, w.str() + "\n");
  });
  return {};
}

}  // namespace tolm::api
