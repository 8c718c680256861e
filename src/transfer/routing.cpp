/*
 * Sends block reads, block writes and metadata placement down one of two roads, chosen by the
 * storage status read at the start of each call. READY leads to the content node and the installed
 * placement, READY_LIMITED to the temporary block store and the limited-connectivity calls, and
 * other statuses end in an error. Reads may also carry a network-wait entry in their context,
 * which is called before a fetch that may leave the node. The only state kept here is the
 * placement pointer, guarded by its mutex.
 */
#include "src/transfer/routing.h"

#include <mutex>

#include "lib/base/format.h"
#include "src/monitoring/state.h"
#include "src/contentnode/ipfs/ipfs.h"
#include "src/transfer/limited_connectivity.h"
#include "src/transfer/local_block_store.h"
#include "src/transfer/storage.h"

namespace tolm::transfer {
namespace {

std::mutex placementMu;
std::shared_ptr<MetadataPlacementInterface> placement;  // guarded by placementMu

// Returns a copy, so the lock is not held during the placement's network work and the object stays
// alive if another thread replaces it meanwhile.
std::shared_ptr<MetadataPlacementInterface> currentPlacement() {
  std::lock_guard lock(placementMu);
  return placement;
}

base::Error unknownStatus(const std::string& status) {
  return base::Error(base::sprintf("unknown storage status: %s", status));
}

// The content node keys its blocks by multihash alone, so a block named by its CIDv0 is found
// where AddBlock put it under its CIDv1.
base::Result<ipfs::Block> contentNodeGetBlock(const base::Context& ctx, const std::string& cid) {
  return contentnode::IpfsService().GetBlock(ctx, cid);
}
// Drops the content node's block and keeps only success or failure, since AddBlock answers with
// the temporary store's block.
base::Result<void> contentNodeAddBlock(const base::Context& ctx, const std::vector<uint8_t>& data) {
  auto added = contentnode::IpfsService().AddBlock(ctx, data);
  if (!added) return std::unexpected(added.error());
  return base::ok();
}

constexpr std::string_view kNetworkWaitKey = "networkWait";

}  // namespace

base::Context withNetworkWait(const base::Context& ctx, NetworkWaitEntry enter) {
  return ctx.withValue(std::string(kNetworkWaitKey), std::move(enter));
}

base::Result<void> enterNetworkWait(const base::Context& ctx) {
  const auto* enter = ctx.valueAs<NetworkWaitEntry>(kNetworkWaitKey);
  // An absent entry and an empty std::function both mean "not counted"; calling an empty one would
  // throw.
  if (!enter || !*enter) return base::ok();
  return (*enter)(ctx);
}

// Takes its status from settledStorageStatus(ctx), while the other calls here use
// monitoring::GetStorageStatus(). The status is read once, so both branches and the final error
// text speak of the same value.
base::Result<ipfs::Block> GetBlock(const base::Context& ctx, const std::string& cid) {
  const std::string status = settledStorageStatus(ctx);
  // Tests only that the key is present. An uncounted read skips the held lookup and goes straight
  // to the content node's GetBlock.
  const bool counted = ctx.value(kNetworkWaitKey) != nullptr;
  if (status == monitoring::READY) {
    // A counted read takes its place only when the block is not held here.
    if (counted) {
      // The lookup's error is dropped: whatever the reason, a failure here means the block has to
      // be fetched, and only then is the entry asked.
      if (auto held = contentnode::IpfsService().GetHeldBlock(ctx, cid)) return held;
      if (auto entered = enterNetworkWait(ctx); !entered) return std::unexpected(entered.error());
    }
    auto block = contentNodeGetBlock(ctx, cid);
    // Only this text reaches the caller; the content node's own error is not attached as a cause.
    if (!block) return base::fail(base::sprintf("unable to get block for CID :%s in full connectivity", cid));
    return block;
  }
  if (status == monitoring::READY_LIMITED) {
    // There is no held lookup on this road, so a counted read calls its entry each time.
    if (auto entered = enterNetworkWait(ctx); !entered) return std::unexpected(entered.error());
    LimitedBlock fetched = LimitedConnectivityGetBlock(ctx, cid);
    if (fetched.error || !fetched.block) {
      base::Error text(base::sprintf("unable to get block for CID :%s in limited connectivity with statusCode %d", cid,
                                     fetched.status));
      // A fetch without a block but also without an error has no cause to attach, so the text with
      // the status code stands alone. Otherwise the cause is kept, and callers can still match it
      // with is().
      if (!fetched.error) return std::unexpected(text);
      return std::unexpected(base::Error::withCause(text.text(), *fetched.error));
    }
    return std::move(*fetched.block);
  }
  return base::fail(base::sprintf("block is nil for CID :%s in connectivity %s", cid, status));
}

base::Result<ipfs::Block> GetHeldBlock(const base::Context& ctx, const std::string& cid) {
  const std::string status = monitoring::GetStorageStatus();
  if (status != monitoring::READY) return base::fail(base::sprintf("block is nil for CID :%s in connectivity %s", cid, status));
  return contentnode::IpfsService().GetHeldBlock(ctx, cid);
}

base::Result<ipfs::Block> AddBlock(const base::Context& ctx, std::vector<uint8_t> data) {
  const std::string status = monitoring::GetStorageStatus();
  if (status == monitoring::READY) {
    // The content node comes first: if it refuses, the temporary store is not touched. It gets the
    // bytes by const reference, so they are still whole for the move below. If the temporary store
    // then fails, the block stays in the content node.
    if (auto added = contentNodeAddBlock(ctx, data); !added) return std::unexpected(added.error());
    return LocalBlockStore().AddBlock(ctx, std::move(data));
  }
  if (status == monitoring::READY_LIMITED) return LocalBlockStore().AddBlock(ctx, std::move(data));
  return std::unexpected(unknownStatus(status));
}

base::Result<void> AdaptiveMetaDataBlockPinning(const base::Context& ctx,
                                                const std::vector<tolmtypes::CidDesc>& chunkDags,
                                                const std::vector<tolmtypes::CidDesc>& fileDags, int64_t size,
                                                const std::vector<tolmtypes::CidDesc>& namespaceDags,
                                                const std::vector<tolmtypes::CidDesc>& workspaceDags) {
  const std::string status = monitoring::GetStorageStatus();
  if (status == monitoring::READY) {
    auto p = currentPlacement();
    // Fails before anything is placed; there is no fallback to the helper node while READY.
    if (!p) return std::unexpected(ErrPlacementUnavailable);
    return p->SelectPeersAndPinRemoteMetadataBlocks(ctx, chunkDags, fileDags, size, namespaceDags, workspaceDags);
  }
  if (status == monitoring::READY_LIMITED) {
    return LimitedConnectivityPinRemoteMetaDataBlocks(ctx, chunkDags, fileDags, size, namespaceDags, workspaceDags);
  }
  return std::unexpected(unknownStatus(status));
}

base::Result<void> AdaptiveMetaDataBlockPinningWithExistingPeers(
    const base::Context& ctx, const std::vector<tolmtypes::CidDesc>& chunkDags,
    const std::vector<tolmtypes::CidDesc>& fileDags, int64_t size,
    const std::vector<tolmtypes::CidDesc>& namespaceDags, const std::vector<tolmtypes::CidDesc>& workspaceDags,
    const tolmtypes::FinalPeersStruct& peers) {
  const std::string status = monitoring::GetStorageStatus();
  if (status == monitoring::READY) {
    auto p = currentPlacement();
    if (!p) return std::unexpected(ErrPlacementUnavailable);
    return p->PinRemoteMetaDataBlocks(ctx, chunkDags, fileDags, size, namespaceDags, workspaceDags, peers);
  }
  if (status == monitoring::READY_LIMITED) {
    // `peers` is not passed on, so this road does the same as the call without chosen peers.
    return LimitedConnectivityPinRemoteMetaDataBlocks(ctx, chunkDags, fileDags, size, namespaceDags, workspaceDags);
  }
  return std::unexpected(unknownStatus(status));
}

void installMetadataPlacement(std::shared_ptr<MetadataPlacementInterface> p) {
  std::lock_guard lock(placementMu);
  placement = std::move(p);
}

}  // namespace tolm::transfer
