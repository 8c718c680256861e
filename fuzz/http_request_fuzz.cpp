// Requests from anyone who reaches a TCP listener: the request head as the server parses it,
// the target's percent-decoding, the router's segments and parameters, and the query. Decoding
// never lengthens a text; the route the router serves is the one it names for the request.
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "lib/http/server/percent.h"
#include "lib/http/server/server.h"

namespace {

namespace bhttp = boost::beast::http;
using tolm::fuzz::bytesOf;

// Stands in for a connection while the router serves a request: bodies are dropped, flushes
// succeed and headerSent() stays false, so handlers run to their end without any I/O.
class NullWriter final : public http::ResponseWriter {
 public:
  http::Headers& header() override { return header_; }
  void writeHeader(int status) override {
    // Zero means no status yet, so the first one set wins: 200 followed by 404 stays 200. With
    // none set, status() reports 200.
    if (!status_) status_ = status;
  }
  base::Result<void> write(std::string_view) override { return base::ok(); }
  base::Result<void> flush() override { return base::ok(); }
  bool headerSent() const override { return false; }
  int status() const override { return status_ ? status_ : 200; }

 private:
  http::Headers header_;
  int status_ = 0;
};

const http::Router& router() {
  // Built on the first call and shared by later inputs, so a run pays for matching only; handlers
  // must keep no state between requests.
  static const http::Router r = [] {
    http::Router r;
    auto ok = [](http::ServerRequest&, http::ResponseWriter& w) { w.writeHeader(200); };
    for (auto pattern : {"/v1/files/:mid", "/v1/files/:mid/versions/:version", "/tasks", "/v2/tasks", "/tasks/:id",
                         "/debug/put-block", "/gateway/*path", "/v1/volumes/:volume/files/*path"}) {
      r.handle("GET", pattern, ok);
      r.handle("POST", pattern, ok);
    }
    r.handle("DELETE", "/tasks/:id", ok);
    return r;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (bool plus : {false, true}) {
    // An escape such as "%2F" shrinks from three characters to one and nothing may grow, whichever
    // way a plus is read.
    if (http::detail::percentDecode(in, plus).size() > in.size()) std::abort();
  }
  bhttp::request_parser<bhttp::string_body> parser;
  // Without eager the parser stops after the head and leaves the body unread.
  parser.eager(true);
  parser.body_limit(1 << 16);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(in.data(), in.size()), ec);
  // Only the head must be complete: a body shorter than its Content-Length still goes on to
  // routing.
  if (ec || !parser.is_header_done()) return 0;
  const auto& msg = parser.get();
  http::ServerRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  const size_t q = req.target.find('?');
  // Without a '?', q is npos and substr takes the whole target, leaving rawQuery empty.
  req.rawPath = req.target.substr(0, q);
  if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
  // rawPath is kept beside the decoded path because "ab%2Fcd" becomes "ab/cd" here, where the
  // escaped slash no longer differs from a separator.
  req.path = http::detail::percentDecode(req.rawPath, false);
  for (const auto& f : msg) req.header.add(f.name_string(), std::string(f.value()));
  for (const auto& [name, value] : req.queryPairs()) {
    if (name.size() + value.size() > req.rawQuery.size()) std::abort();
    (void)req.query(name);
  }
  // Asked before serve(), while req.route is still unset, so the name cannot come from the serving
  // itself.
  const std::string named = router().routeOf(req);
  NullWriter w;
  router().serve(req, w);
  if (req.route != named) std::abort();
  for (const auto& [name, value] : req.pathParams) {
    // The bound is the whole raw path, since a "*path" parameter can span several segments.
    if (value.size() > req.rawPath.size()) std::abort();
  }
  return 0;
}

std::vector<tolm::fuzz::Seed> tolm::fuzz::seeds() {
  return {{"get-file", bytesOf("GET /v1/files/ab%2Fcd/versions/3?x=1&y=a+b%20c&x=2 HTTP/1.1\r\nHost: agent\r\n\r\n")},
          {"post-tasks", bytesOf("POST /v2/tasks HTTP/1.1\r\nHost: agent\r\nContent-Length: 2\r\n\r\n{}")},
          {"gateway", bytesOf("GET /gateway/a/b/%E2%82%AC HTTP/1.1\r\nAuthorization: Bearer x.y.z\r\n\r\n")}};
}
