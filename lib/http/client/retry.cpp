/*
 * Loops over the inner sender and leaves on an acceptable answer, the last attempt or an ended
 * context.
 */
#include "lib/http/client/retry.h"

#include "lib/base/clock.h"

namespace http {

base::Result<Response> RetryingDoer::Do(const base::Context& ctx, const Request& request) {
  int attempts = std::max(1, policy_.maxAttempts);
  for (int attempt = 1;; ++attempt) {
    auto result = inner_->Do(ctx, request);
    bool failed = !result || result->statusCode >= 500;
    if (!failed || attempt >= attempts) return result;
    // Checked before the wait, so an ended context's error replaces the attempt's own outcome.
    if (auto err = ctx.err()) return std::unexpected(*err);
    if (!base::clock().sleepFor(ctx, policy_.backoff(attempt))) {
      return std::unexpected(ctx.err().value_or(base::ErrCanceled));
    }
  }
}

}  // namespace http
