// Start, repository, status loop and shutdown of the content node.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "lib/base/clock.h"
#include "lib/base/format.h"
#include "lib/libp2p/pnet/pnet.h"
#include "lib/libp2p/rcmgr/limits.h"
#include "src/config/config.h"
#include "src/config/ranges.h"
#include "src/config/state.h"
#include "src/env/exit.h"
#include "src/monitoring/state.h"
#include "src/contentnode/shared/peer_forgetting.h"
#include "src/contentnode/contribution/contribution.h"
#include "src/contentnode/ipfs/internal.h"
#include "src/contentnode/ipfs/planes.h"
#include "src/contentnode/ipfs/shared/composite.h"
#include "src/contentnode/ipfs/shared/plugins.h"

namespace tolm::contentnode {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace detail {

base::Logger& log() {
  static base::Logger& l = base::logger("agent:storage/ipfs");
  return l;
}

// The function-local static is built on the first call, and the language makes that thread-safe,
// so no explicit setup call is needed. Members guarded by mu still need that lock for each access.
State& state() {
  static State* s = new State();  // lives for the whole process: activities may outlive main
  return *s;
}

// Hands out a copy of the shared pointer, so a caller keeps the node alive even if the state drops
// it meanwhile. The result is null until initIpfs has published a node.
std::shared_ptr<::ipfs::node::Node> node() {
  std::lock_guard lock(state().mu);
  return state().node;
}

std::shared_ptr<base::Workers> workers() {
  std::lock_guard lock(state().mu);
  return state().workers;
}

namespace {
std::mutex exitMu;
std::function<void(const base::Error&)> exitHook;  // GUARDED_BY(exitMu)
}  // namespace

// The hook is copied under exitMu and called after the lock is released, so a hook that itself
// calls setExitForTesting does not deadlock. With a hook installed this function returns, which is
// why code that reports a fatal error must still return or stop by itself afterwards.
void exitProcess(const base::Error& error) {
  std::function<void(const base::Error&)> hook;
  {
    std::lock_guard lock(exitMu);
    hook = exitHook;
  }
  if (hook) {
    hook(error);
    return;
  }
  base::flushLogs();
  env::abortWith(error);
}

// Runs the job on the current set of workers with their context, which is how a cancel reaches it.
// A base::Panic ends the process through exitProcess instead of escaping into the worker; other
// exception types are not caught here.
void startActivity(std::function<void(const base::Context&)> job) {
  workers()->spawn([job = std::move(job)](const base::Context& ctx) {
    try {
      job(ctx);
    } catch (const base::Panic& p) {
      exitProcess(base::Error(p.what()));
    }
  });
}

}  // namespace detail

using detail::log;
using detail::state;

namespace {

// Threshold shared by the bootstrap settings, the start wait and the status check. It must stay at
// least 1: the tests compare a size_t with kMinPeers - 1, and at 0 that -1 would convert to the
// largest size_t, which no count exceeds.
constexpr int kMinPeers = 4;
constexpr auto kStatusPeriod = 5s;
constexpr auto kWaitStep = 1s;
// The flatfs sharding rule: a block file goes into a directory named after the two characters
// before the last one of its key, so a key ending in XYZ lands in XY. Existing repositories are
// laid out by it, so changing it affects stored data.
const std::string kShardFunc = "/repo/flatfs/shard/v1/next-to-last/2";

// Reads the configuration on each call; an unset class counts as an ordinary node.
bool isSuperNode() { return config::AgentConfig().Class.value_or("") == "super"; }

std::string dataLocation() { return config::AgentConfig().DataLocation.value_or(config::TolmPath()); }

// Logs `text` (and the error) at ERROR and ends the process.
void fatal(const std::string& text, const base::Error& error) {
  log().error(text, error);
  detail::exitProcess(base::Error(text + error.text()));
}

// Replaces the whole content of the file, then sets the mode with chmod so that the final bits do
// not depend on the umask.
base::Result<void> writeFile(const fs::path& path, std::string_view text, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return base::fail(base::sprintf("open %s: %s", path.string(), std::strerror(errno)));
  out << text;
  // Buffered text may reach the disk only on close, so the stream is closed before its state is
  // tested. Testing earlier could miss a full disk.
  out.close();
  if (!out) return base::fail(base::sprintf("write %s: %s", path.string(), std::strerror(errno)));
  if (::chmod(path.c_str(), mode) != 0) return base::fail(base::sprintf("chmod %s: %s", path.string(), std::strerror(errno)));
  return base::ok();
}

json flatfs(const std::string& path) {
  return {{"type", "flatfs"}, {"path", path}, {"sync", true}, {"shardFunc", kShardFunc}};
}

// Wraps a child store for metrics under a mountpoint. For example "/pin", "blocks.pin" and
// flatfs("blocks") give an object of type measure, mounted at /pin, whose child is the flatfs
// store in the directory blocks.
json measure(const std::string& mountpoint, const std::string& prefix, json child) {
  return {{"mountpoint", mountpoint}, {"type", "measure"}, {"prefix", prefix}, {"child", std::move(child)}};
}

// The repository configuration of this start.
::ipfs::repo::Config repositoryConfig(const std::vector<std::string>& bootstrap) {
  // One snapshot serves the fields below, so the peer ID and its private key come from the same
  // reading of the configuration.
  const config::AgentConfigStruct cfg = config::AgentConfig();
  ::ipfs::repo::Config c;
  c.datastoreSpec = datastoreSpec();
  c.bootstrap = bootstrap;
  c.peerId = cfg.DataPlaneNodeId.value_or("");
  c.privKey = cfg.DataPlanePrivateKey.value_or("");
  c.mdnsEnabled = false;
  c.autoNatServiceMode = "enabled";
  c.swarm = {base::sprintf("/ip4/%s/tcp/%d", cfg.DataPlaneListenAddress.value_or(std::string(config::kDefaultListenAddress)),
                           cfg.DataPlaneListenTcpPort1.value_or(config::kDefaultDataPlanePort))};
  // The same ranges fill both noAnnounce and addrFilters, so a change to that list alters what is
  // advertised and what is filtered at once.
  c.noAnnounce = config::NoAnnounceAddressRanges();
  c.addrFilters = config::NoAnnounceAddressRanges();
  c.announce = c.appendAnnounce = c.api = c.gateway = {};
  c.relayClientEnabled = true;
  c.enableHolePunching = true;
  // Relay service for other peers is configured on super nodes alone; elsewhere the field keeps
  // its default. With 32 reservations per peer, the total of 2048 takes at least 64 peers to fill.
  if (isSuperNode()) {
    c.relayService = {.enabled = true,
                      .maxReservations = 2048,
                      .maxCircuits = 192,
                      .maxReservationsPerPeer = 32,
                      .maxReservationsPerIP = 32,
                      .maxReservationsPerASN = 128};
  }
  return c;
}

// Applies settings through a free function rather than through the node's options, so it has to
// run before Node::create; the repository set-up calls it for that reason. The timeout of about
// 3.33 s is a third of the 10 s period.
void setBootstrapSettings() {
  ::ipfs::node::BootstrapConfig b;
  b.minPeerThreshold = kMinPeers;
  b.period = 10s;
  b.connectionTimeout = std::chrono::nanoseconds(3'333'333'333);
  b.backupBootstrapInterval = 1h;
  b.maxBackupBootstrapSize = 0;
  ::ipfs::node::setBootstrapConfig(b);
}

// Prepares the repository on disk and returns its path. The first failing step ends the work and
// its error goes back to OpenRepo, which records the path only on success. The plugin registry is
// left in the shared state, where OpenRepo picks it up.
base::Result<std::string> initLocalIpfsRepoConfigAndPath(const std::vector<std::string>& bootstrap,
                                                         const std::string& swarmKey) {
  // The key is checked before anything is written: a repository with a key the node cannot use
  // would fail later, after the old one was replaced.
  // The parser's text may quote a line of the key: it is left out of the message.
  if (!::p2p::parseSwarmKey(swarmKey)) {
    return base::fail(
        "the data-plane swarm key is not a pre-shared key file (\"/key/swarm/psk/1.0.0/\", an encoding and a "
        "256-bit key, one per line)");
  }
  const fs::path repoPath = repositoryPath();
  std::error_code ec;
  fs::create_directories(repoPath, ec);
  if (ec) return base::fail(base::sprintf("mkdir %s: %s", repoPath.string(), ec.message()));
  fs::permissions(repoPath, fs::perms(0750), ec);

  const ::ipfs::repo::Config cfg = repositoryConfig(bootstrap);
  setBootstrapSettings();

  // The old overrides file is removed first, whatever the node class, so limits written under an
  // earlier configuration do not survive a change of class. A file that was not there is no error.
  const fs::path overrides = repoPath / std::string(::p2p::rcmgr::kOverrideFileName);
  if (!fs::remove(overrides, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    return base::fail(base::sprintf("remove %s: %s", overrides.string(), ec.message()));
  }
  if (config::isTolmNodeClass(config::AgentConfig())) {
    std::string doc;
    try {
      doc = ::p2p::rcmgr::encodeOverrides(::p2p::rcmgr::PartialLimitConfig::allUnlimited());
    } catch (const std::exception& e) {
      // A failed encoding is logged and doc stays empty, so the start goes on without an overrides
      // file. A failed write, in contrast, aborts it.
      log().errorf("Unable to encode the resource limit overrides: %s", e.what());
    }
    if (!doc.empty()) {
      if (auto w = writeFile(overrides, doc, 0644); !w) return std::unexpected(w.error());
    }
  }
  if (auto w = writeFile(repoPath / std::string(::ipfs::repo::kVersionFile), ::ipfs::repo::kRepoVersion, 0644); !w) {
    return std::unexpected(w.error());
  }
  // The pre-shared key is a secret: readable by the agent alone.
  if (auto w = writeFile(repoPath / std::string(::ipfs::repo::kSwarmKeyFile), swarmKey, 0600); !w) {
    return std::unexpected(w.error());
  }

  ::ipfs::repo::PluginLoader loader(repoPath / "plugins");
  // The order matters: plugins are loaded, then initialized, then injected into the registry. Both
  // repository init and the later open are given that registry to work with the datastore
  // specification.
  for (auto& plugin : storage::ipfs::shared::datastorePlugins()) {
    if (auto r = loader.load(plugin); !r) return std::unexpected(r.error());
  }
  if (auto r = loader.initialize(); !r) return std::unexpected(r.error());
  auto registry = std::make_shared<::ipfs::repo::DatastoreRegistry>();
  if (auto r = loader.inject(*registry); !r) return std::unexpected(r.error());
  {
    std::lock_guard lock(state().mu);
    state().registry = registry;
  }
  if (auto r = ::ipfs::repo::init(repoPath, cfg, *registry); !r) return std::unexpected(r.error());
  return repoPath.string();
}

// Initialises the repository when this process has not yet, opens it and keeps it; false after
// a fatal failure.
bool OpenRepo(const std::vector<std::string>& bootstrap, const std::string& swarmKey) {
  // The stored path doubles as the mark that initialisation succeeded. When it is set, the
  // bootstrap list and swarm key passed in are not used and the repository is simply opened.
  std::string path = IpfsRepoPath();
  if (path.empty()) {
    log().infof("Initializing local IPFS repository and node...");
    auto initialised = initLocalIpfsRepoConfigAndPath(bootstrap, swarmKey);
    if (!initialised) {
      fatal("Unable to initialize the local IPFS repository: ", initialised.error());
      return false;
    }
    path = *initialised;
    // This guard lasts until the end of the if block, so mu is free again before the registry is
    // read under it below.
    std::lock_guard lock(state().mu);
    state().repoPath = path;
  }
  std::shared_ptr<::ipfs::repo::DatastoreRegistry> registry;
  {
    std::lock_guard lock(state().mu);
    registry = state().registry;
  }
  // Opened without holding mu, so threads asking for the node or the path do not wait for the
  // disk.
  auto repo = ::ipfs::repo::Repo::open(path, *registry);
  if (!repo) {
    fatal("Unable to open the local IPFS repository: ", repo.error());
    return false;
  }
  {
    std::lock_guard lock(state().mu);
    state().repo = std::move(*repo);
  }
  state().repoOpen = true;
  return true;
}

// Waits `d` unless the content node is being shut down; false when it is.
bool pause(const base::Context& ctx, std::chrono::nanoseconds d) { return base::clock().sleepFor(ctx, d); }

// Sleeps before the first check, because initIpfs has just updated the status itself. A lost data
// location or lock file ends the process before any status is refreshed.
void updateStatusIndefinitely(const base::Context& ctx) {
  while (pause(ctx, kStatusPeriod)) {
    if (auto live = checkDataLocationAndLockFile(); !live) {
      log().error(live.error());
      detail::exitProcess(live.error());
      return;
    }
    updateDataPlaneStatus();
    monitoring::UpdateStorageStatus();
  }
}

// The placeholder {public_node_ip} is left in the text for the operator to fill in; the port and
// the peer ID are real values from this node.
std::string superNodeHint(const std::string& peerId) {
  const int64_t port = config::AgentConfig().DataPlaneListenTcpPort1.value_or(config::kDefaultDataPlanePort);
  return base::sprintf(
      "This node is a P2P IPFS bootstrap node, add the following bootstrap address in other node configuration "
      "(IpfsBootstrapNodes key) to connect to it at agent startup: \"/ip4/{public_node_ip}/tcp/%d/p2p/%s\"",
      port, peerId);
}

// Drives the whole start and blocks until the node has peers and an advertised address, the start
// is cancelled or a step fails. DataPlaneInitLock is held throughout, so a second caller waits and
// then finds the status no longer IDLE. A failed start leaves it at STARTING, so a further call
// does nothing until resetForTesting sets IDLE again.
void initIpfs(const std::vector<std::string>& bootstrap, const std::string& swarmKey) {
  std::unique_lock initLock(state().DataPlaneInitLock);
  if (monitoring::DataPlaneStatus.get() != monitoring::IDLE) return;
  // Taken from the workers so that cancelling them also ends the waiting loops below.
  const base::Context ctx = detail::workers()->context();
  monitoring::DataPlaneStatus.set(monitoring::STARTING);
  log().infof("Initializing local IPFS repository and node...");
  if (!OpenRepo(bootstrap, swarmKey)) return;

  std::unique_ptr<::ipfs::repo::Repo> repo;
  {
    std::lock_guard lock(state().mu);
    // Ownership moves from the shared state to the node being built. From here on the state holds
    // no repository, and CloseIpfsRepo reaches it through the node.
    repo = std::move(state().repo);
  }
  // Null when CloseIpfsRepo took the repository between OpenRepo and this point.
  if (!repo) {
    fatal("Unable to build the IPFS node: ", base::Error("the repository was closed"));
    return;
  }
  ::ipfs::node::NodeOptions options;
  options.online = true;
  options.permanent = true;
  // Fetched blocks are kept in "/cache" by GetBlock; the node's own "/blocks" view takes no writes.
  options.bitswap.storeFetched = false;
  // Shards are larger than what standard peers exchange; the swarm is private to agents.
  options.bitswap.maxMessageSize = kMaxBitswapMessageBytes;
  auto built = ::ipfs::node::Node::create(std::move(repo), options);
  if (!built) {
    state().repoOpen = false;
    fatal("Unable to build the IPFS node: ", built.error());
    return;
  }
  std::shared_ptr<::ipfs::node::Node> node = *built;
  // A damaged copy met while serving a peer is fetched again and put back where it was.
  ::tolm::storage::ipfs::shared::setDamagedBlockListener(detail::repairDamagedBlock);
  // The activities capture the shared pointer, so the node object outlives its removal from the
  // state until they end.
  detail::startActivity([node](const base::Context& c) { detail::watchHostEvents(c, node); });
  detail::startActivity([node](const base::Context& c) { tolm::p2p::shared::ForgetDisconnectedPeers(c, *node->host()); });
  detail::updateDhtModes(node);
  {
    // Node and core are published under one lock, so a reader holding mu sees both or neither.
    // GetIpfsNodeKey and the peer queries below go through core and would fail before this step.
    std::lock_guard lock(state().mu);
    state().node = node;
    state().core = std::make_shared<CoreApi>(node);
  }
  log().infof("Local IPFS repository path: %v", IpfsRepoPath());
  const std::string peerId = GetIpfsNodeKey();
  log().infof("IPFS node peer ID: %v", peerId);

  // A super node does not wait for peers: it is the one others bootstrap from, and the first one
  // started would have nobody to wait for.
  if (isSuperNode()) {
    log().info(superNodeHint(peerId));
  } else {
    size_t count = 0;
    for (;;) {
      log().infof("Connecting to IPFS peers...");
      auto peers = getPeersIdOnly();
      if (!peers) {
        fatal("Unable to get IPFS peers: ", peers.error());
        return;
      }
      count = peers->size();
      log().infof("Waiting until at least %v IPFS peers are connected... (currently connected: %v)", kMinPeers, count);
      // Three peers keep the loop going, four end it. The count is of distinct peers, not of
      // connections.
      if (count > kMinPeers - 1) break;
      // A cancelled wait leaves the start quietly: no error is reported and the periodic
      // activities below are not started.
      if (!pause(ctx, kWaitStep)) return;
    }
    log().infof("At least %v IPFS peers are connected! (currently connected: %v)", kMinPeers, count);
  }

  for (;;) {
    auto addrs = GetLocalAddrs(ctx);
    if (!addrs) {
      fatal("Error getting local addresses: ", addrs.error());
      return;
    }
    if (!addrs->empty()) {
      log().infof("IPFS node has at least 1 reachable advertised address! (currently: %v)", addrs->size());
      break;
    }
    log().infof("Waiting until IPFS node has at least 1 reachable advertised address... (currently: %v)", 0);
    if (!pause(ctx, kWaitStep)) return;
  }

  detail::startActivity([](const base::Context& c) { contribution::StartBackgroundContributionIncreaser(c); });
  log().debugf("Data Plane initialization completed!");
  // Sets the status at once, so callers need not wait for the first 5 s round of
  // updateStatusIndefinitely.
  updateDataPlaneStatus();
  monitoring::UpdateStorageStatus();
  detail::startActivity([](const base::Context& c) { updateStatusIndefinitely(c); });
  detail::rememberResourceManager(node);
  detail::startActivity([node](const base::Context& c) { detail::reportResourcesPeriodically(c, node); });
  // The path is copied when the activity is created, so the loop keeps it even after the state's
  // path is cleared.
  detail::startActivity([node, path = IpfsRepoPath()](const base::Context& c) { detail::reprovideLoop(c, node, path); });
}

}  // namespace

// With a data location of /data the result is /data/storage/ipfs. It is computed from the
// configuration, whereas IpfsRepoPath gives the path actually initialised.
std::string repositoryPath() { return (fs::path(dataLocation()) / "storage" / "ipfs").string(); }

// Describes the block store as three flatfs mounts under one composite. The name /blocks maps to
// /pin, /cache and /proxy, in that order, while keys outside those mounts fall to the leveldb
// store at the root. The pinned blocks live in the directory blocks, so mount name and directory
// differ there.
json datastoreSpec() {
  json cache = {{"type", "cache"}, {"spaceAllowed", "1000000000"}, {"child", flatfs("cache")}};
  json mounts = json::array({
      measure("/", "leveldb.datastore", {{"type", "levelds"}, {"path", "datastore"}, {"compression", "none"}}),
      measure("/pin", "blocks.pin", flatfs("blocks")),
      measure("/cache", "blocks.cache", cache),
      measure("/proxy", "blocks.proxy", flatfs("proxy")),
  });
  return {{"type", "composite"},
          {"mappings", {{"/blocks", {"/pin", "/cache", "/proxy"}}}},
          {"child", {{"type", "mount"}, {"mounts", mounts}}}};
}

// Returns a copy, empty until a repository has been initialised; OpenRepo and the lock file check
// rely on that empty value.
std::string IpfsRepoPath() {
  std::lock_guard lock(state().mu);
  return state().repoPath;
}

bool IpfsRepoOpen() { return state().repoOpen.load(); }

// Takes both handles under mu but stops and closes outside it, so slow shutdown work does not
// block other readers. The separate repository is non-null only if it was opened and not yet
// handed to a node.
void CloseIpfsRepo() {
  std::shared_ptr<::ipfs::node::Node> node;
  std::unique_ptr<::ipfs::repo::Repo> repo;
  {
    std::lock_guard lock(state().mu);
    node = state().node;
    repo = std::move(state().repo);
  }
  if (node) node->stop();  // the node owns the open repository and closes it
  if (repo) (void)repo->close();
  state().repoOpen = false;
}

std::shared_ptr<::ipfs::node::Node> IpfsNode() { return detail::node(); }

std::shared_ptr<CoreApi> IpfsCoreAPI() {
  std::lock_guard lock(state().mu);
  return state().core;
}

std::string GetIpfsNodeKey() {
  auto core = IpfsCoreAPI();
  if (!core) {
    log().error("Unable to get ipfs node key: ", ErrNoNode);
    return "";
  }
  return core->key().toBase58();
}

// Gives one entry for each item of swarmPeers, so a peer can appear more than once. Without a
// published node it returns ErrNoNode.
base::Result<std::vector<ConnectionInfo>> GetPeers() {
  auto core = IpfsCoreAPI();
  if (!core) return std::unexpected(ErrNoNode);
  std::vector<ConnectionInfo> out;
  for (auto& c : core->swarmPeers()) out.push_back({c.peer, c.remoteAddr});
  return out;
}

// The set merges repeated peers: two entries for A and one for B give two IDs. The threshold
// checks depend on this.
base::Result<std::set<std::string>> getPeersIdOnly() {
  auto peers = GetPeers();
  if (!peers) return std::unexpected(peers.error());
  std::set<std::string> ids;
  for (auto& p : *peers) ids.insert(p.Peer.toBase58());
  return ids;
}

base::Result<std::vector<mf::Multiaddr>> GetLocalAddrs(const base::Context&) {
  auto core = IpfsCoreAPI();
  if (!core) return std::unexpected(ErrNoNode);
  return core->localAddrs();
}

// Checks nothing until the storage status is READY, so files that do not exist yet cannot end a
// start. Only ENOENT counts as loss; other stat errors, such as denied access, pass as ok.
base::Result<void> checkDataLocationAndLockFile() {
  if (monitoring::GetStorageStatus() != monitoring::READY) return base::ok();
  const std::string location = dataLocation();
  struct stat st {};
  if (::stat(location.c_str(), &st) != 0 && errno == ENOENT) {
    return base::fail(base::sprintf("path specified for Datalocation: '%s' does not exist: '%s'", location,
                                    "stat " + location + ": " + std::strerror(ENOENT)));
  }
  // Falls back to the configured path while no repository has been initialised in this process.
  const std::string repoPath = IpfsRepoPath().empty() ? repositoryPath() : IpfsRepoPath();
  const std::string lock = repoPath + "/" + std::string(::ipfs::repo::kLockFile);
  if (::stat(lock.c_str(), &st) != 0 && errno == ENOENT) {
    return base::fail(base::sprintf("cannot find '%s/repo.lock': '%s'", repoPath,
                                    "stat " + lock + ": " + std::strerror(ENOENT)));
  }
  return base::ok();
}

// Recomputes the status from the current peers, so a READY node goes back to STARTING when it
// drops from four peers to three. A super node is READY with any count, even zero. It also
// refreshes the advertised address count and the DHT modes.
void updateDataPlaneStatus() {
  size_t count = 0;
  auto peers = getPeersIdOnly();
  if (!peers) {
    log().errorf("Self monitoring -- Unable to get peers to update data plane status: %s", peers.error());
    log().infof("Self monitoring -- DataPlaneStatus is 'STARTING'!");
    monitoring::DataPlaneStatus.set(monitoring::STARTING);
  } else {
    count = peers->size();
  }
  log().infof("Self monitoring -- Total Data Plane Peers: %d", count);
  if ((peers && count > kMinPeers - 1) || isSuperNode()) {
    log().infof("Self monitoring -- DataPlaneStatus is 'READY'!");
    monitoring::DataPlaneStatus.set(monitoring::READY);
  } else {
    log().infof("Self monitoring -- Data peers below threshold (%d): DataPlaneStatus is 'STARTING'!", kMinPeers);
    monitoring::DataPlaneStatus.set(monitoring::STARTING);
  }
  auto addrs = GetLocalAddrs(base::Context::background());
  if (!addrs) {
    fatal("Error getting local addresses: ", addrs.error());
    return;
  }
  detail::setAdvertisedAddrCount(static_cast<int64_t>(addrs->size()));
  if (auto node = detail::node()) detail::updateDhtModes(node);
}

void IPFSServiceStruct::InitIpfs(const std::vector<std::string>& bootstrap, const std::string& swarmKey) {
  initIpfs(bootstrap, swarmKey);
}

// Cancels the activities before stopping the node, so their loops are told to end first. It does
// not wait for them; with no published node it logs and returns.
void IPFSServiceStruct::ShutDown() {
  auto node = detail::node();
  if (!node) {
    log().errorf("Trying to shutdown IPFS node but it seems already closed");
    return;
  }
  detail::workers()->cancel();
  node->stop();
}

namespace {
std::mutex serviceMu;
std::shared_ptr<IpfsServiceInterface> installedService;  // GUARDED_BY(serviceMu)
}  // namespace

// Returns a reference that does not keep the service alive. Installing another service releases
// this file's hold on the previous one, so fetch the reference anew rather than storing it.
IpfsServiceInterface& IpfsService() {
  static IPFSServiceStruct real;
  std::lock_guard lock(serviceMu);
  return installedService ? *installedService : real;
}

// Passing null brings back the built-in service.
void installIpfsService(std::shared_ptr<IpfsServiceInterface> service) {
  std::lock_guard lock(serviceMu);
  installedService = std::move(service);
}

// An empty function restores the real exit in exitProcess.
void setExitForTesting(std::function<void(const base::Error&)> exit) {
  std::lock_guard lock(detail::exitMu);
  detail::exitHook = std::move(exit);
}

// Returns the state to that of a fresh process so that InitIpfs can run again. The cancel must
// come before taking DataPlaneInitLock, since a waiting start holds that lock until its context is
// cancelled.
void resetForTesting() {
  std::shared_ptr<base::Workers> workers = detail::workers();
  workers->cancel();
  // A start still waiting for peers returns once it sees the cancelled activities' context.
  std::unique_lock initLock(state().DataPlaneInitLock);
  std::shared_ptr<::ipfs::node::Node> node;
  std::unique_ptr<::ipfs::repo::Repo> repo;
  {
    std::lock_guard lock(state().mu);
    node = std::move(state().node);
    repo = std::move(state().repo);
    state().core.reset();
    state().repoPath.clear();
    state().registry.reset();
  }
  if (node) node->stop();
  if (repo) (void)repo->close();
  // Joined before the workers are replaced, so no activity of the old node runs on into the next
  // start.
  workers->join();
  {
    std::lock_guard lock(state().mu);
    // A new set of workers gives the next start a context that is not already cancelled.
    state().workers = std::make_shared<base::Workers>();
  }
  state().repoOpen = false;
  {
    std::unique_lock io(state().ioMu);
    state().ioOperations = 0;
  }
  // Set last, because IDLE is what lets initIpfs go past its first check.
  monitoring::DataPlaneStatus.set(monitoring::IDLE);
}

}  // namespace tolm::contentnode
