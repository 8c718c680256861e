// Upload jobs (one block for one peer: its state, its assigned and actual workers, where its block
// stands) and a worker's list of jobs in flight. A job locks only itself; the in-flight list is
// guarded by its worker.
#include <algorithm>

#include "src/transfer/upload_handler.h"

namespace tolm::transfer {
namespace {

using Steady = std::chrono::steady_clock;

// Steady time, so a change of the wall clock can neither hide a job from isProxyable nor release
// it early.
int64_t steadyNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count(); }

}  // namespace

// ---- jobs ----

UploadJob::UploadJob(tolmtypes::CidDesc d, std::string category, std::shared_ptr<FeedbackQueue> fb)
    : shardCidDesc(std::move(d)), blockType(std::move(category)), feedback(std::move(fb)), lastProxiedNs(steadyNs()) {}

// lastProxiedNs starts at construction, so a new job also waits: 0.9 s after creation or the last
// markProxied this is false, at 1.1 s it is true if the job is neither done nor ended.
bool UploadJob::isProxyable() const {
  return status.load() != JobDone && !attemptEnded() && steadyNs() - lastProxiedNs.load() > int64_t(1'000'000'000);
}

void UploadJob::markProxied() { lastProxiedNs.store(steadyNs()); }

// The job holds its workers weakly: the result is null once the worker is gone or when none was
// set, so callers must check it.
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

// The status is stored before the push, so whoever takes the job from the queue finds the new
// value. shared_from_this requires the job to be owned by a shared_ptr.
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

size_t InflightJobQueue::GetNumUnproxiedJobs() const {
  return size_t(std::count_if(q_.begin(), q_.end(), [](const Entry& e) { return e.job->isProxyable(); }));
}

// Searches from the back, so the newest proxyable job wins: with A, B, C in order and only A and B
// proxyable, it returns B. The entry stays queued, and null means that none qualifies.
JobRef InflightJobQueue::GetFirstUnproxiedJob() const {
  for (auto it = q_.rbegin(); it != q_.rend(); ++it) {
    if (it->job->isProxyable()) return it->job;
  }
  return nullptr;
}

// Compares job identity, not CID, so another job for the same block stays in the list.
bool InflightJobQueue::Remove(const JobRef& job) {
  auto it = std::find_if(q_.begin(), q_.end(), [&](const Entry& e) { return e.job == job; });
  if (it == q_.end()) return false;
  q_.erase(it);
  return true;
}

// Takes the first entry with this CID and hands the ones before it to the caller: from A, B, C, a
// match on B returns B, sets older to A and leaves C. Without a match, both the queue and older
// stay untouched.
std::optional<InflightJobQueue::Entry> InflightJobQueue::PopMatching(const std::string& cid, std::vector<Entry>& older) {
  auto it = std::find_if(q_.begin(), q_.end(), [&](const Entry& e) { return e.job->shardCidDesc.Cid == cid; });
  if (it == q_.end()) return std::nullopt;
  older.assign(std::make_move_iterator(q_.begin()), std::make_move_iterator(it));
  Entry found = std::move(*it);
  // Runs after the moves, since it also erases the emptied entries, the match included.
  q_.erase(q_.begin(), it + 1);
  return found;
}

}  // namespace tolm::transfer
