/*
 * Picks a handler by comparing a request's path segments with those of the registered routes.
 * serve matches once to name the route for the middleware, then runs the middleware chain around
 * dispatch, which matches again and calls the route's handler or answers 405 or 404. Match results
 * point into routes_, so adding a route while a request is served could leave them dangling.
 */
#include "lib/http/server/percent.h"
#include "lib/http/server/server.h"

namespace http {
namespace {

// Splits before decoding, so "/a/b%2Fc" gives {"a", "b/c"}. A trailing slash adds an empty
// segment: "/a/" gives {"a", ""} and does not match "/a".
std::vector<std::string> splitPath(std::string_view rawPath) {
  std::vector<std::string> out;
  if (rawPath.starts_with('/')) rawPath.remove_prefix(1);
  size_t start = 0;
  for (;;) {
    size_t slash = rawPath.find('/', start);
    out.push_back(detail::percentDecode(rawPath.substr(start, slash - start), false));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

void Router::handle(std::string method, std::string_view pattern, Handler handler) {
  Route r{std::move(method), std::string(pattern), splitPath(pattern), 0, std::move(handler)};
  for (const auto& s : r.segments) {
    if (!s.starts_with(':') && !s.starts_with('*')) ++r.literals;
  }
  routes_.push_back(std::move(r));
}

void Router::use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

Handler Router::handler() const {
  return [this](ServerRequest& req, ResponseWriter& w) { serve(req, w); };
}

std::string Router::routeOf(const ServerRequest& request) const {
  const Match found = match(request);
  return found.best ? found.best->pattern : found.pathOnly ? found.pathOnly->pattern : std::string();
}

void Router::serve(ServerRequest& request, ResponseWriter& writer) const {
  const Match found = match(request);
  request.route = found.best ? found.best->pattern : found.pathOnly ? found.pathOnly->pattern : std::string();
  Handler h = [this](ServerRequest& req, ResponseWriter& w) { dispatch(req, w); };
  // Wrapped from last to first, so middleware A then B gives A(B(dispatch)). One that does not
  // call its next keeps the request from reaching dispatch.
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) h = (*it)(std::move(h));
  h(request, writer);
}

Router::Match Router::match(const ServerRequest& request) const {
  std::vector<std::string> segs = splitPath(request.rawPath);
  Match out;
  for (const auto& route : routes_) {
    std::map<std::string, std::string> params;
    bool matches = true;
    size_t i = 0;
    for (; i < route.segments.size(); ++i) {
      const std::string& p = route.segments[i];
      if (p.starts_with('*')) {
        std::string rest;
        for (size_t j = i; j < segs.size(); ++j) rest += (j > i ? "/" : "") + segs[j];
        params[p.substr(1)] = rest;
        i = segs.size();
        break;
      }
      if (i >= segs.size()) { matches = false; break; }
      if (p.starts_with(':')) {
        params[p.substr(1)] = segs[i];
      } else if (p != segs[i]) {
        matches = false;
        break;
      }
    }
    // A pattern shorter than the path leaves i too small: "/users" against "/users/7" stops at 1
    // of 2.
    if (!matches || i != segs.size()) continue;
    bool methodMatches = route.method == request.method || (request.method == "HEAD" && route.method == "GET");
    if (!methodMatches) {
      out.allowed.push_back(route.method);
      if (!out.pathOnly) out.pathOnly = &route;
      continue;
    }
    // For "/users/me" the literal route scores 2 and beats "/users/:id" with 1, in either order of
    // adding. The strict comparison keeps the earlier route on a tie, even a GET route ahead of a
    // HEAD one.
    if (!out.best || route.literals > out.best->literals) {
      out.best = &route;
      out.params = std::move(params);
    }
  }
  return out;
}

void Router::dispatch(ServerRequest& request, ResponseWriter& writer) const {
  // Matched again: a middleware may have changed the path.
  Match found = match(request);
  request.route = found.best ? found.best->pattern : found.pathOnly ? found.pathOnly->pattern : std::string();
  if (found.best) {
    request.pathParams = std::move(found.params);
    found.best->handler(request, writer);
    return;
  }
  if (!found.allowed.empty()) {
    std::string allow;
    for (const auto& m : found.allowed) allow += (allow.empty() ? "" : ", ") + m;
    writer.header().set("Allow", allow);
    if (methodNotAllowed_) return methodNotAllowed_(request, writer);
    writer.send(405, "text/plain; charset=utf-8", "method not allowed\n");
    return;
  }
  if (notFound_) {
    notFound_(request, writer);
    return;
  }
  writer.send(404, "text/plain; charset=utf-8", "404 page not found\n");
}

}  // namespace http
