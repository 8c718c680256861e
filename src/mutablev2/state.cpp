/*
 * Holds the one platform v2 client of the process and replaces it whenever a different user token
 * arrives. InitPlatformV2 must run first: it stores the settings and the retrying sender that
 * later rebuilds reuse. Settings, sender, token and client share one mutex, and callers receive
 * shared pointers, so a swap leaves a client already in use untouched.
 */
#include "src/mutablev2/state.h"

#include <mutex>

#include "lib/http/client/retry.h"
#include "src/api/tolmplatformv2/signed.h"
#include "src/env/env.h"
#include "src/store/store.h"

namespace tolm::mutablev2 {
namespace {

// Not recursive: code running under it, build included, must not call the accessors below, which
// lock it again.
std::mutex mu;
Settings settings_;                               // guarded by mu
std::shared_ptr<http::HttpRequestDoer> retrying;  // guarded by mu
PlatformV2ClientPtr client;                       // guarded by mu
std::string token_;                               // guarded by mu; CurrentUserJWTV2

// Builds a client keyed with `token`. Caller holds mu.
base::Result<PlatformV2ClientPtr> build(const std::string& token) {
  // The header value is captured by copy, so each client keeps the token it was built with after
  // token_ changes.
  http::RequestEditorFn bearer = [value = "Bearer " + token](const base::Context&, http::Request& r) {
    r.header.set("Authorization", value);
    return base::ok();
  };
  auto c = tolmplatformv2::NewClientWithResponses(platformV2Base(settings_),
                                                  {openapi::WithRequestEditorFn(std::move(bearer)),
                                                   openapi::WithRequestEditorFn(SetTraceIdHeaderToRequest),
                                                   openapi::WithHTTPClient(retrying)});
  if (!c) return std::unexpected(c.error());
  return std::make_shared<tolmplatformv2::ClientWithResponses>(std::move(*c));
}

}  // namespace

Settings settingsFromEnvironment() { return Settings{env::setting("TOLM_PLATFORM_URL", "")}; }

// Trailing slashes are dropped first, so "host//" gives "host/v2"; an empty address gives just
// "/v2".
std::string platformV2Base(const Settings& settings) {
  std::string a = settings.platformAddress;
  while (!a.empty() && a.back() == '/') a.pop_back();
  return a + "/v2";
}

void InitPlatformV2(const Settings& settings, std::shared_ptr<http::HttpRequestDoer> inner) {
  store::resetForTesting();
  (void)log();
  (void)tolmplatformv2::log();
  std::lock_guard lock(mu);
  settings_ = settings;
  if (!inner) inner = http::defaultDoer();
  // The 2 counts attempts in total, so there is one retry, after 100 ms.
  retrying = std::make_shared<http::RetryingDoer>(std::move(inner), http::RetryPolicy{2, ShortLinearBackoff});
  // Cleared before building, so that a repeated start does not carry over the earlier token.
  token_.clear();
  auto built = build(token_);
  if (!built) log().Panic(base::Context::background(), "Unable to initialize tolmplatform v2: ", built.error().text());
  client = std::move(*built);
}

void InitPlatformV2() { InitPlatformV2(settingsFromEnvironment()); }

PlatformV2ClientPtr PlatformV2Client() {
  std::lock_guard lock(mu);
  return client;
}

std::shared_ptr<http::HttpRequestDoer> RetryingDoerV2() {
  std::lock_guard lock(mu);
  return retrying;
}

void SetUserJWTV2(const std::string& token) {
  std::lock_guard lock(mu);
  // Without this check each request with the same token would build another client.
  if (token == token_) return;
  token_ = token;
  // Building with these three options cannot fail; a failure would keep the previous client.
  if (auto built = build(token_)) client = std::move(*built);
}

std::string CurrentUserJWTV2() {
  std::lock_guard lock(mu);
  return token_;
}

base::Result<void> SetTraceIdHeaderToRequest(const base::Context& ctx, http::Request& request) {
  request.header.set("X-Trace-Id", misc::GetTraceIdFromcontext(ctx));
  return base::ok();
}

// Grows by a fixed step: attempt 1 waits 100 ms, attempt 3 waits 300 ms.
std::chrono::nanoseconds ShortLinearBackoff(int attempt) { return std::chrono::milliseconds(100) * attempt; }

const misc::TolmEventLogger& log() {
  static const misc::TolmEventLogger logger = misc::GenerateTolmLogger("agent:mutableV2");
  return logger;
}

}  // namespace tolm::mutablev2
