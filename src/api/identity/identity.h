// What every route handler of the local API starts from: the request's trace id and traced
// context, its bearer token (or the agent's own access token for the local cloud bridge), the
// adoption of a request's token as the agent's identity, the send-key and send-id checks that
// admit a send recipient without a bearer token, and the shared answers (the JSON error, the
// storage-status gate, the status of a record-status error).
//
// Bearer tokens, read keys and send keys never reach a log line. All functions are safe to call
// from concurrent requests.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/http/server/server.h"
#include "lib/openapi/server/server.h"
#include "src/cmd/server/middleware.h"
#include "src/misc/logger.h"

namespace tolm::api {

// The API package's logger "agent:api".
const misc::TolmEventLogger& log();

// A new version 6 (time-ordered) UUID in canonical text form: the time of a version 1 UUID with
// its most significant bits first, so that ids sort by creation time.
std::string GetNewUUIDv6();

// The request's "X-Trace-Id", or a new version 1 UUID written back into that header, so every
// later call for the same request (the request logger's, the handler's) sees the same id.
using cmd::GenerateTraceIDusingRequest;
// The trace id and the request's context carrying it under "traceID".
std::pair<std::string, base::Context> GetTraceIDAndRequestContext(http::ServerRequest& request);

// The request's bearer token ("Authorization: Bearer <token>" with a readable subject), or, for a
// token of the local cloud bridge (subject "tolm-cloud-bridge", HMAC-signed with the SHA-256 of
// the current user id), the agent's own access token; "" otherwise (the reason logged at Error).
// Other tokens are returned unverified.
std::string GetJWSFromRequest(const http::ServerRequest& request);

// Adopts the request's token as the agent's own access token and its subject as the user id
// (both in one step), re-keys the platform clients, and, for a new subject, starts the agent-up
// report. Returns 0 and no error, or the status and error of the refusal:
// 403 "Error when attempting to update the token - no identification present",
// 400 the same text (no subject), "... - could not retrieve expiry", "... - already expired".
struct [[nodiscard]] Adoption {
  int status = 0;
  std::optional<base::Error> error;
};
Adoption extractContributionAccountIDAndJWT(const http::ServerRequest& request, const base::Context& ctx);

// True for a request that came in on the local Unix socket (not over TCP).
bool isLocalClient(const http::ServerRequest& request);

// The send API key (TOLM_SEND_API_KEY: 128 lower-case hexadecimal characters; unset or of
// another form, no key is accepted) against the header "X-Tolm-Send-API-Key", compared in
// constant time; "not allowed incorrect API key" otherwise.
base::Result<void> VerifyTolmSendAPIKeyFromHeader(const http::ServerRequest& request);
// The send id of "X-Tolm-Send-ID" checked with the local cache (bucket "_TolmSendBucket", 300 s)
// or the platform (whose verdict, a failure counting as "not valid", is then cached). Returns
// the header's value and the verdict.
[[nodiscard]] std::pair<std::string, base::Result<void>> VerifySendIDFromHeader(const http::ServerRequest& request);

// Logs `message` at Error (without any key or token the request carries) and answers `code` with
// {"code": code, "message": message}.
openapi::server::HandlerResult handleError(const base::Context& ctx, openapi::server::RouteContext& c, int code,
                                           const std::string& message);

// The storage-status gate: when StorageStatus is none of `allowed`, answers 500 "agent is not in a
// valid mode - <status>" and returns true.
bool refusedByStorageStatus(const base::Context& ctx, openapi::server::RouteContext& c,
                            std::initializer_list<std::string_view> allowed);

// The status of a failed record operation, by the error's kind: ErrInvalidRequest ("Invalid
// Request") 404, ErrInvalidOperation ("Invalid Operation") 405, ErrWorkspaceBusy 503, anything
// else 500. Only the error itself counts, not one it wraps: a wrapped error says more than the
// status would, and is answered 500 with its text.
int recordStatusCode(const base::Error& error);

// What the identity helpers call beyond the mutable layer, installed at start-up.
struct IdentityServices {
  // Runs `fn` as a background activity of the process. Default: runs it at once.
  std::function<void(std::function<void(const base::Context&)> fn)> startBackground;
  // Hands the agent-up analytics report to the analytics senders' queue and returns at once.
  // Default: nothing (the analytics client is not built yet).
  std::function<void(const base::Context&)> logAgentUp;
};
void installIdentityServices(IdentityServices services);
IdentityServices identityServices();

}  // namespace tolm::api
