// A failed worker's jobs moved to healthy peers picked from a random start (its queued jobs first,
// then those in flight), and the failing peer purged from the upload: fewer than MinPeers
// data-shard or metadata peers left is ErrNotEnoughPeers.
#include <algorithm>

#include "lib/base/format.h"
#include "lib/base/random.h"
#include "src/transfer/storage.h"
#include "src/transfer/upload_call_count.h"
#include "src/transfer/upload_handler.h"
#include "src/tolmtypes/task/task.h"

namespace tolm::transfer {
namespace {

using detail::countCall;

// Removes every entry equal to `id`.
void removeValue(std::vector<std::string>& list, const std::string& id) {
  list.erase(std::remove(list.begin(), list.end(), id), list.end());
}

}  // namespace

base::Result<void> UploadHandler::reassign(int64_t chunk, JobRef job) {
  auto failing = job->actual();
  const std::string failingPeer = failing ? failing->peerText() : std::string();
  log().Debugf(ctx_, "Purging peer %s for waitForShardsToUpload chunk #%d and reassigning its remaining jobs...", failingPeer,
               chunk);
  while (job) {
    if (ctx_.done()) {
      log().Errorf(ctx_, "context error probably cancelled task %s", *ctx_.err());
      return std::unexpected(*ctx_.err());
    }
    size_t n = 0;
    {
      std::shared_lock lock(iterablePeerIdsMutex_);
      n = iterablePeerIds_[job->blockType].size();
    }
    if (n == 0) {
      const std::string text = base::sprintf("not enough peer for waitForShardsToUpload chunk #%d for %s", chunk, job->blockType);
      log().Error(ctx_, text);
      return base::fail(text);
    }
    std::shared_ptr<UploadWorker> chosen;
    {
      std::unique_lock lock(peersMutex_);
      uint64_t e = base::randomBelow(uint64_t(1) << 62);
      log().Debugf(ctx_, "PeerUploader FAIL %d peers to loop over starting from index %d for waitForShardsToUpload chunk #%d", n,
                   e % n, chunk);
      for (size_t looked = 0; looked < n; ++looked, ++e) {
        std::string candidate;
        {
          std::shared_lock l(iterablePeerIdsMutex_);
          const auto& list = iterablePeerIds_[job->blockType];
          if (list.empty()) break;
          candidate = list[e % list.size()];
        }
        auto it = uploaders_.find(candidate);
        if (it != uploaders_.end() && candidate != failingPeer && it->second->healthy()) {
          chosen = it->second;
          log().Debugf(ctx_, "PeerUploader FAIL Found peer %s to reassign to", candidate);
          break;
        }
        log().Debugf(ctx_, "PeerUploader FAIL Index %d is not good, moving on (%d left to check) for waitForShardsToUpload chunk #%d",
                     e % n, n - looked - 1, chunk);
      }
    }
    if (!chosen) {
      log().Errorf(ctx_,
                   "PeerUploader FAIL No appropriate peer found (reassignedUploader is %s, reassignedUploaderPeerId is %s) for waitForShardsToUpload chunk #%d",
                   "nil", "", chunk);
      return base::fail("could not find an appropriate peer to reassign to");
    }
    if (numberDataPeers() < MinPeers) {
      log().Errorf(ctx_, "PeerUploader FAIL Too few peers left for waitForShardsToUpload chunk #%d", chunk);
      return std::unexpected(task::ErrNotEnoughPeers);
    }
    if (!chosen->assignUploadJob(job, ctx_)) {
      log().Debugf(ctx_, "Chosen peer %s is not healthy for waitForShardsToUpload chunk #%d", chosen->peerText(), chunk);
      continue;
    }
    // The next job to move from the failing worker: queued first, then in flight.
    job = nullptr;
    if (!failing) break;
    JobRef next;
    const PopStatus got = failing->jobQueue_.tryPop(next);
    if (got == PopStatus::Closed) {
      log().Debugf(ctx_, "Queue already closed: uploader already purged for waitForShardsToUpload chunk #%d", chunk);
      return base::ok();
    }
    if (got == PopStatus::Item) {
      job = next;
      continue;
    }
    std::lock_guard lock(failing->inflightJobsMux_);
    if (auto e = failing->inflight_.Pop()) job = e->job;
  }
  log().Debugf(ctx_, "No more jobs to assign. Break loop for waitForShardsToUpload chunk #%d", chunk);
  log().Debugf(ctx_, "Finished reassigning purged peer %s's jobs for waitForShardsToUpload chunk #%d", failingPeer, chunk);
  if (failingPeer.empty()) return base::ok();
  if (auto p = purgeSelectedPeer(failingPeer, true); !p) {
    log().Errorf(ctx_, "PeerUploader FAIL too few peers left purgeSelectedPeer()... for waitForShardsToUpload chunk #%d", chunk);
    return p;
  }
  log().Debugf(ctx_, "Failing peer %s purged from upload process for waitForShardsToUpload chunk #%d", failingPeer, chunk);
  return base::ok();
}

base::Result<void> UploadHandler::purgeSelectedPeer(const std::string& peer, bool checkMinimum) {
  countCall("storage.purgeSelectedPeer", false);
  forgetSharedSelection();  // the uploads that start next select without it
  size_t dataLeft = 0, metadataLeft = 0;
  std::shared_ptr<UploadWorker> purged;
  {
    std::unique_lock lock(peersMutex_);
    auto it = uploaders_.find(peer);
    if (it != uploaders_.end()) {
      it->second->close();
      purged = it->second;
      retired_.push_back(it->second);
      uploaders_.erase(it);
    } else {
      log().Error(ctx_, "peer doesn't exist in handler.uploaders this should not happen");
    }
    peers_->Metadata.erase(peer);
    peers_->DataShards.erase(peer);
    peers_->ParityShards.erase(peer);
    std::unique_lock l(iterablePeerIdsMutex_);
    for (auto& [_, list] : iterablePeerIds_) removeValue(list, peer);
    dataLeft = iterablePeerIds_[std::string(CategoryDataShards)].size();
    metadataLeft = iterablePeerIds_[std::string(CategoryMetadata)].size();
  }
  // Jobs handed to the worker after its jobs were moved away (hand-outs run outside the lock)
  // would wait in its closed queue for ever: they go back to their chunks as failed, and the
  // chunks' waits move them to healthy peers. Never sent from here, they purge nobody else.
  if (purged) {
    JobRef left;
    while (purged->jobQueue_.tryPop(left) == PopStatus::Item) {
      if (!left || left->status.load() == JobDone) continue;
      left->setActual(nullptr);
      left->report(JobFailed, ctx_);
    }
  }
  log().Debugf(ctx_, "Uploader purging peer %s remaining %d", peer, dataLeft);
  if (checkMinimum && (dataLeft < MinPeers || metadataLeft < MinPeers)) {
    log().Error(ctx_, "purgeSelectedPeer not enough peers");
    return std::unexpected(task::ErrNotEnoughPeers);
  }
  countCall("storage.purgeSelectedPeer", true);
  return base::ok();
}

}  // namespace tolm::transfer
