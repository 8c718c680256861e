/*
 * Deals blocks to peers and pushes them in one of two modes. The metadata entry points lead to
 * PinMetaDataBlocksListToPeers, which deals out a list already repeated once per metadata peer and
 * then picks the mode by LegacyPinning. The default mode spawns one push per peer into a
 * process-wide set of workers and may return while some still run; a tally shared by caller and
 * pushes decides when the block files go. The other mode blocks, running rounds of threads and
 * moving the blocks of failed peers to the rest.
 */
#include "src/p2p/placement/placement.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/base/workers.h"
#include "src/misc/logger.h"
#include "src/p2p/log.h"
#include "src/p2p/selection/selection.h"
#include "src/p2p/service.h"
#include "src/utils/slices.h"

namespace tolm::p2p::placement {

std::atomic<bool> LegacyPinning{false};

namespace {

// Raised before a push is spawned and lowered as the push's last step, after its hold on the tally
// is gone. A reader that sees zero therefore knows that the file clean-up has run too.
std::atomic<size_t> pushesRunning{0};

// The pushes of the metadata push: they outlive an early success, so they run under the set's own
// context, not the caller's, until shutDownMetadataPushes.
base::Workers& backgroundPushes() {
  // The set is allocated once and not deleted, so static destruction at exit cannot pull it from
  // under a push that is still running.
  static auto* w = new base::Workers();
  return *w;
}

// One push's context: the set's, with the push's own deadline and the caller's trace id.
base::Context pushContext(const base::Context& caller) {
  // Only the trace id comes from the caller, so its cancellation does not reach the push. The
  // deadline is added later, by the CancelScope inside the push, so it starts counting when the
  // push does.
  return misc::withTraceIdOf(backgroundPushes().context(), caller);
}

// The map is sorted, so the keys come out in order of id text. The dealing of metadata relies on
// this order to name its r-th peer.
std::vector<std::string> keysOf(const std::map<std::string, storage::StorageRequestResponse>& m) {
  std::vector<std::string> out;
  for (const auto& [k, _] : m) out.push_back(k);
  return out;
}

std::string cidsText(const std::vector<CidDesc>& list) {
  std::vector<std::string> cids;
  for (const auto& d : list) cids.push_back(d.Cid);
  return base::sprintf("%v", cids);
}

}  // namespace

size_t backgroundPushesRunning() { return pushesRunning.load(); }

void shutDownMetadataPushes() {
  // Cancelling comes first: it ends the contexts the pushes run under, so the join need not wait
  // out their full timeouts.
  backgroundPushes().cancel();
  backgroundPushes().join();
}

std::vector<CidDesc> BuildCidDescListFromReplicationPolicy(std::vector<CidDesc> list1, std::vector<CidDesc> list2,
                                                           std::vector<CidDesc> list3, std::vector<CidDesc> list4, size_t n) {
  std::vector<CidDesc> out;
  out.reserve(n * (list1.size() + list2.size() + list3.size() + list4.size()));
  for (size_t round = 0; round < n; round++) {
    for (auto* list : {&list1, &list2, &list3, &list4}) {
      // One round appends the four lists in turn, then moves the last block of each to its front.
      // With list1 = [A, B] and n = 4 the result is A B, B A, A B, B A, so neighbouring peers
      // start with different blocks. The lists are taken by value because they are rotated in
      // place.
      out.insert(out.end(), list->begin(), list->end());
      // An empty list has no rbegin() + 1, hence the check.
      if (!list->empty()) std::rotate(list->rbegin(), list->rbegin() + 1, list->rend());
    }
  }
  return out;
}

Assignment BuildEmptyPeerAssignedShards(const FinalPeersStruct& peers) {
  Assignment out;
  // A peer in both shard sets is added twice without harm, since operator[] keeps what is there. A
  // peer found only in the metadata set gets no entry here; AssignCidsToSetsOfPeers creates it
  // when it deals the peer a block.
  auto add = [&](const std::string& id) {
    auto& kinds = out[id];
    for (auto kind : {kDataShards, kParityShards, kMetadata}) kinds[std::string(kind)];
  };
  for (const auto& [id, _] : peers.DataShards) add(id);
  for (const auto& [id, _] : peers.ParityShards) add(id);
  return out;
}

base::Result<void> AssignCidsToSetsOfPeers(const ShardsByChunk& shards, const std::vector<CidDesc>& metadata,
                                           const FinalPeersStruct& peers, Assignment& assignment) {
  const auto dataPeers = keysOf(peers.DataShards);
  const auto parityPeers = keysOf(peers.ParityShards);
  const auto metadataPeers = keysOf(peers.Metadata);
  for (const auto& [chunk, list] : shards) {
    // The first half counts as data and the rest as parity, so the caller must order the list that
    // way; with an odd length parity gets the extra shard. For 8 shards, 0 to 3 go to data peers
    // and 4 to 7 to parity peers.
    const size_t half = list.size() / 2;
    // Each chunk gets its own shuffle, so the peer that takes the first shard differs from chunk
    // to chunk. When a chunk has more shards than there are peers, the modulo below wraps round.
    const auto data = utils::ShuffleStringSlice(dataPeers);
    const auto parity = utils::ShuffleStringSlice(parityPeers);
    // An error here or further down leaves the shards already dealt in the assignment, so a caller
    // must not push it after a failure.
    if (data.empty()) return std::unexpected(ErrNoPeers);
    for (size_t i = 0; i < half; i++) assignment[data[i % data.size()]][std::string(kDataShards)].push_back(list[i]);
    if (parity.empty()) return std::unexpected(ErrNoPeers);
    for (size_t i = half; i < list.size(); i++) {
      assignment[parity[(i - half) % parity.size()]][std::string(kParityShards)].push_back(list[i]);
    }
  }
  if (metadataPeers.empty()) return std::unexpected(ErrNoPeers);
  // The list holds one round of blocks per metadata peer: round r goes to the r-th peer, so
  // that every peer receives every block once.
  const size_t round = (metadata.size() + metadataPeers.size() - 1) / metadataPeers.size();
  // The round length is rounded up, which keeps i / round below the number of peers: 8 entries for
  // 4 peers give rounds of 2, and entry 5 goes to peer 2. For 1 entry and 4 peers the length is 1.
  // An empty list gives length 0, but then the loop does not run and nothing is divided by it.
  for (size_t i = 0; i < metadata.size(); i++) {
    assignment[metadataPeers[i / round]][std::string(kMetadata)].push_back(metadata[i]);
  }
  return base::ok();
}

void LogPeersAndTheirAssignedBlocks(const Assignment& assignment) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : assignment) keys.push_back(k);
  log().debug("peersAndTheirAssignedBlocks keys: ", keys);
}

// Gives the progress one finished peer adds. The first round spreads 98 over the chunks and peers:
// 2 chunks and 7 peers give 98 / 2 / 7 = 7. A later round keeps the previous round's total: 7
// peers at 7 become 5 peers at 49 / 5 = 9.8.
double getIncrementalFraction(size_t peersThisRound, size_t peersLastRound, const LowChunkProgress& record, double lastShare) {
  if (peersThisRound == 0) return 0;
  if (peersLastRound == 0 || lastShare == 0) {
    return 98.0 / double(std::max<int64_t>(record.NumChunks, 1)) / double(peersThisRound);
  }
  return double(peersLastRound) * lastShare / double(peersThisRound);
}

MetadataPlacement::MetadataPlacement(PlacementOptions o) : opts_(std::move(o)) {
  // The defaults are filled in once, so the other methods call both functions without a null
  // check. The lambda asks for the directory on each call instead of fixing it at construction.
  if (!opts_.blockDir) opts_.blockDir = [] { return TmpBlockStorageDir(); };
  if (!opts_.selectPeers) opts_.selectPeers = selection::SelectPeers;
}

StorageServiceInterface& MetadataPlacement::service() const {
  return opts_.service ? *opts_.service : RemoteStorageService();
}
std::string MetadataPlacement::blockDir() const { return opts_.blockDir(); }

base::Result<void> MetadataPlacement::SelectPeersAndPinRemoteMetadataBlocks(const base::Context& ctx,
                                                                            const std::vector<CidDesc>& list1,
                                                                            const std::vector<CidDesc>& list2, int64_t size,
                                                                            const std::vector<CidDesc>& list3,
                                                                            const std::vector<CidDesc>& list4) const {
  auto peers = opts_.selectPeers(ctx, size, true);
  if (!peers) return std::unexpected(peers.error());
  return PinRemoteMetaDataBlocks(ctx, list1, list2, size, list3, list4, &*peers);
}

base::Result<void> MetadataPlacement::PinRemoteMetaDataBlocks(const base::Context& ctx, const std::vector<CidDesc>& list1,
                                                              const std::vector<CidDesc>& list2, int64_t size,
                                                              const std::vector<CidDesc>& list3,
                                                              const std::vector<CidDesc>& list4,
                                                              const FinalPeersStruct& peers) const {
  // The retrying push erases failed peers from the set it is given, so it works on a copy here.
  FinalPeersStruct copy = peers.DeepCopy();
  return PinRemoteMetaDataBlocks(ctx, list1, list2, size, list3, list4, &copy);
}

base::Result<void> MetadataPlacement::PinRemoteMetaDataBlocks(const base::Context& ctx, const std::vector<CidDesc>& list1,
                                                              const std::vector<CidDesc>& list2, int64_t,
                                                              const std::vector<CidDesc>& list3,
                                                              const std::vector<CidDesc>& list4,
                                                              FinalPeersStruct* peers) const {
  if (!peers) {
    log().errorf("%s error occured validating the peers", selection::ErrNotEnoughPeers);
    return std::unexpected(selection::ErrNotEnoughPeers);
  }
  // A short set is only logged and the push goes on. With 3 metadata peers the blocks are still
  // sent, and the missing fourth success turns into an error at the end of the push.
  if (peers->DataShards.size() < selection::kMinTolmPeers || peers->Metadata.size() < selection::kMinMetadataPeers) {
    log().errorf("%s error occured validating the peers", selection::ErrNotEnoughPeers);
  }
  // The number of repeats must equal the number of metadata peers, because the dealing cuts the
  // list into that many rounds.
  const size_t n = peers->Metadata.size();
  auto list = BuildCidDescListFromReplicationPolicy(list1, list2, list3, list4, n);
  return PinMetaDataBlocksListToPeers(ctx, list, *peers);
}

base::Result<void> MetadataPlacement::PinMetaDataBlocksListToPeers(const base::Context& ctx, const std::vector<CidDesc>& list,
                                                                   FinalPeersStruct& peers) const {
  Assignment assignment = BuildEmptyPeerAssignedShards(peers);
  if (auto a = AssignCidsToSetsOfPeers({}, list, peers, assignment); !a) {
    log().error("AssignCidsToSetsOfPeers ", a.error());
    return a;
  }
  LogPeersAndTheirAssignedBlocks(assignment);
  // Directory and list are captured by value, since this may run on a push's thread after the
  // caller's arguments are gone. File names are appended directly to the directory, which must
  // therefore end in a separator.
  auto removeFiles = [dir = blockDir(), list] {
    for (const auto& d : list) {
      std::error_code ec;
      const std::string path = dir + d.Cid;
      // The list names each block once per metadata peer, so later passes find the file already
      // gone. remove() then returns false without an error, which counts as deleted.
      if (std::filesystem::remove(path, ec) || !ec) {
        log().debugf("Block %s deleted from local storage cache", path);
      } else {
        log().errorf("Error removing Block %s from local storage %v", path, ec.message());
      }
    }
  };
  if (LegacyPinning.load()) {
    // This call returns only after its threads have been joined, so the files can be removed at
    // once, whatever the outcome.
    auto result = TryToPinBlocksToRemotePeers(ctx, nullptr, assignment, peers, nullptr);
    removeFiles();
    return result;
  }
  // The pushes that go on after an early success still read the files.
  return optimisticPinMetaBlocksToRemotePeers(ctx, assignment, peers.Metadata.size(), std::move(removeFiles));
}

base::Result<void> MetadataPlacement::optimisticPinMetaBlocksToRemotePeers(const base::Context& ctx,
                                                                          const Assignment& assignment, size_t n,
                                                                          std::function<void()> afterAllPushes) const {
  // For 6 peers the target is max(3, 4) = 4, for 10 it is 5. With 3 peers the target of 4 is out
  // of reach, so the wait below ends only when no push is left running.
  const size_t target = std::max<size_t>(n / 2, kMinDAGReplication);
  struct Tally {
    std::mutex mu;
    std::condition_variable cv;
    size_t successes = 0;  // guarded by mu
    size_t running = 0;    // guarded by mu
    // Runs once, when the caller and every push have let go.
    std::atomic<size_t> holders{1};
    std::function<void()> afterAll;
    // fetch_sub returns the value before the decrement, so exactly one holder sees 1 and runs the
    // callback. The caller's own hold keeps the count above zero while pushes are still being
    // spawned.
    void leave() {
      if (holders.fetch_sub(1) == 1 && afterAll) afterAll();
    }
  };
  auto tally = std::make_shared<Tally>();
  tally->afterAll = std::move(afterAllPushes);
  // The caller's hold ends when this function returns.
  struct Leave {
    Tally* t;
    ~Leave() { t->leave(); }
  } callerHold{tally.get()};
  // Pushes keep this raw pointer after the function has returned, so a service given in the
  // options must outlive them.
  StorageServiceInterface* svc = &service();
  for (const auto& [id, kinds] : assignment) {
    auto it = kinds.find(std::string(kMetadata));
    if (it == kinds.end() || it->second.empty()) continue;
    auto peer = mf::PeerId::parse(id);
    if (!peer) {
      log().error(peer.error());
      continue;
    }
    {
      std::lock_guard lock(tally->mu);
      tally->running++;
    }
    // Both counts rise before the spawn. Raised afterwards, a fast push could lower them first,
    // and the clean-up could run while another push still reads the files.
    pushesRunning++;
    tally->holders++;
    // The caller may go before the push ends (a REST request's context ends with its answer): the
    // push has a context and a deadline of its own.
    const bool started = backgroundPushes().spawn([tally, svc, parent = pushContext(ctx), list = it->second,
                                                   peer = *peer](const base::Context&) {
      base::CancelScope bounded(parent, kMetadataPushTimeout);
      auto [index, error] = svc->AskToInlinePin(bounded.ctx, list, peer);
      {
        std::lock_guard lock(tally->mu);
        if (error) {
          log().infof("Error when uploading to peer %s, block id %d :%s", peer.toBase58(), index, *error);
        } else {
          tally->successes++;
        }
        tally->running--;
        tally->cv.notify_all();
      }
      // The hold is dropped outside the lock, as the callback deletes files, and before the global
      // count falls, so that zero there means the clean-up is done.
      tally->leave();
      pushesRunning--;
    });
    if (!started) {
      // A refused spawn, as after shutDownMetadataPushes, takes back its three counts; otherwise
      // the wait below could block for good on a push that does not exist.
      tally->leave();
      pushesRunning--;
      std::lock_guard lock(tally->mu);
      tally->running--;
    }
  }
  // This lock is declared after callerHold and so is released first: a clean-up run by the caller
  // does not hold the tally's mutex.
  std::unique_lock lock(tally->mu);
  tally->cv.wait(lock, [&] { return tally->successes >= target || tally->running == 0; });
  if (tally->successes >= target) {
    log().infof("Optimistic DAG dissemination OK (successChan case) nbSuccess=%d", tally->successes);
    return base::ok();
  }
  // All pushes have ended below the target. With 12 peers the target is 6, but 5 successes still
  // pass here; fewer than 4 do not.
  if (tally->successes < kMinDAGReplication) {
    log().errorf("Not enough successful peers for metadata dissemination need at least MinDAGReplication=%d", kMinDAGReplication);
    return std::unexpected(ErrNotEnoughMetadataPeers);
  }
  log().infof("Optimistic DAG dissemination OK (allChan case) nbSuccess=%d", tally->successes);
  return base::ok();
}

PushResults MetadataPlacement::pinBlocksToRemotePeers(const base::Context& ctx, const ProgressQueue* queue,
                                                      const Assignment& assignment, LowChunkProgress* record,
                                                      double share) const {
  PushResults results;
  std::mutex resultsMu;
  StorageServiceInterface& svc = service();
  {
    std::vector<std::jthread> peers;
    for (const auto& [id, kinds] : assignment) {
      {
        std::lock_guard lock(resultsMu);
        // The entry is made even for a peer with no blocks, so it appears in the results without
        // an error and counts as succeeded.
        results[id];
      }
      peers.emplace_back([&, id = id, kinds = kinds] {
        auto peer = mf::PeerId::parse(id);
        bool failed = false;
        {
          // The jthreads join at the end of this scope, so `failed` is settled before it is read
          // below without the lock.
          std::vector<std::jthread> pushes;
          for (const auto& [kind, list] : kinds) {
            if (list.empty()) continue;
            pushes.emplace_back([&, kind = kind, list = list] {
              std::optional<base::Error> error;
              int index = 0;
              if (!peer) {
                error = peer.error();
              } else {
                std::tie(index, error) = svc.AskToInlinePin(ctx, list, *peer);
              }
              std::lock_guard lock(resultsMu);
              results[id][kind] = error;
              if (error) {
                log().infof("Error when uploading to peer %s, block id %d :%s", id, index, *error);
                failed = true;
              }
            });
          }
        }
        if (failed) return;
        log().debugf("%s - %s ", id, "completed");
        if (record && queue) {
          int progress = 0;
          {
            std::lock_guard lock(record->mu);
            // The sum is capped at 98. The lock is released before the queue is called, so reports
            // from two peers may arrive out of order.
            record->CurrentProgress = std::min(record->CurrentProgress + share, 98.0);
            progress = int(record->CurrentProgress);
          }
          (*queue)({{"completed", progress}});
        }
      });
    }
  }
  return results;
}

base::Result<void> MetadataPlacement::TryToPinBlocksToRemotePeers(const base::Context& ctx, const ProgressQueue* queue,
                                                                  Assignment& assignment, FinalPeersStruct& peers,
                                                                  LowChunkProgress* record) const {
  bool success = false;
  size_t lastPeers = 0;
  double lastShare = 0;
  // Each pass either finishes, gives up or removes at least one peer, so the loop ends. If one of
  // the three sets is empty from the start, nothing is pushed and the result is ErrOutOfPeers.
  while (!peers.Metadata.empty() && !peers.DataShards.empty() && !peers.ParityShards.empty()) {
    double share = 0;
    if (record) {
      share = getIncrementalFraction(assignment.size(), lastPeers, *record, lastShare);
      lastPeers = assignment.size();
      lastShare = share;
    }
    auto results = pinBlocksToRemotePeers(ctx, queue, assignment, record, share);
    std::vector<std::string> failedPeers;
    for (const auto& [id, kinds] : results) {
      for (const auto& [_, e] : kinds) {
        if (e) {
          failedPeers.push_back(id);
          break;
        }
      }
    }
    if (failedPeers.empty()) {
      success = true;
      break;
    }
    log().infof("Failed peers: %v", failedPeers);
    ShardsByChunk groups;
    std::vector<CidDesc> metadata;
    int64_t group = 0;
    for (const auto& id : failedPeers) {
      log().infof("%s", id);
      peers.Metadata.erase(id);
      peers.DataShards.erase(id);
      peers.ParityShards.erase(id);
      auto& kinds = assignment[id];
      // The failed peer's shards become one group, data before parity, because the dealing splits
      // a group at its middle. One data and one parity shard thus return to their own kinds.
      auto& g = groups[group++];
      g = kinds[std::string(kDataShards)];
      const auto& parity = kinds[std::string(kParityShards)];
      g.insert(g.end(), parity.begin(), parity.end());
      const auto& meta = kinds[std::string(kMetadata)];
      metadata.insert(metadata.end(), meta.begin(), meta.end());
      // The lists must be copied out above before this, as `kinds` refers into the erased entry.
      assignment.erase(id);
    }
    log().infof("DataShards peers after removing failing peer: %v", keysOf(peers.DataShards));
    log().infof("ParityShards peers after removing failing peer: %v", keysOf(peers.ParityShards));
    log().infof("Metadata peers after removing failing peer: %v", keysOf(peers.Metadata));
    // On giving up here the failed peers' blocks are in no assignment any more, so
    // deleteCompletedCIDs leaves their shard files in place.
    if (peers.Metadata.size() < selection::kMinMetadataPeers || peers.DataShards.size() < selection::kMinUserPeers ||
        peers.ParityShards.size() < selection::kMinTolmPeers) {
      break;
    }
    std::string shardsText;
    for (const auto& [g, list] : groups) shardsText += base::sprintf("%d:%s ", g, cidsText(list));
    log().debugf("Shards to reassign: %s", shardsText);
    log().debugf("Metadata to reassign: %s", cidsText(metadata));
    if (auto a = AssignCidsToSetsOfPeers(groups, metadata, peers, assignment); !a) {
      log().error(a.error());
      return a;
    }
    LogPeersAndTheirAssignedBlocks(assignment);
  }
  // Reached on success and on giving up alike, but not when the dealing itself fails.
  deleteCompletedCIDs(assignment);
  if (success) return base::ok();
  return std::unexpected(ErrOutOfPeers);
}

void MetadataPlacement::deleteCompletedCIDs(const Assignment& assignment) const {
  const std::string dir = blockDir();
  for (const auto& [_, kinds] : assignment) {
    for (const auto& [__, list] : kinds) {
      for (const auto& d : list) {
        // Other types are left alone: PinMetaDataBlocksListToPeers removes the files of metadata
        // blocks itself.
        if (d.Type != "Shard") continue;
        std::error_code ec;
        if (!std::filesystem::remove(dir + d.Cid, ec) && ec) {
          log().errorf("Can't remove block %s from tmp blockstorage", dir + d.Cid);
        }
      }
    }
  }
}

}  // namespace tolm::p2p::placement
