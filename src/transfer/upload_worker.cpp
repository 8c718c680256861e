// The per-peer upload worker: its creation over one upload stream, its main loop (at most
// InflightLimit blocks in flight, work taken over through the handler's backlog once its own
// queue runs dry), the sending of one block as a PIN or PROXY frame, and its periodic monitor.
// Its acknowledgement reader is in upload_acks.cpp.
#include "lib/base/memory.h"
#include "src/metrics/timing.h"
#include "src/p2p/storage/instruments.h"
#include "src/p2p/upload/sender.h"
#include "src/transfer/storage.h"
#include "src/transfer/upload_call_count.h"
#include "src/transfer/upload_handler.h"

namespace tolm::transfer {
namespace {

using Steady = std::chrono::steady_clock;
using p2p::storage::CounterInc;
using detail::countCall;

}  // namespace

// ---- workers ----

UploadWorker::UploadWorker(std::string peerText, mf::PeerId peer, UploadHandler& handler)
    : peerText_(std::move(peerText)), peerId_(std::move(peer)), handler_(handler) {
  // A child of the handler's context: ending the handler ends this worker too, while cancelCtx_
  // ends this worker alone.
  auto [c, cancel] = base::withCancel(handler.context());
  ctx_ = c;
  cancelCtx_ = cancel;
}

// Closing comes first because it wakes the waits that the threads sit in; joining before it could
// block for good.
UploadWorker::~UploadWorker() {
  close();
  join();
}

// Opens the stream before any thread exists, so a failure here has no thread to stop. Only the
// monitor starts now; sending and reading acknowledgements wait for start().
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
  // The thread holds a raw pointer on purpose: a shared_ptr would keep the worker alive for as
  // long as its own monitor runs, and the destructor that stops the monitor would never be
  // reached.
  w->monitorThread_ = std::thread([raw = w.get()] { raw->monitor(); });
  countCall("storage.newUploadWorker", true);
  return w;
}

void UploadWorker::start() {
  ackThread_ = std::thread([this] { getUploadAck(); });
  workThread_ = std::thread([this] { work(); });
}

// A thread can't join itself, so the calling one is skipped; threads that were never started
// aren't joinable and are passed over.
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
    // Status and assigned worker are set before the push, because the work thread may pop the job
    // at once and chooses between PIN and PROXY by its assigned worker.
    job->status.store(JobHanded);
    job->setAssigned(shared_from_this());
  }
  // The queue is closed together with the health flag, so a push that loses the race fails.
  if (!jobQueue_.push(job, ctx)) {
    // A push fails either because the caller's context ended or because close() shut the queue
    // after the health check; the two give different errors.
    if (ctx.done()) return std::unexpected(*ctx.err());
    return base::fail("peer is not healthy");
  }
  return base::ok();
}

// Runs its steps once: later calls see the lowered health flag and return. It doesn't cancel ctx_
// itself; setting stopped_ lets the monitor leave its loop, and the monitor then cancels it.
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

// Blocks until one of the InflightLimit slots is free, or returns false once the worker is closed
// or its context ended. It takes healthMux_ while holding gateMu_, so no code may lock them in the
// opposite order.
bool UploadWorker::takeSlot() {
  std::unique_lock lock(gateMu_);
  for (;;) {
    if (slotsTaken_ < InflightLimit) {
      ++slotsTaken_;
      return true;
    }
    if (!healthy() || ctx_.done()) return false;
    // The wait is timed because the end of ctx_ doesn't notify this condition variable; at the
    // latest after 20 ms the loop looks again.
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
    // Returns true when stopped_ is set and false when the period has passed, in which case one
    // status line is logged.
    if (stopCv_.wait_for(lock, handler_.options().monitorPeriod, [&] { return stopped_; })) break;
    // stopMu_ is released while the figures are gathered, so close() needn't wait for them and no
    // other lock is taken under it.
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

// Takes a slot before looking for a job, so every way out of an iteration must either give the
// slot back or hand it on to doStreamUploadJob.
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
      // Until its peer has acknowledged a first block, the worker takes no work from others: it
      // frees the slot, waits idlePoll and looks at its own queue again.
      if (ackedJobs_.load() == 0) {
        giveSlot();
        if (ctx_.waitFor(opts.idlePoll)) return;
        continue;
      }
      // Steal mode: ask the handler for work, then wait for a tick, the backlog or our queue.
      got = PopStatus::Empty;
      while (got == PopStatus::Empty) {
        // A refusal isn't the end: the backlog may already hold a job, or another worker may fill
        // it, so the loop below looks there anyway.
        if (auto p = handler_.prepareProxy(*this); !p) {
          log().Debugf(ctx_, "PROXY Peer %s hasn't found anything to proxy: %s", peerText_, p.error());
        }
        const auto tickAt = Steady::now() + opts.stealTick;
        while (Steady::now() < tickAt) {
          // Its own queue goes before the backlog on each look, about every 10 ms until stealTick
          // has passed; then the handler is asked again.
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

// Sends one block and settles its slot. After a good write the slot stays taken, as the block is
// in flight until it is answered; the failure paths give it back here.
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
  // A job from the worker's own queue is assigned to it and goes out as PIN. One stolen through
  // the backlog is still assigned to another worker, so it goes out as PROXY toward that worker's
  // peer.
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
    // Whoever removes the job from inflight_ settles it; without this check its result could be
    // reported, and its slot given back, twice.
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
  // A stolen job may have been completed through another worker in the meantime, and a late
  // failure here must not undo that.
  if (job->status.load() != JobDone) {
    CounterInc("uploader_count", {"uploader::doStreamUploadJob", "false", err});
    // Uses the handler's context because this worker's own may already be cancelled, and the
    // failure still has to be reported.
    job->report(JobFailed, handler_.context());
  }
  giveSlot();
}

}  // namespace tolm::transfer
