/*
 * Shares out a bounded amount under one mutex. take() books at once, refuses, or parks a Waiter
 * whose timer runs for its patience; release() gives an amount back and books it for waiters that
 * now fit before waking them. stop() wakes them without a grant, so they return empty.
 */
#include "lib/http/server/gate.h"

namespace http::detail {

asio::awaitable<std::optional<Gate::Hold>> Gate::take(size_t amount, std::string key,
                                                      std::chrono::milliseconds patience) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  auto waiter = std::make_shared<Waiter>(Waiter{amount, key, timer});
  {
    std::lock_guard lock(mu_);
    if (fits(amount, key)) {
      use(amount, key);
      co_return Hold(this, amount, key);
    }
    // An amount above a bound could never fit, so it is refused now rather than after its
    // patience.
    if (stopped_ || (total_ > 0 && amount > total_) || (perKey_ > 0 && amount > perKey_)) co_return std::nullopt;
    timer->expires_after(patience);
    waiters_.push_back(waiter);
  }
  // A grant cancels the timer through this strand, so it cannot come before the wait starts.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(mu_);
  // `granted` decides, not the timer's result: a release may book the share after the timer
  // expired but before this lock was taken.
  if (waiter->granted) co_return Hold(this, amount, key);
  std::erase(waiters_, waiter);
  co_return std::nullopt;
}

void Gate::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  for (auto& w : waiters_) wake(w);
}

bool Gate::fits(size_t amount, const std::string& key) const {
  if (total_ > 0 && used_ + amount > total_) return false;
  auto it = perKeyUsed_.find(key);
  const size_t held = it == perKeyUsed_.end() ? 0 : it->second;
  if (perKey_ > 0 && held + amount > perKey_) return false;
  // With a total of 100, a reserve of 20 and 70 used, a key that holds some may take 10 more (70 +
  // 10 + 20 = 100) but not 11; a key that holds nothing may take 30, if its own bound allows.
  if (total_ > 0 && reserve_ > 0 && held > 0 && used_ + amount + reserve_ > total_) return false;
  return true;
}

void Gate::use(size_t amount, const std::string& key) {
  used_ += amount;
  if (perKey_ > 0 || reserve_ > 0) perKeyUsed_[key] += amount;
}

void Gate::wake(const std::shared_ptr<Waiter>& w) {
  asio::post(w->timer->get_executor(), [timer = w->timer] { timer->cancel(); });
}

void Gate::release(size_t amount, const std::string& key) {
  std::lock_guard lock(mu_);
  used_ -= amount;
  if (perKey_ > 0 || reserve_ > 0) {
    auto it = perKeyUsed_.find(key);
    if (it != perKeyUsed_.end() && (it->second -= amount) == 0) perKeyUsed_.erase(it);
  }
  // A waiter that does not fit is passed over, so a large one does not block smaller ones behind
  // it.
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (!fits((*it)->amount, (*it)->key)) {
      ++it;
      continue;
    }
    use((*it)->amount, (*it)->key);
    (*it)->granted = true;
    wake(*it);
    it = waiters_.erase(it);
  }
}

}  // namespace http::detail
