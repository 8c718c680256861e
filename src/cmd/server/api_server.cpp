#include "src/cmd/server/api_server.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "lib/base/format.h"
#include "lib/base/log.h"
#include "src/cmd/server/middleware.h"
#include "src/metrics/registry.h"

namespace tolm::cmd {
namespace {

base::Logger& log() { return base::logger("agent:cmd"); }

bool isGatewayChunkGet(const http::ServerRequest& request) {
  constexpr std::string_view kPrefix = "/p2p/storage/chunk/";
  return request.method == "GET" && request.path.starts_with(kPrefix) && request.path.size() > kPrefix.size() &&
         request.path.find('/', kPrefix.size()) == std::string::npos;
}

}  // namespace

bool skipAuth0Verification(const http::ServerRequest& request, const ApiServerHooks& hooks) {
  if (request.method == "OPTIONS" &&
      (request.path == "/p2p/storage/chunks" || request.path.starts_with("/p2p/storage/chunk/"))) {
    return true;
  }
  if (request.method == "GET" && request.path == "/p2p/control/nodes") return false;
  if (isGatewayChunkGet(request) && hooks.verifySendCredentials) {
    auto verdict = hooks.verifySendCredentials(request);
    if (verdict) return true;
    log().errorf("send id is invalid: %s", verdict.error().text());
    return false;
  }
  // Over TCP every other route needs a token, the unsecured ones (exit, configuration, ...)
  // included: only local clients of the Unix socket reach those without one. The HTTP server
  // names a Unix-socket peer "@".
  if (request.remoteAddress != "@") return false;
  // Without the document's table every operation counts as secured.
  if (!hooks.operationIsSecured) return false;
  return !hooks.operationIsSecured(request);
}

base::Result<int> listenUnixSocket(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return base::fail("socket path too long: " + path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return base::fail(base::sprintf("%s exists and is not a socket; refusing to replace it", path));
    }
    ::unlink(path.c_str());
  }
  // Bind inside a private directory, restrict the socket, then move it into place: the socket is
  // never reachable with wider rights than 0600.
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) parent = ".";
  std::string dir = (parent / ".tolm-sock-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return base::fail(base::sprintf("create %s: %s", dir, std::strerror(errno)));
  const std::string tmpPath = dir + "/s";
  auto cleanup = [&] {
    ::unlink(tmpPath.c_str());
    ::rmdir(dir.c_str());
  };
  if (tmpPath.size() >= sizeof(addr.sun_path)) {
    cleanup();
    return base::fail("socket path too long: " + tmpPath);
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    cleanup();
    return base::fail(base::sprintf("socket: %s", std::strerror(errno)));
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, tmpPath.c_str(), tmpPath.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::chmod(tmpPath.c_str(), 0600) != 0 ||
      ::listen(fd, 128) != 0 || ::rename(tmpPath.c_str(), path.c_str()) != 0) {
    auto err = base::Error(base::sprintf("listen unix %s: %s", path, std::strerror(errno)));
    ::close(fd);
    cleanup();
    return std::unexpected(err);
  }
  ::rmdir(dir.c_str());
  return fd;
}

ApiServer::ApiServer(ApiServerOptions options) : options_(std::move(options)) {}

ApiServer::~ApiServer() { stop(); }

base::Result<void> ApiServer::start() {
  const auto& hooks = options_.hooks;
  router_.use(requestLogger());
  router_.use(preprocessMPTRHeader());
  if (hooks.requestValidator) router_.use(hooks.requestValidator);
  router_.use(requestMetrics());
  if (options_.tolmNode) {
    misc::Auth0Config auth = options_.auth;
    auth.Skipper = [hooks](const http::ServerRequest& request) { return skipAuth0Verification(request, hooks); };
    router_.use(misc::Auth0WithConfig(std::move(auth)));
  }
  if (hooks.registerRoutes) hooks.registerRoutes(router_);

  http::ServerOptions serverOptions;
  serverOptions.maxBodyBytes = bodyLimitBytes(generateBodyLimit());
  server_ = std::make_unique<http::Server>(router_.handler(), serverOptions);

  auto restFd = listenUnixSocket(options_.restSocket);
  if (!restFd) return std::unexpected(restFd.error());
  auto eventFd = listenUnixSocket(options_.eventSocket);
  if (!eventFd) {
    ::close(*restFd);
    return std::unexpected(eventFd.error());
  }
  if (auto served = server_->serveUnixListener(*restFd, options_.restSocket); !served) {
    ::close(*eventFd);
    return std::unexpected(served.error());
  }
  log().info("Agent HTTP REST API listening on ", options_.restSocket);
  if (hooks.startEventStream) {
    hooks.startEventStream(*eventFd);
  } else {
    ::close(*eventFd);
  }
  log().info("Agent Event Stream is writing to ", options_.eventSocket);

  if (!options_.tolmNode) return {};
  if (auto port = server_->listenTcp(options_.tcpHost, options_.tcpPort); !port) {
    log().errorf("unable to listen on Local TCP port :%d", options_.tcpPort);
  } else {
    boundTcpPort_ = *port;
    log().infof("Agent HTTP REST API listening on :%d", options_.tcpPort);
  }
  metricsRouter_.handle("GET", "/metrics", [](http::ServerRequest&, http::ResponseWriter& w) {
    w.send(200, "text/plain; version=0.0.4; charset=utf-8", metrics::exposition());
  });
  metricsServer_ = std::make_unique<http::Server>(metricsRouter_.handler());
  if (auto port = metricsServer_->listenTcp(options_.tcpHost, options_.metricsPort); !port) {
    log().error(port.error());
  } else {
    boundMetricsPort_ = *port;
    log().infof("Prometheus middleware metrics [OK] listening on :%d", options_.metricsPort);
  }
  return {};
}

void ApiServer::stop() {
  if (metricsServer_) metricsServer_->stop();
  if (server_) server_->stop();
}

}  // namespace tolm::cmd
