// The upload handler: its creation with a worker per data-shard peer, its closing, its counters
// and the dealing of a chunk's shards and chunk DAGs to the workers (assignShards). The workers,
// the acknowledgements, the failover and the work stealing live in files of their own
// (upload_worker.cpp, upload_acks.cpp, upload_failover.cpp, upload_work_stealing.cpp).
#include "src/transfer/upload_handler.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "lib/base/format.h"
#include "lib/base/workers.h"
#include "src/metrics/timing.h"
#include "src/p2p/placement/placement.h"
#include "src/p2p/storage/instruments.h"
#include "src/transfer/storage.h"
#include "src/transfer/upload_call_count.h"

namespace tolm::transfer {
namespace {

using detail::countCall;

}  // namespace

UploadHandler::UploadHandler(const base::Context& ctx, std::shared_ptr<tolmtypes::FinalPeersStruct> peers,
                             UploadHandlerOptions options)
    : ctx_(ctx), options_(options), peers_(std::move(peers)) {
  if (!peers_) peers_ = std::make_shared<tolmtypes::FinalPeersStruct>();
  iterablePeerIds_[std::string(CategoryMetadata)];
  iterablePeerIds_[std::string(CategoryDataShards)];
  iterablePeerIds_[std::string(CategoryParityShards)];
}

UploadHandler::~UploadHandler() { close(); }

std::shared_ptr<UploadHandler> CreateUploadHandler(const base::Context& ctx,
                                                   std::shared_ptr<tolmtypes::FinalPeersStruct> peers,
                                                   UploadHandlerOptions options) {
  countCall("storage.CreateUploadHandler", false);
  metrics::FunctionTiming timing("storage.CreateUploadHandler");  // the summary and the clock's log line
  auto h = std::make_shared<UploadHandler>(ctx, peers, options);
  std::vector<std::string> metadata, data;
  {
    std::shared_lock lock(h->peersMutex_);
    for (const auto& [id, _] : h->peers_->Metadata) metadata.push_back(id);
    for (const auto& [id, _] : h->peers_->DataShards) data.push_back(id);
  }
  {
    std::unique_lock lock(h->iterablePeerIdsMutex_);
    h->iterablePeerIds_[std::string(CategoryMetadata)] = metadata;
    for (const auto& id : data) {
      h->iterablePeerIds_[std::string(CategoryDataShards)].push_back(id);
      h->iterablePeerIds_[std::string(CategoryParityShards)].push_back(id);
    }
  }
  // The workers' streams open side by side: opening them takes the slowest peer's answer, not
  // the sum of them all.
  std::vector<std::optional<base::Result<std::shared_ptr<UploadWorker>>>> made(data.size());
  base::parallelFor(data.size(), data.size(), [&](size_t i) {
    log().Debugf(ctx, "Spawning uploader for peer %s", data[i]);
    made[i] = UploadWorker::create(data[i], *h);
  });
  for (size_t i = 0; i < data.size(); ++i) {
    auto& w = *made[i];
    if (!w) {
      log().Errorf(ctx, "Error spawning uploader for peer ID %s. Purging the peer. Err: %s", data[i], w.error());
      (void)h->purgeSelectedPeer(data[i], false);
      continue;
    }
    (*w)->start();
    std::unique_lock lock(h->peersMutex_);
    h->uploaders_[data[i]] = *w;
  }
  countCall("storage.CreateUploadHandler", true);
  return h;
}

void CloseUploaderHandler(const base::Context& ctx, UploadHandler* handler) {
  countCall("storage.CloseUploaderHandler", false);
  if (handler) handler->close();
  const double alloc = p2p::storage::GetCounterValue("streams_memory_count", {"alloc"});
  const double dealloc = p2p::storage::GetCounterValue("streams_memory_count", {"dealloc"});
  const double expl = p2p::storage::GetCounterValue("streams_memory_count", {"explicit_dealloc"});
  const double impl = p2p::storage::GetCounterValue("streams_memory_count", {"implicit_dealloc"});
  log().Debugf(ctx, "CloseUploaderHandler alloc/dealloc(explicit+implicit): %.0f - %.0f(%.0f+%.0f) = %.0f", alloc, dealloc,
               expl, impl, alloc - dealloc);
  if (handler) handler->reportNumStreamsOutbound();
  countCall("storage.CloseUploaderHandler", true);
}

void UploadHandler::close() {
  std::lock_guard closing(closeMu_);
  std::vector<std::shared_ptr<UploadWorker>> all;
  {
    std::lock_guard s(statusMutex_);
    if (!isAlive_ && retired_.empty() && uploaders_.empty()) return;
  }
  {
    std::unique_lock lock(peersMutex_);
    log().Debug(ctx_, "CloseUploaderHandler: dtor closing uploader channels and forcing them to stop len(uploaders)=",
                int64_t(uploaders_.size()));
    for (auto& [_, w] : uploaders_) {
      w->close();
      all.push_back(w);
    }
    uploaders_.clear();
    for (auto& w : retired_) all.push_back(w);
    retired_.clear();
  }
  {
    std::lock_guard s(statusMutex_);
    isAlive_ = false;
    backlog_.close();
  }
  for (auto& w : all) w->join();
}

tolmtypes::FinalPeersStruct UploadHandler::peersSnapshot() const {
  std::shared_lock lock(peersMutex_);
  return peers_->DeepCopy();
}

bool UploadHandler::alive() const {
  std::lock_guard s(statusMutex_);
  return isAlive_;
}

void UploadHandler::reportNumStreamsOutbound() {
  auto net = uploadNetwork();
  auto n = net ? net->outboundUploadStreams() : std::nullopt;
  if (!n) {
    log().Debug(ctx_, "CloseUploaderHandler cannot RetrieveTolmnetUploadOutboundStreams", 0);
  } else if (*n <= 4) {
    log().Debug(ctx_, "CloseUploaderHandler NumStreamsOutbound=", *n);
  } else {
    log().Error(ctx_, "CloseUploaderHandler too many NumStreamsOutbound=", *n);
  }
}

void UploadHandler::increaseNumberOfBlocks(int64_t n) {
  std::lock_guard lock(profilingMutex_);
  totalNumberOfBlocks_ += n;
}
void UploadHandler::increaseNumberOfProxiedBlocks(int64_t n) {
  std::lock_guard lock(profilingMutex_);
  totalNumberOfProxiedBlocks_ += n;
}
int64_t UploadHandler::totalNumberOfBlocks() const {
  std::lock_guard lock(profilingMutex_);
  return totalNumberOfBlocks_;
}
int64_t UploadHandler::totalNumberOfProxiedBlocks() const {
  std::lock_guard lock(profilingMutex_);
  return totalNumberOfProxiedBlocks_;
}

size_t UploadHandler::numberMetadataPeers() const {
  std::shared_lock lock(iterablePeerIdsMutex_);
  return iterablePeerIds_.at(std::string(CategoryMetadata)).size();
}
size_t UploadHandler::numberDataPeers() const {
  std::shared_lock lock(iterablePeerIdsMutex_);
  return iterablePeerIds_.at(std::string(CategoryDataShards)).size();
}

std::shared_ptr<UploadWorker> UploadHandler::worker(const std::string& peer) const {
  std::shared_lock lock(peersMutex_);
  auto it = uploaders_.find(peer);
  return it == uploaders_.end() ? nullptr : it->second;
}

base::Result<AssignedShards> UploadHandler::assignShards(int64_t chunk,
                                                         const std::map<int64_t, std::vector<tolmtypes::CidDesc>>& shards,
                                                         const std::vector<tolmtypes::CidDesc>& chunkDags) {
  AssignedShards out;
  out.feedback = std::make_shared<FeedbackQueue>(FeedbackCapacity);
  auto metadata = p2p::placement::BuildCidDescListFromReplicationPolicy(chunkDags, {}, {}, {}, numberMetadataPeers());
  std::vector<std::pair<std::shared_ptr<UploadWorker>, JobRef>> handOut;
  {
    std::unique_lock lock(peersMutex_);
    auto assignment = p2p::placement::BuildEmptyPeerAssignedShards(*peers_);
    if (auto a = p2p::placement::AssignCidsToSetsOfPeers(shards, metadata, *peers_, assignment); !a) {
      log().Errorf(ctx_, "AssignCidsToSetsOfPeers - %d for chunk # %d err: %s", chunk, chunk, a.error());
      return std::unexpected(a.error());
    }
    p2p::placement::LogPeersAndTheirAssignedBlocks(assignment);
    for (const auto& [peer, categories] : assignment) {
      auto it = uploaders_.find(peer);
      if (it == uploaders_.end()) {
        log().Error(ctx_, "Assigned peer not in selected peers for chunk #", chunk);
        continue;
      }
      if (!it->second->healthy()) {
        log().Error(ctx_, "Assigned peer is not healthy for chunk #", chunk);
        continue;
      }
      for (const auto& [category, descs] : categories) {
        for (const auto& d : descs) handOut.emplace_back(it->second, std::make_shared<UploadJob>(d, category, out.feedback));
      }
    }
    // The most shards of one kind the dealing gave one peer: what a peer may hold of the chunk.
    std::map<std::string, size_t> mostPerPeer;
    for (const auto& [peer, categories] : assignment) {
      for (const auto& [category, descs] : categories) {
        mostPerPeer[category] = std::max(mostPerPeer[category], descs.size());
      }
    }
    // The chunk was cut into as many data shards as there were data peers when it was cut. A peer
    // purged since (by another chunk's wait) leaves fewer, and the dealing would put two data
    // shards on one peer: the chunk is cut again for the peers left instead.
    if (const size_t most = mostPerPeer[std::string(CategoryDataShards)]; most > 1) {
      const std::string text =
          base::sprintf("chunk #%d was cut for more data peers than the %d left: it is cut again", chunk,
                        peers_->DataShards.size());
      log().Error(ctx_, text);
      return base::fail(text);
    }
    for (auto& [w, job] : handOut) job->peerLimit = std::max<size_t>(mostPerPeer[job->blockType], 1);
  }
  // Handed over outside the lock: a full queue must not hold up the other chunks. A worker
  // purged meanwhile refuses its jobs; they still belong to the chunk (its DAG lists them), so
  // they go to the wait as failed jobs, which moves them to healthy peers.
  std::vector<JobRef> refused;
  for (auto& [w, job] : handOut) {
    if (auto r = w->assignUploadJob(job, ctx_); !r) {
      log().Errorf(ctx_, "Could not assign job for block %s of type %s to peer for chunk #%d", job->shardCidDesc.Cid,
                   job->blockType, chunk);
      if (ctx_.done()) {
        out.feedback->closeAndClear();  // the attempt ends here: what was handed out stays unsent
        return std::unexpected(*ctx_.err());
      }
      refused.push_back(job);
    }
    out.pending.insert(job->shardCidDesc.Cid);
    ++out.jobs;
  }
  for (auto& job : refused) job->report(JobFailed, ctx_);
  return out;
}

}  // namespace tolm::transfer
