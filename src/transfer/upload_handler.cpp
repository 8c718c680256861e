#include "src/transfer/upload_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <limits>
#include <optional>

#include "lib/base/format.h"
#include "lib/base/memory.h"
#include "lib/base/random.h"
#include "src/metrics/timing.h"
#include "src/p2p/placement/placement.h"
#include "src/p2p/storage/instruments.h"
#include "src/p2p/upload/sender.h"
#include "src/p2p/upload/stream.h"
#include "src/transfer/storage.h"
#include "src/tolmtypes/task/task.h"

namespace tolm::transfer {
namespace {

using Steady = std::chrono::steady_clock;
using p2p::storage::CounterInc;

int64_t steadyNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count(); }

std::mutex networkMu;
std::shared_ptr<UploadNetworkInterface> network;  // guarded by networkMu

void countCall(std::string_view fn, bool ok) { CounterInc("function_call_count", {std::string(fn), ok ? "true" : "false"}); }

// Removes every entry equal to `id`.
void removeValue(std::vector<std::string>& list, const std::string& id) {
  list.erase(std::remove(list.begin(), list.end(), id), list.end());
}

}  // namespace

void installUploadNetwork(std::shared_ptr<UploadNetworkInterface> n) {
  {
    std::lock_guard lock(networkMu);
    network = std::move(n);
  }
  forgetSharedSelection();
}

std::shared_ptr<UploadNetworkInterface> uploadNetwork() {
  std::lock_guard lock(networkMu);
  return network;
}

std::string tmpBlockStorageDir() { return dataLocation() + "/tmpStorage/"; }

// ---- the shared selection ----

namespace {

struct SharedSelection {
  std::mutex mu;
  std::condition_variable cv;
  bool selecting = false;   // guarded by mu
  int64_t selectingSize = 0;  // guarded by mu
  uint64_t flight = 0;       // guarded by mu: the number of the last selection started
  // Guarded by mu: the outcome of the last selection (kept only while `kept`).
  uint64_t doneFlight = 0;
  int64_t doneSize = 0;
  std::optional<base::Result<tolmtypes::FinalPeersStruct>> outcome;
  Steady::time_point doneAt{};
  const void* doneBy = nullptr;  // the network that selected it
  bool kept = false;
};

SharedSelection& sharedSelection() {
  static SharedSelection s;
  return s;
}

base::Result<tolmtypes::FinalPeersStruct> copyOf(const base::Result<tolmtypes::FinalPeersStruct>& r) {
  if (!r) return std::unexpected(r.error());
  return r->DeepCopy();
}

}  // namespace

base::Result<tolmtypes::FinalPeersStruct> sharedPeerSelection(const base::Context& ctx, int64_t size, bool fresh) {
  auto net = uploadNetwork();
  if (!net) return std::unexpected(ErrNoUploadNetwork);
  SharedSelection& s = sharedSelection();
  std::unique_lock lock(s.mu);
  std::optional<uint64_t> joined;  // the selection this caller waits for
  for (;;) {
    if (joined && s.doneFlight >= *joined && s.outcome) return copyOf(*s.outcome);
    if (!fresh && !joined && s.kept && s.outcome && *s.outcome && s.doneSize >= size && s.doneBy == net.get() &&
        Steady::now() - s.doneAt < SharedSelectionLife) {
      return copyOf(*s.outcome);
    }
    if (!s.selecting) break;
    if (!fresh && !joined && s.selectingSize >= size) joined = s.flight;
    if (ctx.done()) return std::unexpected(*ctx.err());
    s.cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  s.selecting = true;
  s.selectingSize = size;
  const uint64_t mine = ++s.flight;
  lock.unlock();
  auto selected = net->SelectPeers(ctx, size, false);
  lock.lock();
  s.selecting = false;
  s.doneFlight = mine;
  s.doneSize = size;
  s.outcome = copyOf(selected);
  s.doneAt = Steady::now();
  s.doneBy = net.get();
  s.kept = bool(selected);
  s.cv.notify_all();
  return selected;
}

void forgetSharedSelection() {
  SharedSelection& s = sharedSelection();
  std::lock_guard lock(s.mu);
  s.kept = false;
}

namespace {
std::mutex heldMu;
std::map<std::string, int> held;  // guarded by heldMu
}  // namespace

void holdOutgoingBlocks(const std::vector<std::string>& cids) {
  std::lock_guard lock(heldMu);
  for (const auto& cid : cids) ++held[cid];
}

namespace {
// Under heldMu.
void removeBlockFile(const base::Context& ctx, const std::string& dir, const std::string& cid) {
  if (cid.empty() || cid.find('/') != std::string::npos || cid == "." || cid == "..") return;
  const std::string path = dir + cid;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) log().Errorf(ctx, "Can't remove block %s from tmp blockstorage", path);
}
}  // namespace

void releaseOutgoingBlocks(const base::Context& ctx, const std::vector<std::string>& cids) {
  if (cids.empty()) return;
  const std::string dir = tmpBlockStorageDir();
  std::lock_guard lock(heldMu);  // held over the removal: a new holder cannot lose its file
  for (const auto& cid : cids) {
    auto it = held.find(cid);
    if (it != held.end() && --it->second > 0) continue;
    if (it != held.end()) held.erase(it);
    removeBlockFile(ctx, dir, cid);
  }
}

void removeUnheldOutgoingBlocks(const base::Context& ctx, const std::vector<std::string>& cids) {
  if (cids.empty()) return;
  const std::string dir = tmpBlockStorageDir();
  std::lock_guard lock(heldMu);
  for (const auto& cid : cids) {
    if (!held.count(cid)) removeBlockFile(ctx, dir, cid);
  }
}

int outgoingBlockHolds(const std::string& cid) {
  std::lock_guard lock(heldMu);
  auto it = held.find(cid);
  return it == held.end() ? 0 : it->second;
}

void OutgoingBlocksGuard::hold(std::vector<std::string> cids) {
  holdOutgoingBlocks(cids);
  cids_.insert(cids_.end(), std::make_move_iterator(cids.begin()), std::make_move_iterator(cids.end()));
}

// ---- jobs ----

UploadJob::UploadJob(tolmtypes::CidDesc d, std::string category, std::shared_ptr<FeedbackQueue> fb)
    : shardCidDesc(std::move(d)), blockType(std::move(category)), feedback(std::move(fb)), lastProxiedNs(steadyNs()) {}

bool UploadJob::isProxyable() const {
  return status.load() != JobDone && !attemptEnded() && steadyNs() - lastProxiedNs.load() > int64_t(1'000'000'000);
}

void UploadJob::markProxied() { lastProxiedNs.store(steadyNs()); }

std::shared_ptr<UploadWorker> UploadJob::assigned() const {
  std::lock_guard lock(mu_);
  return assigned_.lock();
}
std::shared_ptr<UploadWorker> UploadJob::actual() const {
  std::lock_guard lock(mu_);
  return actual_.lock();
}
void UploadJob::setAssigned(const std::shared_ptr<UploadWorker>& w) {
  std::lock_guard lock(mu_);
  assigned_ = w;
}
void UploadJob::setActual(const std::shared_ptr<UploadWorker>& w) {
  std::lock_guard lock(mu_);
  actual_ = w;
}

void UploadJob::report(uint8_t newStatus, const base::Context& ctx) {
  status.store(newStatus);
  if (feedback) (void)feedback->push(shared_from_this(), ctx);
}

void UploadJob::notePinned(const std::string& peer) {
  std::lock_guard lock(mu_);
  pinnedBy_.push_back(peer);
}
void UploadJob::noteProxied() {
  std::lock_guard lock(mu_);
  inTransit_ = true;
}
std::vector<std::string> UploadJob::pinHolders() const {
  std::lock_guard lock(mu_);
  return pinnedBy_;
}
bool UploadJob::inTransit() const {
  std::lock_guard lock(mu_);
  return inTransit_;
}
void UploadJob::clearTransit() {
  std::lock_guard lock(mu_);
  inTransit_ = false;
}

// ---- in-flight list ----

std::optional<InflightJobQueue::Entry> InflightJobQueue::Pop() {
  if (q_.empty()) return std::nullopt;
  Entry e = std::move(q_.front());
  q_.pop_front();
  return e;
}

std::optional<InflightJobQueue::Entry> InflightJobQueue::PopTop() {
  if (q_.empty()) return std::nullopt;
  Entry e = std::move(q_.back());
  q_.pop_back();
  return e;
}

size_t InflightJobQueue::GetNumUnproxiedJobs() const {
  return size_t(std::count_if(q_.begin(), q_.end(), [](const Entry& e) { return e.job->isProxyable(); }));
}

JobRef InflightJobQueue::GetFirstUnproxiedJob() const {
  for (auto it = q_.rbegin(); it != q_.rend(); ++it) {
    if (it->job->isProxyable()) return it->job;
  }
  return nullptr;
}

bool InflightJobQueue::Remove(const JobRef& job) {
  auto it = std::find_if(q_.begin(), q_.end(), [&](const Entry& e) { return e.job == job; });
  if (it == q_.end()) return false;
  q_.erase(it);
  return true;
}

std::optional<InflightJobQueue::Entry> InflightJobQueue::PopMatching(const std::string& cid, std::vector<Entry>& older) {
  auto it = std::find_if(q_.begin(), q_.end(), [&](const Entry& e) { return e.job->shardCidDesc.Cid == cid; });
  if (it == q_.end()) return std::nullopt;
  older.assign(std::make_move_iterator(q_.begin()), std::make_move_iterator(it));
  Entry found = std::move(*it);
  q_.erase(q_.begin(), it + 1);
  return found;
}

// ---- workers ----

UploadWorker::UploadWorker(std::string peerText, mf::PeerId peer, UploadHandler& handler)
    : peerText_(std::move(peerText)), peerId_(std::move(peer)), handler_(handler) {
  auto [c, cancel] = base::withCancel(handler.context());
  ctx_ = c;
  cancelCtx_ = cancel;
}

UploadWorker::~UploadWorker() {
  close();
  join();
}

base::Result<std::shared_ptr<UploadWorker>> UploadWorker::create(const std::string& peerText, UploadHandler& handler) {
  countCall("storage.newUploadWorker", false);
  auto peer = mf::PeerId::parse(peerText);
  if (!peer) return std::unexpected(peer.error());
  auto net = uploadNetwork();
  if (!net) return std::unexpected(ErrNoUploadNetwork);
  std::shared_ptr<UploadWorker> w(new UploadWorker(peerText, *peer, handler));
  auto stream = net->OpenUploadStream(w->ctx_, *peer);
  if (!stream) {
    log().Errorf(w->ctx_, "can't open stream toward remote peer %s:%s", peerText, stream.error());
    w->cancelCtx_();
    return std::unexpected(stream.error());
  }
  w->stream_ = std::move(*stream);
  log().Debugf(w->ctx_, "stream Opened toward remote peer %s", peerText);
  w->monitorThread_ = std::thread([raw = w.get()] { raw->monitor(); });
  countCall("storage.newUploadWorker", true);
  return w;
}

void UploadWorker::start() {
  ackThread_ = std::thread([this] { getUploadAck(); });
  workThread_ = std::thread([this] { work(); });
}

void UploadWorker::join() {
  for (auto* t : {&workThread_, &ackThread_, &monitorThread_}) {
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  }
}

bool UploadWorker::healthy() const {
  std::lock_guard lock(healthMux_);
  return isHealthy_;
}

size_t UploadWorker::inflightLen() const {
  std::lock_guard lock(inflightJobsMux_);
  return inflight_.Len();
}

base::Result<void> UploadWorker::assignUploadJob(const JobRef& job, const base::Context& ctx) {
  {
    std::lock_guard lock(healthMux_);
    if (!isHealthy_) return base::fail("peer is not healthy");
    job->status.store(JobHanded);
    job->setAssigned(shared_from_this());
  }
  // The queue is closed together with the health flag, so a push that loses the race fails.
  if (!jobQueue_.push(job, ctx)) {
    if (ctx.done()) return std::unexpected(*ctx.err());
    return base::fail("peer is not healthy");
  }
  return base::ok();
}

void UploadWorker::close() {
  {
    std::lock_guard lock(healthMux_);
    if (!isHealthy_) return;
    isHealthy_ = false;
    jobQueue_.close();
  }
  if (stream_) {
    stream_->reset();
    CounterInc("streams_memory_count", {"dealloc"});
    CounterInc("streams_memory_count", {"explicit_dealloc"});
  }
  {
    std::lock_guard lock(gateMu_);
    gateCv_.notify_all();
  }
  std::lock_guard lock(stopMu_);
  stopped_ = true;
  stopCv_.notify_all();
}

bool UploadWorker::takeSlot() {
  std::unique_lock lock(gateMu_);
  for (;;) {
    if (slotsTaken_ < InflightLimit) {
      ++slotsTaken_;
      return true;
    }
    if (!healthy() || ctx_.done()) return false;
    gateCv_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

void UploadWorker::giveSlot() {
  std::lock_guard lock(gateMu_);
  if (slotsTaken_ > 0) --slotsTaken_;
  gateCv_.notify_all();
}

void UploadWorker::monitor() {
  std::unique_lock lock(stopMu_);
  while (!stopped_) {
    if (stopCv_.wait_for(lock, handler_.options().monitorPeriod, [&] { return stopped_; })) break;
    lock.unlock();
    size_t flight = 0, unp = 0;
    {
      std::lock_guard l(inflightJobsMux_);
      flight = inflight_.Len();
      unp = inflight_.GetNumUnproxiedJobs();
    }
    int sem = 0;
    {
      std::lock_guard l(gateMu_);
      sem = slotsTaken_;
    }
    bool hasJob = false;
    double since = 0;
    int64_t size = 0;
    {
      std::lock_guard l(currentJobMux_);
      if (currentJob_) {
        hasJob = true;
        since = std::chrono::duration<double>(Steady::now() - currentJobSince_).count();
        size = currentJob_->shardCidDesc.Size;
      }
    }
    log().Debugf(ctx_,
                 "Uploader for %s - sent %d, ack %d, flight %d (unp %d, sem %d), healthy %t - data %d B in %v s - cjob %t since %v s, size %d, qlen: %d",
                 peerText_, processedJobs_.load(), ackedJobs_.load(), flight, unp, sem, healthy(), totalUploadedData_.load(),
                 double(totalUploadDurationNs_.load()) / 1e9, hasJob, since, size, jobQueue_.size());
    lock.lock();
  }
  log().Debugf(ctx_, "Canceling uploader %s's context", peerText_);
  log().Debugf(ctx_, "Uploader for peer %s closed", peerText_);
  cancelCtx_();
}

void UploadWorker::work() {
  const auto& opts = handler_.options();
  base::ReusedLargeBuffers reuse;  // one shard's read buffer serves the next
  for (;;) {
    if (!takeSlot()) {
      log().Debugf(ctx_, "PROXY Uploader %s has stopped, ok=%t nil job=%t", peerText_, false, true);
      return;
    }
    JobRef job;
    PopStatus got = jobQueue_.tryPop(job);
    if (got == PopStatus::Empty) {
      if (!healthy()) {
        giveSlot();
        return;
      }
      if (ackedJobs_.load() == 0) {
        giveSlot();
        if (ctx_.waitFor(opts.idlePoll)) return;
        continue;
      }
      // Steal mode: ask the handler for work, then wait for a tick, the backlog or our queue.
      got = PopStatus::Empty;
      while (got == PopStatus::Empty) {
        if (auto p = handler_.prepareProxy(*this); !p) {
          log().Debugf(ctx_, "PROXY Peer %s hasn't found anything to proxy: %s", peerText_, p.error());
        }
        const auto tickAt = Steady::now() + opts.stealTick;
        while (Steady::now() < tickAt) {
          got = jobQueue_.tryPop(job);
          if (got != PopStatus::Empty) break;
          got = handler_.backlog_.tryPop(job);
          if (got != PopStatus::Empty) break;
          if (ctx_.waitFor(std::chrono::milliseconds(10))) {
            got = PopStatus::Done;
            break;
          }
        }
        if (got == PopStatus::Empty) log().Debugf(ctx_, "PROXY Uploader %s is bored, recontacting handler for a job", peerText_);
      }
    }
    if (got != PopStatus::Item || !job) {
      log().Debugf(ctx_, "PROXY Uploader %s has stopped, ok=%t nil job=%t", peerText_, got == PopStatus::Item, job == nullptr);
      giveSlot();
      return;
    }
    if (job->attemptEnded()) {
      // Its chunk was placed without it, or failed and is cut again: sent now, it would only
      // leave a block no chunk uses pinned on the peer.
      log().Debugf(ctx_, "Uploader %s drops block %s: its chunk attempt has ended", peerText_, job->shardCidDesc.Cid);
      giveSlot();
      continue;
    }
    doStreamUploadJob(job);
  }
}

void UploadWorker::doStreamUploadJob(const JobRef& job) {
  metrics::FunctionTiming timing("storage.doStreamUploadJob");
  job->setActual(shared_from_this());
  {
    std::lock_guard lock(currentJobMux_);
    currentJob_ = job;
    currentJobSince_ = Steady::now();
  }
  const std::string dir = tmpBlockStorageDir();
  auto assigned = job->assigned();
  const bool pin = assigned.get() == this;
  // In flight before the frame goes out: the acknowledgement may come back before the write returns.
  {
    std::lock_guard lock(inflightJobsMux_);
    inflight_.Push({job, Steady::now(), job->shardCidDesc.Size, pin});
  }
  p2p::upload::SendResult r;
  const char* frameName = pin ? "PIN" : "PROXY";
  if (pin) {
    r = p2p::upload::StreamObjects(ctx_, dir, {job->shardCidDesc}, peerId_, *stream_);
  } else {
    handler_.increaseNumberOfProxiedBlocks(1);
    // The assigned worker may be gone; its peer is still the block's destination.
    const mf::PeerId destination = assigned ? assigned->peerId() : peerId_;
    r = p2p::upload::ProxyObjectWithStream(ctx_, dir, {job->shardCidDesc}, peerId_, destination, *stream_);
  }
  {
    std::lock_guard lock(currentJobMux_);
    currentJob_ = nullptr;
  }
  if (r.code == 0 && !r.error) {
    inflightJobs_.fetch_add(1);
    processedJobs_.fetch_add(1);
    log().Debugf(ctx_, "Uploader shard %s successfully uploaded to peer %s", job->shardCidDesc.Cid, peerText_);
    return;
  }
  {
    std::lock_guard lock(inflightJobsMux_);
    if (!inflight_.Remove(job)) return;  // answered meanwhile: the reader has reported it
  }
  if (r.code == -2 && !r.error) {
    log().Debugf(ctx_, "Uploader shard %s has been already sent by another uploader", job->shardCidDesc.Cid);
    job->report(JobDone, ctx_);
    giveSlot();
    return;
  }
  if (r.code == -1) {
    giveSlot();
    return;
  }
  const std::string err = r.error ? r.error->text() : std::string("write failed");
  log().Errorf(ctx_, "Uploader Shard %s failed to upload (%s) to peer %s: %s -  status: %d", job->shardCidDesc.Cid, frameName,
               peerText_, err, int(job->status.load()));
  if (job->status.load() != JobDone) {
    CounterInc("uploader_count", {"uploader::doStreamUploadJob", "false", err});
    job->report(JobFailed, handler_.context());
  }
  giveSlot();
}

void UploadWorker::getUploadAck() {
  p2p::upload::BufferedReader reader(*stream_);
  const std::string dir = tmpBlockStorageDir();
  for (;;) {
    auto ack = p2p::upload::readAck(ctx_, reader);
    if (!ack) {
      log().Errorf(ctx_, "Error while reading from the stream %s ", ack.error());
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

// ---- the handler ----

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
  }
  for (const auto& id : data) {
    {
      std::unique_lock lock(h->iterablePeerIdsMutex_);
      h->iterablePeerIds_[std::string(CategoryDataShards)].push_back(id);
      h->iterablePeerIds_[std::string(CategoryParityShards)].push_back(id);
    }
    log().Debugf(ctx, "Spawning uploader for peer %s", id);
    auto w = UploadWorker::create(id, *h);
    if (!w) {
      log().Errorf(ctx, "Error spawning uploader for peer ID %s. Purging the peer. Err: %s", id, w.error());
      (void)h->purgeSelectedPeer(id, false);
      continue;
    }
    (*w)->start();
    std::unique_lock lock(h->peersMutex_);
    h->uploaders_[id] = *w;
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
