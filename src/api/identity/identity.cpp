/*
 * Establishes who a request acts for and gives the route handlers their shared refusals. A handler
 * first takes its trace id and context, then the token is read from the Authorization header, and
 * a local client's token can become the agent's own identity in the mutable layer. Send recipients
 * are admitted by an API key and a send id instead, with the id's verdict cached in the local
 * database. The only mutable state kept here is the set of installed services, guarded by a mutex;
 * the user id and access token live in the mutable layer.
 */
#include "src/api/identity/identity.h"

#include <openssl/crypto.h>
#include <uuid/uuid.h>

#include <chrono>
#include <ctime>
#include <mutex>

#include "lib/base/clock.h"
#include "lib/base/json/writer.h"
#include "src/crypto/keys.h"
#include "src/env/env.h"
#include "src/localdb/store.h"
#include "src/misc/identity/jwt.h"
#include "src/monitoring/state.h"
#include "src/mutable/devices.h"
#include "src/mutable/state.h"
#include "src/namespace/workspace_lock.h"

namespace tolm::api {
namespace {

// A token with this subject is not used itself; once validated, it is exchanged for the agent's
// access token.
constexpr std::string_view kCloudBridgeSubject = "tolm-cloud-bridge";
constexpr std::string_view kAdoptionError = "Error when attempting to update the token - ";

std::mutex servicesMu_;
IdentityServices services_;  // guarded by servicesMu_

std::string uuidText(const uuid_t uuid) {
  // 36 characters of canonical text plus the terminating zero that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(uuid, text);
  return text;
}

base::Logger& plainLog() { return base::logger("agent:api"); }

// Removes every occurrence of the texts in `secrets` (the non-empty ones) from `line`.
std::string withoutSecrets(std::string line, std::initializer_list<std::string_view> secrets) {
  // Each hit is replaced by a marker, so the log still shows that a value stood there: with the
  // secret "abcd1234", "key abcd1234 failed" becomes "key [hidden] failed".
  for (std::string_view secret : secrets) {
    // This also skips the empty value of an absent header. An empty text is found at every
    // position, so the loop below would never end.
    if (secret.size() < 4) continue;  // too short to tell apart from ordinary text
    for (size_t at = line.find(secret); at != std::string::npos; at = line.find(secret, at)) {
      line.replace(at, secret.size(), "[hidden]");
    }
  }
  return line;
}

// Takes the raw token for hiding it in log lines. Unlike GetJWSFromRequest it checks nothing and
// logs nothing, so a malformed token is hidden as well.
std::string bearerOf(const http::ServerRequest& request) {
  const std::string header = request.header.value("Authorization");
  return header.starts_with("Bearer ") ? header.substr(7) : std::string();
}

std::string localTimeText(base::WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The reentrant form, because std::localtime shares one buffer between concurrent requests.
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  return buf;
}

// True for an empty text, so the caller has to check the length separately.
bool isLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Accepts these exact spellings only. Anything else, such as "yes" or "tRUE", gives no value,
// which lets the caller tell an unreadable entry from a stored false.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "True", "TRUE"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "False", "FALSE"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

const misc::TolmEventLogger& log() {
  // Built on the first call, and the language guarantees that concurrent first calls build it
  // once.
  static const misc::TolmEventLogger logger = misc::GenerateTolmLogger("agent:api");
  return logger;
}

void installIdentityServices(IdentityServices services) {
  std::lock_guard lock(servicesMu_);
  services_ = std::move(services);
}

// Returns a copy, so the mutex is free again before a caller runs one of the functions. A slow
// callback, or one that installs services, therefore can't block on it.
IdentityServices identityServices() {
  std::lock_guard lock(servicesMu_);
  return services_;
}

// Reorders the time bits of a version 1 id so that the most significant come first. With time_hi
// 0x123, time_mid 0x4567 and time_low 0x89abcdef the timestamp is 0x123456789abcdef. Its top 48
// bits fill bytes 0 to 5 as 12 34 56 78 9a bc, and the low 12 bits, 0xdef, follow the version
// digit, giving 12345678-9abc-6def and then the unchanged second half.
std::string GetNewUUIDv6() {
  uuid_t v1;
  uuid_generate_time(v1);
  // The 60-bit time of the version 1 id: time_hi (12 bits of bytes 6-7), time_mid, time_low.
  const uint64_t timeLow = (uint64_t(v1[0]) << 24) | (uint64_t(v1[1]) << 16) | (uint64_t(v1[2]) << 8) | v1[3];
  const uint64_t timeMid = (uint64_t(v1[4]) << 8) | v1[5];
  const uint64_t timeHigh = ((uint64_t(v1[6]) & 0x0F) << 8) | v1[7];
  const uint64_t ts = (timeHigh << 48) | (timeMid << 32) | timeLow;
  uuid_t v6;
  const uint64_t top = ts >> 12;  // the 48 most significant bits
  for (int i = 0; i < 6; ++i) v6[i] = static_cast<uint8_t>(top >> (40 - 8 * i));
  // The high half of the byte is the version, 6; the low half takes bits 8 to 11 of the timestamp.
  v6[6] = static_cast<uint8_t>(0x60 | ((ts >> 8) & 0x0F));
  v6[7] = static_cast<uint8_t>(ts & 0xFF);
  for (int i = 8; i < 16; ++i) v6[i] = v1[i];  // variant, clock sequence and node as made
  return uuidText(v6);
}

std::pair<std::string, base::Context> GetTraceIDAndRequestContext(http::ServerRequest& request) {
  std::string id = GenerateTraceIDusingRequest(request);
  // A request over TCP acts for its own user: its context gets an identity of its own, which its
  // token hand-over fills, once for the request (later calls find it on the request's context).
  if (!isLocalClient(request) && !mutablelayer::requestIdentityOf(request.ctx)) {
    request.ctx = mutablelayer::withRequestIdentity(request.ctx);
  }
  return {id, request.ctx.withValue(std::string(misc::kTraceIdKey), id)};
}

// An exact match, so any other address, even an empty one, is treated as a TCP client.
bool isLocalClient(const http::ServerRequest& request) { return request.remoteAddress == "@"; }

std::string GetJWSFromRequest(const http::ServerRequest& request) {
  const std::string header = request.header.value("Authorization");
  if (header.empty()) {
    plainLog().error("GetJWSFromRequest - authorization header is missing");
    return "";
  }
  if (header.size() < 7 || !header.starts_with("Bearer ")) {
    plainLog().error("GetJWSFromRequest - authorization header is malformed");
    return "";
  }
  const std::string token = header.substr(7);
  auto subject = misc::GetTokenSubject(token);
  if (!subject || token.empty()) {
    plainLog().error("GetJWSFromRequest - authorization header has no subject");
    return "";
  }
  // An ordinary user's token leaves here with only its subject read. Expiry is checked later, in
  // extractContributionAccountIDAndJWT.
  if (*subject != kCloudBridgeSubject) return token;
  // One reading of both values: the key and the token handed out belong to the same user.
  const mutablelayer::AgentIdentity identity = mutablelayer::CurrentIdentity();
  // Without a user id there is no key to check the bridge's signature with and no identity to lend
  // it.
  if (identity.userId.empty()) {
    plainLog().error("GetJWSFromRequest - cloud bridge started before agent got a JWT");
    return "";
  }
  // The key is derived from the current user id, so a bridge token signed for another user fails
  // validation and ends as "incorrect user".
  auto key = crypto::GenerateKeyFromData(
      std::span(reinterpret_cast<const uint8_t*>(identity.userId.data()), identity.userId.size()));
  if (!key ||
      !misc::ValidateJWT(token, std::string_view(reinterpret_cast<const char*>(key->data()), key->size()))) {
    plainLog().error("GetJWSFromRequest - incorrect user");
    return "";
  }
  return identity.accessToken;
}

// Checks subject and expiry before the client's origin, so an expired token sent over TCP is
// answered 400 and an unexpired one 403. Nothing is stored until every check has passed.
Adoption extractContributionAccountIDAndJWT(const http::ServerRequest& request, const base::Context& ctx) {
  const std::string token = GetJWSFromRequest(request);
  log().Debug(ctx, "extractContributionAccountIDAndJWT - adopting the request's token");
  if (token.empty()) return {403, base::Error(std::string(kAdoptionError) + "no identification present")};
  auto subject = misc::GetTokenSubject(token);
  if (!subject) return {400, base::Error(std::string(kAdoptionError) + "no identification present")};
  log().Debug(ctx, "extractContributionAccountIDAndJWT  sub - ", *subject);
  auto expiry = misc::GetTokenExpiry(token);
  if (!expiry) return {400, base::Error(std::string(kAdoptionError) + "could not retrieve expiry")};
  log().Debug(ctx, "extractContributionAccountIDAndJWT  expiry - ", localTimeText(*expiry));
  if (*expiry < base::clock().now()) return {400, base::Error(std::string(kAdoptionError) + "already expired")};
  // Only the local application gives the node its identity; another user's request (over TCP)
  // keeps its token to itself.
  if (!isLocalClient(request)) {
    return {403, base::Error(std::string(kAdoptionError) + "only local clients may update the token")};
  }
  // Compared before SetCurrentIdentity overwrites the stored id; afterwards the two would be equal
  // and the agent-up report would not be sent.
  const bool newSubject = *subject != mutablelayer::CurrentUserID();
  mutablelayer::SetCurrentIdentity(*subject, token);
  // Follows the identity change because it applies the token just stored.
  mutablelayer::ApplyAccessToken();
  if (newSubject) {
    // The report queues itself with the other analytics events; no thread is started here.
    if (const IdentityServices s = identityServices(); s.logAgentUp) s.logAgentUp(ctx);
  }
  return {};
}

base::Result<void> VerifyTolmSendAPIKeyFromHeader(const http::ServerRequest& request) {
  constexpr size_t kLength = 128;
  const std::string expected = env::setting("TOLM_SEND_API_KEY");
  const std::string offered = request.header.value("X-Tolm-Send-API-Key");
  // Both lengths are checked before CRYPTO_memcmp, which reads kLength bytes from each side and
  // would run past a shorter text. An unset or malformed setting refuses every offered key.
  if (expected.size() != kLength || !isLowerHex(expected) || offered.size() != kLength ||
      CRYPTO_memcmp(offered.data(), expected.data(), kLength) != 0) {
    return base::fail("not allowed incorrect API key");
  }
  return base::ok();
}

std::pair<std::string, base::Result<void>> VerifySendIDFromHeader(const http::ServerRequest& request) {
  const std::string id = request.header.value("X-Tolm-Send-ID");
  if (id.empty()) return {id, base::fail("Tolm send ID is empty and must be provided if API key is provided")};
  bool valid = false;
  // A cached verdict is used as it stands, whether true or false, so the platform is asked again
  // only when the cache yields nothing.
  auto cached = localdb::Get(localdb::TolmSendBucket, id);
  if (cached) {
    auto parsed = parseBool(*cached);
    if (!parsed) return {id, base::fail("invalid cached verdict of the send id")};
    valid = *parsed;
  } else {
    valid = mutablelayer::IsValidSendID(base::Context::background(), id);
    // The negative verdict is stored too, which spares the platform repeated questions about the
    // same id. If storing fails, the check fails with that error even when the id was valid.
    if (auto stored = localdb::AddorUpdateWithTTL(localdb::TolmSendBucket, id, valid ? "true" : "false",
                                                  localdb::TolmSendTTLSeconds);
        !stored) {
      return {id, std::unexpected(stored.error())};
    }
  }
  if (!valid) {
    plainLog().info("cannot get send id: ", id);
    return {id, base::fail("cannot get send id: " + id)};
  }
  return {id, base::ok()};
}

// Always returns an empty result, so a handler can answer and leave in one statement.
openapi::server::HandlerResult handleError(const base::Context& ctx, openapi::server::RouteContext& c, int code,
                                           const std::string& message) {
  const auto& h = c.request().header;
  log().Error(ctx, withoutSecrets(message, {h.value("X-Tolm-Read-Key"), h.value("X-Tolm-User-Key"),
                                            h.value("X-Tolm-Send-API-Key"), bearerOf(c.request())}));
  base::json::Writer w;
  w.beginObject().key("code").value(static_cast<int32_t>(code)).key("message").value(message).endObject();
  std::string body = w.str();
  body.push_back('\n');
  c.json(code, body);
  return {};
}

bool refusedByStorageStatus(const base::Context& ctx, openapi::server::RouteContext& c,
                            std::initializer_list<std::string_view> allowed) {
  // Read once, so the status in the answer is the one that was compared. An empty `allowed` list
  // refuses every request.
  const std::string status = monitoring::GetStorageStatus();
  for (std::string_view a : allowed) {
    if (status == a) return false;
  }
  (void)handleError(ctx, c, 500, "agent is not in a valid mode - " + status);  // answered: nothing to pass on
  return true;
}

int recordStatusCode(const base::Error& error) {
  struct Kind {
    const base::Error& error;
    int status;
  };
  // The workspace lock could not be had in time: a retry may well succeed.
  const Kind kinds[] = {{mutablelayer::ErrInvalidRequest, 404},
                        {mutablelayer::ErrInvalidOperation, 405},
                        {fsnamespace::ErrWorkspaceBusy, 503}};
  for (const Kind& k : kinds) {
    // Compares by equality, so a wrapped error falls through to 500.
    if (error == k.error) return k.status;
  }
  return 500;
}

}  // namespace tolm::api
