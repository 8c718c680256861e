/*
 * Signs the agent's user in, keeps the access token fresh and registers the disk space this
 * machine offers. startContribution runs sign-in, swarm start and device registration in that
 * order, and the later steps work with the identity that sign-in puts into mutablelayer. Sign-in
 * uses the refresh token stored on disk or, when none can be read, the device-code exchange, and
 * then hands the token to a background thread that runs refreshLoop. The settings sit in one
 * mutex-guarded Options object; the steps work on copies of it, so a setOptions call affects only
 * copies taken later.
 */
#include "src/cmd/contribute/contribute.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/clock.h"
#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/http/client/retry.h"
#include "src/config/state.h"
#include "src/crypto/aes.h"
#include "src/crypto/keys.h"
#include "src/env/env.h"
#include "src/env/exit.h"
#include "src/misc/identity/jwt.h"
#include "src/mutable/accounts.h"
#include "src/mutable/state.h"

// Handed to posix_spawnp, so that the browser opener runs with the environment of this process.
extern char** environ;

namespace tolm::contribute {
namespace {

base::Logger& cmdLog() { return base::logger("agent:cmd"); }

std::mutex optionsMu_;
Options options_;  // guarded by optionsMu_

// Returns a copy with the defaults for path, sender and data location filled in, so callers work
// without holding the lock. The callbacks are not defaulted here: whoever calls one has to check
// that it is set.
Options opts() {
  std::lock_guard lock(optionsMu_);
  Options o = options_;
  if (o.refreshTokenPath.empty()) o.refreshTokenPath = config::TolmPath() + "/refreshtoken";
  if (!o.transport) o.transport = http::defaultDoer();
  if (o.dataLocation.empty()) o.dataLocation = config::AgentConfig().DataLocation.value_or(config::TolmPath());
  return o;
}

// The lock covers the choice of the stream, not the writes to it. A stream given in the options
// therefore has to outlive its last use.
std::ostream& out() {
  std::lock_guard lock(optionsMu_);
  return options_.out != nullptr ? *options_.out : std::cout;
}

// Takes the transport from the options at the moment of the call and wraps it in a retry policy of
// its own. The added microsecond keeps the wait above zero even where the given function returns
// zero.
std::shared_ptr<http::HttpRequestDoer> sender(int attempts, std::function<std::chrono::nanoseconds(int)> wait) {
  return std::make_shared<http::RetryingDoer>(opts().transport, http::RetryPolicy{attempts, [wait](int n) {
                                                return wait(n) + std::chrono::microseconds(1);
                                              }});
}

std::shared_ptr<http::HttpRequestDoer> deviceAuthorizationSender() {
  return sender(3, [](int) { return std::chrono::seconds(1); });
}
std::shared_ptr<http::HttpRequestDoer> singleAttemptSender() {
  return sender(1, [](int) { return std::chrono::nanoseconds(0); });
}
// The wait doubles with n: for n = 3 it is 1 << 3 = 8 seconds, plus the microsecond that sender
// adds.
std::shared_ptr<http::HttpRequestDoer> loopSender() {
  return sender(10, [](int n) { return std::chrono::seconds(int64_t{1} << n); });
}

// Saving and loading both derive the key here from the text of the data-plane private key. Once
// that text changes, a file written before can no longer be decrypted, and the next sign-in goes
// through the device-code exchange.
base::Result<std::vector<uint8_t>> fileKey() {
  const std::string text = config::AgentConfig().DataPlanePrivateKey.value_or("");
  auto key = crypto::GenerateKeyFromData({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  if (!key) cmdLog().error("Unable to generate the decryption key ", key.error());
  return key;
}

// Keeps letters, digits and the four marks tested below and writes any other byte as % and two hex
// digits: '/' is 0x2F and becomes %2F.
std::string percentEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string outText;
  // The bytes are read as unsigned because std::isalnum is undefined for negative values other
  // than EOF, and because c >> 4 must stay within 0 to 15 to index the digits.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      outText += static_cast<char>(c);
    } else {
      outText += '%';
      outText += hex[c >> 4];
      outText += hex[c & 15];
    }
  }
  return outText;
}

// A missing key and a value that is not a string both give the empty string, so callers need just
// one test for "not there".
std::string text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// With exceptions switched off, a malformed body parses to a discarded value, which is not an
// object. The caller then gets an empty object, and each lookup in it simply finds nothing.
nlohmann::json parseObject(const std::string& body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

// Picks the most telling reason at hand: the description, then the error code, then a fixed text
// for an answer that names neither.
base::Error refusal(const http::Response& r, const nlohmann::json& body) {
  std::string why = text(body, "error_description");
  if (why.empty()) why = text(body, "error");
  if (why.empty()) why = "no token in the answer";
  return base::Error(base::sprintf("the identity provider refused the token request (%s): %s", r.status, why));
}

// An answer carries tokens only with status 200 and a non-empty access token (and, when
// `needRefresh`, a non-empty refresh token).
base::Result<Tokens> tokensOf(const http::Response& r, bool needRefresh) {
  // Parsed before the status is looked at, so that a refusal can quote the provider's own reason.
  nlohmann::json body = parseObject(r.body);
  Tokens t{text(body, "access_token"), text(body, "refresh_token")};
  if (r.statusCode != 200 || t.accessToken.empty() || (needRefresh && t.refreshToken.empty())) {
    return std::unexpected(refusal(r, body));
  }
  return t;
}

std::string joined(const std::vector<std::string>& list) {
  std::string s = "[";
  for (size_t i = 0; i < list.size(); ++i) s += (i ? " " : "") + list[i];
  return s + "]";
}

}  // namespace

IdentitySettings identitySettingsFromEnvironment() {
  IdentitySettings s;
  s.baseUrl = env::identityProviderUrl();
  s.clientId = env::setting("TOLM_IDENTITY_CLIENT_ID");
  s.audience = env::setting("TOLM_PLATFORM_AUDIENCE");
  return s;
}

// Replaces the whole set: a field left unset in the new options goes back to its default and does
// not keep the earlier value.
void setOptions(Options options) {
  std::lock_guard lock(optionsMu_);
  options_ = std::move(options);
}

base::Result<std::string> loadRefreshTokenFromFile() {
  const std::string path = opts().refreshTokenPath;
  cmdLog().infof("Loading refresh token from %s", path);
  struct stat st {};
  // Only a file that does not exist ends here. Any other stat failure goes on to the read below,
  // which reports it as an error.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    cmdLog().infof("No refresh token file on disk");
    return base::fail("no refresh token file");
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream data;
  data << in.rdbuf();
  if (!in.good() && !in.eof()) {
    base::Error e("read " + path + ": " + env::errnoText(errno));
    cmdLog().error("Unable to read refresh token file: ", e);
    return std::unexpected(e);
  }
  auto key = fileKey();
  if (!key) return std::unexpected(key.error());
  const std::string cipher = data.str();
  // An empty result is possible and is not an error here; the sign-in treats it like a missing
  // token.
  auto plain = crypto::DecryptCipherData(*key, {reinterpret_cast<const uint8_t*>(cipher.data()), cipher.size()});
  if (!plain) {
    cmdLog().error("Unable to decrypt the refresh token ", plain.error());
    return std::unexpected(plain.error());
  }
  return std::string(plain->begin(), plain->end());
}

// The token is encrypted before the file is opened, because opening truncates it: a failure to
// derive the key or to encrypt leaves the old file as it was.
base::Result<void> saveRefreshTokenToFile(const std::string& token) {
  const std::string path = opts().refreshTokenPath;
  auto key = fileKey();
  if (!key) return std::unexpected(key.error());
  auto cipher = crypto::EncryptData(*key, {reinterpret_cast<const uint8_t*>(token.data()), token.size()});
  if (!cipher) {
    cmdLog().error("Unable to encrypt the refresh token ", cipher.error());
    return std::unexpected(cipher.error());
  }
  cmdLog().infof("Saving refresh token to %s", path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The mode given to open applies only when the file is created, and the umask can narrow it.
  // fchmod sets 0600 on a file that was already there too, before any byte of the token is
  // written.
  bool written = fd >= 0 && ::fchmod(fd, 0600) == 0;
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from the count done so far. A call
  // interrupted by a signal is simply repeated.
  while (written && done < cipher->size()) {
    ssize_t n = ::write(fd, cipher->data() + done, cipher->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) written = false;
    else done += static_cast<size_t>(n);
  }
  // Kept before close, which can change errno itself.
  const int err = errno;
  if (fd >= 0 && ::close(fd) != 0) written = false;
  if (!written) {
    base::Error e("open " + path + ": " + env::errnoText(err));
    cmdLog().error("Unable to save the refresh token file: ", e);
    return std::unexpected(e);
  }
  return base::ok();
}

// Only the values are encoded; the names go out as given, so callers must pass names that need no
// encoding.
std::string formBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += name + "=" + percentEncode(value);
  }
  return body;
}

// An error here means that no response was obtained. A refusal by the provider comes back as a
// normal response, and the callers judge its status and body.
base::Result<http::Response> executeRequest(const std::string& url, const std::string& body, http::HttpRequestDoer& doer) {
  // The identity provider's device-code and token answers are a few hundred bytes.
  http::Request request{.method = "POST", .url = url, .maxResponseBytes = 64 << 10};
  request.header.set("content-type", "application/x-www-form-urlencoded");
  request.body = body;
  auto r = doer.Do(base::Context::background(), request);
  if (!r) {
    cmdLog().error("Unable to execute the request ", r.error());
    return std::unexpected(r.error());
  }
  return r;
}

void tryToOpenBrowser(const std::string& uri) {
  if (uri.rfind("https://", 0) != 0) return;  // only web addresses are handed to the desktop
  std::function<void(const std::string&)> open;
  {
    std::lock_guard lock(optionsMu_);
    // The callback is copied under the lock and called after its release, so it may itself use
    // functions that take optionsMu_, which is not recursive.
    open = options_.openBrowser;
  }
  if (open) return open(uri);
  // The openers started before are reaped here, without a thread waiting for each: one that has
  // not ended yet is looked at again by the next call.
  static std::mutex openersMu;
  static std::vector<pid_t> openers;  // guarded by openersMu
  std::lock_guard lock(openersMu);
  // With WNOHANG, waitpid returns 0 for a child that is still running, and that one stays in the
  // list. A reaped child gives its pid and a failure gives -1; both are removed.
  std::erase_if(openers, [](pid_t p) { return ::waitpid(p, nullptr, WNOHANG) != 0; });
  pid_t pid = 0;
  std::string program = "xdg-open";
  std::string arg = uri;
  char* argv[] = {program.data(), arg.data(), nullptr};
  // The address is passed as an argument of its own and no shell parses it. A pid is recorded only
  // when the spawn succeeded, as pid means nothing otherwise.
  if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) == 0) openers.push_back(pid);
}

// Asks the token endpoint until it gives a final answer or the code expires. While the user has
// not decided, it prints a dot and sleeps one second, `interval` times, between two requests.
base::Result<Tokens> pollIDPForAccessAndRefreshToken(const std::string& deviceCode, int64_t expiresIn, int64_t interval) {
  const Options o = opts();
  const auto deadline = base::clock().now() + std::chrono::seconds(expiresIn);
  const std::string body = formBody({{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                     {"device_code", deviceCode},
                                     {"client_id", o.idp.clientId}});
  const base::Context bg = base::Context::background();
  // The deadline is checked before each request and not during the waits. With expiresIn 0 no
  // request is sent at all and the result is the timeout error.
  while (base::clock().now() < deadline) {
    auto r = executeRequest(o.idp.baseUrl + "/oauth/token", body, *o.transport);
    if (!r) return std::unexpected(r.error());
    // These two statuses can mean "not yet". An answer that names an error other than the two
    // pending ones ends the polling at once; one without an error code counts as pending.
    if (r->statusCode == 400 || r->statusCode == 403) {
      nlohmann::json answer = parseObject(r->body);
      const std::string error = text(answer, "error");
      if (!error.empty() && error != "authorization_pending" && error != "slow_down") {
        return std::unexpected(refusal(*r, answer));
      }
      for (int64_t i = 0; i < interval; ++i) {
        out() << "." << std::flush;
        base::clock().sleepFor(bg, std::chrono::seconds(1));
      }
      continue;
    }
    // Any other status is final. A refresh token is required here because this answer is what the
    // sign-in stores and the refresh loop starts from.
    return tokensOf(*r, true);
  }
  return base::fail("authentication timed out");
}

// Requests a device code, shows the user code and the address, then polls with the lifetime and
// interval the provider gave. It returns when the user has decided, the code has expired or a
// request has failed.
base::Result<Tokens> askForRefreshToken() {
  const Options o = opts();
  auto r = executeRequest(o.idp.baseUrl + "/oauth/device/code",
                          formBody({{"client_id", o.idp.clientId}, {"scope", "offline_access"}, {"audience", o.idp.audience}}),
                          *deviceAuthorizationSender());
  if (!r) return std::unexpected(r.error());
  nlohmann::json answer = parseObject(r->body);
  // A missing or non-integer number reads as 0. For expires_in this makes the polling end with the
  // timeout error before its first request.
  auto integer = [&](const char* key) -> int64_t {
    auto it = answer.find(key);
    return it != answer.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  };
  const std::string uri = text(answer, "verification_uri_complete");
  out() << base::sprintf("Challenge received, user code to validate is : %s\n", text(answer, "user_code"));
  out() << "A browser should automatically open so you can complete the onboarding flow.\n";
  // Comes before the address is printed for manual use, but does not report whether a browser
  // opened. The printed address is the way on when none did.
  tryToOpenBrowser(uri);
  out() << base::sprintf("In case it does not open, please complete the flow manually by visiting the following URL in a browser \n%s\n\n", uri);
  out() << base::sprintf("Please complete the authentication challenge in browser whithin the next %v seconds \n",
                         integer("expires_in"))
        << std::flush;
  return pollIDPForAccessAndRefreshToken(text(answer, "device_code"), integer("expires_in"), integer("interval"));
}

base::Result<Tokens> getAccessTokenFromRefreshToken(const std::string& refreshToken, http::HttpRequestDoer& doer) {
  const Options o = opts();
  auto r = executeRequest(o.idp.baseUrl + "/oauth/token",
                          formBody({{"grant_type", "refresh_token"}, {"client_id", o.idp.clientId}, {"refresh_token", refreshToken}}),
                          doer);
  if (!r) return std::unexpected(r.error());
  // No refresh token is required in this answer: a provider that does not rotate may leave it out,
  // and the caller then keeps the one it has.
  return tokensOf(*r, false);
}

namespace {
// Adopts a signed-in user's access token together with its subject (empty when it names none).
void adoptAccessToken(const std::string& token) {
  auto subject = misc::GetTokenSubject(token);
  mutablelayer::SetCurrentIdentity(subject ? *subject : std::string(), token);
}
}  // namespace

// Works in rounds of 12 hours. If the attempts after the first wait fail, it waits 10 hours and
// tries again, then makes one attempt every 60 seconds until one succeeds. Leaving out the time
// the requests take, failures from hour 12 on mean new tries at hour 22, then 22:01, 22:02 and so
// on. The context is looked at in the sleeps, so a request under way is finished before the loop
// can end.
void refreshLoop(const base::Context& ctx, std::string refreshToken) {
  // Captures refreshToken by reference, so that a rotated token assigned below is the one sent in
  // the next round.
  auto attempt = [&](http::HttpRequestDoer& doer) {
    auto t = getAccessTokenFromRefreshToken(refreshToken, doer);
    if (!t) cmdLog().error("Impossible to retrieve the access token - check connectivity", t.error());
    return t;
  };
  while (base::clock().sleepFor(ctx, std::chrono::hours(12))) {
    auto t = attempt(*loopSender());
    if (!t) {
      if (!base::clock().sleepFor(ctx, std::chrono::hours(10))) return;
      t = attempt(*loopSender());
    }
    while (!t) {
      if (!base::clock().sleepFor(ctx, std::chrono::seconds(60))) return;
      t = attempt(*singleAttemptSender());
    }
    // The user id and the token change together; a new token that names no subject keeps the
    // user id it replaces.
    auto subject = misc::GetTokenSubject(t->accessToken);
    mutablelayer::SetCurrentIdentity(subject ? *subject : mutablelayer::CurrentUserID(), t->accessToken);
    // Takes no token itself, so it has to follow the call that sets the new identity.
    mutablelayer::ApplyAccessToken();
    // The copy in memory is replaced first. If saving fails, the save logs it and the loop goes on
    // with the new token.
    if (!t->refreshToken.empty() && t->refreshToken != refreshToken) {
      refreshToken = t->refreshToken;
      (void)saveRefreshTokenToFile(refreshToken);
    }
  }
}

namespace {
std::mutex refreshLoopsMu;
// Never destroyed: the process ends without joining loops whose context is never done.
auto* refreshLoops = new std::vector<std::thread>();  // guarded by refreshLoopsMu
}  // namespace

void joinTokenRefreshLoops() {
  std::vector<std::thread> loops;
  {
    // The threads are taken out under the lock but joined without it, so a sign-in that adds a
    // loop meanwhile is not held up until the old ones end.
    std::lock_guard lock(refreshLoopsMu);
    loops.swap(*refreshLoops);
  }
  for (auto& t : loops) t.join();
}

// Gets an access token from the stored refresh token or from the user, adopts it, and starts the
// loop last, once nothing else can fail with an error result. A failed sign-in therefore leaves no
// thread behind.
base::Result<void> authenticateUserAndStartsTokenRefreshLoop(const base::Context& loopCtx) {
  cmdLog().infof("Starting the authentication process");
  std::string refreshToken;
  auto stored = loadRefreshTokenFromFile();
  // A missing, unreadable, undecryptable or empty file leads to the device-code exchange. A stored
  // token that the provider refuses does not: that is returned as an error below.
  if (!stored || stored->empty()) {
    auto t = askForRefreshToken();
    if (!t) {
      cmdLog().error("Impossible to retrieve the access token - ", t.error());
      return std::unexpected(t.error());
    }
    adoptAccessToken(t->accessToken);
    if (auto saved = saveRefreshTokenToFile(t->refreshToken); !saved) {
      cmdLog().error("Impossible to save the access token - ", saved.error());
      return saved;
    }
    refreshToken = t->refreshToken;
  } else {
    refreshToken = *stored;
    auto t = getAccessTokenFromRefreshToken(refreshToken, *singleAttemptSender());
    if (!t) {
      cmdLog().error("Impossible to retrieve the access token - ", t.error());
      return std::unexpected(t.error());
    }
    adoptAccessToken(t->accessToken);
    if (!t->refreshToken.empty() && t->refreshToken != refreshToken) {
      refreshToken = t->refreshToken;
      if (auto saved = saveRefreshTokenToFile(refreshToken); !saved) {
        cmdLog().error("Impossible to save the access token - ", saved.error());
        return saved;
      }
    }
  }
  mutablelayer::ApplyAccessToken();
  // Stricter than adoptAccessToken, which accepts a token without a subject. Here the sign-in
  // fails, because the later device registration needs a user id.
  auto subject = misc::GetTokenSubject(mutablelayer::CurrentAccessToken());
  if (!subject) {
    cmdLog().error("could not retrieve the user id from the token - ", subject.error());
    return std::unexpected(subject.error());
  }
  cmdLog().debugf("User ID : %s ", *subject);
  std::lock_guard lock(refreshLoopsMu);
  // The thread outlives this call, so it holds its own copies of the context and the token.
  refreshLoops->emplace_back([ctx = loopCtx, refreshToken] { refreshLoop(ctx, refreshToken); });
  return base::ok();
}

// The content node is started before the control plane, and a plane whose callback is unset is
// skipped without an error. The log line names the bootstrap addresses but leaves out the swarm
// key.
base::Result<void> initSwarmFromPlatform() {
  auto swarm = mutablelayer::GetSwarmConfiguration(base::Context::background());
  if (!swarm) return base::fail("could not retrieve swarm - stopping the process : " + swarm.error().text());
  cmdLog().info("Swarm configuration is: ", joined(swarm->dataPlaneBootstrap), " ", joined(swarm->controlPlaneBootstrap));
  const Options o = opts();
  cmdLog().infof("Starting DataPlane (IPFS)");
  if (o.startContentNode) o.startContentNode(swarm->dataPlaneBootstrap, swarm->swarmKey);
  cmdLog().infof("Starting ControlPlane");
  if (o.startControlPlane) o.startControlPlane(swarm->controlPlaneBootstrap);
  return base::ok();
}

// Makes sure the user has a profile, checks the free space, then creates or updates this device on
// the platform. The space check comes before the device calls, so an offer that does not fit
// leaves the device record untouched.
base::Result<void> setDeviceContribution(uint64_t gigabytes, const std::string& userId) {
  const base::Context bg = base::Context::background();
  cmdLog().infof("Setting up contribution for the current device");
  auto read = mutablelayer::GetUserProfile(bg, userId, {});
  // Only a 404 means that the profile is still to be made. It is read again after the creation,
  // and any error left then, like any other status, ends the call.
  if (read.error && read.status == 404) {
    cmdLog().infof("creating a bare user profile for user id %s", userId);
    if (auto created = mutablelayer::CreateBareUserProfile(bg, userId); !created) {
      cmdLog().error(created.error());
      return created;
    }
    read = mutablelayer::GetUserProfile(bg, userId, {});
  }
  if (read.error) {
    return base::fail(base::sprintf("error retrieving the user profile for %s - %v : %s", userId, read.status,
                                    read.error->text()));
  }
  const Options o = opts();
  base::Result<uint64_t> available = o.freeSpace ? o.freeSpace(o.dataLocation) : [&]() -> base::Result<uint64_t> {
    struct statvfs st {};
    if (::statvfs(o.dataLocation.c_str(), &st) != 0) {
      return base::fail("statfs " + o.dataLocation + ": " + env::errnoText(errno));
    }
    // Blocks available to unprivileged users times the fragment size, widened to 64 bits first:
    // 1000 blocks of 4096 bytes give 4096000.
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  }();
  if (!available) return std::unexpected(available.error());
  const uint64_t wanted = gigabytes << 30;
  // UINT64_MAX >> 30 is 2^34 - 1. For 2^34 the shift above would drop the only set bit and give 0,
  // which fits on any disk, so the first test refuses such values. An exact fit passes.
  if (gigabytes > (UINT64_MAX >> 30) || *available < wanted) {
    return base::fail(base::sprintf("there is not enough space to provide %vGB of contribution", gigabytes));
  }
  setClaimedContributedSpace(wanted);
  auto device = mutablelayer::GetDevice(bg, userId);
  if (!device) {
    return base::fail("error retrieving the user device for " + userId + " - stopping the process : " + device.error().text());
  }
  const std::map<std::string, std::string> settings{{"ContributionGB", std::to_string(gigabytes)}};
  base::Result<mutablelayer::Device> stored = base::fail("no device");
  // A device already known keeps its effective size, while the settings sent hold just the new
  // ContributionGB. An unknown one is created with an effective size of 0.
  if (*device) {
    setEffectiveContributedSpace((*device)->EffectiveContributionSize);
    stored = mutablelayer::UpdateDevice(bg, userId, mutablelayer::Device{"", (*device)->EffectiveContributionSize, settings});
  } else {
    cmdLog().infof("First time setting up the current device - creating a new device with %dGB of contribution", gigabytes);
    setEffectiveContributedSpace(0);
    mutablelayer::Device fresh{"", 0, settings};
    stored = mutablelayer::CreateDevice(bg, userId, fresh);
  }
  if (!stored) {
    return base::fail("could not create/update the user device for " + userId + " - stopping the process : " +
                      stored.error().text());
  }
  return base::ok();
}

void startContribution(uint64_t gigabytes, const base::Context& loopCtx) {
  auto stop = [](const char* prefix, const base::Error& e) {
    cmdLog().error(prefix, e);
    env::abortWith(std::string(prefix) + e.text());
  };
  // The order matters: the swarm request and the device registration use the identity set here,
  // and CurrentUserID is read only after this step has succeeded.
  if (auto r = authenticateUserAndStartsTokenRefreshLoop(loopCtx); !r) {
    stop("Agent authentication failed - stopping the process: ", r.error());
  }
  if (auto r = initSwarmFromPlatform(); !r) stop("Unable to initiate swarm: ", r.error());
  if (auto r = setDeviceContribution(gigabytes, mutablelayer::CurrentUserID()); !r) {
    stop("Unable to set device contribution: ", r.error());
  }
}

}  // namespace tolm::contribute
