#include "src/p2p/service.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/p2prpc/host/host.h"
#include "lib/pubsub/net/network.h"
#include "src/config/keys.h"
#include "src/config/ranges.h"
#include "src/config/state.h"
#include "src/env/env.h"
#include "src/env/exit.h"
#include "src/metrics/network/network.h"
#include "src/metrics/resource_manager.h"
#include "src/metrics/snapshot/snapshot.h"
#include "src/monitoring/state.h"
#include "src/p2p/directory.h"
#include "src/p2p/host.h"
#include "src/p2p/log.h"
#include "src/p2p/records/records.h"
#include "src/p2p/rpc.h"
#include "src/contentnode/shared/network_events.h"
#include "src/contentnode/shared/peer_forgetting.h"
#include "src/contentnode/shared/state.h"
#include "src/p2p/storage/requests.h"
#include "src/p2p/storagehooks/hooks.h"

namespace tolm::p2p {
namespace {

using namespace std::chrono_literals;

// Everything the start makes. Written once each, by the start; read by every activity.
struct Plane {
  mutable std::shared_mutex mu;
  std::shared_ptr<ControlPlaneNode> node;                    // guarded by mu
  std::shared_ptr<pubsub::Router> router;                    // guarded by mu
  std::unique_ptr<pubsub::HostNetwork> pubsubNet;            // guarded by mu
  std::shared_ptr<pubsub::Topic> topic;                      // guarded by mu
  std::shared_ptr<pubsub::Subscription> subscription;        // guarded by mu
  std::unique_ptr<p2prpc::Server> rpcServer;                 // guarded by mu
  std::shared_ptr<p2prpc::Client> rpcClient;                 // guarded by mu
  std::shared_ptr<Discovery> discovery;                      // guarded by mu
  std::shared_ptr<Directory> directory;                      // guarded by mu
  std::string tmpBlockStorageDir;                            // guarded by mu
  std::atomic<bool> stopping{false};  // set once the exit handler shuts the plane down
};
Plane& plane() {
  static auto* p = new Plane();  // lives for the whole process
  return *p;
}

// The control plane's long-running activities: they get one context that is never cancelled and
// run until the process ends. A PANIC in one of them ends the process.
class Activities {
 public:
  static Activities& instance() {
    static auto* a = new Activities();  // lives for the whole process
    return *a;
  }
  const base::Context& context() const { return root_.ctx; }
  template <typename F>
  void start(F&& fn) {
    std::lock_guard lock(mu_);
    threads_.emplace_back([fn = std::forward<F>(fn), ctx = root_.ctx]() mutable {
      try {
        fn(ctx);
      } catch (const base::Panic& p) {
        // The exit handler closing the host under an activity is not a fault: the process is
        // already ending with the handler's own status.
        if (plane().stopping.load()) return;
        env::abortWith(std::string_view(p.what()));
      }
    });
  }

 private:
  Activities() : root_(base::Context::background()) {}
  std::mutex mu_;
  base::CancelScope root_;
  std::vector<std::jthread> threads_;  // guarded by mu_
};

// The start's lock, held for the whole of a start.
std::mutex ControlPlaneInitLock;

[[noreturn]] void stopProcess(const std::string& message) {
  log().errorf("%s", message);
  // A start step that fails because the exit handler closed the host or the router under it is
  // not a fault: the handler is already ending the process with its own status, so this thread
  // waits for that instead of ending it with a panic.
  if (plane().stopping.load()) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  env::abortWith(message);
}

std::shared_ptr<ControlPlaneNode> currentNode() {
  std::shared_lock lock(plane().mu);
  return plane().node;
}

bool isSuperClass() { return config::AgentConfig().Class.value_or("") == "super"; }

std::vector<std::string> addrTexts(const std::vector<mf::Multiaddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.toString());
  return out;
}

// Builds the host and the DHT from the live configuration.
base::Result<void> setupP2pNode(const base::Context& ctx, const std::vector<mf::Multiaddr>& bootstrapAddrs,
                                bool isBootstrap) {
  const config::AgentConfigStruct cfg = config::AgentConfig();
  auto key = config::LoadRsaPrivateKey(cfg.ControlPlanePrivateKey.value_or(""));
  if (!key) return std::unexpected(key.error());
  const std::string listenText = base::sprintf("/ip4/%s/tcp/%d", cfg.ControlPlaneListenAddress.value_or(""),
                                               cfg.ControlPlaneListenTcpPort1.value_or(0));
  auto listen = mf::Multiaddr::parse(listenText);
  if (!listen) return std::unexpected(listen.error());

  ControlPlaneNodeOptions options{.identity = *key, .listenAddr = *listen};
  options.tolmNodeClass = config::isTolmNodeClass(cfg);
  options.isBootstrap = isBootstrap;
  options.reporters = {shared::ControlPlaneTraceReporter(), metrics::ResourceManagerStatsReporter()};
  Activities::instance().start([](const base::Context& c) { shared::ReportResourceStatsPeriodically(c); });
  if (!isBootstrap) options.bootstrapPeers = convertMultiAdressesToAddressInfos(bootstrapAddrs);
  if (auto r = InitNoAnnounceFilter(config::NoAnnounceAddressRanges(), options.noAnnounce); !r) {
    log().errorf("%s", r.error());
  }
  auto node = ControlPlaneNode::create(std::move(options));
  if (!node) return std::unexpected(node.error());
  {
    std::unique_lock lock(plane().mu);
    plane().node = *node;
  }
  auto host = (*node)->host();
  Activities::instance().start([host](const base::Context& c) { shared::ForgetDisconnectedPeers(c, *host); });
  Activities::instance().start([host](const base::Context& c) {
    shared::SubscribeAndReactToEvents(shared::kControlPlane, *host, shared::ControlPlaneNodeNetworkReachability,
                                      shared::ControlPlaneNodeNatTransportProtocol,
                                      shared::ControlPlaneNodeNatDeviceType, c);
  });
  if (isBootstrap) {
    log().infof(
        "This node is a P2P control plane bootstrap node, use any of its associated publicy reachable multiaddresses "
        "in other to use it as a bootstrap/relay node");
  } else {
    log().info("P2P Control plane host ID:", host->id().toBase58());
  }
  shared::UpdateDhtModesVariables(shared::kControlPlane, *(*node)->dht(), shared::ControlPlaneNodeConfiguredDhtMode,
                                  shared::ControlPlaneNodeOperatingDhtMode);
  (void)ctx;
  return base::ok();
}

base::Result<void> setupPubSub() {
  auto node = currentNode();
  auto router = pubsub::Router::create(node->host()->key());
  auto net = pubsub::HostNetwork::attach(node->host(), router);
  if (!net) return std::unexpected(net.error());
  router->start();
  std::unique_lock lock(plane().mu);
  plane().router = router;
  plane().pubsubNet = std::move(*net);
  return base::ok();
}

// The bootstrap connection, the rendezvous announcements and the start of the background work.
void initP2pControlPlaneNode(const base::Context& ctx, const std::vector<mf::Multiaddr>& bootstrapAddrs,
                             bool isBootstrap) {
  auto node = currentNode();
  log().infof("Bootstrapping the DHT");
  node->dht()->triggerRefresh();
  DiscoveryOptions options;
  options.host = node->host();
  options.dht = node->dht();
  options.isBootstrap = isBootstrap;
  options.bootstrapAddrs = bootstrapAddrs;
  for (auto& id : superNodePeerIds(storage::TrustedSuperNodes())) options.lookupServers.insert(std::move(id));
  auto discovery = std::make_shared<Discovery>(std::move(options));
  if (isBootstrap) {
    log().infof("Attempting to connect to bootstrap peer(s) (non blocking condition as this node is a bootstrap node)");
    Activities::instance().start([discovery](const base::Context& c) { (void)discovery->connectToBootstrapNodes(c); });
  } else {
    discovery->blockUntilConnectedToAtLeastOneBootstrapPeer(ctx);
  }
  {
    std::unique_lock lock(plane().mu);
    plane().discovery = discovery;
  }
  Activities::instance().start([discovery](const base::Context& c) {
    discovery->advertisePeriodically(c, "ourselves", kUploadNetworkRendezvous);
  });
  if (isSuperClass()) {
    Activities::instance().start([discovery](const base::Context& c) {
      discovery->advertisePeriodically(c, "DHT lookup service", kDhtLookupRendezvous);
    });
  }
  // The garbage-collection statistics of the block intake start here.
  storagehooks::startGarbageCollectionFeature();
  log().infof("Successfully announced!");
}

void joinPubSubTopic(const base::Context& ctx, bool isBootstrap) {
  std::shared_ptr<pubsub::Router> router;
  {
    std::shared_lock lock(plane().mu);
    router = plane().router;
  }
  auto topic = router->join(std::string(kStorageRequestsTopicName));
  if (!topic) stopProcess("cannot join the topic room : " + topic.error().text());
  auto sub = (*topic)->subscribe();
  if (!sub) stopProcess(base::sprintf("Unable to subscribe to Storage Request Topic: %s", sub.error()));
  {
    std::unique_lock lock(plane().mu);
    plane().topic = *topic;
    plane().subscription = std::shared_ptr<pubsub::Subscription>(std::move(*sub));
  }
  if (isBootstrap) return;
  log().infof("Number of gossip peers connected : %v", (*topic)->listPeers().size());
  for (size_t n = (*topic)->listPeers().size(); n < kGossipPeerQuorum; n = (*topic)->listPeers().size()) {
    log().infof("Waiting until we have the quorum of gossip peers (currently: %v)", n);
    if (ctx.waitFor(100ms)) return;
  }
}

// Every file of the outgoing-block directory is removed; failures are ignored.
void cleanUpTmpBlockStorage(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code rm;
    std::filesystem::remove_all(entry.path(), rm);
  }
}

void setUpTmpBlockStorage() {
  const config::AgentConfigStruct cfg = config::AgentConfig();
  const std::string dir = cfg.DataLocation.value_or(config::TolmPath()) + "/tmpStorage/";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Only this user may place or change the blocks waiting to be sent: another local user could
  // otherwise replace a shard before it leaves, and the network would store the wrong bytes.
  if (!ec) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  if (ec) stopProcess("Can't create tmp storage");
  cleanUpTmpBlockStorage(dir);
  std::unique_lock lock(plane().mu);
  plane().tmpBlockStorageDir = dir;
}

void ensureEnoughReachableAdvertisedAddrs(const base::Context& ctx) {
  auto host = currentNode()->host();
  auto addrs = host->addrs();
  while (addrs.empty()) {
    log().infof("Waiting until P2P plane has at least 1 reachable advertised address... (currently: %v)", 0);
    if (ctx.waitFor(1s)) return;
    addrs = host->addrs();
  }
  log().debugf("Public advertised address(es) : %s", addrTexts(addrs));
  log().infof("P2P plane has at least 1 reachable advertised address! (currently: %v)", addrs.size());
}

void startDirectoryLoops(bool superNode) {
  auto node = currentNode();
  const config::AgentConfigStruct cfg = config::AgentConfig();
  DirectoryOptions options;
  options.dht = node->dht();
  options.selfId = cfg.ControlPlaneNodeId.value_or(node->host()->id().toBase58());
  options.platformRootApi = env::setting("TOLM_PLATFORM_URL", "");
  options.snapshot = [] { return metrics::GetTolmAgentMetrics(); };
  options.put = putDhtRecord;
  options.buildNetworkMetrics = [](const std::map<std::string, TolmAgentMetrics>& directory, int64_t time) {
    return metrics::BuildTolmNetworkMetricsForPrometheus(directory, time);
  };
  options.superNodes = storage::TrustedSuperNodes();
  auto directory = std::make_shared<Directory>(std::move(options));
  {
    std::unique_lock lock(plane().mu);
    plane().directory = directory;
  }
  Activities::instance().start([directory](const base::Context& c) { directory->InsertTolmAgentMetricsInDhtPeriodically(c); });
  if (superNode) {
    Activities::instance().start([directory](const base::Context& c) { directory->BuildTolmNetworkMetricsPeriodically(c); });
    Activities::instance().start([directory](const base::Context& c) { directory->InsertTolmNetworkNodesInDhtPeriodically(c); });
  } else {
    Activities::instance().start([directory](const base::Context& c) { directory->GetOnlineNodesPeriodically(c); });
  }
}

// The start sequence; returns once the scan has signalled readiness and every step has run. The
// caller then takes the signal.
void initP2pControlPlane(const base::Context& ctx, const std::vector<std::string>& bootstrapTexts, bool isBootstrap,
                         ControlPlaneReadiness& readiness) {
  log().infof("Initializing P2P control plane...");
  log().infof("Supplied bootstrap nodes maddrs: %v", bootstrapTexts);
  auto maddrs = config::StringSliceToMaddrSlice(bootstrapTexts);
  if (maddrs.error) stopProcess("Error when converting bootstrapping peers addresses to multiaddresses: " + maddrs.error->text());
  if (auto r = setupP2pNode(ctx, maddrs.addrs, isBootstrap); !r) {
    stopProcess(base::sprintf("Error during the setup of the P2P control plane: %s", r.error()));
  }
  if (auto r = setupPubSub(); !r) stopProcess("cannot setup gossip sub : " + r.error().text());
  initP2pControlPlaneNode(ctx, maddrs.addrs, isBootstrap);
  std::shared_ptr<Discovery> discovery;
  {
    std::shared_lock lock(plane().mu);
    discovery = plane().discovery;
  }
  Activities::instance().start(
      [discovery, &readiness](const base::Context& c) { discovery->scanAndConnectToPeersIndefinitely(c, readiness); });
  while (!readiness.ControlPlaneReady.load()) {
    if (ctx.waitFor(100ms)) return;
  }

  auto node = currentNode();
  auto server = std::make_unique<p2prpc::Server>(storageRpcServerOptions(storage::TrustedSuperNodes()));
  if (auto r = SetupStorageRpcServer(*node->host(), *server, TolmNetworkPeersTolmAgentMetrics()); !r) {
    stopProcess(base::sprintf("Error during the setup the RPC server: %s", r.error()));
  }
  {
    std::unique_lock lock(plane().mu);
    plane().rpcServer = std::move(server);
    plane().rpcClient = storageRpcClient(node->host());
  }
  joinPubSubTopic(ctx, isBootstrap);
  // The storage-request listener starts here with the storage requests.
  storagehooks::startStorageRequestListener(node->host(), ControlPlaneRpcClient(), StorageRequestsSubscription());
  startDirectoryLoops(isSuperClass());
  Activities::instance().start([discovery](const base::Context& c) { discovery->listenDHTLookupServiceAdvertisement(c); });
  setUpTmpBlockStorage();
  // The pin queue, its workers and the re-queueing of blocks received before a restart start
  // here with the block intake.
  storagehooks::startBlockIntake(ControlPlaneRpcClient());
  ensureEnoughReachableAdvertisedAddrs(ctx);
}

void updateStatusIndefinitely(const base::Context& ctx) {
  while (base::clock().sleepFor(ctx, 5s)) {
    updateControlPlaneStatus();
    monitoring::UpdateStorageStatus();
  }
}

}  // namespace

std::shared_ptr<::p2p::Host> ControlPlaneHost() {
  auto node = currentNode();
  return node ? node->host() : nullptr;
}

std::shared_ptr<kad::Dht> ControlPlaneDHT() {
  auto node = currentNode();
  return node ? node->dht() : nullptr;
}

std::shared_ptr<pubsub::Topic> StorageRequestsTopic() {
  std::shared_lock lock(plane().mu);
  return plane().topic;
}

std::shared_ptr<pubsub::Subscription> StorageRequestsSubscription() {
  std::shared_lock lock(plane().mu);
  return plane().subscription;
}

std::shared_ptr<p2prpc::Client> ControlPlaneRpcClient() {
  std::shared_lock lock(plane().mu);
  return plane().rpcClient;
}

std::string TmpBlockStorageDir() {
  std::shared_lock lock(plane().mu);
  return plane().tmpBlockStorageDir;
}

base::Result<void> putDhtRecord(const std::string& key, const std::string& payload, int64_t sequenceNumber) {
  log().infof("Publishing to the DHT with key: %s, Sequence Number: %d", key, sequenceNumber);
  auto privateKey = config::LoadRsaPrivateKey(config::AgentConfig().ControlPlanePrivateKey.value_or(""));
  if (!privateKey) {
    log().errorf("%s", privateKey.error());
    return std::unexpected(privateKey.error());
  }
  auto value = makeDhtRecordValue(key, std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()),
                                  sequenceNumber, *privateKey);
  if (!value) return std::unexpected(value.error());
  auto dht = ControlPlaneDHT();
  if (!dht) return base::fail("the control plane is not started");
  if (auto r = dht->PutValue(Activities::instance().context(), key, *value); !r) {
    log().errorf("%s", r.error());
    return r;
  }
  log().infof("Successfully published record to the DHT (key: %s, Sequence Number: %d)", key, sequenceNumber);
  return base::ok();
}

void updateControlPlaneStatus() {
  auto node = currentNode();
  if (!node) return;
  const size_t peers = GetPeers(*node->host(), true).size();
  log().infof("Self monitoring -- Total Control Plane Peers: %d", peers);
  auto topic = StorageRequestsTopic();
  const size_t gossipPeers = topic ? topic->listPeers().size() : 0;
  log().infof("Self monitoring -- Total Control Plane GossipSub Peers: %d", gossipPeers);
  if ((peers < size_t(kControlPlanePeerThreshold) || gossipPeers < kGossipPeerQuorum) && !isSuperClass()) {
    log().infof("Self monitoring -- Total Control Plane peers or Control Plane GossipSub peers below threshold (%d): "
                "ControlPlaneStatus is 'STARTING'!",
                kControlPlanePeerThreshold);
    monitoring::ControlPlaneStatus.set(monitoring::STARTING);
  } else {
    log().infof("Self monitoring -- ControlPlaneStatus is 'READY'!");
    monitoring::ControlPlaneStatus.set(monitoring::READY);
  }
  shared::ControlPlaneNodeTotalReachableAdvertisedAddrs.Set(int64_t(node->host()->addrs().size()));
  shared::UpdateDhtModesVariables(shared::kControlPlane, *node->dht(), shared::ControlPlaneNodeConfiguredDhtMode,
                                  shared::ControlPlaneNodeOperatingDhtMode);
}

void NetworkServiceStruct::InitControlPlane(const std::vector<std::string>& bootstrapAddrs, bool isBootstrap) {
  std::lock_guard lock(ControlPlaneInitLock);
  if (monitoring::ControlPlaneStatus.get() != monitoring::IDLE) return;
  monitoring::ControlPlaneStatus.set(monitoring::STARTING);
  log().debugf("InitControlPlane started");
  // The super nodes this start bootstraps from are the ones the agent trusts, whichever road gave
  // them (the super-node configuration, the platform's swarm answer, a posted configuration).
  storage::SetTrustedSuperNodes(bootstrapAddrs);
  // Lives for the process: the scan keeps it after the start.
  static auto* readiness = new ControlPlaneReadiness();
  readiness->ControlPlaneReady.store(false);
  const base::Context& ctx = Activities::instance().context();
  initP2pControlPlane(ctx, bootstrapAddrs, isBootstrap, *readiness);
  if (!readiness->signal.take(ctx)) return;
  monitoring::ControlPlaneStatus.set(monitoring::READY);
  log().debugf("Control Plane initialization completed!");
  updateControlPlaneStatus();
  monitoring::UpdateStorageStatus();
  // The upload-stream handler ("/tolmnet/upload/1.0.0") is registered here with the block
  // intake; until then inbound upload streams are refused.
  storagehooks::registerUploadStreamHandler(*ControlPlaneHost());
  Activities::instance().start(updateStatusIndefinitely);
}

bool NetworkServiceStruct::ShutDown() {
  std::shared_ptr<ControlPlaneNode> node = currentNode();
  if (!node) return false;
  plane().stopping.store(true);
  {
    std::unique_lock lock(plane().mu);
    if (plane().pubsubNet) plane().pubsubNet->close();
    if (plane().router) plane().router->close();
  }
  node->close();
  return true;
}

std::vector<CtrlPlanePeerInfo> NetworkServiceStruct::GetCtrlPlanePeers() {
  auto host = ControlPlaneHost();
  if (!host) return {};
  return p2p::GetCtrlPlanePeers(*host, config::AgentConfig().ControlPlaneNodeId.value_or(host->id().toBase58()));
}

NetworkServiceStruct& NetworkService() {
  static auto* s = new NetworkServiceStruct();  // lives for the whole process
  return *s;
}

}  // namespace tolm::p2p
