/*
 * Builds a middleware that checks bearer tokens, plus a test of whether that check may have to
 * wait. Both share one validator and its key provider, and both depend on whether the
 * configuration proved usable. A request goes through the skipper, the header tests and the
 * validator in that order; the first failure answers 401, and success stores the claims before the
 * next handler runs.
 */
#include "src/misc/identity/auth0.h"

#include <boost/url/parse.hpp>

#include "lib/base/log.h"

namespace tolm::misc {
namespace {

// A response to HEAD carries no body, so only the status is sent.
void refuse(const http::ServerRequest& request, http::ResponseWriter& writer, std::string_view message) {
  if (request.method == "HEAD") {
    writer.writeHeader(401);
    return;
  }
  nlohmann::json body = {{"message", message}};
  writer.json(401, body.dump() + "\n");
}

}  // namespace

http::Middleware Auth0WithConfig(Auth0Config config) { return Auth0CheckWithConfig(std::move(config)).middleware; }

Auth0Check Auth0CheckWithConfig(Auth0Config config) {
  auto& log = base::logger("agent:misc");
  // Calling an empty std::function throws, so a default that never skips is put in its place.
  if (!config.Skipper) config.Skipper = [](const http::ServerRequest&) { return false; };
  if (config.SignatureAlgorithm.empty()) config.SignatureAlgorithm = "RS256";
  if (config.CacheDuration.count() == 0) config.CacheDuration = std::chrono::minutes(5);

  // Set-up does not fail on a bad configuration; this flag is captured below and turns each
  // checked bearer request into a refusal.
  bool usable = true;
  auto url = boost::urls::parse_absolute_uri(config.Issuer);
  if (!url) {
    log.errorf("failed to parse the issuer url: %v", url.error().message());
    usable = false;
  }
  if (config.SignatureAlgorithm != "RS256") {
    log.errorf("failed to set up the validator: %v", "unsupported signature algorithm " + config.SignatureAlgorithm);
    usable = false;
  } else if (config.Issuer.empty() || config.Audience.empty()) {
    log.errorf("failed to set up the validator: %v", "issuer and audience are required");
    usable = false;
  }

  auto keys = std::make_shared<JwksKeyProvider>(config.Issuer, config.CacheDuration, config.Fetch);
  // The keys are asked for at once, behind the set-up: the first tokens then find them, and no
  // check waits on the provider (a check waits for a running fetch at most a second).
  if (usable && config.Fetch) keys->prefetch();
  auto validator = std::make_shared<TokenValidator>(keys, config.Issuer, config.Audience);
  auto skipper = config.Skipper;
  // Answers false for requests the middleware refuses without asking the validator, since those
  // cannot wait.
  auto mayWait = [validator, usable](const http::ServerRequest& request) {
    constexpr std::string_view kPrefix = "Bearer ";
    const std::string header = request.header.value("Authorization");
    if (!usable || !header.starts_with(kPrefix)) return false;
    return !validator->checksAtOnce(std::string_view(header).substr(kPrefix.size()));
  };
  // Captures by value, so the shared validator lives as long as any copy of the middleware or its
  // handlers.
  http::Middleware middleware = [=](http::Handler next) -> http::Handler {
    return [=](http::ServerRequest& request, http::ResponseWriter& writer) {
      if (skipper(request)) return next(request, writer);
      const std::string header = request.header.value("Authorization");
      if (header.empty()) return refuse(request, writer, "No Authorization Header");
      constexpr std::string_view kPrefix = "Bearer ";
      if (!header.starts_with(kPrefix)) return refuse(request, writer, "Invalid Authorization Header");
      if (!usable) return refuse(request, writer, "Invalid Token");
      auto claims = validator->validate(request.ctx, std::string_view(header).substr(kPrefix.size()));
      if (!claims) return refuse(request, writer, "Invalid Token");
      // Has to come before next, which reads the claims from the request's context.
      request.ctx = request.ctx.withValue("claims", std::move(*claims));
      next(request, writer);
    };
  };
  return {std::move(middleware), std::move(mayWait)};
}

}  // namespace tolm::misc
