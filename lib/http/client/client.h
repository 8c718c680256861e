// The HTTP client of the agent's remote services.
//
// `HttpRequestDoer` is the sender the typed service clients hand every request to; `CurlDoer` is
// the real one, on libcurl. A `RequestEditorFn` changes a request before it is sent (as a rule by
// setting headers); an error from an editor stops the call before anything is sent.
//
// CurlDoer sends one request per `Do` call and reuses connections between calls (TLS sessions and
// DNS answers too). `Do` returns when the answer is read in full, when the transfer fails, or as
// soon as the context is done (the error then `is` the context's error). It gives up on a
// connection that cannot be made within `connectTimeout`, and on a transfer that moves no byte
// for `stallTimeout`; a transfer that keeps moving has no time limit but the context's. An answer
// whose body grows past the request's `maxResponseBytes` is cut off there and fails the call
// (the error `is` ErrResponseTooLarge).
// Headers whose name is no token or whose value holds CR, LF or NUL are refused
// (ErrInvalidHeader), never sent; so is a URL that holds a control character or a space
// (ErrInvalidUrl): libcurl reads it as a C string, so that a NUL would cut it short. Redirects are not followed. Thread-safe: one CurlDoer serves
// any number of concurrent calls.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/http/message.h"

namespace http {

// The answer's body is longer than the request's maxResponseBytes.
inline const base::Error ErrResponseTooLarge = base::Error::sentinel("the answer is longer than allowed");

// The request's URL holds a control character (NUL, CR, LF, ...) or a space.
inline const base::Error ErrInvalidUrl = base::Error::sentinel("invalid URL");

class HttpRequestDoer {
 public:
  virtual ~HttpRequestDoer() = default;
  // Sends `request` and reads the whole answer. Any status is a response, not an error.
  virtual base::Result<Response> Do(const base::Context& ctx, const Request& request) = 0;
};

using RequestEditorFn = std::function<base::Result<void>(const base::Context& ctx, Request& request)>;

// Applies `editors` in order; the first error is returned and the rest are skipped.
base::Result<void> applyEditors(const base::Context& ctx, Request& request,
                                const std::vector<RequestEditorFn>& editors);

struct CurlOptions {
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds stallTimeout{std::chrono::seconds(60)};
  // Sends every request over this Unix socket instead of TCP (the URL still names the host).
  std::string unixSocketPath;
  // CA bundle to verify servers with; the system's when empty. Peers are always verified.
  std::string caFile;
};

class CurlDoer : public HttpRequestDoer {
 public:
  explicit CurlDoer(CurlOptions options = {});
  ~CurlDoer() override;
  CurlDoer(const CurlDoer&) = delete;
  CurlDoer& operator=(const CurlDoer&) = delete;

  base::Result<Response> Do(const base::Context& ctx, const Request& request) override;

 private:
  struct Shared;
  CurlOptions options_;
  std::unique_ptr<Shared> shared_;  // the connection cache shared by all calls; locks itself
};

// The process-wide default sender (a CurlDoer with default options), made on first use.
std::shared_ptr<HttpRequestDoer> defaultDoer();

}  // namespace http
