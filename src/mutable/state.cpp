/*
 * Keeps the process-wide service clients together with the user's token, identity, account id and
 * the platform's health status, and rebuilds the clients when a token changes. InitClients must
 * run first; until then the client getters return null. Tokens are fixed into a client's request
 * editors when it is built, so SetUserJWT and ApplyAccessToken replace whole clients instead of
 * changing them. A request identity carried in the context takes precedence over the process-wide
 * token and account id for calls made with that context.
 */
#include "src/mutable/state.h"

#include <cstdlib>
#include <mutex>

#include "src/env/env.h"

namespace tolm::mutablelayer {
namespace {

// Pairs a value with its own reader-writer lock. get() returns a copy, so a caller holding a
// client pointer keeps the old client alive and usable after set() has swapped in a new one. Each
// call is atomic by itself, but a get() followed by a set() is not; sequences of that kind need
// hooksMu_ around them.
template <typename T>
class Guarded {
 public:
  T get() const {
    std::shared_lock lock(mu_);
    return value_;
  }
  void set(T v) {
    std::unique_lock lock(mu_);
    value_ = std::move(v);
  }

 private:
  mutable std::shared_mutex mu_;
  T value_{};  // guarded by mu_
};

Guarded<ServiceSettings> settings_;
Guarded<std::shared_ptr<http::HttpRequestDoer>> retrying_;
Guarded<PlatformClientPtr> platform_;
// Built once in InitClients and left alone by both token hooks, so it stays without a token.
Guarded<PlatformClientPtr> platformWithoutJwt_;
Guarded<PlatformClientPtr> platformWithAccessToken_;
Guarded<HelperClientPtr> helper_;
Guarded<EventsClientPtr> events_;
Guarded<std::string> userJwt_;
Guarded<AgentIdentity> identity_;
Guarded<std::string> accountId_;
std::string healthStatus_;  // guarded by PlatformHealthStatusLock

// Serialises the two hooks so that the clients of one rebuild all carry the same token.
std::mutex hooksMu_;

// The strings are moved into the closure, so the editor does not depend on the caller's variables.
// The value is fixed from then on.
http::RequestEditorFn headerEditor(std::string name, std::string value) {
  return [name = std::move(name), value = std::move(value)](const base::Context&, http::Request& r) {
    r.header.set(name, value);
    return base::ok();
  };
}

constexpr std::string_view kRequestIdentityKey = "tolm.requestIdentity";

// How a client carries a token: "Authorization: Bearer <token>" or "X-Api-Token: <token>"; none
// for the client that never carries one.
enum class TokenHeader { Bearer, ApiToken, None };

// The last editor of every client that carries a token: a call made for a request of another
// user carries that request's token, or none, never the node's.
http::RequestEditorFn requestTokenEditor(TokenHeader kind) {
  return [kind](const base::Context& ctx, http::Request& r) {
    auto identity = requestIdentityOf(ctx);
    if (!identity) return base::ok();
    // No value and an empty value differ here: without a value the headers stay as the earlier
    // editors left them, while an empty token removes the header.
    auto token = identity->token();
    if (!token) return base::ok();
    // None would fall into the X-Api-Token branch, but options() does not add this editor for that
    // kind.
    const char* name = kind == TokenHeader::Bearer ? "Authorization" : "X-Api-Token";
    if (token->empty()) r.header.del(name);
    else r.header.set(name, kind == TokenHeader::Bearer ? "Bearer " + *token : *token);
    return base::ok();
  };
}

// The fixed token headers come first and the request's token after them, so that the later editor
// can overwrite or delete what the earlier one set. The shared retrying doer is read here, at
// build time, so it must be set before any client is built.
std::vector<openapi::ClientOption> options(const std::vector<http::RequestEditorFn>& editors, TokenHeader kind) {
  std::vector<openapi::ClientOption> out;
  for (const auto& e : editors) out.push_back(openapi::WithRequestEditorFn(e));
  if (kind != TokenHeader::None) out.push_back(openapi::WithRequestEditorFn(requestTokenEditor(kind)));
  out.push_back(openapi::WithRequestEditorFn(SetTraceIdHeaderToRequest));
  out.push_back(openapi::WithHTTPClient(retrying_.get()));
  return out;
}

// A client that cannot be built is fatal: the dereference after the check relies on Panic not
// returning.
template <typename Client, typename Make>
std::shared_ptr<Client> build(Make make, const std::string& server, const std::vector<http::RequestEditorFn>& editors,
                              const char* failure, TokenHeader kind) {
  auto c = make(server, options(editors, kind));
  if (!c) log().Panic(base::Context::background(), failure, c.error().text());
  return std::make_shared<Client>(std::move(*c));
}

PlatformClientPtr buildPlatform(const std::vector<http::RequestEditorFn>& editors, const char* failure,
                                TokenHeader kind = TokenHeader::Bearer) {
  return build<tolmplatformv1::ClientWithResponses>(
      [](std::string s, const std::vector<openapi::ClientOption>& o) { return tolmplatformv1::NewClientWithResponses(s, o); },
      platformApiBase(), editors, failure, kind);
}
HelperClientPtr buildHelper(const std::vector<http::RequestEditorFn>& editors) {
  return build<helper::ClientWithResponses>(
      [](std::string s, const std::vector<openapi::ClientOption>& o) { return helper::NewClientWithResponses(s, o); },
      settings_.get().helperAddress, editors, "Unable to initialize helper : ", TokenHeader::Bearer);
}
// The kind must name the same header that the token hooks set for this client. Otherwise a
// request's token would be sent beside the node's instead of replacing it.
EventsClientPtr buildEvents(const std::vector<http::RequestEditorFn>& editors) {
  return build<tolmevents::ClientWithResponses>(
      [](std::string s, const std::vector<openapi::ClientOption>& o) { return tolmevents::NewClientWithResponses(s, o); },
      settings_.get().eventsAddress, editors, "Unable to initialize tolm events : ", TokenHeader::ApiToken);
}

}  // namespace

// Handing over an empty string also counts: token() then has a value, and the request editor
// strips the token header.
void RequestIdentity::handOver(const std::string& token) {
  std::lock_guard lock(mu_);
  token_ = token;
}
std::optional<std::string> RequestIdentity::token() const {
  std::lock_guard lock(mu_);
  return token_;
}
std::string RequestIdentity::accountId() const {
  std::lock_guard lock(mu_);
  return accountId_;
}
void RequestIdentity::setAccountId(const std::string& id) {
  std::lock_guard lock(mu_);
  accountId_ = id;
}

// The context holds a shared pointer, so a token handed over later is seen by everyone who already
// holds this context or a copy of it.
base::Context withRequestIdentity(const base::Context& ctx) {
  return ctx.withValue(std::string(kRequestIdentityKey), std::make_shared<RequestIdentity>());
}

// Null means that the call is not tied to a request identity, and callers fall back to the
// process-wide values.
std::shared_ptr<RequestIdentity> requestIdentityOf(const base::Context& ctx) {
  const auto* identity = ctx.valueAs<std::shared_ptr<RequestIdentity>>(kRequestIdentityKey);
  return identity ? *identity : nullptr;
}

std::shared_mutex PlatformHealthStatusLock;

ServiceSettings serviceSettingsFromEnvironment() {
  ServiceSettings s;
  s.platformAddress = env::setting("TOLM_PLATFORM_URL", "");
  s.helperAddress = env::setting("TOLM_HELPER_URL", "");
  s.eventsAddress = env::setting("TOLM_EVENTS_URL", "");
  return s;
}

// Trailing slashes are dropped before the version is added, so "host", "host/" and "host//" all
// give "host/v1".
std::string platformApiBase() {
  std::string a = settings_.get().platformAddress;
  while (!a.empty() && a.back() == '/') a.pop_back();
  return a + "/v1";
}

// The health path sits beside the versioned API and not below it: "host/" gives
// "host/actuator/health".
std::string platformHealthEndpoint() {
  std::string a = settings_.get().platformAddress;
  while (!a.empty() && a.back() == '/') a.pop_back();
  return a + "/actuator/health";
}

// The order matters: the builders read the addresses from settings_ and the doer from retrying_,
// so both are stored before the first client is built. A second call starts afresh, with no token,
// identity or account id.
void InitClients(const ServiceSettings& settings, std::shared_ptr<http::HttpRequestDoer> inner) {
  std::lock_guard lock(hooksMu_);
  settings_.set(settings);
  if (!inner) inner = http::defaultDoer();
  // The wait grows with the attempt number: 2 gives 200 ms plus one microsecond.
  retrying_.set(std::make_shared<http::RetryingDoer>(
      std::move(inner), http::RetryPolicy{2, [](int attempt) { return ShortLinearBackoff(attempt) + std::chrono::microseconds(1); }}));
  platform_.set(buildPlatform({}, "Unable to initialize tolmplatform v1: "));
  platformWithoutJwt_.set(buildPlatform({}, "Unable to initialize tolmplatform v1 without JWT: ", TokenHeader::None));
  // Stays null until ApplyAccessToken has run.
  platformWithAccessToken_.set(nullptr);
  helper_.set(buildHelper({}));
  events_.set(buildEvents({}));
  // Forgetting the old token is needed here: if it were kept, SetUserJWT with the same token would
  // return early and leave the new clients without it.
  userJwt_.set("");
  identity_.set({});
  accountId_.set("");
  SetPlatformHealthStatus("");
}

PlatformClientPtr PlatformClient() { return platform_.get(); }
PlatformClientPtr PlatformClientWithoutJWT() { return platformWithoutJwt_.get(); }
PlatformClientPtr PlatformClientWithAccessToken() { return platformWithAccessToken_.get(); }
HelperClientPtr HelperClient() { return helper_.get(); }
EventsClientPtr TolmEventsClient() { return events_.get(); }
std::shared_ptr<http::HttpRequestDoer> RetryingDoer() { return retrying_.get(); }

void SetUserJWT(const std::string& token) {
  std::lock_guard lock(hooksMu_);
  // An empty token is ignored and so cannot log the user out, and a repeated one does not cause a
  // rebuild. The comparison is made under hooksMu_, so two callers with the same new token rebuild
  // only once.
  if (token.empty() || token == userJwt_.get()) return;
  userJwt_.set(token);
  auto bearer = headerEditor("Authorization", "Bearer " + token);
  platform_.set(buildPlatform({bearer}, "Unable to initialize tolmplatform v1: "));
  helper_.set(buildHelper({bearer}));
  events_.set(buildEvents({headerEditor("X-Api-Token", token)}));
}

// Takes the token from the stored identity, so SetCurrentIdentity must be called first.
void ApplyAccessToken() {
  std::lock_guard lock(hooksMu_);
  const std::string token = identity_.get().accessToken;
  auto bearer = headerEditor("Authorization", "Bearer " + token);
  // Kept apart from the main client because a later SetUserJWT replaces platform_ but leaves this
  // one with the access token.
  platformWithAccessToken_.set(buildPlatform({bearer}, "Unable to initialize tolmplatform v1: "));
  platform_.set(buildPlatform({bearer}, "Unable to initialize tolmplatform v1: "));
  helper_.set(buildHelper({bearer}));
  events_.set(buildEvents({headerEditor("X-Api-Token", token)}));
}

base::Result<void> SetTraceIdHeaderToRequest(const base::Context& ctx, http::Request& request) {
  // Without a trace id in the context the header is removed, so no empty or left-over id goes out.
  if (ctx.value(misc::kTraceIdKey) == nullptr) {
    request.header.del("X-Trace-Id");
    return base::ok();
  }
  request.header.set("X-Trace-Id", misc::GetTraceIdFromcontext(ctx));
  return base::ok();
}

std::chrono::nanoseconds ShortLinearBackoff(int attempt) { return std::chrono::milliseconds(100) * attempt; }

std::string CurrentUserJWT() { return userJwt_.get(); }
// Returns both fields from one read. Asking for the user id and the access token separately may
// straddle a change and give a mismatched pair.
AgentIdentity CurrentIdentity() { return identity_.get(); }
// Only stores the values; the clients go on with their old token until ApplyAccessToken runs.
void SetCurrentIdentity(const std::string& userId, const std::string& accessToken) {
  identity_.set(AgentIdentity{userId, accessToken});
}
std::string CurrentAccessToken() { return identity_.get().accessToken; }
std::string CurrentUserID() { return identity_.get().userId; }
std::string CurrentUserAccountID() { return accountId_.get(); }
void SetCurrentUserAccountID(const std::string& id) { accountId_.set(id); }
// With a request identity its account id is returned even when empty, with no fallback to the
// process-wide one.
std::string CurrentUserAccountID(const base::Context& ctx) {
  if (auto identity = requestIdentityOf(ctx)) return identity->accountId();
  return accountId_.get();
}
// For a request identity only that request is changed, so one user's account id does not leak into
// the process-wide value.
void SetCurrentUserAccountID(const base::Context& ctx, const std::string& id) {
  if (auto identity = requestIdentityOf(ctx)) return identity->setAccountId(id);
  accountId_.set(id);
}

std::string PlatformHealthStatus() {
  std::shared_lock lock(PlatformHealthStatusLock);
  return healthStatus_;
}
// For callers that already hold PlatformHealthStatusLock; it takes no lock itself, because locking
// a shared_mutex again on the same thread is undefined behaviour.
std::string PlatformHealthStatusWhileLocked() { return healthStatus_; }
void SetPlatformHealthStatus(const std::string& status) {
  std::unique_lock lock(PlatformHealthStatusLock);
  healthStatus_ = status;
}

const misc::TolmEventLogger& log() {
  // Created on first use, and the language guarantees that this happens once even if several
  // threads arrive together.
  static const misc::TolmEventLogger logger = misc::GenerateTolmLogger("agent:mutable");
  return logger;
}

}  // namespace tolm::mutablelayer
