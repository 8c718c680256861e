/*
 * Passes host events to any number of subscribers through one bounded queue each. emit() gathers
 * the live subscriptions under the bus lock and pushes after releasing it; push() filters by kind
 * and wakes readers blocked in next(). The bus holds only weak references, so dropping a
 * subscription is enough to end it.
 */
#include "lib/libp2p/host/events.h"

namespace p2p {

std::string_view connectednessName(Connectedness c) {
  switch (c) {
    case Connectedness::NotConnected: return "NotConnected";
    case Connectedness::Connected: return "Connected";
    case Connectedness::CanConnect: return "CanConnect";
    case Connectedness::CannotConnect: return "CannotConnect";
  }
  return "(unrecognized)";
}

std::string_view directionName(Direction d) {
  switch (d) {
    case Direction::Unknown: return "Unknown";
    case Direction::Inbound: return "Inbound";
    case Direction::Outbound: return "Outbound";
  }
  return "(unrecognized)";
}

std::optional<Event> Subscription::next(const base::Context& ctx) {
  auto reg = ctx.onDone([this] {
    // Taking the lock before notifying keeps the wake-up from falling between next()'s check of
    // ctx and its wait.
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !queue_.empty() || closed_ || ctx.done(); });
  // The queue is looked at before the reason for waking, so events queued before close() are still
  // delivered.
  if (queue_.empty()) return std::nullopt;
  Event e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

std::optional<Event> Subscription::tryNext() {
  std::lock_guard l(mu_);
  if (queue_.empty()) return std::nullopt;
  Event e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

void Subscription::close() {
  std::lock_guard l(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool Subscription::closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

void Subscription::push(const Event& e) {
  // Read without the lock: kinds_ is filled in subscribe() before anyone else can see the
  // subscription.
  if (!kinds_.empty() && !kinds_.count(e.index())) return;
  std::lock_guard l(mu_);
  if (closed_) return;
  // With a bound of 2 and events 1 and 2 queued, pushing 3 leaves 2 and 3.
  if (queue_.size() >= bound_) queue_.pop_front();
  queue_.push_back(e);
  cv_.notify_all();
}

base::Result<std::shared_ptr<Subscription>> EventBus::subscribe(std::vector<EventKind> kinds, size_t bound) {
  std::lock_guard l(mu_);
  if (closed_) return std::unexpected(base::Error("event bus closed"));
  auto s = std::make_shared<Subscription>();
  s->kinds_.insert(kinds.begin(), kinds.end());
  s->bound_ = bound;
  subs_.push_back(s);
  return s;
}

void EventBus::emit(const Event& e) {
  std::vector<std::shared_ptr<Subscription>> live;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    for (auto it = subs_.begin(); it != subs_.end();) {
      if (auto s = it->lock(); s && !s->closed()) {
        live.push_back(std::move(s));
        ++it;
      } else {
        // Dropped and closed subscriptions are removed here, on the next emit.
        it = subs_.erase(it);
      }
    }
  }
  for (auto& s : live) s->push(e);
}

void EventBus::close() {
  std::vector<std::weak_ptr<Subscription>> subs;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    subs.swap(subs_);
  }
  for (auto& w : subs) {
    if (auto s = w.lock()) s->close();
  }
}

}  // namespace p2p
