// A local network of agents on 127.0.0.1: the fakes of the outside services (tolm-fakes), then
// super nodes, then storage nodes, then user nodes in contribution mode ("contribute 5", signing
// in at the fakes' identity provider, whose platform answers the swarm of this network), each a
// real tolm-agent with its own HOME, sockets and ports, "config.yaml" (its class, both planes on
// 127.0.0.1 with ports of their own, its keys), and, for storage and super nodes,
// "tolmconfig.yaml" (the super nodes of both planes and the swarm key), with
// TOLM_ALLOW_LOCAL_ADDRESSES=1 and TOLM_NAT_PORT_MAPPING=off.
//
// Storage and super nodes get REST (TOLM_API_PORT) and metrics (TOLM_METRICS_PORT) ports of
// their own on 127.0.0.1 unless Options::env names them. The fakes' identity provider signs its
// tokens (RS256) and the nodes take it as their token issuer, so `token` gives a bearer token
// that the nodes' TCP port accepts.
//
// Readiness is read from each agent's log ("logs/agent.log"): both planes' "READY" status lines and
// a storage status of "READY" in its latest self-monitoring line (a node whose planes are up may
// still be "READY_LIMITED" for a few seconds, refusing pins and ignoring storage requests).
// Agents and fakes are stopped by their pids. Not thread-safe: one owner drives one network.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "tests/harness/agent_process.h"

namespace devnet {

inline constexpr std::string_view kControlPlaneReadyLine = "Self monitoring -- ControlPlaneStatus is 'READY'!";
inline constexpr std::string_view kDataPlaneReadyLine = "Self monitoring -- DataPlaneStatus is 'READY'!";
// What each self-monitoring line ends with: the storage status, then the user id.
inline constexpr std::string_view kStorageStatusText = "). StorageStatus is ";

// The storage status named by the last self-monitoring line of `log` ("" when none).
std::string lastStorageStatus(std::string_view log);
// The send API key of the network's super nodes (TOLM_SEND_API_KEY, unless Options::env sets one).
inline constexpr std::string_view kSendApiKey =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
    "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
// The smallest contribution a user node offers; user nodes are left out below this much free space.
inline constexpr uint64_t kUserNodeFreeBytes = 5ull << 30;

struct Options {
  int super = 1;
  int storage = 4;
  int user = 0;
  std::string agentBinary;  // default: $TOLM_AGENT_BINARY
  std::string fakesBinary;  // default: $TOLM_FAKES_BINARY
  // Where the nodes' homes go; default: a new temporary directory, removed when the network is.
  std::string baseDir;
  std::map<std::string, std::string> env;  // added to every agent's environment
  // Polled while the network starts and while it waits to get ready: once it returns true, both
  // give up at once ("stopped"), and what was started is stopped.
  std::function<bool()> stopRequested;
};

// Why a network of these counts can never get ready, in one line naming the node that waits and
// what it waits for; "" when it can. Every node but a super node waits for 4 connected peers on
// each plane, which only other agents can be.
std::string whyNeverReady(const Options& options);

struct Node {
  std::string nodeClass;
  std::string home;  // HOME; the agent's own directory is home + "/.tolm"
  std::string logPath;
  std::string socket;  // the REST API's Unix socket
  std::string controlPlanePeerId, dataPlanePeerId;
  std::string controlPlaneAddr, dataPlaneAddr;  // "/ip4/127.0.0.1/tcp/<port>/p2p/<id>"
  uint16_t restPort = 0;     // the REST API's TCP port (storage and super nodes; 0: none known)
  uint16_t metricsPort = 0;  // the metrics listener's TCP port (likewise)
  std::unique_ptr<harness::AgentProcess> process;

  pid_t pid() const { return process ? process->pid() : -1; }
  // {"event":"node","class":..,"pid":..,"home":..,"log":..,"socket":..,"controlPlanePeerId":..,
  //  "controlPlaneAddr":..,"dataPlanePeerId":..,"dataPlaneAddr":..,"restPort":..,"metricsPort":..}
  //  (the two ports 0 on user nodes)
  std::string json() const;
  std::string log() const;
  bool logContains(std::string_view text) const;
  // Times `text` occurs in the log.
  size_t logCount(std::string_view text) const;
};

// Times `text` occurs in the file at `path` (0 when it cannot be read).
size_t countInFile(const std::string& path, std::string_view text);

// The fields of "<procDir>/stat" after the process's name (state, ppid, ...); empty when the
// process is gone. `procDir` is "/proc/<pid>".
std::vector<std::string> procStatFields(const std::string& procDir);
// The CPU time (user and system) process `pid` has used so far, in clock ticks (sysconf
// _SC_CLK_TCK a second); 0 once it is gone.
int64_t cpuTicks(pid_t pid);
// A size field of "/proc/<pid>/status" ("VmRSS", "VmHWM") in bytes; 0 when it cannot be read.
int64_t procStatusBytes(pid_t pid, std::string_view field);
// Writes `size` random bytes to `path` (in pieces of 16 MiB at most).
void writeRandomFile(const std::string& path, int64_t size);
class Devnet;
// Every block file on the super nodes' disks whose size lies in [low, high], overwritten with other
// bytes of the same length (each byte inverted); how many. Shards made unreadable this way are
// refused by every reader (their content no longer matches their id).
size_t damageStoredBlocks(const Devnet& net, uintmax_t low, uintmax_t high);

// A TCP port of 127.0.0.1 that nothing listens on now and that this process has not handed out.
base::Result<uint16_t> freePort();

// Writes "<tolmPath>/config.yaml" for a plain user node of a local network: the default
// configuration with the user class and both planes on 127.0.0.1, on free ports.
base::Result<void> writeUserNodeConfig(const std::string& tolmPath);

// A TCP connection to 127.0.0.1:`port` whose reads and writes give up after `timeout` (the
// descriptor, for the caller to close).
base::Result<int> connectLoopback(uint16_t port, std::chrono::milliseconds timeout);

// One HTTP/1.1 request over TCP to 127.0.0.1:`port` ("Connection: close"), its whole answer read
// within `timeout`.
base::Result<harness::HttpAnswer> tcpRequest(uint16_t port, const std::string& method, const std::string& target,
                                             const std::map<std::string, std::string>& headers = {},
                                             const std::string& body = "",
                                             std::chrono::milliseconds timeout = std::chrono::seconds(30));

struct FakeUrls {
  std::string platform, events, helper, speedtest, identity, geoip;
};

class Devnet {
 public:
  // Starts the fakes and the nodes, calling `started` for each node once its agent serves on its
  // socket (a user node: once it logs, since contribution mode serves only after both planes are
  // up). Fails (stopping what it started) when a process cannot start or ends early.
  static base::Result<std::unique_ptr<Devnet>> start(Options options,
                                                     std::function<void(const Node&)> started = {});
  ~Devnet();

  // Waits until every node's log holds both planes' READY lines and its storage status is READY;
  // fails naming the nodes and what each still waits for, or at once when a node has ended.
  base::Result<void> waitReady(std::chrono::milliseconds timeout);
  // Waits until `pred` holds (polled); false at the deadline.
  static bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

  const std::vector<std::unique_ptr<Node>>& nodes() const { return nodes_; }
  std::vector<const Node*> nodesOf(std::string_view nodeClass) const;
  const FakeUrls& fakes() const { return fakes_; }
  // The agent program the nodes run.
  const std::string& agentBinary() const { return opts_.agentBinary; }
  const std::string& baseDir() const { return baseDir_; }
  // The control-plane and data-plane multiaddresses of the super nodes.
  std::vector<std::string> controlPlaneSuperNodes() const;
  std::vector<std::string> dataPlaneSuperNodes() const;
  // The network's swarm key as a key file holds it (three lines).
  std::string swarmKeyText() const;
  // A bearer token for `subject` signed by the fakes' identity provider, which the nodes accept;
  // with `kid`, its header names that key id instead (one the provider may not know).
  base::Result<std::string> token(const std::string& subject, const std::string& kid = "") const;
  // How often the nodes fetched the identity provider's discovery document and key set.
  base::Result<std::pair<int, int>> identityFetches() const;
  // True when user nodes were asked for but left out for lack of disk space.
  bool userNodesSkipped() const { return userNodesSkipped_; }

  // Writes "<baseDir>/plain-user/.tolm/config.yaml" (writeUserNodeConfig) and
  // "<baseDir>/plain-user.env": the settings ("NAME=value" lines: HOME, the sockets, the fakes'
  // addresses) with which `tolm-agent daemon --class user` runs as a plain user node of this
  // network. Returns the second file's path.
  base::Result<std::string> writePlainUserNodeHome() const;

  // Stops every agent (SIGTERM to all, then SIGKILL to those still running), then the fakes.
  // Idempotent.
  void stop();

 private:
  Devnet() = default;
  base::Result<void> startFakes(const std::string& swarmFile);
  base::Result<void> startNode(Node& node, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env);
  // waitUntil, giving up (false) also once Options::stopRequested says so.
  bool waitOrStop(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;
  bool stopRequested() const { return opts_.stopRequested && opts_.stopRequested(); }

  Options opts_;
  std::string baseDir_;
  bool ownsBaseDir_ = false;
  bool userNodesSkipped_ = false;
  std::unique_ptr<harness::AgentProcess> fakesProcess_;
  FakeUrls fakes_;
  std::string swarmKey_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

}  // namespace devnet
