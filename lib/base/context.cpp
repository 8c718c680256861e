#include "lib/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace base {
namespace detail {

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::shared_ptr<CancelState> parent;
  std::optional<SteadyTime> deadline;  // effective: the earliest on the chain

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;                           // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu; those not yet run
  uint64_t nextId = 1;                                // guarded by mu
  uint64_t running = 0;                               // guarded by mu; the callback finish() runs now
  std::thread::id runner;                             // guarded by mu; the thread that runs them
  std::condition_variable ranCv;                      // `running` changed
  DoneRegistration parentRegistration;                // guarded by mu

  // Marks the state done with `e` (first call wins) and runs the callbacks one by one outside
  // the lock. Each callback's function object is destroyed before it counts as run, so that a
  // registration reset on another thread returns only once nothing of the callback is left.
  void finish(const Error& e) {
    std::unique_lock lock(mu);
    if (err) return;
    err = e;
    runner = std::this_thread::get_id();
    cv.notify_all();
    while (!callbacks.empty()) {
      auto node = callbacks.extract(callbacks.begin());
      running = node.key();
      lock.unlock();
      node.mapped()();
      node = {};
      lock.lock();
      running = 0;
      ranCv.notify_all();
    }
  }

  // Removes callback `id`; when finish() is running it on another thread, waits until it is done.
  void unregister(uint64_t id) {
    std::unique_lock lock(mu);
    if (callbacks.erase(id) != 0) return;
    if (runner == std::this_thread::get_id()) return;  // from within a callback of ours
    ranCv.wait(lock, [&] { return running != id; });
  }

  bool isDone() {
    std::lock_guard lock(mu);
    return err.has_value();
  }
};

struct ValueNode {
  std::shared_ptr<const ValueNode> parent;
  std::string key;
  std::any value;
};

namespace {

// One thread fires all deadlines, as a timer wheel would.
class DeadlineWatcher {
 public:
  static DeadlineWatcher& instance() {
    static DeadlineWatcher* watcher = new DeadlineWatcher();  // lives for the whole process
    return *watcher;
  }

  void add(const std::shared_ptr<CancelState>& state, SteadyTime when) {
    {
      std::lock_guard lock(mu_);
      queue_.push(Entry{when, state});
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    SteadyTime when;
    std::weak_ptr<CancelState> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.top().when;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto state = queue_.top().state.lock();
      queue_.pop();
      if (!state) continue;
      lock.unlock();
      state->finish(ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  std::thread thread_;
};

}  // namespace
}  // namespace detail

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void DoneRegistration::reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) s->unregister(id_);
  id_ = 0;
  state_.reset();
}

Context Context::background() { return Context(); }

bool Context::done() const { return cancel_ && cancel_->isDone(); }

std::optional<Error> Context::err() const {
  if (!cancel_) return std::nullopt;
  std::lock_guard lock(cancel_->mu);
  return cancel_->err;
}

std::optional<SteadyTime> Context::deadline() const {
  if (!cancel_) return std::nullopt;
  return cancel_->deadline;
}

std::optional<std::chrono::nanoseconds> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  auto left = *d - std::chrono::steady_clock::now();
  return std::max<std::chrono::nanoseconds>(left, std::chrono::nanoseconds(0));
}

const std::any* Context::value(std::string_view key) const {
  for (const detail::ValueNode* n = values_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

bool Context::waitFor(std::chrono::nanoseconds d) const {
  if (!cancel_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lock(cancel_->mu);
  return cancel_->cv.wait_for(lock, d, [&] { return cancel_->err.has_value(); });
}

DoneRegistration Context::onDone(std::function<void()> fn) const {
  if (!cancel_) return {};
  {
    std::lock_guard lock(cancel_->mu);
    if (!cancel_->err) {
      uint64_t id = cancel_->nextId++;
      cancel_->callbacks.emplace(id, std::move(fn));
      return DoneRegistration(cancel_, id);
    }
  }
  fn();
  return {};
}

Context Context::withValue(std::string key, std::any value) const {
  Context child = *this;
  child.values_ = std::make_shared<const detail::ValueNode>(detail::ValueNode{values_, std::move(key), std::move(value)});
  return child;
}

std::pair<Context, CancelFunc> withDeadline(const Context& parent, SteadyTime deadline) {
  auto state = std::make_shared<detail::CancelState>();
  state->parent = parent.cancel_;
  std::optional<SteadyTime> effective = deadline;
  if (parent.cancel_ && parent.cancel_->deadline && *parent.cancel_->deadline < deadline) {
    effective = parent.cancel_->deadline;
  }
  if (deadline == SteadyTime::max()) effective = parent.deadline();
  state->deadline = effective;

  Context child;
  child.cancel_ = state;
  child.values_ = parent.values_;

  if (parent.cancel_) {
    std::weak_ptr<detail::CancelState> weak = state;
    auto reg = parent.onDone([weak, p = parent.cancel_.get()] {
      if (auto s = weak.lock()) {
        std::optional<Error> e;
        {
          std::lock_guard lock(p->mu);
          e = p->err;
        }
        s->finish(e.value_or(ErrCanceled));
      }
    });
    std::lock_guard lock(state->mu);
    state->parentRegistration = std::move(reg);
  }
  if (deadline != SteadyTime::max()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      state->finish(ErrDeadlineExceeded);
    } else {
      detail::DeadlineWatcher::instance().add(state, deadline);
    }
  }
  std::weak_ptr<detail::CancelState> weak = state;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) {
      s->finish(ErrCanceled);
      // Dropped outside our lock: dropping it may wait for the parent's callback, which takes it.
      DoneRegistration fromParent;
      {
        std::lock_guard lock(s->mu);
        fromParent = std::move(s->parentRegistration);
      }
    }
  };
  return {child, cancel};
}

std::pair<Context, CancelFunc> withCancel(const Context& parent) {
  return withDeadline(parent, SteadyTime::max());
}

std::pair<Context, CancelFunc> withTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return withDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

CancelScope::CancelScope(const Context& parent) { std::tie(ctx, cancelFn) = withCancel(parent); }
CancelScope::CancelScope(const Context& parent, std::chrono::nanoseconds timeout) {
  std::tie(ctx, cancelFn) = withTimeout(parent, timeout);
}

}  // namespace base
