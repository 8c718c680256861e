#include "src/cmd/server/api_server.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <algorithm>

#include <nlohmann/json.hpp>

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

// GET or HEAD of one block of the gateway.
bool isBlockGet(const http::ServerRequest& request) {
  constexpr std::string_view kPrefix = "/p2p/storage/block/";
  return (request.method == "GET" || request.method == "HEAD") && request.path.starts_with(kPrefix) &&
         request.path.size() > kPrefix.size() && request.path.find('/', kPrefix.size()) == std::string::npos;
}

// The router serves HEAD with the GET route of the path.
std::string_view routedMethod(const http::ServerRequest& request) {
  return request.method == "HEAD" ? std::string_view("GET") : std::string_view(request.method);
}

// The open routes that only read, served over TCP without a token. Both the path and the route
// the router chose must name one: a path whose segments hide a "/" ("%2F") is no open read.
bool isOpenRead(const http::ServerRequest& request) {
  if (routedMethod(request) != "GET") return false;
  static constexpr std::string_view kOpenReads[] = {"/health",           "/health/score",     "/p2p/control/peers",
                                                    "/p2p/data/peers",   "/p2p/storage/node", "/p2p/storage/peers"};
  auto open = [](std::string_view p) { return std::ranges::find(kOpenReads, p) != std::end(kOpenReads); };
  return open(request.path) && (request.route.empty() || open(request.route));
}

// Routes that change the node itself, each with what its refusal says. The patterns are the
// router's: a final ":name" segment is one more segment of the path.
struct LocalOnlyRoute {
  std::string_view method;
  std::string_view pattern;
  std::string_view what;
};
constexpr LocalOnlyRoute kLocalOnlyRoutes[] = {
    {"POST", "/exit", "stop the agent"},
    {"POST", "/configuration", "configure the agent"},
    {"PUT", "/token", "update the token"},
    {"GET", "/settings", "access the settings"},
    {"POST", "/tasks/control", "control the task queue"},
    {"DELETE", "/tasks", "delete the tasks"},
    {"DELETE", "/v2/tasks", "delete the tasks"},
    // The node's task queue is the node's own: a stored task keeps no trace of whose token made
    // it, so over TCP no caller may list, read, cancel, retry or delete its tasks.
    {"GET", "/tasks", "list the tasks"},
    {"GET", "/v2/tasks", "list the tasks"},
    {"GET", "/tasks/:taskId", "read the task"},
    {"GET", "/v2/tasks/:taskId", "read the task"},
    {"DELETE", "/tasks/:taskId", "delete the task"},
    {"DELETE", "/v2/tasks/:taskId", "delete the task"},
    {"POST", "/tasks/:taskId/cancel", "cancel the task"},
    {"POST", "/tasks/:taskId/retry", "retry the task"},
    {"POST", "/v2/tasks/:taskId/retry", "retry the task"},
    {"GET", "/workspaces", "open the workspace"},
    {"GET", "/workspaces/:workspaceMID", "open the workspace"},
};

// True when the decoded `path` has the shape of `pattern`: its literal segments, and one segment
// without "/" for each ":name".
bool pathMatches(std::string_view pattern, std::string_view path) {
  for (;;) {
    const size_t p = pattern.find('/', 1), q = path.find('/', 1);
    const std::string_view want = pattern.substr(0, p), got = path.substr(0, q);
    if (want.starts_with("/:") ? got.size() < 2 : want != got) return false;
    if (p == std::string_view::npos || q == std::string_view::npos) return p == q;
    pattern.remove_prefix(p);
    path.remove_prefix(q);
  }
}

// An answer recorded by a check, to be replayed through the logging and metrics middleware.
class RecordingWriter final : public http::ResponseWriter {
 public:
  http::Headers& header() override { return header_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  base::Result<void> write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
    return base::ok();
  }
  base::Result<void> flush() override { return base::ok(); }
  bool headerSent() const override { return false; }
  int status() const override { return status_ == 0 ? 200 : status_; }
  bool answered() const { return status_ != 0 || !body_.empty(); }

  void replay(http::ResponseWriter& to) const {
    for (const auto& [name, value] : header_.entries()) to.header().add(name, value);
    to.writeHeader(status());
    if (!body_.empty()) (void)to.write(body_);
  }

 private:
  http::Headers header_;
  int status_ = 0;
  std::string body_;
};

}  // namespace

std::optional<std::string> localOnlyRefusal(const http::ServerRequest& request) {
  if (request.remoteAddress == "@") return std::nullopt;
  // The route the router chose decides, whatever the path's spelling: "/workspaces/a%2Fb" is one
  // segment to the router and reaches the workspace route. The decoded path is checked as well,
  // for a request whose route was not looked up.
  const std::string_view method = routedMethod(request);
  for (const auto& route : kLocalOnlyRoutes) {
    if (route.method == method && (request.route == route.pattern || pathMatches(route.pattern, request.path))) {
      return "Error when attempting to " + std::string(route.what) + " - only local clients may " + std::string(route.what);
    }
  }
  return std::nullopt;
}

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
  // Over TCP the open routes that only read (health, peers, node information) pass; the open
  // ones that change the node (exit, configuration) are local-only. The HTTP server names a
  // Unix-socket peer "@".
  if (request.remoteAddress != "@") return isOpenRead(request);
  // Without the document's table every operation counts as secured.
  if (!hooks.operationIsSecured) return false;
  return !hooks.operationIsSecured(request);
}

namespace {
bool needsToken(const http::ServerRequest& request) {
  return request.method != "OPTIONS" && !isOpenRead(request);
}
}  // namespace

bool mayWaitOnNetwork(const http::ServerRequest& request) {
  // The node table is the node's own summary, read from memory.
  if (routedMethod(request) == "GET" && request.path == "/p2p/control/nodes") return false;
  return needsToken(request);
}

bool localMayWaitOnNetwork(const http::ServerRequest& request) {
  // Reads of stored files and folders have slots of their own (the handlers'); the changes, which
  // wait on placing their records, take turns here.
  const std::string_view method = routedMethod(request);
  return method != "GET" && method != "OPTIONS" && request.path != "/exit";
}

ApiServer::ApiServer(ApiServerOptions options) : options_(std::move(options)) {}

ApiServer::~ApiServer() { stop(); }

base::Result<void> ApiServer::start() {
  const auto& hooks = options_.hooks;
  router_.use(requestLogger());
  router_.use(preprocessMPTRHeader());
  if (hooks.requestValidator) router_.use(hooks.requestValidator);
  router_.use(requestMetrics());
  if (hooks.registerRoutes) hooks.registerRoutes(router_);

  http::ServerOptions serverOptions;
  serverOptions.maxBodyBytes = bodyLimitBytes(generateBodyLimit());
  // Routes block their worker for long: up to about 15 s waiting for record locks, or until
  // peers acknowledge a posted chunk. Enough workers keep the other routes (GET "/health") served,
  // and TCP requests have workers of their own.
  serverOptions.workerThreads = kApiSocketWorkerThreads;
  serverOptions.tcpWorkerThreads = options_.tolmNode ? kApiWorkerThreads : 1;  // user nodes serve no TCP
  serverOptions.tcpIoThreads = options_.tolmNode ? 2 : 1;
  // A client that lets a streamed answer stall holds its worker no longer than a stalled body does.
  serverOptions.writeTimeout = kApiWriteStallTimeout;
  serverOptions.maxConnections = kApiMaxTcpConnections;
  serverOptions.maxConnectionsPerClient = kApiMaxConnectionsPerClient;
  serverOptions.bodyCap = hooks.bodyCap;
  serverOptions.maxHeldBodyBytes = kApiMaxHeldBodyBytes;
  serverOptions.maxHeldBodyBytesPerClient = kApiMaxHeldBodyBytesPerClient;
  serverOptions.mayWaitOnNetwork = mayWaitOnNetwork;
  serverOptions.maxNetworkWaits = kApiMaxNetworkWaits;
  serverOptions.maxNetworkWaitsPerClient = kApiMaxNetworkWaitsPerClient;
  serverOptions.localMayWaitOnNetwork = localMayWaitOnNetwork;
  serverOptions.maxLocalNetworkWaits = kApiMaxLocalChanges;
  if (options_.tolmNode) {
    // The checks that need only the headers, before the body is read. What they refuse is
    // answered through the logger and the metrics like any other answer.
    misc::Auth0Config auth = options_.auth;
    auth.Skipper = [hooks](const http::ServerRequest& request) { return skipAuth0Verification(request, hooks); };
    auto [tokenCheck, tokenMayWait] = misc::Auth0CheckWithConfig(std::move(auth));
    auto refusal = [](http::ServerRequest& request, http::ResponseWriter& writer) {
      if (auto text = localOnlyRefusal(request)) {
        log().error(*text);
        nlohmann::json body = {{"code", 403}, {"message", *text}};
        writer.json(403, body.dump() + "\n");
      }
    };
    // The parameters are checked as the chain checks them, after the gateway header clean-up.
    http::Handler headValidation;
    if (hooks.validateHead) headValidation = preprocessMPTRHeader()(hooks.validateHead);
    // True when the request passed; otherwise its refusal has been written.
    auto checks = [refusal, tokenCheck, headValidation](http::ServerRequest& request, http::ResponseWriter& writer) {
      RecordingWriter recorded;
      tokenCheck([](http::ServerRequest&, http::ResponseWriter&) {})(request, recorded);
      if (!recorded.answered()) refusal(request, recorded);
      if (!recorded.answered() && headValidation) headValidation(request, recorded);
      if (!recorded.answered()) return true;
      http::Handler replay = [&recorded](http::ServerRequest&, http::ResponseWriter& w) { recorded.replay(w); };
      requestLogger()(requestMetrics()(std::move(replay)))(request, writer);
      return false;
    };
    // Only a token check may block, when it must fetch a signing key it does not hold yet: such
    // checks run on threads of their own, and the open reads and other tokens with known keys never
    // wait behind them.
    // A block's GET also reads the block from the disk there, when the node holds it.
    serverOptions.headCheckMayBlock = [mayWait = tokenMayWait](const http::ServerRequest& request) {
      return needsToken(request) && (mayWait(request) || isBlockGet(request));
    };
    auto servedFromHeld = hooks.servedFromHeld;
    serverOptions.headCheck = [this, checks, servedFromHeld](http::ServerRequest& request, http::ResponseWriter& writer) {
      request.route = router_.routeOf(request);
      if (checks(request, writer) && request.remoteAddress != "@" && servedFromHeld) {
        request.servedLocally = servedFromHeld(request);
      }
    };
  }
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
  http::ServerOptions metricsOptions;
  metricsOptions.maxBodyBytes = 64u << 10;  // one route, a GET
  metricsOptions.workerThreads = 2;
  metricsOptions.writeTimeout = kApiWriteStallTimeout;
  metricsOptions.maxConnections = kMetricsMaxConnections;
  metricsOptions.maxConnectionsPerClient = kMetricsMaxConnectionsPerClient;
  metricsOptions.maxHeldBodyBytes = 1u << 20;
  metricsOptions.maxHeldBodyBytesPerClient = 256u << 10;
  metricsServer_ = std::make_unique<http::Server>(metricsRouter_.handler(), metricsOptions);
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
