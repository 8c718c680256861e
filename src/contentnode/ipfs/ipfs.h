// The content node: the agent's IPFS node in the private data swarm, its repository under
// "<DataLocation>/storage/ipfs", the block operations over its three block areas ("/pin",
// "/cache", "/proxy"), its status (`DataPlaneStatus` of src/monitoring) and its peers.
//
// One content node per process. `InitIpfs` starts it once (a second call, concurrent or later,
// does nothing) and blocks until it is usable: a super node as soon as it has a local address, any
// other class once at least 4 distinct peers are connected as well. A failure while starting is
// logged at ERROR and ends the process. After the start a background activity refreshes the status
// every 5 seconds and ends the process when the data location or the repository's lock file has
// gone while the node-wide status is "READY".
//
// The block operations and peer functions expect a started node; before it, they fail with
// ErrNoNode. Every function is safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/ipfs/blockstore/blockstore.h"
#include "lib/ipfs/node/node.h"
#include "src/config/addresses.h"

namespace tolm::contentnode {

inline const base::Error ErrNoNode = base::Error::sentinel("the IPFS node is not started");
inline const base::Error ErrNoOtherLocation = base::Error::sentinel("No, we have no other blockstore location");

// The largest block the agents exchange over bitswap, and so the largest shard the coder may
// make. Every peer of the private data swarm runs this code: the swarm's messages carry one such
// block with its framing (kMaxBitswapMessageBytes), past the 4 MiB standard peers take. The
// largest shard is a 20 MiB proxied chunk (the gateway's body cap) in 4 data shards, 5 MiB; the
// agent's own chunks (18 MiB, compressed and sealed) make shards of about 4.72 MB.
inline constexpr size_t kMaxExchangedBlockBytes = 6u << 20;
inline constexpr size_t kMaxBitswapMessageBytes = kMaxExchangedBlockBytes + (64u << 10);

// A block area: 0 "/pin" (kept for other agents), 1 "/cache" (size-bounded), 2 "/proxy" (in transit).
using BlockstoreLocation = int;
inline constexpr BlockstoreLocation kPinLocation = 0;
inline constexpr BlockstoreLocation kCacheLocation = 1;
inline constexpr BlockstoreLocation kProxyLocation = 2;
// The area prefix of a location; ErrNoOtherLocation for any other value.
base::Result<std::string> locationPrefix(BlockstoreLocation location);

// The key of a block in an area: the prefix, "/", and the id's multihash in upper-case base32
// without padding. It depends on the multihash alone (a v0 and a v1 id of one digest are one block).
std::string cidToKey(std::string_view prefix, const mf::Cid& cid);

// The operations the rest of the agent calls (through `IpfsService()`).
class IpfsServiceInterface {
 public:
  virtual ~IpfsServiceInterface() = default;
  // Computes the v1 raw sha2-256 id of `data`, writes it into "/cache" unless it is there, and
  // returns the id's text.
  virtual base::Result<std::string> AddBlock(const base::Context& ctx, const std::vector<uint8_t>& data) = 0;
  // Writes `data` into the area unless the area holds the block already, then announces it. The
  // bytes must match the id's multihash: a mismatch fails with ::ipfs::ErrHashMismatch and
  // nothing is written or announced. The bytes are taken (a caller done with them moves them in).
  virtual base::Result<void> AddBlockTo(const base::Context& ctx, BlockstoreLocation location, const std::string& cid,
                                        std::vector<uint8_t> data) = 0;
  virtual void DecrementBlockStoreIoOperationCount() = 0;
  // Removes the block from every area that holds it; not found (::ipfs::ds::ErrNotFound) when
  // none does. A failure is logged at ERROR "Unable to delete block from IPFS: ".
  virtual base::Result<void> DeleteBlock(const base::Context& ctx, const std::string& cid) = 0;
  // Removes the block from one area ("/cache": not found when the cache does not index it).
  virtual base::Result<void> DeleteBlockFrom(const base::Context& ctx, BlockstoreLocation location,
                                             const std::string& cid) = 0;
  // Up to 20 providers of the block from the node's content routing (an id that does not decode
  // finds nobody).
  virtual base::Result<std::vector<config::AddrInfo>> FindProvider(const std::string& cid) = 0;
  // The block from the first area that holds it ("/pin", "/cache", "/proxy"), else from the swarm
  // (bytes checked against the id), which is then kept in "/cache" and announced.
  virtual base::Result<::ipfs::Block> GetBlock(const base::Context& ctx, const std::string& cid) = 0;
  // The block when an area holds it, without asking the swarm: ::ipfs::ds::ErrNotFound when none
  // does (a damaged copy is dropped as GetBlock drops it). Holds nothing unless implemented.
  virtual base::Result<::ipfs::Block> GetHeldBlock(const base::Context& ctx, const std::string& cid);
  virtual int64_t GetCurrentBlockStoreIoOperationCount() = 0;
  // The local advertised addresses but those with a "dns4" part, each followed by "/p2p/" and the
  // configured data-plane node id.
  virtual base::Result<std::vector<std::string>> GetNodePublicMaddrs() = 0;
  virtual void IncrementBlockStoreIoOperationCount() = 0;
  virtual void InitIpfs(const std::vector<std::string>& bootstrap, const std::string& swarmKey) = 0;
  // Stops the node (with none, logs at ERROR "Trying to shutdown IPFS node but it seems already
  // closed"); the content node's background activities are cancelled first.
  virtual void ShutDown() = 0;
};

// The real service: every method acts on the package state below.
class IPFSServiceStruct : public IpfsServiceInterface {
 public:
  base::Result<std::string> AddBlock(const base::Context& ctx, const std::vector<uint8_t>& data) override;
  base::Result<void> AddBlockTo(const base::Context& ctx, BlockstoreLocation location, const std::string& cid,
                                std::vector<uint8_t> data) override;
  void DecrementBlockStoreIoOperationCount() override;
  base::Result<void> DeleteBlock(const base::Context& ctx, const std::string& cid) override;
  base::Result<void> DeleteBlockFrom(const base::Context& ctx, BlockstoreLocation location,
                                     const std::string& cid) override;
  base::Result<std::vector<config::AddrInfo>> FindProvider(const std::string& cid) override;
  base::Result<::ipfs::Block> GetBlock(const base::Context& ctx, const std::string& cid) override;
  base::Result<::ipfs::Block> GetHeldBlock(const base::Context& ctx, const std::string& cid) override;
  int64_t GetCurrentBlockStoreIoOperationCount() override;
  base::Result<std::vector<std::string>> GetNodePublicMaddrs() override;
  void IncrementBlockStoreIoOperationCount() override;
  void InitIpfs(const std::vector<std::string>& bootstrap, const std::string& swarmKey) override;
  void ShutDown() override;
};

// The process-wide service (an IPFSServiceStruct unless a test installed another).
IpfsServiceInterface& IpfsService();
// Installs `service` (nullptr: the real one again). For tests of other subsystems.
void installIpfsService(std::shared_ptr<IpfsServiceInterface> service);

// --- Start, repository and status ---

// The repository directory: "<DataLocation>/storage/ipfs".
std::string repositoryPath();
// The datastore specification of the repository (the tree of mounts and block areas).
nlohmann::json datastoreSpec();
// The repository path once initialised in this process; empty before.
std::string IpfsRepoPath();
// True while the repository is open.
bool IpfsRepoOpen();
// Closes the repository (and the node that runs on it) and clears IpfsRepoOpen; for the local
// API's move of the data location.
void CloseIpfsRepo();
// The running node, or null before the start.
std::shared_ptr<::ipfs::node::Node> IpfsNode();

// The node's core interface: swarm connections, local addresses, connecting, its own key and path
// resolution.
class CoreApi {
 public:
  explicit CoreApi(std::shared_ptr<::ipfs::node::Node> node) : node_(std::move(node)) {}
  std::vector<::ipfs::node::ConnInfo> swarmPeers() const { return node_->swarmPeers(); }
  std::vector<mf::Multiaddr> localAddrs() const { return node_->localAddrs(); }
  base::Result<void> connect(const base::Context& ctx, const config::AddrInfo& info) const {
    return node_->connect(ctx, info.ID, info.Addrs);
  }
  const mf::PeerId& key() const { return node_->id(); }
  base::Result<mf::Cid> resolvePath(std::string_view path) const { return node_->resolve(path); }

 private:
  std::shared_ptr<::ipfs::node::Node> node_;
};
// The core interface of the running node, or null before the start.
std::shared_ptr<CoreApi> IpfsCoreAPI();

// The base58 text of the node's peer id ("" with no node, after an ERROR line).
std::string GetIpfsNodeKey();

// One swarm connection: the peer's id and the connection's remote address.
struct ConnectionInfo {
  mf::PeerId Peer;
  mf::Multiaddr Address;
};
base::Result<std::vector<ConnectionInfo>> GetPeers();
// The distinct peer ids (base58) of GetPeers; on failure the empty set and the error.
base::Result<std::set<std::string>> getPeersIdOnly();
// The node's local advertised addresses (listen addresses after the no-announce filter).
base::Result<std::vector<mf::Multiaddr>> GetLocalAddrs(const base::Context& ctx);

// While the node-wide status is "READY": fails when the data location or "repo.lock" of the
// repository does not exist (other lookup failures pass). Any other status passes.
base::Result<void> checkDataLocationAndLockFile();
// One status update: "READY" with more than 3 connected peers (a super node always), else
// "STARTING"; the advertised-address count and the DHT modes refreshed.
void updateDataPlaneStatus();

// --- Data-plane peers and direct connectivity ---

// Starts one background connection attempt per address (texts ending in "/p2p/<peerId>") and
// returns at once. Fails, dialling nobody, when a text is not a multiaddress, names no peer or
// names another peer than `peerId`.
base::Result<void> AttemptToConnectToIpfsPeer(const std::string& peerId, const std::vector<std::string>& maddrs);
// Waits (polling every 100 ms) until a connection to `peerId` that is not relayed exists; fails
// with "cut-off time reached before direct connection to peer %s was found/established" once
// `deadline` has passed (storage and super nodes then keep watching, in the log only, for 10 more
// seconds). The form with a context also ends, failing and without the watch, when `ctx` is done.
base::Result<void> CheckIfConnectionToPeerIsDirect(std::chrono::system_clock::time_point deadline,
                                                   const std::string& peerId);
base::Result<void> CheckIfConnectionToPeerIsDirect(const base::Context& ctx, std::chrono::system_clock::time_point deadline,
                                                   const std::string& peerId);

struct DataPlaneConInfo {
  std::string PeerAddr;
  std::string Direction;  // "Unknown", "Inbound", "Outbound"
  std::string Opened;     // time since the connection opened, as a duration text ("1m3.5s")
  std::string Latency;    // the peer's average latency, as a duration text
  bool Transient = false;
  bool Relayed = false;
};
struct DataPlanePeerInfo {
  std::string Peer;
  std::string Connected;  // "NotConnected", "Connected", "CanConnect", "CannotConnect"
  std::vector<std::string> Addresses;
  std::vector<DataPlaneConInfo> Cons;
};
// Every peer of the node's peer store but the node itself.
std::vector<DataPlanePeerInfo> GetDataPlanePeers();

// The texts of the host's enumerations; an unknown value gives "(unrecognized)".
std::string connectednessText(int value);
std::string directionText(int value);

// --- Tests ---

// Replaces how the content node ends the process after a fatal failure (default: abort with
// status 2 and the error on the standard error stream). The code carries on after the hook
// returns as if the process had ended: the failing activity stops.
void setExitForTesting(std::function<void(const base::Error&)> exit);
// Stops the node and every background activity and returns the package to its start state.
void resetForTesting();

}  // namespace tolm::contentnode
