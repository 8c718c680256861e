#include "src/agent/wiring.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/base/memory.h"
#include "lib/http/client/client.h"
#include "src/agent/telemetry.h"
#include "src/analytics/analytics.h"
#include "src/api/datamove/move.h"
#include "src/api/handlers/agent.h"
#include "src/api/handlers/services.h"
#include "src/api/identity/identity.h"
#include "src/cmd/contribute/contribute.h"
#include "src/health/scores.h"
#include "src/cmd/server/api_server.h"
#include "src/cmd/server/profiling.h"
#include "src/cmd/startup.h"
#include "src/config/state.h"
#include "src/crypto/keys.h"
#include "src/database/repository.h"
#include "src/env/env.h"
#include "src/env/exit.h"
#include "src/events/stream.h"
#include "src/localdb/store.h"
#include "src/localdb/tasks.h"
#include "src/metrics/exposition/exposition.h"
#include "src/metrics/instruments.h"
#include "src/metrics/pin_queue.h"
#include "src/metrics/scores.h"
#include "src/metrics/snapshot/snapshot.h"
#include "src/metrics/speedtest/speedtest.h"
#include "src/monitoring/state.h"
#include "src/mutable/accounts.h"
#include "src/mutable/health.h"
#include "src/mutable/state.h"
#include "src/mutable/volumes.h"
#include "src/mutablev2/state.h"
#include "src/p2p/directory.h"
#include "src/p2p/intake/methods.h"
#include "src/p2p/instruments.h"
#include "src/p2p/placement/placement.h"
#include "src/p2p/storage/instruments.h"
#include "src/p2p/selection/selection.h"
#include "src/p2p/service.h"
#include "src/p2p/upload/sender.h"
#include "src/transfer/upload_handler.h"
#include "src/transfer/upload_manager.h"
#include "src/contentnode/shared/state.h"
#include "src/scheduler/accounting.h"
#include "src/contentnode/ipfs/ipfs.h"
#include "src/contentnode/ipfs/timing.h"
#include "src/namespace/midlock.h"
#include "src/namespace/services.h"
#include "src/namespace/trash.h"
#include "src/transfer/cancel_registry.h"
#include "src/transfer/dag.h"
#include "src/transfer/routing.h"
#include "src/tasks/handler.h"
#include "src/tasks/services.h"
#include "src/tolmtypes/metrics.h"
#include "src/tolmtypes/task/stored.h"
#include "src/tolmtypes/v2/tolmdag/tolmdag.h"

namespace tolm::agent {
namespace {

// A registry's gathered families in the JSON form the local API answers.
base::Result<std::string> familiesJson(const prometheus::Collectable& registry) {
  auto families = metrics::GatherPrometheusMetricsAsJson(registry);
  if (!families) return std::unexpected(families.error());
  return metrics::metricFamiliesToJson(*families).dump();
}

base::Logger& cmdLog() { return base::logger("agent:cmd"); }

// Owns the background activities of the process. They run until their work ends or the process
// ends; the owner cancels and joins them only when the process is torn down normally (tests). An
// activity that has ended is joined by the next start, so that its thread and stack go back to
// the system instead of waiting for the process's end.
class Activities {
 public:
  static Activities& instance() {
    static Activities* a = new Activities();  // lives for the whole process
    return *a;
  }
  // Done only when the process is torn down normally.
  const base::Context& context() const { return root_.ctx; }
  template <typename F>
  void start(F&& fn) {
    std::lock_guard lock(mu_);
    reapEnded();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread([fn = std::forward<F>(fn), ctx = root_.ctx, ended](std::stop_token) mutable {
      try {
        fn(ctx);
      } catch (const base::Panic& p) {
        env::abortWith(std::string_view(p.what()));
      }
      ended->store(true);
    });
    running_.push_back(Activity{std::move(thread), std::move(ended)});
  }

 private:
  struct Activity {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;  // set as the thread's last step
  };
  Activities() : root_(base::Context::background()) {}
  // Joins the threads whose work has ended (their join returns at once, or nearly).
  void reapEnded() {
    std::erase_if(running_, [](Activity& a) {
      if (!a.ended->load()) return false;
      a.thread.join();
      return true;
    });
  }
  std::mutex mu_;
  base::CancelScope root_;
  std::vector<Activity> running_;  // guarded by mu_
};

std::string dataLocation() { return config::AgentConfig().DataLocation.value_or(config::TolmPath()); }

void startActivity(std::function<void(const base::Context&)> fn) { Activities::instance().start(std::move(fn)); }

// The working directories under the data location, mode 0700 like the other folders the agent
// keeps (ones left by an earlier version with a wider mode are narrowed).
base::Result<void> createDataStore() {
  const std::string location = dataLocation();
  for (const char* dir : {"/tmpStorage/", "/tmpTaskFiles/"}) {
    std::error_code ec;
    std::filesystem::create_directories(location + dir, ec);
    if (ec) return base::fail(base::sprintf("mkdir %s: %s", location + dir, ec.message()));
    std::filesystem::permissions(location + dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    if (ec) return base::fail(base::sprintf("chmod %s: %s", location + dir, ec.message()));
  }
  return {};
}

std::unique_ptr<cmd::ApiServer> apiServer;  // written once on the start-up thread

void openListeners() {
  const ListenerSettings s = listenerSettings();
  cmd::ApiServerOptions options;
  options.tolmNode = config::isTolmNodeClass(config::AgentConfig());
  options.restSocket = s.restSocket;
  options.eventSocket = s.eventSocket;
  options.tcpPort = s.tcpPort;
  options.metricsPort = s.metricsPort;
  options.auth.Issuer = s.identityProviderUrl + "/";
  options.auth.Audience = {s.platformAudience};
  options.auth.Fetch = [](const base::Context& ctx, const std::string& url) -> base::Result<std::string> {
    // The identity provider's configuration and key set: a few KiB each.
    http::Request request{.method = "GET", .url = url, .maxResponseBytes = 1 << 20};
    auto response = http::defaultDoer()->Do(ctx, request);
    if (!response) return std::unexpected(response.error());
    if (response->statusCode != 200) return base::fail("GET " + url + ": " + response->status);
    return response->body;
  };
  api::fillApiServerHooks(options.hooks);
  options.hooks.startEventStream = [](int fd) {
    Activities::instance().start([fd](const base::Context& ctx) { events::Initialize(ctx, fd); });
  };
  apiServer = std::make_unique<cmd::ApiServer>(std::move(options));
  // The core instruments exist before the first listener serves; a refused registration is fatal.
  metrics::installCoreMetrics(metrics::RegisterPrometheusMetrics());
  if (auto started = apiServer->start(); !started) {
    cmdLog().error("Unable to open transport listener: ", started.error());
    env::abortWith("Unable to open transport listener: " + started.error().text());
  }
}

void initSubsystems() {
  monitoring::installStatusInputs({
      [] { return config::AgentConfig().ForceLimitedConnectivity.value_or(false); },
      [] { return localdb::currentUserId(); },
  });
  // One platform health check, the storage status recomputed, then the check every 5 s.
  mutablelayer::UpdateMutableLayerStatus();
  monitoring::UpdateStorageStatus();
  Activities::instance().start([](const base::Context& ctx) { mutablelayer::updateStatusIndefitely(ctx); });
  // What the allocator's arenas keep after a burst goes back to the system once the node is quiet.
  Activities::instance().start([](const base::Context& ctx) { base::trimMemoryWhenIdle(ctx); });
  startAnalytics(startActivity);
  monitoring::SetStorageStatus(monitoring::IDLE);
  startConnectionReport(startActivity);
  // The local key protecting the keys kept in stored tasks: SHA-256 of the data-plane key's text.
  const std::string dataPlaneKey = config::AgentConfig().DataPlanePrivateKey.value_or("");
  if (auto key = crypto::GenerateKeyFromData(
          std::span(reinterpret_cast<const uint8_t*>(dataPlaneKey.data()), dataPlaneKey.size()));
      key) {
    task::installLocalKey(std::move(*key));
  }
  // What a data move killed part way left, before any store opens.
  api::datamove::clearInterruptedMove(base::Context::background());
  localdb::InitLocalDB(dataLocation() + "/db");
  (void)localdb::RunGC();
  // A reference store that cannot be opened or initialised ends the start; its file is left as
  // it is, for the operator to recover.
  if (auto db = database::InitDataStore(dataLocation() + "/db"); !db) {
    cmdLog().error("Unable to open the reference store: ", db.error());
    env::abortWith(db.error());
  }
  Activities::instance().start([](const base::Context& ctx) { metrics::RunBackgroundSpeedTest(ctx); });
  if (auto made = createDataStore(); !made) env::abortWith(made.error());
}

// What the data-accounting check reads of the mutable layer, the namespace (the MID lock table and
// the walk of a folder's records), the transfer engine (the DAG readers) and the local API (the
// workspace last opened; until one is, the check finds none and is not ready).
scheduler::DataAccountingServices dataAccountingServices() {
  scheduler::DataAccountingServices s;
  s.currentWorkspace = [] {
    const api::CurrentWorkspace w = api::currentWorkspace();
    return scheduler::Workspace{w.volumeMid, w.trashMid, w.readKeyHex};
  };
  s.workspaceAccountId = [](const std::vector<uint8_t>& readKey) { return mutablelayer::AccountIDForReadKey(readKey); };
  s.GetVolume = [](const base::Context& ctx, const std::string& mid,
                   const std::vector<uint8_t>& readKey) -> base::Result<scheduler::Volume> {
    auto volume = mutablelayer::GetVolume(ctx, mid, readKey);
    if (!volume) return std::unexpected(volume.error());
    return scheduler::Volume{volume->Mid, volume->Cid, volume->BlockKey, volume->Size};
  };
  s.AddMIDLocks = [](const std::vector<std::string>& mids) { return fsnamespace::AddMIDLocks(mids); };
  s.RemoveMIDLocks = [](const std::vector<std::string>& mids) { fsnamespace::RemoveMIDLocks(mids); };
  s.GetVolumeDag = [](const base::Context& ctx, const std::string& cid, const std::vector<uint8_t>& blockKey) {
    return transfer::GetVolumeDag(ctx, cid, blockKey);
  };
  s.GetTrashDagFromMid = [](const base::Context& ctx, const std::string& mid, const std::vector<uint8_t>& readKey) {
    return transfer::GetTrashDagFromMid(ctx, mid, readKey);
  };
  s.GetDescendantsMutableRecords = [](const base::Context& ctx, const std::string& mid,
                                      const std::vector<uint8_t>& readKey,
                                      bool continueOnFailure) -> base::Result<std::vector<scheduler::RecordSize>> {
    auto walked = fsnamespace::GetDescendantsMutableRecords(ctx, mid, readKey, continueOnFailure);
    if (walked.error) return std::unexpected(*walked.error);
    std::vector<scheduler::RecordSize> sizes;
    for (const auto& record : walked.records) sizes.push_back({record.Mid, record.Size});
    return sizes;
  };
  s.GetDataAccountingByAccountIDWithResponse = [](const base::Context& ctx,
                                                   const std::string& accountId) -> base::Result<int64_t> {
    auto accounting = mutablelayer::GetDataAccountingByAccountIDWithResponse(ctx, accountId);
    if (!accounting) return std::unexpected(accounting.error());
    return accounting->StorageSize;
  };
  s.IncreaseDataAccounting = [](const base::Context& ctx, const std::string& accountId, int64_t size) {
    return mutablelayer::IncreaseDataAccounting(ctx, accountId, size);
  };
  return s;
}

// Contribution mode: sign-in (its refresh loop stops with the activities' context), swarm start
// with both planes in the foreground through the planes' start-up hooks, device registration.
void startContribution(uint64_t gigabytes) {
  contribute::Options options;
  options.idp = contribute::identitySettingsFromEnvironment();
  options.startContentNode = [](const std::vector<std::string>& bootstrap, const std::string& swarmKey) {
    if (const auto& start = cmd::startupHooks().startContentNode) start(bootstrap, swarmKey);
  };
  options.startControlPlane = [](const std::vector<std::string>& bootstrap) {
    if (const auto& start = cmd::startupHooks().startControlPlane) start(bootstrap, false);
  };
  contribute::setOptions(std::move(options));
  contribute::startContribution(gigabytes, Activities::instance().context());
}

// The content node: started by the planes' start-up hook, stopped by the exit handler.
void installContentNodeHooks(cmd::StartupHooks& hooks) {
  hooks.startContentNode = [](const std::vector<std::string>& bootstrap, const std::string& swarmKey) {
    contentnode::IpfsService().InitIpfs(bootstrap, swarmKey);
  };
  // A content node that never started is left alone: the exit handler reports it as not running.
  hooks.shutDownContentNode = []() -> base::Result<bool> {
    if (contentnode::IpfsNode() == nullptr) return false;
    contentnode::IpfsService().ShutDown();
    return true;
  };
}

// Storage and super nodes: the content node starts in the background from "tolmconfig.yaml".
void startTolmContentNode() {
  cmdLog().infof("Starting IpfsService");
  const config::TolmAgentConfigStruct tolmConfig = config::TolmAgentConfig();
  Activities::instance().start([tolmConfig](const base::Context&) {
    if (const auto& start = cmd::startupHooks().startContentNode) {
      start(tolmConfig.DataPlaneSuperNodes, tolmConfig.DataPlaneSwarmKey);
    }
  });
}

// The control plane: started by the planes' start-up hook (in the caller's thread), closed by the
// exit handler. The metrics snapshot reads its connectivity holders and resource watcher.
void installControlPlaneHooks(cmd::StartupHooks& hooks) {
  hooks.startControlPlane = [](const std::vector<std::string>& bootstrap, bool asBootstrapNode) {
    p2p::NetworkService().InitControlPlane(bootstrap, asBootstrapNode);
  };
  hooks.shutDownControlPlane = []() -> base::Result<bool> {
    // The metadata pushes still running end (cancelled) before the host they use closes.
    p2p::placement::shutDownMetadataPushes();
    return p2p::NetworkService().ShutDown();
  };
}

// Storage and super nodes: the control plane starts in the background from "tolmconfig.yaml",
// as a bootstrap node exactly on "super" nodes.
void startTolmControlPlane() {
  cmdLog().infof("Starting ControlPlane");
  const std::vector<std::string> bootstrap = config::TolmAgentConfig().ControlPlaneSuperNodes;
  const bool asBootstrapNode = config::AgentConfig().Class.value_or("") == "super";
  Activities::instance().start([bootstrap, asBootstrapNode](const base::Context&) {
    if (const auto& start = cmd::startupHooks().startControlPlane) start(bootstrap, asBootstrapNode);
  });
}

}  // namespace

ListenerSettings listenerSettings() {
  ListenerSettings s;
  s.restSocket = env::setting("TOLM_API_SOCKET", "/tmp/tolm-agent.sock");
  s.eventSocket = events::eventSocketPath();
  s.tcpPort = env::portSetting("TOLM_API_PORT", 8080);
  s.metricsPort = env::portSetting("TOLM_METRICS_PORT", 8082);
  s.identityProviderUrl = env::identityProviderUrl();
  s.platformAudience = env::setting("TOLM_PLATFORM_AUDIENCE", "");
  return s;
}

// What the local API's routes use of the process: background activities, the exit, the stores
// that a move of the data location closes and reopens, the sources of the scores.
static void installApiServices() {
  api::installIdentityServices({
      [](std::function<void(const base::Context&)> fn) { Activities::instance().start(std::move(fn)); },
      // Queued like the other analytics events: at most kSenders requests at once, a bounded queue.
      [](const base::Context&) { analytics::LogAgentUpInBackground(); },
  });
  api::installApiHooks({.setUserJWTV2 = mutablev2::SetUserJWTV2,
                        .logFileDownloaded = [](const base::Context&, const metrics::FileDownloadedEvent& event) {
                          analytics::LogFileDownloaded(event);
                        }});
  api::NodeServices node;
  node.controlPlaneConnectivity = [] {
    namespace s = p2p::shared;
    return api::PlaneConnectivity{s::ControlPlaneNodeConfiguredDhtMode.Get(), s::ControlPlaneNodeNatDeviceType.Get(),
                                  s::ControlPlaneNodeNatTransportProtocol.Get(), s::ControlPlaneNodeOperatingDhtMode.Get(),
                                  s::ControlPlaneNodeNetworkReachability.Get(),
                                  s::ControlPlaneNodeTotalReachableAdvertisedAddrs.Get()};
  };
  node.dataPlaneConnectivity = [] {
    namespace s = p2p::shared;
    return api::PlaneConnectivity{s::DataPlaneNodeConfiguredDhtMode.Get(), s::DataPlaneNodeNatDeviceType.Get(),
                                  s::DataPlaneNodeNatTransportProtocol.Get(), s::DataPlaneNodeOperatingDhtMode.Get(),
                                  s::DataPlaneNodeNetworkReachability.Get(),
                                  s::DataPlaneNodeTotalReachableAdvertisedAddrs.Get()};
  };
  node.cidsWaitingForPin = [] {
    auto queue = metrics::CidToPin();
    return queue ? int64_t(queue->Length()) : int64_t{0};
  };
  // Before the content node runs, its id is the configured one and it has no peers.
  node.contentNodeId = []() -> std::optional<std::string> {
    if (!contentnode::IpfsNode()) return std::nullopt;
    return contentnode::GetIpfsNodeKey();
  };
  node.contentNodeConnections = []() -> base::Result<std::optional<std::vector<api::ConnectedPeer>>> {
    if (!contentnode::IpfsNode()) return std::optional<std::vector<api::ConnectedPeer>>();
    auto peers = contentnode::GetPeers();
    if (!peers) return std::unexpected(peers.error());
    std::vector<api::ConnectedPeer> out;
    for (const auto& p : *peers) out.push_back({p.Peer.toBase58(), p.Address.toString()});
    return std::optional(std::move(out));
  };
  node.dataPlanePeers = []() -> std::optional<std::vector<api::PeerDescription>> {
    if (!contentnode::IpfsNode()) return std::nullopt;
    std::vector<api::PeerDescription> out;
    for (const auto& p : contentnode::GetDataPlanePeers()) {
      api::PeerDescription d{p.Peer, p.Connected, p.Addresses, {}};
      for (const auto& c : p.Cons) d.connections.push_back({c.PeerAddr, c.Direction, c.Opened, c.Latency, c.Relayed, c.Transient});
      out.push_back(std::move(d));
    }
    return out;
  };
  node.controlPlanePeers = []() -> std::optional<std::vector<api::PeerDescription>> {
    if (!p2p::ControlPlaneHost()) return std::nullopt;
    std::vector<api::PeerDescription> out;
    for (const auto& p : p2p::NetworkService().GetCtrlPlanePeers()) {
      api::PeerDescription d{p.peerId, p.connectionStatus, p.addresses, {}};
      for (const auto& c : p.connections) {
        d.connections.push_back({c.peerAddr, c.direction, base::durationText(c.duration), base::durationText(c.latency),
                                 c.relayed, c.transient});
      }
      out.push_back(std::move(d));
    }
    return out;
  };
  node.networkPrometheusText = [] { return p2p::TolmNetworkPrometheusMetricsString(); };
  node.networkRegistryJson = [] { return familiesJson(metrics::TolmNetworkPrometheusRegistry()); };
  node.withNetworkDirectory = [](const std::function<void(const std::vector<api::DirectoryEntry>&)>& body) {
    auto& directory = p2p::TolmNetworkPeersTolmAgentMetrics();
    // Held exclusively until the answer is written, as the network routes require.
    std::unique_lock lock(directory.mu);
    std::vector<api::DirectoryEntry> entries;
    for (const auto& [id, snapshot] : directory.entries) {
      const tolmtypes::TolmAgentMetrics* s = &snapshot;
      entries.push_back({id, s->application_metrics().control_plane_node_id(), [s] {
                           api::MetricsForms forms;
                           forms.json = tolmtypes::metricsToJson(*s).dump();
                           auto copy = std::make_shared<const tolmtypes::TolmAgentMetrics>(*s);
                           forms.registryJson = [copy] {
                             return familiesJson(*metrics::BuildTolmAgentMetricsPrometheusRegistry(*copy));
                           };
                           forms.registryText = [copy] {
                             return metrics::GatherPrometheusMetricsAsString(*metrics::BuildTolmAgentMetricsPrometheusRegistry(*copy));
                           };
                           return forms;
                         }});
    }
    body(entries);
  };
  node.networkNodes = []() -> std::optional<std::pair<int64_t, std::string>> {
    auto nodes = p2p::InternalTolmNetworkNodes();
    if (!nodes) return std::nullopt;
    return std::pair{int64_t(nodes->timestamp()), tolmtypes::metricsToJson(*nodes).dump()};
  };
  node.latestSpeedTest = []() -> std::optional<std::pair<double, double>> {
    auto latest = metrics::LatestTolmAgentSpeedTestResult();
    if (!latest) return std::nullopt;
    return std::pair{latest->download_speed(), latest->upload_speed()};
  };
  node.nodeMetrics = []() -> base::Result<api::MetricsForms> {
    auto snapshot = metrics::GetTolmAgentMetrics();
    if (!snapshot) return std::unexpected(snapshot.error());
    auto shared = std::make_shared<const tolmtypes::TolmAgentMetrics>(std::move(*snapshot));
    api::MetricsForms forms;
    forms.json = tolmtypes::metricsToJson(*shared).dump();
    forms.registryJson = [shared] { return familiesJson(*metrics::BuildTolmAgentMetricsPrometheusRegistry(*shared)); };
    forms.registryText = [shared] {
      return metrics::GatherPrometheusMetricsAsString(*metrics::BuildTolmAgentMetricsPrometheusRegistry(*shared));
    };
    return forms;
  };
  node.exitProcessAfterDelay = [](std::chrono::milliseconds delay) {
    Activities::instance().start([delay](const base::Context& ctx) {
      (void)base::clock().sleepFor(ctx, delay);
      base::flushLogs();
      env::exitProcess(0);
    });
  };
  api::installNodeServices(std::move(node));
  api::datamove::MoveHooks move;
  move.closeRepository = []() -> base::Result<void> {
    contentnode::CloseIpfsRepo();
    return base::ok();
  };
  move.closeStores = [] {
    localdb::store().close();
    if (auto repository = database::GCRepository()) repository->SetDataStore(nullptr);
  };
  move.reopenKeyValueStore = [](const std::string& dir) { localdb::InitLocalDB(dir); };
  api::datamove::installMoveHooks(std::move(move));
  metrics::installScoreSources({[] { return contribute::ClaimedContributedSpace(); }, [] { return dataLocation(); },
                                health::CalculatePeformanceScore, health::CaculateGreenScore});
}

namespace {

// The control plane's metadata placement, behind the transfer engine's block routing.
class ControlPlanePlacement final : public transfer::MetadataPlacementInterface {
 public:
  base::Result<void> SelectPeersAndPinRemoteMetadataBlocks(
      const base::Context& ctx, const std::vector<tolmtypes::CidDesc>& chunkDags,
      const std::vector<tolmtypes::CidDesc>& fileDags, int64_t size,
      const std::vector<tolmtypes::CidDesc>& namespaceDags,
      const std::vector<tolmtypes::CidDesc>& workspaceDags) override {
    return placement_.SelectPeersAndPinRemoteMetadataBlocks(ctx, chunkDags, fileDags, size, namespaceDags,
                                                            workspaceDags);
  }
  base::Result<void> PinRemoteMetaDataBlocks(const base::Context& ctx,
                                             const std::vector<tolmtypes::CidDesc>& chunkDags,
                                             const std::vector<tolmtypes::CidDesc>& fileDags, int64_t size,
                                             const std::vector<tolmtypes::CidDesc>& namespaceDags,
                                             const std::vector<tolmtypes::CidDesc>& workspaceDags,
                                             const tolmtypes::FinalPeersStruct& peers) override {
    return placement_.PinRemoteMetaDataBlocks(ctx, chunkDags, fileDags, size, namespaceDags, workspaceDags, peers);
  }

 private:
  p2p::placement::MetadataPlacement placement_;
};

// The control plane's upload streams and peer selection, behind shard dissemination.
class ControlPlaneUploadNetwork final : public transfer::UploadNetworkInterface {
 public:
  base::Result<std::shared_ptr<p2prpc::ByteStream>> OpenUploadStream(const base::Context&, const mf::PeerId& peer) override {
    auto host = p2p::ControlPlaneHost();
    if (!host) return base::fail("the control plane is not started");
    return p2p::upload::OpenUploadStream(host, peer);
  }
  base::Result<tolmtypes::FinalPeersStruct> SelectPeers(const base::Context& ctx, int64_t size, bool skipAdjustment) override {
    return p2p::selection::SelectPeers(ctx, size, skipAdjustment);
  }
  std::optional<int64_t> outboundUploadStreams() override {
    auto n = p2p::shared::ControlPlaneResourceWatcher.RetrieveTolmnetUploadOutboundStreams();
    if (!n) return std::nullopt;
    return *n;
  }
};

}  // namespace

// The planes count and time their calls through the core instruments.
void installInstruments() {
  p2p::installInstruments({[](const std::string& name, const std::vector<std::string>& labels) {
                             metrics::CounterInc(name, metrics::LabelValues(labels));
                           },
                           [](const std::string& function, std::chrono::nanoseconds elapsed) {
                             metrics::SummaryObserve("function_summary", {function, ""},
                                                     std::chrono::duration<double>(elapsed).count());
                           }});
  // The storage side of the control plane and the transfer engine (uploaders, stream counts,
  // garbage-collection errors, peer selection).
  p2p::storage::installCoreInstruments(
      {[](std::string_view name, const p2p::storage::Labels& labels) -> base::Result<void> {
         metrics::CounterInc(name, metrics::LabelValues(labels));
         return {};
       },
       [](std::string_view name, const p2p::storage::Labels& labels, double value) -> base::Result<void> {
         metrics::SummaryObserve(name, metrics::LabelValues(labels), value);
         return {};
       },
       [](std::string_view name, const p2p::storage::Labels& labels, double value) -> base::Result<void> {
         metrics::GaugeSet(name, metrics::LabelValues(labels), value);
         return {};
       },
       [](std::string_view name, const p2p::storage::Labels& labels) -> base::Result<double> {
         const metrics::PrometheusMetrics* core = metrics::CoreMetrics();
         if (!core) return std::unexpected(base::Error("core instruments not registered"));
         return core->GetCounterValue(name, metrics::LabelValues(labels));
       }});
  // The garbage collector's back-pointer additions ("garbage_collection_count").
  database::installCounterInc([](const std::string& name, const std::vector<std::string>& labels) {
    metrics::CounterInc(name, metrics::LabelValues(labels));
  });
  contentnode::installFunctionTimerFactory([](const std::string& function, const std::string& isRpcCall) {
    auto timer = metrics::NewTimerFunctionSummary(function, {isRpcCall});
    return timer ? contentnode::FunctionTimer([t = *timer] { t.ObserveDuration(); }) : contentnode::FunctionTimer();
  });
}

void installAgent() {
  installApiServices();
  tolmtypes::v2::tolmdag::registerSchema();
  mutablelayer::InitClients(mutablelayer::serviceSettingsFromEnvironment());
  mutablev2::InitPlatformV2();
  localdb::installUserIdSource([] { return mutablelayer::CurrentUserID(); });
  tasks::installAccountIdSource([] { return mutablelayer::CurrentUserAccountID(); });
  scheduler::installDataAccountingServices(dataAccountingServices());
  fsnamespace::install();
  tasks::installTaskCancelRegistry(transfer::taskCancelRegistry());
  tasks::installTaskManager(std::make_shared<transfer::UploadPollerHandler>());
  transfer::installMetadataPlacement(std::make_shared<ControlPlanePlacement>());
  transfer::installUploadNetwork(std::make_shared<ControlPlaneUploadNetwork>());
  installInstruments();
  cmd::StartupHooks hooks;
  hooks.initSubsystems = initSubsystems;
  hooks.tolmNodeStarting = [] { monitoring::SetStorageStatus(monitoring::STARTING); };
  hooks.startTolmNode = [] {
    startTolmContentNode();
    startTolmControlPlane();
    startHeartbeats(startActivity);
  };
  hooks.startUserNode = [] {
    startNodeReports(startActivity);
    Activities::instance().start([](const base::Context& ctx) { tasks::TaskHandler().ExecuteNextTask(ctx); });
    startHeartbeats(startActivity);
  };
  hooks.afterDaemonStart = [] {
    Activities::instance().start([](const base::Context& ctx) { scheduler::DataAccountChecker(ctx); });
  };
  hooks.startContribution = startContribution;
  hooks.openListeners = openListeners;
  hooks.serveProfiling = [] { (void)cmd::startProfilingServer(env::portSetting("TOLM_PROFILING_PORT", 8081)); };
  installContentNodeHooks(hooks);
  installControlPlaneHooks(hooks);
  cmd::installStartupHooks(std::move(hooks));
}

}  // namespace tolm::agent
