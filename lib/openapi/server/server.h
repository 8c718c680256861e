// What generated servers share: the answer of a refused request, the context a route handler
// gets, the registration interface of a router, and the parameter binding of the generated
// binders (path segments read raw from the request, query values parsed once per request,
// headers counted).
//
// Refusals of the router's chain (binder, request validation) are answered with their status
// and the JSON object {"message": text}; a HEAD request gets the status without a body; any
// other failure of a handler is answered 500 {"message": "Internal Server Error"}.
//
// Binding holds no state of its own; a RouteContext belongs to one request.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/server/server.h"

namespace openapi::server {

// A refusal with its HTTP status; `internal` ones are answered 500 "Internal Server Error"
// whatever their text (which is for the log only).
struct HttpError {
  int status = 500;
  std::string message;
  bool internal = false;
};
inline HttpError httpError(int status, std::string message) { return HttpError{status, std::move(message), false}; }
inline HttpError internalError(std::string why) { return HttpError{500, std::move(why), true}; }

// What a route handler returns: nothing, or the refusal to answer; it may not be dropped.
using HandlerResult = base::Expected<void, HttpError>;

// Writes the refusal: {"message": text} with its status (no body for HEAD).
void writeHttpError(const http::ServerRequest& request, http::ResponseWriter& writer, const HttpError& error);

// One request as a route handler sees it.
class RouteContext {
 public:
  RouteContext(http::ServerRequest& request, http::ResponseWriter& response) : request_(request), response_(response) {}
  http::ServerRequest& request() { return request_; }
  const http::ServerRequest& request() const { return request_; }
  http::ResponseWriter& response() { return response_; }

  // The raw (still escaped) text of the path segment that the matched route names `name`
  // (":name" in its pattern); nothing when the route has no such segment.
  std::optional<std::string> rawPathParam(std::string_view name) const;
  // The values of a query parameter, in order; the query is parsed on the first call.
  const std::vector<std::string>& queryValues(std::string_view name);

  // Writes a whole answer.
  void json(int status, std::string_view body) { response_.json(status, body); }
  void text(int status, std::string_view body) { response_.send(status, "text/plain; charset=UTF-8", body); }
  void noContent(int status) { response_.writeHeader(status); }

 private:
  http::ServerRequest& request_;
  http::ResponseWriter& response_;
  std::optional<std::vector<std::pair<std::string, std::vector<std::string>>>> query_;
};

using RouteHandler = std::function<HandlerResult(RouteContext&)>;

// What registration needs of a router: one registration per method, each taking a pattern of
// literal segments and ":name" segments, and the handler.
class RouteRegistrar {
 public:
  virtual ~RouteRegistrar() = default;
  virtual void add(std::string_view method, std::string pattern, RouteHandler handler) = 0;

  void CONNECT(std::string pattern, RouteHandler h) { add("CONNECT", std::move(pattern), std::move(h)); }
  void DELETE(std::string pattern, RouteHandler h) { add("DELETE", std::move(pattern), std::move(h)); }
  void GET(std::string pattern, RouteHandler h) { add("GET", std::move(pattern), std::move(h)); }
  void HEAD(std::string pattern, RouteHandler h) { add("HEAD", std::move(pattern), std::move(h)); }
  void OPTIONS(std::string pattern, RouteHandler h) { add("OPTIONS", std::move(pattern), std::move(h)); }
  void PATCH(std::string pattern, RouteHandler h) { add("PATCH", std::move(pattern), std::move(h)); }
  void POST(std::string pattern, RouteHandler h) { add("POST", std::move(pattern), std::move(h)); }
  void PUT(std::string pattern, RouteHandler h) { add("PUT", std::move(pattern), std::move(h)); }
  void TRACE(std::string pattern, RouteHandler h) { add("TRACE", std::move(pattern), std::move(h)); }
};

// Registers on an http::Router; a handler's refusal becomes the router's error answer.
class HttpRouterRegistrar final : public RouteRegistrar {
 public:
  explicit HttpRouterRegistrar(http::Router& router) : router_(router) {}
  void add(std::string_view method, std::string pattern, RouteHandler handler) override;

 private:
  http::Router& router_;
};

// ---- Binding ----

// A path parameter: the raw segment, refused when empty ("parameter 'mid' is empty, can't bind
// its value") and percent-decoded as a path segment ("+" stays "+"); a malformed escape gives
// "error unescaping path parameter 'mid': <why>". The error is the reason alone.
[[nodiscard]] std::expected<std::string, std::string> bindPathParameter(const RouteContext& ctx, std::string_view name);

// The value of a query parameter: nothing when absent; "multiple values for single value
// parameter '<name>'" for more than one; the one value otherwise. A required one that is absent
// gives "query parameter '<name>' is required".
[[nodiscard]] std::expected<std::optional<std::string>, std::string> bindQueryValue(RouteContext& ctx,
                                                                                    std::string_view name,
                                                                                    bool required);

// A header parameter (names without regard to case): nothing when absent (a required one fails
// "Header parameter <Name> is required, but not found"); a number of values other than one fails
// "Expected one value for <Name>, got <n>"; an empty value "Invalid format for parameter <Name>:
// parameter '<Name>' is empty, can't bind its value". These are whole messages.
[[nodiscard]] std::expected<std::optional<std::string>, HttpError> bindHeaderValue(const RouteContext& ctx,
                                                                                   std::string_view name,
                                                                                   bool required);

// Conversions of a parameter's text; the error is "error binding string parameter: <why>".
[[nodiscard]] std::expected<int64_t, std::string> convertInt64(std::string_view text);
[[nodiscard]] std::expected<bool, std::string> convertBool(std::string_view text);

// Percent-decoding of a path segment; nothing for a malformed escape.
std::optional<std::string> unescapePathSegment(std::string_view raw);

}  // namespace openapi::server
