/*
 * Runs an HTTP server for a test and decides, request by request, whether a scripted answer or an
 * installed route replies. Server threads enter through serve while the test edits the script and
 * reads the log, so one mutex guards both and the accessors return copies. The port is known only
 * once start has succeeded, so baseUrl must be read after it.
 */
#include "tests/fakes/service/service.h"

#include <nlohmann/json.hpp>

namespace tolm::fakes {

FakeService::FakeService() = default;

FakeService::~FakeService() { stop(); }

base::Result<void> FakeService::start() {
  server_ = std::make_unique<http::Server>([this](http::ServerRequest& r, http::ResponseWriter& w) { serve(r, w); },
                                           http::ServerOptions{.workerThreads = 4});
  // Port 0 has the kernel pick a free port, so fakes running side by side do not collide.
  auto port = server_->listenTcp("127.0.0.1", 0);
  if (!port) return std::unexpected(port.error());
  port_ = *port;
  return base::ok();
}

void FakeService::stop() {
  // No server exists before start. A derived fake's destructor calls stop, and the base destructor
  // then calls it again.
  if (server_) server_->stop();
}

std::string FakeService::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + pathPrefix(); }

void FakeService::script(std::string method, std::string rawPath, CannedAnswer answer, bool sticky) {
  std::lock_guard lock(mu_);
  script_.push_back(Scripted{std::move(method), std::move(rawPath), std::move(answer), sticky});
}

void FakeService::answerReceived(const http::ServerRequest& req, http::ResponseWriter& w) const {
  const std::string prefix = req.query("path").value_or("");
  nlohmann::json out = nlohmann::json::array();
  // received() locks and copies, so the JSON is built without holding up other requests; an empty
  // prefix keeps every entry.
  for (const auto& r : received()) {
    if (!r.rawPath.starts_with(prefix)) continue;
    out.push_back({{"method", r.method},
                   {"path", r.rawPath},
                   {"authorization", r.header.value("Authorization")},
                   {"apiToken", r.header.value("X-Api-Token")}});
  }
  w.json(200, out.dump());
}

void FakeService::clearScript() {
  std::lock_guard lock(mu_);
  script_.clear();
}

std::vector<ReceivedRequest> FakeService::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::optional<ReceivedRequest> FakeService::last() const {
  std::lock_guard lock(mu_);
  if (received_.empty()) return std::nullopt;
  return received_.back();
}

void FakeService::clearReceived() {
  std::lock_guard lock(mu_);
  received_.clear();
}

void FakeService::sendError(http::ResponseWriter& w, int status, std::string_view message) {
  std::string escaped;
  for (char c : message) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  w.json(status, "{\"code\":" + std::to_string(status) + ",\"message\":\"" + escaped + "\"}");
}

void FakeService::serve(http::ServerRequest& req, http::ResponseWriter& w) {
  // Diverted before the lock is taken, because answerReceived locks the same non-recursive mutex
  // through received().
  if (req.method == "GET" && req.rawPath == kReceivedPath) return answerReceived(req, w);
  std::optional<CannedAnswer> canned;
  {
    std::lock_guard lock(mu_);
    received_.push_back(ReceivedRequest{req.method, req.target, req.rawPath, req.rawQuery, req.rawHeaders,
                                        req.header, req.body});
    // The first match in scripting order wins, so a sticky entry for any method and path hides
    // whatever is queued after it.
    for (auto it = script_.begin(); it != script_.end(); ++it) {
      bool methodOk = it->method.empty() || it->method == "*" || it->method == req.method;
      bool pathOk = it->path.empty() || it->path == "*" || it->path == req.rawPath;
      if (!methodOk || !pathOk) continue;
      // Copied out before erase destroys the entry; erase also invalidates the iterator, so the
      // loop has to end here.
      canned = it->answer;
      if (!it->sticky) script_.erase(it);
      break;
    }
  }
  // The delay is waited out without the mutex, then the reset lets the request fall through to the
  // router.
  if (canned && canned->passThrough) {
    if (canned->delay.count() > 0) req.ctx.waitFor(canned->delay);
    canned.reset();
  }
  if (canned) {
    if (canned->delay.count() > 0) req.ctx.waitFor(canned->delay);
    for (const auto& [n, v] : canned->headers) w.header().add(n, v);
    if (!canned->contentType.empty()) w.header().set("Content-Type", canned->contentType);
    w.writeHeader(canned->status);
    (void)w.write(canned->body);
    return;
  }
  router_.serve(req, w);
}

}  // namespace tolm::fakes
