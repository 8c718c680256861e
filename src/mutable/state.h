// The mutable layer's process-wide state: the five service clients with their shared retrying
// sender, the tokens they are keyed with, the current user and account ids, and the platform's
// health text.
//
// Every value is replaced as a whole under its own lock; a reader gets a copy (for a client, a
// shared pointer it keeps for all the attempts of its call), never part of a value. The hooks
// `SetUserJWT` and `ApplyAccessToken` may run from any thread while other threads send requests.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/http/client/client.h"
#include "lib/http/client/retry.h"
#include "src/api/tolmevents/api.h"
#include "src/api/tolmplatformv1/api.h"
#include "src/helper/api.h"
#include "src/misc/logger.h"

namespace tolm::mutablelayer {

// Where the three services live (see the README's settings table).
struct ServiceSettings {
  std::string platformAddress;  // TOLM_PLATFORM_URL: scheme and host; the API is under "/v1"
  std::string helperAddress;    // TOLM_HELPER_URL: the helper node's gateway
  std::string eventsAddress;    // TOLM_EVENTS_URL
};
ServiceSettings serviceSettingsFromEnvironment();

// The platform API base: the platform address followed by "/v1".
std::string platformApiBase();
// The health endpoint: the platform address followed by "/actuator/health".
std::string platformHealthEndpoint();

using PlatformClientPtr = std::shared_ptr<tolmplatformv1::ClientWithResponses>;
using HelperClientPtr = std::shared_ptr<helper::ClientWithResponses>;
using EventsClientPtr = std::shared_ptr<tolmevents::ClientWithResponses>;

// Package start: makes the retrying sender over `inner` (the process's default sender when
// null) and builds PlatformClient, PlatformClientWithoutJWT, HelperClient and TolmEventsClient
// without a token. May be called again (tests); the tokens and ids are then cleared too.
void InitClients(const ServiceSettings& settings, std::shared_ptr<http::HttpRequestDoer> inner = nullptr);

PlatformClientPtr PlatformClient();
PlatformClientPtr PlatformClientWithoutJWT();
// Null until the first ApplyAccessToken.
PlatformClientPtr PlatformClientWithAccessToken();
HelperClientPtr HelperClient();
EventsClientPtr TolmEventsClient();
std::shared_ptr<http::HttpRequestDoer> RetryingDoer();

// The identity of one request of another user (over TCP): its token and the account id its own
// calls learn. A call of the platform, helper or events clients made with a context that carries
// one, once the request's token has been handed to it, sends that token (none when the request
// has none) in place of the node's; the account id it learns stays with the request. The node's
// own token, user, account and clients are never changed through it. Thread-safe.
class RequestIdentity {
 public:
  // The request's token, from now on used by every call made with the request's context.
  void handOver(const std::string& token);
  // Nothing before handOver: the calls then go out as the node's.
  std::optional<std::string> token() const;
  // "" until the request learns its account.
  std::string accountId() const;
  void setAccountId(const std::string& id);

 private:
  mutable std::mutex mu_;
  std::optional<std::string> token_;  // guarded by mu_
  std::string accountId_;             // guarded by mu_
};
// A child of `ctx` carrying a new, empty request identity.
base::Context withRequestIdentity(const base::Context& ctx);
// The request identity `ctx` carries, or null (the node's own work, the Unix socket).
std::shared_ptr<RequestIdentity> requestIdentityOf(const base::Context& ctx);

// Adopts a user's bearer token: nothing when empty or equal to CurrentUserJWT; otherwise stores
// it and rebuilds PlatformClient, HelperClient (Authorization) and TolmEventsClient (X-Api-Token).
void SetUserJWT(const std::string& token);
// Rebuilds PlatformClientWithAccessToken, PlatformClient, HelperClient and TolmEventsClient with
// CurrentAccessToken, always. CurrentUserJWT is left as it is.
void ApplyAccessToken();

// The trace-id editor: "X-Trace-Id" from the context's "traceID", removed when it carries none.
base::Result<void> SetTraceIdHeaderToRequest(const base::Context& ctx, http::Request& request);
// attempt x 100 ms.
std::chrono::nanoseconds ShortLinearBackoff(int attempt);

std::string CurrentUserJWT();

// The adopted identity: the subject of the agent's own access token and that token. The two are
// one value under one lock, so no reader (the task queue, the reporters, the cloud-bridge check)
// ever sees the user id of one token with another token.
struct AgentIdentity {
  std::string userId;
  std::string accessToken;
};
AgentIdentity CurrentIdentity();
void SetCurrentIdentity(const std::string& userId, const std::string& accessToken);
std::string CurrentAccessToken();
std::string CurrentUserID();
std::string CurrentUserAccountID();
void SetCurrentUserAccountID(const std::string& id);
// The same for the work of `ctx`: with a request identity, the account that request learnt (""
// before), and what it learns stays with it; without one, the node's.
std::string CurrentUserAccountID(const base::Context& ctx);
void SetCurrentUserAccountID(const base::Context& ctx, const std::string& id);

// The "status" text of the last health answer that parsed, guarded by PlatformHealthStatusLock.
extern std::shared_mutex PlatformHealthStatusLock;
std::string PlatformHealthStatus();
// The text for a caller that already holds PlatformHealthStatusLock.
std::string PlatformHealthStatusWhileLocked();
void SetPlatformHealthStatus(const std::string& status);

// The package logger "agent:mutable".
const misc::TolmEventLogger& log();

}  // namespace tolm::mutablelayer
