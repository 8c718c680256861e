#include "src/api/handlers/agent.h"

#include <algorithm>

#include "lib/openapi/server/server.h"
#include "src/api/identity/identity.h"
#include "src/api/handlers/steps.h"
#include "src/api/server/swagger.h"
#include "src/contentnode/ipfs/ipfs.h"

namespace tolm::api {

HandlerResult TolmAgentImpl::fallback(RouteContext& c, std::string_view operationId) {
  auto [traceId, ctx] = GetTraceIDAndRequestContext(c.request());
  return handleError(ctx, c, 501, "not implemented yet: " + std::string(operationId));
}

// The second API version: the parameters are bound, nothing is done, 200 without a body.
HandlerResult TolmAgentImpl::GetV2DirectoriesMid(RouteContext&, const std::string&, const GetV2DirectoriesMidParams&) {
  return {};
}
HandlerResult TolmAgentImpl::DeleteV2Tasks(RouteContext&, const DeleteV2TasksParams&) { return {}; }
HandlerResult TolmAgentImpl::GetV2Tasks(RouteContext&, const GetV2TasksParams&) { return {}; }
HandlerResult TolmAgentImpl::PostV2Tasks(RouteContext&, const PostV2TasksParams&) { return {}; }
HandlerResult TolmAgentImpl::DeleteV2TasksTaskId(RouteContext&, const std::string&, const DeleteV2TasksTaskIdParams&) {
  return {};
}
HandlerResult TolmAgentImpl::GetV2TasksTaskId(RouteContext&, const std::string&, const GetV2TasksTaskIdParams&) {
  return {};
}
HandlerResult TolmAgentImpl::PostV2TasksTaskIdRetry(RouteContext&, const std::string&,
                                                    const PostV2TasksTaskIdRetryParams&) {
  return {};
}

void fillApiServerHooks(cmd::ApiServerHooks& hooks) {
  auto validator = std::make_shared<const openapi::RequestValidator>(swaggerOrExit(GetSwagger()));
  // HEAD is GET without the body: the router serves it with the GET route, so it is checked as
  // that GET (the document lists no HEAD operations) and then goes on as HEAD.
  auto validate = openapi::validatorMiddleware(validator);
  hooks.requestValidator = [validate](http::Handler next) -> http::Handler {
    // The read slots of the handlers count the socket's reads apart from TCP's.
    next = [next](http::ServerRequest& request, http::ResponseWriter& writer) {
      ReadTransportScope transport(request.remoteAddress == "@");
      next(request, writer);
    };
    http::Handler asGet = validate(next);
    http::Handler asHead = validate([next](http::ServerRequest& request, http::ResponseWriter& writer) {
      request.method = "HEAD";
      next(request, writer);
    });
    return [asGet, asHead](http::ServerRequest& request, http::ResponseWriter& writer) {
      if (request.method != "HEAD") return asGet(request, writer);
      request.method = "GET";
      asHead(request, writer);
      request.method = "HEAD";
    };
  };
  hooks.operationIsSecured = [validator](const http::ServerRequest& request) {
    const std::string_view method = request.method == "HEAD" ? std::string_view("GET") : std::string_view(request.method);
    const openapi::Operation* op = validator->findOperation(method, request.rawPath);
    return op == nullptr || op->secured;
  };
  hooks.registerRoutes = [](http::Router& router) {
    openapi::server::HttpRouterRegistrar registrar(router);
    RegisterHandlersWithBaseURL(registrar, std::make_shared<TolmAgentImpl>(), "");
  };
  // What the line and headers alone break is refused before the body is read (a missing query
  // parameter costs the client nothing more than its headers).
  hooks.validateHead = [validator](http::ServerRequest& request, http::ResponseWriter& writer) {
    std::optional<openapi::ValidationError> failed;
    // HEAD is served by the GET route of its path, and checked as that GET.
    const bool head = request.method == "HEAD";
    if (head) request.method = "GET";
    try {
      failed = validator->validateHead(request);
    } catch (const std::exception& e) {
      failed = openapi::ValidationError{500, std::string("error validating request: ") + e.what()};
    }
    if (head) request.method = "HEAD";
    if (!failed) return;
    std::string message = failed->message.substr(0, failed->message.find('\n'));
    openapi::server::writeHttpError(request, writer, openapi::server::httpError(failed->status, std::move(message)));
  };
  // Every route's body is capped by what the route can take, on its headers and while it is read:
  // read whole up to the general limit, one request could take a sixth of the machine's memory.
  hooks.bodyCap = [validator](const http::ServerRequest& head) -> std::optional<http::BodyCap> {
    auto refuse = [](int status, std::string text) {
      return [status, text](http::ServerRequest& request, http::ResponseWriter& writer) {
        auto [traceId, ctx] = GetTraceIDAndRequestContext(request);
        RouteContext c(request, writer);
        (void)handleError(ctx, c, status, text);
      };
    };
    if (head.method == "POST" && head.path == "/p2p/storage/chunk") {
      return http::BodyCap{kMaxGatewayChunkBytes, refuse(413, "chunk size is too large")};
    }
    if (head.method == "POST" && head.path == "/p2p/storage/block") {
      return http::BodyCap{kMaxGatewayChunkBytes, refuse(413, "block size is too large")};
    }
    if (head.method == "POST" && (head.path == "/debug/put-block" || head.path == "/debug/proxy-block")) {
      return http::BodyCap{kMaxGatewayChunkBytes + kMaxFormOverheadBytes, refuse(413, "block size is too large")};
    }
    const openapi::Operation* op = validator->findOperation(head.method, head.rawPath);
    if (op == nullptr || !op->requestBody || op->operationId == "PostFiles") {
      // POST "/files" answers without reading its body.
      return http::BodyCap{kMaxBodilessRouteBytes, refuse(413, "request body too large")};
    }
    // A thumbnail: 1 MiB of image in standard Base64, and a little room for line ends.
    if (op->operationId == "PutFilesMidThumbnail") {
      return http::BodyCap{kMaxThumbnailEncodedBytes, refuse(400, "thumbnail size exceeds 1MB")};
    }
    // A task form: its text fields and its thumbnail.
    if (op->operationId == "PostTasks" || op->operationId == "PostV2Tasks") {
      return http::BodyCap{kMaxTaskFormBytes, refuse(413, "request body too large")};
    }
    const bool json = std::ranges::all_of(op->requestBody->content, [](const openapi::MediaType& m) {
      return m.name == "application/json";
    });
    if (json) return http::BodyCap{kMaxJsonBodyBytes, refuse(413, "request body too large")};
    return http::BodyCap{kMaxBodilessRouteBytes, refuse(413, "request body too large")};
  };
  // A block this node holds is read on the head check and answered without a turn among the
  // requests that wait on the network; the handler sends what was read.
  hooks.servedFromHeld = [](http::ServerRequest& request) {
    // The route the head check chose (HEAD is served by the GET route); the id is its one segment.
    constexpr std::string_view kPrefix = "/p2p/storage/block/";
    if ((request.method != "GET" && request.method != "HEAD") || request.route != "/p2p/storage/block/:blockCid" ||
        !request.path.starts_with(kPrefix)) {
      return false;
    }
    auto held = contentnode::IpfsService().GetHeldBlock(request.ctx, request.path.substr(kPrefix.size()));
    // A larger block goes the common way (a turn, streamed): buffered answers are memory held
    // until the client has read them.
    if (!held || held->data().size() > kMaxHeldBlockAnswerBytes) return false;
    request.ctx = request.ctx.withValue(std::string(kHeldBlockKey), std::make_shared<const ::ipfs::Block>(std::move(*held)));
    return true;
  };
  hooks.verifySendCredentials = [](const http::ServerRequest& request) -> base::Result<void> {
    if (auto key = VerifyTolmSendAPIKeyFromHeader(request); !key) return key;
    return VerifySendIDFromHeader(request).second;
  };
}

}  // namespace tolm::api
