#include "lib/base/ticker.h"

namespace base {

Ticker::Ticker(std::chrono::nanoseconds period) : period_(period), last_(clock().now()) {}

bool Ticker::wait(const Context& ctx) {
  if (ctx.done()) return false;
  const WallTime next = last_ + period_;
  const WallTime now = clock().now();
  if (next <= now) {
    // One tick waited; those after it were dropped. The next one falls after now.
    last_ += period_ * ((now - last_) / period_);
    return true;
  }
  if (!clock().sleepFor(ctx, next - now)) return false;
  last_ = next;
  return true;
}

}  // namespace base
