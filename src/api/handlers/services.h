// What the node routes read of the planes, the metrics and the process, installed at start-up by
// the subsystems that own it. Each source left unset tells what is true while its subsystem has
// not started (or is not built): planes "Unknown" with no peers, no speed-test result, no
// metrics snapshot, no network directory.
//
// Install before the routes serve; the sources themselves must be safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/metrics/download_event.h"

namespace tolm::api {

// One plane's connectivity holders.
struct PlaneConnectivity {
  std::string configuredDhtMode = "Unknown";
  std::string natDeviceType = "Unknown";
  std::string natTransportProtocol = "Unknown";
  std::string operatingDhtMode = "Unknown";
  std::string reachability = "Unknown";
  int64_t reachableAdvertisedAddrs = 0;
};

struct ConnectionDescription {
  std::string peerAddr, direction, duration, latency;
  bool relayed = false, transient = false;
};
struct PeerDescription {
  std::string peerId;
  std::string connectionStatus;
  std::vector<std::string> addresses;
  std::vector<ConnectionDescription> connections;
};

// One connected peer of the content node: its id and the remote address of the connection.
struct ConnectedPeer {
  std::string id;
  std::string remoteAddress;
};

// A metrics snapshot in the forms the metrics routes answer.
struct MetricsForms {
  std::string json;  // the snapshot's message as JSON ("json-original")
  // A fresh registry built from the snapshot, gathered as JSON metric families or as text.
  std::function<base::Result<std::string>()> registryJson;
  std::function<base::Result<std::string>()> registryText;
};

// One entry of the super node's network directory.
struct DirectoryEntry {
  std::string peerId;               // control-plane peer id
  std::string controlPlaneNodeId;   // from the snapshot's application metrics ("" when none)
  std::function<MetricsForms()> forms;
};

struct NodeServices {
  std::function<PlaneConnectivity()> controlPlaneConnectivity;
  std::function<PlaneConnectivity()> dataPlaneConnectivity;
  // Received block ids waiting to be pinned (0 while the queue does not exist).
  std::function<int64_t()> cidsWaitingForPin;
  // Download and upload speed of the latest speed-test result.
  std::function<std::optional<std::pair<double, double>>()> latestSpeedTest;
  // The content node's own peer id (base58); nothing before it has started.
  std::function<std::optional<std::string>()> contentNodeId;
  // The content node's connected peers; nothing before it has started.
  std::function<base::Result<std::optional<std::vector<ConnectedPeer>>>()> contentNodeConnections;
  // Every known peer of a plane; nothing before the plane has started.
  std::function<std::optional<std::vector<PeerDescription>>()> dataPlanePeers;
  std::function<std::optional<std::vector<PeerDescription>>()> controlPlanePeers;
  // This node's snapshot (fails while there is no speed-test result).
  std::function<base::Result<MetricsForms>()> nodeMetrics;
  // The network registry's text ("" before the first rebuild), and a pass over the network
  // directory under its lock held exclusively: `body` sees the entries and its answer is written
  // before the lock is released.
  std::function<std::string()> networkPrometheusText;
  std::function<base::Result<std::string>()> networkRegistryJson;
  std::function<void(const std::function<void(const std::vector<DirectoryEntry>&)>& body)> withNetworkDirectory;
  // The network summary: its timestamp (Unix milliseconds) and JSON; nothing while absent.
  std::function<std::optional<std::pair<int64_t, std::string>>()> networkNodes;
  // Ends the process at once with `status` (no shutdown steps).
  std::function<void(int status)> exitProcess;
  // Ends the process with status 0 once `delay` has passed, from a background activity.
  std::function<void(std::chrono::milliseconds delay)> exitProcessAfterDelay;
};

void installNodeServices(NodeServices services);

// What the user-data routes hand to other subsystems, installed by the agent's wiring; unset
// members do nothing.
struct ApiHooks {
  // The platform API v2 client's token hook, called by the workspace routes after the mutable
  // layer's with the request's bearer token.
  std::function<void(const std::string& token)> setUserJWTV2;
  // Sends the download analytics event of one content download (success or failure). Called on
  // the request's thread; must not keep the event.
  std::function<void(const base::Context& ctx, const metrics::FileDownloadedEvent& event)> logFileDownloaded;
};
void installApiHooks(ApiHooks hooks);
ApiHooks apiHooks();
// The workspace the local application last opened with a new read key: its read key
// (hexadecimal), its first volume and its trash; all empty until a workspace with a volume is
// opened. Read by the data-accounting check; the three are written together under one lock, so a
// reader never sees a mix of two workspaces.
struct CurrentWorkspace {
  std::string readKeyHex;
  std::string volumeMid;
  std::string trashMid;
};
CurrentWorkspace currentWorkspace();
// Adopts `opened` unless its read key is the one held; returns whether the values changed.
bool adoptCurrentWorkspace(const CurrentWorkspace& opened);
void resetCurrentWorkspaceForTesting();

// The installed services, every unset member filled with its default.
NodeServices nodeServices();

}  // namespace tolm::api
