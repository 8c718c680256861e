// The bearer-token middleware of the local API on storage and super nodes: a request passes only
// with "Authorization: Bearer <token>" whose RS256 token the identity provider signed for the
// platform audience. Refusals are 401 with {"message": "..."}; admitted requests carry the
// validated claims in their context under "claims" (a nlohmann::json).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "lib/http/server/server.h"
#include "src/misc/identity/jwt.h"

namespace tolm::misc {

struct Auth0Config {
  // True lets the request pass unchecked. Default: never skips.
  std::function<bool(const http::ServerRequest&)> Skipper;
  std::string Issuer;                 // the issuer URL, compared exactly with "iss"
  std::vector<std::string> Audience;  // accepted audiences
  std::string SignatureAlgorithm;     // default "RS256"; no other algorithm is supported
  std::chrono::seconds CacheDuration{0};  // default 5 minutes
  FetchFn Fetch;                      // GET of the discovery document and the key set
};

// Builds the middleware. A configuration that cannot work (an issuer that is not a URL, an
// unsupported algorithm, no issuer or audience) is logged once at set-up, and every request it
// would check is then refused.
http::Middleware Auth0WithConfig(Auth0Config config);

// The same middleware, with a test of whether its check of a request may wait on the identity
// provider: only a bearer token whose signing key is not held yet may (requests the skipper
// passes are not asked about).
struct Auth0Check {
  http::Middleware middleware;
  std::function<bool(const http::ServerRequest&)> mayWait;
};
Auth0Check Auth0CheckWithConfig(Auth0Config config);

}  // namespace tolm::misc
