// Metadata block placement: which peer receives which block, and the push of metadata blocks
// to the metadata peers by "PutBlock".
//
//  - The toolkit: the metadata list repeated once per metadata peer
//    (BuildCidDescListFromReplicationPolicy), an empty assignment, and the dealing of shards
//    (each chunk's data shards over the shuffled data-shard peers, its parity shards over the
//    shuffled parity-shard peers, round-robin) and of the repeated metadata list (round r to the
//    r-th metadata peer, so every metadata peer receives every block once).
//  - The metadata push: push every metadata peer's blocks and succeed as soon as max(n/2, 4) of
//    the n peers hold them all (pushes still running go on in the background), or, once every
//    push has ended, when at least 4 do. Each peer's push runs under a context of its own, with
//    its own deadline (kMetadataPushTimeout), never the caller's: the caller may be gone before
//    the pushes that follow an early success end. The blocks' files are removed from the outgoing-block
//    directory once every push that reads them has ended (after an early success, by the last
//    background push).
//  - The retrying push (only while `LegacyPinning` is on): push every assigned block, drop the
//    peers that failed, deal their blocks to the remaining peers and go again while at least 4
//    metadata and 4 parity-shard peers remain.
//
// No state is kept between calls; the peer set passed to the retrying push is edited (failed
// peers removed). Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/p2p/placement/remote.h"
#include "src/p2p/storage/records.h"

namespace tolm::p2p::placement {

using storage::FinalPeersStruct;

inline constexpr std::string_view kDataShards = "dataShards";
inline constexpr std::string_view kParityShards = "parityShards";
inline constexpr std::string_view kMetadata = "metadata";
inline constexpr size_t kMinDAGReplication = 4;

// Peer id text to kind to blocks.
using Assignment = std::map<std::string, std::map<std::string, std::vector<CidDesc>>>;
// Chunk index to its shards, data shards first.
using ShardsByChunk = std::map<int64_t, std::vector<CidDesc>>;
// Peer id to kind to the error of pushing that kind (none on success).
using PushResults = std::map<std::string, std::map<std::string, std::optional<base::Error>>>;

// The longest one peer's push of the metadata push may take (its blocks are DAG nodes of a few
// KiB to a few MiB, one "PutBlock" each).
inline constexpr std::chrono::seconds kMetadataPushTimeout{120};

// Pushes of the optimistic push still running after it returned (tests wait for none).
size_t backgroundPushesRunning();
// Cancels the pushes of the metadata push, refuses new ones and waits for every one to end (at the
// process's shutdown).
void shutDownMetadataPushes();

// Off from the start; when on, the metadata push is the retrying push.
extern std::atomic<bool> LegacyPinning;

inline const base::Error ErrNoPeers = base::Error::sentinel("peers is empty in assignCidDescListToPeers");
inline const base::Error ErrNotEnoughMetadataPeers =
    base::Error::sentinel("not enough successful peers for metadata dissemination");
inline const base::Error ErrOutOfPeers =
    base::Error::sentinel("not enough peers to upload blocks after peer upload failure, check agent logs");

std::vector<CidDesc> BuildCidDescListFromReplicationPolicy(std::vector<CidDesc> list1, std::vector<CidDesc> list2,
                                                           std::vector<CidDesc> list3, std::vector<CidDesc> list4, size_t n);
Assignment BuildEmptyPeerAssignedShards(const FinalPeersStruct& peers);
base::Result<void> AssignCidsToSetsOfPeers(const ShardsByChunk& shards, const std::vector<CidDesc>& metadata,
                                           const FinalPeersStruct& peers, Assignment& assignment);
void LogPeersAndTheirAssignedBlocks(const Assignment& assignment);

// Progress of an upload of few chunks, for the retrying push (callers here pass none).
struct LowChunkProgress {
  std::mutex mu;
  double CurrentProgress = 0;  // guarded by mu
  int64_t NumChunks = 1;
};
using ProgressQueue = std::function<void(const std::map<std::string, int>&)>;

double getIncrementalFraction(size_t peersThisRound, size_t peersLastRound, const LowChunkProgress& record, double lastShare);

struct PlacementOptions {
  StorageServiceInterface* service = nullptr;  // null: RemoteStorageService()
  std::function<std::string()> blockDir;       // null: the live outgoing-block directory
  // Selection for SelectPeersAndPinRemoteMetadataBlocks; null: the live selection.
  std::function<base::Result<FinalPeersStruct>(const base::Context&, int64_t size, bool skipAdjustment)> selectPeers;
};

class MetadataPlacement {
 public:
  explicit MetadataPlacement(PlacementOptions options = {});

  // Selects peers for an object of `size` bytes (no size adjustment) and places the blocks on its
  // metadata peers; a failed selection is returned as it is.
  base::Result<void> SelectPeersAndPinRemoteMetadataBlocks(const base::Context& ctx, const std::vector<CidDesc>& list1,
                                                           const std::vector<CidDesc>& list2, int64_t size,
                                                           const std::vector<CidDesc>& list3,
                                                           const std::vector<CidDesc>& list4) const;
  // Places the blocks on the metadata peers of `peers` (which is not changed).
  base::Result<void> PinRemoteMetaDataBlocks(const base::Context& ctx, const std::vector<CidDesc>& list1,
                                             const std::vector<CidDesc>& list2, int64_t size,
                                             const std::vector<CidDesc>& list3, const std::vector<CidDesc>& list4,
                                             const FinalPeersStruct& peers) const;
  // The same with a peer set that may be absent (ErrNotEnoughPeers) and may be edited.
  base::Result<void> PinRemoteMetaDataBlocks(const base::Context& ctx, const std::vector<CidDesc>& list1,
                                             const std::vector<CidDesc>& list2, int64_t size,
                                             const std::vector<CidDesc>& list3, const std::vector<CidDesc>& list4,
                                             FinalPeersStruct* peers) const;
  base::Result<void> PinMetaDataBlocksListToPeers(const base::Context& ctx, const std::vector<CidDesc>& list,
                                                  FinalPeersStruct& peers) const;
  // `afterAllPushes` runs once every push has ended (on the thread of the last one, or before the
  // return when none outlives it).
  base::Result<void> optimisticPinMetaBlocksToRemotePeers(const base::Context& ctx, const Assignment& assignment,
                                                          size_t n, std::function<void()> afterAllPushes = {}) const;
  base::Result<void> TryToPinBlocksToRemotePeers(const base::Context& ctx, const ProgressQueue* queue, Assignment& assignment,
                                                 FinalPeersStruct& peers, LowChunkProgress* record) const;
  PushResults pinBlocksToRemotePeers(const base::Context& ctx, const ProgressQueue* queue, const Assignment& assignment,
                                     LowChunkProgress* record, double share) const;
  // Removes the file of every shard of the assignment from the outgoing-block directory.
  void deleteCompletedCIDs(const Assignment& assignment) const;

 private:
  StorageServiceInterface& service() const;
  std::string blockDir() const;
  PlacementOptions opts_;
};

}  // namespace tolm::p2p::placement
