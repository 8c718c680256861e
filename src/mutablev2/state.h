// The agent's client of the platform API version 2: one process-wide client, built at process
// start with the empty token and rebuilt whenever the local API's workspace routes bring another
// bearer token. Every request carries "Authorization: Bearer <token>" (the token the client was
// built with) and "X-Trace-Id" from the caller's context ("<nil>" without one), in that order
// before the call's own editors, and goes out through RetryingDoerV2: at most 2 attempts, a
// transport failure or a status of 500 or more retried once after ShortLinearBackoff(1) on the
// process clock, the body sent whole both times, the context's error when it ends before or
// during the wait, the last 5xx answer returned as an answer. The agent calls none of the
// client's operations.
//
// Thread-safe: SetUserJWTV2 compares, adopts and rebuilds under one lock, so concurrent callers
// and readers see either the old token and client or the new ones, never a mix. A client once
// handed out never changes; requests under way finish on the client they started on. The token
// lives in memory only and is never logged.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/http/client/client.h"
#include "src/api/tolmplatformv2/api.h"
#include "src/misc/logger.h"

namespace tolm::mutablev2 {

// Where the platform lives: TOLM_PLATFORM_URL (scheme and host), the API under "/v2".
struct Settings {
  std::string platformAddress;
};
Settings settingsFromEnvironment();

// The client's base address: the platform address followed by "/v2".
std::string platformV2Base(const Settings& settings);

// Process start, before the command line: makes the logger "agent:mutableV2" and the package
// logger of the signed records, empties the key cache, makes RetryingDoerV2 over `inner` (the
// process's default sender when null) and builds PlatformV2Client with the empty token. A
// failure to build is written at PANIC ("Unable to initialize tolmplatform v2: ...") and ends
// the process. Tests may call it again; the token is then cleared.
void InitPlatformV2(const Settings& settings, std::shared_ptr<http::HttpRequestDoer> inner = nullptr);
// The same from the environment.
void InitPlatformV2();

using PlatformV2ClientPtr = std::shared_ptr<tolmplatformv2::ClientWithResponsesInterface>;

// The current client; null before InitPlatformV2.
PlatformV2ClientPtr PlatformV2Client();
// The shared retrying sender of every client built.
std::shared_ptr<http::HttpRequestDoer> RetryingDoerV2();

// The token hook of POST "/workspaces" and GET "/workspaces/:workspaceMID", called right after
// the mutable layer's hook with the request's bearer token ("" when it carries none). A token
// equal to the one held (same bytes) changes nothing; any other, the empty text included, is
// adopted and the client rebuilt with it. The token is not examined here: the platform checks it.
void SetUserJWTV2(const std::string& token);
// The token the current client was built with.
std::string CurrentUserJWTV2();

// The trace editor: "X-Trace-Id" set to the context's trace id, or "<nil>" when it carries none,
// replacing any value. Never fails.
base::Result<void> SetTraceIdHeaderToRequest(const base::Context& ctx, http::Request& request);
// attempt x 100 ms.
std::chrono::nanoseconds ShortLinearBackoff(int attempt);

// The wiring's logger "agent:mutableV2".
const misc::TolmEventLogger& log();

}  // namespace tolm::mutablev2
