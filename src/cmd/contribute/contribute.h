// Contribution mode: the agent signs its user in at the identity provider itself (device-code
// flow, or the stored refresh token), keeps its access token fresh every 12 hours of
// base::clock(), starts both planes from the platform's swarm configuration and registers the
// disk space this machine offers.
//
// The refresh token is kept encrypted (key derived from the data-plane private key text) in the
// file "refreshtoken" of the agent's home, mode 0600. A token answer that the provider refused or
// that lacks a token is an error and is never adopted; a new refresh token from the provider
// replaces the stored one. The verification URI is always printed and opened (with xdg-open,
// run directly) only when it starts with "https://". Messages for the person at the console go
// to `out`. Run on the start-up thread; the refresh loop runs on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/http/client/client.h"
#include "src/contentnode/contribution/space.h"
#include "src/mutable/devices.h"

namespace tolm::contribute {

// Deployment settings of the identity provider (see the README's settings table).
struct IdentitySettings {
  std::string baseUrl;   // env::identityProviderUrl(), from TOLM_IDENTITY_PROVIDER_HOST
  std::string clientId;  // TOLM_IDENTITY_CLIENT_ID
  std::string audience;  // TOLM_PLATFORM_AUDIENCE
};
IdentitySettings identitySettingsFromEnvironment();

struct Options {
  IdentitySettings idp;
  std::string refreshTokenPath;  // default: TolmPath() + "/refreshtoken"
  std::ostream* out = nullptr;   // default: standard output
  // Opens the verification URI; default: xdg-open, not waited for.
  std::function<void(const std::string& uri)> openBrowser;
  // The sender under the identity-provider requests; default: the process's default sender.
  std::shared_ptr<http::HttpRequestDoer> transport;
  // Start the content node (data-plane bootstrap addresses and swarm key) and then the control
  // plane (control-plane bootstrap addresses, not as a bootstrap node), each returning once its
  // start is done. Unset: that plane is not started.
  std::function<void(const std::vector<std::string>& bootstrap, const std::string& swarmKey)> startContentNode;
  std::function<void(const std::vector<std::string>& bootstrap)> startControlPlane;
  // Bytes available to unprivileged users on the file system of `path`; default: statvfs.
  std::function<base::Result<uint64_t>(const std::string& path)> freeSpace;
  // The data location whose file system holds the contribution; default: the configuration's.
  std::string dataLocation;
};
void setOptions(Options options);

base::Result<std::string> loadRefreshTokenFromFile();
base::Result<void> saveRefreshTokenToFile(const std::string& token);

struct Tokens {
  std::string accessToken, refreshToken;
};
// Percent-encoded name=value pairs joined by "&".
std::string formBody(const std::vector<std::pair<std::string, std::string>>& fields);
// The whole answer, whatever its status.
base::Result<http::Response> executeRequest(const std::string& url, const std::string& body, http::HttpRequestDoer& sender);
base::Result<Tokens> askForRefreshToken();
base::Result<Tokens> pollIDPForAccessAndRefreshToken(const std::string& deviceCode, int64_t expiresIn, int64_t interval);
// The new access token and, when the provider rotated it, the new refresh token.
base::Result<Tokens> getAccessTokenFromRefreshToken(const std::string& refreshToken, http::HttpRequestDoer& sender);
void tryToOpenBrowser(const std::string& uri);

// Sign-in, then the refresh loop in the background until `loopCtx` is done.
base::Result<void> authenticateUserAndStartsTokenRefreshLoop(const base::Context& loopCtx);
// Waits for every refresh loop started so far to end; their contexts must be done first (tests).
void joinTokenRefreshLoops();
// The loop itself (returns only when `ctx` is done).
void refreshLoop(const base::Context& ctx, std::string refreshToken);
base::Result<void> initSwarmFromPlatform();
base::Result<void> setDeviceContribution(uint64_t gigabytes, const std::string& userId);

// The three steps in order; the first failure is logged and ends the process.
void startContribution(uint64_t gigabytes, const base::Context& loopCtx);

}  // namespace tolm::contribute
