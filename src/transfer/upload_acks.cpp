// Acknowledgements and what they place: a worker's reader matches each acknowledgement with the
// oldest block in flight of its content id (older ones fail) and feeds the peer's speed; a
// chunk's wait turns the jobs reported back into placed blocks, sends again a shard that is only
// in transit, hands failed jobs to the failover and empties the shards' files once the chunk is
// placed whole.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "lib/base/format.h"
#include "lib/base/random.h"
#include "src/p2p/upload/stream.h"
#include "src/transfer/storage.h"
#include "src/transfer/upload_handler.h"
#include "src/tolmtypes/task/task.h"

namespace tolm::transfer {
namespace {

using Steady = std::chrono::steady_clock;

}  // namespace

// ---- the worker's acknowledgement reader ----

void UploadWorker::getUploadAck() {
  p2p::upload::BufferedReader reader(*stream_);
  const std::string dir = tmpBlockStorageDir();
  for (;;) {
    auto ack = p2p::upload::readAck(ctx_, reader);
    if (!ack) {
      // Once the worker's context has ended or the worker has closed (and so reset) its own
      // stream, its upload is over and the reader was told to stop: no read failed, so that end
      // is not an error.
      if (ctx_.err() || !healthy()) log().Debugf(ctx_, "Error while reading from the stream %s ", ack.error());
      else log().Errorf(ctx_, "Error while reading from the stream %s ", ack.error());
      break;
    }
    std::vector<InflightJobQueue::Entry> older;
    std::optional<InflightJobQueue::Entry> found;
    bool empty = false;
    {
      std::lock_guard lock(inflightJobsMux_);
      empty = inflight_.IsEmpty();
      found = inflight_.PopMatching(ack->cid, older);
    }
    if (!found) {
      if (empty) {
        log().Errorf(ctx_, "Uploader, feedback received for an empty queue");
      } else {
        log().Errorf(ctx_, "Uploader, feedback received for CID %s which is not in flight", ack->cid);
      }
      continue;
    }
    // Blocks sent before the acknowledged one will never be answered on this stream.
    for (auto& e : older) {
      inflightJobs_.fetch_sub(1);
      giveSlot();
      if (e.job->status.load() != JobDone) e.job->report(JobFailed, handler_.context());
    }
    const auto took = Steady::now() - found->sentAt;
    totalUploadDurationNs_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
    totalUploadedData_.fetch_add(uint64_t(std::max<int64_t>(found->size, 0)));
    inflightJobs_.fetch_sub(1);
    ackedJobs_.fetch_add(1);
    const int64_t ms = totalUploadDurationNs_.load() / 1'000'000;
    if (ms == 0) {
      log().Errorf(ctx_, "uploader.totalUpladDuration is nil uploadDuration=%v", std::chrono::duration<double>(took).count());
      avgUploadSpeed_.store(std::numeric_limits<uint64_t>::max());
    } else {
      avgUploadSpeed_.store(totalUploadedData_.load() * 8000 / uint64_t(ms));
    }
    log().Debugf(ctx_, "Avg speed for peer %s is %d bps", peerText_, avgUploadSpeed_.load());
    log().Debugf(ctx_, "got feedback from peer %s on CID %s Res=%v (%d objects in flight)", peerText_, ack->cid,
                 ack->accepted ? 1 : 0, inflightJobs_.load());
    // Where the block now is; the chunk's wait decides whether that places it (and only then
    // empties a shard's file, which must stay whole while the shard may have to go elsewhere).
    if (ack->accepted) {
      if (found->pin) {
        found->job->notePinned(peerText_);
      } else {
        found->job->noteProxied();
      }
    }
    giveSlot();
    found->job->report(ack->accepted ? JobDone : JobFailed, handler_.context());
    log().Debugf(ctx_, "Uploader feedback received res=%d sending the status back to the handler",
                 int(found->job->status.load()));
  }
  giveSlot();
}

// ---- the chunk's wait ----

base::Result<void> UploadHandler::waitForShardsToUpload(int64_t chunk, int jobs, std::set<std::string> pending,
                                                        const std::shared_ptr<FeedbackQueue>& feedback,
                                                        ProgressQueue* progress, LowChunkProgressHandler* holder) {
  struct CloseFeedback {
    FeedbackQueue* q;
    ~CloseFeedback() {
      if (q) q->closeAndClear();
    }
  } closeOnReturn{feedback.get()};
  const size_t n0 = pending.size();
  int finished = 0, duplicated = 0;
  // The chunk's shards placed on each peer, by kind; the peers whose shards came back only in
  // transit, by content id.
  std::map<std::string, std::map<std::string, size_t>> placedOn;
  std::map<std::string, std::string> inTransitFor;
  // A shard's file is emptied only when its chunk is placed whole: that frees its space and tells
  // later senders of the same bytes that a copy stands. Emptied earlier, a chunk that fails and is
  // cut again (into the same shards) would count the shard as placed wherever the failed attempt
  // left it, possibly beside another shard of its kind.
  std::vector<std::string> placedShards;
  const auto limitNow = [&] { return pending.size() == 1 ? options_.feedbackTimeoutOne : options_.feedbackTimeoutMany; };
  auto deadline = Steady::now() + limitNow();
  const auto placed = [&](const JobRef& job) {
    pending.erase(job->shardCidDesc.Cid);
    inTransitFor.erase(job->shardCidDesc.Cid);
    deadline = Steady::now() + limitNow();
    if (progress && holder) {
      const double step = double(task::TaskStepToProgress(task::StepMutableRecord) -
                                 task::TaskStepToProgress(task::StepChunkUpload)) /
                          double(std::max<int64_t>(holder->NumChunks, 1)) / double(std::max<size_t>(n0, 1));
      std::unique_lock lock(holder->LowChunkProgressMutex);
      holder->CurrentProgress += step;
      const double cap = double(task::TaskStepToProgress(task::StepMutableRecord));
      if (int64_t(holder->CurrentProgress) > int64_t(cap)) holder->CurrentProgress = cap;
      (void)progress->push({{"completed", int64_t(holder->CurrentProgress)}}, ctx_);
    }
    ++finished;
  };
  while (!pending.empty()) {
    if (ctx_.done()) {
      log().Errorf(ctx_, "context error probably cancelled task %s", *ctx_.err());
      return std::unexpected(*ctx_.err());
    }
    JobRef job;
    const auto left = deadline - Steady::now();
    const PopStatus got = left > Steady::duration::zero() ? feedback->pop(job, ctx_, left) : PopStatus::Empty;
    if (got == PopStatus::Done) continue;
    if (got != PopStatus::Item) {
      const std::string text =
          pending.size() == 1
              ? base::sprintf("PeerUploader FAIL timeout reached for 1 remaining job on waitForShardsToUpload chunk #%d on peer %s",
                              chunk, "unknown")
              : base::sprintf("PeerUploader FAIL timeout reached for MANY remaining jobs on waitForShardsToUpload chunk #%d on peer %s",
                              chunk, "unknown");
      log().Error(ctx_, text);
      // A peer that let its shards go through others all this time is not taking them: it leaves
      // the upload, so that the chunk, cut again, is spread over the peers that do.
      std::set<std::string> laggards;
      for (const auto& [cid, peer] : inTransitFor) {
        if (pending.count(cid) && !peer.empty()) laggards.insert(peer);
      }
      for (const auto& peer : laggards) {
        log().Errorf(ctx_, "PeerUploader FAIL peer %s took none of its shards in transit for chunk #%d: purging it", peer,
                     chunk);
        if (auto p = purgeSelectedPeer(peer, true); !p) return p;
      }
      return base::fail(text);
    }
    const uint8_t status = job->status.load();
    if (status == JobDone) {
      const std::string& cid = job->shardCidDesc.Cid;
      const bool shard = job->blockType != CategoryMetadata;
      if (!pending.count(cid)) {
        ++duplicated;
      } else if (!shard) {
        placed(job);
      } else {
        const auto holders = job->pinHolders();
        auto& onPeers = placedOn[job->blockType];
        std::optional<std::string> at;
        for (const auto& peer : holders) {
          if (onPeers[peer] < job->peerLimit) {
            at = peer;
            break;
          }
        }
        if (at) {
          ++onPeers[*at];
          placed(job);
          // Placed; its file is emptied once the whole chunk is (see below).
          if (job->shardCidDesc.Type == tolmtypes::BlockType::Shard) placedShards.push_back(cid);
        } else if (!holders.empty()) {
          const std::string text =
              base::sprintf("shard %s of chunk #%d reached peer %s, which holds its share of the chunk's %s already", cid,
                            chunk, holders.back(), job->blockType);
          log().Error(ctx_, text);
          return base::fail(text);
        } else if (!job->inTransit()) {
          // Its file was found emptied: a copy was placed before (the same bytes in another chunk).
          placed(job);
        } else {
          // Only a proxy holds it: it goes to a peer again.
          auto assigned = job->assigned();
          const std::string destination = assigned ? assigned->peerText() : std::string();
          inTransitFor[cid] = destination;
          log().Debugf(ctx_, "Shard %s of chunk #%d is only in transit towards %s: sending it again", cid, chunk,
                       destination);
          job->clearTransit();
          if (auto r = placeAgain(chunk, job, onPeers); !r) return r;
        }
      }
      log().Debugf(ctx_, "Uploaders Successfull jobs on chunk #%d finishedJob=%d duplicatedJob=%d remaining=%d / nbJobs=%d", chunk,
                   finished, duplicated, pending.size(), jobs);
    } else if (status == JobFailed) {
      if (auto r = reassign(chunk, job); !r) return r;
    }
  }
  for (const auto& cid : placedShards) {
    const std::string path = tmpBlockStorageDir() + cid;
    if (::truncate(path.c_str(), 0) != 0) {
      log().Errorf(ctx_, "Error truncating Block %s on local storage %v", path, std::string(std::strerror(errno)));
    }
  }
  return base::ok();
}

base::Result<void> UploadHandler::placeAgain(int64_t chunk, const JobRef& job,
                                             const std::map<std::string, size_t>& onPeers) {
  // Its own peer first, while its worker takes jobs; else a healthy peer with room for its kind.
  if (auto assigned = job->assigned(); assigned && assigned->healthy()) {
    if (assigned->assignUploadJob(job, ctx_)) return base::ok();
  }
  std::vector<std::shared_ptr<UploadWorker>> candidates;
  {
    std::shared_lock lock(peersMutex_);
    for (const auto& [peer, worker] : uploaders_) {
      auto it = onPeers.find(peer);
      if (worker->healthy() && (it == onPeers.end() || it->second < job->peerLimit)) candidates.push_back(worker);
    }
  }
  while (!candidates.empty()) {
    const size_t pick = size_t(base::randomBelow(candidates.size()));
    if (candidates[pick]->assignUploadJob(job, ctx_)) return base::ok();
    candidates.erase(candidates.begin() + std::ptrdiff_t(pick));
  }
  const std::string text = base::sprintf("no peer left to place shard %s of chunk #%d on", job->shardCidDesc.Cid, chunk);
  log().Error(ctx_, text);
  return base::fail(text);
}

}  // namespace tolm::transfer
