// Block routing by the node-wide storage status: every DAG block the transfer engine and the
// file-system namespace write or read, and the placement of metadata blocks after a change.
// "READY" uses the agent's own content node (blocks kept in its cache area, fetched from the data
// swarm when not held) and its own peers; "READY_LIMITED" uses the temporary block store and the
// helper node's gateway; any other status fails the call. Nothing is retried here, and the status
// is read at each call, so the steps of one operation may take different roads. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/ipfs/blockstore/blockstore.h"
#include "src/tolmtypes/dag.h"
#include "src/tolmtypes/peers.h"

namespace tolm::transfer {

// READY: the content node's block (the error "unable to get block for CID :%s in full
// connectivity" when it fails); READY_LIMITED: the helper node's (the error "unable to get block
// for CID :%s in limited connectivity with statusCode %d", its cause the fetch's error); any other
// status: "block is nil for CID :%s in connectivity %s".
base::Result<ipfs::Block> GetBlock(const base::Context& ctx, const std::string& cid);

// READY: the content node's block when one of its areas holds it, the swarm not asked (fails
// otherwise, as it does in any other status). For reads that take what the node holds first.
base::Result<ipfs::Block> GetHeldBlock(const base::Context& ctx, const std::string& cid);

// Reads that count among those waiting on the network carry what takes their place there in
// their context (withNetworkWait). The block routing calls it (enterNetworkWait) before the first
// fetch of the read that the node cannot serve from its own blocks, and before every later one;
// a read served whole from what the node holds never calls it. A refusal fails that fetch before
// anything is asked of the network. A context without one is not counted.
using NetworkWaitEntry = std::function<base::Result<void>(const base::Context& ctx)>;
inline const base::Error ErrNetworkWaitRefused = base::Error::sentinel("too many reads wait on the network");
base::Context withNetworkWait(const base::Context& ctx, NetworkWaitEntry enter);
// Ok when the context carries no entry, else the entry's answer.
base::Result<void> enterNetworkWait(const base::Context& ctx);

// READY: into the content node's cache area, then the temporary block store; READY_LIMITED: the
// temporary block store only. Returns the temporary store's block (CIDv0 of the bytes). Any other
// status: "unknown storage status: %s", nothing stored.
base::Result<ipfs::Block> AddBlock(const base::Context& ctx, std::vector<uint8_t> data);

// Places every listed block (all already in the temporary block store). READY: peers selected for
// an object of `size` bytes by the control plane, each group under its own replication rule;
// READY_LIMITED: every block posted to the helper node. Success means every block was placed.
base::Result<void> AdaptiveMetaDataBlockPinning(const base::Context& ctx,
                                                const std::vector<tolmtypes::CidDesc>& chunkDags,
                                                const std::vector<tolmtypes::CidDesc>& fileDags, int64_t size,
                                                const std::vector<tolmtypes::CidDesc>& namespaceDags,
                                                const std::vector<tolmtypes::CidDesc>& workspaceDags);
// The same on the metadata peers already chosen for an upload (READY); READY_LIMITED ignores them.
base::Result<void> AdaptiveMetaDataBlockPinningWithExistingPeers(
    const base::Context& ctx, const std::vector<tolmtypes::CidDesc>& chunkDags,
    const std::vector<tolmtypes::CidDesc>& fileDags, int64_t size,
    const std::vector<tolmtypes::CidDesc>& namespaceDags, const std::vector<tolmtypes::CidDesc>& workspaceDags,
    const tolmtypes::FinalPeersStruct& peers);

// What "READY" placement needs of the control plane, which installs its implementation when it
// starts. Implementations are thread-safe.
class MetadataPlacementInterface {
 public:
  virtual ~MetadataPlacementInterface() = default;
  // Selects peers for an object of `size` bytes and places every block on its metadata peers.
  virtual base::Result<void> SelectPeersAndPinRemoteMetadataBlocks(
      const base::Context& ctx, const std::vector<tolmtypes::CidDesc>& chunkDags,
      const std::vector<tolmtypes::CidDesc>& fileDags, int64_t size,
      const std::vector<tolmtypes::CidDesc>& namespaceDags,
      const std::vector<tolmtypes::CidDesc>& workspaceDags) = 0;
  // Places every block on the metadata peers of `peers`.
  virtual base::Result<void> PinRemoteMetaDataBlocks(const base::Context& ctx,
                                                     const std::vector<tolmtypes::CidDesc>& chunkDags,
                                                     const std::vector<tolmtypes::CidDesc>& fileDags, int64_t size,
                                                     const std::vector<tolmtypes::CidDesc>& namespaceDags,
                                                     const std::vector<tolmtypes::CidDesc>& workspaceDags,
                                                     const tolmtypes::FinalPeersStruct& peers) = 0;
};

// What the placement fails with while no control plane installed one.
inline const base::Error ErrPlacementUnavailable =
    base::Error::sentinel("metadata placement on peers is not available");

// Installs the control plane's placement; nullptr removes it.
void installMetadataPlacement(std::shared_ptr<MetadataPlacementInterface> placement);

}  // namespace tolm::transfer
