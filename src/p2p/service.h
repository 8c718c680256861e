// The control plane's start, status and shutdown, and its process-wide objects.
//
// `NetworkService().InitControlPlane` brings the plane up once per process, in this order: the
// host and its DHT (from the live configuration), GossipSub, the bootstrap connection and the
// rendezvous announcements, the peer scan, then — once the scan reports enough peers — the storage
// RPC service and its client, the storage-request topic (with its quorum of topic peers on a
// non-bootstrap node), the metrics-record loops and the lookup-server watch, the outgoing-block
// directory, and the wait for an announced address. It returns when the plane is ready; it blocks
// (holding the start lock) for as long as that takes, which may be for ever. The status loop then
// re-evaluates `ControlPlaneStatus` every 5 s.
//
// A start-up failure (an invalid bootstrap address, a host or DHT that cannot be made, ...) is
// logged and ends the process with a non-zero status.
//
// The objects below exist from the start's step that makes them until the process ends (null
// before); each is made once. Every function is thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/kad/dht.h"
#include "lib/libp2p/host/host.h"
#include "lib/p2prpc/rpc.h"
#include "lib/pubsub/router.h"
#include "src/p2p/discovery.h"

namespace tolm::p2p {

inline constexpr std::string_view kStorageRequestsTopicName = "/tolmnet/pubsub/storage-requests-1_0_0";
inline constexpr std::string_view kUploadStreamProtocol = "/tolmnet/upload/1.0.0";
// Topic peers a non-bootstrap node waits for before it goes on.
inline constexpr size_t kGossipPeerQuorum = 4;

std::shared_ptr<::p2p::Host> ControlPlaneHost();
std::shared_ptr<kad::Dht> ControlPlaneDHT();
std::shared_ptr<pubsub::Topic> StorageRequestsTopic();
std::shared_ptr<pubsub::Subscription> StorageRequestsSubscription();
std::shared_ptr<p2prpc::Client> ControlPlaneRpcClient();
// DataLocation + "/tmpStorage/" once the start has made it (mode 0700, emptied); "" before.
std::string TmpBlockStorageDir();

// Signs `payload` under `key` with the configured control-plane key (loaded at every call) and
// puts it into the control-plane DHT. Returns the first failure (logged).
base::Result<void> putDhtRecord(const std::string& key, const std::string& payload, int64_t sequenceNumber);

class NetworkServiceStruct {
 public:
  // Starts the control plane if its status is "IDLE"; concurrent calls wait for the first.
  void InitControlPlane(const std::vector<std::string>& bootstrapAddrs, bool isBootstrap);
  // Closes the control-plane host. True when it was running.
  bool ShutDown();
  // The peers of the control-plane host's peer store but this agent; empty before the start.
  std::vector<CtrlPlanePeerInfo> GetCtrlPlanePeers();
};
NetworkServiceStruct& NetworkService();

// One status evaluation: "READY" with at least 4 connected peers and 4 topic peers (or on a super
// node), else "STARTING"; also refreshes the advertised-address count and the DHT-mode holders.
void updateControlPlaneStatus();

}  // namespace tolm::p2p
