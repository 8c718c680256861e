/*
 * Blocking queue between a search that pushes providers and the threads reading them, with one
 * mutex and one condition variable for all state.
 */
#include "lib/kad/routing.h"

namespace kad {

std::optional<PeerInfo> ProviderStream::next(const base::Context& ctx) {
  // Registered before mu_ is taken, as the callback locks it too. Notifying under the lock keeps a
  // cancellation from slipping in between the predicate check and the wait.
  auto reg = ctx.onDone([this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !queue_.empty() || finished_ || ctx.done(); });
  // The queue decides, not the reason for waking, so providers already queued are still delivered
  // after the end.
  if (queue_.empty()) return std::nullopt;
  PeerInfo p = std::move(queue_.front());
  queue_.pop_front();
  return p;
}

std::vector<PeerInfo> ProviderStream::collect(const base::Context& ctx) {
  std::vector<PeerInfo> out;
  while (auto p = next(ctx)) out.push_back(std::move(*p));
  return out;
}

void ProviderStream::cancel() {
  std::function<void()> fn;
  {
    std::lock_guard l(mu_);
    // Copied out and called unlocked, so the callback may itself call finish() or push().
    fn = cancel_;
  }
  if (fn) fn();
}

void ProviderStream::push(PeerInfo p) {
  std::lock_guard l(mu_);
  queue_.push_back(std::move(p));
  cv_.notify_all();
}

void ProviderStream::finish() {
  std::lock_guard l(mu_);
  finished_ = true;
  cancel_ = nullptr;
  cv_.notify_all();
}

void ProviderStream::setCancel(std::function<void()> fn) {
  std::lock_guard l(mu_);
  if (!finished_) cancel_ = std::move(fn);
}

bool ProviderStream::finished() const {
  std::lock_guard l(mu_);
  return finished_;
}

}  // namespace kad
