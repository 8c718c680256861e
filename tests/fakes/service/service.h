// The common part of the fakes of outside services: an HTTP server on a loopback port that
// records every request it receives (bytes as received) and answers from a script first, then
// from the routes a fake installs.
//
// A test starts the fake, points a client at `baseUrl()`, and afterwards asserts on `received()`.
// `script` queues canned answers for a method and path (consumed in order; a sticky one stays),
// which is how tests inject conflicts, failures and odd content types. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/server/server.h"

namespace tolm::fakes {

struct ReceivedRequest {
  std::string method;
  std::string target;    // as received, query included
  std::string rawPath;   // escaped
  std::string rawQuery;
  std::vector<http::Headers::Entry> rawHeaders;  // names as the client wrote them
  http::Headers header;
  std::string body;

  // Every value of a header, by any spelling of its name.
  std::vector<std::string> headerValues(std::string_view name) const { return header.values(name); }
};

struct CannedAnswer {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<http::Headers::Entry> headers;
  // Holds the answer back this long (or until the fake stops), to test time limits and cancels.
  std::chrono::milliseconds delay{0};
  // After the delay the fake's own routes answer (the status, body and headers are not used).
  bool passThrough = false;
};

class FakeService {
 public:
  FakeService();
  // A derived fake calls stop() in its own destructor, so no handler runs on its members.
  virtual ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Listens on 127.0.0.1 on a free port.
  base::Result<void> start();
  void stop();
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `pathPrefix()` (e.g. "/v1/").
  std::string baseUrl() const;
  virtual std::string pathPrefix() const { return "/"; }

  // Answers the next request with this method and (escaped) path with `answer`; "" or "*"
  // matches any method or path. A sticky answer keeps answering.
  void script(std::string method, std::string rawPath, CannedAnswer answer, bool sticky = false);
  void clearScript();

  // The same for a test in another process: GET kReceivedPath ("?path=<prefix>" keeps the
  // requests whose escaped path begins so) answers [{"method", "path", "authorization",
  // "apiToken"}, ...] in order of arrival (the header values, "" when absent). That request is
  // neither recorded nor scripted.
  static constexpr std::string_view kReceivedPath = "/test/received";
  std::vector<ReceivedRequest> received() const;
  std::optional<ReceivedRequest> last() const;
  void clearReceived();

 protected:
  // Routes of the fake itself; set them up in the constructor of a derived fake.
  http::Router& router() { return router_; }
  // Answers with a JSON error body {"code":..,"message":..}.
  static void sendError(http::ResponseWriter& w, int status, std::string_view message);

 private:
  struct Scripted {
    std::string method, path;
    CannedAnswer answer;
    bool sticky;
  };
  void serve(http::ServerRequest& req, http::ResponseWriter& w);
  void answerReceived(const http::ServerRequest& req, http::ResponseWriter& w) const;

  http::Router router_;
  std::unique_ptr<http::Server> server_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<ReceivedRequest> received_;  // guarded by mu_
  std::vector<Scripted> script_;           // guarded by mu_
};

}  // namespace tolm::fakes
