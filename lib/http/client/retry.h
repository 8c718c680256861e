// A sender that repeats a request through another sender: an attempt fails on a transport error
// or on an answer with status 500 or more (429 and every other status end the request at once).
// After a failed attempt that is not the last, it waits `backoff(attempt)` on the process clock
// (ending with the context's error if the context ends first) and sends the same request again.
// When the attempts are used up the last outcome is handed back unchanged: an error, or an answer
// of status 500 or more. One attempt at a time; no time limit but the context's; no log lines.
// Thread-safe when the inner sender is: it keeps no state between calls.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "lib/http/client/client.h"

namespace http {

struct RetryPolicy {
  int maxAttempts = 1;  // at most this many attempts; 1 or less repeats nothing
  // The wait after failed attempt n (1-based).
  std::function<std::chrono::nanoseconds(int attempt)> backoff = [](int) { return std::chrono::nanoseconds(0); };
};

class RetryingDoer : public HttpRequestDoer {
 public:
  RetryingDoer(std::shared_ptr<HttpRequestDoer> inner, RetryPolicy policy)
      : inner_(std::move(inner)), policy_(std::move(policy)) {}

  base::Result<Response> Do(const base::Context& ctx, const Request& request) override;

 private:
  std::shared_ptr<HttpRequestDoer> inner_;
  RetryPolicy policy_;
};

}  // namespace http
