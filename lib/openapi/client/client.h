// What the typed service clients share: the client record (base URL, sender, request editors),
// its construction options, request building and sending, and the test for a JSON answer.
//
// A client never turns a status into an error: the sender's response is returned as it is, and
// the typed layers decode only the declared JSON answers. The record is not changed after
// construction, so one client serves concurrent calls (the sender and editors must allow that).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/http/client/client.h"
#include "lib/http/message.h"
#include "lib/openapi/style/style.h"

namespace openapi {

struct ClientCore {
  std::string server;                                  // base URL, always ending in "/"
  std::shared_ptr<http::HttpRequestDoer> client;       // the sender of every request
  std::vector<http::RequestEditorFn> requestEditors;   // applied to every request, in order
};

// Applied to a client under construction; an error refuses the construction.
using ClientOption = std::function<base::Result<void>(ClientCore&)>;

// Sets the sender.
ClientOption WithHTTPClient(std::shared_ptr<http::HttpRequestDoer> doer);
// Appends an editor to the client's editors.
ClientOption WithRequestEditorFn(http::RequestEditorFn editor);

// Builds the record: applies the options in order (the first error is returned), appends "/" to
// the server when it does not end in one, and uses the default sender when no option set one.
base::Result<void> initClient(ClientCore& core, std::string server, const std::vector<ClientOption>& options);

// Builds a request: resolves "." + `path` against `server` (keeping the server's own path), sets
// `query` when it has pairs, and adds "Content-Type" (to any value already there) when `body` is
// given.
base::Result<http::Request> newRequest(std::string_view server, std::string_view method, std::string_view path,
                                       const Query* query, std::optional<std::string_view> contentType,
                                       std::optional<std::string> body);

// Sends a built request: the client's editors, then the call's, then the sender. A build error
// or an editor's error is returned with nothing sent.
base::Result<http::Response> send(const ClientCore& core, const base::Context& ctx,
                                  base::Result<http::Request> request,
                                  const std::vector<http::RequestEditorFn>& editors);

// The members every typed answer record has: the whole body as received and the raw answer
// (whose body is already moved into `Body`). `Status()` is "" and `StatusCode()` 0 without one.
struct ResponseBase {
  std::string Body;
  std::optional<http::Response> HTTPResponse;
  std::string Status() const { return HTTPResponse ? HTTPResponse->status : std::string(); }
  int StatusCode() const { return HTTPResponse ? HTTPResponse->statusCode : 0; }
};

// True when the first "Content-Type" value contains the lower-case text "json".
bool isJsonAnswer(const http::Response& response);

}  // namespace openapi
