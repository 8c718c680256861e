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
#include "lib/base/unix_socket.h"
#include "src/cmd/server/middleware.h"
#include "src/cmd/server/scrape.h"

namespace tolm::cmd {
namespace {

base::Logger& log() { return base::logger("agent:cmd"); }

// The chunk download and the batch chunk fetch of the gateway, which a send recipient may call.
bool isGatewayChunkGet(const http::ServerRequest& request) {
  constexpr std::string_view kPrefix = "/p2p/storage/chunk/";
  if (request.method == "POST" && request.path == "/p2p/storage/chunks") return true;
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
  // Routes block their worker for long: up to about 15 s waiting for record locks, or until
  // peers acknowledge a posted chunk. Enough workers keep the other routes (GET "/health") served.
  serverOptions.workerThreads = kApiWorkerThreads;
  serverOptions.bodyCap = hooks.bodyCap;
  server_ = std::make_unique<http::Server>(router_.handler(), serverOptions);

  auto restFd = base::listenUnixSocket(options_.restSocket);
  if (!restFd) return std::unexpected(restFd.error());
  auto eventFd = base::listenUnixSocket(options_.eventSocket);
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
    // The bound port: the configured one, or the one chosen for a configured 0.
    log().infof("Agent HTTP REST API listening on :%d", boundTcpPort_);
  }
  installScrapeSources();
  metricsRouter_.handle("GET", "/metrics", serveMetrics);
  metricsServer_ = std::make_unique<http::Server>(metricsRouter_.handler());
  if (auto port = metricsServer_->listenTcp(options_.tcpHost, options_.metricsPort); !port) {
    log().error(port.error());
  } else {
    boundMetricsPort_ = *port;
    log().infof("Prometheus middleware metrics [OK] listening on :%d", boundMetricsPort_);
  }
  return {};
}

void ApiServer::stop() {
  if (metricsServer_) metricsServer_->stop();
  if (server_) server_->stop();
}

}  // namespace tolm::cmd
