// Work stealing: a worker whose queue ran dry asks the handler for work, which moves one job of
// the slowest worker (its longest queue, else its blocks in flight not proxied lately, else its
// current block) to the backlog, from which the idle worker sends it through its own peer.
#include <limits>

#include "src/p2p/storage/instruments.h"
#include "src/transfer/storage.h"
#include "src/transfer/upload_handler.h"

namespace tolm::transfer {
namespace {

using p2p::storage::CounterInc;

}  // namespace

base::Result<void> UploadHandler::prepareProxy(const UploadWorker& thief) {
  if (backlog_.size() > 0) return base::fail("there is already work to do in the backlog");
  JobRef job;
  {
    std::unique_lock lock(peersMutex_);
    std::shared_ptr<UploadWorker> victim;
    size_t longestQueue = 0, mostProxyable = 0;
    uint32_t fewestAcks = std::numeric_limits<uint32_t>::max();
    for (const auto& [_, w] : uploaders_) {
      if (w.get() == &thief) continue;
      size_t proxyable = 0;
      {
        std::lock_guard l(w->inflightJobsMux_);
        proxyable = w->inflight_.GetNumUnproxiedJobs();
      }
      bool hasCurrent = false;
      {
        std::lock_guard l(w->currentJobMux_);
        hasCurrent = w->currentJob_ && w->currentJob_->status.load() != JobDone;
      }
      const size_t qlen = w->jobQueue_.size();
      if (qlen > longestQueue) {
        longestQueue = qlen;
        victim = w;
      } else if (longestQueue == 0 && proxyable > mostProxyable) {
        mostProxyable = proxyable;
        victim = w;
      } else if (longestQueue == 0 && mostProxyable == 0 && hasCurrent && w->ackedJobs() < fewestAcks) {
        fewestAcks = w->ackedJobs();
        victim = w;
      }
    }
    if (!victim) return base::fail("no uploader is too slow");
    if (longestQueue > 0) {
      // A job that came back from a proxy a moment ago waits for its own peer: stolen again at
      // once, it would only go round through proxies.
      const PopStatus got = victim->jobQueue_.tryPopFirst(job, [](const JobRef& j) { return j && j->isProxyable(); });
      if (got == PopStatus::Empty) {
        CounterInc("uploader_count", {"uploader::work::prepareProxy", "", "fail proxifiable job gone"});
        return base::fail("there was a proxifiable job but it's gone now");
      }
      if (got != PopStatus::Item || !job) {
        CounterInc("uploader_count", {"uploader::work::prepareProxy", "", "fail longest queue closed or empty"});
        return base::fail("the longest queue is either closed or empty");
      }
      log().Debugf(ctx_, "assigning queued  job %s from %s queueto a better peer", job->shardCidDesc.Cid, victim->peerText());
      job->markProxied();
    } else {
      {
        std::lock_guard l(victim->inflightJobsMux_);
        job = victim->inflight_.GetFirstUnproxiedJob();
      }
      if (job && job->status.load() != JobDone) {
        log().Debugf(ctx_, "assigning inflight job %s from %s to a better peer", job->shardCidDesc.Cid, victim->peerText());
        job->markProxied();
      } else {
        job = nullptr;
        std::lock_guard l(victim->currentJobMux_);
        if (victim->currentJob_ && victim->currentJob_->isProxyable()) {
          job = victim->currentJob_;
          log().Debugf(ctx_, "assigning current job %s from %s to a better peer", job->shardCidDesc.Cid, victim->peerText());
          job->markProxied();
          victim->currentJob_ = nullptr;
        }
      }
      if (!job) {
        CounterInc("uploader_count", {"uploader::work::prepareProxy", "", "fail no inflight job to proxy"});
        return base::fail("no inflight job to proxy");
      }
    }
  }
  std::lock_guard s(statusMutex_);
  if (isAlive_) (void)backlog_.push(job, ctx_);
  return base::ok();
}

}  // namespace tolm::transfer
