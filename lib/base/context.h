// Context carries cancellation, a deadline and request-scoped values across calls and threads,
// like the contexts the agent passes to every blocking operation.
//
// A Context is a cheap handle; copies share state. `Context::background()` is never done.
// Children made with `withCancel`, `withTimeout` or `withDeadline` are done when their parent is,
// when cancelled, or at their deadline; `withValue` children share their parent's cancellation.
// Every method is safe to call from any thread.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace base {

inline const Error ErrCanceled = Error::sentinel("context canceled");
inline const Error ErrDeadlineExceeded = Error::sentinel("context deadline exceeded");

using SteadyTime = std::chrono::steady_clock::time_point;

namespace detail {
struct CancelState;
struct ValueNode;
}  // namespace detail

// Unregisters a done-callback when destroyed (or on reset()), waiting for it to return when it
// is running on another thread. Movable, not copyable.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(std::weak_ptr<detail::CancelState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  DoneRegistration(DoneRegistration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
  DoneRegistration& operator=(DoneRegistration&& o) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration() { reset(); }
  void reset();

 private:
  std::weak_ptr<detail::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root context: never cancelled, no deadline, no values.
  static Context background();

  // True once cancelled or past the deadline.
  bool done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; nothing before.
  std::optional<Error> err() const;
  // The earliest deadline on the chain, if any.
  std::optional<SteadyTime> deadline() const;
  // Time left until the deadline (never negative), or nothing without a deadline.
  std::optional<std::chrono::nanoseconds> remaining() const;

  // The nearest value stored under `key`, or nullptr.
  const std::any* value(std::string_view key) const;
  template <typename T>
  const T* valueAs(std::string_view key) const {
    const std::any* v = value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Blocks until the context is done or `d` has passed (real time). Returns true when done.
  bool waitFor(std::chrono::nanoseconds d) const;

  // Runs `fn` once when the context becomes done (at once, on this thread, when it already is:
  // so never call it holding a lock that `fn` takes). The callback runs on the cancelling thread
  // and must not block. Destroying or resetting the registration removes the callback; when it
  // is running on another thread just then, the reset waits until it has returned and its
  // function object is gone, so that it never outlives what it captured. Hence never reset a
  // registration while holding a lock that `fn` takes.
  [[nodiscard]] DoneRegistration onDone(std::function<void()> fn) const;

  Context withValue(std::string key, std::any value) const;

 private:
  friend struct CancelScope;
  friend std::pair<Context, std::function<void()>> withCancel(const Context&);
  friend std::pair<Context, std::function<void()>> withDeadline(const Context&, SteadyTime);
  std::shared_ptr<detail::CancelState> cancel_;
  std::shared_ptr<const detail::ValueNode> values_;
};

using CancelFunc = std::function<void()>;

// A child that is cancelled by calling the returned function (idempotent) or with its parent.
std::pair<Context, CancelFunc> withCancel(const Context& parent);
// A child that is also done at `deadline` (or at the parent's, when earlier).
std::pair<Context, CancelFunc> withDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> withTimeout(const Context& parent, std::chrono::nanoseconds timeout);

// A child context that is cancelled when this object is destroyed: the usual scope-bound form.
struct CancelScope {
  explicit CancelScope(const Context& parent);
  CancelScope(const Context& parent, std::chrono::nanoseconds timeout);
  ~CancelScope() { cancel(); }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  void cancel() const { if (cancelFn) cancelFn(); }
  Context ctx;
  CancelFunc cancelFn;
};

}  // namespace base
