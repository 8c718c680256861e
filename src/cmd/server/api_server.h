// The local API server: one HTTP server with the fixed middleware chain in front of the local
// REST API's routes, served on the REST Unix socket and, on storage and super nodes, on TCP port
// 8080 behind the bearer-token check; plus, on those nodes, the metrics listener on port 8082.
// The task-event socket opens right after the REST socket.
//
// On storage and super nodes two checks run on a request's headers, before any of its body is
// read (a refused client never makes the node hold its body): first the bearer-token check with
// its skip rule, then the local-only routes, which over TCP answer 403 (`localOnlyRefusal`; PUT
// "/settings", whose refusal depends on its body, is refused by its handler). Their
// refusals are logged and counted like every answer. Requests of the Unix socket and of TCP run
// on separate workers, and every listener has header and idle timeouts and connection caps, so
// TCP clients can never stop the socket's routes from answering.
//
// The routes, the request validator and the table of secured operations belong to the local
// REST API; it hands them over through ApiServerHooks. Without them no route exists (404) and,
// on storage and super nodes, every request needs a bearer token.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/error.h"
#include "lib/http/server/server.h"
#include "src/misc/identity/auth0.h"

namespace tolm::cmd {

// Workers of the local API server: requests that wait (record locks, chunk acknowledgements)
// each hold one, so there are enough of them for many waiting requests at once.
inline constexpr int kApiWorkerThreads = 64;
// The socket's workers: its reads of stored files (48 slots), its changes (kApiMaxLocalChanges
// turns) and 16 more, so that GET "/health" and the other quick routes always find one.
inline constexpr int kApiMaxLocalChanges = 32;
inline constexpr int kApiSocketWorkerThreads = 48 + kApiMaxLocalChanges + 16;

struct ApiServerHooks {
  // Adds the local REST API's routes.
  std::function<void(http::Router&)> registerRoutes;
  // Checks a request against the API document and fills parameter defaults.
  http::Middleware requestValidator;
  // True when the document declares a security requirement for the request's operation.
  std::function<bool(const http::ServerRequest&)> operationIsSecured;
  // The send API key and then the send id of a chunk download; an error says why it is refused.
  std::function<base::Result<void>(const http::ServerRequest&)> verifySendCredentials;
  // Checks a request's line and headers against the API document before its body is read;
  // answers when they already break it.
  http::Handler validateHead;
  // Tighter body limits of some routes, checked on the headers (see http::ServerOptions).
  std::function<std::optional<http::BodyCap>(const http::ServerRequest&)> bodyCap;
  // True when the request can be answered from what the node holds (checked after its token, on
  // the head check's thread): it then takes no turn among the TCP requests that wait on the
  // network. May leave what it found in the request's context for the handler.
  std::function<bool(http::ServerRequest&)> servedFromHeld;
  // Runs the task-event service on the listening descriptor (in the background).
  std::function<void(int listenerFd)> startEventStream;
};

struct ApiServerOptions {
  bool tolmNode = false;  // storage or super
  std::string restSocket;
  std::string eventSocket;
  std::string tcpHost = "0.0.0.0";
  uint16_t tcpPort = 8080;
  uint16_t metricsPort = 8082;
  misc::Auth0Config auth;  // issuer, audience and key fetching of the bearer-token check
  ApiServerHooks hooks;
};

// The skip rule of the bearer-token check: true lets the request pass without a token. Over TCP
// the open read-only routes (GET "/health", "/health/score", "/p2p/control/peers",
// "/p2p/data/peers", "/p2p/storage/node", "/p2p/storage/peers") and the gateway's exemptions pass;
// on the Unix socket every operation the document leaves open does.
bool skipAuth0Verification(const http::ServerRequest& request, const ApiServerHooks& hooks);

// True for a TCP request that may wait on the network while it runs: every one but the open
// reads, the OPTIONS routes and GET "/p2p/control/nodes" (the node's own table).
bool mayWaitOnNetwork(const http::ServerRequest& request);
// The same on the Unix socket: the changes (every method but GET and OPTIONS); the reads of
// stored files have slots of their own.
bool localMayWaitOnNetwork(const http::ServerRequest& request);

// The text of the 403 answer for a request over TCP to a route that changes the node itself (its
// process, configuration, settings, identity, task queue or current workspace), or nothing when
// the request may go on. Requests of the Unix socket always go on.
std::optional<std::string> localOnlyRefusal(const http::ServerRequest& request);

// Caps of the TCP listener and of the metrics listener. A full listener closes an idle or slow
// connection to make room for a new one (see http::ServerOptions).
inline constexpr int kApiMaxTcpConnections = 256;
inline constexpr int kApiMaxConnectionsPerClient = 128;
inline constexpr int kMetricsMaxConnections = 32;
inline constexpr int kMetricsMaxConnectionsPerClient = 8;
// The bytes of request bodies one listener holds at once, and those of one TCP client address:
// room for a dozen of the largest gateway chunks, three of them from one address.
inline constexpr size_t kApiMaxHeldBodyBytes = 256u << 20;
inline constexpr size_t kApiMaxHeldBodyBytesPerClient = 64u << 20;
// Requests over TCP that may wait on the network (all but the open reads and what the node holds):
// at most this many from one client address at once, and in all, which leaves TCP workers for the
// others; the last kApiMaxNetworkWaitsPerClient turns go only to addresses that hold none.
inline constexpr int kApiMaxNetworkWaitsPerClient = 8;
inline constexpr int kApiMaxNetworkWaits = 48;
// An answer's write that moves no byte for this long closes its connection (besides every write's
// limit of 10 s plus its length at 32 KiB/s).
inline constexpr std::chrono::milliseconds kApiWriteStallTimeout{30'000};

class ApiServer {
 public:
  explicit ApiServer(ApiServerOptions options);
  ~ApiServer();

  // Builds the chain and the routes, opens the sockets and the listeners, logging as it goes.
  // A Unix socket that cannot be opened is an error; TCP 8080 and 8082 failures are logged and
  // the server runs without them.
  base::Result<void> start();
  // The bound TCP ports (0 when not listening): for tests that ask for port 0.
  uint16_t tcpPort() const { return boundTcpPort_; }
  uint16_t metricsPort() const { return boundMetricsPort_; }
  void stop();

 private:
  ApiServerOptions options_;
  http::Router router_;
  http::Router metricsRouter_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<http::Server> metricsServer_;
  uint16_t boundTcpPort_ = 0;
  uint16_t boundMetricsPort_ = 0;
};

}  // namespace tolm::cmd
